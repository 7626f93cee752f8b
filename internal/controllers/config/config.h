// The configuration reconciler: keeps the auto-attach context in step with the ConfigMap, the
// Secret, the proxy Service and the registry resources of the supervisor cluster, and wakes the
// cluster controller after every successful pass.
//
// Thread safety: the controller runs one reconcile at a time; the context has its own locks.
#ifndef INTERNAL_CONTROLLERS_CONFIG_CONFIG_H_
#define INTERNAL_CONTROLLERS_CONFIG_CONFIG_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "pkg/autoattachctx/autoattachctx.h"
#include "platform/base/channel.h"
#include "platform/kube/client.h"
#include "platform/kube/rest.h"
#include "platform/log/logger.h"
#include "platform/runtime/cache.h"
#include "platform/runtime/controller.h"
#include "platform/runtime/events.h"
#include "platform/runtime/forwarding_client.h"
#include "platform/runtime/manager.h"

namespace configcontroller {

inline constexpr char kConfigMapName[] = "auto-attach-config";
inline constexpr char kSecretName[] = "auto-attach-secret";
inline constexpr char kRegistryLabel[] = "registry.supervisor.zandor.com/name";
inline constexpr char kRegistryLabelValue[] = "regional-harbor";

inline const kube::GroupVersionResource ClusterDomainResolutionEntryGVR{"containerregistry.zandor.com", "v1alpha1",
                                                                       "clusterdomainresolutionentries"};
inline const kube::GroupVersionKind ClusterDomainResolutionEntryGVK{"containerregistry.zandor.com", "v1alpha1",
                                                                   "ClusterDomainResolutionEntry"};

// The Kubernetes client is part of the reconciler, as it is of any controller (ForwardingClient).
class ConfigReconciler : public runtime::Reconciler,
                         public runtime::ForwardingClient,
                         public std::enable_shared_from_this<ConfigReconciler> {
 public:
  ConfigReconciler(std::shared_ptr<autoattachctx::AutoAttachCtx> ctx, runtime::CachedClient client,
                   kube::DynamicClient dynamic, std::string pod_namespace,
                   std::shared_ptr<base::Channel<runtime::GenericEvent>> events, logging::Logger log);

  absl::Status SetupWithManager(runtime::ControllerManager& mgr);
  absl::StatusOr<runtime::Result> Reconcile(const base::Context& ctx, const runtime::Request& request) override;

  // The five checks, in the order Reconcile runs them; each returns whether it changed the context.
  absl::StatusOr<bool> checkConfigMap(const base::Context& ctx, const logging::Logger& log);
  absl::StatusOr<bool> checkSecret(const base::Context& ctx, const logging::Logger& log);
  absl::StatusOr<bool> checkProxy(const base::Context& ctx, const logging::Logger& log);
  absl::StatusOr<bool> checkAutoAttachConfigMap(const base::Context& ctx, const logging::Logger& log);
  absl::StatusOr<bool> checkClusterDomainResolutionEntries(const base::Context& ctx, const logging::Logger& log);


 private:
  absl::StatusOr<runtime::Object> getConfigMap(const base::Context& ctx) const;

  const std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx_;
  const kube::DynamicClient dynamicClient_;
  const std::string podNamespace_;
  const std::shared_ptr<base::Channel<runtime::GenericEvent>> eventChan_;
  const logging::Logger log_;
};

std::shared_ptr<ConfigReconciler> NewConfigReconciler(std::shared_ptr<autoattachctx::AutoAttachCtx> ctx,
                                                      runtime::ControllerManager& mgr, kube::DynamicClient dynamic,
                                                      std::string pod_namespace,
                                                      std::shared_ptr<base::Channel<runtime::GenericEvent>> events);

// Whether the API server serves group/version/resource; every failure is logged and reads false.
bool checkCRDExists(const base::Context& ctx, const kube::RestConfig* config, const std::string& group,
                    const std::string& version, const std::string& resource, const logging::Logger& log);

// Checks the ConfigMap's host name before it reaches the context: a DNS name, an IPv4 literal or
// a bracketed IPv6 literal, without a port (the service is always on 443). The value becomes the authority
// of every URL the service is reached at and the TLS server name, so anything that could change
// what such a URL does (blanks, control characters, a scheme, a path, user info) is refused with
// "invalid hostname: <why>". The reason never repeats the value, which may be of any size.
absl::Status ValidateHostname(std::string_view host);

// The service host name of the configuration ConfigMap, checked as every pass checks it:
// "missing hostname" without one, ValidateHostname's errors for a bad one.
absl::StatusOr<std::string> HostnameFromConfigMap(const nlohmann::json& configMap);

// The cluster filter of the configuration ConfigMap: "exclusions" then "inclusions", each parsed
// by ParseConfigEntries; a key that is absent is an empty list. On a parse error `failedKey` (when
// given) names the key.
absl::StatusOr<autoattachctx::AutoAttachFilter> FilterFromConfigMap(const nlohmann::json& configMap,
                                                                    std::string* failedKey = nullptr);

// The bytes under `key` of a Secret's data (Base64 on the wire); nullopt when the key is absent.
absl::StatusOr<std::optional<std::string>> SecretBytes(const nlohmann::json& secret, std::string_view key);

// The filter entries of one ConfigMap value: a YAML list of maps with "namespace" and
// "clusterName"; unknown keys are ignored and an empty value is an empty list.
absl::StatusOr<std::vector<autoattachctx::ConfigEntry>> ParseConfigEntries(const std::string& yaml);

}  // namespace configcontroller

#endif  // INTERNAL_CONTROLLERS_CONFIG_CONFIG_H_
