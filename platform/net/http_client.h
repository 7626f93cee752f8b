// HTTP/1.1 client over TCP or TLS: keep-alive pool, replaceable dial step, streaming bodies,
// redirects as Go's default client follows them.
//
// Layers:
//   RoundTripper  one request -> one response (no redirects). Transport is the real one; users
//                 may wrap it (a reverse proxy rewrites the address, keeps Host and TLS name).
//   Client        a cheap value over a shared RoundTripper: follows redirects, offers helpers.
// A Transport owns the TLS context and the idle-connection pool; share one per server (or per
// set of TLS settings) and build Clients over it freely. SharedTransport() caches transports by
// their settings so that clients made from the same credentials reuse one pool.
//
// Every call takes a base::Context. Its deadline and cancellation bound the dial, the TLS
// handshake, writing the request and every read of the response, body included: a watch stays
// open as long as its context lives, and cancelling it interrupts a blocked read.
//
// Safety: header names must be HTTP tokens and values must not hold CR, LF or NUL; methods must be
// tokens; the request line is built from the escaped URL. Response heads are limited in size and
// bodies read whole are limited too (an error, never an unbounded allocation).
//
// Thread safety: Transport and Client are safe for concurrent use. A Response is used by one
// thread at a time (Close() may come from another and wakes a blocked read).
#ifndef PLATFORM_NET_HTTP_CLIENT_H_
#define PLATFORM_NET_HTTP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "platform/base/context.h"
#include "platform/net/conn.h"
#include "platform/net/tls.h"
#include "platform/net/url.h"

namespace net {

// Header fields in order of arrival; names compare without regard to case.
class Header {
 public:
  void Add(std::string_view name, std::string_view value);
  // Replaces every field of that name.
  void Set(std::string_view name, std::string_view value);
  // The first value, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// True when name is an HTTP token and value holds no CR, LF or NUL.
bool ValidHeaderField(std::string_view name, std::string_view value);

// The standard reason phrase ("Not Found"), or "" for an unknown code.
std::string_view StatusText(int code);

struct Request {
  std::string method = "GET";
  Url url;
  Header header;
  // The Host header; empty means the URL's host. The TLS server name follows the transport's
  // TLS settings, else the URL's host name.
  std::string host;
  // Sent with Content-Length (an empty body on POST/PUT/PATCH sends "Content-Length: 0").
  std::string body;

  // Parses the URL (scheme and host required) and checks the method.
  static absl::StatusOr<Request> New(std::string_view method, std::string_view url, std::string body = {});
};

class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status_code = 0;
  std::string status;  // "404 Not Found"
  std::string proto;   // "HTTP/1.1"
  Header header;
  // The body length when the reply states it, -1 when unknown (chunked or until close).
  int64_t content_length = -1;
  // The request that produced this response (the last one after redirects).
  Request request;

  // Reads up to n body bytes (at least one); the end of the body is an error with IsEof().
  // Bounded by the request's context.
  absl::StatusOr<size_t> Read(char* buf, size_t n);
  // The next line of the body without its "\n" (and "\r"); nullopt at the end of the body.
  // A line longer than max_line is an error. For newline-delimited streams such as watches.
  absl::StatusOr<std::optional<std::string>> ReadLine(size_t max_line = 16 << 20);
  // The rest of the body; more than `limit` bytes is an error ("http: response body too large").
  absl::StatusOr<std::string> ReadAll(size_t limit);
  // Idempotent. A fully read body hands the connection back to the pool; otherwise it is closed.
  void Close();

  // Internal: built by the transport.
  struct Body;
  explicit Response(std::unique_ptr<Body> body);

 private:
  std::unique_ptr<Body> body_;
};
using ResponsePtr = std::unique_ptr<Response>;

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends one request and reads the response head. No redirects are followed.
  virtual absl::StatusOr<ResponsePtr> RoundTrip(const base::Context& ctx, Request req) = 0;
};

