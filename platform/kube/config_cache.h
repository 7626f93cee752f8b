// Connection settings already built from kubeconfig documents, by a digest of the document and
// the context. Internal to platform/kube (RestConfigFromKubeconfigBytes) and its tests.
//
// A workload cluster's client is built from its kubeconfig Secret on every reconcile and parsing
// the YAML is most of that cost. A fleet-wide resync visits every cluster in turn, so the cache
// has to hold the fleet, not its recently used part: a cyclic scan over an LRU smaller than the
// fleet never hits. Holding the fleet is made cheap by keeping no copy of what the caller hands
// back on every lookup: a long value (CA, client certificate and key, token) is kept as the place
// in the document its text sits at, and read back from the caller's document, which is the same
// bytes since its digest matched. An entry costs a few hundred bytes whatever the PEM's size,
// and holds no private key.
//
// Bounded by bytes. When full, one newcomer in 16 takes the place of a random entry: a scan larger
// than the cache still hits about capacity/fleet of the time (an LRU, or admitting every
// newcomer, would evict each entry before its next visit), and entries of replaced Secrets leave
// in time. Only successes are kept: a document that fails is built (and fails) again on every call.
//
// Thread safety: safe for concurrent use; the builder runs without the lock held.
#ifndef PLATFORM_KUBE_CONFIG_CACHE_H_
#define PLATFORM_KUBE_CONFIG_CACHE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "absl/status/statusor.h"
#include "platform/base/mutex.h"
#include "platform/kube/config.h"

namespace kube {

class KubeconfigCache {
 public:
  // What one entry is charged besides its encoded settings: its key, its slots in the index and
  // in the entry list with their growth room (bench/kubeconfig_cache_bench measures 250-370 bytes
  // of heap per entry in all).
  static constexpr size_t kEntryOverhead = 192;

  explicit KubeconfigCache(size_t max_bytes, uint64_t seed = 1);
  KubeconfigCache(const KubeconfigCache&) = delete;
  KubeconfigCache& operator=(const KubeconfigCache&) = delete;

  // The settings `build` gives for this document and context: kept from an earlier call, or built
  // now (outside the lock) and kept if they were built.
  absl::StatusOr<RestConfig> GetOrBuild(std::string_view data, std::string_view context,
                                        absl::FunctionRef<absl::StatusOr<RestConfig>()> build);

  struct Stats {
    uint64_t hits = 0;
    uint64_t misses = 0;
    size_t entries = 0;
    size_t bytes = 0;  // as charged against the bound
  };
  Stats stats() const;

 private:
  using Digest = std::array<uint8_t, 32>;
  struct Entry {
    Digest key;
    std::string settings;  // encoded: see config_cache.cc
  };

  void Put(const Digest& key, std::string settings);

  // Constant after construction.
  const size_t max_bytes_;

  mutable base::Mutex mu_;
  std::vector<Entry> entries_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<Digest, uint32_t> index_ ABSL_GUARDED_BY(mu_);  // key -> position in entries_
  size_t bytes_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t hits_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t misses_ ABSL_GUARDED_BY(mu_) = 0;
  std::minstd_rand rng_ ABSL_GUARDED_BY(mu_);
};

// The process's cache, used by RestConfigFromKubeconfigBytes: 8 MiB, some 34,000 clusters.
KubeconfigCache& SharedKubeconfigCache();

}  // namespace kube

#endif  // PLATFORM_KUBE_CONFIG_CACHE_H_
