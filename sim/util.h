// Small helpers shared by the emulator's files.
#ifndef SIM_UTIL_H_
#define SIM_UTIL_H_

#include <chrono>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "platform/net/encoding.h"

namespace sim {

using net::Base64Encode;

// Standard Base64 as the API server accepts it; the emulator only needs to know whether the text
// decoded.
inline bool Base64Decode(std::string_view in, std::string& out) {
  auto decoded = net::Base64Decode(in);
  if (!decoded.ok()) return false;
  out = std::move(*decoded);
  return true;
}

inline std::string RandomHex(size_t bytes) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<uint8_t>(rng());
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// RFC 3339 in UTC with second precision, as Kubernetes writes timestamps.
inline std::string Rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

inline std::string Rfc3339Now() { return Rfc3339(std::chrono::system_clock::now()); }

}  // namespace sim

#endif  // SIM_UTIL_H_
