/*
 * Instantiates the session template over Beast's TLS stream and returns it as the base type.
 */
#include "platform/net/server_session.h"

namespace net::server_detail {

std::shared_ptr<SessionBase> NewTlsSession(Server::Impl* server, tcp::socket socket, std::string remote) {
  return std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(server, std::move(socket), std::move(remote));
}

}  // namespace net::server_detail
