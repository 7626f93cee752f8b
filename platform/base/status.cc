/*
 * Stores what an error is in absl::Status payloads, so that it can be queried after its text has
 * changed. Wrapping builds a status with new text and copies the payloads over; Join packs each
 * failed status, payloads included, into a payload of the combined one. The queries go through
 * AnyCause, which looks at the status itself and then unpacks joined causes one by one. Encoders
 * and decoders share one length-prefixed format, so their field order has to change together.
 */
#include "platform/base/status.h"

#include <algorithm>
#include <charconv>

#include "absl/strings/cord.h"

namespace base {
namespace {

// A payload key holds one value, so the join and mark prefixes are completed with an index or a
// name to let several stand side by side.
constexpr std::string_view kRetryUrl = "aa/retry";
constexpr std::string_view kGrpcUrl = "aa/grpc";
constexpr std::string_view kKubeUrl = "aa/kube";
constexpr std::string_view kJoinPrefix = "aa/join/";
constexpr std::string_view kMarkPrefix = "aa/mark/";
constexpr std::string_view kRetryText = "need to retry";

absl::Status CopyPayloads(const absl::Status& from, absl::Status to) {
  from.ForEachPayload([&to](absl::string_view url, const absl::Cord& value) { to.SetPayload(url, value); });
  return to;
}

// Length-prefixed encoding of a status (code, message, payloads) so that a joined error can
// carry its causes as payloads of its own.
void AppendField(std::string& out, std::string_view field) {
  // The length counts bytes, so a field may hold colons or a whole nested encoding: "a:b" is
  // written as "3:a:b".
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

// On false both arguments keep their old values. On true `field` points into the buffer behind
// `in`: from "3:a:b1:x" it becomes "a:b" and `in` moves on to "1:x".
bool ReadField(std::string_view& in, std::string_view& field) {
  size_t colon = in.find(':');
  if (colon == std::string_view::npos) return false;
  size_t len = 0;
  auto [ptr, ec] = std::from_chars(in.data(), in.data() + colon, len);
  // Comparing len with the bytes left, instead of adding to it, keeps a huge length from wrapping
  // round. The digits must reach right up to the colon, so "3x:" fails.
  if (ec != std::errc() || ptr != in.data() + colon || in.size() - colon - 1 < len) return false;
  field = in.substr(colon + 1, len);
  in.remove_prefix(colon + 1 + len);
  return true;
}

std::string Encode(const absl::Status& s) {
  std::string out;
  AppendField(out, std::to_string(static_cast<int>(s.code())));
  AppendField(out, Message(s));
  s.ForEachPayload([&out](absl::string_view url, const absl::Cord& value) {
    AppendField(out, StdView(url));
    AppendField(out, std::string(value));
  });
  return out;
}

// A bad header still gives an error, not OK, so a damaged cause is not lost; a damaged payload
// pair ends the loop and keeps the pairs before it.
absl::Status Decode(std::string_view in) {
  std::string_view code_text, message;
  if (!ReadField(in, code_text) || !ReadField(in, message)) return absl::UnknownError("corrupt joined error");
  // 2 is Unknown, and from_chars leaves it in place when the text is not a number.
  int code = 2;
  std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
  absl::Status s(static_cast<absl::StatusCode>(code), AbslView(message));
  while (!in.empty()) {
    std::string_view url, value;
    if (!ReadField(in, url) || !ReadField(in, value)) break;
    s.SetPayload(AbslView(url), absl::Cord(AbslView(value)));
  }
  return s;
}

bool HasPayload(const absl::Status& s, std::string_view url) {
  return AnyCause(s, [url](const absl::Status& c) { return c.GetPayload(AbslView(url)).has_value(); });
}

}  // namespace

absl::Status Error(std::string_view text) { return absl::UnknownError(AbslView(text)); }

absl::Status Wrap(const absl::Status& cause, std::string_view context) {
  if (cause.ok()) return cause;
  return WrapAround(cause, std::string(context) + ": ", "");
}

absl::Status WrapAround(const absl::Status& cause, std::string_view prefix, std::string_view suffix) {
  if (cause.ok()) return cause;
  std::string text(prefix);
  text += Message(cause);
  text += suffix;
  return CopyPayloads(cause, absl::Status(cause.code(), text));
}

absl::Status WithMessage(const absl::Status& cause, std::string_view text) {
  if (cause.ok()) return cause;
  return CopyPayloads(cause, absl::Status(cause.code(), AbslView(text)));
}

absl::Status ErrRetry() {
  absl::Status s = absl::UnknownError(AbslView(kRetryText));
  // IsRetry looks for this key, so another error with the same text is not a retry.
  s.SetPayload(AbslView(kRetryUrl), absl::Cord());
  return s;
}

bool IsRetry(const absl::Status& s) { return !s.ok() && HasPayload(s, kRetryUrl); }

std::string_view GrpcCodeName(absl::StatusCode code) {
  switch (code) {
    case absl::StatusCode::kOk: return "OK";
    case absl::StatusCode::kCancelled: return "Canceled";
    case absl::StatusCode::kUnknown: return "Unknown";
    case absl::StatusCode::kInvalidArgument: return "InvalidArgument";
    case absl::StatusCode::kDeadlineExceeded: return "DeadlineExceeded";
    case absl::StatusCode::kNotFound: return "NotFound";
    case absl::StatusCode::kAlreadyExists: return "AlreadyExists";
    case absl::StatusCode::kPermissionDenied: return "PermissionDenied";
    case absl::StatusCode::kResourceExhausted: return "ResourceExhausted";
    case absl::StatusCode::kFailedPrecondition: return "FailedPrecondition";
    case absl::StatusCode::kAborted: return "Aborted";
    case absl::StatusCode::kOutOfRange: return "OutOfRange";
    case absl::StatusCode::kUnimplemented: return "Unimplemented";
    case absl::StatusCode::kInternal: return "Internal";
    case absl::StatusCode::kUnavailable: return "Unavailable";
    case absl::StatusCode::kDataLoss: return "DataLoss";
    case absl::StatusCode::kUnauthenticated: return "Unauthenticated";
    default: return "Unknown";
  }
}

absl::Status StatusError(absl::StatusCode code, std::string_view message) {
  // An OK status can hold neither text nor payloads, so the message is dropped.
  if (code == absl::StatusCode::kOk) return absl::OkStatus();
  std::string text = "rpc error: code = ";
  text += GrpcCodeName(code);
  text += " desc = ";
  text += message;
  absl::Status s(code, text);
  // Keeps the bare message, which GrpcMessage can return after wraps have changed the text. The
  // key's presence, even with an empty message, marks a status error.
  s.SetPayload(AbslView(kGrpcUrl), absl::Cord(AbslView(message)));
  return s;
}

namespace {
std::optional<absl::Status> FindStatusError(const absl::Status& s) {
  std::optional<absl::Status> found;
  AnyCause(s, [&found](const absl::Status& c) {
    if (!c.GetPayload(AbslView(kGrpcUrl)).has_value()) return false;
    // Copied because c may be a decoded temporary that is gone once the visit ends.
    found = c;
    return true;
  });
  return found;
}
}  // namespace

absl::StatusCode GrpcCode(const absl::Status& s) {
  if (s.ok()) return absl::StatusCode::kOk;
  auto found = FindStatusError(s);
  // Reads the code from the cause found, not from s: a joined error is itself Unknown though a
  // cause may be NotFound.
  return found ? found->code() : absl::StatusCode::kUnknown;
}

std::string GrpcMessage(const absl::Status& s) {
  auto found = FindStatusError(s);
  if (!found) return "";
  return std::string(*found->GetPayload(AbslView(kGrpcUrl)));
}

bool IsStatusError(const absl::Status& s) { return !s.ok() && FindStatusError(s).has_value(); }

// Packs code, reason and message in the order GetKubeStatus reads them: {"NotFound", 404, "gone"}
// becomes "3:4048:NotFound4:gone".
absl::Status KubeError(const KubeStatus& status) {
  absl::Status s = absl::UnknownError(status.message);
  std::string encoded;
  AppendField(encoded, std::to_string(status.code));
  AppendField(encoded, status.reason);
  AppendField(encoded, status.message);
  s.SetPayload(AbslView(kKubeUrl), absl::Cord(encoded));
  return s;
}

std::optional<KubeStatus> GetKubeStatus(const absl::Status& s) {
  std::optional<KubeStatus> found;
  AnyCause(s, [&found](const absl::Status& c) {
    auto payload = c.GetPayload(AbslView(kKubeUrl));
    if (!payload) return false;
    std::string text(*payload);
    std::string_view in = text, code, reason, message;
    // A payload that cannot be read counts as absent, so the search goes on to later causes.
    if (!ReadField(in, code) || !ReadField(in, reason) || !ReadField(in, message)) return false;
    KubeStatus k;
    std::from_chars(code.data(), code.data() + code.size(), k.code);
    k.reason = reason;
    k.message = message;
    found = std::move(k);
    return true;
  });
  return found;
}

absl::Status Mark(absl::Status s, std::string_view mark) {
  if (!s.ok()) s.SetPayload(std::string(kMarkPrefix) + std::string(mark), absl::Cord());
  return s;
}

bool HasMark(const absl::Status& s, std::string_view mark) {
  return !s.ok() && HasPayload(s, std::string(kMarkPrefix) + std::string(mark));
}

absl::Status Join(const std::vector<absl::Status>& errors) {
  std::vector<const absl::Status*> failed;
  for (const auto& e : errors) {
    if (!e.ok()) failed.push_back(&e);
  }
  if (failed.empty()) return absl::OkStatus();
  if (failed.size() == 1) return *failed[0];
  std::string text;
  for (size_t i = 0; i < failed.size(); ++i) {
    if (i > 0) text += '\n';
    text += Message(*failed[i]);
  }
  absl::Status joined = absl::UnknownError(text);
  // Indexes count failures alone: for {OK, A, B}, A is stored under index 0 and B under 1. The
  // encoding covers payloads, so a joined error can nest inside another.
  for (size_t i = 0; i < failed.size(); ++i) {
    joined.SetPayload(std::string(kJoinPrefix) + std::to_string(i), absl::Cord(Encode(*failed[i])));
  }
  return joined;
}

bool AnyCause(const absl::Status& s, const std::function<bool(const absl::Status&)>& fn) {
  if (s.ok()) return false;
  if (fn(s)) return true;
  // Causes are visited in the order they were joined (payload iteration order is unspecified).
  std::vector<std::pair<int, std::string>> causes;
  s.ForEachPayload([&](absl::string_view abslurl, const absl::Cord& value) {
    std::string_view url = StdView(abslurl);
    if (url.substr(0, kJoinPrefix.size()) != kJoinPrefix) return;
    int index = 0;
    std::string_view digits = url.substr(kJoinPrefix.size());
    std::from_chars(digits.data(), digits.data() + digits.size(), index);
    causes.emplace_back(index, std::string(value));
  });
  // Sorts by the parsed number, so cause 10 comes after cause 2.
  std::sort(causes.begin(), causes.end());
  for (const auto& [index, encoded] : causes) {
    if (AnyCause(Decode(encoded), fn)) return true;
  }
  return false;
}

}  // namespace base
