/*
 * Holds the settings of the service connection (host, CA, proxy, refresh token, attach filter) and
 * derives an HTTP client, a gRPC connection and access tokens from them on demand. A setter that
 * sees a changed value drops what it makes stale, and the next getter rebuilds it. Tokens form a
 * chain: the refresh token buys a provider token, which is the assertion that buys one token per
 * organisation. Settings and transports live under mu_. Tokens live under token_mu_, which stays
 * held during an exchange, so concurrent callers wait for its result instead of each sending their
 * own.
 */
#include "pkg/autoattachctx/context.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/autoattachctx/token_exchange.h"
#include "pkg/domainmetrics/domainmetrics.h"
#include "pkg/utils/utils.h"
#include "platform/base/status.h"
#include "platform/net/url.h"
#include "platform/base/mutex.h"

namespace autoattachctx {
namespace {

// An empty ClusterName is a wildcard: {"ns1", ""} matches ns1 in every cluster, {"ns1", "c1"} only
// in c1. Names are compared whole and case-sensitively, so ns1 does not match ns10.
bool Matches(const ConfigEntry& e, const std::string& cluster_name, const std::string& ns) {
  return e.Namespace == ns && (e.ClusterName.empty() || e.ClusterName == cluster_name);
}

nlohmann::json EntriesJson(const std::vector<ConfigEntry>& entries) {
  // Starting from an explicit array makes an empty list print as [] rather than null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : entries) {
    nlohmann::json j = {{"namespace", e.Namespace}};
    if (!e.ClusterName.empty()) j["clusterName"] = e.ClusterName;
    out.push_back(std::move(j));
  }
  return out;
}

// A token counts as fresh for half its announced lifetime, so it is replaced well before the
// service stops taking it: 3600 gives now + 1800 s. Zero gives now and a negative value a past
// time; both read as stale at once, because the readers test Now() < ExpiresAt.
base::TimePoint HalfLifetime(base::TimePoint now, int64_t expires_in) {
  // Saturate rather than overflow on absurd lifetimes.
  constexpr int64_t kMaxSeconds = int64_t{1} << 32;
  if (expires_in > kMaxSeconds) expires_in = kMaxSeconds;
  if (expires_in < -kMaxSeconds) expires_in = -kMaxSeconds;
  // This conversion is what the clamp protects: 2^32 seconds are about 4.29e18 ns, which fits a
  // signed 64-bit count (limit about 9.22e18).
  std::chrono::nanoseconds life = std::chrono::seconds(expires_in);
  return now + std::chrono::duration_cast<base::TimePoint::duration>(life / 2);
}

}  // namespace

// One inclusion is enough to turn the filter into an allow list, and the exclusions are then not
// consulted: an entry present in both lists attaches. Exclusions count only when there are no
// inclusions, and two empty lists attach everything.
AutoAttachFilter::Verdict AutoAttachFilter::Judge(const std::string& cluster_name, const std::string& namespace_) const {
  if (!inclusions.empty()) {
    for (const auto& e : inclusions) {
      if (Matches(e, cluster_name, namespace_)) return Verdict::kAttach;
    }
    return Verdict::kNotIncluded;
  }
  for (const auto& e : exclusions) {
    if (Matches(e, cluster_name, namespace_)) return Verdict::kExcluded;
  }
  return Verdict::kAttach;
}

absl::StatusOr<std::shared_ptr<pelagon::PelagonContext>> defaultPelagonCtxFactory(
    pelagon::PelagonConfig config, std::shared_ptr<proxy::ProxyConnConfig> proxy, logging::Logger log) {
  return pelagon::NewPelagonContext(std::move(config), std::move(proxy),
                                    log.WithValues("sub-component", "orvex-context"));
}

// Runs when the last holder lets go, which may be long after a setter dropped the connection from
// the cache. It closes even if Close() was called before, so the wrapped connection has to accept
// a second Close. Nobody is left to receive the status.
grpcClientConn::~grpcClientConn() {
  log_.Info("grpc connection is being freed by the GC, close it");
  (void)conn_->Close();
}

absl::StatusOr<std::shared_ptr<grpc::Channel>> grpcClientConn::Channel() const {
  // Every holder shares this wrapper, so after one of them closes it the others get an error here
  // and know to ask the context for a new connection.
  if (isClosed_.load()) return pelagon::ErrClientConnClosing();
  return conn_->Channel();
}

