// The small vocabulary every room of the service speaks: JSON replies and the service's error
// body, record keys, random identifiers and the timestamps records carry.
//
// Thread safety: pure functions (RandomHex draws from OpenSSL's generator, which is thread-safe).
#ifndef SIM_SERVICE_WIRE_H_
#define SIM_SERVICE_WIRE_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/net/server.h"

namespace simservice {

using Clock = std::chrono::system_clock;
using json = nlohmann::json;

net::ServerResponse JsonReply(int status, const json& body);
// {"code": status, "message": message}
net::ServerResponse ErrorReply(int status, std::string_view message);

// "org/ns/name": how records, agent tokens and agent settings are keyed.
std::string Key(const std::string& org, const std::string& ns, const std::string& name);
// The string at obj[key]; "" when obj is not an object or the value is not a string.
std::string Str(const json& obj, const char* key);

std::string RandomHex(size_t bytes);
// A random RFC 4122-shaped uid.
std::string NewUid();

// Whole seconds, "2006-01-02T15:04:05Z".
std::string FormatRfc3339(Clock::time_point t);
// With milliseconds and the shortest fraction, as Go writes time.Time: heartbeats come more often
// than once a second.
std::string FormatRfc3339Nano(Clock::time_point t);

}  // namespace simservice

#endif  // SIM_SERVICE_WIRE_H_
