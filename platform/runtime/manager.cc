/*
 * Runs a set of long-lived tasks under one lifetime and builds the controllers that are among
 * them. Builder collects watches and, in Complete, turns them into a Controller that it registers
 * with the manager. ControllerManager::Start gives the cache and each runnable a thread, holding
 * back those that need leadership until LeaderElector reports a win. The first failure cancels the
 * shared run context, which begins a staged shutdown: election, runnables, cache, then servers and
 * recorders. Threads report through a reference-counted State, so a thread that outlasts Start
 * still has valid memory to write to. Register runnables before Start, which walks the list once.
 */
#include "platform/runtime/manager.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "platform/base/status.h"
#include "platform/base/mutex.h"

namespace runtime {
namespace {

class FuncRunnable : public Runnable {
 public:
  FuncRunnable(std::function<absl::Status(const base::Context&)> fn, bool need_leader)
      : fn_(std::move(fn)), need_leader_(need_leader) {}
  absl::Status Start(const base::Context& ctx) override { return fn_(ctx); }
  bool NeedLeaderElection() const override { return need_leader_; }

 private:
  std::function<absl::Status(const base::Context&)> fn_;
  bool need_leader_;
};

// Adapts a Controller to the runnable list. It doesn't override NeedLeaderElection, so Runnable's
// default decides which group controllers join.
class ControllerRunnable : public Runnable {
 public:
  explicit ControllerRunnable(std::shared_ptr<Controller> c) : controller_(std::move(c)) {}
  absl::Status Start(const base::Context& ctx) override { return controller_->Start(ctx); }

