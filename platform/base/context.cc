/*
 * Implements contexts as handles to shared state that holds a stop source, the reason it ended, an
 * optional deadline and a link to the parent. Cancellation travels down through stop callbacks
 * registered on the parent's token, and deadlines arrive as clock timers that cancel the state.
 * Both refer to the state weakly, so neither keeps an unused context alive. The blocking calls
 * wait on the stop token, while Done and Err also consult the clock.
 */
#include "platform/base/context.h"
#include "platform/base/mutex.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace base {

namespace {
enum Reason : int { kLive = 0, kCanceled = 1, kDeadline = 2 };
}  // namespace

struct ContextState {
  std::stop_source source;
  // Held by pointer so that value contexts can share it with their parent and a child's callback
  // can read the parent's reason.
  std::shared_ptr<std::atomic<int>> reason = std::make_shared<std::atomic<int>>(kLive);
  std::optional<Context::Clock::time_point> deadline;
  std::shared_ptr<Clock> clock = RealClock();  // the clock `deadline` is measured on
  std::shared_ptr<ContextState> parent;  // for value lookup; keeps ancestors alive
  const void* key = nullptr;
  std::any value;
  // Forwards the parent's cancellation; destroyed (deregistered) with this state.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;
  // 0 means there is no timer to cancel; AddTimer also returns 0 when the function has already
  // run.
  uint64_t timer_id = 0;

  explicit ContextState(std::stop_source s) : source(std::move(s)) {}
  ContextState() = default;
  ~ContextState();

  // The first reason wins: a cancel that follows a passed deadline finds kDeadline, changes
  // nothing, and Err keeps reporting the deadline. The reason is stored before the stop is
  // requested because the callbacks that the request runs, and waiters it wakes, read it.
  void Cancel(int why) {
    int expected = kLive;
    if (reason->compare_exchange_strong(expected, why)) source.request_stop();
  }
};

ContextState::~ContextState() {
  // Otherwise the clock would hold the entry until the deadline, however far off that is.
  if (timer_id != 0) clock->CancelTimer(timer_id);
}

void CancelFunc::operator()() const {
  // A default-constructed CancelFunc has no state, and calling it does nothing.
  if (state_) state_->Cancel(kCanceled);
}

absl::Status ContextCanceledError() { return absl::CancelledError("context canceled"); }
absl::Status DeadlineExceededError() { return absl::DeadlineExceededError("context deadline exceeded"); }

Context Context::Background() {
  // Deliberately leaked, so the root stays usable while other static objects are being destroyed.
  static const auto* root = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
  return Context(*root);
}

