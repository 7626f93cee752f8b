// A gRPC connection for tests, in the shape the context hands out (GrpcClientConn): a TLS channel
// of its own to a target, trusting a given CA.
//
// Thread safety: the connection may be used and closed from any thread.
#ifndef PKG_AUTOATTACHCTX_TESTING_GRPC_CONN_H_
#define PKG_AUTOATTACHCTX_TESTING_GRPC_CONN_H_

#include <memory>
#include <string>

#include "pkg/autoattachctx/autoattachctx.h"

namespace aatesting {

// A TLS channel to target ("ip:port") trusting ca_pem, as the context's shared connection;
// server_name (when set) is the name verified and sent, as when dialing through a proxy.
std::shared_ptr<autoattachctx::GrpcClientConn> NewTestGrpcConn(const std::string& target, const std::string& ca_pem,
                                                               const std::string& server_name = "");

}  // namespace aatesting

// The name the service clients' tests know it by.
namespace simservice {
using aatesting::NewTestGrpcConn;
}  // namespace simservice

#endif  // PKG_AUTOATTACHCTX_TESTING_GRPC_CONN_H_
