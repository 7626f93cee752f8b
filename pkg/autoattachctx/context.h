// The implementation of AutoAttachCtx: one per process (GetAutoAttachContext); tests build their
// own with the constructor so that they can inject a clock and a connection factory.
//
// Thread safety: see autoattachctx.h. State is guarded by mu_ (read/write) and token_mu_ (the
// token state; always taken before mu_, never while mu_ is held).
#ifndef PKG_AUTOATTACHCTX_CONTEXT_H_
#define PKG_AUTOATTACHCTX_CONTEXT_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "extension-framework/pkg/pelagon/pelagon.h"
#include "extension-framework/pkg/proxy/proxy.h"
#include "internal/config/timescale.h"
#include "pkg/autoattachctx/autoattachctx.h"
#include "platform/base/clock.h"
#include "platform/log/logger.h"
#include "platform/base/mutex.h"

namespace autoattachctx {

// Makes a service connection context (the seam tests replace).
using PelagonCtxFactory = std::function<absl::StatusOr<std::shared_ptr<pelagon::PelagonContext>>(
    pelagon::PelagonConfig, std::shared_ptr<proxy::ProxyConnConfig>, logging::Logger)>;

// Never fails: a new connection context over the settings, logging with sub-component
// "orvex-context".
absl::StatusOr<std::shared_ptr<pelagon::PelagonContext>> defaultPelagonCtxFactory(
    pelagon::PelagonConfig config, std::shared_ptr<proxy::ProxyConnConfig> proxy, logging::Logger log);

// The context's view of one connection: Close marks it closed so that the context builds a new
// one; the real connection is closed when the last holder releases the wrapper.
class grpcClientConn : public GrpcClientConn {
 public:
  grpcClientConn(std::shared_ptr<pelagon::GrpcClientConn> conn, logging::Logger log)
      : conn_(std::move(conn)), log_(std::move(log)) {}
  ~grpcClientConn() override;
  absl::Status Close() override;
  bool IsClosed() const override { return isClosed_.load(); }
  absl::StatusOr<std::shared_ptr<grpc::Channel>> Channel() const override;

 private:
  const std::shared_ptr<pelagon::GrpcClientConn> conn_;
  const logging::Logger log_;
  std::atomic<bool> isClosed_{false};
};

struct token {
  std::string AccessToken;
  base::TimePoint ExpiresAt;
};

// At most one refused token is dropped per organisation (and one provider token) in this window,
// under the context's time scale like the controller's other fixed windows.
inline constexpr std::chrono::minutes kRefusedTokenWindow{1};

// The refresh token's stand-in in String().
inline constexpr char kRefreshTokenMask[] = "<redacted>";

class AutoAttachContext : public AutoAttachCtx {
 public:
  struct Options {
    std::shared_ptr<base::Clock> clock;  // default: the real clock
    PelagonCtxFactory pelagonCtxFactory;  // default: defaultPelagonCtxFactory
    // The connection library's logger; default: a text logger on standard error.
    std::function<logging::Logger()> connectionLogger;
    config::TimeScale timeScale;  // of kRefusedTokenWindow
  };
  AutoAttachContext(config::AutoAttachConfig cfg, logging::Logger log, Options options = {});

  config::AutoAttachConfig GetAutoAttachConfig() const override;
  std::shared_ptr<const AutoAttachFilter> GetAutoAttachFilter() const override;
  std::string GetCACert() const override;
  std::string GetChecksum() const override;
  bool GetNembraServicePresent() const override;
  absl::StatusOr<std::shared_ptr<GrpcClientConn>> GetGrpcConnection() override;
  std::string GetHost() const override;
  absl::StatusOr<std::shared_ptr<net::Client>> GetHttpClient() override;
  absl::StatusOr<std::string> GetOrgAccessToken(const base::Context& ctx, const std::string& org_id) override;
  absl::StatusOr<std::string> GetProviderAccessToken(const base::Context& ctx) override;
  bool InvalidateOrgAccessToken(const std::string& org_id, const std::string& token) override;
  std::string GetProxyHostPort() const override;
  std::string GetRefreshToken() const override;
  std::string GetKelmarHost() const override;
  bool IsAutoAttachContextReady() const override;

