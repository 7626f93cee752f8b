// One package-based attach per workload cluster, from a new record (PENDING) to the call that
// creates the agent PackageInstall and sends ATTACH_COMPLETE, as the cluster reconciler makes the
// calls: the first applies the values manifest and creates the repository, the second (once
// kapp-controller has reconciled the repository) creates the install. Everything runs in-process:
// the API server emulator, the service simulator with its ingest side, and the simulated
// kapp-controller and agent with their delays at 0.
//
//   package_attach_bench [--clusters N]
//
// Counts, per cluster: API requests at the workload cluster (by verb and resource) and at the
// supervisor, REST requests at the service (the identity exchanges apart: the test context asks
// for tokens on every request where the manager's context keeps them), ingest streams and events;
// wall time of each call, and of each step within a call, measured between the call's own log
// lines. Prints Markdown tables.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/clusterops/clusterops.h"
#include "platform/base/context.h"
#include "platform/base/status.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/kube/object.h"
#include "platform/net/encoding.h"
#include "sim/agent/agents.h"
#include "sim/service/ingest.h"
#include "sim/service/service.h"
#include "pkg/autoattachctx/testing/grpc_conn.h"
#include "pkg/autoattachctx/testing/testctx.h"
#include "sim/world.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr char kNs[] = "ns-bench";
constexpr char kOrg[] = "o-bench";
constexpr char kRepoUrl[] = "registry.example.com/kelmar/agent-repo:1.2";
// FirstCondition looks for the repository here, so this must be the namespace the attach
// operations create it in; otherwise the wait after the first call times out.
constexpr char kAgentNs[] = "zandor-system-kelmar";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's order is kept. With an even count it takes the upper middle
// value: {1, 2, 3, 4} gives 3, not 2.5.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Every log line of the operations with the moment it was written.
struct Lines {
  // Guards entries, which the log writer fills and the measuring code empties.
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, std::string>> entries;
  void Add(std::string_view line) {
    // The time is taken before parsing and locking, so neither delays the stamp. A line that is
    // not a JSON object is still kept, with an empty message.
    auto now = Clock::now();
    json j = json::parse(line, nullptr, false);
    std::lock_guard<std::mutex> l(mu);
    entries.emplace_back(now, j.is_object() ? j.value("msg", "") : "");
  }
  // Hands over the lines and leaves the list empty, so two successive calls never return the same
  // line.
  std::vector<std::pair<Clock::time_point, std::string>> Take() {
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(entries, {});
  }
};

// Exits with status 1 straight from here; main's local objects are not destroyed on this path.
void Die(const std::string& what, const absl::Status& s) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), std::string(base::Message(s)).c_str());
  std::exit(1);
}

// Polls about every millisecond for up to 20 s, so the waits timed around it are no finer than
// that. The check after the loop still accepts a condition that came true during the last sleep.
bool WaitFor(const std::function<bool()>& cond) {
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// Gives the type of the first condition only. A failed read and an object without conditions both
// give "", so a caller polling for a type just keeps waiting.
std::string FirstCondition(sim::ApiServerCluster& wc, const char* kind, const char* name) {
  auto got = wc.Get("packaging.carvel.dev/v1alpha1", kind, kAgentNs, name);
  if (!got.ok()) return "";
  auto cs = kube::GetConditions(*got);
  return cs.empty() ? "" : cs[0].type;
}

// What one AttachCluster call cost. The entries of workload, discovery included, add up to the
// requests that cluster received during the call.
struct CallFigures {
  double ms = 0;
  std::map<std::string, uint64_t> workload;  // "<verb> <plural>" and "discovery"
  uint64_t supervisor = 0;
  std::map<std::string, uint64_t> service;  // endpoint -> requests, identity apart
};

}  // namespace

