// JSON decoding into nlohmann::json, fast on what API servers send: large lists whose objects
// carry long strings (Secret data, certificates). Strings are copied in runs rather than byte by
// byte, and the input is pulled from a stream in chunks, so a list is decoded while it arrives
// and its text is never held whole.
//
// Strict RFC 8259: one value, optional white space around it, nothing after. Strings must be
// valid UTF-8 (so that the result can always be written out again); nesting is limited to
// 1,000 levels. A repeated object key keeps its last value, as nlohmann's reader does.
//
// Thread safety: no shared state.
#ifndef PLATFORM_KUBE_JSON_READER_H_
#define PLATFORM_KUBE_JSON_READER_H_

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "absl/status/statusor.h"

namespace kube {

// Fills buf with up to n bytes; returns how many (0 at the end of the input) or an error.
using ByteSource = std::function<absl::StatusOr<size_t>(char* buf, size_t n)>;

absl::StatusOr<nlohmann::json> ParseJson(std::string_view text);
// Errors of the source are returned unchanged; syntax errors read "syntax error at byte N: ...".
absl::StatusOr<nlohmann::json> ParseJsonStream(const ByteSource& source);

}  // namespace kube

#endif  // PLATFORM_KUBE_JSON_READER_H_
