#include "platform/net/server.h"

#include <utility>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/base/mutex.h"
#include "platform/base/status.h"
#include "platform/net/openssl_error.h"

namespace net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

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
      int len = ASN1_STRING_to_UTF8(&utf8, data);
      if (len < 0) continue;
      std::string value(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
      OPENSSL_free(utf8);
      if (nid == NID_commonName) id->common_name = value;
      if (nid == NID_organizationName) id->organizations.push_back(value);
    }
  }
  X509_free(cert);
  return id;
}

}  // namespace

std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return "";
}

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
  if (!client_ca_file.empty()) RETURN_IF_ERROR(read(client_ca_file, tls.client_ca_pem));
  return tls;
}

// ---- sessions ---------------------------------------------------------------------------------

class SessionBase;

struct Responder::State {
  std::shared_ptr<SessionBase> session;
  std::atomic<bool> answered{false};
  ~State();
};

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  virtual void Run() = 0;
  virtual void SendResponse(ServerResponse response) = 0;
  virtual std::shared_ptr<ResponseStream> StartStream(int status, std::string content_type,
                                                      std::vector<std::pair<std::string, std::string>> headers) = 0;
  // Server stop: close idle connections and open streams; a handler in flight finishes first.
  virtual void Shutdown() = 0;
  // After the I/O threads have ended: mark streams closed and run their close callbacks.
  virtual void Abandon() = 0;
  // Room for a newer connection: closes this one unless a request has started meanwhile.
  virtual void Evict() = 0;

  uint64_t seq = 0;         // age order, set once by the server's registry
  bool evicting = false;    // guarded by the server's mutex
  // No request in progress (handshaking, waiting for or reading a head, or idle), and whether a
  // whole request head has ever arrived; written on the session's strand, read by the accept
  // loop when the server is full.
  std::atomic<bool> idle{true};
  std::atomic<bool> requested{false};
};

Responder::State::~State() {
  if (!answered.exchange(true) && session) {
    session->SendResponse(ServerResponse{500, "text/plain; charset=utf-8", "handler sent no reply\n", {}});
  }
}

void Responder::Send(ServerResponse response) const {
  if (state_->answered.exchange(true)) return;
  state_->session->SendResponse(std::move(response));
}

std::shared_ptr<ResponseStream> Responder::Stream(int status, std::string content_type,
                                                  std::vector<std::pair<std::string, std::string>> headers) const {
  if (state_->answered.exchange(true)) return nullptr;
  return state_->session->StartStream(status, std::move(content_type), std::move(headers));
}

struct Route {
  std::string method;
  std::string path;
  bool prefix = false;
  Handler handler;
};

struct Server::Impl {
  ServerOptions opts;
  std::vector<Route> routes;
  Handler not_found;

  base::Mutex mu;
  struct Entry {
    SessionBase* session;  // valid while listed: a session unlists itself from its destructor
    std::weak_ptr<SessionBase> weak;
  };
  std::map<uint64_t, Entry> sessions ABSL_GUARDED_BY(mu);  // oldest first
  uint64_t next_seq ABSL_GUARDED_BY(mu) = 0;
  size_t open ABSL_GUARDED_BY(mu) = 0;  // listed sessions not being evicted
  std::atomic<int> in_flight{0};
  std::atomic<bool> stopping{false};
  bool started = false;
  bool stopped = false;
  uint16_t port = 0;
  std::vector<unsigned char> alpn_wire;  // ALPN list in wire form; outlives ssl_ctx

  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<ssl::context> ssl_ctx;
  std::unique_ptr<tcp::acceptor> acceptor;

  // The accept loop's back-off state: touched by one accept step at a time, never concurrently.
  std::optional<asio::steady_timer> accept_timer;
  std::chrono::milliseconds accept_delay{0};
  int unreported_accept_failures = 0;
  std::optional<std::chrono::steady_clock::time_point> last_accept_report;
  std::vector<std::thread> io_threads;
  std::unique_ptr<asio::thread_pool> workers;

