// Kubernetes API errors.
//
// A failed API call becomes an absl::Status that carries the server's Status object (reason,
// HTTP code, message) as a payload (base::KubeError), so the tests below see through any number
// of wraps and joins. Their rules are those of the standard Go client: a known reason decides;
// an error without a known reason is judged by its HTTP code.
//
// Call them qualified (kube::IsNotFound): Abseil has functions of the same names that argument-
// dependent lookup would also find.
//
// Thread-safe: pure functions.
#ifndef PLATFORM_KUBE_ERRORS_H_
#define PLATFORM_KUBE_ERRORS_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "platform/base/status.h"

namespace kube {

// Reasons of a Kubernetes Status (metav1.StatusReason).
namespace reason {
inline constexpr std::string_view kNotFound = "NotFound";
inline constexpr std::string_view kAlreadyExists = "AlreadyExists";
inline constexpr std::string_view kConflict = "Conflict";
inline constexpr std::string_view kGone = "Gone";
inline constexpr std::string_view kExpired = "Expired";
inline constexpr std::string_view kInvalid = "Invalid";
inline constexpr std::string_view kBadRequest = "BadRequest";
inline constexpr std::string_view kUnauthorized = "Unauthorized";
inline constexpr std::string_view kForbidden = "Forbidden";
inline constexpr std::string_view kMethodNotAllowed = "MethodNotAllowed";
inline constexpr std::string_view kNotAcceptable = "NotAcceptable";
inline constexpr std::string_view kUnsupportedMediaType = "UnsupportedMediaType";
inline constexpr std::string_view kTooManyRequests = "TooManyRequests";
inline constexpr std::string_view kInternalError = "InternalError";
inline constexpr std::string_view kServiceUnavailable = "ServiceUnavailable";
inline constexpr std::string_view kServerTimeout = "ServerTimeout";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kRequestEntityTooLarge = "RequestEntityTooLarge";
}  // namespace reason

// The error for an API reply that is not a success. `body` is the reply body: a Status object
// is used as is; anything else gets the reason and message the HTTP code implies, with `verb`,
// `resource` and `name` ("get secrets foo") to say what failed.
absl::Status ApiErrorFromResponse(int http_code, std::string_view body, std::string_view verb,
                                  std::string_view resource, std::string_view name);
// The error for a Status object (from a reply body or a watch ERROR event).
absl::Status ApiErrorFromStatusObject(int http_code_fallback, const std::string& reason, const std::string& message,
                                      int code);

// "" when the error carries no Kubernetes status.
std::string ReasonForError(const absl::Status& s);
// 0 when the error carries no Kubernetes status.
int CodeForError(const absl::Status& s);

bool IsNotFound(const absl::Status& s);
bool IsAlreadyExists(const absl::Status& s);
bool IsConflict(const absl::Status& s);
bool IsInvalid(const absl::Status& s);
bool IsBadRequest(const absl::Status& s);
bool IsUnauthorized(const absl::Status& s);
bool IsForbidden(const absl::Status& s);
bool IsMethodNotSupported(const absl::Status& s);
bool IsTooManyRequests(const absl::Status& s);
bool IsInternalError(const absl::Status& s);
bool IsServiceUnavailable(const absl::Status& s);
bool IsTimeout(const absl::Status& s);
bool IsServerTimeout(const absl::Status& s);
// 410: the resourceVersion asked for is older than the server keeps (reason Gone or Expired).
// A watch or a paginated list must start again from a fresh list.
bool IsGone(const absl::Status& s);

// The kind (or resource) is not served by the API server: "no matches for kind "X" in version
// "g/v"" / "no matches for resource ...". Raised by the client's kind -> resource mapping.
absl::Status NoKindMatchError(std::string_view group, std::string_view kind, const std::vector<std::string>& versions);
absl::Status NoResourceMatchError(std::string_view group, std::string_view version, std::string_view resource);
bool IsNoMatchError(const absl::Status& s);

}  // namespace kube

#endif  // PLATFORM_KUBE_ERRORS_H_
