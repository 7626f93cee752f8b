// Helpers shared by the REST clients of the management service and the cluster operations:
// the retry sentinel, turning a failed HTTP reply into a status error (an error with a gRPC
// code), JSON request bodies, SHA-256 digests, and the reverse-proxy round tripper.
//
// Thread safety: stateless functions; ReverseProxyRoundTripper is immutable after construction.
#ifndef PKG_UTILS_UTILS_H_
#define PKG_UTILS_UTILS_H_

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/base/status.h"
#include "platform/net/http_client.h"

namespace utils {

// "need to retry": an unfinished step; test with base::IsRetry through any wrapping.
inline absl::Status ErrRetry() { return base::ErrRetry(); }

// The gRPC code for an HTTP status (the 12-entry table; Unknown for any other status).
absl::StatusCode httpToGrpcCode(int http_status);

// Bodies read by ResponseInto are limited to this many bytes (a larger body is a read error).
inline constexpr size_t kMaxResponseBody = 64u << 20;

// Consumes the response (its body is always closed before returning):
//   - 2xx: the body goes into *target (text as is; JSON decoded into anything else). A body that
//     does not decode gives "<body>: <decode error>" with the decode error as the cause.
//   - otherwise: a status error with httpToGrpcCode's code and "HTTP <code>: <body>" (the reason
//     phrase when the body is empty or could not be read).
// A null target is the status error InvalidArgument "target cannot be nil".
absl::Status ResponseInto(net::ResponsePtr resp, std::string* target);
absl::Status ResponseInto(net::ResponsePtr resp, nlohmann::json* target);

// A 2xx reply decoded as JSON, with its body as received, for callers that read the document
// into a record of their own: a document of the wrong shape for it is still reported behind the
// body text (BodyError), never behind the document written out again.
struct JsonReply {
  nlohmann::json value;
  std::string body;
};
absl::StatusOr<JsonReply> ResponseJson(net::ResponsePtr resp);

// "<body>: <cause>", the form of every decode error of a reply; the cause stays reachable.
absl::Status BodyError(std::string_view body, const absl::Status& cause);

// Decodes into any type nlohmann can convert to (from_json).
absl::Status DecodeJsonInto(std::string_view body, nlohmann::json* out);
template <typename T>
absl::Status ResponseInto(net::ResponsePtr resp, T* target) {
  if (target == nullptr) return ResponseInto(std::move(resp), static_cast<std::string*>(nullptr));
  ASSIGN_OR_RETURN(JsonReply reply, ResponseJson(std::move(resp)));
  try {
    *target = reply.value.template get<T>();
  } catch (const nlohmann::json::exception& e) {
    return BodyError(reply.body, base::Error(e.what()));
  }
  return absl::OkStatus();
}

// The JSON encoding of a value, ready to be sent as a request body ("failed to marshal struct to
// JSON: <cause>" when it cannot be encoded).
absl::StatusOr<std::string> ToIOReader(const nlohmann::json& value);
template <typename T>
absl::StatusOr<std::string> ToIOReader(const T& value) {
  try {
    return ToIOReader(nlohmann::json(value));
  } catch (const nlohmann::json::exception& e) {
    return base::Wrap(base::Error(e.what()), "failed to marshal struct to JSON");
  }
}

// 64 lowercase hexadecimal digits of the SHA-256 digest of text.
std::string Sha256sum(std::string_view text);

// Sends every request to ProxyHostPort (when set) while the Host header keeps naming the
// request's own host; the TLS server name is the wrapped transport's (set it to the service
// host). The caller's request is not changed (requests are passed by value).
class ReverseProxyRoundTripper : public net::RoundTripper {
 public:
  ReverseProxyRoundTripper(std::shared_ptr<net::RoundTripper> transport, std::string proxy_host_port)
      : Transport(std::move(transport)), ProxyHostPort(std::move(proxy_host_port)) {}
  absl::StatusOr<net::ResponsePtr> RoundTrip(const base::Context& ctx, net::Request req) override;

  const std::shared_ptr<net::RoundTripper> Transport;
  const std::string ProxyHostPort;
};

}  // namespace utils

#endif  // PKG_UTILS_UTILS_H_
