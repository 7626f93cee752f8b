/*
 * SendConnect builds the request with the ordinary wire writer, so a malformed address or header
 * fails before a byte is sent. ReadConnectReply then gathers reads until the head parses; it does
 * not look at the status code, so a refusal also returns ok.
 */
#include "platform/net/proxy_connect.h"

#include "platform/base/status.h"
#include "platform/net/encoding.h"
#include "platform/net/http_client.h"

namespace net {

absl::Status SendConnect(const base::Context& ctx, Conn& conn, std::string_view address,
                         const std::optional<ProxyCredentials>& credentials, std::string_view user_agent) {
  Request req;
  req.method = "CONNECT";
  req.url.host = std::string(address);
  if (credentials) {
    req.header.Add("Proxy-Authorization",
                   "Basic " + Base64Encode(credentials->username + ":" + credentials->password));
  }
  wire::WriteOptions options;
  options.user_agent = std::string(user_agent);
  auto bytes = wire::WriteRequest(req, options);
  if (!bytes.ok()) return bytes.status();
  return conn.Write(ctx, *bytes);
}

absl::StatusOr<ConnectReply> ReadConnectReply(const base::Context& ctx, Conn& conn, size_t max_head_bytes) {
  ConnectReply reply;
  std::string buf;
  char chunk[16 * 1024];
  for (;;) {
    auto n = conn.Read(ctx, chunk, sizeof chunk);
    if (!n.ok()) {
      if (IsEof(n.status()) && !buf.empty()) return base::Error("unexpected EOF");
      return n.status();
    }
    buf.append(chunk, *n);
    // The whole buffer is parsed again after each read, as zero means the head is still
    // incomplete. An oversized head fails here, which keeps buf bounded.
    ASSIGN_OR_RETURN(size_t used, wire::ParseResponseHead(buf, max_head_bytes, &reply.head));
    if (used > 0) {
      reply.rest = buf.substr(used);
      return reply;
    }
  }
}

}  // namespace net