int main(int argc, char** argv) {
  int clusters = 20;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--clusters" && i + 1 < argc) clusters = std::atoi(argv[++i]);
  }

  auto world = sim::World::Start(sim::WorldOptions{});
  if (!world.ok()) Die("world", world.status());
  simservice::Options so;
  so.port = 0;
  auto svc = simservice::Service::Start(so);
  if (!svc.ok()) Die("service", svc.status());
  auto ingest = simservice::StartIngestBehind(**svc);
  if (!ingest.ok()) Die("ingest", ingest.status());
  simagent::Options ao;
  ao.agent_delay = std::chrono::milliseconds(0);
  auto agents = simagent::Agents::Start(**world, svc->get(), ao);

  auto supCfg = kube::RestConfigFromKubeconfigBytes((*world)->SupervisorKubeconfig());
  if (!supCfg.ok()) Die("supervisor config", supCfg.status());
  auto supervisor = kube::Client::New(*supCfg);
  if (!supervisor.ok()) Die("supervisor client", supervisor.status());
  base::Context bg = base::Context::Background();
  kube::Object nsObj = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNs}}}};
  if (auto err = supervisor->Create(bg, &nsObj); !err.ok()) Die("namespace", err);

  auto ctx = std::make_shared<simservice::TestCtx>((*svc)->Host(), (*svc)->CA().cert_pem, (*svc)->RefreshToken());
  // The dialer holds copies of the host and the CA, so it can be called later without reaching
  // back into the service object.
  ctx->SetGrpcDialer([target = (*svc)->Host(), ca = (*svc)->CA().cert_pem] {
    return simservice::NewTestGrpcConn(target, ca);
  });
  Lines lines;
  logging::Options lo;
  // Steps are timed from one log line to the next, so a line dropped by sampling would merge two
  // steps, or hide the message that the call is checked for.
  lo.sampling = false;
  lo.writer = [&](std::string_view line) { lines.Add(line); };
  auto ops = clusterops::newClusterOperations(ctx, *supervisor, logging::Logger(logging::NewJsonCore(lo)));
  auto flags = std::make_shared<featureflagservice::AgentFeatureFlags>();
  flags->PackageBasedAgent = true;
  flags->PackageRepoUrl = kRepoUrl;

  std::vector<CallFigures> first, second;
  std::vector<double> kappWait, readyWait;
  // Both calls of every cluster feed this map, so a message logged in both has its samples pooled.
  std::map<std::string, std::vector<double>> steps;  // by the log line that opens the step
  int streams = 0, events = 0;
  for (int c = 0; c < clusters; ++c) {
    const std::string name = "wc-" + std::to_string(c);
    int wc = (*world)->AddWorkloadCluster();
    // The kubeconfig of wc-0 is stored as wc-0-kubeconfig on the supervisor, Base64-encoded as the
    // data field of a Secret requires. It is created before the counters are read, so it is not
    // charged to the first call.
    kube::Object secret = {{"apiVersion", "v1"},
                           {"kind", "Secret"},
                           {"metadata", {{"name", name + "-kubeconfig"}, {"namespace", kNs}}},
                           {"data", {{"value", net::Base64Encode((*world)->WorkloadKubeconfig(wc))}}}};
    if (auto err = supervisor->Create(bg, &secret); !err.ok()) Die("kubeconfig secret", err);
    if (auto k = agents->ConfigureKapp(wc, {{"installed", true}}); !k.ok()) Die("kapp", k.status());
    sim::ApiServerCluster& w = (*world)->Workload(wc);
    sim::ApiServerCluster& sup = (*world)->Supervisor();

    // Runs one AttachCluster and appends its figures to into. Counters are read before and after
    // and subtracted, so set-up and waiting between the calls stay out. The call must log the
    // message expect, which proves it reached the intended stage.
    auto call = [&](std::vector<CallFigures>& into, const char* expect) {
      CallFigures f;
      auto wBefore = w.ResourceRequestCounts();
      uint64_t wAllBefore = w.RequestCount(), supBefore = sup.RequestCount();
      (*svc)->ClearRequests();
      // Throws away lines logged since the previous call, which would otherwise open steps that do
      // not belong to this one.
      lines.Take();
      auto t0 = Clock::now();
      absl::Status err = ops->AttachCluster(bg, name, kNs, kOrg, "p1", {clusterops::WithFeatureFlags(flags)});
      auto t1 = Clock::now();
      // Both stages end by asking to be called again, so a retry status is the expected result
      // here and any other ends the benchmark.
      if (!base::IsRetry(err)) Die(name + " call", err);
      f.ms = Ms(t1 - t0);
      auto log = lines.Take();
      // What follows the call's last line until it returns: the event stream's close.
      log.emplace_back(t1, "(return)");
      bool seen = false;
      // Each line is charged with the time until the next one: lines at 1, 5 and 6 ms and a return
      // at 8 ms give steps of 4, 1 and 2 ms. The added last entry only closes a step. The time
      // before the first line is in f.ms but in no step.
      for (size_t i = 0; i + 1 < log.size(); ++i) {
        steps[log[i].second].push_back(Ms(log[i + 1].first - log[i].first));
        seen = seen || log[i].second == expect;
      }
      if (!seen) Die(name + ": expected \"" + expect + "\"", absl::OkStatus());
      uint64_t resources = 0;
      for (const auto& [k, n] : w.ResourceRequestCounts()) {
        // A key absent before the call counts from 0, so 3 before and 5 after give 2, and a new
        // key with 4 gives 4. Unchanged keys are left out.
        uint64_t d = n - (wBefore.count(k) ? wBefore[k] : 0);
        if (d > 0) f.workload[k] = d;
        resources += d;
      }
      // Requests in the cluster's total that no resource count accounts for: 12 in all with 9 by
      // resource leave 3.
      f.workload["discovery"] = w.RequestCount() - wAllBefore - resources;
      f.supervisor = sup.RequestCount() - supBefore;
      for (const auto& r : (*svc)->Requests()) {
        if (r.endpoint != "provider-token" && r.endpoint != "org-token") ++f.service[r.endpoint];
      }
      into.push_back(f);
    };

    size_t eventsBefore = (*svc)->Events().size();
    call(first, "KELMAR PackageRepository installation initiated, checking status after 30 seconds");
    // The clock starts once the first call has returned, so reconciling already done during that
    // call is not in this figure.
    auto tk = Clock::now();
    if (!WaitFor([&] { return FirstCondition(w, "PackageRepository", "qarn-agent-repo") == "ReconcileSucceeded"; })) {
      Die(name + ": repository never reconciled", absl::OkStatus());
    }
    kappWait.push_back(Ms(Clock::now() - tk));
    call(second, "Agent package installation completed successfully, will check status after 30 seconds");
    auto tr = Clock::now();
    if (!WaitFor([&] {
          auto r = (*svc)->GetRecord(kOrg, kNs, name);
          // The record may not exist yet, so its phase is read only when one was found.
          return r && (*r)["status"].value("phase", "") == "READY";
        })) {
      Die(name + ": record never READY", absl::OkStatus());
    }
    readyWait.push_back(Ms(Clock::now() - tr));
    streams += 2;
    events += static_cast<int>((*svc)->Events().size() - eventsBefore);
  }

  // Prints one table row from the figures of the same call across all clusters.
  auto table = [&](const char* title, const std::vector<CallFigures>& calls) {
    std::vector<double> ms;
    std::map<std::string, std::vector<double>> w, s;
    std::vector<double> sup;
    for (const auto& f : calls) {
      ms.push_back(f.ms);
      for (const auto& [k, n] : f.workload) w[k].push_back(static_cast<double>(n));
      for (const auto& [k, n] : f.service) s[k].push_back(static_cast<double>(n));
      sup.push_back(static_cast<double>(f.supervisor));
    }
    double total = 0;
    std::string breakdown;
    // A call without some request has no entry for it, so zeros are added first. If 3 of 20
    // clusters sent one, the median is then 0 and the request is left out, rather than shown as 1.
    for (auto& [k, v] : w) {
      while (v.size() < calls.size()) v.push_back(0);
      double m = Median(v);
      if (m == 0) continue;
      // The total is the sum of the medians shown, so it matches the breakdown beside it but can
      // differ from the median of the per-call totals.
      total += m;
      breakdown += (breakdown.empty() ? "" : ", ") + k + " " + std::to_string(static_cast<int>(m));
    }
    std::string service;
    for (auto& [k, v] : s) service += (service.empty() ? "" : ", ") + k + " " + std::to_string(static_cast<int>(Median(v)));
    std::printf("| %s | %.1f ms (first cluster %.1f ms) | %d: %s | %d | %s |\n", title, Median(ms), calls.front().ms,
                static_cast<int>(total), breakdown.c_str(), static_cast<int>(Median(sup)), service.c_str());
  };
  std::printf("%d clusters, medians per cluster\n\n", clusters);
  std::printf("| call | wall time | workload API requests | supervisor requests | service REST requests |\n");
  std::printf("|---|---|---|---|---|\n");
  table("1: record, READY_TO_ATTACH, values manifest, repository", first);
  table("2: install, ATTACH_COMPLETE", second);
  std::printf("\nkapp-controller reconciling the repository between the calls: %.1f ms; the record READY after call 2: "
              "%.1f ms; ingest streams %d, events %d in all\n",
              Median(kappWait), Median(readyWait), streams, events);

  std::vector<std::pair<double, std::string>> ranked;
  // The median times the samples per cluster: 40 samples over 20 clusters with a median of 1.5 ms
  // give 3 ms. Using the median keeps a single slow call from deciding the ranking.
  for (auto& [msg, v] : steps) ranked.emplace_back(Median(v) * static_cast<double>(v.size()) / clusters, msg);
  // Sorting through reverse iterators puts the largest time first, so the loop below prints the
  // eight costliest steps, or fewer if there are not that many.
  std::sort(ranked.rbegin(), ranked.rend());
  std::printf("\n| step (opened by the log line) | time per cluster, both calls |\n|---|---|\n");
  for (size_t i = 0; i < std::min<size_t>(8, ranked.size()); ++i) {
    std::printf("| %s | %.2f ms |\n", ranked[i].second.c_str(), ranked[i].first);
  }
  // The agents were started on the world and the service, so they are stopped while both still
  // exist.
  agents->Stop();
  return 0;
}
