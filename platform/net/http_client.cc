/*
 * Sends HTTP/1 requests over pooled connections and gives back replies whose bodies are streamed.
 * Client::Do follows redirects and calls RoundTrip once per hop; RoundTrip serialises the request,
 * takes an idle connection or dials one, directly or through a proxy, and parses the head of the
 * reply. The connection then belongs to the response's body, which can return it to the pool only
 * after the body was read to its end. Bodies hold a reference to the pool's state, so they may
 * outlive the Transport.
 */
#include "platform/net/http_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>

#include <mutex>
#include "platform/base/status.h"
#include "platform/net/encoding.h"
#include "platform/net/http_wire.h"
#include "platform/net/proxy_connect.h"
#include "platform/base/mutex.h"

namespace net {

namespace {

// Compares without regard to case; the casts matter because std::tolower is undefined for negative
// char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Step by which read buffers grow, for reply heads, chunked bodies and ReadAll alike.
constexpr size_t kReadChunk = 32 * 1024;

}  // namespace

// ---- Header -----------------------------------------------------------------------------------

void Header::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

// Removes every field of that name first, so the new one goes to the end of the list. The value
// must not be a view into a field being replaced, since Del destroys that before Add copies it.
void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

// Returns the first match. An absent field and one with an empty value both give ""; Has tells
// them apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// A name must be a non-empty token of letters, digits and the listed marks. A value may not hold
// CR, LF or NUL, since a line break inside it would end the field and let the rest be read as
// another header line.
bool ValidHeaderField(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos)) return false;
  }
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Unknown codes give an empty view. The others view string literals, so the result stays valid for
// the whole run.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
  }
  return "";
}

// An empty method becomes GET. Methods share the token syntax of header names, so ValidHeaderField
// checks them with an empty value; at most 32 bytes of a bad one are quoted.
absl::StatusOr<Request> Request::New(std::string_view method, std::string_view url, std::string body) {
  Request req;
  req.method = std::string(method);
  if (req.method.empty()) req.method = "GET";
  if (!ValidHeaderField(req.method, "")) return base::Errorf("net/http: invalid method \"{}\"", method.substr(0, 32));
  ASSIGN_OR_RETURN(req.url, ParseRequestUrl(url));
  req.body = std::move(body);
  return req;
}

// ---- Transport ---------------------------------------------------------------------------------

struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  // Set once in New, before the transport is handed out, and read without a lock from then on.
  TransportOptions options;
  // Used for handshakes with origin servers; https proxies use proxy_tls_ instead.
  std::shared_ptr<TlsClientContext> tls;

  // A connection at rest and the moment it was pooled, from which idle_timeout is measured.
  struct Idle {
    ConnPtr conn;
    base::Context::Clock::time_point since;
  };
  mutable base::Mutex mu;
  // Keyed by scheme, address and proxy, as RoundTrip builds it. Each list grows and shrinks at its
  // back.
  std::map<std::string, std::vector<Idle>, std::less<>> idle ABSL_GUARDED_BY(mu);
  // Equals the summed lengths of the lists in idle, so both must change under the same lock.
  size_t idle_count ABSL_GUARDED_BY(mu) = 0;
  std::atomic<uint64_t> dials{0};
  std::atomic<uint64_t> reused{0};

  // A pooled connection if a usable one is idle; nullptr otherwise.
  ConnPtr TakeIdle(const std::string& key) {
    // The most recently pooled connection is tried first, and the loop passes over stale ones
    // until one is usable or the list is empty.
    auto now = base::Context::Clock::now();
    for (;;) {
      ConnPtr c;
      {
        base::MutexLock l(&mu);
        auto it = idle.find(key);
        if (it == idle.end() || it->second.empty()) return nullptr;
        Idle entry = std::move(it->second.back());
        it->second.pop_back();
        --idle_count;
        if (now - entry.since > options.idle_timeout) continue;  // dropped (closed by its destructor)
        c = std::move(entry.conn);
      }
      // Checked after the lock is released, so other requests can use the pool meanwhile. A broken
      // connection closes as c goes out of scope.
      if (!c->IdleBroken()) return c;
    }
  }

  // Each early return destroys c and so closes the connection; the caller has nothing to handle
  // when the pool declines it. A limit of zero or less turns pooling off, and with a limit of 2 a
  // third idle connection for the same key is closed.
  void PutIdle(const std::string& key, ConnPtr c) {
    if (options.disable_keep_alives || options.max_idle_per_host <= 0) return;
    base::MutexLock l(&mu);
    auto& list = idle[key];
    if (static_cast<int>(list.size()) >= options.max_idle_per_host) return;
    list.push_back(Idle{std::move(c), base::Context::Clock::now()});
    ++idle_count;
  }

  // Builds the layers from the inside out: a connection to the origin or the proxy, a CONNECT
  // tunnel when an https URL goes through a proxy, then TLS with the origin. For a plain http URL
  // behind a proxy it stops at the proxy's connection, because RoundTrip addresses that request to
  // the proxy itself.
  absl::StatusOr<ConnPtr> Dial(const base::Context& ctx, const Url& url, const std::string& address,
                               const std::optional<Url>& proxy) {
    ConnPtr raw;
    if (proxy) {
      ASSIGN_OR_RETURN(raw, DialProxy(ctx, *proxy));
      if (url.scheme == "https") {
        ASSIGN_OR_RETURN(raw, Connect(ctx, std::move(raw), *proxy, address));
      }
    } else {
      ASSIGN_OR_RETURN(raw, options.dial ? options.dial(ctx, address) : DialTcp(ctx, address));
    }
    // Counted before the origin's TLS handshake, so a dial whose handshake fails is counted too.
    dials.fetch_add(1, std::memory_order_relaxed);
    if (url.scheme != "https") return raw;
    return tls->Handshake(ctx, std::move(raw), url.Hostname());
  }

  // Opens the connection to the proxy, with TLS when the proxy's own scheme is https. That scheme
  // also picks the default port, 443 or 80; the scheme of the requested URL plays no part here.
  absl::StatusOr<ConnPtr> DialProxy(const base::Context& ctx, const Url& proxy) {
    std::string port = proxy.Port();
    if (port.empty()) port = proxy.scheme == "https" ? "443" : "80";
    std::string address = JoinHostPort(proxy.Hostname(), port);
    ASSIGN_OR_RETURN(ConnPtr raw, options.dial ? options.dial(ctx, address) : DialTcp(ctx, address));
    if (proxy.scheme == "http") return raw;
    if (proxy.scheme != "https") {
      raw->Close();
      return base::Errorf("proxyconnect tcp: unsupported proxy scheme \"{}\"", proxy.scheme);
    }
    std::shared_ptr<TlsClientContext> proxy_tls;
    {
      // The TLS context for proxies is built on first use and kept for later dials. The lock
      // covers only this step; the handshake runs outside it, so a slow proxy does not hold up the
      // pool.
      base::MutexLock l(&mu);
      if (!proxy_tls_) {
        TlsConfig cfg;
        cfg.use_system_roots = true;
        auto made = TlsClientContext::New(cfg);
        if (!made.ok()) return made.status();
        proxy_tls_ = *made;
      }
      proxy_tls = proxy_tls_;
    }
    auto conn = proxy_tls->Handshake(ctx, std::move(raw), proxy.Hostname());
    if (!conn.ok()) return base::Wrap(conn.status(), "proxyconnect tcp");
    return conn;
  }

  // The CONNECT exchange; bytes that follow the proxy's reply stay with the connection. As Go's
  // transport does, a user in the proxy URL sends credentials even with an empty password.
  absl::StatusOr<ConnPtr> Connect(const base::Context& ctx, ConnPtr conn, const Url& proxy, const std::string& address) {
    std::optional<ProxyCredentials> credentials;
    if (proxy.user) credentials = ProxyCredentials{*proxy.user, proxy.password.value_or("")};
    // Sending, reading and a refusal share one error path, which closes the connection and wraps
    // the cause.
    absl::Status s = SendConnect(ctx, *conn, address, credentials, options.user_agent);
    absl::StatusOr<ConnectReply> reply = s.ok() ? ReadConnectReply(ctx, *conn, options.max_header_bytes) : s;
    if (!reply.ok()) {
      s = IsEof(reply.status()) ? base::Error("unexpected EOF") : reply.status();
    } else if (reply->head.status_code != 200) {
      s = base::Errorf("proxy refused CONNECT: {}", reply->head.status);
    }
    if (!s.ok()) {
      conn->Close();
      return base::Wrap(s, "proxyconnect tcp");
    }
    return WithPrefix(std::move(reply->rest), std::move(conn));
  }

  // Null until the first dial through an https proxy.
  std::shared_ptr<TlsClientContext> proxy_tls_ ABSL_GUARDED_BY(mu);
};

