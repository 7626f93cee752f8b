// What operators of this controller watch beyond the framework's own figures: the clusters by
// the record phase and health last seen, the outcome of each attach, detach and forced delete,
// the traffic to the management service, feature-flag polls, whether the context is ready, and
// how the token caches fare. Every family has a fixed, small set of label values, with one
// exception: auto_attach_cluster_not_ready_seconds names a cluster (namespace, name), and only
// while its record is outside READY, so its size is the number of clusters in trouble rather than
// the fleet's. No label names an organisation or a URL.
//
// Thread safety: every function may be called from any thread.
#ifndef PKG_DOMAINMETRICS_DOMAINMETRICS_H_
#define PKG_DOMAINMETRICS_DOMAINMETRICS_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "platform/base/clock.h"
#include "platform/base/mutex.h"
#include "platform/net/http_client.h"
#include "platform/runtime/event_recorder.h"
#include "platform/runtime/metrics.h"

namespace domainmetrics {

inline constexpr char kClusters[] = "auto_attach_clusters";
inline constexpr char kClusterNotReady[] = "auto_attach_cluster_not_ready_seconds";
inline constexpr char kOperations[] = "auto_attach_cluster_operations_total";
inline constexpr char kServiceRequests[] = "auto_attach_service_requests_total";
inline constexpr char kServiceRequestDuration[] = "auto_attach_service_request_duration_seconds";
inline constexpr char kFlagPolls[] = "auto_attach_feature_flag_polls_total";
inline constexpr char kContextReady[] = "auto_attach_context_ready";
inline constexpr char kTokenCache[] = "auto_attach_token_cache_requests_total";
inline constexpr char kKubeEvents[] = "auto_attach_kubernetes_events_total";

// ---- clusters by record phase and health ----

// The record phase and health last seen for each cluster; the gauge counts clusters per
// (phase, health) at each scrape. Values outside the known sets count as "other", an empty one
// as "none", so a service sending odd values cannot grow the label set.
//
// It also keeps, for each cluster whose record is outside READY, since when it has been so: a
// cluster that never gets there is what an operator must hear about by name. The time starts at
// the first sighting outside READY and survives moves between the other phases; reaching READY
// or being forgotten ends it. It lives in memory only: a restart or a new leader starts it again.
class RecordTracker {
 public:
  // `clock` dates the sightings.
  explicit RecordTracker(std::shared_ptr<base::Clock> clock = base::RealClock()) : clock_(std::move(clock)) {}

  void Observe(const std::string& namespace_, const std::string& name, const std::string& phase,
               const std::string& health);
  // The record is gone (deleted, or the service does not know it).
  void Forget(const std::string& namespace_, const std::string& name);
  // Clusters per (phase, health) label pair.
  std::map<std::pair<std::string, std::string>, int> Counts() const;
  // The label pair last seen for a cluster, if any.
  std::optional<std::pair<std::string, std::string>> Last(const std::string& namespace_, const std::string& name) const;

  struct NotReady {
    std::string namespace_;
    std::string name;
    std::string phase;  // the phase label last seen
    std::chrono::nanoseconds duration;  // since the record was first seen outside READY
    bool operator==(const NotReady&) const = default;
  };
  // Every cluster whose record was last seen outside READY, in (namespace, name) order.
  std::vector<NotReady> NotReadyClusters() const;

 private:
  struct Sighting {
    std::string phase;   // labels, as exported
    std::string health;
    std::optional<base::TimePoint> notReadySince;  // empty while READY
  };

  const std::shared_ptr<base::Clock> clock_;
  mutable base::Mutex mu_;
  std::map<std::pair<std::string, std::string>, Sighting> last_ ABSL_GUARDED_BY(mu_);
};

// The tracker exported as auto_attach_clusters{phase,health} and
// auto_attach_cluster_not_ready_seconds{namespace,name,phase} in the global registry, read at
// every scrape while it lives. The last call wins.
void SetClusterRecords(std::weak_ptr<const RecordTracker> records);

// The phase and health labels for raw record values.
std::string PhaseLabel(std::string_view phase);
std::string HealthLabel(std::string_view health);

// ---- operations ----

// operation: "attach", "detach" (graceful) or "forced_delete"; the result label is "done" for OK,
// "retry" for an unfinished step (base::IsRetry), "error" otherwise.
void CountOperation(std::string_view operation, const absl::Status& result);

// ---- management-service traffic ----

// The endpoint label of a request to the service: "token" (both OAuth exchanges), "agent_token",
// "feature_flags", "cluster_get", "cluster_create", "cluster_delete", "cluster_reattach",
// "events_ingest" (the gRPC stream) or "other" (the agent manifest download among them).
std::string EndpointFor(std::string_view method, std::string_view path);

// code: the HTTP status ("200"), a gRPC code name ("OK", "UNAVAILABLE") for the ingest stream, or
// "error" when no reply came.
void ObserveServiceRequest(std::string_view endpoint, std::string_view code, std::chrono::nanoseconds latency);

// Counts and times every request sent through it by its endpoint and reply status.
class InstrumentedRoundTripper : public net::RoundTripper {
 public:
  explicit InstrumentedRoundTripper(std::shared_ptr<net::RoundTripper> next) : next_(std::move(next)) {}
  absl::StatusOr<net::ResponsePtr> RoundTrip(const base::Context& ctx, net::Request req) override;

 private:
  const std::shared_ptr<net::RoundTripper> next_;
};

// ---- feature-flag polls, context readiness, token caches ----

// result: "changed" (the agent flags differ from the last poll), "unchanged", "disabled" (the
// package-based agent is off), "skipped" (no context or no organisation to ask) or "error".
void CountFlagPoll(std::string_view result);

// Reads `ready` at every scrape (auto_attach_context_ready 0/1). The last call wins.
void SetContextReadiness(std::function<bool()> ready);

// cache: "provider" or "org"; hit: the cached token was still valid.
void CountTokenCache(std::string_view cache, bool hit);

// Mirrors the Event recorder's figures at every scrape as auto_attach_kubernetes_events_total
// {result="created"|"patched"|"rate_limited"|"queue_full"|"failed"}. The last call wins.
void SetEventStats(std::function<runtime::EventRecorderStats()> stats);

}  // namespace domainmetrics

#endif  // PKG_DOMAINMETRICS_DOMAINMETRICS_H_
