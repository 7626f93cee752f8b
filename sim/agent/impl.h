// The inside of simagent::Agents, shared by its three rooms: engine.cc (thread, wake-ups, hooks on
// the clusters and the service), agent.cc (the management service's agent) and kapp.cc
// (kapp-controller).
//
// Every behaviour is a level-triggered pass over one workload cluster: it reads the cluster's
// store and the service's records, compares them with what it did before (ClusterState) and takes
// the steps whose delay has run out. Passes run on the scheduler's one thread; anything that may
// matter (a store change, a record change, a delay running out) asks for a pass of the cluster.
#ifndef SIM_AGENT_IMPL_H_
#define SIM_AGENT_IMPL_H_

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/mutex.h"
#include "sim/agent/agents.h"
#include "sim/scheduler.h"

namespace simagent {

using json = nlohmann::json;
using Clock = sim::Scheduler::Clock;
using Millis = std::chrono::milliseconds;

// One object's reconciliation, as kapp-controller keeps track of it.
struct Progress {
  std::string fingerprint;  // what the object was (or is being) reconciled for
  std::optional<Clock::time_point> due;  // when the outcome is written
  bool done = false;
  std::optional<Clock::time_point> delete_due;
};

// The agent running on a workload cluster (one per cluster: it lives in the fixed namespace).
struct RunningAgent {
  std::string uid;      // the record it speaks for
  bool package = false;  // deployed by kapp-controller, else by the manifest's bootstrapper
  std::string install;  // "namespace/name" of the PackageInstall that deployed it
  bool ready = false;   // it has reported the record READY
  std::optional<Clock::time_point> ready_due;
  std::optional<Clock::time_point> detach_due;
};

// What the passes remember of one workload cluster. Scheduler thread only.
struct ClusterState {
  std::string job_uid;   // the bootstrapper Job's uid being waited for
  std::optional<Clock::time_point> job_due;
  std::string job_done;  // the uid the bootstrapper Job was last completed or failed for
  std::map<std::string, Progress> repositories;  // by "namespace/name"
  std::map<std::string, Progress> installs;
  std::optional<RunningAgent> agent;
};

struct Agents::Impl {
  Impl(sim::World& w, simservice::AgentSide* s, Options o) : world(w), service(s), opts(o) {}

  // ---- constant after Start ----
  sim::World& world;
  simservice::AgentSide* const service;  // may be null
  const Options opts;
  // For hooks that another thread may still run after Stop (control requests, the service's
  // listener): they hold the Impl while they run and do nothing once it is gone.
  std::weak_ptr<Impl> self;

  // ---- engine (engine.cc) ----
  // Asks for a pass of cluster `index` soon; any thread, also under a cluster's lock.
  void Kick(int index);
  // Kicks `index` for a change of its store that a pass reads: the agent's steps read only the
  // bootstrapper Job and the Agent resource, kapp-controller (where it runs) nearly every kind.
  // The manager's other objects would each cost a pass that finds nothing to do.
  void KickOnChange(int index, const sim::StoreEvent& e);
  // Kicks the cluster the engine has seen `uid` on, if any.
  void KickUid(const std::string& uid);
  // Asks for a pass of `index` at `when`.
  void WakeAt(Clock::time_point when, int index);
  // True once `due` has come; the first call starts the wait of `delay`. Until then a pass of the
  // cluster is scheduled for when it comes.
  bool Waited(std::optional<Clock::time_point>& due, Millis delay, int index);
  // Remembers on which cluster `uid` lives, for KickUid.
  void NoteUid(const std::string& uid, int index);
  // Subscribes to clusters added since the last call and registers their control endpoint.
  void HookNewClusters();
  KappConfig Kapp(int index) const;
  absl::StatusOr<KappConfig> Configure(int index, const json& patch);
  void RunPasses();
  void Heartbeats();
  void Stop();

  // ---- the agent (agent.cc) ----
  void AgentPass(int index);
  // The record's agent settings and delay; defaults when there is no such record.
  simservice::AgentSettings SettingsOf(const json& record) const;
  Millis DelayOf(const json& record) const;
  std::optional<json> Record(const std::string& uid) const;
  // Starts (or keeps) the agent of `uid` on cluster `index`: CRDs, `Agent` "cluster-agent".
  void StartAgent(int index, const std::string& uid, bool package, const std::string& install);

  // ---- kapp-controller (kapp.cc) ----
  void KappPass(int index, const KappConfig& config, uint64_t config_version);
  // Serves or stops serving kapp-controller's API on cluster `index` (control thread).
  absl::Status SetKappInstalled(int index, bool installed);
  Millis KappDelay(const KappConfig& config) const { return config.delay.value_or(opts.agent_delay); }

  // ---- wake-ups and settings, shared with other threads ----
  mutable base::Mutex mu;
  bool stopped ABSL_GUARDED_BY(mu) = false;
  std::set<int> dirty ABSL_GUARDED_BY(mu);
  bool pass_queued ABSL_GUARDED_BY(mu) = false;
  std::set<std::pair<Clock::time_point, int>> timers ABSL_GUARDED_BY(mu);
  std::map<std::string, int> uid_cluster ABSL_GUARDED_BY(mu);
  std::vector<KappConfig> kapp ABSL_GUARDED_BY(mu);
  std::vector<uint64_t> kapp_version ABSL_GUARDED_BY(mu);  // bumped on every change of kapp[i]

  // Serialises hooking clusters (Subscribe takes a cluster's lock, so never under mu).
  base::Mutex hook_mu;
  std::vector<uint64_t> subscriptions ABSL_GUARDED_BY(hook_mu);  // by cluster index
  // Serialises kapp-controller installs and removals.
  base::Mutex control_mu;

  std::vector<ClusterState> clusters;  // scheduler thread only
  // Declared last: its thread stops first when the Impl goes away.
  sim::Scheduler scheduler;
};

// Shared names.
inline constexpr char kCarvelGroup[] = "packaging.carvel.dev";
inline constexpr char kCarvelApiVersion[] = "packaging.carvel.dev/v1alpha1";
inline constexpr char kPackageApiVersion[] = "data.packaging.carvel.dev/v1alpha1";

// Kubernetes-style errors that mean "not there" (NotFound, or the kind is not served).
bool IsMissing(const absl::Status& s);

}  // namespace simagent

#endif  // SIM_AGENT_IMPL_H_