// State of one reply body. The bytes of buf from pos on were already received and are served
// before the connection is read again. conn becomes null once Finish has moved it out. done,
// failed and closed are never reset: after any of them Read takes nothing more from the
// connection.
struct Response::Body {
  base::Context ctx = base::Context::Background();
  std::shared_ptr<Transport::Impl> transport;  // null: not poolable
  std::string pool_key;
  ConnPtr conn;
  std::string buf;  // bytes read past the head
  size_t pos = 0;
  wire::Framing framing;
  // Body bytes still to deliver, counted down only for a body of declared length.
  int64_t remaining = 0;
  wire::ChunkedDecoder chunked;
  // Decided by RoundTrip from the reply head, and cleared when the body ends by the connection's
  // close.
  bool keep_alive = false;
  bool done = false;
  bool failed = false;
  // Close() may run on another thread than the reader: it only wakes the connection (under mu);
  // the reader alone moves or drops `conn`, under mu too.
  base::Mutex mu;
  std::atomic<bool> closed{false};
  std::string line;  // partial line for ReadLine
  // Bytes of line already searched for a newline, so a long line arriving in pieces is not scanned
  // from its start each time.
  size_t line_scan = 0;

  // Called once the whole body has been read: the connection may serve the next request.
  void Finish() {
    // done is set first, so later reads report the end without touching conn. The body's lock is
    // released before PutIdle takes the pool's, so the two are not held together here.
    done = true;
    ConnPtr c;
    {
      base::MutexLock l(&mu);
      c = std::move(conn);
    }
    // Unread bytes in buf mean that the server sent more than this reply, and the next request
    // would take them for its answer. In that case the connection closes as c is destroyed.
    if (c && keep_alive && transport && pos == buf.size() && !closed.load()) transport->PutIdle(pool_key, std::move(c));
  }

  // Latches the failure, so later reads give an error and never reach the connection. The status
  // comes back unchanged; ReadAll passes OkStatus and discards it, wanting only the close.
  absl::Status Fail(absl::Status s) {
    failed = true;
    if (conn) conn->Close();
    return s;
  }

