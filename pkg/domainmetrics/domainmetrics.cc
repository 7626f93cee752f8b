/*
 * Turns what the controller sees into metric families of the global registry. Operation, request,
 * poll and token-cache figures are pushed at the moment they happen. Cluster gauges, context
 * readiness and Event figures are pulled instead: the setters store their sources in one shared
 * Readiness, and a collector, installed by whichever setter runs first, reads them at a scrape.
 * RecordTracker keeps the cluster state between scrapes under its own mutex, with phase and health
 * already reduced to a fixed set of labels.
 */
#include "pkg/domainmetrics/domainmetrics.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include "platform/base/status.h"

namespace domainmetrics {
namespace {

using runtime::metrics::Family;
using runtime::metrics::Global;

// A phase added to the service's records must be added here too, or it is exported as "other".
// Observe compares the label with "READY", so that entry has to keep its spelling.
constexpr std::array<std::string_view, 5> kKnownPhases = {"PENDING", "READY_TO_ATTACH", "ATTACH_COMPLETE", "READY",
                                                          "DETACHING"};
constexpr std::array<std::string_view, 3> kKnownHealth = {"HEALTHY", "UNHEALTHY", "DISCONNECTED"};

template <size_t N>
std::string Bounded(std::string_view value, const std::array<std::string_view, N>& known) {
  // The match is exact and case-sensitive: "READY" stays as it is, "ready" becomes "other" and an
  // empty value becomes "none".
  if (value.empty()) return "none";
  for (auto k : known) {
    if (k == value) return std::string(value);
  }
  return "other";
}

Family& ClustersFamily() {
  // A function-local static is initialised once even when threads race, so the family is added on
  // the first call and later calls reuse the reference.
  static Family& family = Global().Add(kClusters, "Clusters by the phase and health of their record as last seen.",
                                       Family::Kind::kGauge, {"phase", "health"});
  return family;
}

// Every label pair ever exported stays, at 0 once no cluster has it, so a query over time sees
// the drop instead of a vanished series.
void ExportClusters(const RecordTracker& tracker) {
  static base::Mutex mu;
  // Outlives a single tracker, so pairs exported for an earlier one still drop to 0 after a new
  // one is set. Its size is bounded: five phases and three health values, each with "none" and
  // "other" added, give at most 7 x 5 = 35 pairs.
  static std::set<std::pair<std::string, std::string>> exported;
  // Taken before mu is locked, so the tracker's mutex and this one are not held together here.
  auto counts = tracker.Counts();
  base::MutexLock lock(&mu);
  for (const auto& [labels, n] : counts) exported.insert(labels);
  for (const auto& labels : exported) {
    auto it = counts.find(labels);
    ClustersFamily().GaugeFor({labels.first, labels.second}).Set(it == counts.end() ? 0 : it->second);
  }
}

Family& NotReadyFamily() {
  static Family& family = Global().Add(
      kClusterNotReady,
      "Seconds since the record of a cluster was first seen outside READY, for each cluster now outside READY.",
      Family::Kind::kGauge, {"namespace", "name", "phase"});
  return family;
}

// Only the clusters outside READY now: one that reaches READY or is forgotten leaves the family,
// so what a scrape carries is bounded by the clusters in trouble.
void ExportNotReady(const RecordTracker& tracker) {
  std::map<runtime::metrics::Labels, double> series;
  for (const auto& c : tracker.NotReadyClusters()) {
    // The key order must follow the label names given in NotReadyFamily: namespace, name, phase.
    // The value is in seconds and keeps its fraction.
    series[{c.namespace_, c.name, c.phase}] = std::chrono::duration<double>(c.duration).count();
  }
  // The whole set is handed over at once, because a cluster that has recovered is simply missing
  // from the map and its old series has to go with it.
  NotReadyFamily().ReplaceGauges(series);
}

// The sources the collector reads. The tracker is held weakly, so exporting it does not extend its
// life; a function that was not set stays empty and is skipped.
struct Readiness {
  base::Mutex mu;
  std::weak_ptr<const RecordTracker> records ABSL_GUARDED_BY(mu);
  std::function<bool()> ready ABSL_GUARDED_BY(mu);
  std::function<runtime::EventRecorderStats()> events ABSL_GUARDED_BY(mu);
};
Readiness& ContextReadiness() {
  static Readiness r;
  return r;
}

void RegisterCollectors() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Calling both accessors here registers the cluster families before a scrape can reach the
    // collector, instead of from inside it.
    ClustersFamily();
    NotReadyFamily();
    Family& ready = Global().Add(kContextReady,
                                 "1 when the auto-attach context has the service host, CA and refresh token, else 0.",
                                 Family::Kind::kGauge, {});
    Family& events = Global().Add(kKubeEvents, "Kubernetes Events offered to the recorder, by what became of them.",
                                  Family::Kind::kCounter, {"result"});
    // Capturing these references by reference binds to the Family objects, not to the local names,
    // so the captures stay usable after this function returns.
    Global().AddCollector([&ready, &events](runtime::metrics::Registry&) {
      std::shared_ptr<const RecordTracker> records;
      std::function<bool()> fn;
      std::function<runtime::EventRecorderStats()> stats;
      {
        // The sources are copied out and the lock is dropped before they are used. A callback may
        // therefore call one of the setters without deadlocking on r.mu, and the locked shared_ptr
        // keeps the tracker alive until both exports are done.
        Readiness& r = ContextReadiness();
        base::MutexLock lock(&r.mu);
        records = r.records.lock();
        fn = r.ready;
        stats = r.events;
      }
      if (records) {
        ExportClusters(*records);
        ExportNotReady(*records);
      }
      if (fn) ready.GaugeFor({}).Set(fn() ? 1 : 0);
      if (stats) {
        runtime::EventRecorderStats s = stats();
        // Set, not Inc, because the recorder already keeps running totals: figures of 5 and then 7
        // at two scrapes must export 7, not 12.
        events.CounterFor({"created"}).Set(static_cast<double>(s.created));
        events.CounterFor({"patched"}).Set(static_cast<double>(s.patched));
        events.CounterFor({"rate_limited"}).Set(static_cast<double>(s.rate_limited));
        events.CounterFor({"queue_full"}).Set(static_cast<double>(s.queue_full));
        events.CounterFor({"failed"}).Set(static_cast<double>(s.failed));
      }
    });
  });
}

