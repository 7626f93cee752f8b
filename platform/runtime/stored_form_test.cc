/*
 * Checks the stored form by round trips through EncodeStored and DecodeStored, by the size of one
 * encoded Secret and by input that is not CBOR. The sample bytes are computed, so each run sees
 * the same text.
 */
#include "platform/runtime/stored_form.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/net/encoding.h"

namespace runtime {
namespace {

// As 131 is odd, all 256 byte values come up before the sequence (7, 138, 13 and so on) repeats.
std::string Bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 131 + 7) % 256));
  return s;
}

// Every object comes back exactly: values that are not the exact base64 of some bytes stay text.
TEST(StoredFormTest, RoundTripsExactly) {
  const std::string b64 = net::Base64Encode(Bytes(300));
  std::string loose_bits = net::Base64Encode(Bytes(64));  // 64 bytes: ends in "==", last digit loose
  // The last byte is 68, whose two low bits are 00, so this digit was 'A'; 'B' sets one unused
  // bit.
  loose_bits[loose_bits.size() - 3] = 'B';                // unused low bits set: decodes, not exact
  struct Case {
    const char* name;
    nlohmann::json object;
  } cases[] = {
      {"secret data", {{"kind", "Secret"}, {"data", {{"value", b64}, {"short", "YWJj"}}}}},
      {"configmap binaryData and text data",
       {{"kind", "ConfigMap"}, {"binaryData", {{"b", b64}}}, {"data", {{"text", std::string(80, 'A')}}}}},
      {"base64 with a line break", {{"data", {{"v", b64.substr(0, 76) + "\n" + b64.substr(76)}}}}},
      {"base64 without padding", {{"data", {{"v", net::Base64Encode(Bytes(65)).substr(0, 88)}}}}},
      {"base64 with loose bits", {{"data", {{"v", loose_bits}}}}},
      {"data not an object", {{"data", b64}, {"binaryData", nullptr}}},
      {"nested data left as is", {{"spec", {{"data", {{"v", b64}}}}}}},
      {"every JSON type",
       {{"metadata", {{"name", "ü ☃"}, {"labels", nlohmann::json::object()}}},
        {"n", {0, -1, 9223372036854775807LL, 18446744073709551615ULL, 0.1, 1e300, -2.5}},
        {"b", {true, false, nullptr}},
        {"data", {{"n", 1}, {"empty", ""}}}}},
      {"not an object", nlohmann::json::array({1, "two", b64})},
  };
  for (const auto& c : cases) {
    std::string stored = EncodeStored(c.object);
    EXPECT_EQ(DecodeStored(stored), c.object) << c.name;
    // Equality holds between 1 and 1.0; the text also catches an integer that came back as a
    // float.
    EXPECT_EQ(DecodeStored(stored).dump(), c.object.dump()) << c.name;
  }
}

TEST(StoredFormTest, SecretDataTakesThreeQuartersOfItsText) {
  nlohmann::json secret = {{"apiVersion", "v1"},
                           {"kind", "Secret"},
                           {"metadata", {{"name", "c1-kubeconfig"}, {"namespace", "ns"}}},
                           {"data", {{"value", net::Base64Encode(Bytes(6000))}}}};
  // 6,000 bytes are 8,000 base64 digits, a ratio of 0.75; the limit leaves a little room for the
  // rest.
  EXPECT_LT(EncodeStored(secret).size(), secret.dump().size() * 0.77);
}

TEST(StoredFormTest, ForeignBytesAreAnError) {
  // In CBOR '{' opens a text string with an eight-byte length, and only seven bytes follow.
  EXPECT_THROW(DecodeStored("{\"kind\":"), nlohmann::json::exception);
  EXPECT_THROW(DecodeStored(""), nlohmann::json::exception);
}

}  // namespace
}  // namespace runtime
