// Controllers: sources feed a work queue; workers call the reconciler for each request.
//
// Result handling follows the standard framework: an error requeues with rate-limited back-off;
// requeue-after forgets the back-off and requeues after that time; requeue requeues
// rate-limited; success forgets. An exception from the reconciler is caught and handled as an
// error, so one bad object cannot end the process.
#ifndef PLATFORM_RUNTIME_CONTROLLER_H_
#define PLATFORM_RUNTIME_CONTROLLER_H_

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "platform/base/channel.h"
#include "platform/base/context.h"
#include "platform/log/logger.h"
#include "platform/runtime/events.h"
#include "platform/runtime/informer.h"
#include "platform/runtime/workqueue.h"

namespace runtime {

struct Result {
  bool requeue = false;
  std::chrono::steady_clock::duration requeue_after{};

  static Result Done() { return {}; }
  static Result RequeueAfter(std::chrono::steady_clock::duration d) { return {false, d}; }
};

class Reconciler {
 public:
  virtual ~Reconciler() = default;
  // Thread-compatible per request: the controller never runs two reconciles of one request at once.
  virtual absl::StatusOr<Result> Reconcile(const base::Context& ctx, const Request& request) = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  // Starts delivering events into the queue (in the background) until ctx ends.
  virtual absl::Status Start(const base::Context& ctx, WorkQueue& queue) = 0;
  virtual bool WaitForSync(const base::Context& ctx) { return true; }
  // Waits for the background work started by Start to finish (after ctx ended).
  virtual void Join() {}
};

// Events of one informer's kind, filtered by predicates and mapped by handler.
std::unique_ptr<Source> KindSource(std::shared_ptr<Informer> informer, std::shared_ptr<EventHandler> handler,
                                   std::vector<Predicate> predicates = {});
// Generic events taken from an unbuffered channel (its senders block until the source takes them),
// into the queue's bulk lane: a channel carries triggers from outside the watches, such as a
// resync of every object, which must not hold up what a watch saw change.
std::unique_ptr<Source> ChannelSource(std::shared_ptr<base::Channel<GenericEvent>> channel,
                                      std::shared_ptr<EventHandler> handler, std::vector<Predicate> predicates = {});

struct ControllerOptions {
  int max_concurrent_reconciles = 1;
  std::chrono::steady_clock::duration cache_sync_timeout = std::chrono::minutes(2);
  std::unique_ptr<RateLimiter> rate_limiter;  // default: DefaultControllerRateLimiter()
  std::shared_ptr<base::Clock> clock;         // requeue delays run on it; default: the real clock
  logging::Logger logger;
};

class Controller {
 public:
  Controller(std::string name, std::shared_ptr<Reconciler> reconciler, ControllerOptions options);
  ~Controller();

  // Adds a source; only before Start.
  void Watch(std::unique_ptr<Source> source);
  // Starts the sources, waits for them to sync, runs the workers until ctx ends, then stops
  // the queue and waits for the workers. Returns an error when the sources do not sync in time.
  absl::Status Start(const base::Context& ctx);

  const std::string& name() const { return name_; }
  WorkQueue& queue() { return *queue_; }

 private:
  void Worker(const base::Context& ctx);
  void ReconcileOne(const base::Context& ctx, const Request& request);

  std::string name_;
  std::shared_ptr<Reconciler> reconciler_;
  ControllerOptions options_;
  std::unique_ptr<WorkQueue> queue_;
  std::vector<std::unique_ptr<Source>> sources_;
};

}  // namespace runtime

#endif  // PLATFORM_RUNTIME_CONTROLLER_H_
