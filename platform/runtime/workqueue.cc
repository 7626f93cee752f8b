/*
 * Hands requests to workers so that no item is processed by two at once and repeated adds of a
 * waiting item collapse into one. An add notes the item in dirty_ and queued_, Get moves it to
 * processing_, and Done releases it, queueing it again if it was added meanwhile. Changes go ahead
 * of bulk items, and a thread feeds in delayed items when they fall due. One mutex guards this
 * state, while the rate limiters are called outside it. Each item from Get needs a Done.
 */
#include "platform/runtime/workqueue.h"

#include <algorithm>
#include <cmath>

#include "platform/runtime/metrics.h"
#include "platform/base/mutex.h"

namespace runtime {
namespace {

using metrics::Family;

struct QueueMetrics {
  Family& depth;
  Family& adds;
  Family& queue_duration;
  Family& work_duration;
  Family& retries;

  static QueueMetrics& Get() {
    static QueueMetrics* m = [] {
      auto& r = metrics::Global();
      auto buckets = metrics::ExponentialBuckets(10e-9, 10, 12);
      return new QueueMetrics{
          r.Add("workqueue_depth", "Current depth of workqueue", Family::Kind::kGauge, {"controller", "name"}),
          r.Add("workqueue_adds_total", "Total number of adds handled by workqueue", Family::Kind::kCounter,
                {"controller", "name"}),
          r.Add("workqueue_queue_duration_seconds", "How long in seconds an item stays in workqueue before being requested",
                Family::Kind::kHistogram, {"controller", "name"}, buckets),
          r.Add("workqueue_work_duration_seconds", "How long in seconds processing an item from workqueue takes.",
                Family::Kind::kHistogram, {"controller", "name"}, buckets),
          r.Add("workqueue_retries_total", "Total number of retries handled by workqueue", Family::Kind::kCounter,
                {"controller", "name"}),
      };
    }();
    return *m;
  }
};

double Seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// The delay doubles with each call since the last Forget. From a base of 5 ms it goes 5, 10, 20
// ms, reaches 655.36 s on the 18th call and stays at a cap of 1,000 s from the 19th.
SteadyClock::duration ItemExponentialFailureRateLimiter::When(const Request& item) {
  base::MutexLock lock(&mu_);
  int exp = failures_[item]++;
  double backoff = static_cast<double>(base_.count()) * std::pow(2.0, exp);
  // Capped while still a double: casting a value too large for the integer count would be
  // undefined.
  if (backoff > static_cast<double>(max_.count()) || std::isinf(backoff)) return max_;
  return SteadyClock::duration(static_cast<SteadyClock::rep>(backoff));
}

void ItemExponentialFailureRateLimiter::Forget(const Request& item) {
  base::MutexLock lock(&mu_);
  failures_.erase(item);
}

int ItemExponentialFailureRateLimiter::NumRequeues(const Request& item) {
  base::MutexLock lock(&mu_);
  auto it = failures_.find(item);
  return it == failures_.end() ? 0 : it->second;
}

// Each call books a token, so callers in a burst get later and later slots: at rate 10, a balance
// of 0 becomes -1 and waits 100 ms, the next -2 and 200 ms.
SteadyClock::duration BucketRateLimiter::When(const Request&) {
  base::MutexLock lock(&mu_);
  auto now = SteadyClock::now();
  tokens_ = std::min<double>(burst_, tokens_ + Seconds(now - last_) * rate_);
  last_ = now;
  tokens_ -= 1;  // reserve, possibly into debt
  if (tokens_ >= 0) return SteadyClock::duration::zero();
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(-tokens_ / rate_));
}

SteadyClock::duration MaxOfRateLimiter::When(const Request& item) {
  SteadyClock::duration longest = SteadyClock::duration::zero();
  // No early exit: each limiter must book this attempt, even one whose delay is not the longest.
  for (auto& l : limiters_) longest = std::max(longest, l->When(item));
  return longest;
}

void MaxOfRateLimiter::Forget(const Request& item) {
  for (auto& l : limiters_) l->Forget(item);
}

int MaxOfRateLimiter::NumRequeues(const Request& item) {
  int most = 0;
  for (auto& l : limiters_) most = std::max(most, l->NumRequeues(item));
  return most;
}

// A failing item backs off by itself, while the bucket holds retries of all items together to 10 a
// second once its burst is spent.
std::unique_ptr<RateLimiter> DefaultControllerRateLimiter() {
  std::vector<std::unique_ptr<RateLimiter>> limiters;
  limiters.push_back(std::make_unique<ItemExponentialFailureRateLimiter>(std::chrono::milliseconds(5), std::chrono::seconds(1000)));
  limiters.push_back(std::make_unique<BucketRateLimiter>(10.0, 100));
  return std::make_unique<MaxOfRateLimiter>(std::move(limiters));
}

WorkQueue::WorkQueue(std::string name, std::unique_ptr<RateLimiter> limiter, std::shared_ptr<base::Clock> clock)
    : name_(std::move(name)), limiter_(std::move(limiter)), clock_(clock ? std::move(clock) : base::RealClock()) {
  delay_thread_ = std::thread([this] { DelayLoop(); });
}

WorkQueue::~WorkQueue() {
  ShutDown();
  // DelayLoop uses the members, so it must end before they are destroyed.
  if (delay_thread_.joinable()) delay_thread_.join();
}

// The new sequence number makes an older entry of the item stale; DropStaleLocked discards that
// later, which saves searching the lane.
void WorkQueue::PushLocked(const Request& item, Lane lane) {
  const uint64_t seq = ++next_seq_;
  lanes_[static_cast<int>(lane)].push_back({item, seq});
  queued_[item] = {lane, seq};
}

// Clearing the front is enough for Get: a lane that is not empty afterwards starts with a live
// entry.
void WorkQueue::DropStaleLocked(Lane lane) {
  auto& entries = lanes_[static_cast<int>(lane)];
  while (!entries.empty()) {
    auto it = queued_.find(entries.front().item);
    if (it != queued_.end() && it->second.lane == lane && it->second.seq == entries.front().seq) return;
    entries.pop_front();
  }
}

void WorkQueue::AddLocked(const Request& item, Lane lane) {
  if (shutting_down_) return;
  if (auto d = dirty_.find(item); d != dirty_.end()) {
    // Already waiting (or to run again): a change moves it ahead, once.
    if (lane == Lane::kChange && d->second == Lane::kBulk) {
      d->second = Lane::kChange;
      // An item being processed has no live entry to move; Done will push it to the lane noted in
      // dirty_.
      if (queued_.contains(item)) PushLocked(item, Lane::kChange);
    }
    return;
  }
  if (!name_.empty()) QueueMetrics::Get().adds.CounterFor({name_, name_}).Inc();
  dirty_.emplace(item, lane);
  if (processing_.contains(item)) return;  // re-queued by Done
  PushLocked(item, lane);
  added_at_.emplace(item, SteadyClock::now());
  if (!name_.empty()) QueueMetrics::Get().depth.GaugeFor({name_, name_}).Set(static_cast<double>(queued_.size()));
  cv_.Signal();
}

void WorkQueue::Add(const Request& item) {
  base::MutexLock lock(&mu_);
  AddLocked(item, Lane::kChange);
}

void WorkQueue::AddBulk(const Request& item) {
  base::MutexLock lock(&mu_);
  AddLocked(item, Lane::kBulk);
}

// Keeps one pending time per item: if it is due in 10 s, a delay of 5 s replaces that and one of
// 20 s changes nothing. A delay of zero or less queues the item now and leaves its pending time in
// place.
void WorkQueue::AddAfter(const Request& item, SteadyClock::duration delay) {
  base::MutexLock lock(&mu_);
  if (shutting_down_) return;
  if (delay <= SteadyClock::duration::zero()) {
    AddLocked(item, Lane::kBulk);
    return;
  }
  auto when = clock_->SteadyNow() + delay;
  auto it = waiting_.find(item);
  if (it != waiting_.end()) {
    if (it->second <= when) return;  // the earlier time wins
    // The ordered entry is found by its old time, so it goes before that time is overwritten.
    waiting_by_time_.erase({it->second, item});
    it->second = when;
  } else {
    waiting_.emplace(item, when);
  }
  waiting_by_time_.insert({when, item});
  delay_cv_.Signal();
}

// The limiter books the attempt even when the queue is shut down and AddAfter drops the item.
void WorkQueue::AddRateLimited(const Request& item) {
  if (!name_.empty()) QueueMetrics::Get().retries.CounterFor({name_, name_}).Inc();
  AddAfter(item, limiter_->When(item));
}

void WorkQueue::Forget(const Request& item) { limiter_->Forget(item); }

int WorkQueue::NumRequeues(const Request& item) { return limiter_->NumRequeues(item); }

std::optional<Request> WorkQueue::Get() {
  base::MutexLock lock(&mu_);
  while (!(!queued_.empty() || shutting_down_)) cv_.Wait(&mu_);
  // Once shut down nothing more is handed out, even if items are still queued.
  if (queued_.empty() || shutting_down_) return std::nullopt;
  DropStaleLocked(Lane::kChange);
  DropStaleLocked(Lane::kBulk);
  auto& changes = lanes_[static_cast<int>(Lane::kChange)];
  auto& bulk = lanes_[static_cast<int>(Lane::kBulk)];
  Lane lane = Lane::kChange;
  // Bulk gets a turn after kChangesBeforeBulk changes taken while it waited, so steady changes
  // cannot starve it; the count restarts when bulk is served or has nothing waiting.
  if (changes.empty() || (!bulk.empty() && changes_in_a_row_ >= kChangesBeforeBulk)) lane = Lane::kBulk;
  changes_in_a_row_ = lane == Lane::kChange && !bulk.empty() ? changes_in_a_row_ + 1 : 0;
  auto& from = lanes_[static_cast<int>(lane)];
  Request item = std::move(from.front().item);
  from.pop_front();
  queued_.erase(item);
  // Leaving dirty_ here lets an add during processing count as new, for Done to queue again.
  dirty_.erase(item);
  processing_.insert(item);
  auto now = SteadyClock::now();
  if (auto it = added_at_.find(item); it != added_at_.end()) {
    if (!name_.empty()) QueueMetrics::Get().queue_duration.HistogramFor({name_, name_}).Observe(Seconds(now - it->second));
    added_at_.erase(it);
  }
  started_at_[item] = now;
  if (!name_.empty()) QueueMetrics::Get().depth.GaugeFor({name_, name_}).Set(static_cast<double>(queued_.size()));
  return item;
}

void WorkQueue::Done(const Request& item) {
  base::MutexLock lock(&mu_);
  processing_.erase(item);
  if (auto it = started_at_.find(item); it != started_at_.end()) {
    if (!name_.empty()) {
      QueueMetrics::Get().work_duration.HistogramFor({name_, name_}).Observe(Seconds(SteadyClock::now() - it->second));
    }
    started_at_.erase(it);
  }
  if (auto d = dirty_.find(item); d != dirty_.end() && !shutting_down_) {
    PushLocked(item, d->second);
    added_at_.emplace(item, SteadyClock::now());
    cv_.Signal();
  }
  // Wakes ShutDownWithDrain, which waits on the same condition variable as Get.
  if (processing_.empty()) cv_.SignalAll();
}

// Delayed items are dropped; queued ones still count in Len, though Get no longer returns them.
void WorkQueue::ShutDownLocked() {
  shutting_down_ = true;
  waiting_.clear();
  waiting_by_time_.clear();
  cv_.SignalAll();
  delay_cv_.SignalAll();
}

void WorkQueue::ShutDown() {
  base::MutexLock lock(&mu_);
  ShutDownLocked();
}

// Waits for items already handed out, not for queued ones. A worker calling it before its own Done
// would wait for ever.
void WorkQueue::ShutDownWithDrain() {
  base::MutexLock lock(&mu_);
  ShutDownLocked();
  while (!(processing_.empty())) cv_.Wait(&mu_);
}

bool WorkQueue::ShuttingDown() {
  base::MutexLock lock(&mu_);
  return shutting_down_;
}

size_t WorkQueue::Len() {
  base::MutexLock lock(&mu_);
  return queued_.size();
}

size_t WorkQueue::Delayed() {
  base::MutexLock lock(&mu_);
  return waiting_.size();
}

// Rechecks from the top after each wait, since an earlier item or a shutdown may have come
// meanwhile.
void WorkQueue::DelayLoop() {
  base::MutexLock lock(&mu_);
  while (!shutting_down_) {
    if (waiting_by_time_.empty()) {
      delay_cv_.Wait(&mu_);
      continue;
    }
    const auto due = waiting_by_time_.begin()->first;  // a copy: the set changes while waiting
    if (clock_->SteadyNow() < due) {
      clock_->WaitUntil(&mu_, &delay_cv_, due);
      continue;
    }
    Request item = waiting_by_time_.begin()->second;
    waiting_by_time_.erase(waiting_by_time_.begin());
    waiting_.erase(item);
    AddLocked(item, Lane::kBulk);
  }
}

}  // namespace runtime