 private:
  std::shared_ptr<Controller> controller_;
};

}  // namespace

std::shared_ptr<Runnable> RunnableFunc(std::function<absl::Status(const base::Context&)> fn, bool need_leader) {
  return std::make_shared<FuncRunnable>(std::move(fn), need_leader);
}

// Threads started by Start, the first failure, and who is still running.
struct ControllerManager::State {
  base::Mutex mu;
  base::CondVar cv;
  absl::Status first_error ABSL_GUARDED_BY(mu);
  // Threads launched and not yet finished, the cache's included; Start's shutdown waits are
  // expressed in terms of this count.
  int running ABSL_GUARDED_BY(mu) = 0;
  std::atomic<bool> leading{false};
  std::atomic<uint16_t> metrics_port{0};
  std::atomic<uint16_t> health_port{0};
};

namespace {
// Counts every API request as client libraries report it to dashboards.
void RegisterRequestMetrics() {
  // The request observer is process-wide, so several managers in one process must register it just
  // once.
  static std::once_flag once;
  std::call_once(once, [] {
    auto& family = metrics::Global().Add("rest_client_requests_total",
                                         "Number of HTTP requests, partitioned by status code, method, and host.",
                                         metrics::Family::Kind::kCounter, {"code", "host", "method"});
    // The callback receives method before host, while the labels are declared as code, host,
    // method; the values have to be reordered to match the labels.
    kube::SetRequestObserver([&family](const std::string& code, const std::string& method, const std::string& host) {
      family.CounterFor({code, host, method}).Inc();
    });
  });
}
}  // namespace

// The comma expression registers the request metrics and then yields client. Members initialise in
// declaration order, so cache_ has to be declared after options_ and before client_, whose
// initialisers read them.
ControllerManager::ControllerManager(kube::Client client, ManagerOptions options)
    : direct_((RegisterRequestMetrics(), client)),
      options_(std::move(options)),
      cache_(std::make_shared<Cache>(client, options_.cache)),
      client_(cache_, client),
      state_(std::make_shared<State>()) {}

ControllerManager::~ControllerManager() = default;

void ControllerManager::Add(std::shared_ptr<Runnable> runnable) { runnables_.push_back(std::move(runnable)); }

void ControllerManager::AddController(std::shared_ptr<Controller> controller) {
  Add(std::make_shared<ControllerRunnable>(std::move(controller)));
}

// Zero until Start has brought the metrics server up.
uint16_t ControllerManager::MetricsPort() const { return state_->metrics_port.load(); }
// Creates a component's recorder on first request and returns the same one afterwards. Start
// copies the recorder map once, and starts and stops the recorders found in that copy.
std::shared_ptr<ApiServerEventRecorder> ControllerManager::GetEventRecorderFor(const std::string& component) {
  base::MutexLock lock(&recorders_mu_);
  auto& slot = recorders_[component];
  if (!slot) {
    char host[256] = {};
    // Passing one byte less than the buffer keeps a terminating zero even if the name is
    // truncated; a failed call leaves the host empty.
    if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
    slot = std::make_shared<ApiServerEventRecorder>(direct_, EventRecorderOptions{.component = component, .host = host});
  }
  return slot;
}

uint16_t ControllerManager::HealthProbePort() const { return state_->health_port.load(); }
bool ControllerManager::IsLeader() const { return state_->leading.load(); }

absl::Status ControllerManager::Start(const base::Context& ctx) {
  auto state = state_;
  const logging::Logger& log = options_.logger;
  auto [run_ctx, cancel_run] = base::Context::WithCancel(ctx);
  // Each group stops on its own context so they can be stopped in order.
  auto [leader_ctx, cancel_leader] = base::Context::WithCancel(run_ctx);
  // Rooted in Background rather than run_ctx, so the end of the run doesn't stop the cache while
  // runnables that read from it are still winding down.
  auto [cache_ctx, cancel_cache] = base::Context::WithCancel(base::Context::Background());

  // Keeps the first error; later ones, often mere consequences of the cancellation, don't replace
  // it.
  auto fail = [state, cancel = cancel_run](const absl::Status& s) {
    base::MutexLock lock(&state->mu);
    if (state->first_error.ok()) state->first_error = s;
    cancel();
  };

  std::vector<std::thread> threads;
  auto launch = [&](std::function<absl::Status()> fn) {
    {
      base::MutexLock lock(&state->mu);
      // Counted before the thread exists, so a waiter can't see a total that misses a thread about
      // to start.
      ++state->running;
    }
    threads.emplace_back([state, fn, fail] {
      absl::Status s = fn();
      // Must come before the lock below, since fail takes the same mutex. It also means the error
      // is recorded before the count drops, so whoever sees zero running also sees the error.
      if (!s.ok()) fail(s);
      base::MutexLock lock(&state->mu);
      --state->running;
      state->cv.SignalAll();
    });
  };

  if (options_.metrics) {
    metrics_server_ = std::make_unique<MetricsServer>(*options_.metrics, direct_, metrics::Global(),
                                                      log.WithName("metrics"));
    if (absl::Status s = metrics_server_->Start(); !s.ok()) return s;
    state->metrics_port = metrics_server_->Port();
  }

  if (options_.health_probe) {
    health_server_ = std::make_unique<HealthProbeServer>(
        *options_.health_probe, [cache = cache_, rc = run_ctx]() -> absl::Status {
          if (rc.Done()) return base::Error("shutting down");
          if (!cache->HasSynced()) return base::Error("caches have not synced yet");
          return absl::OkStatus();
        });
    if (absl::Status s = health_server_->Start(); !s.ok()) {
      // No thread has been launched yet, so the metrics server is the one thing to undo.
      if (metrics_server_) metrics_server_->Stop();
      return s;
    }
    state->health_port = health_server_->Port();
  }

  std::vector<std::shared_ptr<ApiServerEventRecorder>> recorders;
  {
    base::MutexLock lock(&recorders_mu_);
    for (auto& [name, r] : recorders_) recorders.push_back(r);
  }
  for (auto& r : recorders) r->Start();

  std::shared_ptr<Cache> cache = cache_;
  launch([cache, cc = cache_ctx] {
    cache->Start(cc);
    return absl::OkStatus();
  });

  std::vector<std::shared_ptr<Runnable>> leader_runnables;
  for (const auto& r : runnables_) {
    if (r->NeedLeaderElection()) {
      leader_runnables.push_back(r);
    } else {
      launch([r, rc = run_ctx] { return r->Start(rc); });
    }
  }

  // Runs on the elector's thread when election is on, otherwise on this one. It appends to threads
  // without a lock: this thread has finished its own launches by then and reads the vector again
  // only after joining election.
  auto start_leading = [&, lc = leader_ctx](const base::Context& leading) {
    state->leading = true;
    for (const auto& r : leader_runnables) launch([r, leading] { return r->Start(leading); });
  };

  std::thread election;
  if (options_.leader_election) {
    elector_ = std::make_unique<LeaderElector>(direct_, *options_.leader_election, log.WithName("leader-election"));
    LeaderElector* elector = elector_.get();
    election = std::thread([elector, lc = leader_ctx, fail, &start_leading] {
      absl::Status s = elector->Run(lc, [&](const base::Context& leading) { start_leading(leading); });
      // Lost leadership arrives here as an error and ends the whole run, not just the leader's
      // runnables.
      if (!s.ok()) fail(s);
    });
  } else {
    start_leading(leader_ctx);
  }

  // Wakes when the caller's context ends or fail is called. A runnable that returns OK doesn't end
  // the run.
  run_ctx.Wait();
  log.Info("Stopping and waiting for non leader election runnables");
  cancel_leader();
  if (election.joinable()) election.join();  // returns once leader runnables have been told to stop

  // Wait for everything except the cache, up to the graceful period; then the cache.
  auto deadline = std::chrono::steady_clock::now() + options_.graceful_shutdown;
  {
    base::MutexLock lock(&state->mu);
    // The one allowed to remain is the cache, which hasn't been cancelled yet: with three
    // runnables, the count goes from 4 to 1.
    state->cv.WaitUntil(&state->mu, deadline, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state->mu) { return state->running <= 1; });
  }
  cancel_cache();
  bool clean;
  {
    base::MutexLock lock(&state->mu);
    // The cache gets whatever is left of the grace period plus 300 ms. With a 30 s period and
    // runnables done after 2 s, that is 28.3 s.
    clean = state->cv.WaitUntil(&state->mu, deadline + std::chrono::milliseconds(300),
                                [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state->mu) { return state->running == 0; });
  }
  if (metrics_server_) metrics_server_->Stop();
  if (health_server_) health_server_->Stop();
  for (auto& r : recorders) r->Stop();
  if (clean) {
    // Joins are brief because every thread has already done its final decrement. In the other
    // branch a join could block without limit, and destroying a joinable std::thread would
    // terminate the process, hence detach.
    for (auto& t : threads) t.join();
  } else {
    log.Info("failed waiting for all runnables to end within grace period");
    for (auto& t : threads) t.detach();  // the process is ending; they hold shared state only
  }
  state->leading = false;
  base::MutexLock lock(&state->mu);
  return state->first_error;
}

