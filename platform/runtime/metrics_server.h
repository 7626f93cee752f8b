// The HTTPS metrics endpoint, guarded by the API server: every request must carry a bearer token
// that a TokenReview authenticates and a SubjectAccessReview (non-resource path, verb from the
// HTTP method) allows; 401 and 403 otherwise.
//
// Anyone who reaches the port can connect before any of that, so what a connection may hold is
// bounded (see the options: a cap on connections, deadlines for the handshake and the request,
// an idle timeout). Decisions are cached by a digest of the token (TokenReview) and by the access
// question (SubjectAccessReview), yes and no alike; a cached decision is answered on the spot,
// never behind reviews in progress. Reviews run at most `max_concurrent_reviews` at a time, one
// per distinct token or access question however many requests ask it; a review that fails (the
// API server did not answer) is cached for `auth_error_ttl`, so a burst of requests costs the API
// server one review.
//
// What reaches the API server is budgeted too (review_decisions.h has the reasoning): each kind
// of review is paid from a token bucket, and a request the bucket cannot pay is answered 429 with
// Retry-After, without a review; refusals are logged at most once per `refusal_log_interval` with
// their count. A token or question answered yes within `reserve_window` is re-reviewed from a
// small reserve that a caller without a valid token can never spend, so a scraper keeps getting
// its 200s through a flood of made-up tokens. A flood cannot evict a positive answer either.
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
#include "platform/base/clock.h"
#include "platform/kube/client.h"
#include "platform/log/logger.h"
#include "platform/runtime/metrics.h"

namespace runtime {

struct MetricsServerOptions {
  std::string bind_address = ":8443";  // "host:port"; an empty host listens on every address
  std::string cert_dir;
  std::string cert_name = "tls.crt";
  std::string key_name = "tls.key";
  std::chrono::seconds auth_cache_ttl{10};        // a review's answer, yes or no
  std::chrono::milliseconds auth_error_ttl{1000};  // a review that failed
  int max_concurrent_reviews = 4;
  // The budget of each kind of review (TokenReview, SubjectAccessReview, separately): reviews a
  // second and at once. A few scrapers cost one review per token and per question every
  // `auth_cache_ttl`, far below it; a flood of made-up tokens is cut here. Must be positive.
  double review_rate = 10;
  int review_burst = 20;
  // The reserve of keys answered yes within `reserve_window`, spent before the budget above;
  // enough for a handful of scrapers re-reviewed every `auth_cache_ttl` (0 turns it off).
  double reserve_rate = 1;
  int reserve_burst = 10;
  std::chrono::seconds reserve_window{3600};
  // Cached answers other than yes, per kind (the oldest goes first), and keys answered yes, per
  // kind (the least recently confirmed goes first); a flood of no's never evicts a yes.
  size_t max_cached_denials = 10000;
  size_t max_trusted_keys = 1000;
  // Requests refused over the budget are logged at most once per interval, with their count.
  std::chrono::seconds refusal_log_interval{10};
  // Times the caches, the budget and the refusal log (empty: the real clock).
  std::shared_ptr<base::Clock> clock;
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
