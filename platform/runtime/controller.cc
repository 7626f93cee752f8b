/*
 * Moves events from watches and channels into one work queue and drains it with a fixed number of
 * threads that call the reconciler. Sources start before the workers, so events collect in the
 * queue until every source has synced. Each outcome decides how its request re-enters the queue
 * and which counter it raises. Sources hold a plain pointer or reference to the queue, so they
 * must be joined before it is destroyed.
 */
#include "platform/runtime/controller.h"

#include <atomic>
#include <exception>
#include <random>

#include "platform/base/status.h"
#include "platform/log/context.h"
#include "platform/runtime/metrics.h"

namespace runtime {
namespace {

using metrics::Family;

struct ControllerMetrics {
  Family& total;
  Family& errors;
  Family& time;
  Family& workers;
  Family& max_concurrent;

  static ControllerMetrics& Get() {
    // The set is allocated once and never freed, so threads still running at process exit can keep
    // using these references. Initialization of a function-local static is thread-safe, which lets
    // workers call this without a lock.
    static ControllerMetrics* m = [] {
      auto& r = metrics::Global();
      return new ControllerMetrics{
          r.Add("controller_runtime_reconcile_total", "Total number of reconciliations per controller",
                Family::Kind::kCounter, {"controller", "result"}),
          r.Add("controller_runtime_reconcile_errors_total", "Total number of reconciliation errors per controller",
                Family::Kind::kCounter, {"controller"}),
          r.Add("controller_runtime_reconcile_time_seconds", "Length of time per reconciliation per controller",
                Family::Kind::kHistogram, {"controller"},
                {0.005, 0.01, 0.025, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0,
                 1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5, 6, 7, 8, 9, 10, 15, 20, 25, 30, 40, 50, 60}),
          r.Add("controller_runtime_active_workers", "Number of currently used workers per controller",
                Family::Kind::kGauge, {"controller"}),
          r.Add("controller_runtime_max_concurrent_reconciles", "Maximum number of concurrent reconciles per controller",
                Family::Kind::kGauge, {"controller"}),
      };
    }();
    return *m;
  }
};

// Builds 32 random hex digits with dashes after digits 8, 12, 16 and 20, the 8-4-4-4-12 layout of
// a UUID, without setting version bits. The generator is per thread, so concurrent workers need no
// lock.
std::string NewReconcileID() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
    id += kHex[rng() % 16];
  }
  return id;
}

class KindSourceImpl : public Source {
 public:
  KindSourceImpl(std::shared_ptr<Informer> informer, std::shared_ptr<EventHandler> handler,
                 std::vector<Predicate> predicates)
      : informer_(std::move(informer)), handler_(std::move(handler)), predicates_(std::move(predicates)) {}

  absl::Status Start(const base::Context& ctx, WorkQueue& queue) override {
    // Local copies let the [=] lambdas own the handler, predicates and context instead of
    // capturing this. Only the queue is captured as a bare pointer.
    auto handler = handler_;
    auto predicates = predicates_;
    WorkQueue* q = &queue;
    base::Context c = ctx;
    registration_ = informer_->AddHandler(InformerHandler{
        [=](const CreateEvent& e) {
          if (PassesCreate(predicates, e)) handler->Create(c, e, *q);
        },
        [=](const UpdateEvent& e) {
          if (PassesUpdate(predicates, e)) handler->Update(c, e, *q);
        },
        [=](const DeleteEvent& e) {
          if (PassesDelete(predicates, e)) handler->Delete(c, e, *q);
        },
    });
    return absl::OkStatus();
  }

  bool WaitForSync(const base::Context& ctx) override { return informer_->WaitForSync(ctx); }

  // The informer is shared and outlives this controller: its deliveries into the queue must stop
  // before the queue goes.
  void Join() override { registration_.Unregister(); }
  ~KindSourceImpl() override { registration_.Unregister(); }

 private:
  std::shared_ptr<Informer> informer_;
  HandlerRegistration registration_;
  std::shared_ptr<EventHandler> handler_;
  std::vector<Predicate> predicates_;
};

