/*
 * Turns HTTP replies into values or status errors for the REST clients. The ResponseInto overloads
 * and ResponseJson go through Common, which reads and closes the body and maps a failed status to
 * a gRPC code; JSON decoding comes after that and reports its errors behind the body text. JSON
 * encoding, a digest and a round tripper that redirects requests to a proxy stand apart from that
 * path.
 */
#include "pkg/utils/utils.h"

#include "platform/net/encoding.h"

namespace utils {

absl::StatusCode httpToGrpcCode(int http_status) {
  // Only exact values are mapped: 502 becomes Unknown, and so would 204. Common therefore deals
  // with the whole 2xx range before it asks for a code.
  switch (http_status) {
    case 200: return absl::StatusCode::kOk;
    case 400: return absl::StatusCode::kInvalidArgument;
    case 401: return absl::StatusCode::kUnauthenticated;
    case 403: return absl::StatusCode::kPermissionDenied;
    case 404: return absl::StatusCode::kNotFound;
    case 409: return absl::StatusCode::kAlreadyExists;
    case 412: return absl::StatusCode::kFailedPrecondition;
    case 429: return absl::StatusCode::kResourceExhausted;
    case 500: return absl::StatusCode::kInternal;
    case 501: return absl::StatusCode::kUnimplemented;
    case 503: return absl::StatusCode::kUnavailable;
    case 504: return absl::StatusCode::kDeadlineExceeded;
  }
  return absl::StatusCode::kUnknown;
}

namespace {

// Reads the body whole and closes the response; reports the status on the side.
absl::StatusOr<std::string> ReadBody(net::Response& resp) {
  // The result is held back until after Close, so the response is closed when the read fails too.
  auto body = resp.ReadAll(kMaxResponseBody);
  resp.Close();
  return body;
}

// Go's text for a JSON document that ends too early; nlohmann's own text for everything else.
absl::Status JsonError(const nlohmann::json::exception& e, std::string_view body) {
  // Only a body that is empty or all whitespace gets Go's text. A document cut off in the middle,
  // such as {"a":, keeps the parser's own message.
  if (dynamic_cast<const nlohmann::json::parse_error*>(&e) != nullptr &&
      body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::Error("unexpected end of JSON input");
  }
  return base::Error(e.what());
}

}  // namespace

absl::Status DecodeJsonInto(std::string_view body, nlohmann::json* out) {
  // The parser throws before the assignment takes place, so *out keeps its old value when the body
  // is malformed.
  try {
    *out = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    return JsonError(e, body);
  }
  return absl::OkStatus();
}

namespace {

// Everything but the decoding: nullopt on success (the body is in *body), else the error.
std::optional<absl::Status> Common(net::Response& resp, bool have_target, std::string* body) {
  if (!have_target) {
    // The early return skips ReadBody, so the response has to be closed here.
    resp.Close();
    return base::StatusError(absl::StatusCode::kInvalidArgument, "target cannot be nil");
  }
  int code = resp.status_code;
  auto read = ReadBody(resp);
  if (code >= 200 && code <= 299) {
    if (!read.ok()) return read.status();
    *body = std::move(*read);
    return std::nullopt;
  }
  std::string message;
  // A body that could not be read must not hide the HTTP failure, so the status text stands in for
  // it: an empty 404 gives "HTTP 404: Not Found". On a 2xx reply the read error itself is
  // returned.
  if (!read.ok() || read->empty()) {
    message = fmt::format("HTTP {}: {}", code, net::StatusText(code));
  } else {
    message = fmt::format("HTTP {}: {}", code, *read);
  }
  return base::StatusError(httpToGrpcCode(code), message);
}

}  // namespace

absl::Status ResponseInto(net::ResponsePtr resp, std::string* target) {
  std::string body;
  // *target is written only after success, so a failed reply leaves the caller's string as it was.
  if (auto err = Common(*resp, target != nullptr, &body)) return *err;
  *target = std::move(body);
  return absl::OkStatus();
}

absl::StatusOr<JsonReply> ResponseJson(net::ResponsePtr resp) {
  JsonReply reply;
  if (auto err = Common(*resp, true, &reply.body)) return *err;
  absl::Status s = DecodeJsonInto(reply.body, &reply.value);
  if (!s.ok()) return BodyError(reply.body, s);
  return reply;
}

absl::Status BodyError(std::string_view body, const absl::Status& cause) { return base::Wrap(cause, body); }

absl::Status ResponseInto(net::ResponsePtr resp, nlohmann::json* target) {
  if (target == nullptr) {
    // The typed null pointer selects the string overload, which closes the response and reports
    // the nil target. Passing target on would call this function again without end.
    std::string* none = nullptr;
    return ResponseInto(std::move(resp), none);
  }
  ASSIGN_OR_RETURN(JsonReply reply, ResponseJson(std::move(resp)));
  *target = std::move(reply.value);
  return absl::OkStatus();
}

absl::StatusOr<std::string> ToIOReader(const nlohmann::json& value) {
  // dump throws on a string that is not valid UTF-8; the exception is turned into a status here.
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Wrap(base::Error(e.what()), "failed to marshal struct to JSON");
  }
}

std::string Sha256sum(std::string_view text) { return net::Sha256Hex(text); }

absl::StatusOr<net::ResponsePtr> ReverseProxyRoundTripper::RoundTrip(const base::Context& ctx, net::Request req) {
  if (!ProxyHostPort.empty()) {
    // The original host must be saved before the next line overwrites it, or the Host header would
    // name the proxy. A host the caller has already set is kept.
    if (req.host.empty()) req.host = req.url.host;
    req.url.host = ProxyHostPort;
  }
  return Transport->RoundTrip(ctx, std::move(req));
}

}  // namespace utils
