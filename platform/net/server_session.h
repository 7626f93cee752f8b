// One connection's life: TLS handshake, request heads and bodies, replies and streams, with the
// deadlines that keep an idle or slow peer from holding the server. A template over the stream
// type; each instantiation has a translation unit of its own.
#ifndef PLATFORM_NET_SERVER_SESSION_H_
#define PLATFORM_NET_SERVER_SESSION_H_

#include "platform/net/server_impl.h"
#include "platform/base/mutex.h"

namespace net::server_detail {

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
      base::MutexLock lock(&mu_);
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
      base::MutexLock lock(&mu_);
      if (closed_ || close_requested_) return;
      close_requested_ = true;
    }
    Kick();
  }

  bool Closed() const override {
    base::MutexLock lock(&mu_);
    return closed_ || close_requested_;
  }

  void OnClose(std::function<void()> fn) override {
    {
      base::MutexLock lock(&mu_);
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
      base::MutexLock lock(&mu_);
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
    base::MutexLock lock(&mu_);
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
  mutable base::Mutex mu_;
  std::deque<std::shared_ptr<const std::string>> queue_ ABSL_GUARDED_BY(mu_);
  size_t backlog_ ABSL_GUARDED_BY(mu_) = 0;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  bool close_requested_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> on_close_ ABSL_GUARDED_BY(mu_);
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

}  // namespace net::server_detail

#endif  // PLATFORM_NET_SERVER_SESSION_H_
