#include "platform/runtime/cache.h"

#include <fmt/format.h>

#include "platform/base/status.h"
#include "platform/kube/errors.h"
#include "platform/kube/selector.h"
#include "platform/base/mutex.h"

namespace runtime {
namespace {

// Lists and watches one resource through the dynamic client, within the kind's restriction.
class ResourceListerWatcher : public ListerWatcher {
 public:
  ResourceListerWatcher(kube::ResourceClient resource, std::string label_selector)
      : resource_(std::move(resource)), label_selector_(std::move(label_selector)) {}

  absl::StatusOr<ListResult> List(const base::Context& ctx, const std::function<void(nlohmann::json&)>& each,
                                  const std::function<void()>& restart) override {
    kube::ListOptions opts;
    opts.label_selector = label_selector_;
    opts.limit = 500;  // pages keep each reply bounded on large clusters
    opts.each_item = each;
    opts.restart = restart;
    ASSIGN_OR_RETURN(kube::Object list, resource_.List(ctx, opts));
    ListResult out;
    out.resource_version = kube::GetResourceVersion(list);
    return out;
  }

  class Stream : public WatchStream {
   public:
    explicit Stream(std::unique_ptr<kube::Watcher> w) : watcher_(std::move(w)) {}
    ~Stream() override { watcher_->Stop(); }
    absl::StatusOr<std::optional<WatchEvent>> Next(const base::Context& ctx) override {
      // The watcher was opened with the watch's context, which bounds every read.
      ASSIGN_OR_RETURN(auto next, watcher_->Next());
      if (!next) {
        if (ctx.Done()) return ctx.Err();
        return std::optional<WatchEvent>();
      }
      WatchEvent e;
      switch (next->type) {
        case kube::WatchEvent::Type::kAdded: e.type = WatchEvent::Type::kAdded; break;
        case kube::WatchEvent::Type::kModified: e.type = WatchEvent::Type::kModified; break;
        case kube::WatchEvent::Type::kDeleted: e.type = WatchEvent::Type::kDeleted; break;
        case kube::WatchEvent::Type::kBookmark: e.type = WatchEvent::Type::kBookmark; break;
      }
      e.object = std::move(next->object);
      return std::optional<WatchEvent>(std::move(e));
    }

   private:
    std::unique_ptr<kube::Watcher> watcher_;
  };

  absl::StatusOr<std::unique_ptr<WatchStream>> Watch(const base::Context& ctx, const std::string& resource_version,
                                                    std::chrono::seconds timeout) override {
    kube::WatchOptions opts;
    opts.label_selector = label_selector_;
    opts.resource_version = resource_version;
    opts.allow_bookmarks = true;
    opts.timeout_seconds = timeout.count();
    ASSIGN_OR_RETURN(auto watcher, resource_.Watch(ctx, opts));
    return std::unique_ptr<WatchStream>(new Stream(std::move(watcher)));
  }

