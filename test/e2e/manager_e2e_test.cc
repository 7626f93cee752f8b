// The real auto-attach-manager binary against the real attach-sim binary.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/base/status.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "test/util/subprocess.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

class ManagerE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("e2e-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    sim_.reset();
    fs::remove_all(dir_);
  }

  void StartSim(const std::string& capi) {
    sim_ = std::make_unique<testutil::Subprocess>(
        ATTACH_SIM_BIN, std::vector<std::string>{"serve", "--dir", dir_.string(), "--capi-version", capi});
    for (int i = 0; i < 300 && !fs::exists(dir_ / "ready"); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(dir_ / "ready")) << sim_->err();
    auto cfg = kube::RestConfigFromKubeconfigFile((dir_ / "supervisor.kubeconfig").string());
    ASSERT_TRUE(cfg.ok()) << cfg.status();
    auto client = kube::Client::New(*cfg);
    ASSERT_TRUE(client.ok());
    client_ = std::make_unique<kube::Client>(*client);
    json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "auto-attach"}}}};
    ASSERT_TRUE(client_->Create(base::Context::Background(), &ns).ok());
  }

  std::unique_ptr<testutil::Subprocess> StartManager() {
    return std::make_unique<testutil::Subprocess>(
        MANAGER_BIN, std::vector<std::string>{},
        std::map<std::string, std::string>{{"KUBECONFIG", (dir_ / "supervisor.kubeconfig").string()},
                                           {"POD_NAMESPACE", "auto-attach"}});
  }

  absl::StatusOr<json> Get(const std::string& api_version, const std::string& kind, const std::string& name) {
    json o = {{"apiVersion", api_version}, {"kind", kind}};
    RETURN_IF_ERROR(client_->Get(base::Context::Background(), {"auto-attach", name}, &o));
    return o;
  }

  fs::path dir_;
  std::unique_ptr<testutil::Subprocess> sim_;
  std::unique_ptr<kube::Client> client_;
};

TEST_F(ManagerE2ETest, StartsHoldsTheLockServesMetricsAndStopsOnSigterm) {
  StartSim("both");
  auto mgr = StartManager();
  ASSERT_TRUE(mgr->WaitFor("successfully acquired lease", 20s)) << mgr->err();

  auto detected = mgr->FindMsg("Detected Cluster API version");
  EXPECT_EQ(detected["version"], "v1beta2");
  auto cm = Get("v1", "ConfigMap", "auto-attach-config");
  auto secret = Get("v1", "Secret", "auto-attach-secret");
  ASSERT_TRUE(cm.ok() && secret.ok());
  EXPECT_FALSE(cm->contains("data"));
  EXPECT_FALSE(secret->contains("data"));
  EXPECT_LT(std::stoll((*cm)["metadata"]["resourceVersion"].get<std::string>()),
            std::stoll((*secret)["metadata"]["resourceVersion"].get<std::string>()))
      << "the ConfigMap is created first";
  auto lease = Get("coordination.k8s.io/v1", "Lease", "orvex-auto-attach-leader-lock");
  ASSERT_TRUE(lease.ok());
  EXPECT_FALSE((*lease)["spec"].value("holderIdentity", "").empty());
  EXPECT_EQ((*lease)["spec"]["leaseDurationSeconds"], 75);

  // Metrics on :8443 refuse a request without a token.
  std::string out = dir_ / "curl.out";
  std::string cmd = "curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1:8443/metrics > " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::string code;
  in >> code;
  EXPECT_EQ(code, "401");

  auto start = std::chrono::steady_clock::now();
  mgr->Signal(SIGTERM);
  EXPECT_EQ(mgr->Wait(10s), 0) << mgr->err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ManagerE2ETest, NoClusterApiEndsSetup) {
  StartSim("none");
  auto mgr = StartManager();
  EXPECT_EQ(mgr->Wait(20s), 1) << mgr->err();
  auto failed = mgr->FindMsg("failed to setup manager");
  ASSERT_FALSE(failed.is_null()) << mgr->err();
  EXPECT_EQ(failed["error"], "failed to discover Cluster API version: API group cluster.x-k8s.io not found in the cluster");
}

}  // namespace
