// Manager setup against the API server emulator.
#include "internal/manager/setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/base/status.h"
#include "platform/kube/errors.h"
#include "sim/cluster.h"
#include "sim/world.h"
#include "test/util/logs.h"

namespace manager {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Runs setup against an emulated supervisor cluster. A test first calls StartWorld, which points
// KUBECONFIG at the emulator, and then SetupManagerWith with the settings of Env.
class SetupTest : public ::testing::Test {
 protected:
  // May be called again within one test: the directory is reused and the kubeconfig overwritten
  // with that of the new world.
  void StartWorld(const std::string& capi) {
    sim::WorldOptions o;
    o.capi_version = capi;
    auto world = sim::World::Start(o);
    ASSERT_TRUE(world.ok()) << world.status();
    world_ = std::move(*world);
    // The process id keeps test processes that run side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("setup-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before setup reads it.
    std::ofstream(dir_ / "kubeconfig") << world_->SupervisorKubeconfig();
    setenv("KUBECONFIG", (dir_ / "kubeconfig").c_str(), 1);
    // "ctrl" is the pod's namespace in Env; "other" is there to hold objects outside it.
    for (const char* ns : {"ctrl", "other"}) {
      ASSERT_TRUE(sup().Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}}).ok());
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  sim::ApiServerCluster& sup() { return world_->Supervisor(); }

  SetupEnvironment Env() {
    // Built by hand instead of with FromProcess, so the POD_NAMESPACE of the machine running the
    // test has no influence.
    SetupEnvironment env;
    env.pod_namespace = "ctrl";
    // Port 0 lets the system pick a free port, so parallel runs do not collide.
    env.metrics_bind_address = "127.0.0.1:0";
    env.health_probe_bind_address = "127.0.0.1:0";
    env.metrics_cert_dir = (dir_ / "no-certs").string();
    // Short timings in the required order: 100 ms retry < 800 ms deadline < 1 s lease.
    env.lease_duration = 1s;
    env.renew_deadline = 800ms;
    env.retry_period = 100ms;
    return env;
  }

  const logging::Logger& Logger() const { return logs_.logger(); }
  testutil::LogCapture logs_;

  std::unique_ptr<sim::World> world_;
  std::filesystem::path dir_;
};