  const Handler* Find(const std::string& method, const std::string& path) const {
    const Route* best = nullptr;
    for (const Route& r : routes) {
      if (!r.method.empty() && r.method != method) continue;
      if (r.prefix ? path.compare(0, r.path.size(), r.path) == 0 : path == r.path) {
        if (!r.prefix) return &r.handler;
        if (best == nullptr || r.path.size() > best->path.size()) best = &r;
      }
    }
    return best ? &best->handler : nullptr;
  }

  void Dispatch(ServerRequest request, Responder responder) {
    asio::post(*workers, [this, request = std::move(request), responder = std::move(responder)]() mutable {
      const Handler* h = Find(request.method, request.path);
      try {
        if (h != nullptr) {
          (*h)(request, responder);
        } else if (not_found) {
          not_found(request, responder);
        } else {
          responder.Send(ServerResponse{404, "text/plain; charset=utf-8", "404 page not found\n", {}});
        }
      } catch (const std::exception& e) {
        responder.Send(ServerResponse{500, "text/plain; charset=utf-8", "internal error\n", {}});
      }
    });
  }

  void Accept();
  void AcceptFailed(const beast::error_code& ec);
  void Admit(tcp::socket socket);
  void Unregister(SessionBase* s) {
    base::MutexLock lock(&mu);
    sessions.erase(s->seq);
    if (!s->evicting) --open;
  }
};

namespace {

// A chunked reply bound to one session. Its queue is shared with the session's strand.
template <typename Stream>
class Session;

template <typename Stream>
class StreamImpl final : public ResponseStream {
 public:
  explicit StreamImpl(std::weak_ptr<Session<Stream>> session, size_t max_backlog)
      : session_(std::move(session)), max_backlog_(max_backlog) {}

  bool Write(std::shared_ptr<const std::string> chunk) override {
    if (chunk->empty()) return !Closed();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || close_requested_) return false;
      if (backlog_ + chunk->size() > max_backlog_) {
        close_requested_ = true;
      } else {
        backlog_ += chunk->size();
        queue_.push_back(std::move(chunk));
      }
    }
    Kick();
    return true;
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || close_requested_) return;
      close_requested_ = true;
    }
    Kick();
  }

  bool Closed() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_ || close_requested_;
  }

  void OnClose(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!closed_) {
        on_close_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  // Marks the stream closed and runs the callbacks (once).
  void MarkClosed() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      closed_ = true;
      close_requested_ = true;
      queue_.clear();
      callbacks.swap(on_close_);
    }
    for (auto& fn : callbacks) fn();
  }

  // Takes what is queued (on the strand). Returns false when nothing is.
  bool Take(std::vector<std::shared_ptr<const std::string>>& out, bool& finish) {
    std::lock_guard<std::mutex> lock(mu_);
    finish = false;
    if (closed_) return false;
    while (!queue_.empty()) {
      backlog_ -= queue_.front()->size();
      out.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (out.empty() && close_requested_) finish = true;
    return !out.empty() || finish;
  }

 private:
  void Kick();

  std::weak_ptr<Session<Stream>> session_;
  const size_t max_backlog_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t backlog_ = 0;
  bool closed_ = false;
  bool close_requested_ = false;
  std::vector<std::function<void()>> on_close_;
};

template <typename Stream>
class Session final : public SessionBase {
  static constexpr bool kTls = std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>;
  // What an idle connection reads first: enough for a short request, small enough to hold
  // for many connections at once.
  static constexpr size_t kFirstRead = 512;

 public:
  Session(Server::Impl* srv, tcp::socket socket, std::string remote)
      : srv_(srv),
        executor_(socket.get_executor()),
        raw_(std::move(socket)),
        timer_(executor_),
        remote_(std::move(remote)),
        ready_deadline_(std::chrono::steady_clock::now() + srv->opts.handshake_timeout) {}

  ~Session() override { srv_->Unregister(this); }

  void Run() override {
    asio::dispatch(executor_, [self = Self()] { self->Begin(); });
  }

  void SendResponse(ServerResponse response) override {
    asio::post(executor_, [self = Self(), response = std::move(response)]() mutable {
      self->WriteResponse(std::move(response));
    });
  }

