// The controller manager: shared cache and client, metrics server, leader election, and the
// runnables (controllers and background tasks) it starts and stops.
//
// Caches, the metrics server and the probe endpoint run in every replica; runnables that need leadership (every
// controller, by default) start only once this replica holds the leader lease. Losing the lease,
// or any runnable failing, stops everything and makes Start return the error. Readiness (/readyz)
// is the caches having synced: a replica waiting for the lease is ready too, since its caches
// sync without it. Cancelling the run
// context stops everything in order (leader runnables, then caches, then the metrics server)
// within the graceful period.
#ifndef PLATFORM_RUNTIME_MANAGER_H_
#define PLATFORM_RUNTIME_MANAGER_H_

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/base/channel.h"
#include "platform/base/context.h"
#include "platform/kube/client.h"
#include "platform/log/logger.h"
#include "platform/runtime/cache.h"
#include "platform/runtime/controller.h"
#include "platform/runtime/event_recorder.h"
#include "platform/runtime/health_server.h"
#include "platform/runtime/leader.h"
#include "platform/runtime/metrics_server.h"
#include "platform/base/mutex.h"

namespace runtime {

// The process entry's view of a manager.
class Manager {
 public:
  virtual ~Manager() = default;
  // Runs everything until ctx is cancelled (returns OK once stopped) or something fails
  // (returns the failure, for example a lost leader lock).
  virtual absl::Status Start(const base::Context& ctx) = 0;
};

// Something the manager runs: Start blocks until ctx ends (OK) or it fails.
class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual absl::Status Start(const base::Context& ctx) = 0;
  virtual bool NeedLeaderElection() const { return true; }
};

// A runnable from a function.
std::shared_ptr<Runnable> RunnableFunc(std::function<absl::Status(const base::Context&)> fn, bool need_leader = true);

struct ManagerOptions {
  CacheOptions cache;
  std::optional<LeaderElectionConfig> leader_election;  // none: this replica always leads
  std::optional<MetricsServerOptions> metrics;          // none: no metrics server
  std::optional<HealthProbeOptions> health_probe;       // none: no probe endpoint
  logging::Logger logger;
  std::chrono::milliseconds graceful_shutdown{1500};
};

class ControllerManager : public Manager {
 public:
  ControllerManager(kube::Client client, ManagerOptions options);
  ~ControllerManager() override;

  void Add(std::shared_ptr<Runnable> runnable);
  void AddController(std::shared_ptr<Controller> controller);

  absl::Status Start(const base::Context& ctx) override;

  const CachedClient& GetClient() const { return client_; }
  const std::shared_ptr<Cache>& GetCache() const { return cache_; }
  const kube::Client& GetDirectClient() const { return direct_; }
  const logging::Logger& GetLogger() const { return options_.logger; }
  // The metrics server's port once started (0 before, or without metrics).
  uint16_t MetricsPort() const;
  // The probe endpoint's port once started (0 before, or without probes).
  uint16_t HealthProbePort() const;
  // A recorder of Events as `component` (source.host is this host's name). Recording may begin
  // at once; writing starts with the manager and ends when it stops. One per component.
  std::shared_ptr<ApiServerEventRecorder> GetEventRecorderFor(const std::string& component);
  // True once this replica leads (always true without leader election, once started).
  bool IsLeader() const;

  struct State;

 private:
  kube::Client direct_;
  ManagerOptions options_;
  std::shared_ptr<Cache> cache_;
  CachedClient client_;
  std::vector<std::shared_ptr<Runnable>> runnables_;
  std::unique_ptr<MetricsServer> metrics_server_;
  std::unique_ptr<HealthProbeServer> health_server_;
  base::Mutex recorders_mu_;
  std::map<std::string, std::shared_ptr<ApiServerEventRecorder>> recorders_ ABSL_GUARDED_BY(recorders_mu_);
  std::unique_ptr<LeaderElector> elector_;
  std::shared_ptr<State> state_;
};

// Builds a controller on a manager: a primary kind, further watches and event filters.
class Builder {
 public:
  Builder(ControllerManager& manager, std::string name) : manager_(manager), name_(std::move(name)) {}

  // The primary kind: each event enqueues the object itself.
  Builder& For(const kube::GroupVersionKind& gvk, std::vector<Predicate> predicates = {});
  Builder& Watches(const kube::GroupVersionKind& gvk, std::shared_ptr<EventHandler> handler,
                   std::vector<Predicate> predicates = {});
  // Generic events from a channel; the builder's event filters do not apply to it.
  Builder& WatchesChannel(std::shared_ptr<base::Channel<GenericEvent>> channel, std::shared_ptr<EventHandler> handler,
                          std::vector<Predicate> predicates = {});
  // Filters every kind watch (For and Watches).
  Builder& WithEventFilter(Predicate predicate);
  Builder& WithMaxConcurrentReconciles(int n);
  Builder& WithLogger(logging::Logger logger);

  // Creates the controller and registers it with the manager.
  absl::StatusOr<std::shared_ptr<Controller>> Complete(std::shared_ptr<Reconciler> reconciler);

 private:
  struct KindWatch {
    kube::GroupVersionKind gvk;
    std::shared_ptr<EventHandler> handler;
    std::vector<Predicate> predicates;
  };
  struct ChannelWatch {
    std::shared_ptr<base::Channel<GenericEvent>> channel;
    std::shared_ptr<EventHandler> handler;
    std::vector<Predicate> predicates;
  };
  ControllerManager& manager_;
  std::string name_;
  std::vector<KindWatch> kinds_;
  std::vector<ChannelWatch> channels_;
  std::vector<Predicate> filters_;
  int max_concurrent_ = 1;
  std::optional<logging::Logger> logger_;
};

}  // namespace runtime

#endif  // PLATFORM_RUNTIME_MANAGER_H_
