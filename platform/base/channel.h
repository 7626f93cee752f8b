// An unbuffered rendezvous channel: Send blocks until a receiver has taken the value.
//
// Several senders may wait at once; receivers take their values in arrival order. Both sides
// give up when their Context is done. Close wakes everyone: waiting senders fail, receivers drain
// nothing (an unbuffered channel holds no values once its senders are gone) and fail.
//
// Thread safety: every operation may be called from any thread.
#ifndef PLATFORM_BASE_CHANNEL_H_
#define PLATFORM_BASE_CHANNEL_H_

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/base/context.h"
#include "platform/base/mutex.h"

namespace base {

template <typename T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Returns OK once a receiver took the value; the context's error if it ended first;
  // FailedPrecondition("send on closed channel") after Close.
  absl::Status Send(const Context& ctx, T value) {
    auto offer = std::make_shared<Offer>(std::move(value));
    CancelRegistration wake = ctx.OnCancel([this] { WakeAll(); });
    base::MutexLock lock(&mu_);
    if (closed_) return absl::FailedPreconditionError("send on closed channel");
    offers_.push_back(offer);
    receivers_cv_.Signal();
    while (!(offer->taken || closed_ || ctx.Done())) senders_cv_.Wait(&mu_);
    if (offer->taken) return absl::OkStatus();
    std::erase(offers_, offer);
    if (closed_) return absl::FailedPreconditionError("send on closed channel");
    return ctx.Err();
  }

  // The next value sent; the context's error if it ended first; FailedPrecondition("channel
  // closed") once closed.
  absl::StatusOr<T> Receive(const Context& ctx) {
    CancelRegistration wake = ctx.OnCancel([this] { WakeAll(); });
    base::MutexLock lock(&mu_);
    while (!(!offers_.empty() || closed_ || ctx.Done())) receivers_cv_.Wait(&mu_);
    if (!offers_.empty()) {
      std::shared_ptr<Offer> offer = offers_.front();
      offers_.pop_front();
      offer->taken = true;
      senders_cv_.SignalAll();
      return std::move(offer->value);
    }
    if (closed_) return absl::FailedPreconditionError("channel closed");
    return ctx.Err();
  }

  void Close() {
    base::MutexLock lock(&mu_);
    closed_ = true;
    senders_cv_.SignalAll();
    receivers_cv_.SignalAll();
  }

 private:
  struct Offer {
    explicit Offer(T v) : value(std::move(v)) {}
    T value;
    bool taken = false;
  };

  void WakeAll() {
    base::MutexLock lock(&mu_);
    senders_cv_.SignalAll();
    receivers_cv_.SignalAll();
  }

  base::Mutex mu_;
  base::CondVar senders_cv_;
  base::CondVar receivers_cv_;
  std::deque<std::shared_ptr<Offer>> offers_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace base

#endif  // PLATFORM_BASE_CHANNEL_H_
