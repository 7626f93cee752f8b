// A small auto-attach context for tests of the service clients: a real HTTPS client trusting the
// service's CA (optionally sent through a reverse-proxy address), and real tokens fetched from
// the service's identity endpoints on every call (no cache, so revocation shows at once), with
// the very requests the product's context sends (token_exchange.h).
//
// Thread safety: setters before use; the getters may run from any thread.
#ifndef PKG_AUTOATTACHCTX_TESTING_TESTCTX_H_
#define PKG_AUTOATTACHCTX_TESTING_TESTCTX_H_

#include <functional>
#include <memory>
#include <string>

#include "pkg/autoattachctx/autoattachctx.h"
#include "platform/base/mutex.h"

namespace aatesting {

class TestCtx : public autoattachctx::AutoAttachCtx {
 public:
  TestCtx(std::string host, std::string ca_pem, std::string refresh_token)
      : host_(std::move(host)), ca_(std::move(ca_pem)), refresh_token_(std::move(refresh_token)) {}

  config::AutoAttachConfig GetAutoAttachConfig() const override { return {}; }
  std::shared_ptr<const autoattachctx::AutoAttachFilter> GetAutoAttachFilter() const override { return nullptr; }
  std::string GetCACert() const override { return ca_; }
  std::string GetChecksum() const override { return ""; }
  bool GetNembraServicePresent() const override { return nembra_; }
  absl::StatusOr<std::shared_ptr<autoattachctx::GrpcClientConn>> GetGrpcConnection() override;
  std::string GetHost() const override { return host_; }
  absl::StatusOr<std::shared_ptr<net::Client>> GetHttpClient() override;
  absl::StatusOr<std::string> GetOrgAccessToken(const base::Context& ctx, const std::string& org_id) override;
  absl::StatusOr<std::string> GetProviderAccessToken(const base::Context& ctx) override;
  // Nothing is cached here, so there is nothing to drop.
  bool InvalidateOrgAccessToken(const std::string&, const std::string&) override { return false; }
  std::string GetProxyHostPort() const override { return proxy_; }
  std::string GetRefreshToken() const override { return refresh_token_; }
  std::string GetKelmarHost() const override { return "https://" + host_ + "/kelmar"; }
  bool IsAutoAttachContextReady() const override { return true; }

  void SetAutoAttachFilter(std::vector<autoattachctx::ConfigEntry>, std::vector<autoattachctx::ConfigEntry>) override {}
  void SetCACert(const std::string& pem) override { ca_ = pem; }
  void SetNembraServicePresent(bool present) override { nembra_ = present; }
  void SetHost(const std::string& host) override { host_ = host; }
  void SetProxyHostPort(const std::string& host_port) override { proxy_ = host_port; }
  void SetRefreshToken(const std::string& token) override { refresh_token_ = token; }

  // Makes the gRPC connection on demand (a closed one is replaced on the next request).
  void SetGrpcDialer(std::function<std::shared_ptr<autoattachctx::GrpcClientConn>()> dial) { dial_ = std::move(dial); }
  // How many gRPC connections were made (a closed one is replaced on the next request).
  int GrpcConnectionsMade() const;

 private:
  std::string host_, ca_, refresh_token_, proxy_;
  bool nembra_ = false;
  mutable base::Mutex mu_;
  std::shared_ptr<net::Client> client_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<autoattachctx::GrpcClientConn> grpc_ ABSL_GUARDED_BY(mu_);
  int grpc_made_ ABSL_GUARDED_BY(mu_) = 0;
  std::function<std::shared_ptr<autoattachctx::GrpcClientConn>()> dial_;
};

}  // namespace aatesting

// The name the service clients' tests know it by.
namespace simservice {
using aatesting::TestCtx;
}  // namespace simservice

#endif  // PKG_AUTOATTACHCTX_TESTING_TESTCTX_H_
