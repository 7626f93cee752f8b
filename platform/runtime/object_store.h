// The informer's store of objects kept in a compact serialised form (stored_form.h), laid out
// for a cache that holds tens of thousands of small objects for the process's life.
//
// Each object is one allocation (reference count, key, resourceVersion and body side by side)
// and the index is an open-addressing table of (key view, record) pairs, so the bookkeeping per
// object is a few dozen bytes instead of a map node, a key string, a shared-pointer control
// block and two more strings (about 330 bytes each before).
//
// Thread safety: a Record is immutable and its Ref may be copied and released from any thread
// (the count is atomic), so a reader may keep one after the store dropped it. ObjectStore
// itself is not synchronised: its owner guards it.
#ifndef PLATFORM_RUNTIME_OBJECT_STORE_H_
#define PLATFORM_RUNTIME_OBJECT_STORE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_map.h"

namespace runtime {

// One stored object; made only by Record::Make, freed when its last Ref goes.
class Record {
 public:
  // A counted handle; empty when default-constructed or moved from.
  class Ref {
   public:
    Ref() = default;
    Ref(const Ref& other) : record_(other.record_) { Acquire(); }
    Ref(Ref&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
      std::swap(record_, other.record_);
      return *this;
    }
    ~Ref() { Release(); }

    explicit operator bool() const { return record_ != nullptr; }
    const Record* get() const { return record_; }
    const Record* operator->() const { return record_; }

   private:
    friend class Record;
    explicit Ref(Record* record) : record_(record) {}
    void Acquire() const;
    void Release();
    Record* record_ = nullptr;
  };

  // An empty Ref when a part exceeds 4 GiB (sizes are kept in 32 bits; the API server's own
  // limit is a few MiB per object).
  static Ref Make(std::string_view key, std::string_view resource_version, std::string_view body);

  std::string_view key() const { return {data(), key_size_}; }
  std::string_view resource_version() const { return {data() + key_size_, rv_size_}; }
  std::string_view body() const { return {data() + key_size_ + rv_size_, body_size_}; }

  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

 private:
  Record(uint32_t key_size, uint32_t rv_size, uint32_t body_size)
      : key_size_(key_size), rv_size_(rv_size), body_size_(body_size) {}
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  char* data() { return reinterpret_cast<char*>(this + 1); }

  mutable std::atomic<uint32_t> refs_{1};
  const uint32_t key_size_;
  const uint32_t rv_size_;
  const uint32_t body_size_;
};

class ObjectStore {
 public:
  // Adds or replaces the record under its key.
  void Put(Record::Ref record);
  // The record under key, or an empty Ref.
  Record::Ref Find(std::string_view key) const;
  // Removes the record under key; the Ref of what was there (empty if nothing).
  Record::Ref Erase(std::string_view key);
  size_t size() const { return index_.size(); }
  void reserve(size_t n) { index_.reserve(n); }

  // Calls f(const Record::Ref&) for every record, in no particular order.
  template <typename F>
  void ForEach(F&& f) const {
    for (const auto& [key, record] : index_) f(record);
  }

 private:
  // The key view points into the record it maps to, which the map keeps alive.
  absl::flat_hash_map<std::string_view, Record::Ref> index_;
};

}  // namespace runtime

#endif  // PLATFORM_RUNTIME_OBJECT_STORE_H_
