/*
 * Turns failed Kubernetes API replies into statuses and answers questions about such statuses
 * later. Both builders end in base::KubeError, which stores a code, a reason and a message; the
 * predicates read them back through base::GetKubeStatus, so neither side depends on message text.
 * A reply body is parsed first, and one table keyed by HTTP code fills in whatever the body leaves
 * out. The "no match" errors take a separate path: they carry a mark instead of a Kubernetes
 * status, and one predicate looks for that mark.
 */
#include "platform/kube/errors.h"

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace kube {
namespace {

// The sole link between the two NoMatch builders and IsNoMatchError, so all three must use this
// same constant. The message text plays no part in recognition.
constexpr std::string_view kNoMatchMark = "kube/no-match";

// Decides whether Check may fall back to the HTTP code. The empty string is not in the list, so an
// error without a reason counts as unknown. A reason constant added to the header must be added
// here too, otherwise errors carrying it would also match the predicate for their HTTP code.
bool KnownReason(std::string_view r) {
  static const std::string_view kKnown[] = {
      reason::kNotFound,         reason::kAlreadyExists,        reason::kConflict,        reason::kGone,
      reason::kExpired,          reason::kInvalid,              reason::kBadRequest,      reason::kUnauthorized,
      reason::kForbidden,        reason::kMethodNotAllowed,     reason::kNotAcceptable,   reason::kUnsupportedMediaType,
      reason::kTooManyRequests,  reason::kInternalError,        reason::kServiceUnavailable, reason::kServerTimeout,
      reason::kTimeout,          reason::kRequestEntityTooLarge};
  for (auto k : kKnown)
    if (k == r) return true;
  return false;
}

// The reason and generic message the Go client gives a reply without a Status body.
std::pair<std::string_view, std::string> ReasonForCode(int code) {
  // Each listed code maps to one reason, so a code that several reasons share yields just one of
  // them: 409 gives Conflict, never AlreadyExists. The returned views point at constants and stay
  // valid.
  switch (code) {
    case 400: return {reason::kBadRequest, "the server rejected our request for an unknown reason"};
    case 401: return {reason::kUnauthorized, "the server has asked for the client to provide credentials"};
    case 403: return {reason::kForbidden, "the server does not allow access to the requested resource"};
    case 404: return {reason::kNotFound, "the server could not find the requested resource"};
    case 405: return {reason::kMethodNotAllowed, "the server does not allow this method on the requested resource"};
    case 406: return {reason::kNotAcceptable, "the server was unable to respond with a content type that the client supports"};
    case 409: return {reason::kConflict, "the server reported a conflict"};
    case 410: return {reason::kGone, "the server no longer has the requested resource version"};
    case 413: return {reason::kRequestEntityTooLarge, "the server has rejected the request as too large"};
    case 415: return {reason::kUnsupportedMediaType, "the server does not support the content type of the request"};
    case 422: return {reason::kInvalid, "the server rejected our request due to an error in our request"};
    case 429: return {reason::kTooManyRequests, "the server has received too many requests and has asked us to try again later"};
    case 500: return {reason::kInternalError, "an error on the server has prevented the request from succeeding"};
    case 503: return {reason::kServiceUnavailable, "the server is currently unable to handle the request"};
    case 504: return {reason::kTimeout, "the server was unable to return a response in the time allotted, but may still be processing the request"};
    // An empty reason keeps the error unclassified: 502 gets a message naming the code, and Check
    // then compares the code alone.
    default: return {"", fmt::format("the server responded with the status code {} but did not return more information", code)};
  }
}

// A matching reason wins whatever the code says. The code counts just when the reason is unknown:
// reason "Weird" with 404 passes IsNotFound, while AlreadyExists with 409 fails IsConflict
// although the code matches. A status without a Kubernetes payload fails every test built on this.
bool Check(const absl::Status& s, std::string_view want_reason, int want_code) {
  auto k = base::GetKubeStatus(s);
  if (!k) return false;
  if (k->reason == want_reason) return true;
  return !KnownReason(k->reason) && k->code == want_code;
}

}  // namespace

absl::Status ApiErrorFromStatusObject(int http_code_fallback, const std::string& r, const std::string& message,
                                      int code) {
  base::KubeStatus k;
  // A code of 0 means the Status object had none, so the fallback, normally the code of the HTTP
  // reply, takes its place.
  k.code = code != 0 ? code : http_code_fallback;
  k.reason = r;
  k.message = message;
  // Uses k.code, so the fallback above must be settled first. Just the message is filled in; the
  // reason stays as given, even when empty. AlreadyExists with 409 and no message reads "the
  // server reported a conflict" but keeps its reason.
  if (k.message.empty()) k.message = std::string(ReasonForCode(k.code).second);
  return base::KubeError(k);
}

absl::Status ApiErrorFromResponse(int http_code, std::string_view body, std::string_view verb,
                                  std::string_view resource, std::string_view name) {
  // With exceptions off, malformed or empty input gives a discarded value, which is not an object
  // and so takes the generic path below.
  auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // The object test must come first, because value() throws on any other JSON type. Objects with
  // another kind or apiVersion are handled like non-JSON bodies.
  if (parsed.is_object() && parsed.value("kind", "") == "Status" && parsed.value("apiVersion", "") == "v1") {
    // Indexing a missing key of this local, mutable object inserts null, so an absent field and
    // one of the wrong type both end up as the default.
    std::string r = parsed["reason"].is_string() ? parsed["reason"].get<std::string>() : "";
    std::string msg = parsed["message"].is_string() ? parsed["message"].get<std::string>() : "";
    int code = parsed["code"].is_number_integer() ? parsed["code"].get<int>() : 0;
    // The code in the body takes precedence over that of the HTTP reply, the same order
    // ApiErrorFromStatusObject uses, so that reason and code agree. A body with code 404 and no
    // reason becomes NotFound.
    if (r.empty()) r = std::string(ReasonForCode(code != 0 ? code : http_code).first);
    return ApiErrorFromStatusObject(http_code, r, msg, code);
  }
  // From here the body is ignored and its text does not reach the error.
  auto [r, msg] = ReasonForCode(http_code);
  std::string what = std::string(verb);
  if (!resource.empty()) what += " " + std::string(resource);
  if (!name.empty()) what += " " + std::string(name);
  base::KubeStatus k;
  k.code = http_code;
  k.reason = std::string(r);
  // With verb, resource and name all empty there is nothing to put in parentheses, so the plain
  // message is used.
  k.message = what.empty() ? msg : fmt::format("{} ({})", msg, what);
  return base::KubeError(k);
}

std::string ReasonForError(const absl::Status& s) {
  auto k = base::GetKubeStatus(s);
  return k ? k->reason : "";
}

int CodeForError(const absl::Status& s) {
  auto k = base::GetKubeStatus(s);
  return k ? k->code : 0;
}

bool IsNotFound(const absl::Status& s) { return Check(s, reason::kNotFound, 404); }
// The code -1 switches off the fallback: 409 is shared with Conflict, so a bare 409 cannot be told
// to mean AlreadyExists.
bool IsAlreadyExists(const absl::Status& s) { return Check(s, reason::kAlreadyExists, -1); }
bool IsConflict(const absl::Status& s) { return Check(s, reason::kConflict, 409); }
bool IsInvalid(const absl::Status& s) { return Check(s, reason::kInvalid, 422); }
bool IsBadRequest(const absl::Status& s) { return Check(s, reason::kBadRequest, 400); }
bool IsUnauthorized(const absl::Status& s) { return Check(s, reason::kUnauthorized, 401); }
bool IsForbidden(const absl::Status& s) { return Check(s, reason::kForbidden, 403); }
bool IsMethodNotSupported(const absl::Status& s) { return Check(s, reason::kMethodNotAllowed, 405); }
bool IsTooManyRequests(const absl::Status& s) { return Check(s, reason::kTooManyRequests, 429); }
bool IsInternalError(const absl::Status& s) { return Check(s, reason::kInternalError, 500); }
bool IsServiceUnavailable(const absl::Status& s) { return Check(s, reason::kServiceUnavailable, 503); }
bool IsTimeout(const absl::Status& s) { return Check(s, reason::kTimeout, 504); }
// No code in the table above implies this reason, so again it must be present by name.
bool IsServerTimeout(const absl::Status& s) { return Check(s, reason::kServerTimeout, -1); }
// Does not go through Check, since two reasons qualify and code 410 is enough whatever the reason.
bool IsGone(const absl::Status& s) {
  auto k = base::GetKubeStatus(s);
  if (!k) return false;
  return k->reason == reason::kGone || k->reason == reason::kExpired || k->code == 410;
}

absl::Status NoKindMatchError(std::string_view group, std::string_view kind, const std::vector<std::string>& versions) {
  std::string text;
  // The wording depends on how many versions were tried. For group "g", one version "v1" reads
  // "g/v1", and an empty group leaves just "v1". With two versions the join separator closes and
  // reopens the quotes, giving: in versions "v1", "v2" of group "g".
  if (versions.empty())
    text = fmt::format("no matches for kind \"{}\" in group \"{}\"", kind, group);
  else if (versions.size() == 1)
    text = fmt::format("no matches for kind \"{}\" in version \"{}\"", kind,
                       group.empty() ? versions[0] : fmt::format("{}/{}", group, versions[0]));
  else
    text = fmt::format("no matches for kind \"{}\" in versions \"{}\" of group \"{}\"", kind,
                       fmt::join(versions, "\", \""), group);
  return base::Mark(base::Error(text), kNoMatchMark);
}

// Takes exactly one version, so the single-version wording is enough; an empty group again drops
// the "group/" prefix.
absl::Status NoResourceMatchError(std::string_view group, std::string_view version, std::string_view resource) {
  return base::Mark(base::Errorf("no matches for resource \"{}\" in version \"{}\"", resource,
                                 group.empty() ? std::string(version) : fmt::format("{}/{}", group, version)),
                    kNoMatchMark);
}

bool IsNoMatchError(const absl::Status& s) { return base::HasMark(s, kNoMatchMark); }

}  // namespace kube