absl::Status grpcClientConn::Close() {
  absl::Status st = conn_->Close();
  // Set whatever status the close returned, so that GetGrpcConnection replaces the connection even
  // when closing it failed.
  isClosed_.store(true);
  return st;
}

// Options left empty get their defaults here. The refused-token window is scaled once and then
// fixed: a time scale of 0.5 turns the minute into 30 s.
AutoAttachContext::AutoAttachContext(config::AutoAttachConfig cfg, logging::Logger log, Options options)
    : cfg_(cfg),
      logger_(log.WithValues("component", "auto-attach-context")),
      clock_(options.clock ? options.clock : base::RealClock()),
      pelagonCtxFactory_(options.pelagonCtxFactory ? options.pelagonCtxFactory : defaultPelagonCtxFactory),
      connectionLogger_(options.connectionLogger ? options.connectionLogger : [] { return logging::NewTextLogger(); }),
      refusedTokenWindow_(options.timeScale.Scaled(kRefusedTokenWindow)) {
  // A plain client until the first change of host, CA or proxy replaces it with the service's.
  auto transport = net::Transport::New({});
  if (transport.ok()) httpClient_ = std::make_shared<net::Client>(*transport);
}

config::AutoAttachConfig AutoAttachContext::GetAutoAttachConfig() const {
  base::ReaderMutexLock l(&mu_);
  return cfg_;
}

// Null until the first SetAutoAttachFilter. The result is a snapshot: a later set installs another
// object and leaves this one as it was.
std::shared_ptr<const AutoAttachFilter> AutoAttachContext::GetAutoAttachFilter() const {
  base::ReaderMutexLock l(&mu_);
  return filter_;
}

std::string AutoAttachContext::GetCACert() const {
  base::ReaderMutexLock l(&mu_);
  return caCert_;
}

// Hashes the host directly followed by the CA, so host "h" and CA "ca" give the SHA-256 of "hca".
// Both getters take mu_ themselves, so the caller must not hold it.
std::string AutoAttachContext::GetChecksum() const {
  std::string host = GetHost();
  std::string ca = GetCACert();
  return utils::Sha256sum(host + ca);
}

std::string GetChecksum(const AutoAttachCtx* ctx) { return ctx == nullptr ? std::string() : ctx->GetChecksum(); }

bool AutoAttachContext::GetNembraServicePresent() const {
  base::ReaderMutexLock l(&mu_);
  return nembraServicePresent_;
}

std::string AutoAttachContext::GetHost() const {
  base::ReaderMutexLock l(&mu_);
  return host_;
}

std::string AutoAttachContext::GetProxyHostPort() const {
  base::ReaderMutexLock l(&mu_);
  return proxyHostPort_;
}

std::string AutoAttachContext::GetRefreshToken() const {
  base::ReaderMutexLock l(&mu_);
  return refreshToken_;
}

std::string AutoAttachContext::GetKelmarHost() const {
  base::ReaderMutexLock l(&mu_);
  return kelmarHost_;
}

bool AutoAttachContext::IsAutoAttachContextReady() const {
  base::ReaderMutexLock l(&mu_);
  return !host_.empty() && !kelmarHost_.empty() && !refreshToken_.empty() && !caCert_.empty();
}

void AutoAttachContext::SetAutoAttachFilter(std::vector<ConfigEntry> inclusions, std::vector<ConfigEntry> exclusions) {
  base::MutexLock l(&mu_);
  // A new object is built and swapped in, never an edit of the current one, since callers may be
  // reading that one without the lock.
  auto f = std::make_shared<AutoAttachFilter>();
  f->inclusions = std::move(inclusions);
  f->exclusions = std::move(exclusions);
  filter_ = f;
  logger_.Info("set inclusions/exclusions", "inclusions", EntriesJson(f->inclusions), "exclusions",
               EntriesJson(f->exclusions));
}

void AutoAttachContext::SetCACert(const std::string& pem) {
  base::MutexLock l(&mu_);
  // Setting the same value again must not cost the live transports. For a new value, reset() gives
  // up only the context's own reference: callers holding the old client or connection can finish
  // with it.
  if (pem == caCert_) return;
  httpClient_.reset();
  grpcConn_.reset();
  caCert_ = pem;
}

