/*
 * Decides whether a destination is reached through a proxy and opens the connection when it is.
 * NoProxyRules parses the bypass list and SelectProxy applies it, both for the function
 * GetProxyURL hands to HTTP clients and for HTTPTunnel::Dial. The tunnel connects to the proxy,
 * adds TLS when configured, sends CONNECT and returns the connection once the proxy answers 200.
 * GRPCForwarder puts that tunnel behind a loopback listener: each accepted connection gets a
 * thread that dials the destination and relays bytes both ways, until the peers finish or Stop
 * cancels the shared context and joins the threads.
 */
#include "extension-framework/pkg/proxy/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

#include <mutex>
#include "platform/base/status.h"
#include "platform/net/encoding.h"
#include "platform/net/proxy_connect.h"
#include "platform/net/http_wire.h"
#include "platform/base/mutex.h"

namespace proxy {

namespace {

constexpr size_t kMaxProxyHead = 64 << 10;
// ReadDumpBody fails once it holds more than this and still needs another read; Dial then reports
// the status without a dump.
constexpr size_t kMaxDumpBody = 64 << 10;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 0x7f have where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return out;
}

// The result is a view into the caller's text and lives no longer than that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An IP literal as 16 bytes (IPv4 in its IPv4-mapped IPv6 form); false when not an IP.
bool ParseIp(std::string_view text, unsigned char out[16], bool* v4 = nullptr) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &a4, 4);
    if (v4) *v4 = true;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out) == 1) {
    if (v4) *v4 = false;
    return true;
  }
  return false;
}

bool IsLoopback(const unsigned char ip[16]) {
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip, mapped, 12) == 0) return ip[12] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip, one, 16) == 0;
}

// Go's %q of a text: double quotes, backslash escapes, non-printable bytes as \x.., valid UTF-8
// kept as it is.
std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    if (c >= 0x80) {
      // The lead byte gives the sequence length: 0xc3 means 2, 0xe2 means 3, 0xf0 means 4. A stray
      // continuation byte gives 0 and is escaped below.
      int len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
      // A sequence cut off by the end of the text is not valid, and this test also keeps the loop
      // below from reading past the end.
      bool valid = len > 0 && i + len <= s.size();
      for (int k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
      if (valid) {
        out.append(s.substr(i, len));
        // The loop's own ++i accounts for the last byte of the sequence.
        i += len - 1;
        continue;
      }
    }
    out += fmt::format("\\x{:02x}", c);
  }
  out += '"';
  return out;
}

// Upper-cases the first letter and each letter after a hyphen and lower-cases the others:
// "content-TYPE" becomes "Content-Type".
std::string CanonicalKey(std::string_view k) {
  std::string out(k);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// The response as Go's httputil.DumpResponse writes it: status line, headers sorted by name,
// blank line, body.
std::string Dump(const net::wire::ResponseHead& head, std::string_view body) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [k, v] : head.header.fields()) fields.emplace_back(CanonicalKey(k), v);
  // Sorting happens after the names are made canonical, so differently cased spellings come
  // together; the stable sort keeps repeated headers in the order received.
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = head.proto + " " + head.status + "\r\n";
  for (const auto& [k, v] : fields) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// Reads the body of a refused CONNECT for the dump; at most kMaxDumpBody bytes.
