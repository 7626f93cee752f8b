// Test fixture of the cluster operations: one emulated world (supervisor and workload clusters)
// and one service simulator per test binary, a fresh workload cluster, cluster name and
// operations object per test.
//
// The management service's records are moved through the simulator's control surface where the
// agent would move them (phase, disconnection, expired links).
#ifndef INTERNAL_CLUSTEROPS_TESTING_FIXTURE_H_
#define INTERNAL_CLUSTEROPS_TESTING_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/clusterops/clusterops.h"
#include "internal/clusterops/package_attach.h"
#include "internal/clusterops/testing/peer.h"
#include "platform/base/clock.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/kube/errors.h"
#include "platform/net/encoding.h"
#include "sim/agent/agents.h"
#include "sim/service/ingest.h"
#include "sim/service/service.h"
#include "pkg/autoattachctx/testing/grpc_conn.h"
#include "pkg/autoattachctx/testing/testctx.h"
#include "sim/world.h"
#include "test/util/logs.h"

namespace clusteropstest {

// The simulator's context with thresholds, and the checksum of its settings, that tests set.
class Ctx : public simservice::TestCtx {
 public:
  using simservice::TestCtx::TestCtx;
  config::AutoAttachConfig GetAutoAttachConfig() const override { return cfg; }
  std::string GetChecksum() const override { return checksum; }
  config::AutoAttachConfig cfg{std::chrono::minutes(10), std::chrono::minutes(30)};
  std::string checksum;
};

// Started on first use, shared by every test of the binary, stopped when the process exits.
// Get(): the world and the service alone. WithPackages(): a world of its own whose workload
// clusters run the simulated agent and kapp-controller (steps at once unless a test sets a
// delay), and the service's ingest side, so that the package path runs against the software it
// drives in a real cluster. The two are apart so that no agent reacts to the manifest path's
// objects while its tests look at them.
struct Env {
  std::unique_ptr<sim::World> world;
  std::unique_ptr<simservice::Service> service;
  std::unique_ptr<kube::Client> supervisor;
  std::unique_ptr<simservice::IngestServer> ingest;  // WithPackages() only
  std::unique_ptr<simagent::Agents> agents;          // WithPackages() only; stops first

  static Env& Get() {
    static Env env(false);
    return env;
  }
  static Env& WithPackages() {
    static Env env(true);
    return env;
  }

 private:
  explicit Env(bool packages) {
    auto w = sim::World::Start(sim::WorldOptions{});
    if (!w.ok()) throw std::runtime_error(std::string(w.status().message()));
    world = std::move(*w);
    simservice::Options o;
    o.port = 0;
    o.proxy = true;
    o.detach_delay = std::chrono::milliseconds(200);
    auto s = simservice::Service::Start(o);
    if (!s.ok()) throw std::runtime_error(std::string(s.status().message()));
    service = std::move(*s);
    auto cfg = kube::RestConfigFromKubeconfigBytes(world->SupervisorKubeconfig());
    if (!cfg.ok()) throw std::runtime_error(std::string(cfg.status().message()));
    auto c = kube::Client::New(*cfg);
    if (!c.ok()) throw std::runtime_error(std::string(c.status().message()));
    supervisor = std::make_unique<kube::Client>(std::move(*c));
    if (!packages) return;
    auto in = simservice::StartIngestBehind(*service);
    if (!in.ok()) throw std::runtime_error(std::string(in.status().message()));
    ingest = std::move(*in);
    simagent::Options ao;
    ao.agent_delay = std::chrono::milliseconds(0);
    ao.heartbeat_interval = std::chrono::milliseconds(100);
    agents = simagent::Agents::Start(*world, service.get(), ao);
  }
};

// Members are public: table rows set the world up through a reference to the test.
class OpsTest : public ::testing::Test {
 public:
  // The world this test runs in.
  virtual Env& environment() { return Env::Get(); }