// This family and the ones below are not touched by RegisterCollectors; each is registered by the
// first event that uses it.
Family& OperationsFamily() {
  static Family& family = Global().Add(kOperations, "Attach, detach and forced-delete calls by result.",
                                       Family::Kind::kCounter, {"operation", "result"});
  return family;
}
Family& RequestsFamily() {
  static Family& family = Global().Add(kServiceRequests, "Requests to the management service by endpoint and status.",
                                       Family::Kind::kCounter, {"endpoint", "code"});
  return family;
}
Family& DurationFamily() {
  static Family& family =
      Global().Add(kServiceRequestDuration, "Time to the reply of each request to the management service.",
                   Family::Kind::kHistogram, {"endpoint"}, runtime::metrics::ExponentialBuckets(0.005, 2, 12));
  return family;
}
Family& FlagPollsFamily() {
  static Family& family =
      Global().Add(kFlagPolls, "Feature-flag polls by result.", Family::Kind::kCounter, {"result"});
  return family;
}
Family& TokenCacheFamily() {
  static Family& family = Global().Add(kTokenCache, "Token requests answered from the cache (hit) or by an exchange (miss).",
                                       Family::Kind::kCounter, {"cache", "result"});
  return family;
}

// substr clamps the length, so a string shorter than the prefix compares unequal instead of
// reading past its end.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

void RecordTracker::Observe(const std::string& namespace_, const std::string& name, const std::string& phase,
                            const std::string& health) {
  // Labels are stored instead of raw values, so Counts, Last and NotReadyClusters agree with what
  // is exported.
  Sighting seen{PhaseLabel(phase), HealthLabel(health), std::nullopt};
  const bool ready = seen.phase == "READY";
  base::TimePoint now = clock_->Now();
  base::MutexLock lock(&mu_);
  auto [it, inserted] = last_.try_emplace({namespace_, name});
  // The old start time must be read before the entry is overwritten below. PENDING at second 0 and
  // ATTACH_COMPLETE at second 30 keep 0; READY leaves the field empty, so PENDING at second 100
  // starts again from 100.
  if (!ready) seen.notReadySince = !inserted && it->second.notReadySince ? *it->second.notReadySince : now;
  it->second = std::move(seen);
}

void RecordTracker::Forget(const std::string& namespace_, const std::string& name) {
  base::MutexLock lock(&mu_);
  // Erasing drops the start time along with the labels, and an unknown cluster is a no-op.
  last_.erase({namespace_, name});
}

std::map<std::pair<std::string, std::string>, int> RecordTracker::Counts() const {
  std::map<std::pair<std::string, std::string>, int> counts;
  base::MutexLock lock(&mu_);
  // Pairs without a cluster are absent from the result, not 0; ExportClusters supplies the zeros.
  for (const auto& [cluster, seen] : last_) ++counts[{seen.phase, seen.health}];
  return counts;
}

