// The auto-attach context: the one shared record through which the process knows how to reach
// the management service (host, CA, refresh token, proxy), which clusters it may attach (the
// filter), and the transports and tokens derived from them.
//
// This header is the contract between the context and its users (reconcilers, cluster
// operations, service clients). The implementation (AutoAttachContext, GetAutoAttachContext)
// lives beside it.
//
// Thread safety: every operation may be called from any thread. Lock order: the token lock
// before the context lock; no operation re-enters the context while holding its lock.
#ifndef PKG_AUTOATTACHCTX_AUTOATTACHCTX_H_
#define PKG_AUTOATTACHCTX_AUTOATTACHCTX_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "internal/config/config.h"
#include "platform/base/context.h"
#include "platform/base/status.h"
#include "platform/net/http_client.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace autoattachctx {

// One inclusion or exclusion entry; an empty ClusterName names every cluster of the namespace.
struct ConfigEntry {
  std::string Namespace;
  std::string ClusterName;
  bool operator==(const ConfigEntry&) const = default;
};

// Immutable once installed: readers evaluate it without any lock.
struct AutoAttachFilter {
  std::vector<ConfigEntry> inclusions;
  std::vector<ConfigEntry> exclusions;
  // Inclusions, when there are any, decide alone; otherwise every cluster not excluded passes.
  enum class Verdict { kAttach, kNotIncluded, kExcluded };
  Verdict Judge(const std::string& cluster_name, const std::string& namespace_) const;
  bool ShouldAttach(const std::string& cluster_name, const std::string& namespace_) const {
    return Judge(cluster_name, namespace_) == Verdict::kAttach;
  }
};

// A filter that was never set attaches every cluster.
inline bool ShouldAttach(const std::shared_ptr<const AutoAttachFilter>& filter, const std::string& cluster_name,
                         const std::string& namespace_) {
  return !filter || filter->ShouldAttach(cluster_name, namespace_);
}

// The shared gRPC connection to the service, as the context hands it out. Closing it marks it
// closed, so the context builds a new one on the next request; the real connection is closed
// when its last holder releases it.
class GrpcClientConn {
 public:
  virtual ~GrpcClientConn() = default;
  virtual absl::Status Close() = 0;
  virtual bool IsClosed() const = 0;
  // The channel that generated stubs are made on; once any holder has closed the connection, the
  // error of a closed connection (Canceled, "grpc: the client connection is closing").
  virtual absl::StatusOr<std::shared_ptr<grpc::Channel>> Channel() const = 0;
};

class AutoAttachCtx {
 public:
  virtual ~AutoAttachCtx() = default;

  virtual config::AutoAttachConfig GetAutoAttachConfig() const = 0;
  virtual std::shared_ptr<const AutoAttachFilter> GetAutoAttachFilter() const = 0;
  virtual std::string GetCACert() const = 0;
  // SHA-256 (hex) of host followed by the CA bytes.
  virtual std::string GetChecksum() const = 0;
  virtual bool GetNembraServicePresent() const = 0;
  virtual absl::StatusOr<std::shared_ptr<GrpcClientConn>> GetGrpcConnection() = 0;
  virtual std::string GetHost() const = 0;
  virtual absl::StatusOr<std::shared_ptr<net::Client>> GetHttpClient() = 0;
  // Token exchanges are bounded by the caller's context (an exchange that hangs must not hold
  // the token lock forever).
  virtual absl::StatusOr<std::string> GetOrgAccessToken(const base::Context& ctx, const std::string& org_id) = 0;
  // The service refused `token` (it answered 401 to a request that carried it for `org_id`): the
  // cached token is dropped so that the next GetOrgAccessToken exchanges anew. Nothing is dropped
  // when the cache no longer holds that very token (another one replaced it meanwhile), nor when
  // a token of this organisation was already dropped within the last minute, so a service that
  // refuses every token is not asked for a new one on every call. Returns whether it was dropped.
  virtual bool InvalidateOrgAccessToken(const std::string& org_id, const std::string& token) = 0;
  virtual absl::StatusOr<std::string> GetProviderAccessToken(const base::Context& ctx) = 0;
  virtual std::string GetProxyHostPort() const = 0;
  virtual std::string GetRefreshToken() const = 0;
  // "https://<host>/kelmar"
  virtual std::string GetKelmarHost() const = 0;
  // Host, base URL and refresh token non-empty and a CA of at least one byte.
  virtual bool IsAutoAttachContextReady() const = 0;

  virtual void SetAutoAttachFilter(std::vector<ConfigEntry> inclusions, std::vector<ConfigEntry> exclusions) = 0;
  virtual void SetCACert(const std::string& pem) = 0;
  virtual void SetNembraServicePresent(bool present) = 0;
  virtual void SetHost(const std::string& host) = 0;
  virtual void SetProxyHostPort(const std::string& host_port) = 0;
  virtual void SetRefreshToken(const std::string& token) = 0;
};

namespace detail {

// Sends through the shared transport and tells the context when the service refuses the
// organisation's token: a 401 to a request that still carries it (a redirect to another host
// drops the header, and a refusal there says nothing about the token).
class refusedTokenReporter : public net::RoundTripper {
 public:
  refusedTokenReporter(std::shared_ptr<net::RoundTripper> next, AutoAttachCtx& ctx, std::string org_id,
                       std::string token)
      : next_(std::move(next)), ctx_(ctx), orgID_(std::move(org_id)), token_(std::move(token)) {}
  absl::StatusOr<net::ResponsePtr> RoundTrip(const base::Context& ctx, net::Request req) override {
    const bool carriesToken = req.header.Get("Authorization") == token_;
    absl::StatusOr<net::ResponsePtr> resp = next_->RoundTrip(ctx, std::move(req));
    if (resp.ok() && *resp != nullptr && (*resp)->status_code == 401 && carriesToken) {
      ctx_.InvalidateOrgAccessToken(orgID_, token_);
    }
    return resp;
  }

 private:
  const std::shared_ptr<net::RoundTripper> next_;
  AutoAttachCtx& ctx_;
  const std::string orgID_;
  const std::string token_;
};

}  // namespace detail

// Readies a request to the service's REST API: the organisation's access token becomes its bare
// "Authorization" value, and the client to send it with is the context's shared one, wrapped so
// that a 401 to the request drops the refused token from the context's cache
// (InvalidateOrgAccessToken). The client is for this request: it refers to `ctx`, which must
// outlive it. Errors are the token exchange's own, or the client's wrapped as "failed to create
// http client".
inline absl::StatusOr<std::shared_ptr<net::Client>> AuthorizedClient(AutoAttachCtx& ctx,
                                                                     const base::Context& call_ctx,
                                                                     const std::string& org_id, net::Request& req) {
  absl::StatusOr<std::string> token = ctx.GetOrgAccessToken(call_ctx, org_id);
  if (!token.ok()) return token.status();
  req.header.Set("Authorization", *token);
  absl::StatusOr<std::shared_ptr<net::Client>> client = ctx.GetHttpClient();
  if (!client.ok()) return base::Wrap(client.status(), "failed to create http client");
  return std::make_shared<net::Client>(
      std::make_shared<detail::refusedTokenReporter>((*client)->transport(), ctx, org_id, *token),
      (*client)->options());
}

}  // namespace autoattachctx

#endif  // PKG_AUTOATTACHCTX_AUTOATTACHCTX_H_
