#include "platform/net/url.h"

#include <algorithm>
#include <cctype>

#include "platform/base/status.h"

namespace net {

namespace {

bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

enum class Mode { kQuery, kPathSegment, kPath, kUserinfo, kFragment, kHost };

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsUnreserved(c)) return false;
  if (mode == Mode::kHost) {
    // Sub-delimiters, ":" and brackets stay in hosts (IPv6 literals, ports).
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserinfo: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQuery: return true;
        case Mode::kFragment: return false;
        default: break;
      }
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQuery) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      AppendEscaped(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

absl::StatusOr<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return base::Errorf("invalid URL escape \"{}\"", bad);
      }
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return base::Errorf("invalid URL escape \"{}\"", s.substr(i, 3));
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && mode == Mode::kQuery) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

absl::Status ParseError(std::string_view text, std::string_view reason) {
  return base::Errorf("parse \"{}\": {}", text, reason);
}

bool ValidPort(std::string_view port) {
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the host part (with optional port) and lower-cases the name.
absl::StatusOr<std::string> ParseHost(std::string_view host) {
  std::string_view name = host, port;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return base::Error("missing ']' in host");
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return base::Errorf("invalid port \"{}\" after host", rest);
      port = rest.substr(1);
    }
    name = host.substr(0, close + 1);
    std::string_view inner = name.substr(1, name.size() - 2);
    size_t zone = inner.find('%');
    std::string_view addr = inner.substr(0, zone);
    if (addr.empty() || !std::all_of(addr.begin(), addr.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        })) {
      return base::Errorf("invalid IPv6 host \"{}\"", name);
    }
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (name.find(':') != std::string_view::npos) return base::Errorf("invalid port \":{}\" after host", port);
    }
    for (char c : name) {
      unsigned char u = static_cast<unsigned char>(c);
      // Letters, digits, '-', '.', '_' and (for IDNA) any non-ASCII byte; sub-delimiters that
      // could smuggle a second authority or a path are refused.
      if (!(std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || u >= 0x80)) {
        return base::Errorf("invalid character \"{}\" in host name", std::string(1, c));
      }
    }
  }
  if (!ValidPort(port)) return base::Errorf("invalid port \":{}\" after host", port);
  std::string out(host);
  std::transform(out.begin(), out.begin() + name.size(), out.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return out;
}

void SetPath(Url& u, std::string_view escaped, const std::string& decoded) {
  u.path = decoded;
  std::string def = Escape(decoded, Mode::kPath);
  u.raw_path = def == escaped ? "" : std::string(escaped);
}

// Removes "." and ".." segments (RFC 3986 5.2.4).
std::string RemoveDotSegments(std::string_view path) {
  if (path.empty()) return "";
  std::vector<std::string_view> out;
  size_t start = path[0] == '/' ? 1 : 0;
  bool trailing = false;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string result = "/";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  if (trailing && result.back() != '/') result += '/';
  return result;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQuery); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
absl::StatusOr<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQuery); }
absl::StatusOr<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPath); }

absl::StatusOr<Url> ParseUrl(std::string_view text) {
  if (HasControl(text)) return ParseError(text, "net/url: invalid control character in URL");
  Url u;
  std::string_view rest = text;
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), Mode::kFragment);
    if (!frag.ok()) return ParseError(text, base::Message(frag.status()));
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  // Scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = rest[i];
    if (std::isalpha(c)) continue;
    if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return ParseError(text, "missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                     [](char ch) { return static_cast<char>(std::tolower(static_cast<unsigned char>(ch))); });
      rest = rest.substr(i + 1);
    }
    break;
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    if (u.raw_query.empty()) u.force_query = true;
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      size_t colon = userinfo.find(':');
      auto user = Unescape(userinfo.substr(0, colon), Mode::kUserinfo);
      if (!user.ok()) return ParseError(text, base::Message(user.status()));
      u.user = *user;
      if (colon != std::string_view::npos) {
        auto pw = Unescape(userinfo.substr(colon + 1), Mode::kUserinfo);
        if (!pw.ok()) return ParseError(text, base::Message(pw.status()));
        u.password = *pw;
      }
    }
    auto host = ParseHost(authority);
    if (!host.ok()) return ParseError(text, base::Message(host.status()));
    u.host = *host;
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] != '/') {
    // "host:port" without a scheme reads as scheme "host": Go refuses the common mistake too.
    if (ValidPort(rest)) return ParseError(text, "first path segment in URL cannot contain colon");
  }
  if (u.scheme.empty() && !rest.empty()) {
    size_t colon = rest.find(':'), slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return ParseError(text, "first path segment in URL cannot contain colon");
    }
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path.ok()) return ParseError(text, base::Message(path.status()));
  SetPath(u, rest, *path);
  return u;
}