  std::shared_ptr<ResponseStream> StartStream(int status, std::string content_type,
                                              std::vector<std::pair<std::string, std::string>> headers) override {
    auto st = std::make_shared<StreamImpl<Stream>>(std::weak_ptr<Session>(Self()), srv_->opts.max_stream_backlog_bytes);
    asio::post(executor_, [self = Self(), st, status, content_type = std::move(content_type),
                           headers = std::move(headers)]() mutable {
      self->BeginStream(st, status, std::move(content_type), std::move(headers));
    });
    return st;
  }

  void Shutdown() override {
    asio::post(executor_, [self = Self()] {
      self->shutting_down_ = true;
      if (self->stream_state_) {
        self->stream_state_->Close();
      } else if (!self->handler_running_) {
        self->CloseSocket();
      }
    });
  }

  void Abandon() override {
    if (stream_state_) stream_state_->MarkClosed();
  }

  void Evict() override {
    asio::post(executor_, [self = Self()] {
      if (self->idle.load()) self->CloseSocket();
    });
  }

  // Called (through Kick) when the stream has something to do.
  void PumpStream() {
    if (!stream_state_ || stream_writing_ || !stream_header_sent_) return;
    std::vector<std::shared_ptr<const std::string>> chunks;
    bool finish = false;
    if (!stream_state_->Take(chunks, finish)) return;
    stream_writing_ = true;
    auto self = Self();
    if (finish) {
      asio::async_write(*stream_, http::make_chunk_last(), [self](beast::error_code, size_t) {
        self->stream_writing_ = false;
        self->EndStream();
      });
      return;
    }
    std::shared_ptr<const std::string> data;
    if (chunks.size() == 1) {
      data = std::move(chunks[0]);
    } else {
      auto joined = std::make_shared<std::string>();
      size_t total = 0;
      for (auto& c : chunks) total += c->size();
      joined->reserve(total);
      for (auto& c : chunks) joined->append(*c);
      data = std::move(joined);
    }
    asio::async_write(*stream_, http::make_chunk(asio::buffer(*data)), [self, data](beast::error_code ec, size_t) {
      self->stream_writing_ = false;
      if (ec) {
        self->EndStream();
        return;
      }
      self->PumpStream();
    });
  }

  const asio::any_io_executor& Executor() const { return executor_; }

 private:
  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  // The TCP layer: the raw stream until the connection is opened, then the bottom of stream_.
  beast::tcp_stream& Lowest() { return stream_ ? beast::get_lowest_layer(*stream_) : raw_; }

  // Waits for the peer's first byte without reading it, so that a connection which never sends
  // anything costs a socket and this object, not a TLS engine and buffers.
  void Begin() {
    timer_.expires_at(ready_deadline_);
    timer_.async_wait([self = Self()](beast::error_code ec) {
      if (!ec && !self->opened_) self->CloseSocket();
    });
    raw_.socket().async_wait(tcp::socket::wait_read, [self = Self()](beast::error_code ec) {
      if (ec || self->closed_ || self->PeerLeft()) {
        self->CloseSocket();
        return;
      }
      self->timer_.cancel();
      self->Open();
    });
  }

  // Whether the readable socket holds only the peer's end (or an error) rather than data: a
  // connection held open and then dropped needs no TLS engine to be closed.
  bool PeerLeft() {
    char c;
    beast::error_code ec;
    raw_.socket().non_blocking(true, ec);  // never wait here, on an I/O thread
    size_t n = raw_.socket().receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
    return n == 0 && ec != asio::error::would_block;
  }

  void Open() {
    opened_ = true;
    if constexpr (kTls) {
      stream_.emplace(std::move(raw_), *srv_->ssl_ctx);
      Lowest().expires_at(ready_deadline_);
      stream_->async_handshake(ssl::stream_base::server, [self = Self()](beast::error_code ec) {
        if (ec) {
          self->CloseSocket();
          return;
        }
        SSL* handle = self->stream_->native_handle();
        self->peer_ = IdentityOf(handle);
        if (self->srv_->opts.on_tls_connection) {
          const unsigned char* proto = nullptr;
          unsigned int len = 0;
          SSL_get0_alpn_selected(handle, &proto, &len);
          self->srv_->opts.on_tls_connection(std::string_view(reinterpret_cast<const char*>(proto), len));
        }
        self->ReadRequest();
      });
    } else {
      stream_.emplace(std::move(raw_));
      ReadRequest();
    }
  }

