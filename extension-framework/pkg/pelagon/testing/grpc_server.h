// A local gRPC TLS server for tests: every method answers UNIMPLEMENTED, but kHoldMethod, which
// never answers (until the call is cancelled), and records the authority and method it was called
// with. GenericCall makes one call on a channel.
#ifndef EXTENSION_FRAMEWORK_PKG_PELAGON_TESTING_GRPC_SERVER_H_
#define EXTENSION_FRAMEWORK_PKG_PELAGON_TESTING_GRPC_SERVER_H_

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace pelagontesting {

inline constexpr char kHoldMethod[] = "/test.Svc/Hold";

class RecordingService : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    {
      std::lock_guard l(mu);
      authorities.push_back(ctx->host());
      methods.push_back(ctx->method());
    }
    if (ctx->method() == kHoldMethod) return new Hold();
    return grpc::CallbackGenericService::CreateReactor(ctx);
  }
  std::vector<std::string> Authorities() {
    std::lock_guard l(mu);
    return authorities;
  }
  std::mutex mu;
  std::vector<std::string> authorities, methods;

 private:
  struct Hold : grpc::ServerGenericBidiReactor {
    void OnCancel() override { Finish(grpc::Status::CANCELLED); }
    void OnDone() override { delete this; }
  };
};

class TlsGrpcServer {
 public:
  TlsGrpcServer(const std::string& cert_pem, const std::string& key_pem) {
    grpc::SslServerCredentialsOptions o;
    o.pem_key_cert_pairs.push_back({key_pem, cert_pem});
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(o), &port_);
    b.RegisterCallbackGenericService(&service);
    server_ = b.BuildAndStart();
  }
  ~TlsGrpcServer() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200)); }
  int port() const { return port_; }
  RecordingService service;

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// One unary call; the status the server (or the channel) answered.
inline grpc::Status GenericCall(const std::shared_ptr<grpc::Channel>& ch, const std::string& method = "/test.Svc/Ping",
                                std::chrono::seconds deadline = std::chrono::seconds(5)) {
  grpc::GenericStub stub(ch);
  grpc::ClientContext cctx;
  cctx.set_deadline(std::chrono::system_clock::now() + deadline);
  grpc::Slice slice(std::string("ping"));
  grpc::ByteBuffer req(&slice, 1), resp;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&cctx, method, grpc::StubOptions(), &req, &resp, [&](grpc::Status s) { done.set_value(s); });
  return done.get_future().get();
}

}  // namespace pelagontesting

#endif  // EXTENSION_FRAMEWORK_PKG_PELAGON_TESTING_GRPC_SERVER_H_
