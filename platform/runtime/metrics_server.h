// The HTTPS metrics endpoint, guarded by the API server: every request must carry a bearer token
// that a TokenReview authenticates and a SubjectAccessReview (non-resource path, verb from the
// HTTP method) allows; 401 and 403 otherwise.
//
// Anyone who reaches the port can connect before any of that, so what a connection may hold is
// bounded (see the options: a cap on connections, deadlines for the handshake and the request,
// an idle timeout). Decisions are cached by a digest of the token; a cached decision is answered
// on the spot, never behind reviews in progress. Reviews run at most `max_concurrent_reviews` at
// a time, one per distinct token or access question however many requests ask it; a review that
// fails (the API server did not answer) is cached for `auth_error_ttl`, so a burst of requests
// costs the API server one review.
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
  std::chrono::milliseconds auth_error_ttl{1000};
  int max_concurrent_reviews = 4;
  std::chrono::seconds reload_check{10};
  // A scraper sends its request at once and keeps its connection between scrapes (Prometheus
  // scrapes every 15 to 60 s), so a few seconds before the request and 90 s between requests.
  std::chrono::milliseconds handshake_timeout{5000};
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds idle_timeout{90'000};
  // Far above the handful of scrapers; a newer connection closes an older one with no request in
  // progress, so idle peers cannot lock a scraper out.
  size_t max_connections = 256;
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