class ChannelSourceImpl : public Source {
 public:
  ChannelSourceImpl(std::shared_ptr<base::Channel<GenericEvent>> channel, std::shared_ptr<EventHandler> handler,
                    std::vector<Predicate> predicates)
      : channel_(std::move(channel)), handler_(std::move(handler)), predicates_(std::move(predicates)) {}
  ~ChannelSourceImpl() override { Join(); }

  absl::Status Start(const base::Context& ctx, WorkQueue& queue) override {
    // The thread uses this object's members and the queue by reference, so both must outlive it;
    // ctx is copied because the caller's reference may not last.
    thread_ = std::thread([this, ctx, &queue] {
      while (!ctx.Done()) {
        auto event = channel_->Receive(ctx);
        // A failed receive ends the thread, so a reader blocked on an idle channel can leave when
        // ctx ends.
        if (!event.ok()) return;
        if (PassesGeneric(predicates_, *event)) handler_->Generic(ctx, *event, queue.Bulk());
      }
    });
    return absl::OkStatus();
  }

  void Join() override {
    // The joinable check allows repeated calls, from the controller and again from the destructor,
    // and covers a source that was never started.
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<base::Channel<GenericEvent>> channel_;
  std::shared_ptr<EventHandler> handler_;
  std::vector<Predicate> predicates_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Source> KindSource(std::shared_ptr<Informer> informer, std::shared_ptr<EventHandler> handler,
                                   std::vector<Predicate> predicates) {
  return std::make_unique<KindSourceImpl>(std::move(informer), std::move(handler), std::move(predicates));
}

std::unique_ptr<Source> ChannelSource(std::shared_ptr<base::Channel<GenericEvent>> channel,
                                      std::shared_ptr<EventHandler> handler, std::vector<Predicate> predicates) {
  return std::make_unique<ChannelSourceImpl>(std::move(channel), std::move(handler), std::move(predicates));
}

Controller::Controller(std::string name, std::shared_ptr<Reconciler> reconciler, ControllerOptions options)
    : name_(std::move(name)), reconciler_(std::move(reconciler)), options_(std::move(options)) {
  if (!options_.rate_limiter) options_.rate_limiter = DefaultControllerRateLimiter();
  // With no workers nothing would ever drain the queue, so zero and negative values become 1.
  if (options_.max_concurrent_reconciles < 1) options_.max_concurrent_reconciles = 1;
  // The limiter moves into the queue, so options_.rate_limiter is null from here on.
  queue_ = std::make_unique<WorkQueue>(name_, std::move(options_.rate_limiter), options_.clock);
  options_.logger = options_.logger.WithValues("controller", name_);
}

Controller::~Controller() {
  // Sources first: an informer's handler or a channel reader may still hold the queue.
  for (auto& s : sources_) s->Join();
  sources_.clear();
  queue_->ShutDown();
}

void Controller::Watch(std::unique_ptr<Source> source) { sources_.push_back(std::move(source)); }

absl::Status Controller::Start(const base::Context& ctx) {
  auto& m = ControllerMetrics::Get();
  // These labels match the ones ReconcileOne counts; a new outcome there belongs in this list too.
  for (const char* result : {"error", "requeue", "requeue_after", "success"}) m.total.CounterFor({name_, result});
  m.errors.CounterFor({name_});
  m.max_concurrent.GaugeFor({name_}).Set(options_.max_concurrent_reconciles);
  m.workers.GaugeFor({name_}).Set(0);

  options_.logger.Info("Starting EventSource");
  for (auto& s : sources_) RETURN_IF_ERROR(s->Start(ctx, *queue_));
  options_.logger.Info("Starting Controller");
  // One deadline covers all sources together: with a limit of 120 s, a first source that takes 90
  // s leaves 30 s for the rest. Being derived from ctx, it also ends on shutdown.
  auto [sync_ctx, cancel_sync] = base::Context::WithTimeout(ctx, options_.cache_sync_timeout);
  for (auto& s : sources_) {
    if (!s->WaitForSync(sync_ctx)) {
      queue_->ShutDown();
      for (auto& src : sources_) src->Join();
      // Tests ctx rather than sync_ctx, which has ended in both cases: a shutdown during the wait
      // is a normal stop, a timeout is an error.
      if (ctx.Done()) return absl::OkStatus();
      absl::Status err = base::Errorf("failed to wait for {} caches to sync: timed out waiting for cache to be synced", name_);
      options_.logger.Error(err, "Could not wait for Cache to sync");
      return err;
    }
  }
  options_.logger.Info("Starting workers", "worker count", options_.max_concurrent_reconciles);
  std::vector<std::thread> workers;
  for (int i = 0; i < options_.max_concurrent_reconciles; ++i) {
    workers.emplace_back([this, ctx] { Worker(ctx); });
  }
  ctx.Wait();
  options_.logger.Info("Shutdown signal received, waiting for all workers to finish");
  // Must precede the joins: a worker leaves its loop only when Get returns nothing, so idle
  // workers would otherwise block forever.
  queue_->ShutDown();
  for (auto& w : workers) w.join();
  for (auto& s : sources_) s->Join();
  options_.logger.Info("All workers finished");
  return absl::OkStatus();
}

void Controller::Worker(const base::Context& ctx) {
  for (;;) {
    auto request = queue_->Get();
    if (!request) return;
    ReconcileOne(ctx, *request);
    // Done follows the whole reconcile, so the request counts as in progress throughout, even when
    // ReconcileOne has already queued it again. This is what keeps two workers off the same
    // request.
    queue_->Done(*request);
  }
}

void Controller::ReconcileOne(const base::Context& ctx, const Request& request) {
  auto& m = ControllerMetrics::Get();
  m.workers.GaugeFor({name_}).Add(1);
  std::string reconcile_id = NewReconcileID();
  logging::Logger log = options_.logger.WithValues("namespace", request.namespace_, "name", request.name,
                                                   "reconcileID", reconcile_id);
  base::Context rctx = logging::IntoContext(ctx, log);
  auto start = std::chrono::steady_clock::now();
  absl::StatusOr<Result> result = absl::UnknownError("reconcile did not return");
  // An exception leaving a thread's function would terminate the process. Turned into a status
  // here, it takes the same back-off path as a returned error, and the worker still reaches Done.
  try {
    result = reconciler_->Reconcile(rctx, request);
  } catch (const std::exception& e) {
    log.Info("Observed a panic", "panic", e.what());
    result = base::Errorf("panic: {} [recovered]", e.what());
  } catch (...) {
    log.Info("Observed a panic");
    result = base::Error("panic: unknown exception [recovered]");
  }
  // Placed after the catch blocks so that failed and throwing reconciles are timed too and the
  // active gauge always comes back down.
  m.time.HistogramFor({name_}).Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  m.workers.GaugeFor({name_}).Add(-1);

  if (!result.ok()) {
    queue_->AddRateLimited(request);
    m.errors.CounterFor({name_}).Inc();
    m.total.CounterFor({name_, "error"}).Inc();
    // Errors after ctx has ended are usually just cancelled calls, so they are counted but not
    // logged.
    if (!ctx.Done()) log.Error(result.status(), "Reconciler error");
    return;
  }
  // Checked before requeue, so a result with both set, such as requeue and 20 ms, returns after 20
  // ms with its back-off cleared. A zero or negative delay falls through to the checks below.
  if (result->requeue_after > std::chrono::steady_clock::duration::zero()) {
    queue_->Forget(request);
    queue_->AddAfter(request, result->requeue_after);
    m.total.CounterFor({name_, "requeue_after"}).Inc();
    return;
  }
  // Without a Forget, repeated requeues keep building up back-off just as errors do.
  if (result->requeue) {
    queue_->AddRateLimited(request);
    m.total.CounterFor({name_, "requeue"}).Inc();
    return;
  }
  // Clears the failure history, so a later error starts again from the shortest delay.
  queue_->Forget(request);
  m.total.CounterFor({name_, "success"}).Inc();
}

}  // namespace runtime