std::vector<RecordTracker::NotReady> RecordTracker::NotReadyClusters() const {
  // Read before the lock is taken, so an Observe on another thread can store a slightly later
  // start time; the clamp below turns that into an age of zero too.
  base::TimePoint now = clock_->Now();
  std::vector<NotReady> out;
  base::MutexLock lock(&mu_);
  for (const auto& [cluster, seen] : last_) {
    if (!seen.notReadySince) continue;
    // A wall clock stepped back must not make the age negative.
    out.push_back({cluster.first, cluster.second, seen.phase,
                   std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(now - *seen.notReadySince))});
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> RecordTracker::Last(const std::string& namespace_,
                                                                      const std::string& name) const {
  base::MutexLock lock(&mu_);
  auto it = last_.find({namespace_, name});
  if (it == last_.end()) return std::nullopt;
  return std::make_pair(it->second.phase, it->second.health);
}

void SetClusterRecords(std::weak_ptr<const RecordTracker> records) {
  RegisterCollectors();
  // The collector takes the same mutex, so a scrape sees either the old source or the new one, not
  // a half-written pointer.
  Readiness& r = ContextReadiness();
  base::MutexLock lock(&r.mu);
  r.records = std::move(records);
}

std::string PhaseLabel(std::string_view phase) { return Bounded(phase, kKnownPhases); }
std::string HealthLabel(std::string_view health) { return Bounded(health, kKnownHealth); }

void CountOperation(std::string_view operation, const absl::Status& result) {
  const char* label = result.ok() ? "done" : base::IsRetry(result) ? "retry" : "error";
  OperationsFamily().CounterFor({std::string(operation), label}).Inc();
}

std::string EndpointFor(std::string_view method, std::string_view path) {
  // Both method and path must match: a GET on these paths falls through to "other".
  if (method == "POST" && (path == "/oauth/provider/token" || path == "/oidc/oauth2/token")) return "token";
  constexpr std::string_view kBase = "/kelmar/v1alpha1/";
  if (!StartsWith(path, kBase)) return "other";
  std::string_view rest = path.substr(kBase.size());
  if (method == "POST" && rest == "auth/token") return "agent_token";
  if (method == "GET" && rest == "iam/currentuser/features") return "feature_flags";
  // An exact match, so "clusters/" with nothing after it is not a create. The colon in
  // "clusters:reattach/" keeps that path apart from the "clusters/" prefix below, and prefix
  // matching keeps cluster names out of the label.
  if (method == "POST" && rest == "clusters") return "cluster_create";
  if (method == "POST" && StartsWith(rest, "clusters:reattach/")) return "cluster_reattach";
  if (StartsWith(rest, "clusters/")) {
    if (method == "GET") return "cluster_get";
    if (method == "DELETE") return "cluster_delete";
  }
  return "other";
}

void ObserveServiceRequest(std::string_view endpoint, std::string_view code, std::chrono::nanoseconds latency) {
  std::string e(endpoint);
  RequestsFamily().CounterFor({e, std::string(code)}).Inc();
  // The histogram has no code label, so failed and successful requests share one series per
  // endpoint.
  DurationFamily().HistogramFor({e}).Observe(std::chrono::duration<double>(latency).count());
}

absl::StatusOr<net::ResponsePtr> InstrumentedRoundTripper::RoundTrip(const base::Context& ctx, net::Request req) {
  // Worked out before req is moved into the next round tripper, after which its method and path
  // can no longer be relied on.
  std::string endpoint = EndpointFor(req.method, req.url.path);
  // A steady clock, so that a change of the wall clock cannot distort the latency.
  auto start = std::chrono::steady_clock::now();
  auto resp = next_->RoundTrip(ctx, std::move(req));
  // A reply with an error status still counts as a reply: a 404 is labelled "404", and "error" is
  // left for a failed round trip. The time ends here, so whatever the caller later does with the
  // body is not included.
  ObserveServiceRequest(endpoint, resp.ok() ? std::to_string((*resp)->status_code) : "error",
                        std::chrono::steady_clock::now() - start);
  return resp;
}

// The string becomes a label value as it stands, without passing through Bounded, so callers must
// keep to a fixed set.
void CountFlagPoll(std::string_view result) { FlagPollsFamily().CounterFor({std::string(result)}).Inc(); }

void SetContextReadiness(std::function<bool()> ready) {
  // Registration happens once however many setters run. Passing an empty function makes the
  // collector skip the gauge, which then keeps the last value it was given.
  RegisterCollectors();
  Readiness& r = ContextReadiness();
  base::MutexLock lock(&r.mu);
  r.ready = std::move(ready);
}

void SetEventStats(std::function<runtime::EventRecorderStats()> stats) {
  RegisterCollectors();
  Readiness& r = ContextReadiness();
  base::MutexLock lock(&r.mu);
  r.events = std::move(stats);
}

void CountTokenCache(std::string_view cache, bool hit) {
  TokenCacheFamily().CounterFor({std::string(cache), hit ? "hit" : "miss"}).Inc();
}

}  // namespace domainmetrics