  absl::Status FillBuffer() {
    // Reuses the buffer from its start when all of it was consumed; otherwise new bytes go after
    // the unread ones.
    if (pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
    size_t old = buf.size();
    buf.resize(old + kReadChunk);
    auto n = conn->Read(ctx, buf.data() + old, kReadChunk);
    if (!n.ok()) {
      // Takes back the space added for the read, whose zero bytes would otherwise be decoded as
      // data.
      buf.resize(old);
      return n.status();
    }
    buf.resize(old + *n);
    return absl::OkStatus();
  }

  // May return fewer bytes than asked for. The last bytes come from one call and the end-of-stream
  // error from the next: with 10 bytes remaining and n = 4, full reads give 4, 4 and 2, and the
  // fourth call reports the end.
  absl::StatusOr<size_t> Read(char* out, size_t n) {
    if (closed.load()) return base::Error("http: read on closed response body");
    if (failed) return base::Error("http: read on failed response body");
    if (done) return EofError();
    if (!conn) return base::Error("http: read on closed response body");
    if (n == 0) return size_t{0};
    switch (framing.kind) {
      case wire::Framing::kNone:
        Finish();
        return EofError();
      case wire::Framing::kLength:
      case wire::Framing::kUntilClose: {
        bool bounded = framing.kind == wire::Framing::kLength;
        // Capped at remaining, so bytes beyond the body are never handed out as part of it.
        size_t want = bounded ? static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(n))) : n;
        size_t got;
        if (pos < buf.size()) {
          got = std::min(want, buf.size() - pos);
          std::memcpy(out, buf.data() + pos, got);
          pos += got;
        } else {
          auto r = conn->Read(ctx, out, want);
          if (!r.ok()) {
            // Without a declared length, the close of the connection is the body's proper end.
            // With one, the same event means that the body was cut short.
            if (IsEof(r.status()) && !bounded) {
              keep_alive = false;
              Finish();
              return EofError();
            }
            if (IsEof(r.status())) return Fail(base::Error("unexpected EOF"));
            return Fail(r.status());
          }
          got = *r;
        }
        if (bounded) {
          remaining -= static_cast<int64_t>(got);
          // Done with the last byte and not on the next call, so a caller that stops after exactly
          // the declared length still frees the connection.
          if (remaining == 0) Finish();
        }
        return got;
      }
      case wire::Framing::kChunked: {
        // Loops until there is data, the end or an error: the bytes received may be only part of a
        // chunk header, which decodes to nothing.
        for (;;) {
          std::string_view in(buf.data() + pos, buf.size() - pos);
          size_t before = in.size();
          auto produced = chunked.Decode(in, out, n);
          if (!produced.ok()) return Fail(produced.status());
          // Decode moves the front of in past what it consumed, and the difference in length is
          // carried over to pos.
          pos += before - in.size();
          if (chunked.done()) {
            Finish();
            // Data from the final decode goes out first; the next call finds done set and reports
            // the end.
            if (*produced > 0) return *produced;
            return EofError();
          }
          if (*produced > 0) return *produced;
          absl::Status s = FillBuffer();
          if (!s.ok()) return Fail(IsEof(s) ? base::Error("unexpected EOF") : s);
        }
      }
    }
    return EofError();
  }
};

Response::Response(std::unique_ptr<Body> body) : body_(std::move(body)) {}
Response::~Response() { Close(); }

absl::StatusOr<size_t> Response::Read(char* buf, size_t n) { return body_->Read(buf, n); }

// Returns the next line without its LF or CRLF, and nullopt once the stream has ended. A last line
// without a newline is still returned, with nullopt following it. Bytes past the newline wait in
// line for the next call.
absl::StatusOr<std::optional<std::string>> Response::ReadLine(size_t max_line) {
  Body& b = *body_;
  for (;;) {
    size_t nl = b.line.find('\n', b.line_scan);
    if (nl != std::string::npos) {
      std::string out = b.line.substr(0, nl);
      b.line.erase(0, nl + 1);
      b.line_scan = 0;
      if (!out.empty() && out.back() == '\r') out.pop_back();
      return std::optional<std::string>(std::move(out));
    }
    b.line_scan = b.line.size();
    // Reached only when no newline was found, so it bounds what is buffered for an unfinished
    // line.
    if (b.line.size() > max_line) return b.Fail(base::Errorf("http: line longer than {} bytes", max_line));
    char tmp[16 * 1024];
    auto r = b.Read(tmp, sizeof tmp);
    if (!r.ok()) {
      if (!IsEof(r.status())) return r.status();
      if (b.line.empty()) return std::optional<std::string>();
      std::string out = std::move(b.line);
      b.line.clear();
      b.line_scan = 0;
      return std::optional<std::string>(std::move(out));
    }
    b.line.append(tmp, *r);
  }
}