namespace {
// Creates a child that inherits deadline and clock and is cancelled with its parent's reason. If
// the parent has already stopped, the stop_callback constructor runs the function at once and the
// child is returned cancelled.
std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent) {
  auto child = std::make_shared<ContextState>();
  child->parent = parent;
  child->deadline = parent->deadline;
  child->clock = parent->clock;
  // The child owns this callback, so a strong pointer in it would form a cycle and the state would
  // never be freed.
  std::weak_ptr<ContextState> weak = child;
  std::shared_ptr<std::atomic<int>> parent_reason = parent->reason;
  child->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
      parent->source.get_token(), std::function<void()>([weak, parent_reason] {
        if (auto c = weak.lock()) c->Cancel(parent_reason->load());
      }));
  return child;
}
}  // namespace

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  CancelFunc cancel;
  cancel.state_ = NewChild(parent.state_);
  return {Context(cancel.state_), cancel};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  return WithDeadline(parent, deadline, RealClock());
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline,
                                                     std::shared_ptr<base::Clock> clock) {
  CancelFunc cancel;
  auto state = NewChild(parent.state_);
  cancel.state_ = state;
  if (!clock) clock = RealClock();
  if (clock != state->clock) {
    // Times on two clocks do not compare: the parent's deadline reaches this child only as the
    // parent's cancellation.
    state->clock = std::move(clock);
    state->deadline.reset();
  }
  // A deadline no earlier than the inherited one is ignored and needs no timer: under a parent
  // with 1s left, a request for 5s keeps the parent's deadline, whose cancellation arrives through
  // the link, while one for 500ms sets its own.
  if (!state->deadline || deadline < *state->deadline) {
    state->deadline = deadline;
    if (state->clock->SteadyNow() >= deadline) {
      state->Cancel(kDeadline);
    } else {
      // Weak, so a pending timer does not prolong the context's life; the destructor removes the
      // timer.
      std::weak_ptr<ContextState> weak = state;
      state->timer_id = state->clock->AddTimer(deadline, [weak] {
        if (auto s = weak.lock()) s->Cancel(kDeadline);
      });
    }
  }
  return {Context(state), cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithTimeout(parent, timeout, RealClock());
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout,
                                                    std::shared_ptr<base::Clock> clock) {
  // WithDeadline replaces a null clock too, but this function reads the clock before getting
  // there.
  if (!clock) clock = RealClock();
  Clock::time_point deadline = clock->SteadyNow() + timeout;
  return WithDeadline(parent, deadline, std::move(clock));
}

Context Context::WithValue(const Context& parent, const void* key, std::any value) {
  // Shares the parent's stop state and reason: a value context is done exactly when its parent is.
  auto state = std::make_shared<ContextState>(parent.state_->source);
  state->reason = parent.state_->reason;
  state->deadline = parent.state_->deadline;
  state->clock = parent.state_->clock;
  // More than a lookup path: the parent's state owns the timer and the link to its own parent, so
  // it must live on for cancellation to reach this context. timer_id stays 0 here, so the parent's
  // timer is not cancelled when this state goes.
  state->parent = parent.state_;
  state->key = key;
  state->value = std::move(value);
  return Context(state);
}

bool Context::Done() const {
  if (state_->source.stop_requested()) return true;
  // The timer may fire a little late, so a passed deadline counts as done even before the stop is
  // requested.
  return state_->deadline && state_->clock->SteadyNow() >= *state_->deadline;
}

absl::Status Context::Err() const {
  // The recorded reason takes precedence over the clock: a context cancelled at 1s with a deadline
  // at 2s still reports cancellation at 3s.
  int why = state_->reason->load();
  if (why == kCanceled) return ContextCanceledError();
  if (why == kDeadline) return DeadlineExceededError();
  if (state_->deadline && state_->clock->SteadyNow() >= *state_->deadline) return DeadlineExceededError();
  return absl::OkStatus();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

Context::Clock::duration Context::Remaining(Clock::duration fallback) const {
  if (!state_->deadline) return fallback;
  auto left = *state_->deadline - state_->clock->SteadyNow();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::Sleep(Clock::duration d) const {
  if (Done()) return false;
  // A private mutex only for the stop-token-aware wait; nothing is shared under it.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = state_->source.get_token();
  // The predicate is always false, so spurious wake-ups go back to waiting and just a stop request
  // or the elapsed time ends this.
  cv.wait_for(lock, token, d, [] { return false; });
  return !Done();
}

bool Context::Sleep(Clock::duration d, const base::Clock& clock) const {
  if (&clock == RealClock().get()) return Sleep(d);  // the standard library's wait needs no callback
  if (Done()) return false;
  // A private mutex only for this wait; nothing is shared under it.
  base::Mutex mu;
  // Both are declared before the callback so that they outlive it: its destructor waits for a run
  // in progress on another thread, which still uses them.
  base::CondVar cv;
  // Registered before mu is taken: on a context already cancelled it runs at once, here, and
  // takes mu. Taking mu before signalling means the wake-up cannot fall between the loop's
  // check and its wait.
  std::stop_callback wake(state_->source.get_token(), [&mu, &cv] {
    base::MutexLock lock(&mu);
    cv.SignalAll();
  });
  // Fixed once, so early returns from WaitUntil do not lengthen the sleep. FakeClock's wait comes
  // back after about 20ms of real time even when nothing has moved.
  const Clock::time_point end = clock.SteadyNow() + d;
  {
    base::MutexLock lock(&mu);
    while (!state_->source.stop_requested() && clock.SteadyNow() < end) clock.WaitUntil(&mu, &cv, end);
  }
  return !Done();
}

void Context::Wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = state_->source.get_token();
  // Just a stop request ends this wait, so a deadline wakes it through its timer. On the root
  // context it blocks forever.
  cv.wait(lock, token, [] { return false; });
}

// fn may run inside this call, and destroying the registration waits for a run on another thread.
// A caller must therefore hold no lock that fn takes at either moment; Channel registers before
// locking and releases its lock first.
CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  CancelRegistration reg;
  reg.callback_ = std::make_unique<std::stop_callback<std::function<void()>>>(state_->source.get_token(), std::move(fn));
  return reg;
}

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

const std::any* Context::Value(const void* key) const {
  for (const ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    // Walking outward from this state lets a child's value hide an ancestor's under the same key.
    // States without a value have a null key, so a null lookup must not match them.
    if (s->key == key && s->key != nullptr) return &s->value;
  }
  return nullptr;
}

}  // namespace base
