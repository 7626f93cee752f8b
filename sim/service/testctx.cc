/*
 * Plays the client side of the token flow: a refresh token buys a provider token, which then
 * serves as the assertion for an organisation token. Both exchanges go through one cached HTTPS
 * client that takes its roots from ca_. The gRPC connection is likewise shared and replaced only
 * once closed. mu_ guards the cached client, the connection and its counter, and is not held while
 * a token request is on the wire.
 */
#include "sim/service/testctx.h"

#include <nlohmann/json.hpp>

#include "pkg/utils/utils.h"
#include "platform/base/status.h"
#include "platform/net/url.h"
#include "platform/base/mutex.h"

namespace simservice {
namespace {

absl::StatusOr<std::string> Exchange(const net::Client& client, const base::Context& ctx, const std::string& url,
                                     const net::Values& form, const std::string& tenant, bool with_tenant) {
  ASSIGN_OR_RETURN(net::Request req, net::Request::New("POST", url, form.Encode()));
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.header.Set("Accept", "application/json");
  // A flag rather than an empty-string test, so an empty org_id still sends the header and the
  // server gets to judge it.
  if (with_tenant) req.header.Set("x-zandor-ambrel-tenant-context", tenant);
  ASSIGN_OR_RETURN(net::ResponsePtr resp, client.Do(ctx, std::move(req)));
  nlohmann::json j;
  RETURN_IF_ERROR(utils::ResponseInto(std::move(resp), &j));
  if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string()) {
    return base::Error("token reply without access_token");
  }
  return j["access_token"].get<std::string>();
}

}  // namespace

// Built on the first call; a failure leaves client_ unset, so the next call tries again.
absl::StatusOr<std::shared_ptr<net::Client>> TestCtx::GetHttpClient() {
  base::MutexLock l(&mu_);
  if (client_) return client_;
  net::TlsConfig tls;
  auto pool = std::make_shared<net::CertPool>();
  if (pool->AppendCertsFromPem(ca_) == 0) return base::Error("failed to append cert");
  tls.roots = pool;
  ASSIGN_OR_RETURN(auto host_port, net::SplitHostPort(host_.find(':') == std::string::npos ? host_ + ":443" : host_));
  tls.server_name = host_port.first;
  net::TransportOptions opts;
  opts.tls = tls;
  ASSIGN_OR_RETURN(std::shared_ptr<net::Transport> transport, net::Transport::New(opts));
  std::shared_ptr<net::RoundTripper> rt = transport;
  if (!proxy_.empty()) rt = std::make_shared<utils::ReverseProxyRoundTripper>(transport, proxy_);
  client_ = std::make_shared<net::Client>(rt);
  return client_;
}

absl::StatusOr<std::string> TestCtx::GetProviderAccessToken(const base::Context& ctx) {
  ASSIGN_OR_RETURN(auto client, GetHttpClient());
  net::Values form;
  form.Set("grant_type", "refresh_token");
  form.Set("refresh_token", refresh_token_);
  return Exchange(*client, ctx, "https://" + host_ + "/oauth/provider/token", form, "", false);
}

// No token is cached: each call makes two requests, so a revoked or expired provider token is
// never reused here.
absl::StatusOr<std::string> TestCtx::GetOrgAccessToken(const base::Context& ctx, const std::string& org_id) {
  ASSIGN_OR_RETURN(std::string provider, GetProviderAccessToken(ctx));
  ASSIGN_OR_RETURN(auto client, GetHttpClient());
  net::Values form;
  form.Set("assertion", provider);
  form.Set("grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer");
  return Exchange(*client, ctx, "https://" + host_ + "/oidc/oauth2/token", form, org_id, true);
}

// dial_ runs under mu_, so concurrent callers end up with one connection. The counter goes up per
// dial, not per call.
absl::StatusOr<std::shared_ptr<autoattachctx::GrpcClientConn>> TestCtx::GetGrpcConnection() {
  base::MutexLock l(&mu_);
  if (grpc_ && !grpc_->IsClosed()) return grpc_;
  if (!dial_) return base::Error("no gRPC dialer set");
  grpc_ = dial_();
  ++grpc_made_;
  return grpc_;
}

int TestCtx::GrpcConnectionsMade() const {
  base::MutexLock l(&mu_);
  return grpc_made_;
}

}  // namespace simservice
