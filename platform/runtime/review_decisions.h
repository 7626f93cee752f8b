// What the metrics endpoint spends on the API server for its callers: decisions of one kind of
// review (TokenReview, SubjectAccessReview) cached by key, and the budget that pays for the
// reviews the cache cannot answer.
//
// Anyone who reaches the port can send a bearer token, so without a budget every made-up token
// costs the API server one TokenReview (a probe with 16 connections made about 1,700 a second).
// The rules, per kind of review:
//
// - Answers are cached by key (a digest of the token, or the access question; never a token) for
//   `ttl`, positive and negative alike, and a failed review for `error_ttl`; a cached answer, or a
//   review of the same key already in progress, costs nothing more.
// - Every other review is paid from a token bucket (`rate` a second, up to `burst` at once). A
//   request the bucket cannot pay is refused at once, without a review: the caller answers 429
//   with the time until the bucket has a review again. Refusals are counted and logged sampled
//   (RefusalLog), never with the key.
// - Keys answered positively within `reserve_window` ("trusted" keys) pay first from a reserve of
//   their own (`reserve_rate`, `reserve_burst`) and then from the bucket. Only a review that said
//   yes makes a key trusted, so a caller without a valid token cannot spend the reserve, however
//   many tokens it tries: a scraper whose answer has expired is reviewed again from the reserve
//   while a flood of made-up tokens empties the bucket. A negative answer takes the trust away (a
//   revoked token spends the reserve once); a failed review leaves it.
// - Memory stays bounded and a flood cannot flush a scraper's answer: answers other than yes are
//   at most `max_entries` (the oldest goes first), trusted keys (with their positive answers) at
//   most `max_trusted` (the least recently confirmed goes first). Only a valid token makes a
//   trusted key, and at most `rate + reserve_rate` a second.
//
// What it does not do: a token never answered positively before (a new scraper, or a scraper's
// rotated token) competes with a flood for the bucket, and gets through only when one of its
// requests finds a review in it; it is served in full once the flood ends. A caller that has a
// valid token is not this budget's concern (it may scrape anyway).
//
// Thread safety: TokenBucket is not thread-safe (its owner keeps it under its own lock);
// Decisions and RefusalLog may be used from any thread, and run no callback under their lock.
#ifndef PLATFORM_RUNTIME_REVIEW_DECISIONS_H_
#define PLATFORM_RUNTIME_REVIEW_DECISIONS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "platform/base/clock.h"
#include "platform/base/mutex.h"
#include "platform/log/logger.h"

namespace runtime {

// A token bucket as a cell-rate algorithm in whole nanoseconds: `rate` takes a second on average,
// at most `burst` at once; starts full. A bucket with no rate or no burst never pays.
class TokenBucket {
 public:
  TokenBucket(double rate, int burst, base::SteadyTime now);

  // Takes one if the bucket has one at `now`.
  bool TryTake(base::SteadyTime now);
  // Time from `now` until TryTake would succeed: zero when it would now, max() when never.
  std::chrono::nanoseconds Wait(base::SteadyTime now) const;

 private:
  std::chrono::nanoseconds interval_{0};   // between two takes at the sustained rate
  std::chrono::nanoseconds tolerance_{0};  // (burst - 1) intervals
  bool never_ = false;
  base::SteadyTime next_;                  // when the bucket would be empty again at the sustained rate
};

// The limits of one kind of review (see the file comment).
struct ReviewLimits {
  std::chrono::nanoseconds ttl = std::chrono::seconds(10);
  std::chrono::nanoseconds error_ttl = std::chrono::seconds(1);
  double rate = 10;
  int burst = 20;
  double reserve_rate = 1;
  int reserve_burst = 10;
  std::chrono::nanoseconds reserve_window = std::chrono::hours(1);
  size_t max_entries = 10000;
  size_t max_trusted = 1000;
};

// Decisions of one kind, by key, with the budget of their reviews. While a review runs, later
// askers for the same key wait for its answer rather than start their own.
template <typename T>
class Decisions {
 public:
  using Result = absl::StatusOr<T>;
  using Done = std::function<void(const Result&)>;

  enum class Outcome {
    kAnswered,  // from the cache: done has run
    kJoined,    // a review of the key is in progress: done runs when it finishes
    kReview,    // paid from the budget: the caller runs the review and Finishes it (done waits)
    kRefused,   // over the budget: done never runs; answer 429
  };
  struct Admission {
    Outcome outcome;
    std::chrono::nanoseconds retry_after{0};  // kRefused: until the budget could pay for this key
  };
  struct Sizes {
    size_t entries = 0;  // cached answers, positive or not
    size_t trusted = 0;  // keys that may spend the reserve
  };

  // `positive` tells a yes from a no among answers (failed reviews are neither).
  Decisions(ReviewLimits limits, std::function<bool(const T&)> positive, std::shared_ptr<base::Clock> clock)
      : limits_(limits),
        positive_(std::move(positive)),
        clock_(clock ? std::move(clock) : base::RealClock()),
        bucket_(limits.rate, limits.burst, clock_->SteadyNow()),
        reserve_(limits.reserve_rate, limits.reserve_burst, clock_->SteadyNow()) {}