  void SetUp() override {
    static std::atomic<int> next{0};
    Env& env = environment();
    logs.Clear();  // table rows set up afresh within one test
    cleanupWaits.clear();
    svc = env.service.get();
    world = env.world.get();
    cluster = "c" + std::to_string(next++);
    wc = world->AddWorkloadCluster();
    EnsureNamespace(*env.supervisor, ns);
    PutKubeconfigSecret(cluster, world->WorkloadKubeconfig(wc));
    auto cfg = kube::RestConfigFromKubeconfigBytes(world->WorkloadKubeconfig(wc));
    ASSERT_TRUE(cfg.ok()) << cfg.status();
    auto c = kube::Client::New(*cfg);
    ASSERT_TRUE(c.ok()) << c.status();
    workload = std::make_unique<kube::Client>(std::move(*c));
    ctx = std::make_shared<Ctx>(svc->Host(), svc->CA().cert_pem, svc->RefreshToken());
    if (env.ingest) {
      ctx->SetGrpcDialer([target = svc->Host(), ca = svc->CA().cert_pem] {
        return simservice::NewTestGrpcConn(target, ca);
      });
    }
    ops = clusterops::newClusterOperations(ctx, *env.supervisor, logs.logger());
    clock = std::make_shared<base::FakeClock>(std::chrono::system_clock::now());
    ops->setClock(clock);
    clusterops::CleanupBackoff backoff = clusterops::DefaultCleanupBackoff();
    backoff.random = [] { return 1.0; };  // the longest waits the schedule allows
    backoff.sleep = [this](const base::Context&, base::Duration d) {
      cleanupWaits.push_back(d);
      return true;
    };
    ops->setCleanupBackoff(backoff);
  }

  static void EnsureNamespace(const kube::Client& client, const std::string& name) {
    kube::Object obj = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
    absl::Status err = client.Create(base::Context::Background(), &obj);
    ASSERT_TRUE(err.ok() || kube::IsAlreadyExists(err)) << err;
  }

  // The Secret Cluster API keeps beside a Cluster: the workload kubeconfig under `key`.
  void PutKubeconfigSecret(const std::string& name, const std::string& kubeconfig, const std::string& key = "value") {
    kube::Object secret = {{"apiVersion", "v1"},
                           {"kind", "Secret"},
                           {"metadata", {{"name", name + "-kubeconfig"}, {"namespace", ns}}},
                           {"data", {{key, net::Base64Encode(kubeconfig)}}}};
    kube::Object existing = secret;
    absl::Status err = environment().supervisor->Create(bg, &existing);
    if (kube::IsAlreadyExists(err)) err = environment().supervisor->Update(bg, &secret);
    ASSERT_TRUE(err.ok()) << err;
  }

  // Objects on this test's workload cluster, by the emulator's own store.
  sim::ApiServerCluster& WC() { return world->Workload(wc); }
  bool WorkloadHas(const std::string& api_version, const std::string& kind, const std::string& object_ns,
                   const std::string& name) {
    return WC().Get(api_version, kind, object_ns, name).ok();
  }
  void CreateOnWorkload(const nlohmann::json& obj) {
    auto created = WC().Create(obj);
    ASSERT_TRUE(created.ok()) << created.status() << obj.dump();
  }

  std::optional<nlohmann::json> Record() const { return svc->GetRecord(org, ns, cluster); }
  std::string RecordPhase() const {
    auto r = Record();
    return r ? (*r)["status"].value("phase", "") : "<none>";
  }
  std::string RecordUid() const {
    auto r = Record();
    return r ? (*r)["meta"].value("uid", "") : "";
  }
  // The next read of the record answers with the stored record changed by `edit` (records the
  // service itself never produces: no phase, no link, missing members).
  void NextReadAnswers(const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json rec = Record().value_or(nlohmann::json::object());
    edit(rec);
    simservice::Fault f;
    f.body = nlohmann::json{{"cluster", rec}}.dump();
    f.times = 1;
    svc->SetFault("get-cluster", f);
  }

  // Creates the record as the first attach would, without installing anything.
  void CreateRecord() {
    auto made =
        clusterops::OpsTestPeer::ensureCluster(*ops, bg, cluster, ns, org, project, std::nullopt, logs.logger());
    ASSERT_TRUE(made.ok()) << made.status();
    ASSERT_TRUE(made->forceInstalling);
  }

  absl::Status Attach(std::vector<clusterops::AttachOption> extra = {}) {
    std::vector<clusterops::AttachOption> options = {
        clusterops::WithFeatureFlags(std::make_shared<featureflagservice::AgentFeatureFlags>())};
    for (auto& o : extra) options.push_back(std::move(o));
    return ops->AttachCluster(bg, cluster, ns, org, project, options);
  }

  void TearDown() override { svc->ClearFaults(); }

  base::Context bg = base::Context::Background();
  simservice::Service* svc = nullptr;
  sim::World* world = nullptr;
  std::string cluster;
  std::string ns = "ns1";
  std::string org = "o1";
  std::string project = "p1";
  int wc = -1;
  std::unique_ptr<kube::Client> workload;
  std::shared_ptr<Ctx> ctx;
  testutil::LogCapture logs;
  std::unique_ptr<clusterops::clusterOperations> ops;
  std::shared_ptr<base::FakeClock> clock;
  std::vector<base::Duration> cleanupWaits;
};

// Waits for `cond` for at most `limit`, polling.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace clusteropstest

#endif  // INTERNAL_CLUSTEROPS_TESTING_FIXTURE_H_
