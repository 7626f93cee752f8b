// An informer keeps a local copy of one kind of object in step with the API server: list, then
// watch from the list's resourceVersion, and tell handlers about every change.
//
//   - watches ask for bookmarks and end after a random 5-10 minutes, then resume from the last
//     resourceVersion seen;
//   - "410 Gone" / an expired resourceVersion makes it list again and deliver the difference to
//     handlers (deletes included);
//   - failures back off 800 ms doubling to 30 s with jitter; the back-off resets after 2 minutes
//     of health;
//   - a watch that goes silent for longer than its timeout plus a margin is abandoned;
//   - objects that lack a name are logged and skipped.
// Objects are transformed (to trim what is kept) before they are stored, then never change.
// The store keeps each object in its compact serialised form (a parsed JSON tree costs about five
// times its text) and hands readers a freshly parsed, immutable copy: memory stays close to the
// size of the cached JSON at the price of a parse per read.
//
// Thread safety: every public operation may be called from any thread. Handlers run on the
// informer's own thread, one event at a time, in order.
#ifndef PLATFORM_RUNTIME_INFORMER_H_
#define PLATFORM_RUNTIME_INFORMER_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/log/logger.h"
#include "platform/runtime/events.h"
#include "platform/runtime/object_store.h"
#include "platform/base/mutex.h"

namespace runtime {

struct ListResult {
  std::vector<nlohmann::json> items;
  std::string resource_version;
};

struct WatchEvent {
  enum class Type { kAdded, kModified, kDeleted, kBookmark, kError };
  Type type = Type::kAdded;
  nlohmann::json object;
};

class WatchStream {
 public:
  virtual ~WatchStream() = default;
  // The next event; nullopt when the server ended the stream cleanly.
  virtual absl::StatusOr<std::optional<WatchEvent>> Next(const base::Context& ctx) = 0;
};

// How an informer reaches the API server for its kind (restrictions such as namespace and label
// selector are part of the implementation).
class ListerWatcher {
 public:
  virtual ~ListerWatcher() = default;
  // A full list, all pages. Each item is handed to `each` as soon as its page arrives and is not
  // kept by the lister (ListResult.items stays empty), so a large list never sits in memory
  // whole. `restart` is called when the list starts over: the items handed over so far are void.
  virtual absl::StatusOr<ListResult> List(const base::Context& ctx, const std::function<void(nlohmann::json&)>& each,
                                          const std::function<void()>& restart) = 0;
  // A watch from resource_version with bookmarks; the server ends it after timeout.
  virtual absl::StatusOr<std::unique_ptr<WatchStream>> Watch(const base::Context& ctx,
                                                            const std::string& resource_version,
                                                            std::chrono::seconds timeout) = 0;
};

// Trims an object before it is stored (runs on the informer thread).
using Transform = std::function<void(nlohmann::json&)>;

struct InformerOptions {
  std::string kind_name;  // for log lines
  Transform transform;
  logging::Logger logger;
  // Test seams: watch timeouts and back-off.
  std::chrono::seconds min_watch_timeout{300};
  std::chrono::seconds max_watch_timeout{600};
  std::chrono::milliseconds initial_backoff{800};
  std::chrono::milliseconds max_backoff{30000};
  std::chrono::seconds backoff_reset_after{120};
  std::chrono::seconds silent_watch_margin{30};
  // Measures the back-off and each watch's time limit.
  std::shared_ptr<base::Clock> clock = base::RealClock();
};

struct InformerHandler {
  std::function<void(const CreateEvent&)> on_add;
  std::function<void(const UpdateEvent&)> on_update;
  std::function<void(const DeleteEvent&)> on_delete;
};

// A handler's place in an informer. Unregister() stops deliveries to it: once it returns, the
// handler is not running and will not run again, so whatever it refers to may go. Safe after the
// informer itself is gone, and more than once. Not from inside the handler (deliveries hold the
// lock that Unregister takes).
class HandlerRegistration {
 public:
  HandlerRegistration() = default;
  void Unregister();

 private:
  friend class Informer;
  struct Handlers;
  HandlerRegistration(std::weak_ptr<Handlers> handlers, uint64_t id) : handlers_(std::move(handlers)), id_(id) {}
  std::weak_ptr<Handlers> handlers_;
  uint64_t id_ = 0;
};

class Informer {
 public:
  Informer(std::unique_ptr<ListerWatcher> lw, InformerOptions options);

  // Handlers added after the first list get an add for every object already held.
  HandlerRegistration AddHandler(InformerHandler handler);
  // Runs until ctx is done.
  void Run(const base::Context& ctx);
  bool HasSynced() const { return synced_.load(); }
  // Waits until synced; false when ctx ends first.
  bool WaitForSync(const base::Context& ctx) const;

  // Reads from the store: shared immutable objects.
  Object Get(const std::string& namespace_, const std::string& name) const;
  std::vector<Object> List(const std::function<bool(const nlohmann::json&)>& filter = nullptr) const;
  // The keys of the objects held (those the filter accepts), without keeping any object: callers
  // that only need names spare a parsed copy of the whole kind. With a filter, each object is
  // parsed, tested and dropped in turn.
  std::vector<Request> Keys(const std::function<bool(const nlohmann::json&)>& filter = nullptr) const;
  size_t Size() const;

 private:
  static std::string KeyOf(const nlohmann::json& object);
  // Replaces the store with a fresh list and tells handlers the difference.
  void Replace(std::vector<Record::Ref> listed, size_t skipped);
  void Apply(const WatchEvent& event);
  bool Prepare(nlohmann::json& object);  // transform + validity; false to skip (marks it null)
  void Dispatch(const std::function<void(const InformerHandler&)>& call);
  std::chrono::seconds RandomWatchTimeout();

  std::unique_ptr<ListerWatcher> lw_;
  InformerOptions options_;

  static Object Parse(const Record::Ref& stored);
  // The records held now, taken under the lock; parsing happens outside it.
  std::vector<Record::Ref> Snapshot() const;
  // The stored record of a prepared object; empty when it cannot be stored.
  static Record::Ref Store(const nlohmann::json& object);

  mutable base::Mutex store_mu_;
  ObjectStore store_ ABSL_GUARDED_BY(store_mu_);

  // Shared with the registrations, which may outlive the informer.
  std::shared_ptr<HandlerRegistration::Handlers> handlers_;

  std::atomic<bool> synced_{false};
  std::string resource_version_;  // informer thread only
};

}  // namespace runtime

#endif  // PLATFORM_RUNTIME_INFORMER_H_