  // Between requests: wait for the next one holding no read buffer, then read it.
  void WaitForRequest() {
    idle = true;
    if (shutting_down_ || srv_->stopping.load()) {
      CloseSocket();
      return;
    }
    if (buffer_.size() > 0) {  // pipelined
      ReadRequest();
      return;
    }
    buffer_.shrink_to_fit();
    Lowest().expires_after(srv_->opts.idle_timeout);
    stream_->async_read_some(buffer_.prepare(kFirstRead), [self = Self()](beast::error_code ec, size_t n) {
      if (ec) {
        self->CloseSocket();
        return;
      }
      self->buffer_.commit(n);
      self->ReadRequest();
    });
  }

  // Reads one request, head then body, under one deadline.
  void ReadRequest() {
    if (shutting_down_ || srv_->stopping.load()) {
      CloseSocket();
      return;
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_->opts.max_header_bytes));
    parser_->body_limit(srv_->opts.max_body_bytes);
    Lowest().expires_after(srv_->opts.request_timeout);
    http::async_read_header(*stream_, buffer_, *parser_, [self = Self()](beast::error_code ec, size_t) {
      if (self->ReadFailed(ec)) return;
      // From here the connection is serving a request: it is not given up for a newer one.
      self->idle = false;
      self->requested = true;
      if (self->parser_->is_done()) {
        self->OnRead();
        return;
      }
      http::async_read(*self->stream_, self->buffer_, *self->parser_, [self](beast::error_code ec, size_t) {
        if (self->ReadFailed(ec)) return;
        self->OnRead();
      });
    });
  }

  // Answers or closes after a failed read; false when there was no failure.
  bool ReadFailed(beast::error_code ec) {
    if (!ec) return false;
    if (ec == http::error::header_limit) {
      WriteError(431, "request header too large\n");
    } else if (ec == http::error::body_limit) {
      WriteError(413, "request body too large\n");
    } else if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
               ec == asio::error::operation_aborted || ec == asio::ssl::error::stream_truncated ||
               ec == asio::error::connection_reset) {
      CloseSocket();
    } else {
      WriteError(400, "bad request\n");
    }
    return true;
  }

  void OnRead() {
    auto msg = parser_->release();
    parser_.reset();
    keep_alive_ = msg.keep_alive();
    ServerRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(msg.body());
    req.tls = kTls;
    req.peer = peer_;
    req.remote_address = remote_;
    handler_running_ = true;
    Lowest().expires_never();
    srv_->in_flight.fetch_add(1);
    auto state = std::make_shared<Responder::State>();
    state->session = Self();
    srv_->Dispatch(std::move(req), Responder(std::move(state)));
  }

  void WriteError(int status, std::string body) {
    idle = false;
    keep_alive_ = false;
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = std::move(body);
    res->prepare_payload();
    Lowest().expires_after(std::chrono::seconds(5));
    http::async_write(*stream_, *res, [self = Self(), res](beast::error_code, size_t) { self->CloseSocket(); });
  }

  void HandlerDone() {
    if (handler_running_) {
      handler_running_ = false;
      srv_->in_flight.fetch_sub(1);
    }
  }

  void WriteResponse(ServerResponse response) {
    HandlerDone();
    if (closed_) return;
    if (response.abort_connection) {
      ResetSocket();
      return;
    }
    bool keep = keep_alive_ && !shutting_down_ && !srv_->stopping.load();
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(response.status), 11);
    res->set(http::field::content_type, response.content_type);
    for (auto& [k, v] : response.headers) res->insert(k, v);
    res->body() = std::move(response.body);
    res->keep_alive(keep);
    res->prepare_payload();
    Lowest().expires_after(srv_->opts.idle_timeout);
    http::async_write(*stream_, *res, [self = Self(), res, keep](beast::error_code ec, size_t) {
      if (ec || !keep) {
        self->CloseSocket();
        return;
      }
      self->WaitForRequest();
    });
  }

  void BeginStream(std::shared_ptr<StreamImpl<Stream>> st, int status, std::string content_type,
                   std::vector<std::pair<std::string, std::string>> headers) {
    HandlerDone();
    if (closed_) {
      st->MarkClosed();
      return;
    }
    stream_state_ = st;
    stream_header_ = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(status), 11);
    stream_header_->set(http::field::content_type, content_type);
    for (auto& [k, v] : headers) stream_header_->insert(k, v);
    // A streamed reply ends the connection: nothing may follow a reply whose end the peer may not
    // wait for.
    stream_header_->keep_alive(false);
    stream_header_->chunked(true);
    stream_serializer_ = std::make_shared<http::response_serializer<http::empty_body>>(*stream_header_);
    Lowest().expires_never();
    http::async_write_header(*stream_, *stream_serializer_, [self = Self()](beast::error_code ec, size_t) {
      if (ec) {
        self->EndStream();
        return;
      }
      self->stream_header_sent_ = true;
      self->WatchPeer();
      self->PumpStream();
    });
    if (shutting_down_) st->Close();
  }

  // While streaming, a pending read notices the peer going away.
  void WatchPeer() {
    auto buf = std::make_shared<std::array<char, 512>>();
    stream_->async_read_some(asio::buffer(*buf), [self = Self(), buf](beast::error_code ec, size_t) {
      if (ec) {
        self->EndStream();
        return;
      }
      if (!self->closed_) self->WatchPeer();
    });
  }

  void EndStream() {
    if (stream_state_) stream_state_->MarkClosed();
    CloseSocket();
  }

  // Closes with a zero linger time, so the peer sees a reset rather than an orderly end.
  void ResetSocket() {
    if (closed_) return;
    beast::error_code ec;
    Lowest().socket().set_option(asio::socket_base::linger(true, 0), ec);
    closed_ = true;
    timer_.cancel();
    Lowest().close();
    if (stream_state_) stream_state_->MarkClosed();
  }

  void CloseSocket() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().close();
    if (stream_state_) stream_state_->MarkClosed();
  }

  Server::Impl* srv_;
  const asio::any_io_executor executor_;  // this connection's strand
  beast::tcp_stream raw_;                 // until Open; moved into stream_ then
  asio::steady_timer timer_;              // the wait for the first byte
  std::optional<Stream> stream_;
  const std::string remote_;
  const std::chrono::steady_clock::time_point ready_deadline_;  // for the first byte and the handshake
  bool opened_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<PeerIdentity> peer_;
  bool keep_alive_ = true;
  bool handler_running_ = false;
  bool shutting_down_ = false;
  bool closed_ = false;

  std::shared_ptr<StreamImpl<Stream>> stream_state_;
  std::shared_ptr<http::response<http::empty_body>> stream_header_;
  std::shared_ptr<http::response_serializer<http::empty_body>> stream_serializer_;
  bool stream_header_sent_ = false;
  bool stream_writing_ = false;
};

