/*
 * Reads fault descriptions from JSON and hands stored faults out against their use count.
 * ParseFault checks the field names first and then the values, returning the first error it meets;
 * it stores nothing itself. Take looks up and counts down in one step, so a limited fault
 * disappears with its last use.
 */
#include "sim/service/faults.h"

#include "platform/base/status.h"

namespace simservice {

std::optional<Fault> FaultTable::Take(const std::string& endpoint) {
  auto it = faults_.find(endpoint);
  if (it == faults_.end() || it->second.times == 0) return std::nullopt;
  // Copied before the countdown because the erase below destroys the entry; the caller sees
  // `times` as it was before this use.
  Fault fault = it->second;
  // A negative count has no limit and is not decremented. With times 2, the first call leaves 1,
  // the second reaches 0 and erases the entry, and the third finds nothing.
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  return fault;
}

absl::StatusOr<Fault> ParseFault(const json& body, const std::set<std::string>& endpoints) {
  static const std::set<std::string> kFields = {"endpoint", "status", "latencyMs", "hang", "reset", "body", "times"};
  for (const auto& [k, v] : body.items()) {
    if (!kFields.count(k)) {
      return base::Errorf("unknown field {:?} (known: body, endpoint, hang, latencyMs, reset, status, times)", k);
    }
  }
  // The order matters: the string is extracted only once the field is known to exist and to be a
  // string.
  if (!body.contains("endpoint") || !body["endpoint"].is_string() || !endpoints.count(body["endpoint"].get<std::string>())) {
    std::string names;
    for (const auto& e : endpoints) names += (names.empty() ? "" : ", ") + e;
    return base::Errorf("endpoint must be one of: {}", names);
  }
  // An absent field gives the fallback; a present one must be a JSON integer within both bounds,
  // so 5.0 is refused.
  auto integer = [&](const char* k, int64_t min, int64_t max, int64_t fallback) -> absl::StatusOr<int64_t> {
    if (!body.contains(k)) return fallback;
    if (!body[k].is_number_integer() || body[k].get<int64_t>() < min || body[k].get<int64_t>() > max) {
      return base::Errorf("{} must be an integer from {} to {}", k, min, max);
    }
    return body[k].get<int64_t>();
  };
  auto boolean = [&](const char* k) -> absl::StatusOr<bool> {
    if (!body.contains(k)) return false;
    if (!body[k].is_boolean()) return base::Errorf("{} must be true or false", k);
    return body[k].get<bool>();
  };
  Fault f;
  ASSIGN_OR_RETURN(int64_t status, integer("status", 0, 599, 0));
  // The range above lets 1 to 99 through, so a status of 50 is refused here.
  if (status != 0 && status < 100) return base::Error("status must be an integer from 100 to 599 (or 0: the real reply)");
  f.status = static_cast<int>(status);
  ASSIGN_OR_RETURN(int64_t latency, integer("latencyMs", 0, 600000, 0));
  f.latency = std::chrono::milliseconds(latency);
  ASSIGN_OR_RETURN(f.hang, boolean("hang"));
  ASSIGN_OR_RETURN(f.reset, boolean("reset"));
  if (body.contains("body")) {
    if (!body["body"].is_string()) return base::Error("body must be a string (the reply body as sent)");
    f.body = body["body"].get<std::string>();
  }
  ASSIGN_OR_RETURN(int64_t times, integer("times", -1, 1000000, -1));
  if (times == 0) return base::Error("times must be -1 (until cleared) or at least 1");
  f.times = static_cast<int>(times);
  return f;
}

}  // namespace simservice
