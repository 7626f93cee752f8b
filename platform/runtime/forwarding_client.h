// The client operations of a reconciler: a controller carries the manager's client and offers
// its operations as its own. Reads come from the manager's cache (shared, immutable objects);
// writes go straight to the API server.
//
// Thread safety: as CachedClient (safe for concurrent use).
#ifndef PLATFORM_RUNTIME_FORWARDING_CLIENT_H_
#define PLATFORM_RUNTIME_FORWARDING_CLIENT_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/kube/client.h"
#include "platform/runtime/cache.h"

namespace runtime {

// Delegates each call to the CachedClient it holds, over two paths. Get, List and ListKeys go to
// client_ itself, while the writes and the lookups of mapping, namespacing and scheme go through
// client_.Writer(). Because the paths are separate, a read right after a write may still return
// the older object until the watch has brought the change into the cache. Nothing is retried or
// remembered here: the inner call's status or value is returned as it comes. The operations are
// const, so a reconciler can use them from its own const methods.
class ForwardingClient {
 public:
  explicit ForwardingClient(CachedClient client) : client_(std::move(client)) {}

  // The result is a shared const object. To change it, copy the JSON into a kube::Object of your
  // own and pass that to Update or Patch.
  absl::StatusOr<Object> Get(const base::Context& ctx, const kube::GroupVersionKind& gvk,
                             const std::string& namespace_, const std::string& name) const {
    return client_.Get(ctx, gvk, namespace_, name);
  }
  absl::StatusOr<std::vector<Object>> List(const base::Context& ctx, const kube::GroupVersionKind& gvk,
                                           const CacheListOptions& options = {}) const {
    return client_.List(ctx, gvk, options);
  }
  absl::StatusOr<std::vector<Request>> ListKeys(const base::Context& ctx, const kube::GroupVersionKind& gvk,
                                                const CacheListOptions& options = {}) const {
    return client_.ListKeys(ctx, gvk, options);
  }
  // The writes from here to PatchStatus take obj by non-const pointer, so the caller's object may
  // be changed by the call; Delete and DeleteAllOf take it by const reference.
  absl::Status Create(const base::Context& ctx, kube::Object* obj, const kube::CreateOptions& opts = {}) const {
    return client_.Writer().Create(ctx, obj, opts);
  }
  absl::Status Update(const base::Context& ctx, kube::Object* obj, const kube::UpdateOptions& opts = {}) const {
    return client_.Writer().Update(ctx, obj, opts);
  }
  absl::Status UpdateStatus(const base::Context& ctx, kube::Object* obj, const kube::UpdateOptions& opts = {}) const {
    return client_.Writer().UpdateStatus(ctx, obj, opts);
  }
  absl::Status Patch(const base::Context& ctx, kube::Object* obj, kube::PatchType type, std::string_view patch,
                     const kube::PatchOptions& opts = {}) const {
    return client_.Writer().Patch(ctx, obj, type, patch, opts);
  }
  absl::Status PatchStatus(const base::Context& ctx, kube::Object* obj, kube::PatchType type, std::string_view patch,
                           const kube::PatchOptions& opts = {}) const {
    return client_.Writer().PatchStatus(ctx, obj, type, patch, opts);
  }
  absl::Status Delete(const base::Context& ctx, const kube::Object& obj, const kube::DeleteOptions& opts = {}) const {
    return client_.Writer().Delete(ctx, obj, opts);
  }
  // Takes kube::ListOptions and not the CacheListOptions of List, since the request goes through
  // the writer and not the cache.
  absl::Status DeleteAllOf(const base::Context& ctx, const kube::Object& obj, const kube::ListOptions& list = {},
                           const kube::DeleteOptions& opts = {}) const {
    return client_.Writer().DeleteAllOf(ctx, obj, list, opts);
  }
  absl::StatusOr<kube::RestMapping> RESTMapping(const base::Context& ctx, const kube::GroupVersionKind& gvk) const {
    return client_.Writer().MappingFor(ctx, gvk);
  }
  absl::StatusOr<bool> IsObjectNamespaced(const base::Context& ctx, const kube::Object& obj) const {
    return client_.Writer().IsObjectNamespaced(ctx, obj);
  }
  const std::shared_ptr<const kube::Scheme>& Scheme() const { return client_.Writer().scheme(); }

 protected:
  const CachedClient& client() const { return client_; }

 private:
  // Const, so the client cannot be swapped after construction; this also makes the class
  // non-assignable.
  const CachedClient client_;
};

}  // namespace runtime

#endif  // PLATFORM_RUNTIME_FORWARDING_CLIENT_H_
