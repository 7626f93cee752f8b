// Kubernetes Events about objects, as `kubectl describe` shows them, recorded the way the
// standard Go recorder does so that a controller that retries every 30 seconds does not flood
// the API server:
//
//   - correlation: an event equal to one recorded before (same object, type, reason and message,
//     within `aggregation_window`) raises that Event's count and lastTimestamp with a PATCH
//     instead of creating another object;
//   - spam filter: a token bucket per object (burst 25, one token back every 5 minutes) drops
//     what exceeds it, repeats included;
//   - messages longer than 1024 bytes are cut as Kubernetes does (" ..." marks the cut);
//   - recording never blocks the caller: events wait in a bounded queue for one writer thread,
//     and an event that finds the queue full is dropped and counted.
//
// Thread safety: Event may be called from any thread; Start and Stop from one thread.
#ifndef PLATFORM_RUNTIME_EVENT_RECORDER_H_
#define PLATFORM_RUNTIME_EVENT_RECORDER_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/mutex.h"
#include "platform/kube/client.h"

namespace runtime {

inline constexpr char kEventTypeNormal[] = "Normal";
inline constexpr char kEventTypeWarning[] = "Warning";

// The longest message an Event keeps, and how a longer one is cut (Kubernetes' own rule, but never
// inside a UTF-8 character).
inline constexpr size_t kMaxEventMessageBytes = 1024;
std::string TruncateEventMessage(std::string message);

class EventRecorder {
 public:
  virtual ~EventRecorder() = default;
  // `object` is the object the event is about (its apiVersion, kind, namespace, name, uid and
  // resourceVersion are read); type is kEventTypeNormal or kEventTypeWarning. Never blocks.
  virtual void Event(const nlohmann::json& object, const std::string& type, const std::string& reason,
                     const std::string& message) = 0;
};

struct EventRecorderOptions {
  std::string component;  // source.component and reportingComponent
  std::string host;       // source.host and reportingInstance (the pod name, usually)
  size_t queue_size = 1000;
  int burst = 25;
  std::chrono::seconds refill_interval{300};
  // Beyond this, an equal event starts a new object: the API server has dropped the old one by
  // then (events live an hour by default).
  std::chrono::seconds aggregation_window{3600};
  size_t correlation_cache_size = 4096;
  std::shared_ptr<base::Clock> clock;  // default: the real clock
  std::chrono::milliseconds write_timeout{10'000};
  // A failed write is tried again this often before the event is given up.
  int write_attempts = 3;
  std::chrono::milliseconds retry_delay{1000};
};

// What happened to the events offered so far.
struct EventRecorderStats {
  uint64_t created = 0;       // new Event objects
  uint64_t patched = 0;       // count raised on an existing one
  uint64_t rate_limited = 0;  // dropped by the per-object spam filter
  uint64_t queue_full = 0;    // dropped because the writer was behind
  uint64_t failed = 0;        // the API server refused or never answered
  // What the writer holds now: events it may still raise the count of, and objects whose spam
  // filter bucket is not yet full again. Both drain once events stop.
  uint64_t correlated_held = 0;
  uint64_t buckets_held = 0;
};

// Writes core/v1 Events to the API server through `client`.
class ApiServerEventRecorder : public EventRecorder {
 public:
  ApiServerEventRecorder(kube::Client client, EventRecorderOptions options);
  ~ApiServerEventRecorder() override;

  void Event(const nlohmann::json& object, const std::string& type, const std::string& reason,
             const std::string& message) override;

  // Starts the writer; events offered before wait in the queue. Stop ends it (queued events are
  // dropped; one being written is abandoned within the write timeout).
  void Start();
  void Stop();

  // Waits until every event offered so far has been written or dropped, or ctx ends.
  bool Flush(const base::Context& ctx);
  EventRecorderStats Stats() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Keeps what it is given, for unit tests of code that records events.
class FakeEventRecorder : public EventRecorder {
 public:
  struct Recorded {
    nlohmann::json object;
    std::string type;
    std::string reason;
    std::string message;
  };
  void Event(const nlohmann::json& object, const std::string& type, const std::string& reason,
             const std::string& message) override;
  std::vector<Recorded> Events() const;
  // "Type Reason Message" lines, as the Go fake recorder renders them.
  std::vector<std::string> Lines() const;

 private:
  mutable base::Mutex mu_;
  std::vector<Recorded> events_ ABSL_GUARDED_BY(mu_);
};

}  // namespace runtime

#endif  // PLATFORM_RUNTIME_EVENT_RECORDER_H_
