#include "platform/runtime/informer.h"

#include <malloc.h>

#include <map>
#include <random>

#include "platform/base/mutex.h"
#include "platform/base/status.h"
#include "platform/kube/object.h"

namespace runtime {
namespace {

bool IsGone(const absl::Status& s) {
  auto k = base::GetKubeStatus(s);
  return k && (k->code == 410 || k->reason == "Expired" || k->reason == "Gone");
}

std::string ResourceVersionOf(const nlohmann::json& object) {
  auto meta = object.find("metadata");
  if (meta == object.end() || !meta->is_object()) return "";
  auto rv = meta->find("resourceVersion");
  return rv != meta->end() && rv->is_string() ? rv->get<std::string>() : "";
}

// The serialiser grows its buffer by doubling, leaving on average a third of it unused; a store
// holding thousands of objects for the process's life keeps only the exact bytes.
std::shared_ptr<const std::string> CompactText(const nlohmann::json& object) {
  std::string text = object.dump();
  text.shrink_to_fit();
  return std::make_shared<const std::string>(std::move(text));
}

thread_local std::mt19937_64 rng{std::random_device{}()};

}  // namespace

Informer::Informer(std::unique_ptr<ListerWatcher> lw, InformerOptions options)
    : lw_(std::move(lw)), options_(std::move(options)), handlers_(std::make_shared<HandlerRegistration::Handlers>()) {}

std::string Informer::KeyOf(const nlohmann::json& object) {
  Request r = RequestFor(object);
  return r.String();
}

bool Informer::Prepare(nlohmann::json& object) {
  if (!object.is_object()) return false;
  auto meta = object.find("metadata");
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
  uint64_t next_id ABSL_GUARDED_BY(mu) = 1;
};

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
  if (synced_.load() && added.on_add) {
    for (const Object& o : List()) added.on_add(CreateEvent{o});
  }
  return HandlerRegistration(handlers_, id);
}

void Informer::Dispatch(const std::function<void(const InformerHandler&)>& call) {
  base::MutexLock lock(&handlers_->mu);
  for (const auto& [id, h] : handlers_->by_id) call(h);
}

Object Informer::Parse(const Stored& stored) {
  return std::make_shared<const nlohmann::json>(nlohmann::json::parse(*stored.text));
}

void Informer::Replace(std::vector<Listed> listed, size_t skipped) {
  std::unordered_map<std::string, Stored> fresh;
  std::vector<std::string> order;  // handlers hear about objects in the list's order
  fresh.reserve(listed.size());
  for (auto& l : listed) {
    if (!fresh.contains(l.key)) order.push_back(l.key);
    fresh[l.key] = std::move(l.stored);
  }
  listed.clear();
  if (skipped > 0) options_.logger.Info("skipped malformed objects in list", "kind", options_.kind_name, "count", skipped);

  // The differences, as stored texts; objects are parsed one at a time while dispatching.
  std::vector<Stored> adds;
  std::vector<std::pair<Stored, Stored>> updates;
  std::vector<Stored> deletes;
  {
    base::MutexLock lock(&store_mu_);
    for (const auto& key : order) {
      const Stored& now = fresh[key];
      auto it = store_.find(key);
      if (it == store_.end()) {
        adds.push_back(now);
      } else if (it->second.resource_version != now.resource_version) {
        updates.emplace_back(it->second, now);
      }
    }
    for (const auto& [key, stored] : store_) {
      if (!fresh.contains(key)) deletes.push_back(stored);
    }
    store_ = std::move(fresh);
  }
  synced_.store(true);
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

void Informer::Apply(const WatchEvent& event) {
  nlohmann::json object = event.object;
  if (!Prepare(object)) {
    options_.logger.Info("skipped malformed object in watch", "kind", options_.kind_name);
    return;
  }
  std::string key = KeyOf(object);
  Stored stored{CompactText(object), ResourceVersionOf(object)};
  auto obj = std::make_shared<const nlohmann::json>(std::move(object));
  Object old;
  {
    base::MutexLock lock(&store_mu_);
    auto it = store_.find(key);
    if (it != store_.end()) old = Parse(it->second);
    if (event.type == WatchEvent::Type::kDeleted) {
      if (it != store_.end()) store_.erase(it);
    } else {
      store_[key] = std::move(stored);
    }
  }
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
    if (now - last_failure > options_.backoff_reset_after) backoff = options_.initial_backoff;
    last_failure = now;
    double jitter = std::uniform_real_distribution<double>(0, 1)(rng);
    auto wait = std::chrono::duration_cast<base::SteadyTime::duration>(backoff * (1 + jitter));
    backoff = std::min<std::chrono::duration<double>>(backoff * 2, options_.max_backoff);
    return ctx.Sleep(wait, clock);
  };

  while (!ctx.Done()) {
    std::vector<Listed> items;
    size_t skipped = 0;
    auto listed = lw_->List(
        ctx,
        [&](nlohmann::json& item) {
          if (!Prepare(item)) {
            ++skipped;
            return;
          }
          std::string key = KeyOf(item);
          items.push_back(Listed{std::move(key), Stored{CompactText(item), ResourceVersionOf(item)}});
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
    size_t listed_items = items.size();
    Replace(std::move(items), skipped);
    // Reading the list left freed memory behind; hand it back rather than keep it as the
    // process's high-water mark.
    if (listed_items >= 1000) malloc_trim(0);

    // Watch until the history we resume from is gone.
    bool relist = false;
    while (!relist && !ctx.Done()) {
      auto timeout = RandomWatchTimeout();
      auto [watch_ctx, cancel_watch] = base::Context::WithTimeout(ctx, timeout + options_.silent_watch_margin, options_.clock);
      auto stream = lw_->Watch(watch_ctx, resource_version_, timeout);
      if (!stream.ok()) {
        if (ctx.Done()) return;
        if (IsGone(stream.status())) {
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
        std::string rv = ResourceVersionOf(event.object);
        if (event.type != WatchEvent::Type::kBookmark) Apply(event);
        if (!rv.empty()) resource_version_ = rv;
      }
    }
  }
}

bool Informer::WaitForSync(const base::Context& ctx) const {
  while (!synced_.load()) {
    if (!ctx.Sleep(std::chrono::milliseconds(10))) return synced_.load();
  }
  return true;
}

Object Informer::Get(const std::string& namespace_, const std::string& name) const {
  std::shared_ptr<const std::string> text;
  {
    base::ReaderMutexLock lock(&store_mu_);
    auto it = store_.find(Request{namespace_, name}.String());
    if (it == store_.end()) return nullptr;
    text = it->second.text;
  }
  return std::make_shared<const nlohmann::json>(nlohmann::json::parse(*text));  // outside the lock
}

std::vector<Object> Informer::List(const std::function<bool(const nlohmann::json&)>& filter) const {
  std::vector<std::shared_ptr<const std::string>> texts;
  {
    base::ReaderMutexLock lock(&store_mu_);
    texts.reserve(store_.size());
    for (const auto& [key, stored] : store_) texts.push_back(stored.text);
  }
  std::vector<Object> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    auto obj = std::make_shared<const nlohmann::json>(nlohmann::json::parse(*text));
    if (!filter || filter(*obj)) out.push_back(std::move(obj));
  }
  return out;
}

size_t Informer::Size() const {
  base::ReaderMutexLock lock(&store_mu_);
  return store_.size();
}

}  // namespace runtime
