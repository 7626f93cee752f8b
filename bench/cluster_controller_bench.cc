// The cluster controller's own overhead, against the in-process API server emulator with
// operations that answer at once:
//   1. a watch event on a Cluster -> its Reconcile entered (p50, p99), 1,000 Clusters cached;
//   2. one trigger with 1,000 Clusters -> every reconcile run (total, and per request).
// Usage: cluster_controller_bench [--clusters N] [--events M]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/controllers/cluster/cluster.h"
#include "internal/manager/setup.h"
#include "pkg/autoattachctx/context.h"
#include "platform/base/status.h"
#include "platform/kube/config.h"
#include "platform/net/certs.h"
#include "sim/world.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Operations that succeed at once and note when each attach arrived.
class FastOperations : public clusterops::Operations {
 public:
  // Guards entered, which the reconciling side writes and main reads. The attach counter is atomic
  // instead, so the wait loops can poll it without taking this lock.
  std::mutex mu;
  std::map<std::string, Clock::time_point> entered;  // cluster name -> last attach
  std::atomic<int> attaches{0};

  absl::Status AttachCluster(const base::Context&, const std::string& name, const std::string&, const std::string&,
                             const std::string&, std::vector<clusterops::AttachOption>) override {
    {
      // The time is stored before the counter goes up. Once main sees the higher count, the entry
      // for that attach is already in the map; the reverse order could let main read an old time.
      std::lock_guard lock(mu);
      entered[name] = Clock::now();
    }
    ++attaches;
    return absl::OkStatus();
  }
  absl::Status DeleteCluster(const base::Context&, const std::string&, const std::string&, bool, const std::string&,
                             std::vector<clusterops::DetachOption>) override {
    return absl::OkStatus();
  }
  absl::StatusOr<std::shared_ptr<featureflagservice::AgentFeatureFlags>> Features(const base::Context&,
                                                                                const std::string&) override {
    return std::make_shared<featureflagservice::AgentFeatureFlags>();
  }
  absl::StatusOr<std::shared_ptr<clusterservice::Cluster>> GetCluster(const base::Context&, const std::string&,
                                                                     const std::string&, const std::string&) override {
    // No cluster is ever found here, so a lookup costs nothing beyond the call and the figures
    // stay those of the controller.
    return base::StatusError(absl::StatusCode::kNotFound, "none");
  }
  absl::StatusOr<kube::Client> GetClusterClient(const base::Context&, const std::string&, const std::string&,
                                                std::vector<kube::AddToSchemeFunc>) override {
    return absl::UnimplementedError("unused");
  }
  absl::StatusOr<bool> IsOrvexManagedCluster(const base::Context&, const std::string&, const std::string&) override {
    return false;
  }
};