absl::StatusOr<std::string> Response::ReadAll(size_t limit) {
  // A declared length over the limit is refused before anything is read; an unknown length is -1
  // and passes. The connection is closed, since the unread body makes it useless for another
  // request.
  if (content_length > static_cast<int64_t>(limit)) {
    (void)body_->Fail(absl::OkStatus());
    return base::Errorf("http: response body too large ({} bytes, limit {})", content_length, limit);
  }
  // Begins with what ReadLine had buffered, so a caller can read some lines and then take the rest
  // whole.
  std::string out = std::move(body_->line);
  body_->line.clear();
  if (content_length > 0) out.reserve(static_cast<size_t>(content_length));
  for (;;) {
    size_t old = out.size();
    // Asks for at most one byte past the limit, which tells a body of exactly limit bytes from a
    // longer one. With a limit of 10 the first room is 11; after 10 bytes it is 1, and that read
    // must meet the end. Zero is reached only when the leftover line alone exceeds the limit.
    size_t room = std::min<size_t>(kReadChunk, limit + 1 - std::min(limit + 1, old));
    if (room == 0) {
      (void)body_->Fail(absl::OkStatus());
      return base::Errorf("http: response body too large (limit {} bytes)", limit);
    }
    out.resize(old + room);
    auto r = body_->Read(out.data() + old, room);
    if (!r.ok()) {
      out.resize(old);
      if (IsEof(r.status())) break;
      return r.status();
    }
    out.resize(old + *r);
    if (out.size() > limit) {
      (void)body_->Fail(absl::OkStatus());
      return base::Errorf("http: response body too large (limit {} bytes)", limit);
    }
  }
  return out;
}

void Response::Close() {
  if (!body_) return;
  Body& b = *body_;
  b.closed.store(true);
  // A body not read to its end leaves the connection mid-message: it cannot be reused. The
  // connection object itself is released with the response, so that a read blocked in another
  // thread wakes up on a live object.
  base::MutexLock l(&b.mu);
  // Null when Finish has taken the connection, so closing after a full read does not touch one
  // that went to the pool.
  if (b.conn) b.conn->Close();
}

Transport::Transport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Closes resting connections only; a response still being read keeps the shared state alive and
// its own connection open.
Transport::~Transport() { CloseIdleConnections(); }

absl::StatusOr<std::shared_ptr<Transport>> Transport::New(TransportOptions options) {
  auto impl = std::make_shared<Impl>();
  // Has to come before options is moved from. If it fails, no transport is made.
  ASSIGN_OR_RETURN(impl->tls, TlsClientContext::New(options.tls));
  impl->options = std::move(options);
  return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

const TransportOptions& Transport::options() const { return impl_->options; }

void Transport::CloseIdleConnections() {
  // Declared before the lock so that it is destroyed after it: the connections close with the pool
  // already unlocked.
  std::map<std::string, std::vector<Impl::Idle>, std::less<>> drop;
  base::MutexLock l(&impl_->mu);
  drop.swap(impl_->idle);
  impl_->idle_count = 0;
}

// The values are read one after another, not as one snapshot, so they can disagree slightly while
// requests are running.
Transport::Stats Transport::stats() const {
  Stats s;
  s.dials = impl_->dials.load();
  s.reused = impl_->reused.load();
  base::MutexLock l(&impl_->mu);
  s.idle = impl_->idle_count;
  return s;
}

namespace {
// Methods that can be sent twice with the same effect. POST and PATCH are absent because the
// server may already have carried out the first copy. Names match in upper case only.
bool Idempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}
}  // namespace

