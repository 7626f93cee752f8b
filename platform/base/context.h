// Context: cancellation, deadline and request-scoped values for every blocking call.
//
// A Context is a cheap, copyable handle to shared state. Cancelling a parent cancels every child;
// a child's own cancellation never reaches its parent. A deadline cancels the context when it
// passes (a timer of its clock fires it), so code waiting on Done() or an OnCancel callback wakes
// up in time without polling.
//
// Deadlines are measured on the real monotonic clock unless WithDeadline/WithTimeout is given a
// base::Clock: a fake clock's deadline passes when the fake is advanced past it, and children
// without a deadline of their own measure on their parent's clock. A child given a deadline on
// another clock than its parent's reports and measures only its own (Deadline, Remaining);
// the parent's still ends it, through cancellation.
//
// Thread safety: all operations may be called from any thread at once.
#ifndef PLATFORM_BASE_CONTEXT_H_
#define PLATFORM_BASE_CONTEXT_H_

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "absl/status/status.h"
#include "platform/base/clock.h"

namespace base {

class Context;

// Cancels the context it came with; idempotent; safe to call from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  std::shared_ptr<struct ContextState> state_;
};

// RAII registration of a cancellation callback; deregisters on destruction. The callback runs at
// most once, on the thread that cancels (or at once in OnCancel if already cancelled). After the
// destructor returns the callback is not running and will not run.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&&) noexcept = default;

 private:
  friend class Context;
  std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline, no values.
  static Context Background();

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
  // The same with the deadline on `clock`'s monotonic time (base::Clock::SteadyNow).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline,
                                                     std::shared_ptr<base::Clock> clock);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout,
                                                    std::shared_ptr<base::Clock> clock);
  // A child that carries one more value under `key` (compare keys by address).
  static Context WithValue(const Context& parent, const void* key, std::any value);

  // True once cancelled or past the deadline.
  bool Done() const;
  // OK while live; Cancelled("context canceled") or DeadlineExceeded("context deadline exceeded").
  absl::Status Err() const;
  // The earliest deadline of this context and its ancestors (on this context's clock).
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline, or `fallback` when there is none; never negative.
  Clock::duration Remaining(Clock::duration fallback) const;

  // Blocks up to `d` of real time; returns false early when the context is done (true: the full
  // time passed).
  bool Sleep(Clock::duration d) const;
  // The same with `d` measured on `clock`, so a fake clock's advance ends it.
  bool Sleep(Clock::duration d, const base::Clock& clock) const;
  // Blocks until done.
  void Wait() const;

  // Runs fn when the context is cancelled (at once, on this thread, if it already is).
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;
  std::stop_token StopToken() const;

  // The value stored under key by this context or the nearest ancestor, if any.
  const std::any* Value(const void* key) const;
  template <typename T>
  const T* ValueAs(const void* key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

 private:
  explicit Context(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<ContextState> state_;
};

// The error texts Go uses, so wrapped messages read the same.
absl::Status ContextCanceledError();
absl::Status DeadlineExceededError();

}  // namespace base

#endif  // PLATFORM_BASE_CONTEXT_H_
