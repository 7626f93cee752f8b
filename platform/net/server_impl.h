// The server's internals shared by its translation units: the connection registry and the
// session interface. The sessions themselves (one template, plain and TLS) are compiled apart
// (server_session_*.cc) so that an edit to the accept loop or routing does not rebuild them.
#ifndef PLATFORM_NET_SERVER_IMPL_H_
#define PLATFORM_NET_SERVER_IMPL_H_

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


namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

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
  // The socket's descriptor, set once at admission, read by the accept loop to see whether bytes
  // wait unread (a client whose request has arrived but not yet been read is not idle). Once the
  // session has closed it, the number may name another socket: only the choice of whom to close
  // for a newcomer can be wrong then, never anything read or written.
  std::atomic<int> fd{-1};
};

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
    if (opts.inline_handlers) return Run(request, responder);
    asio::post(*workers, [this, request = std::move(request), responder = std::move(responder)]() mutable {
      Run(request, responder);
    });
  }

  void Run(const ServerRequest& request, const Responder& responder) {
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

namespace server_detail {

// The verified client certificate's identity, if the peer sent one.
std::optional<PeerIdentity> IdentityOf(SSL* ssl_handle);

std::shared_ptr<SessionBase> NewPlainSession(Server::Impl* server, tcp::socket socket, std::string remote);
std::shared_ptr<SessionBase> NewTlsSession(Server::Impl* server, tcp::socket socket, std::string remote);

}  // namespace server_detail
}  // namespace net

#endif  // PLATFORM_NET_SERVER_IMPL_H_