 private:
  kube::ResourceClient resource_;
  std::string label_selector_;
};

}  // namespace

Cache::Cache(kube::Client client, CacheOptions options) : client_(std::move(client)), options_(std::move(options)) {}

Cache::~Cache() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Cache::RunLocked(const std::shared_ptr<Informer>& informer) {
  base::Context ctx = *run_ctx_;
  threads_.emplace_back([informer, ctx] { informer->Run(ctx); });
}

absl::StatusOr<Cache::Entry> Cache::EntryFor(const base::Context& ctx, const kube::GroupVersionKind& gvk) {
  {
    base::MutexLock lock(&mu_);
    if (auto it = entries_.find(gvk); it != entries_.end()) return it->second;
  }
  // Mapping may ask the server: outside the lock.
  ASSIGN_OR_RETURN(kube::RestMapping mapping, client_.MappingFor(ctx, gvk));
  ByObject restriction;
  if (auto it = options_.by_object.find(gvk); it != options_.by_object.end()) restriction = it->second;
  if (!restriction.label_selector.empty()) {
    auto parsed = kube::LabelSelector::Parse(restriction.label_selector);
    if (!parsed.ok()) return base::Wrapf(parsed.status(), "invalid label selector for {}", gvk.String());
  }

  InformerOptions io = options_.informer;
  io.kind_name = gvk.kind;
  io.logger = options_.logger;  // the informer names its kind on each line
  Transform default_transform = options_.default_transform;
  Transform kind_transform = restriction.transform;
  io.transform = [default_transform, kind_transform](nlohmann::json& o) {
    if (default_transform) default_transform(o);
    if (kind_transform) kind_transform(o);
  };
  kube::ResourceClient resource = client_.Resource(mapping.gvr, mapping.namespaced ? restriction.namespace_ : "");
  auto informer = std::make_shared<Informer>(
      std::make_unique<ResourceListerWatcher>(std::move(resource), restriction.label_selector), std::move(io));

  base::MutexLock lock(&mu_);
  auto [it, inserted] = entries_.emplace(gvk, Entry{informer, mapping, restriction});
  if (inserted && run_ctx_) RunLocked(informer);
  return it->second;
}

absl::StatusOr<std::shared_ptr<Informer>> Cache::GetInformer(const base::Context& ctx,
                                                             const kube::GroupVersionKind& gvk) {
  ASSIGN_OR_RETURN(Entry e, EntryFor(ctx, gvk));
  return e.informer;
}

void Cache::Start(const base::Context& ctx) {
  {
    base::MutexLock lock(&mu_);
    run_ctx_ = ctx;
    for (auto& [gvk, entry] : entries_) RunLocked(entry.informer);
  }
  ctx.Wait();
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(&mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

bool Cache::WaitForCacheSync(const base::Context& ctx) {
  std::vector<std::shared_ptr<Informer>> informers;
  {
    base::MutexLock lock(&mu_);
    for (auto& [gvk, entry] : entries_) informers.push_back(entry.informer);
  }
  for (auto& i : informers) {
    if (!i->WaitForSync(ctx)) return false;
  }
  return true;
}

bool Cache::HasSynced() {
  base::MutexLock lock(&mu_);
  if (!run_ctx_ || run_ctx_->Done()) return false;
  for (auto& [gvk, entry] : entries_) {
    if (!entry.informer->HasSynced()) return false;
  }
  return true;
}

absl::StatusOr<Object> Cache::Get(const base::Context& ctx, const kube::GroupVersionKind& gvk,
                                  const std::string& namespace_, const std::string& name) {
  ASSIGN_OR_RETURN(Entry e, EntryFor(ctx, gvk));
  if (!e.informer->WaitForSync(ctx)) return base::Wrap(ctx.Err(), "wait for cache sync");
  Object o = e.informer->Get(e.mapping.namespaced ? namespace_ : "", name);
  if (!o) {
    return base::KubeError({"NotFound", 404, fmt::format("{} \"{}\" not found", e.mapping.gvr.resource, name)});
  }
  return o;
}

namespace {
// What List and ListKeys select: parsed selectors, and the namespace for namespaced kinds.
struct Selection {
  std::string namespace_;
  kube::LabelSelector labels;
  kube::FieldSelector fields;
  bool needs_object = false;  // a selector reads the object; the namespace is in the key

  bool Matches(const nlohmann::json& o) const {
    if (!namespace_.empty() && kube::GetNamespace(o) != namespace_) return false;
    return labels.MatchesObject(o) && fields.Matches(o);
  }
};

absl::StatusOr<Selection> SelectionFor(const CacheListOptions& options, bool namespaced) {
  Selection s;
  s.namespace_ = namespaced ? options.namespace_ : "";
  if (!options.label_selector.empty()) {
    ASSIGN_OR_RETURN(s.labels, kube::LabelSelector::Parse(options.label_selector));
  }
  if (!options.field_selector.empty()) {
    ASSIGN_OR_RETURN(s.fields, kube::FieldSelector::Parse(options.field_selector));
  }
  s.needs_object = !options.label_selector.empty() || !options.field_selector.empty();
  return s;
}
}  // namespace

absl::StatusOr<std::vector<Object>> Cache::List(const base::Context& ctx, const kube::GroupVersionKind& gvk,
                                                const CacheListOptions& options) {
  ASSIGN_OR_RETURN(Entry e, EntryFor(ctx, gvk));
  ASSIGN_OR_RETURN(Selection selection, SelectionFor(options, e.mapping.namespaced));
  if (!e.informer->WaitForSync(ctx)) return base::Wrap(ctx.Err(), "wait for cache sync");
  return e.informer->List([&](const nlohmann::json& o) { return selection.Matches(o); });
}

absl::StatusOr<std::vector<Request>> Cache::ListKeys(const base::Context& ctx, const kube::GroupVersionKind& gvk,
                                                     const CacheListOptions& options) {
  ASSIGN_OR_RETURN(Entry e, EntryFor(ctx, gvk));
  ASSIGN_OR_RETURN(Selection selection, SelectionFor(options, e.mapping.namespaced));
  if (!e.informer->WaitForSync(ctx)) return base::Wrap(ctx.Err(), "wait for cache sync");
  if (selection.needs_object) {
    return e.informer->Keys([&](const nlohmann::json& o) { return selection.Matches(o); });
  }
  std::vector<Request> keys = e.informer->Keys();
  if (!selection.namespace_.empty()) {
    std::erase_if(keys, [&](const Request& k) { return k.namespace_ != selection.namespace_; });
  }
  return keys;
}

}  // namespace runtime