template <typename Stream>
void StreamImpl<Stream>::Kick() {
  auto s = session_.lock();
  if (!s) {
    MarkClosed();
    return;
  }
  asio::post(s->Executor(), [s] { s->PumpStream(); });
}

}  // namespace

namespace {

// "ip:port" as Go writes it: brackets around IPv6, and IPv4 for an IPv4 peer of a dual-stack socket.
std::string RemoteAddress(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "";
  auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

bool PeerGaveUp(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset;
}

}  // namespace

void Server::Impl::Accept() {
  acceptor->async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopping.load()) return;
    if (ec && !PeerGaveUp(ec)) {
      AcceptFailed(ec);
      return;
    }
    accept_delay = std::chrono::milliseconds(0);
    if (!ec) Admit(std::move(socket));
    Accept();
  });
}

// Out of descriptors or memory, accept fails at once for as long as the condition lasts; trying
// again at once would spin a core and starve the connections already open.
void Server::Impl::AcceptFailed(const beast::error_code& ec) {
  constexpr std::chrono::milliseconds kFirst(5), kMax(1000), kReportEvery(1000);
  accept_delay = accept_delay.count() == 0 ? kFirst : std::min(accept_delay * 2, kMax);
  ++unreported_accept_failures;
  auto now = std::chrono::steady_clock::now();
  if (opts.on_accept_error && (!last_accept_report || now - *last_accept_report >= kReportEvery)) {
    opts.on_accept_error(base::Error("accept: " + ec.message()), unreported_accept_failures, accept_delay);
    unreported_accept_failures = 0;
    last_accept_report = now;
  }
  accept_timer->expires_after(accept_delay);
  accept_timer->async_wait([this](beast::error_code ec) {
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
      // (a scraper's), oldest first.
      for (bool any_idle : {false, true}) {
        for (auto& [seq, e] : sessions) {
          SessionBase* c = e.session;
          if (c->evicting || !c->idle.load() || (!any_idle && c->requested.load())) continue;
          victim = e.weak.lock();
          if (!victim) continue;  // on its way out already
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
  if (victim) victim->Evict();
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::string remote = RemoteAddress(socket);
  std::shared_ptr<SessionBase> s;
  if (ssl_ctx) {
    s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(this, std::move(socket), std::move(remote));
  } else {
    s = std::make_shared<Session<beast::tcp_stream>>(this, std::move(socket), std::move(remote));
  }
  {
    base::MutexLock lock(&mu);
    s->seq = next_seq++;
    sessions[s->seq] = Entry{s.get(), s};
    ++open;
  }
  s->Run();
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(options); }

Server::~Server() { Stop(std::chrono::milliseconds(0)); }

void Server::Handle(std::string method, std::string path, Handler handler) {
  impl_->routes.push_back(Route{std::move(method), std::move(path), false, std::move(handler)});
}

void Server::HandlePrefix(std::string method, std::string prefix, Handler handler) {
  impl_->routes.push_back(Route{std::move(method), std::move(prefix), true, std::move(handler)});
}

void Server::SetNotFound(Handler handler) { impl_->not_found = std::move(handler); }

uint16_t Server::Port() const { return impl_->port; }

namespace {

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
    if (SSL_CTX_check_private_key(ctx) != 1) return OpenSslError("server key does not match certificate");
    if (!t.client_ca_pem.empty()) {
      try {
        im.ssl_ctx->add_certificate_authority(asio::buffer(t.client_ca_pem));
      } catch (const std::exception&) {
        return base::Error("client CA: cannot load PEM certificates");
      }
      int mode = SSL_VERIFY_PEER;
      if (t.require_client_cert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      SSL_CTX_set_verify(ctx, mode, nullptr);
      // A session id context is needed whenever client certificates are verified and sessions resumed.
      static const unsigned char kSid[] = "aa-server";
      SSL_CTX_set_session_id_context(ctx, kSid, sizeof(kSid) - 1);
    }
    if (!t.alpn_protocols.empty()) {
      for (const auto& p : t.alpn_protocols) {
        im.alpn_wire.push_back(static_cast<unsigned char>(p.size()));
        im.alpn_wire.insert(im.alpn_wire.end(), p.begin(), p.end());
      }
      SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, &im.alpn_wire);
    }
  }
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
          throw;
        }
        listen(tcp::endpoint(asio::ip::address_v4::any(), im.opts.port), false);
      }
    } else {
      listen(tcp::endpoint(asio::ip::make_address(im.opts.host), im.opts.port), false);
    }
  } catch (const std::exception& e) {
    im.acceptor.reset();
    return base::Errorf("listen on {}:{}: {}", im.opts.host, im.opts.port, e.what());
  }
  im.accept_timer.emplace(im.ioc);
  im.started = true;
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
      if (auto s = e.weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->Shutdown();
  live.clear();
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (im.in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Give queued last chunks a moment to leave before the loop ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(grace.count() > 0 ? 20 : 0));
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
  for (auto& s : live) s->Abandon();
}

}  // namespace net
