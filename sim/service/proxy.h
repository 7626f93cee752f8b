// A TCP listener that passes TLS connections through to one backend, choosing it by the SNI name
// of the ClientHello (a hello without SNI, as sent for IP literals, goes to the default backend).
// Counts what it forwarded.
//
// Thread safety: all methods are thread-safe. Stop() (or the destructor) closes every connection.
#ifndef SIM_SERVICE_PROXY_H_
#define SIM_SERVICE_PROXY_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"

namespace simservice {

class SniProxy {
 public:
  // backends: SNI name -> "ip:port"; default_backend takes hellos without SNI.
  static absl::StatusOr<std::unique_ptr<SniProxy>> Start(const std::string& ip, uint16_t port,
                                                        std::map<std::string, std::string> backends,
                                                        std::string default_backend);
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
  std::map<std::string, std::string> backends_;
  std::string default_backend_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> bytes_{0};
  std::mutex mu_;
  std::set<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// The server name of a TLS ClientHello record ("" when it carries none); nullopt-like failure
// as an error when the bytes are not a ClientHello.
absl::StatusOr<std::string> ParseSni(const std::string& record);

}  // namespace simservice

#endif  // SIM_SERVICE_PROXY_H_