// Makes one exchange without following redirects, in at most two attempts. The request is checked
// and serialised before a connection is taken, so a bad request costs none and a retry sends the
// same bytes. On success the response owns the connection.
absl::StatusOr<ResponsePtr> Transport::RoundTrip(const base::Context& ctx, Request req) {
  Impl& t = *impl_;
  if (req.url.scheme != "http" && req.url.scheme != "https") {
    return base::Errorf("unsupported protocol scheme \"{}\"", req.url.scheme);
  }
  std::string hostname = req.url.Hostname();
  if (hostname.empty()) return base::Error("http: no Host in request URL");
  std::string port = req.url.Port();
  if (port.empty()) port = req.url.scheme == "https" ? "443" : "80";
  std::string address = JoinHostPort(hostname, port);
  // For example "https|api:443". The proxy is appended because a connection made through it cannot
  // serve a direct request or one meant for another proxy.
  std::string key = req.url.scheme + "|" + address;
  std::optional<Url> proxy;
  if (t.options.proxy) {
    ASSIGN_OR_RETURN(proxy, t.options.proxy(req));
    if (proxy) key += "|" + proxy->String();
  }

  wire::WriteOptions wo;
  wo.user_agent = t.options.user_agent;
  wo.close = t.options.disable_keep_alives;
  std::string wire_bytes;
  if (proxy && req.url.scheme == "http") {
    // Plain requests go to the proxy itself, in absolute form, with the proxy's credentials.
    Request via = req;
    if (proxy->user) {
      via.header.Set("Proxy-Authorization", "Basic " + Base64Encode(*proxy->user + ":" + proxy->password.value_or("")));
    }
    wo.absolute_form = true;
    ASSIGN_OR_RETURN(wire_bytes, wire::WriteRequest(via, wo));
  } else {
    // A request inside a CONNECT tunnel is written just like a direct one: the proxy only relays
    // it, and its credentials already went out with the CONNECT.
    ASSIGN_OR_RETURN(wire_bytes, wire::WriteRequest(req, wo));
  }
  if (ctx.Done()) return ctx.Err();

  for (int attempt = 0;; ++attempt) {
    // Only the first attempt may use the pool. The second dials, so reused is false and it cannot
    // retry again, which bounds the loop.
    ConnPtr conn = attempt == 0 ? t.TakeIdle(key) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      ASSIGN_OR_RETURN(conn, t.Dial(ctx, req.url, address, proxy));
    } else {
      t.reused.fetch_add(1, std::memory_order_relaxed);
    }
    absl::Status ws = conn->Write(ctx, wire_bytes);
    std::string buf;
    wire::ResponseHead head;
    size_t used = 0;
    // A failed write skips the reading loop and joins the error handling after it.
    absl::Status rs = ws;
    while (rs.ok()) {
      size_t old = buf.size();
      buf.resize(old + kReadChunk);
      auto n = conn->Read(ctx, buf.data() + old, kReadChunk);
      if (!n.ok()) {
        buf.resize(old);
        rs = n.status();
        break;
      }
      buf.resize(old + *n);
      auto parsed = wire::ParseResponseHead(buf, t.options.max_header_bytes, &head);
      if (!parsed.ok()) {
        rs = parsed.status();
        break;
      }
      // Zero means that the head is incomplete: more bytes are appended to the same buffer and
      // parsing starts over.
      if (*parsed == 0) continue;
      // Interim 1xx replies (other than 101) precede the real one.
      if (head.status_code >= 100 && head.status_code < 200 && head.status_code != 101) {
        // The next head may have arrived in the same read, as when a 100 and a 200 come together.
        // It is then parsed at once, without waiting for bytes that may not come.
        buf.erase(0, *parsed);
        if (!buf.empty()) {
          auto again = wire::ParseResponseHead(buf, t.options.max_header_bytes, &head);
          if (!again.ok()) {
            rs = again.status();
            break;
          }
          if (*again == 0) continue;
          if (head.status_code >= 100 && head.status_code < 200 && head.status_code != 101) continue;
          used = *again;
          break;
        }
        continue;
      }
      used = *parsed;
      break;
    }
    if (!rs.ok()) {
      conn->Close();
      // An interrupted read or write shows up as a connection error, so the context's own error
      // takes precedence and no retry follows.
      if (ctx.Done()) return ctx.Err();
      // A pooled connection the server closed while idle: try once more on a new one when
      // nothing of a reply arrived and the request may be repeated.
      if (reused && buf.empty() && (IsEof(rs) || !ws.ok()) && Idempotent(req.method)) continue;
      // The wording separates a server that closed without answering from one that stopped inside
      // the head.
      if (IsEof(rs)) {
        return buf.empty() ? base::Error("EOF") : base::Error("unexpected EOF reading response head");
      }
      return rs;
    }
    // The method is needed because a reply to HEAD can declare a length and still carry no body.
    auto framing = wire::ResponseFraming(req.method, head);
    if (!framing.ok()) {
      conn->Close();
      return framing.status();
    }
    auto body = std::make_unique<Response::Body>();
    // Body reads stay under the request's context, so its deadline covers the whole body as well
    // as the head.
    body->ctx = ctx;
    body->transport = impl_;
    body->pool_key = key;
    body->conn = std::move(conn);
    body->buf = std::move(buf);
    // The first body bytes may already sit in the buffer, right behind the head.
    body->pos = used;
    body->framing = *framing;
    body->remaining = framing->length;
    std::string connection = head.header.Get("Connection");
    // HTTP/1.0 closes unless keep-alive is stated, while 1.1 stays open unless close is. A body
    // that runs until the close uses up its connection, and after a 101 the stream has changed to
    // another protocol.
    bool close = EqualFold(connection, "close") || t.options.disable_keep_alives ||
                 (head.proto_minor == 0 && !EqualFold(connection, "keep-alive")) ||
                 framing->kind == wire::Framing::kUntilClose || head.status_code == 101;
    body->keep_alive = !close;
    auto resp = std::make_unique<Response>(std::move(body));
    resp->status_code = head.status_code;
    resp->status = std::move(head.status);
    resp->proto = std::move(head.proto);
    resp->header = std::move(head.header);
    // -1 stands for a length not known in advance, as with chunked bodies.
    resp->content_length = framing->kind == wire::Framing::kLength ? framing->length
                           : framing->kind == wire::Framing::kNone ? 0
                                                                   : -1;
    resp->request = std::move(req);
    if (framing->kind == wire::Framing::kNone) {
      char dummy;
      (void)resp->Read(&dummy, 1);  // hands the connection back at once
    }
    return resp;
  }
}

