/*
 * Builds a TLS gRPC channel that trusts the given root certificates and wraps it in a connection
 * whose closed state is just a flag. Once Close() sets it, Channel() returns a cancelled error
 * instead of the channel.
 */
#include "pkg/autoattachctx/testing/grpc_conn.h"

#include <grpcpp/grpcpp.h>

#include <atomic>

namespace aatesting {
namespace {

class TestGrpcConn : public autoattachctx::GrpcClientConn {
 public:
  explicit TestGrpcConn(std::shared_ptr<grpc::Channel> ch) : channel_(std::move(ch)) {}
  absl::Status Close() override {
    // Repeated calls also return OK. The channel is not torn down, so a shared pointer handed out
    // earlier stays valid.
    closed_ = true;
    return absl::OkStatus();
  }
  bool IsClosed() const override { return closed_; }
  absl::StatusOr<std::shared_ptr<grpc::Channel>> Channel() const override {
    if (closed_) return absl::CancelledError("grpc: the client connection is closing");
    return channel_;
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<autoattachctx::GrpcClientConn> NewTestGrpcConn(const std::string& target, const std::string& ca_pem,
                                                               const std::string& server_name) {
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = ca_pem;
  grpc::ChannelArguments args;
  // Each test connection is its own (a closed one must not be revived from a shared pool).
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The override lets the certificate be checked against a name other than the host in target,
  // such as when dialling a loopback address.
  if (!server_name.empty()) args.SetSslTargetNameOverride(server_name);
  return std::make_shared<TestGrpcConn>(grpc::CreateCustomChannel(target, grpc::SslCredentials(opts), args));
}

}  // namespace aatesting
