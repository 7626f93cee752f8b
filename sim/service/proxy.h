// A TCP listener that passes TLS connections through (without terminating them) to a backend
// chosen from the ClientHello: its SNI name and the ALPN protocols it offers. Counts what it
// forwarded.
//
// Thread safety: all methods are thread-safe. Stop() (or the destructor) closes every connection.
#ifndef SIM_SERVICE_PROXY_H_
#define SIM_SERVICE_PROXY_H_

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "platform/base/mutex.h"

namespace simservice {

struct ClientHello {
  std::string server_name;         // "" when the hello carries no SNI (as for IP literals)
  std::vector<std::string> alpn;   // offered protocols, in order
};

// The fields of a TLS ClientHello record (an error when the bytes are not one).
absl::StatusOr<ClientHello> ParseClientHello(const std::string& record);

class SniProxy {
 public:
  // route: the backend "ip:port" for a hello, or "" to refuse the connection.
  using Route = std::function<std::string(const ClientHello&)>;
  static absl::StatusOr<std::unique_ptr<SniProxy>> Start(const std::string& ip, uint16_t port, Route route);
  ~SniProxy();
  uint16_t Port() const { return port_; }
  uint64_t Connections() const { return connections_; }
  uint64_t Bytes() const { return bytes_; }
  void Stop();

 private:
  SniProxy() = default;
  void AcceptLoop();
  void Serve(int fd);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  Route route_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> bytes_{0};
  base::Mutex mu_;
  std::set<int> open_fds_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ ABSL_GUARDED_BY(mu_);
  std::thread acceptor_;
};


}  // namespace simservice

#endif  // SIM_SERVICE_PROXY_H_