// ---- shared transports --------------------------------------------------------------------------

absl::StatusOr<std::shared_ptr<Transport>> SharedTransport(const TlsConfig& tls) {
  // A config with verify_peer set gets a transport of its own, because that field has no part in
  // the key built below.
  if (tls.verify_peer) {
    TransportOptions o;
    o.tls = tls;
    return Transport::New(std::move(o));
  }
  // What goes in here decides whether two callers share connections, so a field that changes the
  // handshake belongs in it.
  std::string material;
  if (tls.roots) {
    for (const auto& c : tls.roots->certs()) {
      material += c.Der();
      material += '\0';
    }
  }
  material += fmt::format("|{}|{}|{}|{}|", tls.use_system_roots, tls.insecure_skip_verify, tls.min_version, tls.server_name);
  if (tls.client_cert) {
    material += tls.client_cert->cert_pem;
    material += '|';
    material += tls.client_cert->key_pem;
  }
  for (const auto& a : tls.alpn) material += a + ",";
  // The key is a digest, so the map never holds a copy of a private key.
  std::string key = Sha256Hex(material);
  static base::Mutex mu;
  // Weak pointers leave ownership with the callers: a transport is shared while one of them holds
  // it, and made afresh after the last lets go.
  static auto* cache ABSL_PT_GUARDED_BY(mu) = new std::map<std::string, std::weak_ptr<Transport>>();
  // Held while the transport is built, so two callers with equal settings cannot each make one.
  base::MutexLock l(&mu);
  auto& slot = (*cache)[key];
  if (auto t = slot.lock()) return t;
  TransportOptions o;
  o.tls = tls;
  ASSIGN_OR_RETURN(auto t, Transport::New(std::move(o)));
  // Stored before the sweep, which would otherwise remove this still empty slot as expired.
  slot = t;
  // Drop entries whose transports are gone so the map does not grow without bound.
  std::erase_if(*cache, [](const auto& e) { return e.second.expired(); });
  return t;
}

// ---- Client ------------------------------------------------------------------------------------

absl::Status ErrUseLastResponse() { return base::Mark(base::Error("net/http: use last response"), "net/use-last-response"); }

Client::Client(std::shared_ptr<RoundTripper> transport, ClientOptions options)
    : transport_(std::move(transport)), options_(std::move(options)) {}

