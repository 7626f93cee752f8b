/*
 * Decides whether an object event matters and turns it into queued requests. The Passes functions
 * put an event to the matching callback of each predicate, while the handlers derive requests from
 * the event's objects and add them to the queue. Handlers never consult predicates, so a caller
 * that wants filtering must do it before calling one.
 */
#include "platform/runtime/events.h"

namespace runtime {

namespace {

template <typename Event, typename Member>
bool Passes(const std::vector<Predicate>& predicates, const Event& e, Member member) {
  for (const auto& p : predicates) {
    const auto& fn = p.*member;
    // An unset callback has no objection, and the first refusal settles the result. With callbacks
    // unset, true, false the event is rejected; an empty list lets it through.
    if (fn && !fn(e)) return false;
  }
  return true;
}

class ForObject : public EventHandler {
 public:
  void Create(const base::Context&, const CreateEvent& e, Enqueuer& q) override { Add(e.object, q); }
  void Update(const base::Context&, const UpdateEvent& e, Enqueuer& q) override { Add(e.new_object, q); }
  void Delete(const base::Context&, const DeleteEvent& e, Enqueuer& q) override { Add(e.object, q); }
  void Generic(const base::Context&, const GenericEvent& e, Enqueuer& q) override { Add(e.object, q); }

 private:
  static void Add(const Object& o, Enqueuer& q) {
    // A null object is skipped here because RequestFor needs a real one to read.
    if (o) q.Add(RequestFor(*o));
  }
};

class FromMap : public EventHandler {
 public:
  explicit FromMap(MapFunc map) : map_(std::move(map)) {}
  void Create(const base::Context& ctx, const CreateEvent& e, Enqueuer& q) override { Add(ctx, e.object, q); }
  void Update(const base::Context& ctx, const UpdateEvent& e, Enqueuer& q) override {
    // Both states are mapped: if an update moves a reference from A to B, a map that follows it
    // yields requests for A as well as B.
    Add(ctx, e.old_object, q);
    Add(ctx, e.new_object, q);
  }
  void Delete(const base::Context& ctx, const DeleteEvent& e, Enqueuer& q) override { Add(ctx, e.object, q); }
  void Generic(const base::Context& ctx, const GenericEvent& e, Enqueuer& q) override { Add(ctx, e.object, q); }

 private:
  void Add(const base::Context& ctx, const Object& o, Enqueuer& q) {
    for (const auto& r : map_(ctx, o)) q.Add(r);
  }
  MapFunc map_;
};

}  // namespace

bool PassesCreate(const std::vector<Predicate>& p, const CreateEvent& e) { return Passes(p, e, &Predicate::create); }
bool PassesUpdate(const std::vector<Predicate>& p, const UpdateEvent& e) { return Passes(p, e, &Predicate::update); }
bool PassesDelete(const std::vector<Predicate>& p, const DeleteEvent& e) { return Passes(p, e, &Predicate::delete_); }
bool PassesGeneric(const std::vector<Predicate>& p, const GenericEvent& e) { return Passes(p, e, &Predicate::generic); }

std::shared_ptr<EventHandler> EnqueueRequestForObject() { return std::make_shared<ForObject>(); }
std::shared_ptr<EventHandler> EnqueueRequestsFromMapFunc(MapFunc map) { return std::make_shared<FromMap>(std::move(map)); }

Request RequestFor(const nlohmann::json& object) {
  Request r;
  // Missing or wrongly typed fields are passed over instead of throwing, leaving that part of the
  // request at its default.
  if (auto meta = object.find("metadata"); meta != object.end() && meta->is_object()) {
    if (auto ns = meta->find("namespace"); ns != meta->end() && ns->is_string()) r.namespace_ = ns->get<std::string>();
    if (auto name = meta->find("name"); name != meta->end() && name->is_string()) r.name = name->get<std::string>();
  }
  return r;
}

}  // namespace runtime
