// The plain-HTTP probe endpoint the kubelet polls: GET /healthz answers 200 "ok" while the
// process serves at all; GET /readyz answers 200 "ok" once the readiness check passes, else 500
// with the check's short reason.
//
// No authentication: probes carry no credentials, and the answers say nothing an outsider could
// use. Bounded like the metrics endpoint (connection cap, deadlines for the request head and
// between requests), so a peer that connects and says nothing cannot hold the port.
//
// Thread safety: Start and Stop from one thread; probes are answered concurrently. The readiness
// check runs on a server worker for every /readyz request and must be quick.
#ifndef PLATFORM_RUNTIME_HEALTH_SERVER_H_
#define PLATFORM_RUNTIME_HEALTH_SERVER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"

namespace runtime {

struct HealthProbeOptions {
  std::string bind_address = ":8081";  // "host:port"; an empty host listens on every address
  // A kubelet sends its probe at once and may keep the connection between probes (every 10 s by
  // default).
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds idle_timeout{60'000};
  size_t max_connections = 64;
};

class HealthProbeServer {
 public:
  // OK when ready; otherwise the status's message is the reason given.
  using ReadinessCheck = std::function<absl::Status()>;

  HealthProbeServer(HealthProbeOptions options, ReadinessCheck ready);
  ~HealthProbeServer();

  absl::Status Start();
  void Stop();
  uint16_t Port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime

#endif  // PLATFORM_RUNTIME_HEALTH_SERVER_H_
