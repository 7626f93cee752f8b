// Base64 (RFC 4648 standard alphabet, with "=" padding) and SHA-256.
//
// Thread safety: pure functions.
#ifndef PLATFORM_NET_ENCODING_H_
#define PLATFORM_NET_ENCODING_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace net {

std::string Base64Encode(std::string_view data);
// Strict standard Base64 (padding required, no blanks); errors name the offending position.
absl::StatusOr<std::string> Base64Decode(std::string_view text);

std::array<uint8_t, 32> Sha256(std::string_view data);
// 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view data);
std::string HexEncode(std::string_view data);

}  // namespace net

#endif  // PLATFORM_NET_ENCODING_H_
