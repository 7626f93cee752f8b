/*
 * Pops OpenSSL's queued errors from oldest to newest, each overwriting the text before it, until
 * the queue is empty.
 */
#include "platform/net/openssl_error.h"

#include <openssl/err.h>

#include "platform/base/status.h"

namespace net {

std::string OpenSslErrorText(std::string_view fallback) {
  std::string text;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    if (const char* reason = ERR_reason_error_string(e)) {
      text = reason;
    } else {
      // Codes without a reason string get OpenSSL's generic text, cut to fit buf.
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text = buf;
    }
  }
  return text.empty() ? std::string(fallback) : text;
}

absl::Status OpenSslError(std::string_view what, std::string_view fallback) {
  return base::Errorf("{}: {}", what, OpenSslErrorText(fallback));
}

}  // namespace net