  Admission Ask(const std::string& key, Done done) {
    std::optional<Result> cached;
    {
      base::MutexLock lock(&mu_);
      const base::SteadyTime now = clock_->SteadyNow();
      ForgetStaleTrust(now);
      auto it = entries_.find(key);
      if (it != entries_.end() && it->second.expires > now) {
        cached = it->second.result;
      } else {
        if (auto w = waiting_.find(key); w != waiting_.end()) {
          w->second.push_back(std::move(done));
          return {Outcome::kJoined};
        }
        if (it != entries_.end()) EraseEntry(it);
        const bool trusted = trusted_.contains(key);
        if ((trusted && reserve_.TryTake(now)) || bucket_.TryTake(now)) {
          waiting_[key].push_back(std::move(done));
          return {Outcome::kReview};
        }
        std::chrono::nanoseconds wait = bucket_.Wait(now);
        if (trusted) wait = std::min(wait, reserve_.Wait(now));
        return {Outcome::kRefused, wait};
      }
    }
    done(*cached);
    return {Outcome::kAnswered};
  }

  // The review of key ended: caches its result and answers every asker waiting for it.
  void Finish(const std::string& key, Result result) {
    const bool answered = result.ok();
    const bool positive = answered && positive_(*result);
    std::vector<Done> waiters;
    {
      base::MutexLock lock(&mu_);
      const base::SteadyTime now = clock_->SteadyNow();
      ForgetStaleTrust(now);
      if (auto it = entries_.find(key); it != entries_.end()) EraseEntry(it);
      if (positive && limits_.max_trusted > 0) {
        Trust(key, now);
        entries_.emplace(key, Entry{now + limits_.ttl, result, true, others_.end()});
      } else {
        if (answered && !positive) Distrust(key);
        CacheOther(key, Entry{now + (answered ? limits_.ttl : limits_.error_ttl), result, false, others_.end()}, now);
      }
      if (auto w = waiting_.find(key); w != waiting_.end()) {
        waiters = std::move(w->second);
        waiting_.erase(w);
      }
    }
    for (auto& done : waiters) done(result);
  }

  Sizes sizes() const {
    base::MutexLock lock(&mu_);
    return {entries_.size(), trusted_.size()};
  }

 private:
  using Order = std::list<std::string>;

  struct Entry {
    base::SteadyTime expires;
    Result result;
    bool positive;
    Order::iterator order;  // in others_ (answers other than yes); others_.end() for a yes
  };
  struct Trusted {
    base::SteadyTime confirmed;
    Order::iterator order;  // in trusted_order_
  };

  void EraseEntry(typename std::unordered_map<std::string, Entry>::iterator it) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (!it->second.positive) others_.erase(it->second.order);
    entries_.erase(it);
  }

  void CacheOther(const std::string& key, Entry entry, base::SteadyTime now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (limits_.max_entries == 0) return;
    // Oldest first: drop those that have expired, then as many as the bound needs.
    while (!others_.empty()) {
      auto oldest = entries_.find(others_.front());
      if (oldest->second.expires > now && others_.size() < limits_.max_entries) break;
      EraseEntry(oldest);
    }
    entry.order = others_.insert(others_.end(), key);
    entries_.emplace(key, std::move(entry));
  }

  void Trust(const std::string& key, base::SteadyTime now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (limits_.max_trusted == 0) return;
    if (auto t = trusted_.find(key); t != trusted_.end()) {
      trusted_order_.splice(trusted_order_.end(), trusted_order_, t->second.order);
      t->second.confirmed = now;
      return;
    }
    while (trusted_.size() >= limits_.max_trusted) Distrust(trusted_order_.front());  // by value: it goes
    trusted_.emplace(key, Trusted{now, trusted_order_.insert(trusted_order_.end(), key)});
  }

  // Takes the key's trust away, and its positive answer with it.
  void Distrust(std::string key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto t = trusted_.find(key);
    if (t == trusted_.end()) return;
    if (auto e = entries_.find(key); e != entries_.end() && e->second.positive) EraseEntry(e);
    trusted_order_.erase(t->second.order);
    trusted_.erase(t);
  }

  void ForgetStaleTrust(base::SteadyTime now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    while (!trusted_order_.empty()) {
      auto t = trusted_.find(trusted_order_.front());
      if (now - t->second.confirmed < limits_.reserve_window) break;
      Distrust(t->first);
    }
  }

  // ---- constant after construction ----
  const ReviewLimits limits_;
  const std::function<bool(const T&)> positive_;
  const std::shared_ptr<base::Clock> clock_;

  // ---- state below is protected by mu_ ----
  mutable base::Mutex mu_;
  TokenBucket bucket_ ABSL_GUARDED_BY(mu_);
  TokenBucket reserve_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<std::string, Entry> entries_ ABSL_GUARDED_BY(mu_);
  Order others_ ABSL_GUARDED_BY(mu_);  // keys of entries that are not a yes, oldest first
  std::unordered_map<std::string, Trusted> trusted_ ABSL_GUARDED_BY(mu_);
  Order trusted_order_ ABSL_GUARDED_BY(mu_);  // least recently confirmed first
  std::unordered_map<std::string, std::vector<Done>> waiting_ ABSL_GUARDED_BY(mu_);
};

// Requests refused for want of budget, logged sampled so that an operator sees an attack without
// a line per request: the first refusal after a quiet `interval` at once, the rest as at most one
// line per `interval` with the count refused since the previous line (a timer on the clock writes
// the last one when refusals stop). Lines name the kind of review, never a key.
class RefusalLog {
 public:
  static constexpr char kMessage[] = "Refusing metrics requests over the review budget";

  RefusalLog(logging::Logger logger, std::string review, std::chrono::nanoseconds interval,
             std::shared_ptr<base::Clock> clock);
  ~RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  void Refused();

 private:
  struct State;
  static void Flush(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;  // shared with the timer, which holds it weakly
};

}  // namespace runtime

#endif  // PLATFORM_RUNTIME_REVIEW_DECISIONS_H_
