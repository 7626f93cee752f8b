// UTF-8 validity, as JSON writers demand it: no overlong forms, no surrogates, nothing above
// U+10FFFF; and white space as Unicode defines it.
//
// Thread safety: pure functions.
#ifndef PLATFORM_BASE_UTF8_H_
#define PLATFORM_BASE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

// Decodes the code point at s[i]: its value and length, or false for an invalid sequence.
inline bool DecodeUtf8(std::string_view s, size_t i, uint32_t* cp_out, size_t* len_out) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) {
    *cp_out = c;
    *len_out = 1;
    return true;
  } else if ((c & 0xe0) == 0xc0) {
    n = 1, cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 2, cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 3, cp = c & 0x07;
  } else {
    return false;
  }
  if (i + n >= s.size()) return false;
  for (size_t k = 1; k <= n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return false;
    cp = (cp << 6) | (cc & 0x3f);
  }
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
  *cp_out = cp;
  *len_out = n + 1;
  return true;
}

inline bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t len;
    if (!DecodeUtf8(s, i, &cp, &len)) return false;
    i += len;
  }
  return true;
}

// Unicode White_Space: the ASCII blanks (tab, line feed, vertical tab, form feed, carriage return,
// space), NEL, no-break space and the other space separators, line and paragraph separators.
inline bool IsUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

// True when `s` holds nothing but white space (an empty text included); invalid UTF-8 is text.
inline bool IsBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t len;
    if (!DecodeUtf8(s, i, &cp, &len) || !IsUnicodeSpace(cp)) return false;
    i += len;
  }
  return true;
}

}  // namespace base

#endif  // PLATFORM_BASE_UTF8_H_
