// Outbound proxy settings of a service connection, the HTTP CONNECT tunnel and the proxy
// selection (with its no-proxy list) for HTTP transports.
//
// ProxyConnConfig is filled once and then only read: its URL and TLS settings are shared by the
// connections made from it. GetProxyURL writes the URL's user information, so call it before the
// record is shared.
//
// HTTPTunnel is configured by NewHTTPTunnel and read-only afterwards: Dial may run on many
// threads at once. Each Dial hands over a new connection that the caller owns.
//
// gRPC C++ cannot take a custom dialer, so a gRPC channel reaches a destination through the
// tunnel by way of GRPCForwarder: a loopback listener whose every accepted connection is relayed
// through GRPCDial. The channel dials the forwarder's address and sets the default authority to
// the real destination, so TLS names and verification stay end to end.
#ifndef EXTENSION_FRAMEWORK_PKG_PROXY_PROXY_H_
#define EXTENSION_FRAMEWORK_PKG_PROXY_PROXY_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "platform/base/context.h"
#include "platform/log/logger.h"
#include "platform/net/conn.h"
#include "platform/net/http_client.h"
#include "platform/net/tls.h"
#include "platform/net/url.h"

namespace proxy {

// PEM material the settings were made from (not filled within this system).
struct RawConfig {
  std::string CACert;
  std::string ClientCert;
  std::string ClientKey;  // secret
};

// Given a request, the proxy URL to use, nullopt for a direct connection, or an error.
using ProxyFunc = std::function<absl::StatusOr<std::optional<net::Url>>(const net::Request& req)>;

struct ProxyConnConfig {
  std::string BasicAuthUsername;
  std::string BasicAuthPassword;  // secret
  // The proxy's address ("http" or "https", host, optional port); null when there is none.
  std::shared_ptr<net::Url> URL;
  // Root pool and client certificate for a TLS connection to the proxy.
  net::TlsConfig TLS;
  // Comma-separated no-proxy list.
  std::string NoProxy;
  std::shared_ptr<const RawConfig> rawConfig;

  std::shared_ptr<const RawConfig> GetRawConfig() const { return rawConfig; }

  // A connection to `address` ("host:port") through a tunnel made from these settings with a new
  // default TCP dialer. The whole exchange with the proxy is bounded by ctx.
  absl::StatusOr<net::ConnPtr> GRPCDial(const base::Context& ctx, std::string_view address) const;

  // The proxy-selection function for HTTP transports (see the no-proxy rules in proxy.cc).
  ProxyFunc GetProxyURL();
};

struct basicAuth {
  std::string username;
  std::string password;  // secret
};

class HTTPTunnel;
using tunnelOption = std::function<void(HTTPTunnel&)>;

tunnelOption WithDialer(net::DialFunc dialer);
tunnelOption WithAuth(basicAuth auth);
tunnelOption WithTLSConfig(net::TlsConfig tls);
tunnelOption WithNoProxy(std::string no_proxy);
// Replaces the tunnel's logger (the default is a text logger on standard error).
tunnelOption WithLogger(logging::Logger log);

class HTTPTunnel {
 public:
  // Dials `address` through the proxy (or directly when the no-proxy list says so). On success the
  // connection is a byte stream to the destination; bytes the proxy sent right after its reply are
  // delivered first.
  absl::StatusOr<net::ConnPtr> Dial(const base::Context& ctx, std::string_view address) const;

  const std::string& proxyAddr() const { return proxyAddr_; }
  bool isProxyTLSEnabled() const { return isProxyTLSEnabled_; }
  bool hasAuth() const { return auth_.has_value(); }
  bool hasTLSConfig() const { return tlsConfig_.has_value(); }
  const std::string& noProxy() const { return noProxy_; }

 private:
  friend std::shared_ptr<HTTPTunnel> NewHTTPTunnel(const net::Url& proxy_url, const std::vector<tunnelOption>& opts);
  friend tunnelOption WithDialer(net::DialFunc);
  friend tunnelOption WithAuth(basicAuth);
  friend tunnelOption WithTLSConfig(net::TlsConfig);
  friend tunnelOption WithNoProxy(std::string);
  friend tunnelOption WithLogger(logging::Logger);

  HTTPTunnel();
  void parseProxyURL(const net::Url& u);
  absl::StatusOr<net::ConnPtr> dialProxy(const base::Context& ctx) const;

  net::DialFunc parentDialer_;
  std::string proxyAddr_;
  bool isProxyTLSEnabled_ = false;
  std::optional<basicAuth> auth_;
  logging::Logger log_;
  std::optional<net::TlsConfig> tlsConfig_;
  std::string noProxy_;
  // The compiled TLS settings for the proxy connection (or why they could not be made).
  std::shared_ptr<net::TlsClientContext> tls_;
  absl::Status tlsError_;
};

// The proxy URL is required.
std::shared_ptr<HTTPTunnel> NewHTTPTunnel(const net::Url& proxy_url, const std::vector<tunnelOption>& opts);

// The tunnel GRPCDial uses: options collected from the settings around `parent`.
std::shared_ptr<HTTPTunnel> dialerFromParent(const ProxyConnConfig& cfg, net::DialFunc parent);

// Decides whether a destination bypasses the proxy by a no-proxy list (the rules shared by
// GetProxyURL and Dial). `host` is a host name or IP literal (no brackets), `port` decimal.
class NoProxyRules {
 public:
  explicit NoProxyRules(std::string_view list);
  // True when the destination must not use the proxy.
  bool Bypass(std::string_view host, std::string_view port) const;

 private:
  struct Ip {
    unsigned char addr[16];
    int prefix;  // 128 for a single address
    std::string port;
  };
  struct Domain {
    std::string suffix;  // always starts with "."
    std::string port;
    bool match_host;
  };
  bool all_ = false;
  std::vector<Ip> ips_;
  std::vector<Domain> domains_;
};

// The ASCII (IDNA, punycode) form of a host name; ASCII names come back lower-cased.
absl::StatusOr<std::string> IdnaToAscii(std::string_view host);

// Relays loopback connections through GRPCDial to one destination. Thread-safe; Stop() (also run
// by the destructor) closes the listener and every relayed connection.
class GRPCForwarder {
 public:
  static absl::StatusOr<std::unique_ptr<GRPCForwarder>> Start(std::shared_ptr<const ProxyConnConfig> cfg,
                                                              std::string destination);
  ~GRPCForwarder();
  // "127.0.0.1:port" for the channel to dial; the channel's authority stays the destination.
  std::string Address() const;
  void Stop();

  struct Impl;

 private:
  explicit GRPCForwarder(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace proxy

#endif  // EXTENSION_FRAMEWORK_PKG_PROXY_PROXY_H_
