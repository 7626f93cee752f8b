/*
 * Turns bytes into padded base64 text, hexadecimal or a SHA-256 digest, and base64 text back into
 * bytes. Encoding goes through kAlphabet and decoding through DecodeChar, which must stay exact
 * inverses. The functions share no mutable state, and a base64 error gives the byte position where
 * decoding stopped.
 */
#include "platform/net/encoding.h"

#include <openssl/sha.h>

#include "platform/base/status.h"

namespace net {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of a base64 character and -1 for anything else. '=' is among the rest,
// which is how misplaced padding gets refused.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes fill 24 bits, which are cut into four 6-bit indexes from the top.
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // One byte needs two digits and two pads: "f" is 0x66, whose indexes are 25 and 32, giving
  // "Zg==".
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

absl::StatusOr<std::string> Base64Decode(std::string_view text) {
  // The error points at the start of the incomplete quad: 6 characters report byte 4.
  if (text.size() % 4 != 0) {
    return base::Errorf("illegal base64 data at input byte {}", text.size() / 4 * 4);
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      bool last_quad = i + 4 == text.size();
      if (c == '=' && last_quad && k >= 2) {
        // Padding may only close the final quad, and nothing but padding may follow it.
        if (k == 2 && text[i + 3] != '=') return base::Errorf("illegal base64 data at input byte {}", i + k);
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return base::Errorf("illegal base64 data at input byte {}", i + k);
      v[k] = DecodeChar(c);
      if (v[k] < 0) return base::Errorf("illegal base64 data at input byte {}", i + k);
    }
    uint32_t n = static_cast<uint32_t>(v[0]) << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out += static_cast<char>(n >> 16 & 0xff);
    // Each pad drops one output byte: "Zm8=" has one, so it yields two bytes, "fo".
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::array<uint8_t, 32> Sha256(std::string_view data) {
  std::array<uint8_t, 32> digest;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // Unsigned, so that the shift cannot go negative and index before kHex.
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  auto d = Sha256(data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace net
