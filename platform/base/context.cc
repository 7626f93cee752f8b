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
  std::shared_ptr<std::atomic<int>> reason = std::make_shared<std::atomic<int>>(kLive);
  std::optional<Context::Clock::time_point> deadline;
  std::shared_ptr<ContextState> parent;  // for value lookup; keeps ancestors alive
  const void* key = nullptr;
  std::any value;
  // Forwards the parent's cancellation; destroyed (deregistered) with this state.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;
  uint64_t timer_id = 0;

  explicit ContextState(std::stop_source s) : source(std::move(s)) {}
  ContextState() = default;
  ~ContextState();

  void Cancel(int why) {
    int expected = kLive;
    if (reason->compare_exchange_strong(expected, why)) source.request_stop();
  }
};

namespace {

// One thread for every deadline in the process: contexts are cancelled when their time comes.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: outlives static teardown
    return *timer;
  }

  uint64_t Add(Context::Clock::time_point when, std::weak_ptr<ContextState> state) {
    base::MutexLock lock(&mu_);
    uint64_t id = ++next_id_;
    bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(std::make_pair(when, id), std::move(state));
    if (earliest) cv_.Signal();
    return id;
  }

  void Remove(Context::Clock::time_point when, uint64_t id) {
    base::MutexLock lock(&mu_);
    entries_.erase(std::make_pair(when, id));
  }

 private:
  DeadlineTimer() { std::thread([this] { Run(); }).detach(); }

  void Run() {
    base::MutexLock lock(&mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.Wait(&mu_);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be erased while the lock is released inside wait_until.
      const Context::Clock::time_point due = first->first.first;
      if (Context::Clock::now() < due) {
        cv_.WaitUntil(&mu_, due);
        continue;
      }
      std::shared_ptr<ContextState> state = first->second.lock();
      entries_.erase(first);
      if (state) {
        mu_.Unlock();
        state->Cancel(kDeadline);
        state.reset();  // may run ~ContextState, which takes mu_
        mu_.Lock();
      }
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::map<std::pair<Context::Clock::time_point, uint64_t>, std::weak_ptr<ContextState>> entries_ ABSL_GUARDED_BY(mu_);
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace

ContextState::~ContextState() {
  if (timer_id != 0) DeadlineTimer::Get().Remove(*deadline, timer_id);
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(kCanceled);
}

absl::Status ContextCanceledError() { return absl::CancelledError("context canceled"); }
absl::Status DeadlineExceededError() { return absl::DeadlineExceededError("context deadline exceeded"); }

Context Context::Background() {
  static const auto* root = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
  return Context(*root);
}

namespace {
std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent) {
  auto child = std::make_shared<ContextState>();
  child->parent = parent;
  child->deadline = parent->deadline;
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
  CancelFunc cancel;
  auto state = NewChild(parent.state_);
  cancel.state_ = state;
  if (!state->deadline || deadline < *state->deadline) {
    state->deadline = deadline;
    if (Clock::now() >= deadline) {
      state->Cancel(kDeadline);
    } else {
      state->timer_id = DeadlineTimer::Get().Add(deadline, state);
    }
  }
  return {Context(state), cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithValue(const Context& parent, const void* key, std::any value) {
  // Shares the parent's stop state and reason: a value context is done exactly when its parent is.
  auto state = std::make_shared<ContextState>(parent.state_->source);
  state->reason = parent.state_->reason;
  state->deadline = parent.state_->deadline;
  state->parent = parent.state_;
  state->key = key;
  state->value = std::move(value);
  return Context(state);
}

bool Context::Done() const {
  if (state_->source.stop_requested()) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

absl::Status Context::Err() const {
  int why = state_->reason->load();
  if (why == kCanceled) return ContextCanceledError();
  if (why == kDeadline) return DeadlineExceededError();
  if (state_->deadline && Clock::now() >= *state_->deadline) return DeadlineExceededError();
  return absl::OkStatus();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

Context::Clock::duration Context::Remaining(Clock::duration fallback) const {
  if (!state_->deadline) return fallback;
  auto left = *state_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::Sleep(Clock::duration d) const {
  if (Done()) return false;
  // A private mutex only for the stop-token-aware wait; nothing is shared under it.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = state_->source.get_token();
  cv.wait_for(lock, token, d, [] { return false; });
  return !Done();
}

void Context::Wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = state_->source.get_token();
  cv.wait(lock, token, [] { return false; });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  CancelRegistration reg;
  reg.callback_ = std::make_unique<std::stop_callback<std::function<void()>>>(state_->source.get_token(), std::move(fn));
  return reg;
}

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

const std::any* Context::Value(const void* key) const {
  for (const ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key && s->key != nullptr) return &s->value;
  }
  return nullptr;
}

}  // namespace base
