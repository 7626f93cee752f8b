// The HTTP CONNECT exchange that opens a tunnel through a forward proxy. Callers dial the proxy
// (plain or TLS) themselves and word their own errors; the exchange itself is written once.
#ifndef PLATFORM_NET_PROXY_CONNECT_H_
#define PLATFORM_NET_PROXY_CONNECT_H_

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/base/context.h"
#include "platform/net/conn.h"
#include "platform/net/http_wire.h"

namespace net {

struct ProxyCredentials {
  std::string username;
  std::string password;
};

// Writes "CONNECT address" with Host and, when given, Basic Proxy-Authorization.
absl::Status SendConnect(const base::Context& ctx, Conn& conn, std::string_view address,
                         const std::optional<ProxyCredentials>& credentials, std::string_view user_agent);

struct ConnectReply {
  wire::ResponseHead head;
  std::string rest;  // bytes read past the head: the start of the tunnel (or of a refusal's body)
};

// Reads the proxy's reply head, at most `max_head_bytes` of it. An end of stream before any byte
// is returned as the connection's own EOF status; one in the middle of the head is
// "unexpected EOF". The connection is left open for the caller to use or close.
absl::StatusOr<ConnectReply> ReadConnectReply(const base::Context& ctx, Conn& conn, size_t max_head_bytes);

}  // namespace net

#endif  // PLATFORM_NET_PROXY_CONNECT_H_
