// Text of OpenSSL's thread-local error queue, for error messages.
#ifndef PLATFORM_NET_OPENSSL_ERROR_H_
#define PLATFORM_NET_OPENSSL_ERROR_H_

#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace net {

// Drains the queue and returns the most specific entry (the last one pushed), as its reason
// string where OpenSSL has one; `fallback` when the queue was empty. Draining matters: a stale
// entry left behind would be reported by the next, unrelated failure on this thread.
std::string OpenSslErrorText(std::string_view fallback = "unknown error");

// "what: <queue text>".
absl::Status OpenSslError(std::string_view what, std::string_view fallback = "unknown error");

}  // namespace net

#endif  // PLATFORM_NET_OPENSSL_ERROR_H_