struct TransportOptions {
  TlsConfig tls;
  // Opens the TCP (or tunnelled) connection for "host:port" of the request URL; TLS and HTTP then
  // run over it. Default: DialTcp. A reverse-proxy dialer ignores the address it is given.
  DialFunc dial;
  // Forward proxy per request (nullopt: direct). "https" destinations are reached through a
  // CONNECT tunnel, "http" ones by sending the request to the proxy; the proxy URL's user
  // information becomes Basic Proxy-Authorization. Default: none (nothing from the environment).
  std::function<absl::StatusOr<std::optional<Url>>(const Request& req)> proxy;
  // Idle connections kept per destination, and for how long.
  int max_idle_per_host = 64;
  std::chrono::seconds idle_timeout{90};
  // Largest response head (status line and headers).
  size_t max_header_bytes = 1 << 20;
  bool disable_keep_alives = false;
  // User-Agent sent when the request sets none ("" sends none).
  std::string user_agent = "aa-http-client/1.0";
};

class Transport : public RoundTripper {
 public:
  // Fails when the TLS settings do not load (for example a key that does not match).
  static absl::StatusOr<std::shared_ptr<Transport>> New(TransportOptions options);
  ~Transport() override;

  absl::StatusOr<ResponsePtr> RoundTrip(const base::Context& ctx, Request req) override;
  void CloseIdleConnections();

  // Counters for tests and benchmarks.
  struct Stats {
    uint64_t dials = 0;       // new connections
    uint64_t reused = 0;      // requests sent on a pooled connection
    uint64_t idle = 0;        // connections now idle
  };
  Stats stats() const;

  const TransportOptions& options() const;

  struct Impl;

 private:
  explicit Transport(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// One Transport per distinct TLS settings (roots, server name, client key pair, flags), made on
// first use and then shared. Configs with a verify callback are never cached (a new transport is
// returned). The lookup hashes the settings: microseconds.
absl::StatusOr<std::shared_ptr<Transport>> SharedTransport(const TlsConfig& tls);

// Decides whether to follow a redirect to `next` after `via` (oldest first). Return an error to
// stop; the error is returned by Do wrapped like any other failure. ErrUseLastResponse() stops
// and returns the redirect response itself.
using CheckRedirectFunc = std::function<absl::Status(const Request& next, const std::vector<Request>& via)>;
absl::Status ErrUseLastResponse();

struct ClientOptions {
  // nullptr: Go's rule, at most 10 redirects ("stopped after 10 redirects").
  CheckRedirectFunc check_redirect;
  // Overall limit per call of Do, including reading the body with the helpers; 0: none.
  std::chrono::nanoseconds timeout{0};
  // Bodies read whole by the helpers.
  size_t max_body_bytes = 256u << 20;
};

class Client {
 public:
  explicit Client(std::shared_ptr<RoundTripper> transport, ClientOptions options = {});

  // Sends the request and follows redirects: 301, 302, 303 turn into GET without body (HEAD
  // stays HEAD); 307 and 308 keep method and body; Authorization, Cookie and WWW-Authenticate are
  // dropped from then on once a hop leaves the first host (or its sub-domains).
  // Errors read like Go's: `Get "https://host/path": <cause>`, keeping the cause's code.
  absl::StatusOr<ResponsePtr> Do(const base::Context& ctx, Request req) const;

  // Do, then read the whole body (at most max_body_bytes) and close the response.
  struct Result {
    int status_code = 0;
    std::string status;
    Header header;
    std::string body;
  };
  absl::StatusOr<Result> DoAndRead(const base::Context& ctx, Request req) const;

  const std::shared_ptr<RoundTripper>& transport() const { return transport_; }
  const ClientOptions& options() const { return options_; }

 private:
  std::shared_ptr<RoundTripper> transport_;
  ClientOptions options_;
};

}  // namespace net

#endif  // PLATFORM_NET_HTTP_CLIENT_H_
