// Connection settings for a Kubernetes API server ("rest config"), from a kubeconfig document,
// from the in-cluster service account, or by the lookup order controllers use.
//
// Kubeconfig support: clusters (server with an optional path prefix, certificate-authority and
// -data, insecure-skip-tls-verify, tls-server-name, proxy-url), users (client-certificate and
// -data, client-key and -data, token, tokenFile, username/password), contexts (cluster, user,
// namespace) and current-context. File paths are taken relative to the directory of the
// kubeconfig that names them. Credential plugins (exec, auth-provider) are refused and never run:
// running a command named by a document we were handed (a workload cluster's kubeconfig Secret)
// would let whoever writes that Secret run code in this process's container.
//
// For the same reason a document we were handed may not name files either (FileAccess::kRefused,
// always so for RestConfigFromKubeconfigBytes): a tokenFile naming this process's own
// service-account token and a server of the writer's choosing would send that token there.
// Only the process's own kubeconfig (a file it was pointed at) reads the files it names.
//
// A RestConfig holds credentials: never log it or put it in an error text.
//
// Thread safety: plain values and pure functions (the file and in-cluster forms read files and the
// environment).
#ifndef PLATFORM_KUBE_CONFIG_H_
#define PLATFORM_KUBE_CONFIG_H_

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace kube {

struct RestConfig {
  // "https://host:port" (scheme and authority only).
  std::string host;
  // Path prefix before /api and /apis ("/k8s/clusters/c-1"); "" for none. No trailing slash.
  std::string api_path;

  // TLS. PEM texts (file contents already read).
  std::string ca_data;
  std::string cert_data;
  std::string key_data;
  bool insecure_skip_tls_verify = false;
  std::string server_name;

  // Authentication. A token file is re-read whenever it changes (projected service-account
  // tokens rotate); it is used only when bearer_token is empty.
  std::string bearer_token;
  std::string bearer_token_file;
  std::string username;
  std::string password;

  // HTTP CONNECT proxy for every request ("http://host:port"); "" for none.
  std::string proxy_url;

  // Sent with every request; "" gives the default.
  std::string user_agent;
  // Client-side rate limit; 0 (the default) means none.
  double qps = 0;
  int burst = 0;
  // Bound on each request (not on watches); 0: only the caller's Context.
  std::chrono::nanoseconds timeout{0};

  // The namespace of the selected context (kubeconfig) or of the service account (in-cluster);
  // "" when none was given.
  std::string default_namespace;

  bool operator==(const RestConfig&) const = default;
};

// ---- kubeconfig ----

struct KubeconfigCluster {
  std::string server;
  std::string certificate_authority;       // path, resolved against the file's directory
  std::string certificate_authority_data;  // PEM (decoded)
  bool insecure_skip_tls_verify = false;
  std::string tls_server_name;
  std::string proxy_url;
};

struct KubeconfigUser {
  std::string client_certificate;       // path
  std::string client_certificate_data;  // PEM (decoded)
  std::string client_key;               // path
  std::string client_key_data;          // PEM (decoded)
  std::string token;
  std::string token_file;               // path
  std::string username;
  std::string password;
  bool has_exec = false;
  std::string exec_command;
  bool has_auth_provider = false;
  std::string auth_provider_name;
};

struct KubeconfigContext {
  std::string cluster;
  std::string user;
  std::string namespace_;
};

struct Kubeconfig {
  std::map<std::string, KubeconfigCluster> clusters;
  std::map<std::string, KubeconfigUser> users;
  std::map<std::string, KubeconfigContext> contexts;
  std::string current_context;
};

// Parses one kubeconfig document (YAML or JSON). Relative paths are resolved against base_dir
// ("" leaves them relative to the working directory).
absl::StatusOr<Kubeconfig> ParseKubeconfig(std::string_view data, std::string_view base_dir = "");
// Reads and parses a file; paths inside are relative to its directory.
absl::StatusOr<Kubeconfig> LoadKubeconfigFile(const std::string& path);
// Merges as KUBECONFIG does: the first file to define a name (or current-context) wins.
Kubeconfig MergeKubeconfigs(const std::vector<Kubeconfig>& configs);

// Whether a kubeconfig may make this process open the files it names.
enum class FileAccess {
  kAllowed,  // the process's own configuration
  kRefused,  // a document someone else wrote: a file field is an error and nothing is opened
};

// Connection settings for a context ("" selects current-context).
absl::StatusOr<RestConfig> RestConfigFromKubeconfig(const Kubeconfig& config, std::string_view context,
                                                   FileAccess files);
// Both steps from a document (a kubeconfig Secret's "value"): the usual way to reach a workload
// cluster. Credentials and CAs come from the document's own fields only: one that names a file
// (certificate-authority, client-certificate, client-key, tokenFile) is refused, the error naming
// the field and never its value. Results are kept (by a digest of the document, so a changed
// document is read afresh; see config_cache.h) so that building the same cluster's client again
// costs microseconds, not a YAML parse, even when a resync visits tens of thousands of clusters.
absl::StatusOr<RestConfig> RestConfigFromKubeconfigBytes(std::string_view data, std::string_view context = "");
absl::StatusOr<RestConfig> RestConfigFromKubeconfigFile(const std::string& path, std::string_view context = "");

// ---- in-cluster and the standard lookup ----

struct InClusterOptions {
  // Reads an environment variable ("" when unset). Default: getenv.
  std::function<std::string(const std::string&)> getenv;
  // Where the service account's token, ca.crt and namespace are mounted.
  std::string service_account_dir = "/var/run/secrets/kubernetes.io/serviceaccount";
};

// From KUBERNETES_SERVICE_HOST/PORT, the service-account token (re-read when it rotates), its
// CA and its namespace.
absl::StatusOr<RestConfig> InClusterConfig(const InClusterOptions& options = {});

struct LookupOptions {
  InClusterOptions in_cluster;
  // An explicit kubeconfig path (a --kubeconfig flag); tried first when set.
  std::string kubeconfig_path;
  // The context to use ("" for current-context).
  std::string context;
  // The home directory; "" reads $HOME through in_cluster.getenv.
  std::string home;
};

// The order controllers use: the explicit path; else the KUBECONFIG variable (colon-separated
// files merged, missing files skipped); else the in-cluster settings; else $HOME/.kube/config.
absl::StatusOr<RestConfig> GetConfig(const LookupOptions& options = {});

}  // namespace kube

#endif  // PLATFORM_KUBE_CONFIG_H_