absl::StatusOr<std::string> ReadDumpBody(const base::Context& ctx, net::Conn& conn, const net::wire::ResponseHead& head,
                                         std::string rest) {
  // The rest argument holds body bytes that arrived together with the head. They are consumed
  // before the first read, so a body that came whole needs no read, which might otherwise wait for
  // bytes that never come.
  ASSIGN_OR_RETURN(auto framing, net::wire::ResponseFraming("CONNECT", head));
  if (framing.kind == net::wire::Framing::kNone) return std::string();
  std::string body;
  net::wire::ChunkedDecoder chunked;
  char buf[16 * 1024];
  for (;;) {
    if (framing.kind == net::wire::Framing::kChunked) {
      // The view refers to rest and not to buf, so buf is free to receive the decoded output. rest
      // may be cleared only after this loop.
      std::string_view in = rest;
      while (!in.empty() && !chunked.done()) {
        ASSIGN_OR_RETURN(size_t n, chunked.Decode(in, buf, sizeof buf));
        body.append(buf, n);
      }
      rest.clear();
      if (chunked.done()) return body;
    } else {
      body += rest;
      rest.clear();
      if (framing.kind == net::wire::Framing::kLength && static_cast<int64_t>(body.size()) >= framing.length) {
        // Bytes beyond the announced length are dropped: with length 5 and "hello!!" received, the
        // body is "hello". A length of 0 returns here before any read.
        body.resize(static_cast<size_t>(framing.length));
        return body;
      }
    }
    if (body.size() > kMaxDumpBody) return base::Error("response body too large to dump");
    auto n = conn.Read(ctx, buf, sizeof buf);
    if (!n.ok()) {
      // The end of the connection completes the body only when no length or chunking was
      // announced; in the other framings it means a truncated body and is returned as an error.
      if (net::IsEof(n.status()) && framing.kind == net::wire::Framing::kUntilClose) return body;
      return n.status();
    }
    rest.assign(buf, *n);
  }
}

