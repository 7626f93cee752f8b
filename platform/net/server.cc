/*
 * Accepts connections on one listening socket, gives each a TLS or plain session and tracks the
 * sessions for eviction and shutdown. Start prepares TLS, binds, and sets off a chain in which
 * Accept admits one connection and arms itself again, or waits in AcceptFailed first. Admit keeps
 * the number of connections under the cap. Handlers answer through a Responder, whose shared
 * answered flag lets one reply through. The session table and its open count are guarded by mu;
 * routes are added without a lock, so they belong before Start.
 */
#include "platform/net/server.h"

#include <sys/ioctl.h>

#include "platform/net/openssl_error.h"
#include "platform/net/server_impl.h"

namespace net {
namespace {


// The casts matter: tolower is undefined for a negative char, which bytes above 127 can be.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed escapes are kept as they are instead of failing: "a+b%2Fc%zz" becomes "a b/c%zz", and
// a "%2" at the very end stays too.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

namespace server_detail {

// Returns nothing when the peer sent no certificate or its chain did not verify. The certificate
// is tested first because OpenSSL reports X509_V_OK also when there was none.
std::optional<PeerIdentity> IdentityOf(SSL* ssl_handle) {
  X509* cert = SSL_get1_peer_certificate(ssl_handle);
  if (cert == nullptr) return std::nullopt;
  std::optional<PeerIdentity> id;
  if (SSL_get_verify_result(ssl_handle) == X509_V_OK) {
    id.emplace();
    X509_NAME* subject = X509_get_subject_name(cert);
    for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
      X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
      int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
      ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
      unsigned char* utf8 = nullptr;
      // ASN1_STRING_to_UTF8 allocates utf8, which has to be freed with OPENSSL_free once copied. A
      // negative length means the entry could not be converted, and it is skipped.
      int len = ASN1_STRING_to_UTF8(&utf8, data);
      if (len < 0) continue;
      std::string value(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
      OPENSSL_free(utf8);
      // With several common names the last one wins, while organizations are all kept in
      // certificate order.
      if (nid == NID_commonName) id->common_name = value;
      if (nid == NID_organizationName) id->organizations.push_back(value);
    }
  }
  // SSL_get1_peer_certificate took a reference, so both the verified and the unverified path must
  // come through here.
  X509_free(cert);
  return id;
}

}  // namespace server_detail


// The first match wins, and a missing header looks the same as an empty one.
std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return "";
}

// Splits before unescaping, so an encoded & or = inside a value does not cut it. "a=1&&a=2&b"
// gives a=1 and an empty b: empty parts are skipped and emplace keeps the first of two equal keys.
std::map<std::string, std::string> ServerRequest::QueryParams() const {
  std::map<std::string, std::string> out;
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string key = QueryUnescape(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : QueryUnescape(part.substr(eq + 1));
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

absl::StatusOr<ServerTls> ReadTlsFiles(const std::string& cert_file, const std::string& key_file,
                                       const std::string& client_ca_file) {
  auto read = [](const std::string& path, std::string& out) -> absl::Status {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::Errorf("open {}: cannot read file", path);
    std::stringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return absl::OkStatus();
  };
  ServerTls tls;
  RETURN_IF_ERROR(read(cert_file, tls.cert_chain_pem));
  RETURN_IF_ERROR(read(key_file, tls.key_pem));
  // Without a CA file client_ca_pem stays empty, and Start then asks clients for no certificate.
  if (!client_ca_file.empty()) RETURN_IF_ERROR(read(client_ca_file, tls.client_ca_pem));
  return tls;
}

// Answers with a 500 when the state goes away and nobody has claimed the reply, so a handler that
// forgets to answer does not leave its client waiting.
Responder::State::~State() {
  if (!answered.exchange(true) && session) {
    session->SendResponse(ServerResponse{500, "text/plain; charset=utf-8", "handler sent no reply\n", {}});
  }
}

void Responder::Send(ServerResponse response) const {
  // The exchange claims the reply atomically; of two racing callers one sends and the other's
  // response is dropped silently.
  if (state_->answered.exchange(true)) return;
  state_->session->SendResponse(std::move(response));
}

std::shared_ptr<ResponseStream> Responder::Stream(int status, std::string content_type,
                                                  std::vector<std::pair<std::string, std::string>> headers) const {
  // Opening a stream uses up the one reply, so a later Send does nothing. Callers must expect null
  // when the reply was already claimed.
  if (state_->answered.exchange(true)) return nullptr;
  return state_->session->StartStream(status, std::move(content_type), std::move(headers));
}


namespace {

// "ip:port" as Go writes it: brackets around IPv6, and IPv4 for an IPv4 peer of a dual-stack socket.
std::string RemoteAddress(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  // The endpoint is gone if the peer has already disconnected; the session then simply has no
  // address text.
  if (ec) return "";
  auto address = ep.address();
  // After this conversion is_v6 is false, so a mapped IPv4 peer gets no brackets.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Bytes received and not yet read on a socket; 0 when unknown.
int PendingBytes(int fd) {
  int n = 0;
  if (fd < 0 || ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

// The client vanished before it was accepted. That says nothing about this host's resources, so
// Accept goes on without a delay.
bool PeerGaveUp(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset;
}

}  // namespace

void Server::Impl::Accept() {
  // The strand becomes the new socket's executor, which keeps handlers dispatched through it from
  // running at once on several io threads.
  acceptor->async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopping.load()) return;
    if (ec && !PeerGaveUp(ec)) {
      AcceptFailed(ec);
      return;
    }
    accept_delay = std::chrono::milliseconds(0);
    if (!ec) Admit(std::move(socket));
    // Accepting again only after Admit returns keeps admissions from overlapping. Admit lets go of
    // mu between checking the cap and counting the newcomer, so two at once could both take the
    // last slot.
    Accept();
  });
}

// Out of descriptors or memory, accept fails at once for as long as the condition lasts; trying
// again at once would spin a core and starve the connections already open.
void Server::Impl::AcceptFailed(const beast::error_code& ec) {
  constexpr std::chrono::milliseconds kFirst(5), kMax(1000), kReportEvery(1000);
  // Successive failures wait 5, 10, 20 and so on up to 640 ms, then 1000 ms each time; the next
  // accept that works resets the delay to zero.
  accept_delay = accept_delay.count() == 0 ? kFirst : std::min(accept_delay * 2, kMax);
  ++unreported_accept_failures;
  auto now = std::chrono::steady_clock::now();
  // The first failure is reported at once, later ones at most once a second with the number
  // gathered since. If accept keeps failing at once, the second report comes about 1275 ms after
  // the first and counts 8.
  if (opts.on_accept_error && (!last_accept_report || now - *last_accept_report >= kReportEvery)) {
    opts.on_accept_error(base::Error("accept: " + ec.message()), unreported_accept_failures, accept_delay);
    unreported_accept_failures = 0;
    last_accept_report = now;
  }
  accept_timer->expires_after(accept_delay);
  accept_timer->async_wait([this](beast::error_code ec) {
    // Stop cancels the timer, which arrives here as an error and ends the chain.
    if (ec || stopping.load()) return;
    Accept();
  });
}

void Server::Impl::Admit(tcp::socket socket) {
  std::shared_ptr<SessionBase> victim;
  {
    base::MutexLock lock(&mu);
    if (opts.max_connections > 0 && open >= opts.max_connections) {
      // A connection that has never sent a request goes before one kept alive between requests
      // (a scraper's), oldest first. One whose bytes have arrived but wait to be read is a client
      // about to be served (a kubelet's probe while the workers are busy): never closed for a
      // newcomer, or a flood of connections that say nothing would close every real client's
      // connection before its request is read.
      for (bool any_idle : {false, true}) {
        for (auto& [seq, e] : sessions) {
          SessionBase* c = e.session;
          // The first pass takes only connections without a request so far, the second any idle
          // one. c is a raw pointer read under mu, so an entry must leave the table before its
          // session's memory is freed.
          if (c->evicting || !c->idle.load() || (!any_idle && c->requested.load())) continue;
          if (PendingBytes(c->fd.load()) > 0) continue;
          victim = e.weak.lock();
          if (!victim) continue;  // on its way out already
          // Marked under the lock so that a later Admit does not pick it again. Its slot is freed
          // now, though it closes later: with a cap of 2, open drops to 1 and the newcomer brings
          // it back to 2.
          victim->evicting = true;
          --open;
          break;
        }
        if (victim) break;
      }
    }
    if (opts.max_connections > 0 && open >= opts.max_connections) {
      // Every connection is serving a request: refuse this one rather than exceed the cap.
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
  }
  // Evict runs with mu released, so session code is free to take that lock.
  if (victim) victim->Evict();
  beast::error_code ignored;
  // Small responses should leave at once instead of waiting for Nagle's algorithm; a failure here
  // costs only latency.
  socket.set_option(tcp::no_delay(true), ignored);
  std::string remote = RemoteAddress(socket);
  // The address and descriptor are read now because the socket is moved into the session below.
  const int fd = socket.native_handle();
  std::shared_ptr<SessionBase> s;
  if (ssl_ctx) {
    s = server_detail::NewTlsSession(this, std::move(socket), std::move(remote));
  } else {
    s = server_detail::NewPlainSession(this, std::move(socket), std::move(remote));
  }
  // Set before the session enters the table, where the eviction scan passes fd to PendingBytes.
  s->fd.store(fd);
  {
    base::MutexLock lock(&mu);
    s->seq = next_seq++;
    sessions[s->seq] = Entry{s.get(), s};
    ++open;
  }
  // Run comes after registration, so a running session can already be found by eviction and Stop.
  // The table holds a weak pointer and does not keep it alive.
  s->Run();
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(options); }

// With no grace, requests in flight are not waited for by polling, but Stop still joins the worker
// threads.
Server::~Server() { Stop(std::chrono::milliseconds(0)); }

// Adds an exact path; HandlePrefix sets the flag to true instead. Routes stay in the order of
// registration.
void Server::Handle(std::string method, std::string path, Handler handler) {
  impl_->routes.push_back(Route{std::move(method), std::move(path), false, std::move(handler)});
}

void Server::HandlePrefix(std::string method, std::string prefix, Handler handler) {
  impl_->routes.push_back(Route{std::move(method), std::move(prefix), true, std::move(handler)});
}

void Server::SetNotFound(Handler handler) { impl_->not_found = std::move(handler); }

// After Start this is the port really bound, so a configured port of 0 shows the one the system
// picked.
uint16_t Server::Port() const { return impl_->port; }

namespace {

// The server's order of preference decides, as its list is passed first. Without a common protocol
// the handshake goes on with no ALPN answer. Here offered is the server's own list and in is the
// client's.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  const auto* offered = static_cast<const std::vector<unsigned char>*>(arg);
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, offered->data(), static_cast<unsigned int>(offered->size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

absl::Status Server::Start() {
  Impl& im = *impl_;
  if (im.started) return base::Error("server already started");
  if (im.opts.tls) {
    const ServerTls& t = *im.opts.tls;
    im.ssl_ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX* ctx = im.ssl_ctx->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // OpenSSL's record buffers are freed while a connection has nothing to read or write.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    im.ssl_ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    try {
      im.ssl_ctx->use_certificate_chain(asio::buffer(t.cert_chain_pem));
    } catch (const std::exception&) {
      return base::Error("server certificate: cannot load PEM chain");
    }
    try {
      im.ssl_ctx->use_private_key(asio::buffer(t.key_pem), ssl::context::pem);
    } catch (const std::exception&) {
      // Never echo key material; the PEM itself is a secret.
      return base::Error("server key: cannot load PEM private key");
    }
    // Certificate and key can each load well and still not belong together; without this check
    // each handshake would fail later instead.
    if (SSL_CTX_check_private_key(ctx) != 1) return OpenSslError("server key does not match certificate");
    if (!t.client_ca_pem.empty()) {
      try {
        im.ssl_ctx->add_certificate_authority(asio::buffer(t.client_ca_pem));
      } catch (const std::exception&) {
        return base::Error("client CA: cannot load PEM certificates");
      }
      // SSL_VERIFY_PEER alone still admits a client without a certificate but fails the handshake
      // on one that does not verify. The second flag makes the certificate mandatory.
      int mode = SSL_VERIFY_PEER;
      if (t.require_client_cert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      SSL_CTX_set_verify(ctx, mode, nullptr);
      // A session id context is needed whenever client certificates are verified and sessions resumed.
      static const unsigned char kSid[] = "aa-server";
      SSL_CTX_set_session_id_context(ctx, kSid, sizeof(kSid) - 1);
    }
    if (!t.alpn_protocols.empty()) {
      for (const auto& p : t.alpn_protocols) {
        // ALPN lists are length-prefixed: "h2" becomes the byte 2 and its two letters. One byte
        // holds the length, so names must have 1 to 255 bytes.
        im.alpn_wire.push_back(static_cast<unsigned char>(p.size()));
        im.alpn_wire.insert(im.alpn_wire.end(), p.begin(), p.end());
      }
      // OpenSSL keeps this pointer, so alpn_wire has to live as long as the context.
      SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, &im.alpn_wire);
    }
  }
  // Options are set before bind, where they take effect. Each call replaces the acceptor, so the
  // IPv4 fallback starts with a fresh socket after a failed IPv6 attempt.
  auto listen = [&im](const tcp::endpoint& ep, bool dual_stack) {
    im.acceptor = std::make_unique<tcp::acceptor>(im.ioc);
    im.acceptor->open(ep.protocol());
    if (dual_stack) im.acceptor->set_option(asio::ip::v6_only(false));
    im.acceptor->set_option(asio::socket_base::reuse_address(true));
    im.acceptor->bind(ep);
    im.acceptor->listen(asio::socket_base::max_listen_connections);
    im.port = im.acceptor->local_endpoint().port();
  };
  try {
    if (im.opts.host.empty()) {
      try {
        listen(tcp::endpoint(asio::ip::address_v6::any(), im.opts.port), true);
      } catch (const boost::system::system_error& e) {
        // A host (or network namespace) without IPv6.
        if (e.code() != boost::system::errc::address_family_not_supported &&
            e.code() != boost::system::errc::address_not_available) {
          // Other errors, such as a port in use, go to the outer handler; falling back to IPv4
          // would hide them.
          throw;
        }
        listen(tcp::endpoint(asio::ip::address_v4::any(), im.opts.port), false);
      }
    } else {
      // The host must be a literal IP address; a name makes make_address throw and is reported as
      // a listen error.
      listen(tcp::endpoint(asio::ip::make_address(im.opts.host), im.opts.port), false);
    }
  } catch (const std::exception& e) {
    im.acceptor.reset();
    return base::Errorf("listen on {}:{}: {}", im.opts.host, im.opts.port, e.what());
  }
  im.accept_timer.emplace(im.ioc);
  // Set only once listening works, so Stop after a failed Start returns at once.
  im.started = true;
  // The guard keeps run from returning while the loop has nothing pending.
  im.work.emplace(asio::make_work_guard(im.ioc));
  im.workers = std::make_unique<asio::thread_pool>(static_cast<size_t>(std::max(1, im.opts.worker_threads)));
  im.Accept();
  for (int i = 0; i < std::max(1, im.opts.io_threads); ++i) {
    im.io_threads.emplace_back([&im] { im.ioc.run(); });
  }
  return absl::OkStatus();
}

void Server::Stop(std::chrono::milliseconds grace) {
  Impl& im = *impl_;
  if (!im.started || im.stopped) return;
  im.stopped = true;
  // Set before the acceptor closes, so an accept that completes meanwhile does not arm another.
  im.stopping.store(true);
  asio::post(im.ioc, [&im] {
    beast::error_code ec;
    im.acceptor->close(ec);
    im.accept_timer->cancel();
  });
  std::vector<std::shared_ptr<SessionBase>> live;
  {
    base::MutexLock lock(&im.mu);
    for (auto& [seq, e] : im.sessions) {
      // Strong references are collected under mu and used after it is released, so Shutdown does
      // not run with the table locked.
      if (auto s = e.weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->Shutdown();
  // Dropping the references lets finished sessions be destroyed during the wait.
  live.clear();
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (im.in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Give queued last chunks a moment to leave before the loop ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(grace.count() > 0 ? 20 : 0));
  // The io threads end before the workers are joined. That join waits for handlers still running,
  // so a slow one can hold Stop beyond grace.
  im.work.reset();
  im.ioc.stop();
  for (auto& t : im.io_threads) t.join();
  im.io_threads.clear();
  im.workers->join();
  {
    base::MutexLock lock(&im.mu);
    for (auto& [seq, e] : im.sessions) {
      if (auto s = e.weak.lock()) live.push_back(std::move(s));
    }
  }
  // With all threads joined, the sessions still alive are given up here, including one admitted
  // after the first snapshot.
  for (auto& s : live) s->Abandon();
}

}  // namespace net
