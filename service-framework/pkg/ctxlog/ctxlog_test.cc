/*
 * Checks the pairing on an odd-length list, an empty list and a list in which the key k comes
 * twice.
 */
#include "service-framework/pkg/ctxlog/ctxlog.h"

#include <gtest/gtest.h>

namespace ctxlog {
namespace {

TEST(LoggingFieldsToMapTest, PairsAndADanglingKey) {
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(LoggingFieldsToMap({"key1", "value1", "key2"}), (M{{"key1", "value1"}, {"key2", ""}}));
  EXPECT_EQ(LoggingFieldsToMap({}), M{});
  EXPECT_EQ(LoggingFieldsToMap({"k", "a", "k", "b"}), (M{{"k", "b"}}));
}

}  // namespace
}  // namespace ctxlog
