/*
 * Injects failures into the emulated server on request. AdminFaults parses a POST body with
 * ParseFaultRequest and applies the parts present to the shared state under `mu`: watches,
 * `faults`, `latency` and the outage deadline. CheckFault then consumes the entries in `faults`,
 * one for each matching request, until their count runs out.
 */
#include "sim/apiserver/impl.h"

namespace sim {
namespace apiserver {

// Absent fields stay unset in the result, which lets AdminFaults tell "leave as is" from an
// explicit zero.
absl::StatusOr<FaultRequest> ParseFaultRequest(const std::string& text) {
  // With exceptions off, a syntax error yields a discarded value, which is not an object, so
  // malformed text and a bare array get the same error.
  json body = json::parse(text, nullptr, false);
  if (!body.is_object()) return base::Error("fault request must be a JSON object");
  // Reads an optional integer within [min, max], both ends included. The type is tested first
  // because get would throw on a string; 5.0 is refused too, as it parses as a float.
  auto integer = [](const json& o, const char* field, int64_t min, int64_t max, int64_t fallback) -> absl::StatusOr<int64_t> {
    if (!o.contains(field)) return fallback;
    const json& v = o[field];
    if (!v.is_number_integer() || v.get<int64_t>() < min || v.get<int64_t>() > max) {
      return base::Errorf("{} must be an integer from {} to {}", field, min, max);
    }
    return v.get<int64_t>();
  };
  // Rejects unknown fields, so a misspelled name fails loudly instead of being ignored. It looks
  // at one level only, hence the separate calls for nested objects.
  auto only = [](const json& o, std::string_view what, std::initializer_list<std::string_view> known) -> absl::Status {
    for (const auto& [k, v] : o.items()) {
      if (std::find(known.begin(), known.end(), k) == known.end()) {
        std::string names;
        for (auto n : known) names += (names.empty() ? "" : ", ") + std::string(n);
        return base::Errorf("unknown field {:?} in {} (known: {})", k, what, names);
      }
    }
    return absl::OkStatus();
  };
  RETURN_IF_ERROR(only(body, "the fault request", {"dropWatches", "failNext", "latencyMs", "outage"}));
  FaultRequest out;
  if (body.contains("dropWatches")) {
    if (!body["dropWatches"].is_boolean()) return base::Error("dropWatches must be true or false");
    out.drop_watches = body["dropWatches"].get<bool>();
  }
  if (body.contains("failNext")) {
    const json& f = body["failNext"];
    if (!f.is_object()) return base::Error("failNext must be an object with resource, count and code");
    RETURN_IF_ERROR(only(f, "failNext", {"resource", "count", "code"}));
    if (!f.contains("resource") || !f["resource"].is_string() || f["resource"].get<std::string>().empty()) {
      return base::Error("failNext.resource must be a resource plural, \"*\" or \"<verb> <plural>\"");
    }
    std::string resource = f["resource"].get<std::string>();
    // A space means "<verb> <plural>", as in "update jobs". Only the verb is checked; "watch" is
    // refused although other verbs from kAllVerbs pass.
    if (size_t space = resource.find(' '); space != std::string::npos) {
      std::string verb = resource.substr(0, space);
      if (verb == "watch" || std::find(kAllVerbs.begin(), kAllVerbs.end(), verb) == kAllVerbs.end()) {
        return base::Errorf("failNext.resource {:?}: unknown verb {:?} (known: get, list, create, update, patch, delete, deletecollection)",
                            resource, verb);
      }
    }
    // The count defaults to 1 and the code to 500. A count of 0 is valid: it replaces the entry
    // under the same key with one that never fires, cancelling failures still pending there.
    ASSIGN_OR_RETURN(int64_t count, integer(f, "count", 0, 1000000, 1));
    ASSIGN_OR_RETURN(int64_t code, integer(f, "code", 400, 599, 500));
    out.fail_next = std::pair{resource, Fault{static_cast<int>(count), static_cast<int>(code)}};
  }
  // An explicit 0 switches latency off, while leaving the field out keeps the current setting.
  if (body.contains("latencyMs")) {
    ASSIGN_OR_RETURN(int64_t ms, integer(body, "latencyMs", 0, 600000, 0));
    out.latency = std::chrono::milliseconds(ms);
  }
  if (body.contains("outage")) {
    const json& o = body["outage"];
    if (!o.is_object()) return base::Error("outage must be an object with seconds and expireWatchHistory");
    RETURN_IF_ERROR(only(o, "outage", {"seconds", "expireWatchHistory"}));
    // The upper bound also keeps the conversion to integer milliseconds below well within range.
    if (!o.contains("seconds") || !o["seconds"].is_number() || o["seconds"].get<double>() < 0 || o["seconds"].get<double>() > 3600) {
      return base::Error("outage.seconds must be a number from 0 to 3600");
    }
    bool expire = false;
    if (o.contains("expireWatchHistory")) {
      if (!o["expireWatchHistory"].is_boolean()) return base::Error("outage.expireWatchHistory must be true or false");
      expire = o["expireWatchHistory"].get<bool>();
    }
    // Fractions of a second work: 0.25 becomes 250 ms. The cast truncates, so 0.0004 becomes 0 ms
    // and counts as no outage.
    out.outage = std::pair{std::chrono::milliseconds(static_cast<int64_t>(o["seconds"].get<double>() * 1000)), expire};
  }
  return out;
}

}  // namespace apiserver

// Returns true once it has sent the error, and the caller must then not reply again. A return of
// false leaves `w` untouched.
bool ApiServerCluster::Impl::CheckFault(const std::string& verb, const std::string& plural, const net::Responder& w) {
  // Most specific key first: for an update of jobs it tries "update jobs", "jobs", then "*". Only
  // the first live entry is charged, so one request never uses up two faults.
  for (const std::string& key : {verb + " " + plural, plural, std::string("*")}) {
    auto it = faults.find(key);
    if (it != faults.end() && it->second.remaining > 0) {
      // Copied out because the erase on the next line may destroy the entry.
      int code = it->second.code;
      if (--it->second.remaining == 0) faults.erase(it);
      ReplyError(w, ApiError(code, ReasonForCode(code), fmt::format("injected failure ({})", code)));
      return true;
    }
  }
  return false;
}

// The identity is checked before method and body, so callers outside system:masters get a 403
// whatever they send.
void ApiServerCluster::Impl::AdminFaults(const net::ServerRequest& r, const Identity& who, const net::Responder& w) {
  if (!who.Master()) return ReplyError(w, ApiError(403, "Forbidden", "fault injection needs system:masters"));
  if (r.method != "POST") return ReplyError(w, MethodNotAllowed());
  auto request = ParseFaultRequest(r.body);
  if (!request.ok()) return ReplyError(w, BadRequest(std::string(base::Message(request.status()))));
  if (request->drop_watches) DropWatchesLocked();
  // Replaces an existing fault with the same key; counts do not add up. Faults under other keys
  // stay armed.
  if (request->fail_next) faults[request->fail_next->first] = request->fail_next->second;
  if (request->latency) latency = *request->latency;
  if (request->outage) StartOutageLocked(request->outage->first, request->outage->second);
  Reply(w, 200, {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()}, {"status", "Success"}, {"code", 200}});
}

// A positive duration starts an outage and drops the open watches. Zero moves the deadline to now,
// which ends a running outage, and returns with watches and history kept, even if `expire_history`
// is set.
void ApiServerCluster::Impl::StartOutageLocked(std::chrono::milliseconds duration, bool expire_history) {
  outage_until = SteadyClock::now() + duration;
  if (duration.count() <= 0) return;
  DropWatchesLocked();
  if (expire_history) {
    // As if the store had been compacted up to now: the next version is the oldest one known.
    history.clear();
    // Takes a fresh version so that every version handed out earlier lies below the compaction
    // point: with `rv` at 41, both become 42.
    compacted_rv = ++rv;
  }
}

}  // namespace sim