void AutoAttachContext::SetNembraServicePresent(bool present) {
  base::MutexLock l(&mu_);
  nembraServicePresent_ = present;
  logger_.Info("set NEMBRA service presence", "present", present);
}

void AutoAttachContext::SetHost(const std::string& host) {
  base::MutexLock l(&mu_);
  if (host == host_) return;
  host_ = host;
  httpClient_.reset();
  grpcConn_.reset();
  // Derived under the same lock as host_, so that IsAutoAttachContextReady sees the two change
  // together.
  kelmarHost_ = fmt::format("https://{}/kelmar", host);
}

void AutoAttachContext::SetProxyHostPort(const std::string& host_port) {
  base::MutexLock l(&mu_);
  // Both transports have the proxy built in, so a change drops both. An empty value means no
  // proxy; the text is not checked until a transport is built.
  if (host_port == proxyHostPort_) return;
  httpClient_.reset();
  grpcConn_.reset();
  proxyHostPort_ = host_port;
}

void AutoAttachContext::SetRefreshToken(const std::string& token) {
  // Waits for an exchange in flight. That exchange has then stored its result before the caches
  // are cleared below, so a token bought with the old refresh token cannot reappear after this
  // call.
  base::MutexLock tl(&token_mu_);
  base::MutexLock l(&mu_);
  if (token == refreshToken_) return;
  providerToken_.reset();
  orgTokenCache_.clear();
  refreshToken_ = token;
}

std::string AutoAttachContext::String() const {
  base::ReaderMutexLock l(&mu_);
  return fmt::format(
      "AutoAttachContext{{\n\t\thost: {},\n\t\tkelmarHost: {},\n\t\tproxyHostPort: {},\n\t\trefreshToken: {},\n\t\tcaCert: "
      "{}\n\t}}",
      host_, kelmarHost_, proxyHostPort_, kRefreshTokenMask, caCert_);
}

// ---- transports -------------------------------------------------------------------------------

absl::StatusOr<std::shared_ptr<net::Client>> AutoAttachContext::GetHttpClient() {
  {
    // Shared lock for the usual case of a client already built. It is released before the
    // exclusive lock is taken.
    base::ReaderMutexLock l(&mu_);
    if (httpClient_) return httpClient_;
  }
  base::MutexLock l(&mu_);
  // Another caller may have built the client between the two locks. Without this second look there
  // would be two clients, each with its own connections.
  if (httpClient_) return httpClient_;
  if (caCert_.empty()) return base::Error("[autoAttachCtx:GetHttpClient] caCert is empty");
  if (host_.empty()) return base::Error("[autoAttachCtx:GetHttpClient] host is empty");
  auto pool = std::make_shared<net::CertPool>();
  // The CA was only known to be non-empty, so text that is not PEM gets this far and is refused
  // here.
  if (pool->AppendCertsFromPem(caCert_) == 0) return base::Error("[autoAttachCtx:GetHttpClient] failed to append cert");
  net::TransportOptions opts;
  opts.tls.roots = pool;
  // The certificate is checked against the service host even when the connection is dialled to a
  // proxy's address.
  opts.tls.server_name = host_;
  opts.tls.min_version = 0x0303;
  auto transport = net::Transport::New(std::move(opts));
  if (!transport.ok()) return base::Wrap(transport.status(), "[autoAttachCtx:GetHttpClient] failed to create transport");
  // The layers nest from the inside out: TLS transport, then the reverse proxy if set, then
  // metrics. A request therefore passes the metrics layer first.
  std::shared_ptr<net::RoundTripper> rt = *transport;
  if (!proxyHostPort_.empty()) {
    logger_.Info(fmt::format("using proxy {}", proxyHostPort_));
    rt = std::make_shared<utils::ReverseProxyRoundTripper>(rt, proxyHostPort_);
  } else {
    logger_.Info("proxyHostPort is empty, not using the proxy");
  }
  rt = std::make_shared<domainmetrics::InstrumentedRoundTripper>(rt);
  // Assigned last, so an error above leaves nothing cached and the next call tries again.
  httpClient_ = std::make_shared<net::Client>(rt);
  return httpClient_;
}