// Polls every 200 microseconds and tests once more after the deadline, so a condition met during
// the last sleep still counts. It returns false only if that final test fails.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return cond();
}

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int clusters = 1000, events = 200;
  // Reads flag and value in pairs. A last flag without a value is ignored, and an unknown flag is
  // skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--clusters")) clusters = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--events")) events = std::atoi(argv[i + 1]);
  }
  sim::WorldOptions wo;
  wo.capi_version = "v1beta2";
  auto world = sim::World::Start(wo);
  if (!world.ok()) return std::fprintf(stderr, "%s\n", std::string(world.status().message()).c_str()), 1;
  auto& sup = (*world)->Supervisor();
  (void)sup.Create({{"apiVersion", "v1"},
                    {"kind", "Namespace"},
                    {"metadata",
                     {{"name", "team"},
                      {"labels", {{"zandor-system-nolvar/organization-id", "o"}, {"zandor-system-nolvar/project-id", "p"}}}}}});
  for (int i = 0; i < clusters; ++i) {
    auto made = sup.Create({{"apiVersion", "cluster.x-k8s.io/v1beta2"},
                            {"kind", "Cluster"},
                            {"metadata", {{"name", "c" + std::to_string(i)}, {"namespace", "team"}}}});
    // Starts from the object that Create returned and adds the status, which is sent by its own
    // call rather than with the create.
    json c = *made;
    c["status"]["conditions"] = json::array({{{"type", "ControlPlaneMachinesReady"}, {"status", "True"}}});
    (void)sup.UpdateStatus(c);
  }

  auto rest = kube::RestConfigFromKubeconfigBytes((*world)->SupervisorKubeconfig());
  auto client = kube::Client::New(*rest);
  runtime::ManagerOptions mo;
  mo.cache.by_object = manager::defaultByObjectCacheOption("ctrl");
  runtime::ControllerManager mgr(*client, mo);
  auto ctxAA = std::make_shared<autoattachctx::AutoAttachContext>(config::AutoAttachConfig{}, logging::Logger());
  // Host, token and CA are filled in before the reconciler is built and the manager starts, so no
  // reconcile can run with a half-filled context.
  ctxAA->SetHost("h");
  ctxAA->SetRefreshToken("r");
  ctxAA->SetCACert(net::GenerateCA("ca")->cert_pem);
  auto ops = std::make_shared<FastOperations>();
  // Shared with the reconciler: main sends on it in part 2 to set off the reconcile of all
  // clusters.
  auto trigger = std::make_shared<base::Channel<runtime::GenericEvent>>();
  auto reconciler = clustercontroller::NewClusterReconciler(ctxAA, mgr, ops, "ctrl", trigger, "v1beta2");
  if (!reconciler->SetupWithManager(mgr).ok()) return 1;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Start runs on its own thread so that main can drive the load. The context is copied into the
  // lambda, while mgr is used by reference and must outlive the thread.
  std::thread runner([&, c = ctx] { (void)mgr.Start(c); });

  // Every cluster's first reconcile (the watch's initial events).
  if (!WaitUntil([&] { return ops->attaches >= clusters; }, std::chrono::seconds(120))) {
    std::fprintf(stderr, "initial reconciles did not finish\n");
    return 1;
  }

  // 1. Watch event -> Reconcile entered: label one cluster, time until its attach is seen again.
  std::vector<double> latencies;
  // Goes round the clusters by index: with 1,000 clusters and 200 events, c0 to c199 are each
  // updated once.
  for (int i = 0; i < events; ++i) {
    std::string name = "c" + std::to_string(i % clusters);
    // Read before the update is sent; read afterwards, it could already include the attach and the
    // wait would run to its limit.
    auto before = ops->attaches.load();
    json c = *sup.Get("cluster.x-k8s.io/v1beta2", "Cluster", "team", name);
    // The label value is the event number, so every update really changes the object instead of
    // writing what is already there.
    c["metadata"]["labels"]["tick"] = std::to_string(i);
    // Taken before the update call, so each latency includes the write to the API server as well
    // as the watch and the queue.
    auto sent = Clock::now();
    (void)sup.Update(c);
    WaitUntil([&] { return ops->attaches > before; }, std::chrono::seconds(10));
    std::lock_guard lock(ops->mu);
    // Uses the time noted inside the attach, not the time at which the wait ended, so the 200
    // microsecond polling step does not enter the latency.
    latencies.push_back(Us(ops->entered[name] - sent));
  }
  std::sort(latencies.begin(), latencies.end());
  // Picks by rank from the sorted list: with 200 samples, 0.50 gives index 100 and 0.99 gives
  // index 198. The min keeps a p of 1.0 on the last element.
  auto pct = [&](double p) { return latencies[std::min(latencies.size() - 1, size_t(p * latencies.size()))]; };

  // 2. One trigger -> all reconciles run.
  int before = ops->attaches.load();
  auto t0 = Clock::now();
  (void)trigger->Send(ctx, runtime::GenericEvent{});
  WaitUntil([&] { return ops->attaches >= before + clusters; }, std::chrono::seconds(120));
  auto total = Clock::now() - t0;

  std::printf("clusters cached: %d\n", clusters);
  std::printf("watch event -> Reconcile entered (%d events): p50 %.0f us, p99 %.0f us\n", events, pct(0.50),
              pct(0.99));
  // The per-request figure is the total divided by the clusters, so 50 ms for 1,000 gives 50 us.
  // It is an average share of the elapsed time, not the duration of one reconcile.
  std::printf("one trigger -> %d reconciles: %.1f ms total, %.1f us per request\n", clusters,
              std::chrono::duration<double, std::milli>(total).count(), Us(total) / clusters);
  // Must come before the join, since the cancelled context is what tells the manager to stop.
  cancel();
  runner.join();
  return 0;
}
