// Object events, filters and handlers that turn watched changes into reconcile requests.
#ifndef PLATFORM_RUNTIME_EVENTS_H_
#define PLATFORM_RUNTIME_EVENTS_H_

#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/context.h"
#include "platform/runtime/workqueue.h"

namespace runtime {

// Objects are shared and immutable once they leave the API client: caches hand out the same
// instance to every reader.
using Object = std::shared_ptr<const nlohmann::json>;

struct CreateEvent {
  Object object;
};
struct UpdateEvent {
  Object old_object;
  Object new_object;
};
struct DeleteEvent {
  Object object;
  bool state_unknown = false;  // the delete was inferred from a relist, the last state may be stale
};
struct GenericEvent {
  Object object;  // may be null for a bare trigger
};

// An event filter; a missing function lets that event type through.
struct Predicate {
  std::function<bool(const CreateEvent&)> create;
  std::function<bool(const UpdateEvent&)> update;
  std::function<bool(const DeleteEvent&)> delete_;
  std::function<bool(const GenericEvent&)> generic;
};

bool PassesCreate(const std::vector<Predicate>& predicates, const CreateEvent& e);
bool PassesUpdate(const std::vector<Predicate>& predicates, const UpdateEvent& e);
bool PassesDelete(const std::vector<Predicate>& predicates, const DeleteEvent& e);
bool PassesGeneric(const std::vector<Predicate>& predicates, const GenericEvent& e);

// Maps events to requests on the controller's queue: a watch's events to its change lane, a
// channel's (fleet-wide triggers) to its bulk lane.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void Create(const base::Context& ctx, const CreateEvent& e, Enqueuer& q) = 0;
  virtual void Update(const base::Context& ctx, const UpdateEvent& e, Enqueuer& q) = 0;
  virtual void Delete(const base::Context& ctx, const DeleteEvent& e, Enqueuer& q) = 0;
  virtual void Generic(const base::Context& ctx, const GenericEvent& e, Enqueuer& q) = 0;
};

// One request for the object itself (namespace/name).
std::shared_ptr<EventHandler> EnqueueRequestForObject();

// Requests computed from the object (null for a bare trigger) by `map`.
using MapFunc = std::function<std::vector<Request>(const base::Context&, const Object&)>;
std::shared_ptr<EventHandler> EnqueueRequestsFromMapFunc(MapFunc map);

// The namespace/name of an object.
Request RequestFor(const nlohmann::json& object);

}  // namespace runtime

#endif  // PLATFORM_RUNTIME_EVENTS_H_
