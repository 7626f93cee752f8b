// URLs, query/form encoding and host:port helpers.
//
// The parser accepts absolute URLs ("https://user:pw@[::1]:6443/api/v1?watch=1#x") and
// references relative to a base (for redirects). It refuses what could change the meaning of a
// request built from the URL: control characters anywhere, blanks or delimiters in the host, and
// ports that are not decimal numbers.
//
// Thread safety: values; no shared state.
#ifndef PLATFORM_NET_URL_H_
#define PLATFORM_NET_URL_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace net {

struct Url {
  std::string scheme;                    // lower case, without "://"
  std::optional<std::string> user;       // decoded user name, when userinfo is present
  std::optional<std::string> password;   // decoded password, when userinfo has a colon
  std::string host;                      // "host" or "host:port"; IPv6 literals keep brackets
  std::string path;                      // decoded path ("/api/v1")
  std::string raw_path;                  // escaped path as received when it differs from the
                                         // default escaping of `path` (e.g. "%2F" inside a segment)
  std::string raw_query;                 // without "?", still escaped
  std::string fragment;                  // decoded, without "#"
  bool force_query = false;              // a "?" with nothing after it

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port as written, or "" when absent.
  std::string Port() const;
  // Path and query as sent on a request line ("/", when the path is empty).
  std::string RequestUri() const;
  // The escaped path.
  std::string EscapedPath() const;
  // The URL written out. The password is printed as written; use Redacted() for log lines.
  std::string String() const;
  // String() with the password replaced by "xxxxx".
  std::string Redacted() const;
  // Resolves `ref` (absolute or relative, RFC 3986 section 5) against this URL.
  absl::StatusOr<Url> Resolve(std::string_view ref) const;
  bool IsAbs() const { return !scheme.empty(); }
};

// Parses an absolute URL or a reference. Errors read like `parse "<url>": <reason>`.
absl::StatusOr<Url> ParseUrl(std::string_view text);
// Parses a URL that must have a scheme and a host ("http" or "https" or any other).
absl::StatusOr<Url> ParseRequestUrl(std::string_view text);

// Query component escaping: unreserved characters stay, blank becomes "+", the rest %XX.
std::string QueryEscape(std::string_view s);
// Path segment escaping ("/" escaped too).
std::string PathEscape(std::string_view s);
// Inverse of QueryEscape ("+" is a blank). Refuses malformed %-escapes.
absl::StatusOr<std::string> QueryUnescape(std::string_view s);
absl::StatusOr<std::string> PathUnescape(std::string_view s);

// Query or form values: keys sorted by byte order; every key keeps its values in order.
class Values {
 public:
  void Add(std::string_view key, std::string_view value);
  void Set(std::string_view key, std::string_view value);
  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Del(std::string_view key);
  bool empty() const { return values_.empty(); }
  const std::map<std::string, std::vector<std::string>, std::less<>>& map() const { return values_; }
  // "a=1&b=x+y&c=%2B%2F": keys in alphabetical order, values escaped with QueryEscape.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Parses "a=1&b=2"; a malformed escape is an error (the pairs before it are kept).
absl::StatusOr<Values> ParseQuery(std::string_view query);

// "host:port" -> {host, port}; IPv6 literals must be bracketed and come back without brackets.
absl::StatusOr<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// {host, port} -> "host:port", bracketing hosts that contain a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace net

#endif  // PLATFORM_NET_URL_H_