// Same two-step lookup as GetHttpClient, but a cached connection counts only while it is open.
// Connecting happens with mu_ held exclusively: other users of the settings wait for it, and
// nothing called from here may take mu_ again.
absl::StatusOr<std::shared_ptr<GrpcClientConn>> AutoAttachContext::GetGrpcConnection() {
  {
    base::ReaderMutexLock l(&mu_);
    if (grpcConn_ && !grpcConn_->IsClosed()) return grpcConn_;
  }
  base::MutexLock l(&mu_);
  if (grpcConn_ && !grpcConn_->IsClosed()) return grpcConn_;
  grpcConn_.reset();
  if (caCert_.empty()) return base::Error("[autoAttachCtx:GetGrpcConnection] caCert is empty");
  if (host_.empty()) return base::Error("[autoAttachCtx:GetGrpcConnection] host is empty");
  auto conn = getGrpcConnection(host_, caCert_, proxyHostPort_);
  if (!conn.ok()) return base::Wrap(conn.status(), "[autoAttachCtx:GetGrpcConnection] failed to get grpc connection");
  grpcConn_ = *conn;
  return grpcConn_;
}

absl::StatusOr<std::shared_ptr<GrpcClientConn>> AutoAttachContext::getGrpcConnection(const std::string& host,
                                                                                   const std::string& ca,
                                                                                   const std::string& proxy_host_port) {
  pelagon::PelagonConfig cfg = pelagon::DefaultPelagonConfig();
  cfg.ServerURL = host + ":443";
  cfg.ServerName = host;
  cfg.CABundleData = ca;
  // Handed on in every case; a null URL inside it stands for no proxy.
  auto proxy = std::make_shared<proxy::ProxyConnConfig>();
  if (!proxy_host_port.empty()) {
    auto u = net::ParseUrl("https://" + proxy_host_port);
    if (!u.ok()) return base::Wrap(u.status(), "[autoAttachCtx:getGrpcConnection] failed to parse proxy host port");
    if (u->host.empty() || !u->path.empty() || !u->raw_query.empty() || u->user.has_value()) {
      return base::Wrap(base::Errorf("invalid proxy host port {:?}", proxy_host_port),
                        "[autoAttachCtx:getGrpcConnection] failed to parse proxy host port");
    }
    proxy->URL = std::make_shared<net::Url>(*u);
  }
  auto pctx = pelagonCtxFactory_(std::move(cfg), proxy, connectionLogger_());
  if (!pctx.ok()) return base::Wrap(pctx.status(), "[autoAttachCtx:getGrpcConnection] failed to create pelagon context");
  auto conn = (*pctx)->GetConnection(base::Context::Background());
  if (!conn.ok()) return base::Wrap(conn.status(), "[autoAttachCtx:getGrpcConnection] failed to get pelagon connection");
  // The wrapper adds the closed flag that the cache check in GetGrpcConnection relies on.
  return std::shared_ptr<GrpcClientConn>(std::make_shared<grpcClientConn>(*conn, logger_));
}

// ---- tokens -----------------------------------------------------------------------------------

absl::StatusOr<std::string> AutoAttachContext::GetProviderTokenEndpoint() {
  base::MutexLock tl(&token_mu_);
  return providerTokenEndpointLocked();
}

absl::StatusOr<std::string> AutoAttachContext::GetOrgTokenEndpoint() {
  base::MutexLock tl(&token_mu_);
  return orgTokenEndpointLocked();
}

// The endpoints are kept with the tokens they serve: written under the token lock, as the token
// requests that read them hold it.
absl::StatusOr<std::string> AutoAttachContext::providerTokenEndpointLocked() {
  // The URL is formatted from the current host on each call, so a host change needs no reset here.
  // GetHost takes mu_ while token_mu_ is held, which is the permitted order.
  std::string host = GetHost();
  if (host.empty()) return base::Error("[autoAttachCtx:GetProviderTokenEndpoint] host is empty");
  providerTokenEndpoint_ = fmt::format("{}://{}{}", "https", host, kProviderTokenPath);
  return providerTokenEndpoint_;
}