  void SetAutoAttachFilter(std::vector<ConfigEntry> inclusions, std::vector<ConfigEntry> exclusions) override;
  void SetCACert(const std::string& pem) override;
  void SetNembraServicePresent(bool present) override;
  void SetHost(const std::string& host) override;
  void SetProxyHostPort(const std::string& host_port) override;
  void SetRefreshToken(const std::string& token) override;

  // Multi-line text form; the refresh token is masked.
  std::string String() const;
  absl::StatusOr<std::string> GetProviderTokenEndpoint();
  absl::StatusOr<std::string> GetOrgTokenEndpoint();

 private:
  absl::StatusOr<std::shared_ptr<GrpcClientConn>> getGrpcConnection(const std::string& host, const std::string& ca,
                                                                    const std::string& proxy_host_port);
  // Provider steps with token_mu_ held; *cached (when given) tells whether the token came from
  // the cache rather than from an exchange just made.
  absl::StatusOr<std::string> providerAccessTokenLocked(const base::Context& ctx, bool* cached = nullptr)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_mu_);
  // The organisation exchange itself (no cache), asserting with `provider`.
  absl::StatusOr<std::string> exchangeOrgTokenLocked(const base::Context& ctx, const std::string& org_id,
                                                     const std::string& provider) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_mu_);
  absl::StatusOr<std::string> providerTokenEndpointLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_mu_);
  absl::StatusOr<std::string> orgTokenEndpointLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_mu_);

  // Constant after construction.
  const config::AutoAttachConfig cfg_;
  const logging::Logger logger_;
  const std::shared_ptr<base::Clock> clock_;
  const PelagonCtxFactory pelagonCtxFactory_;
  const std::function<logging::Logger()> connectionLogger_;
  const std::chrono::nanoseconds refusedTokenWindow_;

  mutable base::Mutex mu_;
  std::string host_ ABSL_GUARDED_BY(mu_);
  std::string proxyHostPort_ ABSL_GUARDED_BY(mu_);
  std::string refreshToken_ ABSL_GUARDED_BY(mu_);
  std::string caCert_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<net::Client> httpClient_ ABSL_GUARDED_BY(mu_);
  std::string kelmarHost_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<GrpcClientConn> grpcConn_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<const AutoAttachFilter> filter_ ABSL_GUARDED_BY(mu_);
  bool nembraServicePresent_ ABSL_GUARDED_BY(mu_) = false;

  base::Mutex token_mu_;
  std::string providerTokenEndpoint_ ABSL_GUARDED_BY(token_mu_);
  std::string orgTokenEndpoint_ ABSL_GUARDED_BY(token_mu_);
  std::optional<token> providerToken_ ABSL_GUARDED_BY(token_mu_);
  std::map<std::string, token> orgTokenCache_ ABSL_GUARDED_BY(token_mu_);
  // When a refused token was last dropped (monotonic time): per organisation, and for the
  // provider token. At most one drop per window each; entries older than the window are pruned.
  std::map<std::string, base::SteadyTime> orgTokenRefusedAt_ ABSL_GUARDED_BY(token_mu_);
  std::optional<base::SteadyTime> providerTokenRefusedAt_ ABSL_GUARDED_BY(token_mu_);
};

// The process-wide context, built on the first call; later arguments are ignored.
std::shared_ptr<AutoAttachContext> GetAutoAttachContext(const config::AutoAttachConfig& cfg, const logging::Logger& log,
                                                        AutoAttachContext::Options options = {});

// The checksum of a context that may be absent ("" when absent).
std::string GetChecksum(const AutoAttachCtx* ctx);

}  // namespace autoattachctx

#endif  // PKG_AUTOATTACHCTX_CONTEXT_H_
