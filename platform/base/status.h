// Error values with Go-style wrapping over absl::Status.
//
// Every layer wraps the cause behind a short context ("get cluster: " + cause). Wrapping keeps
// the status code and every payload, so callers can still ask, through any number of wraps:
//   - IsRetry(s): was the "need to retry" sentinel somewhere in the chain;
//   - GrpcCode(s): the gRPC code of a status error (Unknown for anything else);
//   - GetKubeStatus(s): the Kubernetes API status (reason, HTTP code) of an API failure.
// Join() combines several errors (each on its own line) and keeps every cause reachable.
//
// All functions are thread-safe; statuses are values.
#ifndef PLATFORM_BASE_STATUS_H_
#define PLATFORM_BASE_STATUS_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace base {

// Debian's Abseil has its own absl::string_view, distinct from std::string_view: convert at the
// boundary with these.
inline std::string_view StdView(absl::string_view v) { return {v.data(), v.size()}; }
inline absl::string_view AbslView(std::string_view v) { return {v.data(), v.size()}; }
// The status text as a std::string_view.
inline std::string_view Message(const absl::Status& s) { return StdView(s.message()); }

// A plain error with the given text: code Unknown, no payloads (Go's errors.New).
absl::Status Error(std::string_view text);

// fmt-formatted plain error (Go's fmt.Errorf without %w).
template <typename... Args>
absl::Status Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// "context: " + cause text, keeping the cause's code and payloads. An OK cause stays OK.
absl::Status Wrap(const absl::Status& cause, std::string_view context);

// Wraps with a formatted context.
template <typename... Args>
absl::Status Wrapf(const absl::Status& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// Builds "<prefix><cause text><suffix>" keeping the cause's code and payloads: for formats where
// the cause is not at the end ("failed to detach cluster %w, retrying").
absl::Status WrapAround(const absl::Status& cause, std::string_view prefix, std::string_view suffix);

// Replaces the text but keeps code and payloads (used where a format puts extra text around %w).
absl::Status WithMessage(const absl::Status& cause, std::string_view text);

// ---- the retry sentinel -------------------------------------------------------------------

// The process-wide "need to retry" value. Returned (or wrapped) by a step that is not finished.
absl::Status ErrRetry();
// True when ErrRetry is anywhere in the chain, including inside joined errors.
bool IsRetry(const absl::Status& s);

// ---- status errors (errors that carry a gRPC code) ------------------------------------------

// gRPC code numbers are those of absl::StatusCode.
using GrpcStatusCode = absl::StatusCode;

// The gRPC spelling of a code name ("NotFound", "Canceled", "Unauthenticated", ...).
std::string_view GrpcCodeName(absl::StatusCode code);

// A status error: text "rpc error: code = <Name> desc = <message>", carrying code and message.
absl::Status StatusError(absl::StatusCode code, std::string_view message);
// The gRPC code of a status error found through wrapping; Unknown for any other error, OK for OK.
absl::StatusCode GrpcCode(const absl::Status& s);
// The desc part of a status error (empty when s is not one).
std::string GrpcMessage(const absl::Status& s);
// True when s (or a cause of it) is a status error.
bool IsStatusError(const absl::Status& s);

// ---- Kubernetes API errors ---------------------------------------------------------------------

// The parts of a Kubernetes metav1.Status an API caller tests.
struct KubeStatus {
  std::string reason;   // "NotFound", "AlreadyExists", "Conflict", ...
  int code = 0;         // HTTP status code
  std::string message;  // the server's message
};

// An API error: text is the status message, gRPC-wise Unknown, with the Kubernetes status attached.
absl::Status KubeError(const KubeStatus& status);
// The Kubernetes status found through wrapping and joins.
std::optional<KubeStatus> GetKubeStatus(const absl::Status& s);

// ---- identities --------------------------------------------------------------------------------

// Attaches a marker identity (any type-URL-like key) that survives wrapping; HasMark finds it.
absl::Status Mark(absl::Status s, std::string_view mark);
bool HasMark(const absl::Status& s, std::string_view mark);

// ---- joined errors -----------------------------------------------------------------------------

// Go's errors.Join: OK statuses are dropped; none left gives OK; one left is returned unchanged;
// otherwise the texts are joined by newlines and every cause stays reachable for the queries above.
absl::Status Join(const std::vector<absl::Status>& errors);

// Visits s and, depth-first, every cause stored inside it by Join. Stops when fn returns true.
// Returns true when fn did.
bool AnyCause(const absl::Status& s, const std::function<bool(const absl::Status&)>& fn);

}  // namespace base

// Lets fmt print statuses (their text; "<nil>" for OK) and Abseil string views.
template <>
struct fmt::formatter<absl::string_view> : fmt::formatter<std::string_view> {
  auto format(absl::string_view v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view(v.data(), v.size()), ctx);
  }
};
template <>
struct fmt::formatter<absl::Status> : fmt::formatter<std::string_view> {
  auto format(const absl::Status& s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.ok() ? std::string_view("<nil>") : base::Message(s), ctx);
  }
};

// RETURN_IF_ERROR-style helpers (this Abseil ships none).
#define AA_CONCAT_INNER_(a, b) a##b
#define AA_CONCAT_(a, b) AA_CONCAT_INNER_(a, b)

#define RETURN_IF_ERROR(expr)                  \
  do {                                         \
    ::absl::Status aa_status_ = (expr);        \
    if (!aa_status_.ok()) return aa_status_;   \
  } while (0)

#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                           \
  if (!tmp.ok()) return tmp.status();          \
  lhs = std::move(*tmp)

#define ASSIGN_OR_RETURN(lhs, expr) ASSIGN_OR_RETURN_IMPL_(AA_CONCAT_(aa_statusor_, __LINE__), lhs, expr)

#endif  // PLATFORM_BASE_STATUS_H_