absl::StatusOr<std::string> AutoAttachContext::orgTokenEndpointLocked() {
  std::string host = GetHost();
  if (host.empty()) return base::Error("[autoAttachCtx:GetOrgTokenEndpoint] host is empty");
  orgTokenEndpoint_ = fmt::format("{}://{}{}", "https", host, kOrgTokenPath);
  return orgTokenEndpoint_;
}

absl::StatusOr<std::string> AutoAttachContext::GetProviderAccessToken(const base::Context& ctx) {
  // Held through the network exchange, so ctx also bounds how long other token callers wait.
  base::MutexLock tl(&token_mu_);
  return providerAccessTokenLocked(ctx);
}

// With expires_in 3600 the token is reused at 1799 s and renewed at 1800 s. *cached is written
// before the first error return, so the caller can read it in any outcome.
absl::StatusOr<std::string> AutoAttachContext::providerAccessTokenLocked(const base::Context& ctx, bool* cached) {
  const bool hit = providerToken_ && clock_->Now() < providerToken_->ExpiresAt;
  domainmetrics::CountTokenCache("provider", hit);
  if (cached != nullptr) *cached = hit;
  if (hit) return providerToken_->AccessToken;
  // The old token is gone from here on, even if the exchange fails, and the organisation tokens
  // bought with it go too.
  providerToken_.reset();
  orgTokenCache_.clear();

  std::string refresh = GetRefreshToken();
  if (refresh.empty()) return base::Error("[autoAttachCtx:GetProviderAccessToken] Refresh token is empty");
  auto endpoint = providerTokenEndpointLocked();
  if (!endpoint.ok()) {
    return base::Wrap(endpoint.status(), "[autoAttachCtx:GetProviderAccessToken] failed to get provider token endpoint");
  }
  auto req = NewProviderTokenRequest(*endpoint, refresh);
  if (!req.ok()) return base::Wrap(req.status(), "[autoAttachCtx:GetProviderAccessToken] failed to create request");
  auto client = GetHttpClient();
  if (!client.ok()) return base::Wrap(client.status(), "[autoAttachCtx:GetProviderAccessToken] failed to get http client");
  auto resp = (*client)->Do(ctx, std::move(*req));
  if (!resp.ok()) {
    return base::Wrap(resp.status(), "[autoAttachCtx:GetProviderAccessToken] failed to send token refresh request");
  }
  auto tr = DecodeTokenResponse(std::move(*resp));
  if (!tr.ok()) return base::Wrap(tr.status(), "[autoAttachCtx:GetProviderAccessToken] failed to decode token response");
  // The lifetime is counted from the moment the answer was decoded. With expires_in 0 the token is
  // still returned to this caller, but the next call renews it.
  providerToken_ = token{tr->AccessToken, HalfLifetime(clock_->Now(), tr->ExpiresIn)};
  return tr->AccessToken;
}

absl::StatusOr<std::string> AutoAttachContext::GetOrgAccessToken(const base::Context& ctx, const std::string& org_id) {
  base::MutexLock tl(&token_mu_);
  // Looked up before the provider token is considered, so a fresh organisation token is served
  // even while the provider token is stale. Checking the id can wait, as only ids that passed the
  // check get into the cache.
  if (auto it = orgTokenCache_.find(org_id); it != orgTokenCache_.end() && clock_->Now() < it->second.ExpiresAt) {
    domainmetrics::CountTokenCache("org", true);
    return it->second.AccessToken;
  }
  domainmetrics::CountTokenCache("org", false);
  // The id comes from a Namespace label: never let it shape the request beyond its header value.
  if (!net::ValidHeaderField(kTenantContextHeader, org_id)) {
    return base::Error("[autoAttachCtx:GetOrgAccessToken] organisation id is not a valid header value");
  }
  bool providerCached = false;
  auto provider = providerAccessTokenLocked(ctx, &providerCached);
  if (!provider.ok()) {
    return base::Wrap(provider.status(), "[autoAttachCtx:GetOrgAccessToken] failed to get provider access token");
  }
  absl::StatusOr<std::string> org = exchangeOrgTokenLocked(ctx, org_id, *provider);
  // A cached provider token refused as an assertion was revoked with the organisation tokens it
  // minted: drop it, renew it (which empties the organisation cache, as any renewal does) and
  // exchange once more. At most once a window, so an identity endpoint that refuses every
  // assertion does not get a refresh-token exchange on every call.
  const base::SteadyTime now = clock_->SteadyNow();
  const auto window = refusedTokenWindow_;
  // Only a cached provider token is worth renewing: one exchanged a moment ago would be refused
  // again. The unset timestamp lets the first refusal through, and steady time keeps wall-clock
  // changes out of the window.
  if (!org.ok() && providerCached && base::GrpcCode(org.status()) == absl::StatusCode::kUnauthenticated &&
      (!providerTokenRefusedAt_ || now - *providerTokenRefusedAt_ >= window)) {
    // Stamped before the renewal, so a renewal that fails uses up the window as well.
    providerTokenRefusedAt_ = now;
    providerToken_.reset();
    logger_.Info("the service refused the provider access token, exchanging the refresh token anew", "orgID", org_id);
    provider = providerAccessTokenLocked(ctx);
    if (!provider.ok()) {
      return base::Wrap(provider.status(), "[autoAttachCtx:GetOrgAccessToken] failed to get provider access token");
    }
    // The outcome of this second try is returned as it is; there is no further round.
    org = exchangeOrgTokenLocked(ctx, org_id, *provider);
  }
  return org;
}

