// The engine of the simulated software: one scheduler thread runs the passes; store subscriptions,
// the service's record listener and delays ask for them.
#include <algorithm>

#include "platform/base/mutex.h"
#include "platform/base/status.h"
#include "sim/agent/impl.h"
#include "sim/service/agent_manifest.h"

namespace simagent {

// An error that carries no Kubernetes status is not "missing": the result is true only when a
// status is attached and its code is 404.
bool IsMissing(const absl::Status& s) {
  auto ks = base::GetKubeStatus(s);
  return ks && ks->code == 404;
}

// ---- KappConfig ----

json KappConfig::ToJson() const {
  // An unset delay is written as null, which Merge reads as "clear the delay", so this output can
  // be passed back as a patch.
  return json{{"installed", installed},
              {"packageVersions", package_versions},
              {"failRepoUrls", fail_repo_urls},
              {"delayMs", delay ? json(delay->count()) : json(nullptr)}};
}

// Applies a patch as a whole or not at all. Fields are checked and set on a copy, which replaces
// this object only at the end: {"installed": true, "delayMs": -5} returns an error and leaves
// installed as it was. Absent keys keep their values, and unknown keys are ignored.
absl::Status KappConfig::Merge(const json& patch) {
  auto strings = [&](const char* key, std::vector<std::string>* out, bool non_empty) -> absl::Status {
    if (!patch.contains(key)) return absl::OkStatus();
    const json& v = patch[key];
    std::vector<std::string> got;
    if (!v.is_array()) return base::Errorf("{} must be a list of strings", key);
    for (const auto& e : v) {
      if (!e.is_string() || (non_empty && e.get<std::string>().empty())) {
        return base::Errorf("{} must be a list of {}strings", key, non_empty ? "non-empty " : "");
      }
      got.push_back(e.get<std::string>());
    }
    *out = std::move(got);
    return absl::OkStatus();
  };
  KappConfig next = *this;
  if (patch.contains("installed")) {
    if (!patch["installed"].is_boolean()) return base::Errorf("installed must be true or false");
    next.installed = patch["installed"].get<bool>();
  }
  RETURN_IF_ERROR(strings("packageVersions", &next.package_versions, true));
  RETURN_IF_ERROR(strings("failRepoUrls", &next.fail_repo_urls, false));
  if (patch.contains("delayMs")) {
    const json& d = patch["delayMs"];
    // Null removes the delay, while 0 stores a delay of zero; the two stay distinct in ToJson.
    if (d.is_null()) {
      next.delay.reset();
    } else if (d.is_number_integer() && d.get<int64_t>() >= 0) {
      next.delay = Millis(d.get<int64_t>());
    } else {
      return base::Errorf("delayMs must be a non-negative integer or null");
    }
  }
  *this = std::move(next);
  return absl::OkStatus();
}

// ---- wake-ups ----

void Agents::Impl::Kick(int index) {
  // Wake-ups are merged. Kicks for 2, 2 and 5 before the queued run starts leave dirty = {2, 5}
  // and schedule one RunPasses.
  base::MutexLock lock(&mu);
  if (stopped) return;
  dirty.insert(index);
  if (pass_queued) return;
  pass_queued = true;
  scheduler.After(Clock::duration::zero(), [this] { RunPasses(); });
}

void Agents::Impl::KickOnChange(int index, const sim::StoreEvent& e) {
  bool agent_reads = (e.group == "batch" && e.kind == "Job") || e.group == simservice::kAgentGroup;
  // Job and agent-group events wake the cluster in any case; other kinds matter only while kapp is
  // installed there. The reader lock must end with this block, because Kick takes mu exclusively.
  if (!agent_reads) {
    base::ReaderMutexLock lock(&mu);
    if (static_cast<size_t>(index) >= kapp.size() || !kapp[static_cast<size_t>(index)].installed) return;
  }
  Kick(index);
}

void Agents::Impl::KickUid(const std::string& uid) {
  int index = -1;
  {
    // The index is copied out so that mu is free again before Kick locks it. A uid that was never
    // noted is dropped.
    base::ReaderMutexLock lock(&mu);
    auto it = uid_cluster.find(uid);
    if (it != uid_cluster.end()) index = it->second;
  }
  if (index >= 0) Kick(index);
}

void Agents::Impl::NoteUid(const std::string& uid, int index) {
  base::MutexLock lock(&mu);
  uid_cluster[uid] = index;
}

void Agents::Impl::WakeAt(Clock::time_point when, int index) {
  base::MutexLock lock(&mu);
  // The set holds pending (time, index) pairs, so passes that ask for the same wake-up again add
  // no second timer.
  if (stopped || !timers.insert({when, index}).second) return;
  scheduler.At(when, [this, when, index] {
    {
      base::MutexLock l(&mu);
      timers.erase({when, index});
    }
    Kick(index);
  });
}

// The first call fixes the due time; later calls ignore delay until the caller resets due. With
// now = 1000 ms and delay = 300 ms, due becomes 1300: a pass at 1100 gets false and adds no timer,
// and one at 1300 gets true. A zero delay returns true at once.
bool Agents::Impl::Waited(std::optional<Clock::time_point>& due, Millis delay, int index) {
  auto now = scheduler.Now();
  if (!due) due = now + delay;
  if (now >= *due) return true;
  WakeAt(*due, index);
  return false;
}

void Agents::Impl::RunPasses() {
  HookNewClusters();
  std::set<int> todo;
  {
    // Taking the set and clearing the flag under one lock means that a Kick arriving during the
    // passes queues another run instead of being lost.
    base::MutexLock lock(&mu);
    todo.swap(dirty);
    pass_queued = false;
  }
  for (int index : todo) {
    if (index < 0 || index >= world.WorkloadCount()) continue;
    if (static_cast<size_t>(index) >= clusters.size()) clusters.resize(static_cast<size_t>(index) + 1);
    KappConfig config;
    uint64_t version = 0;
    {
      // Config and version are copied together so that they match. A cluster that was never
      // configured runs with the defaults and version 0.
      base::ReaderMutexLock lock(&mu);
      if (static_cast<size_t>(index) < kapp.size()) {
        config = kapp[static_cast<size_t>(index)];
        version = kapp_version[static_cast<size_t>(index)];
      }
    }
    // kapp-controller first: a reconciled install starts the agent that the agent pass then runs.
    if (config.installed) KappPass(index, config, version);
    AgentPass(index);
  }
}

// Reschedules itself only after its work is done. Hooking here also picks up clusters added since
// the last run, even if nothing kicked a pass.
void Agents::Impl::Heartbeats() {
  HookNewClusters();
  if (service != nullptr) {
    // One call for the fleet: a copy of every record each second was most of the world's cost
    // once thousands of agents were ready.
    std::vector<std::string> uids;
    for (const auto& cs : clusters) {
      if (cs.agent && cs.agent->ready) uids.push_back(cs.agent->uid);
    }
    if (!uids.empty()) service->HeartbeatResponsive(uids);
  }
  scheduler.After(opts.heartbeat_interval, [this] { Heartbeats(); });
}

void Agents::Impl::HookNewClusters() {
  // The size of subscriptions is the next index to hook, so hook_mu must cover the whole loop or
  // two callers could hook the same cluster twice.
  base::MutexLock hook(&hook_mu);
  int count = world.WorkloadCount();
  while (static_cast<int>(subscriptions.size()) < count) {
    int index = static_cast<int>(subscriptions.size());
    {
      // Stop sets stopped before it waits for hook_mu. Either this check sees the flag, or Stop
      // finds the new subscription in the list and removes it.
      base::MutexLock lock(&mu);
      if (stopped) return;
    }
    sim::ApiServerCluster& wc = world.Workload(index);
    // Stop() unsubscribes under the cluster's lock, so no call outlives it.
    subscriptions.push_back(wc.Subscribe([this, index](const sim::StoreEvent& e) { KickOnChange(index, e); }));
    // The handler holds a weak pointer, so it does not keep the engine alive and answers 503 once
    // the engine is gone. Any method other than GET is treated as a patch.
    wc.SetControl("kapp-controller", [weak = self, index](const std::string& method, const json& body) -> absl::StatusOr<json> {
      auto im = weak.lock();
      if (!im) return base::KubeError(base::KubeStatus{"ServiceUnavailable", 503, "kapp-controller is stopping"});
      if (method == "GET") return im->Kapp(index).ToJson();
      ASSIGN_OR_RETURN(KappConfig c, im->Configure(index, body));
      return c.ToJson();
    });
    if (opts.kapp_everywhere) (void)Configure(index, json{{"installed", true}});
    // The first pass covers whatever was in the store before the subscription began.
    Kick(index);
  }
}

KappConfig Agents::Impl::Kapp(int index) const {
  base::ReaderMutexLock lock(&mu);
  if (index < 0 || static_cast<size_t>(index) >= kapp.size()) return KappConfig{};
  return kapp[static_cast<size_t>(index)];
}

absl::StatusOr<KappConfig> Agents::Impl::Configure(int index, const json& patch) {
  if (index < 0 || index >= world.WorkloadCount()) return base::Errorf("no workload cluster {}", index);
  // Held across read, merge and write, so that two concurrent patches cannot both start from the
  // same config and lose one change. It is separate from mu, which Kapp and Kick lock themselves.
  base::MutexLock control(&control_mu);
  KappConfig next = Kapp(index);
  bool was_installed = next.installed;
  RETURN_IF_ERROR(next.Merge(patch));
  // The API is served (or gone) before the caller hears back, as discovery then shows it.
  if (next.installed != was_installed) RETURN_IF_ERROR(SetKappInstalled(index, next.installed));
  {
    base::MutexLock lock(&mu);
    if (static_cast<size_t>(index) >= kapp.size()) {
      kapp.resize(static_cast<size_t>(index) + 1);
      kapp_version.resize(static_cast<size_t>(index) + 1, 0);
    }
    // Reached only if the install step succeeded; on failure the old config stays. The version
    // goes up with every accepted patch, even one that changes no value.
    kapp[static_cast<size_t>(index)] = next;
    ++kapp_version[static_cast<size_t>(index)];
  }
  Kick(index);
  return next;
}

// The flag comes first so that no new kicks, timers or hooks are accepted during teardown. Later
// calls return at once.
void Agents::Impl::Stop() {
  {
    base::MutexLock lock(&mu);
    if (stopped) return;
    stopped = true;
  }
  {
    // mu is already released here: HookNewClusters takes hook_mu and then mu, and the opposite
    // nesting could deadlock.
    base::MutexLock hook(&hook_mu);
    for (size_t i = 0; i < subscriptions.size(); ++i) {
      sim::ApiServerCluster& wc = world.Workload(static_cast<int>(i));
      wc.Unsubscribe(subscriptions[i]);
      wc.SetControl("kapp-controller", nullptr);
    }
  }
  if (service != nullptr) service->SetRecordListener(nullptr);
  scheduler.Stop();
}

// ---- public surface ----

Agents::Agents(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Agents::~Agents() { Stop(); }

std::unique_ptr<Agents> Agents::Start(sim::World& world, simservice::AgentSide* service, Options options) {
  auto impl = std::make_shared<Impl>(world, service, options);
  // Must be set before HookNewClusters, whose control handlers copy this weak pointer.
  impl->self = impl;
  Impl* raw = impl.get();
  if (service != nullptr) {
    service->SetRecordListener([weak = impl->self](const std::string& uid) {
      if (auto im = weak.lock()) im->KickUid(uid);
    });
  }
  raw->HookNewClusters();
  raw->scheduler.After(options.heartbeat_interval, [raw] { raw->Heartbeats(); });
  return std::unique_ptr<Agents>(new Agents(std::move(impl)));
}

absl::StatusOr<KappConfig> Agents::ConfigureKapp(int index, const nlohmann::json& patch) {
  return impl_->Configure(index, patch);
}

KappConfig Agents::Kapp(int index) const { return impl_->Kapp(index); }

void Agents::Stop() { impl_->Stop(); }

}  // namespace simagent