namespace {

// Turns "DELETE" into "Delete" for error texts; an empty method reads as "Get", the default.
std::string MethodName(std::string_view m) {
  if (m.empty()) return "Get";
  std::string out(m.substr(0, 1));
  for (char c : m.substr(1)) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

absl::Status UrlError(std::string_view method, const Url& url, const absl::Status& cause) {
  return base::Wrapf(cause, "{} \"{}\"", MethodName(method), url.Redacted());
}

// The character before the suffix must be a dot: "a.corp" belongs to "corp", while "mycorp" has
// the same ending and does not.
bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  return sub.size() > parent.size() && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

}  // namespace

// Returns the first reply that is not one of the five redirect codes or that has no Location, with
// its body unread. Errors carry the method and the URL of the hop concerned.
absl::StatusOr<ResponsePtr> Client::Do(const base::Context& parent, Request req) const {
  base::Context ctx = parent;
  if (options_.timeout.count() > 0) {
    // One timeout spans all hops, and the final body too, since the response keeps this context.
    ctx = base::Context::WithTimeout(parent, std::chrono::duration_cast<base::Context::Clock::duration>(options_.timeout)).first;
  }
  std::vector<Request> via;
  const std::string first_host = req.url.Hostname();
  bool strip_sensitive = false;
  for (;;) {
    // Copies for the error texts and for resolving Location, because req is moved into via before
    // the last use.
    Url url = req.url;
    std::string method = req.method;
    auto resp = transport_->RoundTrip(ctx, req);
    if (!resp.ok()) return UrlError(method, url, resp.status());
    int code = (*resp)->status_code;
    if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) return resp;
    std::string location = (*resp)->header.Get("Location");
    if (location.empty()) return resp;
    // Location may be relative, and is resolved against the URL of this hop, not the first one.
    auto next_url = url.Resolve(location);
    if (!next_url.ok()) {
      (*resp)->Close();
      return UrlError(method, url, base::Errorf("failed to parse Location header \"{}\": {}", location, next_url.status()));
    }
    Request next;
    next.url = *next_url;
    next.header = req.header;
    // 307 and 308 repeat the method and the body. The other codes drop the body, so a POST
    // answered by 303 is followed by a GET, while HEAD stays HEAD.
    if (code == 307 || code == 308) {
      next.method = req.method;
      next.body = req.body;
    } else {
      next.method = req.method == "HEAD" ? "HEAD" : "GET";
      next.header.Del("Content-Type");
    }
    // A custom Host survives only a redirect that stays on the same host.
    if (!req.host.empty() && next.url.host == url.host) next.host = req.host;
    // Credentials go only to the first host and its sub-domains; once a hop leaves them they are
    // not sent again, even if a later hop comes back.
    if (!IsDomainOrSubdomain(next.url.Hostname(), first_host)) strip_sensitive = true;
    if (strip_sensitive) {
      next.header.Del("Authorization");
      next.header.Del("Www-Authenticate");
      next.header.Del("Cookie");
      next.header.Del("Cookie2");
      next.header.Del("Proxy-Authorization");
    }
    // via now includes the request just answered, so the default check stops at the tenth
    // redirect: ten requests were sent and the eleventh is not.
    via.push_back(std::move(req));
    absl::Status check = options_.check_redirect ? options_.check_redirect(next, via)
                         : via.size() >= 10      ? base::Error("stopped after 10 redirects")
                                                 : absl::OkStatus();
    // The response goes back unclosed, so the caller can still read the redirect's own body.
    if (base::HasMark(check, "net/use-last-response")) return resp;
    // Read a small redirect body so the connection can be reused.
    if ((*resp)->content_length >= 0 && (*resp)->content_length <= 4096) (void)(*resp)->ReadAll(4096);
    (*resp)->Close();
    if (!check.ok()) return UrlError(method, next.url, check);
    if (ctx.Done()) return UrlError(next.method, next.url, ctx.Err());
    req = std::move(next);
  }
}

absl::StatusOr<Client::Result> Client::DoAndRead(const base::Context& ctx, Request req) const {
  // Kept because req is moved into Do. An error while reading the body therefore names the URL
  // first asked for, even after redirects.
  std::string method = req.method;
  Url url = req.url;
  ASSIGN_OR_RETURN(ResponsePtr resp, Do(ctx, std::move(req)));
  Result r;
  auto body = resp->ReadAll(options_.max_body_bytes);
  // Releases only the body; the status and header fields stay usable and are moved out below.
  resp->Close();
  if (!body.ok()) return UrlError(method, url, body.status());
  r.status_code = resp->status_code;
  r.status = std::move(resp->status);
  r.header = std::move(resp->header);
  r.body = std::move(*body);
  return r;
}

}  // namespace net