Builder& Builder::For(const kube::GroupVersionKind& gvk, std::vector<Predicate> predicates) {
  kinds_.push_back({gvk, EnqueueRequestForObject(), std::move(predicates)});
  return *this;
}

Builder& Builder::Watches(const kube::GroupVersionKind& gvk, std::shared_ptr<EventHandler> handler,
                          std::vector<Predicate> predicates) {
  kinds_.push_back({gvk, std::move(handler), std::move(predicates)});
  return *this;
}

Builder& Builder::WatchesChannel(std::shared_ptr<base::Channel<GenericEvent>> channel,
                                 std::shared_ptr<EventHandler> handler, std::vector<Predicate> predicates) {
  channels_.push_back({std::move(channel), std::move(handler), std::move(predicates)});
  return *this;
}

// Applies to kind watches, whichever order the builder calls come in; channel watches use just
// their own predicates.
Builder& Builder::WithEventFilter(Predicate predicate) {
  filters_.push_back(std::move(predicate));
  return *this;
}

Builder& Builder::WithMaxConcurrentReconciles(int n) {
  max_concurrent_ = n;
  return *this;
}

Builder& Builder::WithLogger(logging::Logger logger) {
  logger_ = std::move(logger);
  return *this;
}

// Registers the controller with the manager last, so an informer that can't be obtained returns
// its error and leaves the manager without a half-wired controller.
absl::StatusOr<std::shared_ptr<Controller>> Builder::Complete(std::shared_ptr<Reconciler> reconciler) {
  ControllerOptions options;
  options.max_concurrent_reconciles = max_concurrent_;
  options.logger = logger_ ? *logger_ : manager_.GetLogger();
  auto controller = std::make_shared<Controller>(name_, std::move(reconciler), std::move(options));
  for (const auto& k : kinds_) {
    // A fresh 30 s bound per kind, so one slow informer doesn't use up the time of the next.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    ASSIGN_OR_RETURN(auto informer, manager_.GetCache()->GetInformer(ctx, k.gvk));
    std::vector<Predicate> predicates = filters_;
    // Shared filters come first: filters {A} and watch predicates {B, C} give {A, B, C}.
    predicates.insert(predicates.end(), k.predicates.begin(), k.predicates.end());
    controller->Watch(KindSource(informer, k.handler, std::move(predicates)));
  }
  for (const auto& c : channels_) controller->Watch(ChannelSource(c.channel, c.handler, c.predicates));
  manager_.AddController(controller);
  return controller;
}

}  // namespace runtime
