/*
 * Checks base64 in both directions, its refusal of malformed text, and SHA-256 digests in
 * hexadecimal against known values.
 */
#include "platform/net/encoding.h"

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(Base64Test, Rfc4648Vectors) {
  std::pair<std::string, std::string> cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                 {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                 {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [plain, enc] : cases) {
    EXPECT_EQ(Base64Encode(plain), enc);
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(*dec, plain);
  }
  // Each fails in its own way: a short length, a letter after padding, padding in second place, a
  // foreign character, padding before the last quad, and padding at the start.
  for (std::string bad : {"Zg", "Zg=a", "Z===", "Zm9v!A==", "Zg==Zg==", "=AAA"}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
}

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace net
