// The real auto-attach-manager binary against the real attach-sim binary.
#include <signal.h>

#include <gtest/gtest.h>

#include "test/e2e/world.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using e2e::World;

// Checks the manager's own life cycle, from setup through the leader lock to its exit code,
// against a supervisor cluster alone. No workload clusters and no management service are started,
// so nothing can be attached. A test picks which Cluster API versions the supervisor serves,
// starts the manager, and reads the result from its log, its exit code and the objects in its
// namespace.
class ManagerE2ETest : public ::testing::Test {
 protected:
  void StartSim(const std::string& capi) {
    world_.Start({.workloadClusters = 0, .capi = capi, .service = false});
  }
  testutil::Subprocess& StartManager() { return world_.StartManager(""); }
  absl::StatusOr<json> Get(const std::string& api_version, const std::string& kind, const std::string& name) {
    return world_.Get(api_version, kind, World::kPodNamespace, name);
  }

  World world_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(ManagerE2ETest, StartsHoldsTheLockServesMetricsAndStopsOnSigterm) {
  StartSim("both");
  auto* mgr = &StartManager();
  ASSERT_TRUE(mgr->WaitFor("successfully acquired lease", 20s)) << mgr->err();

  auto detected = mgr->FindMsg("Detected Cluster API version");
  // With both versions served, the newer one has to win.
  EXPECT_EQ(detected["version"], "v1beta2");
  auto cm = Get("v1", "ConfigMap", "auto-attach-config");
  auto secret = Get("v1", "Secret", "auto-attach-secret");
  ASSERT_TRUE(cm.ok() && secret.ok());
  // The manager creates both objects empty, leaving the content to the operator.
  EXPECT_FALSE(cm->contains("data"));
  EXPECT_FALSE(secret->contains("data"));
  // Compared as numbers, because as strings "99" would sort after "100".
  EXPECT_LT(std::stoll((*cm)["metadata"]["resourceVersion"].get<std::string>()),
            std::stoll((*secret)["metadata"]["resourceVersion"].get<std::string>()))
      << "the ConfigMap is created first";
  auto lease = Get("coordination.k8s.io/v1", "Lease", "orvex-auto-attach-leader-lock");
  ASSERT_TRUE(lease.ok());
  EXPECT_FALSE((*lease)["spec"].value("holderIdentity", "").empty());
  EXPECT_EQ((*lease)["spec"]["leaseDurationSeconds"], 75);

  // Metrics on :8443 refuse a request without a token.
  EXPECT_EQ(World::Run("curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1:8443/metrics"), "401");

  auto start = std::chrono::steady_clock::now();
  mgr->Signal(SIGTERM);
  EXPECT_EQ(mgr->Wait(10s), 0) << mgr->err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ManagerE2ETest, NoClusterApiEndsSetup) {
  StartSim("none");
  auto* mgr = &StartManager();
  // No signal is sent: the process has to give up by itself, with exit code 1.
  EXPECT_EQ(mgr->Wait(20s), 1) << mgr->err();
  auto failed = mgr->FindMsg("failed to setup manager");
  // A missing line gives null, which is caught before its error field is read.
  ASSERT_FALSE(failed.is_null()) << mgr->err();
  EXPECT_EQ(failed["error"], "failed to discover Cluster API version: API group cluster.x-k8s.io not found in the cluster");
}

}  // namespace
