/*
 * Trades a refresh token for a provider token, and that for an organisation's token, over one TLS
 * client that is built on first use. Both trades go through a single helper that sends the
 * request, decodes the reply and refuses one without a token. mu_ guards the client and the gRPC
 * connection; the token methods take it only inside GetHttpClient, so the exchanges themselves run
 * unlocked. Once the client is built, a later change of CA or proxy does not reach it.
 */
#include "pkg/autoattachctx/testing/testctx.h"

#include "pkg/autoattachctx/token_exchange.h"
#include "pkg/utils/utils.h"
#include "platform/base/status.h"
#include "platform/net/url.h"

namespace aatesting {
namespace {

absl::StatusOr<std::string> Exchange(const net::Client& client, const base::Context& ctx,
                                     absl::StatusOr<net::Request> req) {
  // Takes the builder's result unopened, so callers can pass a failed request straight in.
  if (!req.ok()) return req.status();
  ASSIGN_OR_RETURN(net::ResponsePtr resp, client.Do(ctx, std::move(*req)));
  ASSIGN_OR_RETURN(autoattachctx::TokenResponse reply, autoattachctx::DecodeTokenResponse(std::move(resp)));
  if (reply.AccessToken.empty()) return base::Error("token reply without access_token");
  return reply.AccessToken;
}

}  // namespace

absl::StatusOr<std::shared_ptr<net::Client>> TestCtx::GetHttpClient() {
  base::MutexLock l(&mu_);
  if (client_) return client_;
  net::TlsConfig tls;
  auto pool = std::make_shared<net::CertPool>();
  if (pool->AppendCertsFromPem(ca_) == 0) return base::Error("failed to append cert");
  tls.roots = pool;
  // A host without a colon gets a port just for the split: "a.test" becomes "a.test:443", and
  // "a.test" is the name to verify.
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
  return Exchange(*client, ctx,
                  autoattachctx::NewProviderTokenRequest("https://" + host_ + autoattachctx::kProviderTokenPath,
                                                         refresh_token_));
}

// Fetches a new provider token first, so one call makes two exchanges.
absl::StatusOr<std::string> TestCtx::GetOrgAccessToken(const base::Context& ctx, const std::string& org_id) {
  ASSIGN_OR_RETURN(std::string provider, GetProviderAccessToken(ctx));
  ASSIGN_OR_RETURN(auto client, GetHttpClient());
  return Exchange(*client, ctx,
                  autoattachctx::NewOrgTokenRequest("https://" + host_ + autoattachctx::kOrgTokenPath, org_id, provider));
}

absl::StatusOr<std::shared_ptr<autoattachctx::GrpcClientConn>> TestCtx::GetGrpcConnection() {
  base::MutexLock l(&mu_);
  if (grpc_ && !grpc_->IsClosed()) return grpc_;
  if (!dial_) return base::Error("no gRPC dialer set");
  // The dialer runs with mu_ held, so it must not call getters of this context that take the lock.
  grpc_ = dial_();
  ++grpc_made_;
  return grpc_;
}

int TestCtx::GrpcConnectionsMade() const {
  base::MutexLock l(&mu_);
  return grpc_made_;
}

}  // namespace aatesting
