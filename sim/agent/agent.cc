// The management service's agent on a workload cluster: how it starts from the bootstrapper Job
// (or from kapp-controller), reports its cluster attached and ready, heartbeats and detaches.
#include "platform/base/status.h"
#include "platform/kube/object.h"
#include "sim/agent/impl.h"
#include "sim/service/agent_manifest.h"
#include "sim/util.h"

namespace simagent {
namespace {

using simservice::kAgentNamespace;

std::string Phase(const json& record) {
  auto p = kube::NestedString(record, {"status", "phase"});
  return p ? *p : "";
}

// Conditions of a finished Job, as the Job controller writes them.
json JobStatus(bool failed) {
  std::string now = sim::Rfc3339Now();
  json cond = failed ? json{{"type", "Failed"}, {"status", "True"}, {"reason", "BackoffLimitExceeded"},
                            {"message", "Job has reached the specified backoff limit"}}
                     : json{{"type", "Complete"}, {"status", "True"}};
  cond["lastProbeTime"] = now;
  cond["lastTransitionTime"] = now;
  json st = {{"conditions", json::array({cond})}, {"startTime", now}};
  if (failed) {
    st["failed"] = 1;
  } else {
    st["succeeded"] = 1;
    st["completionTime"] = now;
  }
  return st;
}

}  // namespace

std::optional<json> Agents::Impl::Record(const std::string& uid) const {
  if (service == nullptr || uid.empty()) return std::nullopt;
  return service->RecordByUid(uid);
}

simservice::AgentSettings Agents::Impl::SettingsOf(const json& record) const {
  if (service == nullptr) return {};
  const json& fn = record.value("fullName", json::object());
  return service->GetAgentSettings(fn.value("orgId", ""), fn.value("supervisorNamespace", ""), fn.value("name", ""));
}

Millis Agents::Impl::DelayOf(const json& record) const { return SettingsOf(record).delay.value_or(opts.agent_delay); }

void Agents::Impl::StartAgent(int index, const std::string& uid, bool package, const std::string& install) {
  ClusterState& cs = clusters[static_cast<size_t>(index)];
  NoteUid(uid, index);
  if (!cs.agent || cs.agent->uid != uid || cs.agent->package != package) {
    cs.agent = RunningAgent{uid, package, install, false, std::nullopt, std::nullopt};
  }
  cs.agent->install = install;
  if (service != nullptr) service->AgentStarted(uid);
  sim::ApiServerCluster& wc = world.Workload(index);
  // The agent brings its resource definitions along (the manifest carries them too).
  for (const auto& crd : simservice::AgentCrds()) (void)wc.Create(crd);
  json agent = {{"apiVersion", simservice::kAgentApiVersion},
                {"kind", "Agent"},
                {"metadata", {{"name", simservice::kAgentName}, {"namespace", kAgentNamespace}}},
                {"spec", {{"namespace", kAgentNamespace}}}};
  (void)wc.Create(agent);
}

void Agents::Impl::AgentPass(int index) {
  ClusterState& cs = clusters[static_cast<size_t>(index)];
  sim::ApiServerCluster& wc = world.Workload(index);

  // The bootstrapper Job of a manifest installation starts the agent of the uid it names.
  auto job = wc.Get("batch/v1", "Job", kAgentNamespace, simservice::kBootstrapperJob);
  std::string uid = job.ok() ? kube::GetAnnotation(*job, simservice::kAgentUidAnnotation).value_or("") : "";
  if (!uid.empty() && uid != cs.job_done) {
    if (uid != cs.job_uid) {
      cs.job_uid = uid;
      cs.job_due.reset();
      NoteUid(uid, index);
    }
    auto record = Record(uid);
    bool waits = record && SettingsOf(*record).unresponsive;
    if (!waits && Waited(cs.job_due, record ? DelayOf(*record) : opts.agent_delay, index)) {
      json done = *job;
      done["metadata"].erase("resourceVersion");
      done["status"] = JobStatus(!record.has_value());
      (void)wc.UpdateStatus(done);
      cs.job_done = uid;
      if (record) {
        StartAgent(index, uid, false, "");
        if (service != nullptr) service->MovePhase(uid, {"", "PENDING", "READY_TO_ATTACH"}, "ATTACH_COMPLETE");
      }
    }
  }

  if (!cs.agent) return;
  RunningAgent& a = *cs.agent;
  auto record = Record(a.uid);
  if (!record) {
    // Deleted by force or re-attached under a new uid: this agent has nobody to speak for.
    cs.agent.reset();
    return;
  }
  if (SettingsOf(*record).unresponsive) return;
  Millis delay = DelayOf(*record);
  std::string phase = Phase(*record);

  if (!a.ready) {
    // A packaged agent reports as soon as the controller's ATTACH_COMPLETE has reached the service.
    bool reported = a.package && service->AttachCompleteReceived(a.uid);
    if (reported || Waited(a.ready_due, delay, index)) {
      service->MovePhase(a.uid, {"", "PENDING", "READY_TO_ATTACH", "ATTACH_COMPLETE"}, "READY");
      a.ready = true;
    }
  }

  if (a.package) {
    // The controller asks a packaged agent to detach through its Agent resource.
    auto agent = wc.Get(simservice::kAgentApiVersion, "Agent", kAgentNamespace, simservice::kAgentName);
    bool asked = agent.ok() && kube::NestedBool(*agent, {"spec", "detach"}).value_or(false);
    if (asked && phase != "DETACHING" && Waited(a.detach_due, delay, index)) {
      service->MovePhase(a.uid, {}, "DETACHING");
    }
    return;
  }
  if (phase == "DETACHING" && Waited(a.detach_due, delay, index)) {
    // A manifest-based agent removes itself, then the service forgets the cluster.
    auto gone = wc.Delete("v1", "Namespace", "", kAgentNamespace);
    if (!gone.ok() && !IsMissing(gone.status())) {
      WakeAt(scheduler.Now() + Millis(50), index);
      return;
    }
    service->RemoveRecord(a.uid);
    cs.agent.reset();
  }
}

}  // namespace simagent
