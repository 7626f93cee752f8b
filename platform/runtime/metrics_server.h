// The HTTPS metrics endpoint, guarded by the API server: every request must carry a bearer token
// that a TokenReview authenticates and a SubjectAccessReview (non-resource path, verb from the
// HTTP method) allows; 401 and 403 otherwise. Answers are cached briefly.
//
// The certificate and key come from `cert_dir` (tls.crt, tls.key), re-read when either file
// changes (checked at most once per `reload_check`); a directory without them gets a
// self-signed certificate, as the standard framework does.
//
// Thread safety: Start and Stop from one thread; requests are served concurrently.
#ifndef PLATFORM_RUNTIME_METRICS_SERVER_H_
#define PLATFORM_RUNTIME_METRICS_SERVER_H_

#include <chrono>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "platform/kube/client.h"
#include "platform/log/logger.h"
#include "platform/runtime/metrics.h"

namespace runtime {

struct MetricsServerOptions {
  std::string bind_address = ":8443";  // "host:port"; an empty host listens on every address
  std::string cert_dir;
  std::string cert_name = "tls.crt";
  std::string key_name = "tls.key";
  std::chrono::seconds auth_cache_ttl{10};
  std::chrono::seconds reload_check{10};
};

class MetricsServer {
 public:
  MetricsServer(MetricsServerOptions options, kube::Client client, metrics::Registry& registry, logging::Logger logger);
  ~MetricsServer();

  absl::Status Start();
  void Stop();
  uint16_t Port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime

#endif  // PLATFORM_RUNTIME_METRICS_SERVER_H_
