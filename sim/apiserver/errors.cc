/*
 * Builds Kubernetes API errors as absl::Status values and turns them back into Status bodies. The
 * named constructors all go through ApiError, which attaches the HTTP code and reason to the
 * status; StatusJson later reads both from there, so handlers can pass errors around as ordinary
 * statuses until one is sent.
 */
#include "sim/apiserver/errors.h"

#include <fmt/format.h>

#include "platform/base/status.h"

namespace sim::apiserver {

absl::Status ApiError(int code, std::string reason, std::string message) {
  return base::KubeError(base::KubeStatus{std::move(reason), code, std::move(message)});
}

absl::Status NotFound(const ResourceInfo& ri, const std::string& name) {
  return ApiError(404, "NotFound", fmt::format("{} \"{}\" not found", ri.GroupResource(), name));
}

// Shares code 409 with Conflict; only the reason tells a client which of the two happened.
absl::Status AlreadyExists(const ResourceInfo& ri, const std::string& name) {
  return ApiError(409, "AlreadyExists", fmt::format("{} \"{}\" already exists", ri.GroupResource(), name));
}

absl::Status Conflict(const ResourceInfo& ri, const std::string& name, std::string_view why) {
  return ApiError(409, "Conflict", fmt::format("Operation cannot be fulfilled on {} \"{}\": {}", ri.GroupResource(), name, why));
}

// Names the object by kind, not by plural as the errors above do: "Deployment.apps", or just "Pod"
// in the core group.
absl::Status Invalid(const ResourceInfo& ri, const std::string& name, std::string_view detail) {
  std::string qualified = ri.group.empty() ? ri.kind : ri.kind + "." + ri.group;
  return ApiError(422, "Invalid", fmt::format("{} \"{}\" is invalid: {}", qualified, name, detail));
}

absl::Status BadRequest(std::string message) { return ApiError(400, "BadRequest", std::move(message)); }

absl::Status MethodNotAllowed() {
  return ApiError(405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
}

// Gives a reason when only the code is known, as for injected faults. 409 is ambiguous and maps to
// Conflict.
std::string ReasonForCode(int code) {
  switch (code) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 409: return "Conflict";
    case 410: return "Expired";
    case 415: return "UnsupportedMediaType";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    // Unlisted codes fall back by class: 502 becomes InternalError, 418 becomes BadRequest.
    default: return code >= 500 ? "InternalError" : "BadRequest";
  }
}

json StatusJson(const absl::Status& s, const std::string& name, const ResourceInfo* ri) {
  // A status that did not come from ApiError may carry no Kubernetes details; it is then reported
  // as a 500 InternalError with its own message.
  auto ks = base::GetKubeStatus(s);
  int code = ks ? ks->code : 500;
  std::string reason = ks ? ks->reason : "InternalError";
  json st = {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()}, {"status", "Failure"},
             {"message", std::string(base::Message(s))}, {"reason", reason}, {"code", code}};
  // Details need both a resource and a name. Their "kind" field holds the plural, e.g. "pods".
  if (ri != nullptr && !name.empty()) st["details"] = {{"name", name}, {"group", ri->group}, {"kind", ri->plural}};
  return st;
}

}  // namespace sim::apiserver