TEST_F(SetupTest, DiscoveryFailuresEndSetup) {
  struct Case {
    std::string capi;
    std::string extra_crd_version;  // served as the only version of a hand-made Cluster CRD
    std::string want;
  };
  const Case cases[] = {
      {"none", "", "failed to discover Cluster API version: API group cluster.x-k8s.io not found in the cluster"},
      {"none", "v1alpha4",
       "failed to discover Cluster API version: unsupported preferred version v1alpha4 for API group cluster.x-k8s.io"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    StartWorld(c.capi);
    // The first case has no Cluster API group at all. The second adds a CRD whose only version is
    // v1alpha4, which makes that version the preferred one and reaches the unsupported branch.
    if (!c.extra_crd_version.empty()) {
      json crd = {{"apiVersion", "apiextensions.k8s.io/v1"},
                  {"kind", "CustomResourceDefinition"},
                  {"metadata", {{"name", "clusters.cluster.x-k8s.io"}}},
                  {"spec",
                   {{"group", "cluster.x-k8s.io"},
                    {"scope", "Namespaced"},
                    {"names", {{"plural", "clusters"}, {"singular", "cluster"}, {"kind", "Cluster"}, {"listKind", "ClusterList"}}},
                    {"versions", {{{"name", c.extra_crd_version}, {"served", true}, {"storage", true},
                                   {"schema", {{"openAPIV3Schema", {{"type", "object"}}}}}}}}}}};
      ASSERT_TRUE(sup().Create(crd).ok());
    }
    auto mgr = SetupManagerWith(base::Context::Background(), {}, Logger(), Env());
    ASSERT_FALSE(mgr.ok());
    // Compares the whole message, so it pins both the prefix added by SetupManagerWith and the
    // text from DiscoverClusterAPIVersion.
    EXPECT_EQ(base::Message(mgr.status()), c.want);
    // Ends this world before the next case starts one; otherwise the old one would live on until
    // StartWorld assigned its successor.
    world_.reset();
  }
}

TEST_F(SetupTest, InitialObjectsAndVersion) {
  StartWorld("both");
  // An existing ConfigMap with data is left alone.
  ASSERT_TRUE(sup().Create({{"apiVersion", "v1"}, {"kind", "ConfigMap"},
                            {"metadata", {{"name", "auto-attach-config"}, {"namespace", "ctrl"}}},
                            {"data", {{"hostname", "svc.example"}}}})
                  .ok());
  auto mgr = SetupManagerWith(base::Context::Background(), {}, Logger(), Env());
  ASSERT_TRUE(mgr.ok()) << mgr.status();
  auto cm = sup().Get("v1", "ConfigMap", "ctrl", "auto-attach-config");
  ASSERT_TRUE(cm.ok());
  EXPECT_EQ((*cm)["data"]["hostname"], "svc.example");
  auto secret = sup().Get("v1", "Secret", "ctrl", "auto-attach-secret");
  ASSERT_TRUE(secret.ok());
  // The Secret did not exist before, so setup made it, and it must come without a data key.
  EXPECT_FALSE(secret->contains("data"));
  bool created_cm = false, detected = false;
  for (const auto& l : logs_.Entries()) {
    // CreateIfAbsent logs this message just before it creates, so its absence shows that the
    // existing ConfigMap was found.
    if (l["msg"] == "Creating ConfigMap") created_cm = true;
    // Stays false if the message was never logged, so the test fails for a missing line as well as
    // for a wrong version.
    if (l["msg"] == "Detected Cluster API version") detected = l["version"] == "v1beta2";
  }
  EXPECT_FALSE(created_cm);
  EXPECT_TRUE(detected);
}

TEST_F(SetupTest, CacheSeesWhatTheRestrictionsAllow) {
  StartWorld("v1beta1");
  auto secret = [](const std::string& ns, const std::string& name) {
    return json{{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", name}, {"namespace", ns}}},
                {"data", {{"k", "dmFsdWU="}}}};
  };
  // One Secret for each outcome of transformStripSecretData: stripped, kept for its suffix, kept
  // for its namespace.
  for (const auto& [ns, name] : std::vector<std::pair<std::string, std::string>>{
           {"other", "web-tls"}, {"other", "web-kubeconfig"}, {"ctrl", "web-tls"}}) {
    ASSERT_TRUE(sup().Create(secret(ns, name)).ok());
  }
  auto service = [](const std::string& name, bool labelled) {
    json s = {{"apiVersion", "v1"}, {"kind", "Service"}, {"metadata", {{"name", name}, {"namespace", "other"}}},
              {"spec", {{"ports", {{{"name", "https"}, {"port", 443}}}}}}};
    if (labelled) s["metadata"]["labels"] = {{"mgmt-proxy.kelmar.pellion.com", ""}};
    return s;
  };
  ASSERT_TRUE(sup().Create(service("proxy", true)).ok());
  ASSERT_TRUE(sup().Create(service("plain", false)).ok());
  ASSERT_TRUE(sup().Create({{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "elsewhere"}, {"namespace", "other"}}}}).ok());

  auto mgr = SetupManagerWith(base::Context::Background(), {}, Logger(), Env());
  ASSERT_TRUE(mgr.ok()) << mgr.status();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Start runs until its context is cancelled, so it needs a thread. The thread gets its own copy
  // of the context.
  std::thread runner([&, c = ctx] { EXPECT_TRUE((*mgr)->Start(c).ok()); });
  const auto& client = (*mgr)->GetClient();
  const kube::GroupVersionKind kSecret{"", "v1", "Secret"}, kService{"", "v1", "Service"}, kCM{"", "v1", "ConfigMap"};

  // Nothing waits between the start and this first read, so the test relies on Get not answering
  // before the Secrets are cached.
  auto other_tls = client.Get(ctx, kSecret, "other", "web-tls");
  ASSERT_TRUE(other_tls.ok()) << other_tls.status();
  EXPECT_FALSE((*other_tls)->contains("data"));
  auto kubeconfig = client.Get(ctx, kSecret, "other", "web-kubeconfig");
  ASSERT_TRUE(kubeconfig.ok());
  EXPECT_EQ((**kubeconfig)["data"]["k"], "dmFsdWU=");
  auto own = client.Get(ctx, kSecret, "ctrl", "web-tls");
  ASSERT_TRUE(own.ok());
  EXPECT_TRUE((*own)->contains("data"));

  EXPECT_TRUE(client.Get(ctx, kService, "other", "proxy").ok());
  // The Service exists on the server, so NotFound shows that the label restriction kept it out of
  // the cache. The "elsewhere" ConfigMap below does the same for the namespace restriction.
  EXPECT_TRUE(kube::IsNotFound(client.Get(ctx, kService, "other", "plain").status()));
  auto services = client.List(ctx, kService);
  ASSERT_TRUE(services.ok());
  EXPECT_EQ(services->size(), 1u);
  EXPECT_TRUE(kube::IsNotFound(client.Get(ctx, kCM, "other", "elsewhere").status()));
  // This ConfigMap was not made by the test but by setup itself.
  EXPECT_TRUE(client.Get(ctx, kCM, "ctrl", "auto-attach-config").ok());
  // Must come before the join, which would otherwise wait for a manager that nobody stops.
  cancel();
  runner.join();
}

}  // namespace
}  // namespace manager
