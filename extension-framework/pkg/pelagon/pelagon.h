// The connection library through which the controller reaches the management service: the
// connection settings (PelagonConfig) and a connection context (PelagonContext) whose
// GetConnection opens a blocking, TLS-protected gRPC channel with our own certificate check
// (the service's certificate must chain to the service CA, or to the proxy's CA when the proxy
// settings carry one with a root pool). Every call on the channel passes through the unary or
// the stream interceptor chain of interceptors.h (logging, payload logging, retry).
//
// Thread safety: a PelagonContext is used by one owner; the connection it hands out is safe for
// concurrent calls.
#ifndef EXTENSION_FRAMEWORK_PKG_PELAGON_PELAGON_H_
#define EXTENSION_FRAMEWORK_PKG_PELAGON_PELAGON_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "extension-framework/pkg/pelagon/retry_settings.h"
#include "extension-framework/pkg/proxy/proxy.h"
#include "pkg/apis/names.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/flags.h"
#include "platform/kube/client.h"
#include "platform/log/logger.h"
#include "platform/net/http_client.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace pelagon {

struct ServerConfig {
  std::string ServerURL = "localhost:7710";  // dial target, host:port
  std::string ServerName;                    // required by GetConnection
  std::string CABundle;                      // path of a PEM file; wins over CABundleData
  std::string CABundleData;                  // PEM in memory
};

struct ConnConfig {
  bool UnsafeLogPayloads = false;
  base::Duration ConnectTimeout = std::chrono::seconds(10);
  base::Duration PollInterval = std::chrono::seconds(5);
  double PollJitter = 1.1;
};

struct FeatureFlagConfig {
  std::string FeatureFlagNS = apis::kAgentNamespace;
  std::string FeatureFlagCM = "orvex-feature-flags";
};

struct PelagonConfig : ServerConfig, ConnConfig, FeatureFlagConfig {
  // A new flag set "orvex" bound to this record (defaults written first). Not added to the
  // manager's own command line.
  std::unique_ptr<base::FlagSet> Flags();
};

inline constexpr char kServiceAccountNamespaceFile[] = "/var/run/secrets/kubernetes.io/serviceaccount/namespace";

// Defaults; the feature-flag namespace is the pod's when the service-account file is readable.
PelagonConfig DefaultPelagonConfig();

// POD_NAMESPACE when set, else the namespace file's content, unchanged (a trailing line break
// included).
absl::StatusOr<std::string> getPodNamespace(const std::string& path);

// The open connection: a gRPC channel that generated stubs are made on.
class GrpcClientConn {
 public:
  virtual ~GrpcClientConn() = default;
  virtual absl::Status Close() = 0;
  // Once closed: the error gRPC gives calls on a closed connection (Canceled, "grpc: the client
  // connection is closing"), never a null channel a stub would crash on.
  virtual absl::StatusOr<std::shared_ptr<grpc::Channel>> Channel() const = 0;
};

// The error of a connection used after Close.
absl::Status ErrClientConnClosing();

using PollFunc = std::function<absl::Status()>;

class PelagonContext {
 public:
  virtual ~PelagonContext() = default;
  virtual void Close() = 0;
  virtual void Exit() = 0;
  virtual absl::StatusOr<std::shared_ptr<GrpcClientConn>> GetConnection(const base::Context& ctx) = 0;
  // The bytes under key in the feature-flag ConfigMap's binaryData (empty when the key is absent).
  virtual absl::StatusOr<std::string> GetFeatureFlag(const kube::Client& client, const std::string& key) = 0;
  // An HTTP client with the same certificate check as GetConnection.
  virtual absl::StatusOr<std::shared_ptr<net::Client>> GetHTTPClient() = 0;
  // Calls f at once and then after each jittered interval, until Exit (checked after each call).
  virtual void Poll(const PollFunc& f) = 0;
  virtual bool ShouldExit() const = 0;
};

// How a context's connections behave beyond what PelagonConfig (and so the flag set) holds.
struct PelagonOptions {
  RetrySettings retry;  // default: no further attempt
  // Measures ConnectTimeout and the waits of Poll.
  std::shared_ptr<base::Clock> clock = base::RealClock();
};

// A context over the settings; nothing is dialled yet. proxy may be null.
std::shared_ptr<PelagonContext> NewPelagonContext(PelagonConfig config, std::shared_ptr<proxy::ProxyConnConfig> proxy,
                                                  logging::Logger log, PelagonOptions options = {});

}  // namespace pelagon

#endif  // EXTENSION_FRAMEWORK_PKG_PELAGON_PELAGON_H_
