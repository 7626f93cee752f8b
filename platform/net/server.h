// HTTP/1.1 server over plain TCP or TLS, for the metrics endpoint and the simulators.
//
// Routing is by method and path (exact or prefix; the longest matching route wins). Handlers run
// on a worker pool, never on the I/O threads, so a handler may block briefly; a handler that
// wants to answer later keeps its Responder (it is a copyable handle) and answers from any
// thread. Streaming replies (chunked transfer encoding) are flushed per Write and closed when the
// handler closes them, the peer goes away or the server stops.
//
// Limits, so that a peer cannot hold the port before it has sent anything worth serving: request
// headers and bodies are bounded (431 and 413 on excess, then the connection is closed); a
// connection must finish its TLS handshake (plain: send its first byte) within
// `handshake_timeout` and each request must arrive whole within `request_timeout`; idle
// keep-alive connections are closed after `idle_timeout`; at most `max_connections` are open. A
// connection holds no TLS state until its first byte arrives and no read buffer while idle.
// Temporary accept failures (out of descriptors, out of memory) are retried with a back-off.
//
// Thread safety: Handle/HandlePrefix before Start; everything else from any thread.
// Ownership: the Server owns its threads and connections; Stop() (or the destructor) ends them.
#ifndef PLATFORM_NET_SERVER_H_
#define PLATFORM_NET_SERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace net {

// TLS material for a server. PEM text; use ReadTlsFiles to load from files.
struct ServerTls {
  std::string cert_chain_pem;  // leaf first, then intermediates
  std::string key_pem;
  // When set, clients are asked for a certificate which must chain to one of these roots. A
  // client that sends none is still served (its request has no peer identity) unless
  // require_client_cert is set, in which case the handshake fails.
  std::string client_ca_pem;
  bool require_client_cert = false;
  // Protocols offered by ALPN, in preference order (empty: no ALPN). The negotiated protocol is
  // handed to `on_tls_connection`; today every connection is then served as HTTP/1.1.
  std::vector<std::string> alpn_protocols;
};

// Loads cert and key PEM files (and an optional client CA file) into a ServerTls.
absl::StatusOr<ServerTls> ReadTlsFiles(const std::string& cert_file, const std::string& key_file,
                                       const std::string& client_ca_file = "");

// The verified client certificate's identity (Kubernetes reads user = CN, groups = O).
struct PeerIdentity {
  std::string common_name;
  std::vector<std::string> organizations;
};

struct ServerRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path plus query
  std::string path;    // target before '?', not decoded
  std::string query;   // raw query after '?', without it
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  bool tls = false;
  std::optional<PeerIdentity> peer;  // set only for a verified client certificate
  std::string remote_address;        // "ip:port"

  // First header with this name (case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
  // Decoded query parameters; a repeated key keeps its first value.
  std::map<std::string, std::string> QueryParams() const;
};

struct ServerResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sends nothing and resets the TCP connection instead (a crashed or misbehaving peer, for
  // simulators); the other fields are ignored.
  bool abort_connection = false;
};

// A chunked reply in progress. Thread-safe. Writes are queued and flushed in order; Write
// returns false once the stream is closed (by Close, the peer, a write error, an overfull queue
// or server stop), after which nothing more is sent.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual bool Write(std::shared_ptr<const std::string> chunk) = 0;
  bool Write(std::string chunk) { return Write(std::make_shared<const std::string>(std::move(chunk))); }
  // Ends the reply (terminating chunk). Idempotent.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  // Runs fn once when the stream closes for any reason (at once if it already has). fn may run on
  // an I/O thread: keep it short and never call back into the stream's Write from it.
  virtual void OnClose(std::function<void()> fn) = 0;
};

// The way a handler answers one request. Exactly one of Send or Stream takes effect; later calls
// are ignored. A handler that returns without either and drops every copy gets a 500. Every copy
// must be dropped before the Server that made it is destroyed.
class Responder {
 public:
  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void Send(ServerResponse response) const;
  // Starts a chunked reply with these headers; the returned stream sends the body.
  std::shared_ptr<ResponseStream> Stream(int status, std::string content_type,
                                         std::vector<std::pair<std::string, std::string>> headers = {}) const;

 private:
  std::shared_ptr<State> state_;
};

using Handler = std::function<void(const ServerRequest&, Responder)>;

struct ServerOptions {
  // An IP literal; empty: every address of the host, IPv6 and IPv4 on one socket (IPv4 alone on a
  // host without IPv6).
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port; see Server::Port()
  std::optional<ServerTls> tls;
  size_t max_header_bytes = 64 * 1024;
  size_t max_body_bytes = 16 * 1024 * 1024;
  int io_threads = 1;
  int worker_threads = 4;
  // Handlers run on the I/O thread that read the request instead of a worker: for a server whose
  // handlers never block (in-memory simulators answer in microseconds), where the hand-off to a
  // worker and back costs more than the handler itself. A handler that blocks stalls every
  // connection of its I/O thread.
  bool inline_handlers = false;
  // From accept to the end of the TLS handshake (plain HTTP: to the first byte of the request).
  std::chrono::milliseconds handshake_timeout{10'000};
  // For the head and body of one request, from its first byte (the first request on a TLS
  // connection: from the end of the handshake).
  std::chrono::milliseconds request_timeout{60'000};
  // Between requests on a kept-alive connection, and for writing a reply.
  std::chrono::milliseconds idle_timeout{120'000};
  // Open connections at most (0: no limit). A connection past the cap closes the oldest one that
  // has no request in progress (handshaking, waiting for or reading a request head, or idle),
  // preferring one that has never sent a request over one kept alive between requests; when
  // every connection is serving a request, the new one is closed at once.
  size_t max_connections = 0;
  // Called on an I/O thread when accept fails (it is retried after 5 ms, doubling up to 1 s, reset
  // by the next success), at most once per second: the error, the failures since the previous
  // call, and the delay before the next try.
  std::function<void(const absl::Status& error, int failures, std::chrono::milliseconds retry_in)> on_accept_error;
  // Queued but unsent bytes a stream may hold before it is closed as too slow.
  size_t max_stream_backlog_bytes = 64 * 1024 * 1024;
  // Called on an I/O thread after each TLS handshake with the ALPN protocol chosen (empty when
  // none). Reserved for routing other protocols on the same port.
  std::function<void(std::string_view alpn)> on_tls_connection;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // method "" matches any method. Routes must be added before Start.
  void Handle(std::string method, std::string path, Handler handler);
  void HandlePrefix(std::string method, std::string prefix, Handler handler);
  // Answers requests no route takes (default: 404 "404 page not found").
  void SetNotFound(Handler handler);

  absl::Status Start();
  uint16_t Port() const;
  // Stops accepting, closes idle connections and open streams, waits up to `grace` for
  // handlers in flight, then ends every connection. Idempotent.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace net

#endif  // PLATFORM_NET_SERVER_H_
