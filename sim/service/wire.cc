/*
 * Turns values into the text the service sends and stores: JSON replies, record keys, random ids
 * and UTC timestamps.
 */
#include "sim/service/wire.h"

#include <openssl/rand.h>

#include <ctime>

#include <fmt/format.h>

#include "platform/net/encoding.h"

namespace simservice {

net::ServerResponse JsonReply(int status, const json& body) {
  net::ServerResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = body.dump();
  return r;
}

net::ServerResponse ErrorReply(int status, std::string_view message) {
  return JsonReply(status, json{{"code", status}, {"message", message}});
}

std::string Key(const std::string& org, const std::string& ns, const std::string& name) {
  return org + "/" + ns + "/" + name;
}

std::string Str(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Two hex digits per byte, so 16 bytes give 32 characters.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return net::HexEncode(raw);
}

// Cuts 32 digits into groups of 8-4-4-4-12; the last substr takes the 12 that remain.
std::string NewUid() {
  std::string h = RandomHex(16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string FormatRfc3339(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A whole second gets no fraction at all, which also guarantees the trimming loop below a non-zero
// digit to stop at.
std::string FormatRfc3339Nano(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::string s = FormatRfc3339(t);
  if (ms == 0) return s;
  // Padding to three digits keeps the place value: 5 ms gives ".005", and 120 ms gives ".120",
  // trimmed to ".12".
  std::string frac = fmt::format(".{:03d}", ms);
  while (frac.back() == '0') frac.pop_back();
  // The fraction belongs before the "Z", so that is cut off and put back.
  return s.substr(0, s.size() - 1) + frac + "Z";
}

}  // namespace simservice
