/*
 * Packs an object's key, resourceVersion and body into one heap block behind a counted header, and
 * keeps one counted handle per key in the index. Replacing or erasing an entry drops only the
 * index's handle, so the block lives until the last reader lets go.
 */
#include "platform/runtime/object_store.h"

#include <cstring>
#include <limits>
#include <new>

namespace runtime {

// Relaxed is enough: the handle being copied already keeps the count above zero.
void Record::Ref::Acquire() const {
  if (record_) record_->refs_.fetch_add(1, std::memory_order_relaxed);
}

void Record::Ref::Release() {
  if (!record_) return;
  // Release orders this holder's reads before the drop, and acquire lets the last holder see them
  // all before it frees the block.
  if (record_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    record_->~Record();
    ::operator delete(static_cast<void*>(record_));
  }
  record_ = nullptr;
}

Record::Ref Record::Make(std::string_view key, std::string_view resource_version, std::string_view body) {
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  // Checked before the casts below, which would otherwise cut a larger size short.
  if (key.size() > kMax || resource_version.size() > kMax || body.size() > kMax) return {};
  void* block = ::operator new(sizeof(Record) + key.size() + resource_version.size() + body.size());
  auto* record = new (block) Record(static_cast<uint32_t>(key.size()), static_cast<uint32_t>(resource_version.size()),
                                    static_cast<uint32_t>(body.size()));
  char* out = record->data();
  std::memcpy(out, key.data(), key.size());
  std::memcpy(out + key.size(), resource_version.data(), resource_version.size());
  std::memcpy(out + key.size() + resource_version.size(), body.data(), body.size());
  // The count starts at 1, so this handle adopts it without Acquire.
  return Ref(record);
}

// The handle must not be empty, as its key is read at once.
void ObjectStore::Put(Record::Ref record) {
  auto it = index_.find(record->key());
  // Erased first: the set's elements are immutable, and the old record may live on in a reader.
  if (it != index_.end()) index_.erase(it);
  index_.insert(std::move(record));
}

Record::Ref ObjectStore::Find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? Record::Ref() : *it;
}

Record::Ref ObjectStore::Erase(std::string_view key) {
  auto it = index_.find(key);
  if (it == index_.end()) return {};
  // This copy keeps the record alive when the index drops its own handle.
  Record::Ref old = *it;
  index_.erase(it);
  return old;
}

}  // namespace runtime
