// The software that runs on the simulated workload clusters: the management service's agent and
// kapp-controller. Both react to what happens on the clusters through the emulator's own store
// subscriptions, and move the service's records as the real service would when its agent reports.
// Nothing here looks at the controller that drives the world.
//
// The agent, per workload cluster:
//   - manifest path: a Job "orvex-bootstrapper" in "zandor-system-kelmar" whose annotation
//     "run.drovik.zandor.com/agent-uid" names a record's uid: after the delay the Job completes,
//     the agent starts (agent CRDs, `Agent` "cluster-agent") and the record goes ATTACH_COMPLETE;
//     after another delay READY with health HEALTHY and a heartbeat that moves every
//     `heartbeat_interval`. A uid that names no record: after the delay the Job gets Failed=True.
//   - package path: started by kapp-controller when a PackageInstall reconciles (below); the record
//     goes READY as soon as the service has received ATTACH_COMPLETE for its uid, else after the delay.
//   - a graceful delete of its record (DETACHING): after the delay a manifest-based agent deletes its
//     namespace and the record goes away; `Agent` spec.detach = true makes a package-based agent's
//     record DETACHING after the delay (kapp-controller's clean-up and the forced delete finish it).
//   - an unresponsive agent (service AgentSettings) does nothing at all: no steps, no heartbeats.
// kapp-controller, per workload cluster (off unless KappConfig.installed):
//   - serves packaging.carvel.dev/v1alpha1 PackageRepository and PackageInstall (CRDs) and
//     data.packaging.carvel.dev/v1alpha1 Package (aggregated: no CRD, field selector spec.refName);
//   - reconciles each object on every change of its spec (and of the install's values Secret, and of
//     the KappConfig): status Reconciling at once, the outcome after the delay;
//   - PackageRepository: ReconcileSucceeded and one Package "agent.kelmar.pellion.com.<version>" per
//     configured version, or ReconcileFailed (usefulErrorMessage, friendlyDescription) for an empty
//     URL or one listed in failRepoUrls; deletion removes its packages after the delay;
//   - PackageInstall: ReconcileSucceeded when the version (constraints, exact text) exists, the
//     service account exists and the values Secret decodes to a document whose
//     stackConfig.clusterUid names a record and whose agent.accessToken is an agent token the
//     service issued for that record's organisation; then the agent starts. Otherwise
//     ReconcileFailed with the reason. spec.paused stops reconciling; deletion removes the agent's
//     objects (its Deployment and CRDs, so every Agent) after the delay;
//   - both kinds carry kapp-controller's deletion finalizers while it runs.
// Every wait is the delay: AgentSettings.delay of the record, KappConfig.delay of the cluster, else
// Options.agent_delay; 0 makes every step happen at once.
//
// Thread safety: all methods are thread-safe. Ownership: borrows the world and the service, which
// must outlive it; owns one thread (a sim::Scheduler) that Stop() (or the destructor) ends.
#ifndef SIM_AGENT_AGENTS_H_
#define SIM_AGENT_AGENTS_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/status/statusor.h"
#include "sim/service/agent_side.h"
#include "sim/world.h"

namespace simagent {

// kapp-controller on one workload cluster.
struct KappConfig {
  bool installed = false;
  std::vector<std::string> package_versions = {"1.0.0"};  // the agent versions a repository offers
  std::vector<std::string> fail_repo_urls;               // repository URLs whose fetch fails
  std::optional<std::chrono::milliseconds> delay;        // unset: Options.agent_delay

  // {"installed", "packageVersions", "failRepoUrls", "delayMs" (null when unset)}
  nlohmann::json ToJson() const;
  // Applies the fields present in `patch` (the control endpoint's body); an error names a field
  // of the wrong type.
  absl::Status Merge(const nlohmann::json& patch);
};

struct Options {
  std::chrono::milliseconds agent_delay{1000};
  bool kapp_everywhere = false;  // every workload cluster starts with kapp-controller installed
  std::chrono::milliseconds heartbeat_interval{1000};
};

class Agents {
 public:
  // Starts the agents and kapp-controllers of every workload cluster of `world` (clusters added
  // later are taken up too) and registers "/sim/v1/kapp-controller" on each. `service` may be null:
  // then no uid names a record.
  static std::unique_ptr<Agents> Start(sim::World& world, simservice::AgentSide* service, Options options);
  ~Agents();
  Agents(const Agents&) = delete;
  Agents& operator=(const Agents&) = delete;

  // kapp-controller of workload cluster `index`; installing serves its API before returning.
  absl::StatusOr<KappConfig> ConfigureKapp(int index, const nlohmann::json& patch);
  KappConfig Kapp(int index) const;

  void Stop();

  struct Impl;

 private:
  explicit Agents(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace simagent

#endif  // SIM_AGENT_AGENTS_H_
