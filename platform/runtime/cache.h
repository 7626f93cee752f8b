// The manager's object cache: one informer per kind, started on first use, restricted and
// trimmed per kind, answering reads with shared immutable objects.
//
// Thread safety: every operation may be called from any thread.
#ifndef PLATFORM_RUNTIME_CACHE_H_
#define PLATFORM_RUNTIME_CACHE_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "platform/base/context.h"
#include "platform/kube/client.h"
#include "platform/log/logger.h"
#include "platform/runtime/informer.h"
#include "platform/base/mutex.h"

namespace runtime {

// Per-kind restrictions.
struct ByObject {
  std::string namespace_;       // "" caches every namespace
  std::string label_selector;   // "" caches every object
  Transform transform;          // runs after the default transform
};

struct CacheOptions {
  Transform default_transform;  // every object of every kind
  std::map<kube::GroupVersionKind, ByObject> by_object;
  logging::Logger logger;
  InformerOptions informer;  // timings; kind_name, transform and logger are filled per kind
};

struct CacheListOptions {
  std::string namespace_;
  std::string label_selector;
  std::string field_selector;
};

class Cache {
 public:
  Cache(kube::Client client, CacheOptions options);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The informer of a kind, created on first use (and run at once when the cache runs).
  absl::StatusOr<std::shared_ptr<Informer>> GetInformer(const base::Context& ctx, const kube::GroupVersionKind& gvk);

  // Runs every informer until ctx ends, then waits for them. Informers created later start too.
  void Start(const base::Context& ctx);
  // Waits until every informer created so far has listed once.
  bool WaitForCacheSync(const base::Context& ctx);
  // True once the cache runs and every informer created so far has listed once (what a
  // readiness probe asks; never blocks).
  bool HasSynced();

  // Reads wait for the kind's first list. A missing object is a NotFound API error.
  absl::StatusOr<Object> Get(const base::Context& ctx, const kube::GroupVersionKind& gvk, const std::string& namespace_,
                             const std::string& name);
  absl::StatusOr<std::vector<Object>> List(const base::Context& ctx, const kube::GroupVersionKind& gvk,
                                           const CacheListOptions& options = {});
  // The namespace/name of each object List would return, without a copy of the objects.
  absl::StatusOr<std::vector<Request>> ListKeys(const base::Context& ctx, const kube::GroupVersionKind& gvk,
                                                const CacheListOptions& options = {});

 private:
  struct Entry {
    std::shared_ptr<Informer> informer;
    kube::RestMapping mapping;
    ByObject restriction;
  };
  absl::StatusOr<Entry> EntryFor(const base::Context& ctx, const kube::GroupVersionKind& gvk);
  void RunLocked(const std::shared_ptr<Informer>& informer) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  kube::Client client_;
  CacheOptions options_;

  base::Mutex mu_;
  std::map<kube::GroupVersionKind, Entry> entries_ ABSL_GUARDED_BY(mu_);
  std::optional<base::Context> run_ctx_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ ABSL_GUARDED_BY(mu_);
};

// The manager's client: typed reads from the cache, writes straight to the API server.
class CachedClient {
 public:
  CachedClient(std::shared_ptr<Cache> cache, kube::Client direct) : cache_(std::move(cache)), direct_(std::move(direct)) {}

  absl::StatusOr<Object> Get(const base::Context& ctx, const kube::GroupVersionKind& gvk, const std::string& namespace_,
                             const std::string& name) const {
    return cache_->Get(ctx, gvk, namespace_, name);
  }
  absl::StatusOr<std::vector<Object>> List(const base::Context& ctx, const kube::GroupVersionKind& gvk,
                                           const CacheListOptions& options = {}) const {
    return cache_->List(ctx, gvk, options);
  }
  absl::StatusOr<std::vector<Request>> ListKeys(const base::Context& ctx, const kube::GroupVersionKind& gvk,
                                                const CacheListOptions& options = {}) const {
    return cache_->ListKeys(ctx, gvk, options);
  }
  // Writes (create, update, patch, delete, status) go through the direct client.
  const kube::Client& Writer() const { return direct_; }
  const std::shared_ptr<Cache>& cache() const { return cache_; }

 private:
  std::shared_ptr<Cache> cache_;
  kube::Client direct_;
};

}  // namespace runtime

#endif  // PLATFORM_RUNTIME_CACHE_H_