absl::StatusOr<Url> ParseRequestUrl(std::string_view text) {
  ASSIGN_OR_RETURN(Url u, ParseUrl(text));
  if (u.scheme.empty()) return ParseError(text, "missing protocol scheme");
  if (u.Hostname().empty()) return ParseError(text, "missing host");
  return u;
}

std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(h.substr(0, colon));
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t close = h.rfind(']');
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return "";
  return std::string(h.substr(colon + 1));
}

std::string Url::EscapedPath() const {
  if (!raw_path.empty()) return raw_path;
  return Escape(path, Mode::kPath);
}

std::string Url::RequestUri() const {
  std::string out = EscapedPath();
  if (out.empty()) out.push_back('/');  // (not operator=: g++ 12 warns, wrongly, of an overlapping copy)
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

namespace {
std::string Write(const Url& u, bool redact) {
  std::string out;
  if (!u.scheme.empty()) {
    out += u.scheme;
    out += ':';
  }
  if (!u.scheme.empty() || !u.host.empty() || u.user) {
    out += "//";
    if (u.user) {
      out += Escape(*u.user, Mode::kUserinfo);
      if (u.password) {
        out += ':';
        out += redact ? "xxxxx" : Escape(*u.password, Mode::kUserinfo);
      }
      out += '@';
    }
    out += Escape(u.host, Mode::kHost);
  }
  std::string path = u.EscapedPath();
  if (!path.empty() && path[0] != '/' && !u.host.empty()) out += '/';
  out += path;
  if (u.force_query || !u.raw_query.empty()) {
    out += '?';
    out += u.raw_query;
  }
  if (!u.fragment.empty()) {
    out += '#';
    out += Escape(u.fragment, Mode::kFragment);
  }
  return out;
}
}  // namespace

std::string Url::String() const { return Write(*this, false); }
std::string Url::Redacted() const { return Write(*this, true); }

absl::StatusOr<Url> Url::Resolve(std::string_view ref_text) const {
  ASSIGN_OR_RETURN(Url ref, ParseUrl(ref_text));
  Url out = ref;
  if (!ref.scheme.empty()) {
    out.path = RemoveDotSegments(ref.path);
    SetPath(out, Escape(out.path, Mode::kPath), out.path);
    return out;
  }
  out.scheme = scheme;
  if (!ref.host.empty() || ref.user) {
    // Network-path reference ("//other/x").
    out.path = RemoveDotSegments(ref.path);
  } else {
    out.user = user;
    out.password = password;
    out.host = host;
    if (ref.path.empty() && ref.raw_path.empty()) {
      out.path = path;
      out.raw_path = raw_path;
      if (ref.raw_query.empty() && !ref.force_query) {
        out.raw_query = raw_query;
        out.force_query = force_query;
      }
      return out;
    }
    if (ref.path[0] == '/') {
      out.path = RemoveDotSegments(ref.path);
    } else {
      std::string base = path;
      size_t slash = base.rfind('/');
      base = slash == std::string::npos ? "/" : base.substr(0, slash + 1);
      out.path = RemoveDotSegments(base + ref.path);
    }
  }
  out.raw_path.clear();
  return out;
}

void Values::Add(std::string_view key, std::string_view value) {
  auto it = values_.find(key);
  if (it == values_.end()) it = values_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.emplace_back(value);
}

void Values::Set(std::string_view key, std::string_view value) {
  auto it = values_.find(key);
  if (it == values_.end()) it = values_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.assign(1, std::string(value));
}

std::string Values::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() || it->second.empty() ? "" : it->second.front();
}

bool Values::Has(std::string_view key) const { return values_.find(key) != values_.end(); }

void Values::Del(std::string_view key) {
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, vals] : values_) {
    std::string k = QueryEscape(key);
    for (const auto& v : vals) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

absl::StatusOr<Values> ParseQuery(std::string_view query) {
  Values values;
  absl::Status first_error;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (first_error.ok()) first_error = base::Error("invalid semicolon separator in query");
      continue;
    }
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto val = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key.ok() || !val.ok()) {
      if (first_error.ok()) first_error = key.ok() ? val.status() : key.status();
      continue;
    }
    values.Add(*key, *val);
  }
  if (!first_error.ok()) return first_error;
  return values;
}

absl::StatusOr<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) { return base::Errorf("address {}: {}", hostport, why); };
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host, port = hostport.substr(colon + 1);
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 != colon) return close + 1 == hostport.size() ? fail("missing port in address") : fail("too many colons in address");
    host = hostport.substr(1, close - 1);
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return fail("unexpected bracket in address");
    }
  }
  return std::make_pair(std::string(host), std::string(port));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace net
