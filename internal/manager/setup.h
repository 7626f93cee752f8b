// Turns the parsed command line into a ready-to-start controller manager.
#ifndef INTERNAL_MANAGER_SETUP_H_
#define INTERNAL_MANAGER_SETUP_H_

#include <chrono>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "internal/config/config.h"
#include "internal/controllers/config/config.h"
#include "internal/controllers/utils/utils.h"
#include "internal/config/probes.h"
#include "internal/config/timescale.h"
#include "platform/base/context.h"
#include "platform/kube/client.h"
#include "platform/log/logger.h"
#include "platform/runtime/cache.h"
#include "platform/runtime/manager.h"

namespace manager {

// Leader-election timings.
inline constexpr std::chrono::seconds leaseDuration{75};
inline constexpr std::chrono::seconds renewDeadline{70};
inline constexpr std::chrono::seconds retryPeriod{3};

// The configuration objects and the proxy label are defined once, by the code that reads them.
using configcontroller::kConfigMapName;
using configcontroller::kSecretName;
inline constexpr const char* kLeaderLockName = "orvex-auto-attach-leader-lock";
inline constexpr const char* kMetricsBindAddress = ":8443";
inline constexpr const char* kMetricsCertDir = "/etc/auto-attach-metrics-tls";
using controllerutils::kProxyServiceLabel;

// Settings the process reads from its environment, overridable by tests.
struct SetupEnvironment {
  std::string pod_namespace;                          // POD_NAMESPACE
  std::string metrics_bind_address = kMetricsBindAddress;
  std::string metrics_cert_dir = kMetricsCertDir;
  // The probe endpoint (/healthz, /readyz); "0" or empty: none.
  std::string health_probe_bind_address = config::kDefaultHealthProbeBindAddress;
  std::chrono::milliseconds lease_duration = leaseDuration;
  std::chrono::milliseconds renew_deadline = renewDeadline;
  std::chrono::milliseconds retry_period = retryPeriod;
  // The soft limit of open descriptors the metrics and probe servers share with the process's own
  // connections (their caps derive from it); 0: unknown, the servers' default caps.
  uint64_t open_file_limit = 0;
  // The factor of the controller's fixed waits (1: real time).
  config::TimeScale time_scale;
  static SetupEnvironment FromProcess();
};

// Sets the process's allocator up for a long-lived manager; call first thing in main, before any
// thread starts (an arena, once made, stays).
void TuneAllocator();

// glibc gives memory back to the system only from the top of an arena: pages freed below a live
// block stay resident, so every burst of work (a resync of the fleet, a relist) leaves the
// process at its high-water mark with the heap in use below it. This runnable hands whole
// free pages back every `period`, on every replica, as the scavengers of garbage-collected
// runtimes do. A trim takes 1-4 ms with 1,000 clusters cached (each arena locked in turn while it
// is trimmed), so once every ten seconds is noise beside the work.
inline constexpr std::chrono::seconds kAllocatorScavengePeriod{10};
std::shared_ptr<runtime::Runnable> AllocatorScavenger(std::chrono::nanoseconds period);

// The process's setup: SetupManagerWith over the process's environment, with the time scale and
// lease timings the entry read (lease timings given there replace the product's).
absl::StatusOr<std::unique_ptr<runtime::Manager>> SetupManager(const base::Context& ctx,
                                                               config::AutoAttachConfig config,
                                                               logging::Logger log,
                                                               const config::ProcessTiming& timing);
absl::StatusOr<std::unique_ptr<runtime::ControllerManager>> SetupManagerWith(const base::Context& ctx,
                                                                            config::AutoAttachConfig config,
                                                                            logging::Logger log,
                                                                            const SetupEnvironment& env);

// "v1beta1" or "v1beta2": the Cluster API version the server prefers.
absl::StatusOr<std::string> DiscoverClusterAPIVersion(const base::Context& ctx, const kube::DiscoveryClient& discovery,
                                                      const logging::Logger& log);

absl::Status createConfigMapIfAbsent(const base::Context& ctx, const kube::Client& client, const logging::Logger& log,
                                     const std::string& namespace_);
absl::Status createSecretIfAbsent(const base::Context& ctx, const kube::Client& client, const logging::Logger& log,
                                  const std::string& namespace_);

// Per-kind cache restrictions.
std::map<kube::GroupVersionKind, runtime::ByObject> defaultByObjectCacheOption(const std::string& pod_namespace);
// Drops data of Secrets outside the pod's namespace that are not kubeconfigs; drops managed fields.
void transformStripSecretData(nlohmann::json& object, const std::string& pod_namespace);
// Every cached object loses its managed fields.
void transformStripManagedFields(nlohmann::json& object);

// Registers the process's components with the manager.
absl::Status wireComponents(const base::Context& ctx, runtime::ControllerManager& mgr, const kube::Client& direct,
                            const kube::DynamicClient& dynamic, const config::AutoAttachConfig& config,
                            const logging::Logger& log, const std::string& pod_namespace,
                            const std::string& cluster_api_version, config::TimeScale time_scale);

}  // namespace manager

#endif  // INTERNAL_MANAGER_SETUP_H_