// RFC 3492 punycode of one label's code points.
absl::StatusOr<std::string> Punycode(const std::vector<uint32_t>& input) {
  constexpr uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  // Computes the bias for the next number from the size of the last one. The first delta is
  // divided by kDamp instead of 2, as it is usually much larger than those that follow.
  auto adapt = [](uint32_t delta, uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
      delta /= kBase - kTmin;
      k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
  };
  // Digits 0 to 25 are written as a to z and 26 to 35 as 0 to 9.
  auto digit = [](uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  std::string out;
  // The ASCII characters go first, in their order, followed by a hyphen if there are any. For
  // "bücher" that is "bcher-", and the loop below appends the position and value of the ü.
  for (uint32_t c : input) {
    if (c < 0x80) out += static_cast<char>(std::tolower(static_cast<int>(c)));
  }
  // b is the number of ASCII characters and h the number of code points already handled, so the
  // loop ends when h reaches the input's size.
  uint32_t b = static_cast<uint32_t>(out.size()), h = b;
  if (b > 0) out += '-';
  uint32_t n = 0x80, delta = 0, bias = 72;
  while (h < input.size()) {
    // Finds the smallest code point not yet handled. One exists because h is still below the
    // input's size, and code points are taken in ascending order.
    uint32_t m = UINT32_MAX;
    for (uint32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // The test divides instead of multiplying, so it cannot overflow itself; it must come before
    // the product is added to delta.
    if ((m - n) > (UINT32_MAX - delta) / (h + 1)) return base::Error("idna: punycode overflow");
    // For "bücher", m is 252, n is 128 and h is 5, so delta becomes 124 * 6 = 744.
    delta += (m - n) * (h + 1);
    n = m;
    for (uint32_t c : input) {
      if (c < n && ++delta == 0) return base::Error("idna: punycode overflow");
      if (c == n) {
        // Writes delta as a number whose digits have varying bases, lowest digit first. In
        // "bücher" the b before the ü raises 744 to 745. With t = 1, 745 gives digit 10 (k) and
        // leaves 21; 21 gives digit 21 (v) and leaves 0; the final 0 is a. The result is
        // "bcher-kva".
        uint32_t q = delta;
        for (uint32_t k = kBase;; k += kBase) {
          uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
          if (q < t) break;
          out += digit(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        out += digit(q);
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace

absl::StatusOr<std::string> IdnaToAscii(std::string_view host) {
  // A host of ASCII bytes is lower-cased and otherwise returned unchecked; the UTF-8 errors below
  // concern hosts with other bytes.
  if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return Lower(host);
  std::string out;
  size_t start = 0;
  // The bound is inclusive so that a trailing dot yields one last empty label and stays in the
  // result.
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::vector<uint32_t> cps;
    bool ascii = true;
    for (size_t i = 0; i < label.size();) {
      unsigned char c = label[i];
      uint32_t cp;
      int len;
      if (c < 0x80) { cp = std::tolower(c); len = 1; }
      else if ((c & 0xe0) == 0xc0) { cp = c & 0x1f; len = 2; }
      else if ((c & 0xf0) == 0xe0) { cp = c & 0x0f; len = 3; }
      else if ((c & 0xf8) == 0xf0) { cp = c & 0x07; len = 4; }
      else return base::Errorf("idna: invalid UTF-8 in host {}", GoQuote(host));
      if (i + len > label.size()) return base::Errorf("idna: invalid UTF-8 in host {}", GoQuote(host));
      for (int k = 1; k < len; ++k) {
        unsigned char cc = label[i + k];
        if ((cc & 0xc0) != 0x80) return base::Errorf("idna: invalid UTF-8 in host {}", GoQuote(host));
        // Each continuation byte adds six bits: the bytes c3 bc start with 3 and give 3 * 64 + 60
        // = 252, the code point of ü.
        cp = cp << 6 | (cc & 0x3f);
      }
      if (len > 1) ascii = false;
      cps.push_back(cp);
      i += len;
    }
    // Testing start as well as out keeps a leading dot: after an empty first label out is still
    // empty. The suffixes built by NoProxyRules begin with a dot and depend on this.
    if (!out.empty() || start > 0) out += '.';
    if (ascii) {
      out += Lower(label);
    } else {
      ASSIGN_OR_RETURN(std::string p, Punycode(cps));
      // Labels are converted one by one, so "bücher.example" becomes "xn--bcher-kva.example" and
      // the ASCII label stays readable.
      out += "xn--" + p;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// ---- no-proxy rules ----------------------------------------------------------------------------

NoProxyRules::NoProxyRules(std::string_view list) {
  // Entries become either address ranges in ips_ or name suffixes in domains_. Blank entries, as
  // in "a,,b", are skipped.
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string entry = Lower(Trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    // After the last entry, start is set past the end; stopping at list.size() would satisfy the
    // loop condition again.
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") {
      // A star makes Bypass true for any destination, so the rest of the list no longer matters.
      all_ = true;
      return;
    }
    // CIDR range.
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      Ip ip{};
      bool v4 = false;
      std::string bits = entry.substr(slash + 1);
      if (ParseIp(entry.substr(0, slash), ip.addr, &v4) && !bits.empty() && bits.size() <= 3 &&
          std::all_of(bits.begin(), bits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        // The text is one to three digits at this point, so std::stoi can neither fail nor
        // overflow.
        int prefix = std::stoi(bits);
        if (prefix <= (v4 ? 32 : 128)) {
          ip.prefix = v4 ? prefix + 96 : prefix;
          ips_.push_back(ip);
        }
      }
      continue;  // a malformed range matches nothing
    }
    // host:port, [v6]:port, [v6], bare host or IP.
    std::string host = entry, port;
    auto hp = net::SplitHostPort(entry);
    if (hp.ok()) {
      host = hp->first;
      port = hp->second;
      if (host.empty()) continue;
    } else if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
      host = entry.substr(1, entry.size() - 2);
    }
    Ip ip{};
    if (ParseIp(host, ip.addr)) {
      // A single address is a range of full length, so Bypass handles both with the same
      // comparison. The port, when given, limits the rule to that port.
      ip.prefix = 128;
      ip.port = port;
      ips_.push_back(ip);
      continue;
    }
    // "*.example.com" and ".example.com" match names below the domain only. "example.com" also
    // matches the domain itself, which match_host records. All three are stored as the suffix
    // ".example.com", whose dot keeps "badexample.com" from matching.
    if (host.starts_with("*.")) host = host.substr(1);
    Domain d;
    d.match_host = host[0] != '.';
    if (d.match_host) host = "." + host;
    auto ascii = IdnaToAscii(host);
    // A name that cannot be converted is kept as written, so the entry is not lost.
    d.suffix = ascii.ok() ? *ascii : host;
    d.port = port;
    domains_.push_back(std::move(d));
  }
}

bool NoProxyRules::Bypass(std::string_view host_in, std::string_view port) const {
  if (all_) return true;
  std::string host = Lower(Trim(host_in));
  unsigned char ip[16];
  if (ParseIp(host, ip)) {
    for (const auto& m : ips_) {
      int full = m.prefix / 8, rest = m.prefix % 8;
      bool in = std::memcmp(ip, m.addr, full) == 0 &&
                (rest == 0 || ((ip[full] ^ m.addr[full]) & static_cast<unsigned char>(0xff << (8 - rest))) == 0);
      if (in && (m.port.empty() || m.port == port)) return true;
    }
    return false;  // domain entries never match an IP destination
  }
  for (const auto& d : domains_) {
    // The suffix test covers names below the domain; the second test drops the suffix's leading
    // dot to compare the domain itself.
    bool match = host.ends_with(d.suffix) || (d.match_host && host == std::string_view(d.suffix).substr(1));
    // Ports are compared as text, and an entry without a port matches them all. The caller has to
    // fill in the scheme's default port beforehand.
    if (match && (d.port.empty() || d.port == port)) return true;
  }
  return false;
}

namespace {

// The selection shared by GetProxyURL and Dial: the proxy for this destination URL, or none.
absl::StatusOr<std::optional<net::Url>> SelectProxy(const std::optional<net::Url>& http_proxy,
                                                    const std::optional<net::Url>& https_proxy, const NoProxyRules& rules,
                                                    const net::Url& dest) {
  // An empty result means a direct connection, while an error means the host name could not be
  // converted.
  const std::optional<net::Url>* proxy;
  std::string default_port;
  if (dest.scheme == "https") {
    proxy = &https_proxy;
    default_port = "443";
  } else if (dest.scheme == "http") {
    proxy = &http_proxy;
    default_port = "80";
  } else {
    return std::optional<net::Url>();
  }
  if (!proxy->has_value()) return std::optional<net::Url>();
  std::string port = dest.Port().empty() ? default_port : dest.Port();
  std::string hostname = dest.Hostname();
  auto ascii = IdnaToAscii(hostname);
  if (!ascii.ok()) return ascii.status();
  auto hp = net::SplitHostPort(net::JoinHostPort(*ascii, port));
  if (!hp.ok() || hp->first.empty()) return std::optional<net::Url>();
  const std::string& host = hp->first;
  // Local destinations go direct whatever the list says; the address test below does the same for
  // loopback IPs.
  if (host == "localhost") return std::optional<net::Url>();
  unsigned char ip[16];
  if (ParseIp(host, ip) && IsLoopback(ip)) return std::optional<net::Url>();
  if (rules.Bypass(host, hp->second)) return std::optional<net::Url>();
  return *proxy;
}

// A proxy setting as text: a text without scheme or host is read with "http://" in front; a text
// that does not parse means no proxy.
std::optional<net::Url> ParseProxy(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto u = net::ParseUrl(text);
  if (!u.ok() || u->scheme.empty() || u->host.empty()) {
    u = net::ParseUrl((text.starts_with("//") ? "http:" : "http://") + std::string(text));
    if (!u.ok() || u->host.empty()) return std::nullopt;
  }
  return *u;
}

}  // namespace

ProxyFunc ProxyConnConfig::GetProxyURL() {
  // The credentials are written into the shared URL object, so they remain there after this call.
  // Both the name and the password must be set.
  if (!BasicAuthUsername.empty() && !BasicAuthPassword.empty() && URL) {
    URL->user = BasicAuthUsername;
    URL->password = BasicAuthPassword;
  }
  std::optional<net::Url> proxy = URL ? ParseProxy(URL->String()) : std::nullopt;
  auto rules = std::make_shared<NoProxyRules>(NoProxy);
  // The returned function holds its own copy of the proxy and shares the parsed rules, so later
  // changes to the settings do not reach it. The same proxy serves http and https destinations.
  return [proxy, rules](const net::Request& req) { return SelectProxy(proxy, proxy, *rules, req.url); };
}

// ---- the tunnel --------------------------------------------------------------------------------

HTTPTunnel::HTTPTunnel() : log_(logging::NewTextLogger().WithValues("component", "HTTPTunnel")) {}

tunnelOption WithDialer(net::DialFunc dialer) {
  // The option copies the captured dialer instead of moving it out, because NewHTTPTunnel applies
  // each option twice. The other options do the same for that reason.
  return [dialer = std::move(dialer)](HTTPTunnel& t) { t.parentDialer_ = dialer; };
}
tunnelOption WithAuth(basicAuth auth) {
  return [auth = std::move(auth)](HTTPTunnel& t) { t.auth_ = auth; };
}
tunnelOption WithTLSConfig(net::TlsConfig tls) {
  return [tls = std::move(tls)](HTTPTunnel& t) { t.tlsConfig_ = tls; };
}
tunnelOption WithNoProxy(std::string no_proxy) {
  return [no_proxy = std::move(no_proxy)](HTTPTunnel& t) { t.noProxy_ = no_proxy; };
}
tunnelOption WithLogger(logging::Logger log) {
  // The component name is added to the captured logger and not to the tunnel's current one, so
  // applying the option twice does not add it twice.
  return [log = std::move(log)](HTTPTunnel& t) { t.log_ = log.WithValues("component", "HTTPTunnel"); };
}

void HTTPTunnel::parseProxyURL(const net::Url& u) {
  proxyAddr_ = u.host;
  std::string scheme = Lower(u.scheme);
  if (scheme == "https") {
    log_.Info("proxy is TLS enabled");
    isProxyTLSEnabled_ = true;
    if (proxyAddr_.find(':') == std::string::npos) {
      log_.Info("adding default port 443 to proxy url as its scheme is https");
      proxyAddr_ += ":443";
    }
  } else if (scheme == "http") {
    if (proxyAddr_.find(':') == std::string::npos) {
      log_.Info("adding default port of 8080 to proxy url as its scheme is http");
      proxyAddr_ += ":8080";
    }
  }
}

std::shared_ptr<HTTPTunnel> NewHTTPTunnel(const net::Url& proxy_url, const std::vector<tunnelOption>& opts) {
  std::shared_ptr<HTTPTunnel> t(new HTTPTunnel());
  t->parentDialer_ = net::DialTcp;
  // A logger given as an option must also see the messages of the URL parsing.
  for (const auto& o : opts) o(*t);
  t->parseProxyURL(proxy_url);
  for (const auto& o : opts) o(*t);
  // A client certificate turns TLS on even when the proxy URL does not say https, since it can be
  // presented only in a TLS handshake.
  bool tls = t->isProxyTLSEnabled_ || (t->tlsConfig_ && t->tlsConfig_->client_cert);
  if (tls) {
    net::TlsConfig cfg;
    if (t->tlsConfig_) cfg = *t->tlsConfig_;
    // Settings without a root pool of their own (or no settings at all) trust the system's roots,
    // as default TLS settings do.
    if (!cfg.roots && !cfg.verify_peer) cfg.use_system_roots = true;
    // Without an explicit name, the host part of the proxy's address is the name used for the
    // handshake.
    if (cfg.server_name.empty()) {
      auto hp = net::SplitHostPort(t->proxyAddr_);
      cfg.server_name = hp.ok() ? hp->first : t->proxyAddr_;
    }
    auto ctx = net::TlsClientContext::New(std::move(cfg));
    if (ctx.ok()) {
      t->tls_ = *ctx;
    } else {
      // This function has no status to return, so bad TLS settings are kept in the tunnel and
      // reported by each dial to the proxy.
      t->tlsError_ = ctx.status();
    }
  }
  return t;
}

absl::StatusOr<net::ConnPtr> HTTPTunnel::dialProxy(const base::Context& ctx) const {
  auto raw = parentDialer_(ctx, proxyAddr_);
  if (!raw.ok()) return base::Wrap(raw.status(), "failed dialing to proxy");
  // No TLS context and no stored error means that TLS was not asked for. With an error stored,
  // falling through here would speak plain text to a proxy meant to be reached over TLS.
  if (!tls_ && tlsError_.ok()) return raw;
  if (!tlsError_.ok()) {
    (*raw)->Close();
    return base::Wrap(tlsError_, "failed dialing to proxy");
  }
  auto conn = tls_->Handshake(ctx, std::move(*raw), "");
  if (!conn.ok()) return base::Wrap(conn.status(), "failed dialing to proxy");
  return conn;
}

absl::StatusOr<net::ConnPtr> HTTPTunnel::Dial(const base::Context& ctx, std::string_view address) const {
  if (!noProxy_.empty()) {
    // The https scheme makes SelectProxy assume port 443 when the address has none and use the
    // second proxy argument, the one filled in below.
    auto dest = net::ParseUrl("https://" + std::string(address));
    if (!dest.ok()) return dest.status();
    NoProxyRules rules(noProxy_);
    // Only whether a proxy is selected matters here; the connection itself goes to proxyAddr_.
    // Because this check runs only with a list present, an empty list sends loopback destinations
    // through the proxy too.
    auto selected = SelectProxy(std::nullopt, ParseProxy(proxyAddr_), rules, *dest);
    if (!selected.ok()) return selected.status();
    if (!selected->has_value()) {
      log_.Info(fmt::format("no_proxy list matches {}, skip using proxy", address));
      return parentDialer_(ctx, address);
    }
  }
  ASSIGN_OR_RETURN(net::ConnPtr conn, dialProxy(ctx));

  std::optional<net::ProxyCredentials> credentials;
  if (auth_) credentials = net::ProxyCredentials{auth_->username, auth_->password};
  absl::Status ws = net::SendConnect(ctx, *conn, address, credentials, net::TransportOptions().user_agent);
  if (!ws.ok()) {
    conn->Close();
    return base::Wrap(ws, "failed to write request");
  }
  auto reply = net::ReadConnectReply(ctx, *conn, kMaxProxyHead);
  if (!reply.ok()) {
    conn->Close();
    return reply.status();
  }
  if (reply->head.status_code != 200) {
    auto body = ReadDumpBody(ctx, *conn, reply->head, reply->rest);
    conn->Close();
    // If the body cannot be read, the status alone is reported, so a failed dump does not hide the
    // proxy's refusal.
    if (!body.ok()) return base::Errorf("failed to do connect handshake, status code: {}", reply->head.status);
    return base::Errorf("failed to do connect handshake, response: {}", GoQuote(Dump(reply->head, *body)));
  }
  // Bytes that arrived behind the proxy's reply already belong to the tunnelled stream. They are
  // put in front of the connection, or the caller would miss the start of what the destination
  // sent.
  return net::WithPrefix(std::move(reply->rest), std::move(conn));
}

std::shared_ptr<HTTPTunnel> dialerFromParent(const ProxyConnConfig& cfg, net::DialFunc parent) {
  std::vector<tunnelOption> opts;
  opts.push_back(WithDialer(std::move(parent)));
  if (!cfg.BasicAuthUsername.empty() && !cfg.BasicAuthPassword.empty()) {
    opts.push_back(WithAuth(basicAuth{cfg.BasicAuthUsername, cfg.BasicAuthPassword}));
  }
  // A pool given by the caller counts even when empty: it then trusts nothing, rather than
  // leaving the tunnel to the system's roots.
  if (cfg.TLS.roots || cfg.TLS.client_cert) opts.push_back(WithTLSConfig(cfg.TLS));
  if (!cfg.NoProxy.empty()) opts.push_back(WithNoProxy(cfg.NoProxy));
  return NewHTTPTunnel(cfg.URL ? *cfg.URL : net::Url{}, opts);
}

absl::StatusOr<net::ConnPtr> ProxyConnConfig::GRPCDial(const base::Context& ctx, std::string_view address) const {
  // A new tunnel is built for each dial, so the settings are read afresh and no state is kept
  // between calls.
  return dialerFromParent(*this, net::DialTcp)->Dial(ctx, address);
}

// ---- loopback forwarder for gRPC channels --------------------------------------------------------

struct GRPCForwarder::Impl {
  std::shared_ptr<const ProxyConnConfig> cfg;
  std::string destination;
  std::unique_ptr<net::Listener> listener;
  // Shared by the acceptor and all sessions: cancelling it is how Stop ends their blocking calls.
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::thread acceptor;
  base::Mutex mu;
  std::vector<std::thread> sessions ABSL_GUARDED_BY(mu);
  bool stopped ABSL_GUARDED_BY(mu) = false;

  // Copies one direction until reading or writing fails, the end of the stream included. It then
  // closes just the writing side of the target, so the opposite direction can still finish.
  static void Pump(const base::Context& ctx, net::Conn& from, net::Conn& to) {
    char buf[32 * 1024];
    for (;;) {
      auto n = from.Read(ctx, buf, sizeof buf);
      if (!n.ok()) break;
      if (!to.Write(ctx, std::string_view(buf, *n)).ok()) break;
    }
    (void)to.CloseWrite();
  }

  void Relay(net::ConnPtr local) {
    // The 30 seconds limit the dial alone; the pumps below use the plain context, so long-lived
    // streams are not cut off. The dial context derives from ctx, so Stop ends a pending dial as
    // well.
    auto [dctx, dcancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(30));
    auto remote = cfg->GRPCDial(dctx, destination);
    if (!remote.ok()) {
      local->Close();
      return;
    }
    net::Conn& l = *local;
    net::Conn& r = **remote;
    std::thread back([&] { Pump(ctx, r, l); });
    Pump(ctx, l, r);
    // Both threads use both connections by reference, so they may be closed and destroyed only
    // after the join.
    back.join();
    l.Close();
    r.Close();
  }

  void Accept() {
    for (;;) {
      auto conn = listener->Accept(ctx);
      if (!conn.ok()) return;
      base::MutexLock l(&mu);
      // A connection accepted while Stop is beginning must not start a session; the flag is read
      // under the same lock that guards the session list.
      if (stopped) return;
      sessions.emplace_back([this, c = std::shared_ptr<net::Conn>(std::move(*conn))]() mutable {
        net::ConnPtr owned(new ForwardConn(std::move(c)));
        Relay(std::move(owned));
      });
    }
  }

  // Moves a shared connection into the relay's unique ownership.
  class ForwardConn : public net::Conn {
   public:
    explicit ForwardConn(std::shared_ptr<net::Conn> c) : c_(std::move(c)) {}
    absl::StatusOr<size_t> Read(const base::Context& ctx, char* b, size_t n) override { return c_->Read(ctx, b, n); }
    absl::Status Write(const base::Context& ctx, std::string_view d) override { return c_->Write(ctx, d); }
    void Close() override { c_->Close(); }
    absl::Status CloseWrite() override { return c_->CloseWrite(); }
    std::string RemoteAddress() const override { return c_->RemoteAddress(); }
    bool IdleBroken() override { return c_->IdleBroken(); }

   private:
    std::shared_ptr<net::Conn> c_;
  };
};

absl::StatusOr<std::unique_ptr<GRPCForwarder>> GRPCForwarder::Start(std::shared_ptr<const ProxyConnConfig> cfg,
                                                                    std::string destination) {
  auto impl = std::make_shared<Impl>();
  impl->cfg = std::move(cfg);
  impl->destination = std::move(destination);
  // Port 0 lets the system choose a free port, which Address then reports. A failure here returns
  // before any thread has started.
  ASSIGN_OR_RETURN(impl->listener, net::Listener::Listen("127.0.0.1:0"));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  impl->ctx = ctx;
  impl->cancel = cancel;
  // The thread starts last because it uses the fields set above. It holds a plain pointer, so the
  // object must outlive it; Stop, which the destructor also calls, joins it first.
  impl->acceptor = std::thread([raw = impl.get()] { raw->Accept(); });
  return std::unique_ptr<GRPCForwarder>(new GRPCForwarder(std::move(impl)));
}

GRPCForwarder::~GRPCForwarder() { Stop(); }

std::string GRPCForwarder::Address() const { return impl_->listener->Address(); }

void GRPCForwarder::Stop() {
  {
    base::MutexLock l(&impl_->mu);
    // Makes repeated calls harmless, such as the destructor's after an explicit Stop.
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->cancel();
  impl_->listener->Close();
  // Joined without holding the lock, since the acceptor may need that lock to finish. Once it has
  // ended, no further session can be added, so the list taken below is complete.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> sessions;
  {
    base::MutexLock l(&impl_->mu);
    sessions.swap(impl_->sessions);
  }
  for (auto& t : sessions) t.join();
}

}  // namespace proxy
