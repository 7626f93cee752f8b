// The informer's store of objects kept in a compact serialised form (stored_form.h), laid out
// for a cache that holds tens of thousands of small objects for the process's life.
//
// Each object is one allocation (reference count, key, resourceVersion and body side by side)
// and the index is an open-addressing table of record pointers hashed by the key inside the
// record, so the bookkeeping per object is a few dozen bytes instead of a map node, a key string,
// a shared-pointer control block and two more strings (about 330 bytes each before).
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

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"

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
    for (const auto& record : index_) f(record);
  }

 private:
  // Records hash and compare by their key, and a bare key finds them (heterogeneous lookup): a
  // slot is one pointer, the key is read from the record itself.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return absl::Hash<std::string_view>{}(key); }
    size_t operator()(const Record::Ref& record) const { return (*this)(record->key()); }
  };
  struct KeyEq {
    using is_transparent = void;
    static std::string_view Key(std::string_view key) { return key; }
    static std::string_view Key(const Record::Ref& record) { return record->key(); }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return Key(a) == Key(b);
    }
  };
  absl::flat_hash_set<Record::Ref, KeyHash, KeyEq> index_;
};

}  // namespace runtime

#endif  // PLATFORM_RUNTIME_OBJECT_STORE_H_