absl::StatusOr<std::string> AutoAttachContext::exchangeOrgTokenLocked(const base::Context& ctx, const std::string& org_id,
                                                                      const std::string& provider) {
  auto endpoint = orgTokenEndpointLocked();
  if (!endpoint.ok()) return base::Wrap(endpoint.status(), "[autoAttachCtx:GetOrgAccessToken] failed to get org token endpoint");
  auto client = GetHttpClient();
  if (!client.ok()) return base::Wrap(client.status(), "[autoAttachCtx:GetOrgAccessToken] failed to get http client");
  auto req = NewOrgTokenRequest(*endpoint, org_id, provider);
  if (!req.ok()) return base::Wrap(req.status(), "[autoAttachCtx:GetOrgAccessToken] failed to create request");
  auto resp = (*client)->Do(ctx, std::move(*req));
  if (!resp.ok()) return base::Wrap(resp.status(), "[autoAttachCtx:GetOrgAccessToken] failed to send token refresh request");
  auto tr = DecodeTokenResponse(std::move(*resp));
  if (!tr.ok()) return base::Wrap(tr.status(), "[autoAttachCtx:GetOrgAccessToken] failed to decode token response");
  // Reached only on success, so a failed exchange adds no entry for the organisation.
  orgTokenCache_[org_id] = token{tr->AccessToken, HalfLifetime(clock_->Now(), tr->ExpiresIn)};
  return tr->AccessToken;
}

bool AutoAttachContext::InvalidateOrgAccessToken(const std::string& org_id, const std::string& token) {
  base::MutexLock tl(&token_mu_);
  auto it = orgTokenCache_.find(org_id);
  // Comparing the token keeps a late refusal of an older token from dropping the newer one that
  // replaced it.
  if (it == orgTokenCache_.end() || it->second.AccessToken != token) return false;
  const base::SteadyTime now = clock_->SteadyNow();
  const auto window = refusedTokenWindow_;
  // Pruning first keeps the map small and makes mere presence mean "still inside the window":
  // after a drop at 0 s, a call at 59 s finds the entry and returns false, a call at 60 s prunes
  // it and may drop again.
  std::erase_if(orgTokenRefusedAt_, [&](const auto& entry) { return now - entry.second >= window; });
  if (orgTokenRefusedAt_.contains(org_id)) return false;
  orgTokenRefusedAt_[org_id] = now;
  orgTokenCache_.erase(it);
  logger_.Info("the service refused the organisation access token, the next request exchanges a new one", "orgID",
               org_id);
  return true;
}

std::shared_ptr<AutoAttachContext> GetAutoAttachContext(const config::AutoAttachConfig& cfg, const logging::Logger& log,
                                                        AutoAttachContext::Options options) {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait for it. It also holds a reference of its own, so the context outlives its callers.
  static const std::shared_ptr<AutoAttachContext> instance =
      std::make_shared<AutoAttachContext>(cfg, log, std::move(options));
  return instance;
}

}  // namespace autoattachctx
