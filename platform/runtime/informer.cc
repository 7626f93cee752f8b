/*
 * Runs the list-and-watch loop and keeps its result as encoded records in store_. Run feeds a full
 * list to Replace and single watch events to Apply; both change the store under store_mu_, release
 * it, and then call Dispatch, which delivers under the handlers' own mutex. Readers take record
 * references under store_mu_ and parse them after letting go. AddHandler takes the handlers' mutex
 * first and store_mu_ second, so store_mu_ must not be held when dispatching, or the two could
 * deadlock. resource_version_ carries the resume point from one watch to the next.
 */
#include "platform/runtime/informer.h"

#include <malloc.h>

#include <map>
#include <random>

#include "platform/base/mutex.h"
#include "platform/base/status.h"
#include "platform/kube/object.h"
#include "platform/runtime/stored_form.h"

namespace runtime {
namespace {

bool IsGone(const absl::Status& s) {
  auto k = base::GetKubeStatus(s);
  return k && (k->code == 410 || k->reason == "Expired" || k->reason == "Gone");
}

// Gives "" when the version is missing or not a string. Run then keeps its previous resume point,
// and Replace sees two such records as the same version.
std::string ResourceVersionOf(const nlohmann::json& object) {
  auto meta = object.find("metadata");
  if (meta == object.end() || !meta->is_object()) return "";
  auto rv = meta->find("resourceVersion");
  return rv != meta->end() && rv->is_string() ? rv->get<std::string>() : "";
}

// One generator per thread, so informers running on different threads draw from it without a lock.
thread_local std::mt19937_64 rng{std::random_device{}()};

}  // namespace

Informer::Informer(std::unique_ptr<ListerWatcher> lw, InformerOptions options)
    : lw_(std::move(lw)), options_(std::move(options)), handlers_(std::make_shared<HandlerRegistration::Handlers>()) {}

std::string Informer::KeyOf(const nlohmann::json& object) {
  Request r = RequestFor(object);
  return r.String();
}

// The checks come before the transform, while KeyOf and ResourceVersionOf read the object after
// it, so a transform must leave metadata's name, namespace and resourceVersion in place. A missing
// namespace is accepted; one that is not a string is rejected.
bool Informer::Prepare(nlohmann::json& object) {
  if (!object.is_object()) return false;
  auto meta = object.find("metadata");
  // contains() is asked first because operator[] on a non-const object would insert a null "name".
  if (meta == object.end() || !meta->is_object() || !meta->contains("name") || !(*meta)["name"].is_string() ||
      (*meta)["name"].get<std::string>().empty()) {
    return false;
  }
  if (meta->contains("namespace") && !(*meta)["namespace"].is_string()) return false;
  if (options_.transform) options_.transform(object);
  return true;
}

struct HandlerRegistration::Handlers {
  // Held while dispatching, so handlers see events in order and Unregister waits out a delivery.
  base::Mutex mu;
  std::map<uint64_t, InformerHandler> by_id ABSL_GUARDED_BY(mu);  // in registration order
  // Starts at 1, so the id 0 of a default-constructed registration matches no handler.
  uint64_t next_id ABSL_GUARDED_BY(mu) = 1;
};

// Taking the mutex waits for a running delivery to finish. If the informer is gone the weak
// pointer yields nothing, and the reset at the end turns a second call into a no-op.
void HandlerRegistration::Unregister() {
  if (auto handlers = handlers_.lock()) {
    base::MutexLock lock(&handlers->mu);
    handlers->by_id.erase(id_);
  }
  handlers_.reset();
}

HandlerRegistration Informer::AddHandler(InformerHandler handler) {
  base::MutexLock lock(&handlers_->mu);
  uint64_t id = handlers_->next_id++;
  const InformerHandler& added = handlers_->by_id.emplace(id, std::move(handler)).first->second;
  // The replay runs on the caller's thread with the handlers' mutex held, so no other delivery can
  // cut in. Before the first sync nothing is replayed: the handler is already registered and gets
  // its adds from Replace.
  if (synced_.load() && added.on_add) {
    for (const Object& o : List()) added.on_add(CreateEvent{o});
  }
  return HandlerRegistration(handlers_, id);
}

// The mutex is held over the whole round, so a handler must not add or unregister handlers, and a
// slow one delays the others as well as the informer. Reading the store from a handler is fine, as
// store_mu_ is free by then.
void Informer::Dispatch(const std::function<void(const InformerHandler&)>& call) {
  base::MutexLock lock(&handlers_->mu);
  for (const auto& [id, h] : handlers_->by_id) call(h);
}

Object Informer::Parse(const Record::Ref& stored) {
  return std::make_shared<const nlohmann::json>(DecodeStored(stored->body()));
}

Record::Ref Informer::Store(const nlohmann::json& object) {
  // Copied into one allocation of the exact size: none of the encoder's growth slack is kept.
  return Record::Make(KeyOf(object), ResourceVersionOf(object), EncodeStored(object));
}

// On the first list the store is empty, so each listed object becomes an add. Later lists are
// compared with the store by key and then by resourceVersion.
void Informer::Replace(std::vector<Record::Ref> listed, size_t skipped) {
  ObjectStore fresh;
  fresh.reserve(listed.size());
  for (const auto& l : listed) fresh.Put(l);
  if (skipped > 0) options_.logger.Info("skipped malformed objects in list", "kind", options_.kind_name, "count", skipped);

  // The differences, as stored records; objects are parsed one at a time while dispatching.
  // Handlers hear about objects in the list's order.
  std::vector<Record::Ref> adds;
  std::vector<std::pair<Record::Ref, Record::Ref>> updates;
  std::vector<Record::Ref> deletes;
  {
    base::MutexLock lock(&store_mu_);
    for (auto& now : listed) {
      // Compares record pointers, not contents. For a list of a@1, b@2, a@3, `fresh` ends up
      // holding a@3, so a@1 is passed over and a is reported once, at version 3.
      if (fresh.Find(now->key()).get() != now.get()) continue;  // listed twice: the later one counts
      Record::Ref was = store_.Find(now->key());
      if (!was) {
        adds.push_back(std::move(now));
      } else if (was->resource_version() != now->resource_version()) {
        updates.emplace_back(std::move(was), std::move(now));
      }
    }
    // What the old store holds and the new list lacks was deleted while nobody was watching, hence
    // state_unknown = true in the event.
    store_.ForEach([&](const Record::Ref& stored) {
      if (!fresh.Find(stored->key())) deletes.push_back(stored);
    });
    std::swap(store_, fresh);
  }
  listed.clear();
  // Set after the swap, so whoever sees synced_ also finds the listed objects, and before the
  // dispatch, so a handler registering in between may hear of an object twice but does not miss
  // it.
  synced_.store(true);
  // Each handler gets its adds, updates and deletes in full before the next handler starts, with
  // objects parsed anew for each.
  Dispatch([&](const InformerHandler& h) {
    for (const auto& e : adds) {
      if (h.on_add) h.on_add(CreateEvent{Parse(e)});
    }
    for (const auto& [old_stored, new_stored] : updates) {
      if (h.on_update) h.on_update(UpdateEvent{Parse(old_stored), Parse(new_stored)});
    }
    for (const auto& e : deletes) {
      if (h.on_delete) h.on_delete(DeleteEvent{Parse(e), true});
    }
  });
}

// Whether a change is an add or an update depends on whether the key is already in the store, not
// on the event's type: an kAdded event for a held object is delivered as an update, a kModified
// one for an unknown object as an add.
void Informer::Apply(const WatchEvent& event) {
  nlohmann::json object = event.object;
  if (!Prepare(object)) {
    options_.logger.Info("skipped malformed object in watch", "kind", options_.kind_name);
    return;
  }
  Record::Ref stored = Store(object);
  if (!stored) {
    options_.logger.Info("skipped object too large to store", "kind", options_.kind_name);
    return;
  }
  auto obj = std::make_shared<const nlohmann::json>(std::move(object));
  Record::Ref was;
  {
    base::MutexLock lock(&store_mu_);
    if (event.type == WatchEvent::Type::kDeleted) {
      was = store_.Erase(stored->key());
    } else {
      was = store_.Find(stored->key());
      store_.Put(std::move(stored));
    }
  }
  // Parsed outside the lock; a delete reports the object as the event carries it.
  Object old = was && event.type != WatchEvent::Type::kDeleted ? Parse(was) : nullptr;
  Dispatch([&](const InformerHandler& h) {
    if (event.type == WatchEvent::Type::kDeleted) {
      if (h.on_delete) h.on_delete(DeleteEvent{obj, false});
    } else if (old) {
      if (h.on_update) h.on_update(UpdateEvent{old, obj});
    } else {
      if (h.on_add) h.on_add(CreateEvent{obj});
    }
  });
}

std::chrono::seconds Informer::RandomWatchTimeout() {
  // The upper bound is raised to the lower one if it is smaller, because the distribution requires
  // lo <= hi. Both ends can be drawn.
  auto lo = options_.min_watch_timeout.count(), hi = std::max(options_.max_watch_timeout.count(), lo);
  return std::chrono::seconds(std::uniform_int_distribution<long>(lo, hi)(rng));
}

void Informer::Run(const base::Context& ctx) {
  const base::Clock& clock = *options_.clock;
  auto backoff = std::chrono::duration<double>(options_.initial_backoff);
  base::SteadyTime last_failure{};
  // Sleeps the current back-off with jitter, then doubles it; false when ctx ended meanwhile.
  auto back_off = [&]() {
    auto now = clock.SteadyNow();
    // Measured between failures, not from the last success. With the defaults a wait stays below
    // 60 s, so the wait alone cannot reach the 120 s that reset the back-off.
    if (now - last_failure > options_.backoff_reset_after) backoff = options_.initial_backoff;
    last_failure = now;
    double jitter = std::uniform_real_distribution<double>(0, 1)(rng);
    // With the defaults the first wait is 0.8 to 1.6 s, the next 1.6 to 3.2 s. The cap applies
    // before jitter, so at 30 s the wait is 30 to 60 s.
    auto wait = std::chrono::duration_cast<base::SteadyTime::duration>(backoff * (1 + jitter));
    backoff = std::min<std::chrono::duration<double>>(backoff * 2, options_.max_backoff);
    return ctx.Sleep(wait, clock);
  };

  while (!ctx.Done()) {
    std::vector<Record::Ref> items;
    size_t skipped = 0;
    auto listed = lw_->List(
        ctx,
        [&](nlohmann::json& item) {
          if (!Prepare(item)) {
            ++skipped;
            return;
          }
          Record::Ref stored = Store(item);
          if (!stored) {
            ++skipped;
            return;
          }
          items.push_back(std::move(stored));
        },
        [&] {
          items.clear();
          skipped = 0;
        });
    if (!listed.ok()) {
      if (ctx.Done()) return;
      options_.logger.Error(listed.status(), "failed to list", "kind", options_.kind_name);
      if (!back_off()) return;
      continue;
    }
    resource_version_ = listed->resource_version;
    // Counted before the move below empties the vector.
    size_t listed_items = items.size();
    Replace(std::move(items), skipped);
    // Reading the list left freed memory behind; hand it back rather than keep it as the
    // process's high-water mark.
    if (listed_items >= 1000) malloc_trim(0);

    // Watch until the history we resume from is gone.
    bool relist = false;
    while (!relist && !ctx.Done()) {
      auto timeout = RandomWatchTimeout();
      // The server should end the watch at `timeout`; this deadline is for when it does not. With
      // the default margin a 300 s watch is given up after 330 s.
      auto [watch_ctx, cancel_watch] = base::Context::WithTimeout(ctx, timeout + options_.silent_watch_margin, options_.clock);
      auto stream = lw_->Watch(watch_ctx, resource_version_, timeout);
      if (!stream.ok()) {
        if (ctx.Done()) return;
        if (IsGone(stream.status())) {
          // Leaves for a new list at once, without a back-off, since retrying from this version
          // could not succeed.
          relist = true;
          break;
        }
        options_.logger.Error(stream.status(), "failed to watch", "kind", options_.kind_name);
        if (!back_off()) return;
        continue;
      }
      for (;;) {
        auto next = (*stream)->Next(watch_ctx);
        if (!next.ok()) {
          if (ctx.Done()) return;
          if (IsGone(next.status())) {
            relist = true;
          } else if (watch_ctx.Done()) {
            options_.logger.Info("watch went silent, reconnecting", "kind", options_.kind_name);
          } else {
            options_.logger.Error(next.status(), "watch failed", "kind", options_.kind_name);
            if (!back_off()) return;
          }
          break;
        }
        if (!next->has_value()) break;  // the server ended the watch: resume from where we are
        const WatchEvent& event = **next;
        if (event.type == WatchEvent::Type::kError) {
          if (kube::NestedInt(event.object, {"code"}) == 410) {
            relist = true;
          } else {
            options_.logger.Error(base::Error(kube::NestedString(event.object, {"message"}).value_or("watch error")),
                                  "watch error event", "kind", options_.kind_name);
            if (!back_off()) return;
          }
          break;
        }
        // The version moves on only after Apply, and also for events Apply skipped, so a malformed
        // object is not asked for again. A bookmark changes no object: after an event at 3 and a
        // bookmark at 5, the next watch resumes from 5.
        std::string rv = ResourceVersionOf(event.object);
        if (event.type != WatchEvent::Type::kBookmark) Apply(event);
        if (!rv.empty()) resource_version_ = rv;
      }
    }
  }
}

bool Informer::WaitForSync(const base::Context& ctx) const {
  while (!synced_.load()) {
    // Reads the flag once more when ctx ends, so a sync that landed during the last sleep still
    // counts.
    if (!ctx.Sleep(std::chrono::milliseconds(10))) return synced_.load();
  }
  return true;
}

// The reference keeps the record alive after the lock is released, even if the informer replaces
// or erases it meanwhile. Each call parses anew, so two calls return different instances; null
// means the object is not held.
Object Informer::Get(const std::string& namespace_, const std::string& name) const {
  Record::Ref stored;
  {
    base::ReaderMutexLock lock(&store_mu_);
    stored = store_.Find(Request{namespace_, name}.String());
  }
  return stored ? Parse(stored) : nullptr;  // outside the lock
}

// Copies references only, so the lock is held briefly and the records all date from one moment,
// though the store may move on before the caller has parsed them.
std::vector<Record::Ref> Informer::Snapshot() const {
  std::vector<Record::Ref> records;
  base::ReaderMutexLock lock(&store_mu_);
  records.reserve(store_.size());
  store_.ForEach([&](const Record::Ref& stored) { records.push_back(stored); });
  return records;
}

std::vector<Object> Informer::List(const std::function<bool(const nlohmann::json&)>& filter) const {
  std::vector<Record::Ref> records = Snapshot();
  std::vector<Object> out;
  out.reserve(records.size());
  for (const auto& stored : records) {
    Object obj = Parse(stored);
    if (!filter || filter(*obj)) out.push_back(std::move(obj));
  }
  return out;
}

std::vector<Request> Informer::Keys(const std::function<bool(const nlohmann::json&)>& filter) const {
  std::vector<Record::Ref> records = Snapshot();
  std::vector<Request> out;
  out.reserve(records.size());
  for (const auto& stored : records) {
    // The parsed copy lives only for this test; without a filter nothing is parsed and the key
    // alone gives the request.
    if (filter && !filter(*Parse(stored))) continue;
    out.push_back(Request::FromString(stored->key()));
  }
  return out;
}

size_t Informer::Size() const {
  base::ReaderMutexLock lock(&store_mu_);
  return store_.size();
}

}  // namespace runtime
