/*
 * Tests that the JSON parser gives the same results as nlohmann's own reader on valid input and
 * rejects malformed input with a specific message. Most documents go through both entry points:
 * whole text through ParseJson, and small pieces through ParseJsonStream by way of ParseInChunks.
 * A last test checks that a failure of the byte source reaches the caller instead of being
 * reported as a syntax error.
 */
#include "platform/kube/json_reader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/status.h"

namespace kube {
namespace {

using nlohmann::json;

// Feeds the text in pieces of `chunk` bytes, so every token also gets split across reads.
absl::StatusOr<json> ParseInChunks(const std::string& text, size_t chunk) {
  // The lambda captures pos by reference, so each read resumes where the last one stopped. Once
  // pos reaches the end, k is 0, which the parser takes as the end of the input.
  size_t pos = 0;
  return ParseJsonStream([&](char* buf, size_t n) -> absl::StatusOr<size_t> {
    size_t k = std::min({n, chunk, text.size() - pos});
    std::memcpy(buf, text.data() + pos, k);
    pos += k;
    return k;
  });
}

TEST(ParseJson, AgreesWithNlohmann) {
  const std::string docs[] = {
      R"({"kind":"SecretList","items":[{"metadata":{"name":"a","labels":{}}},{"data":{"k":"dmFsdWU="}}]})",
      R"([1, -2, 0, -0, 9223372036854775807, 18446744073709551615, 18446744073709551616, 1.5, -2.5e-3, 1E+2, 0.0])",
      R"({"esc":"q\" b\\ s\/ \b\f\n\r\t","u":"\u00e9\u4e2d\ud83d\ude00","raw":"héllo 中 😀","empty":""})",
      R"(  {"a" : [ true , false , null , { } , [ ] ] }  )",
      R"({"dup":1,"dup":2})",
      R"("just a string")",
      "42",
  };
  // nlohmann's parse supplies the expected value, so a new document needs only a new entry in
  // docs.
  for (const auto& d : docs) {
    SCOPED_TRACE(d);
    json want = json::parse(d);
    auto got = ParseJson(d);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, want);
    // operator== treats 1 and 1.0 as equal, but dump prints them differently, so a double in place
    // of an integer is caught here.
    EXPECT_EQ(got->dump(), want.dump());  // same number types too
    for (size_t chunk : {1, 2, 3, 7}) {
      auto streamed = ParseInChunks(d, chunk);
      ASSERT_TRUE(streamed.ok()) << streamed.status();
      EXPECT_EQ(*streamed, want);
    }
  }
  // The text is 200,011 bytes and a read gives at most 65,536, so the string spans at least four
  // reads.
  std::string big = R"({"data":")" + std::string(200'000, 'A') + R"("})";
  auto got = ParseInChunks(big, 65536);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)["data"].get_ref<const std::string&>().size(), 200'000u);
}

TEST(ParseJson, RefusesMalformedInput) {
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"empty", "", "unexpected end of input"},
      {"truncated object", R"({"a":1)", "expected ',' or '}'"},
      {"truncated string", R"({"a":"xy)", "unterminated string"},
      {"trailing data", R"({} {})", "unexpected data after the value"},
      {"trailing comma", R"([1,])", "unexpected character"},
      {"single quotes", R"({'a':1})", "expected a string key"},
      {"leading zero", "[01]", "invalid number"},
      {"bare minus", "[-]", "invalid number"},
      {"dot without digits", "[1.]", "invalid number"},
      {"bad literal", "[tru]", "invalid literal"},
      {"bad escape", R"(["\x"])", "invalid escape"},
      {"lone high surrogate", R"(["\ud83d"])", "unpaired surrogate"},
      {"lone low surrogate", R"(["\ude00"])", "unpaired surrogate"},
      {"raw control character", "[\"a\nb\"]", "control character"},
      {"invalid UTF-8", "[\"\xff\"]", "invalid UTF-8"},
      {"overlong UTF-8", "[\"\xc0\xaf\"]", "invalid UTF-8"},
      {"encoded surrogate", "[\"\xed\xa0\x80\"]", "invalid UTF-8"},
      {"truncated UTF-8", "[\"\xe4\xb8\"]", "invalid UTF-8"},
      {"too deep", std::string(1500, '[') + std::string(1500, ']'), "nesting too deep"},
  };
  // Each case must fail with its own message, so an input refused for the wrong reason also fails
  // the test. The 1,500 open brackets of the last case exceed the limit of 1,000 levels.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseJson(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(base::Message(got.status()).find(c.want), std::string::npos) << got.status();
    EXPECT_NE(base::Message(got.status()).find("syntax error at byte"), std::string::npos) << got.status();
    // In chunks of 3 bytes only the refusal is checked, not the wording.
    EXPECT_FALSE(ParseInChunks(c.text, 3).ok());
  }
}

TEST(ParseJson, ReturnsTheSourcesError) {
  // The first read delivers the start of an object whose value is still to come, so the parser has
  // to read again and meets the error. The exact comparison below fails if a prefix or a byte
  // position is added.
  int calls = 0;
  auto got = ParseJsonStream([&](char* buf, size_t n) -> absl::StatusOr<size_t> {
    if (calls++ == 0) {
      std::memcpy(buf, "{\"a\":", 5);
      return size_t{5};
    }
    return base::Error("connection reset by peer");
  });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(base::Message(got.status()), "connection reset by peer");
}

}  // namespace
}  // namespace kube
