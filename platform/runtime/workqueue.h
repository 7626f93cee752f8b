// The controllers' work queue, with the semantics Kubernetes controllers rely on:
//   - an item waiting is queued once, however often it is added;
//   - an item being processed is not handed out again until Done, and is processed once more
//     after Done if it was added meanwhile;
//   - AddAfter delays an item (an earlier time wins over a later one for the same item);
//   - AddRateLimited delays by the rate limiter: per-item exponential back-off (5 ms doubling to
//     1000 s) combined with an overall token bucket (10 per second, burst 100); Forget resets it.
// Beyond them, two lanes, so that a change never waits behind a burst: Add puts an item in the
// change lane (what a watch saw change), AddBulk in the bulk lane (fleet-wide triggers: every
// object at once), and delayed items (requeue-after, back-off) join the bulk lane when due. Get
// takes from the change lane first, but never more than kChangesBeforeBulk in a row while bulk
// items wait, so a stream of changes cannot starve the rest. An item waiting in the bulk lane that
// is added as a change moves to the change lane; it is still queued once. Within a lane, first in,
// first out.
//
// Thread safety: every operation may be called from any thread.
#ifndef PLATFORM_RUNTIME_WORKQUEUE_H_
#define PLATFORM_RUNTIME_WORKQUEUE_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/namespaced_name.h"
#include "platform/base/clock.h"
#include "platform/base/mutex.h"

namespace runtime {

using Request = base::NamespacedName;
using SteadyClock = std::chrono::steady_clock;

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  virtual SteadyClock::duration When(const Request& item) = 0;
  virtual void Forget(const Request& item) = 0;
  virtual int NumRequeues(const Request& item) = 0;
};

// base * 2^failures, capped.
class ItemExponentialFailureRateLimiter : public RateLimiter {
 public:
  ItemExponentialFailureRateLimiter(SteadyClock::duration base, SteadyClock::duration max) : base_(base), max_(max) {}
  SteadyClock::duration When(const Request& item) override;
  void Forget(const Request& item) override;
  int NumRequeues(const Request& item) override;

 private:
  base::Mutex mu_;
  std::unordered_map<Request, int> failures_ ABSL_GUARDED_BY(mu_);
  SteadyClock::duration base_, max_;
};

// A token bucket: the delay until a token is free, reserving it.
class BucketRateLimiter : public RateLimiter {
 public:
  BucketRateLimiter(double per_second, int burst) : rate_(per_second), burst_(burst), tokens_(burst) {}
  SteadyClock::duration When(const Request& item) override;
  void Forget(const Request&) override {}
  int NumRequeues(const Request&) override { return 0; }

 private:
  base::Mutex mu_;
  double rate_;
  int burst_;
  double tokens_ ABSL_GUARDED_BY(mu_);
  SteadyClock::time_point last_ ABSL_GUARDED_BY(mu_) = SteadyClock::now();
};

// The longest delay of its limiters.
class MaxOfRateLimiter : public RateLimiter {
 public:
  explicit MaxOfRateLimiter(std::vector<std::unique_ptr<RateLimiter>> limiters) : limiters_(std::move(limiters)) {}
  SteadyClock::duration When(const Request& item) override;
  void Forget(const Request& item) override;
  int NumRequeues(const Request& item) override;

 private:
  std::vector<std::unique_ptr<RateLimiter>> limiters_;
};

// The default controller limiter: 5 ms doubling to 1000 s per item, at most 10/s overall, burst 100.
std::unique_ptr<RateLimiter> DefaultControllerRateLimiter();

// Where event handlers put requests: one lane of a queue.
class Enqueuer {
 public:
  virtual ~Enqueuer() = default;
  virtual void Add(const Request& item) = 0;
};

class WorkQueue : public Enqueuer {
 public:
  // Changes taken in a row while bulk items wait, before one bulk item.
  static constexpr int kChangesBeforeBulk = 8;

  // `name` labels the workqueue_* metrics; an empty name records none.
  // Delays run on `clock`'s monotonic time (a fake one in tests).
  explicit WorkQueue(std::string name, std::unique_ptr<RateLimiter> limiter = DefaultControllerRateLimiter(),
                     std::shared_ptr<base::Clock> clock = nullptr);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // The change lane.
  void Add(const Request& item) override;
  // The bulk lane.
  void AddBulk(const Request& item);
  // The bulk lane as an Enqueuer, for handlers of fleet-wide triggers.
  Enqueuer& Bulk() { return bulk_; }
  void AddAfter(const Request& item, SteadyClock::duration delay);
  void AddRateLimited(const Request& item);
  void Forget(const Request& item);
  int NumRequeues(const Request& item);

  // Blocks for the next item; nullopt once shut down.
  std::optional<Request> Get();
  void Done(const Request& item);

  // Stops handing out items; Get returns nullopt. Delayed items are dropped.
  void ShutDown();
  // As ShutDown, then waits until every item handed out has been marked Done.
  void ShutDownWithDrain();
  bool ShuttingDown();
  // Items waiting in either lane.
  size_t Len();
  // Items parked until their delay ends.
  size_t Delayed();

 private:
  enum class Lane : uint8_t { kChange = 0, kBulk = 1 };
  struct BulkLane : Enqueuer {
    explicit BulkLane(WorkQueue* q) : queue(q) {}
    void Add(const Request& item) override { queue->AddBulk(item); }
    WorkQueue* queue;
  };
  // A lane's entry; it is stale (skipped) once the item moved lanes or left the queue.
  struct Entry {
    Request item;
    uint64_t seq;
  };
  struct Queued {
    Lane lane;
    uint64_t seq;
  };

  void AddLocked(const Request& item, Lane lane) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void PushLocked(const Request& item, Lane lane) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void DropStaleLocked(Lane lane) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ShutDownLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void DelayLoop();

  std::string name_;
  std::unique_ptr<RateLimiter> limiter_;
  const std::shared_ptr<base::Clock> clock_;

  base::Mutex mu_;
  base::CondVar cv_;        // items available / shutdown / processing drained
  base::CondVar delay_cv_;  // the delay thread's wake-up
  BulkLane bulk_{this};
  std::deque<Entry> lanes_[2] ABSL_GUARDED_BY(mu_);
  std::unordered_map<Request, Queued> queued_ ABSL_GUARDED_BY(mu_);  // items waiting in a lane, each once
  uint64_t next_seq_ ABSL_GUARDED_BY(mu_) = 0;
  int changes_in_a_row_ ABSL_GUARDED_BY(mu_) = 0;
  // Items waiting or to be run again after processing, with the best lane asked for.
  std::unordered_map<Request, Lane> dirty_ ABSL_GUARDED_BY(mu_);
  std::unordered_set<Request> processing_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<Request, SteadyClock::time_point> added_at_ ABSL_GUARDED_BY(mu_);  // for queue-duration metrics
  std::unordered_map<Request, SteadyClock::time_point> started_at_ ABSL_GUARDED_BY(mu_);
  std::map<Request, base::SteadyTime> waiting_ ABSL_GUARDED_BY(mu_);             // delayed items by key
  std::set<std::pair<base::SteadyTime, Request>> waiting_by_time_ ABSL_GUARDED_BY(mu_);
  bool shutting_down_ ABSL_GUARDED_BY(mu_) = false;
  std::thread delay_thread_;
};

}  // namespace runtime

#endif  // PLATFORM_RUNTIME_WORKQUEUE_H_
