#include "platform/runtime/object_store.h"

#include <gtest/gtest.h>

#include <string>

namespace runtime {
namespace {

// A replaced record is freed once its last reader lets go; the index must then key the entry by
// the new record's own bytes, or every later lookup and rehash reads freed memory.
TEST(ObjectStoreTest, ReplacedAndErasedRecordsOutliveTheStoreOnlyInTheirReaders) {
  ObjectStore store;
  store.Put(Record::Make("ns/a", "1", R"({"v":1})"));
  Record::Ref reader = store.Find("ns/a");
  store.Put(Record::Make("ns/a", "2", R"({"v":2})"));
  EXPECT_EQ(reader->body(), R"({"v":1})") << "a reader keeps what it read";
  reader = Record::Ref();

  // Enough keys to make the index grow several times.
  for (int i = 0; i < 1000; ++i) {
    std::string key = "ns/k" + std::to_string(i);
    store.Put(Record::Make(key, std::to_string(i), "{}"));
  }
  Record::Ref a = store.Find("ns/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->key(), "ns/a");
  EXPECT_EQ(a->resource_version(), "2");
  EXPECT_EQ(a->body(), R"({"v":2})");
  EXPECT_EQ(store.size(), 1001u);

  Record::Ref erased = store.Erase("ns/k7");
  ASSERT_TRUE(erased);
  EXPECT_EQ(erased->resource_version(), "7");
  EXPECT_FALSE(store.Find("ns/k7"));
  EXPECT_FALSE(store.Erase("ns/k7"));
  size_t seen = 0;
  store.ForEach([&](const Record::Ref& r) { seen += r->key().starts_with("ns/") ? 1 : 0; });
  EXPECT_EQ(seen, 1000u);
}

}  // namespace
}  // namespace runtime
