// The real auto-attach-manager fills its context from what an operator applies with kubectl
// to the simulated supervisor cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/net/certs.h"
#include "test/e2e/world.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;

class ConfigE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.Start({.workloadClusters = 0, .capi = "v1beta2", .service = false});
    Apply("apiVersion: v1\nkind: Namespace\nmetadata:\n  name: proxy\n");
  }
  std::string Kubeconfig() const { return (world_.dir() / "supervisor.kubeconfig").string(); }

  void Apply(const std::string& yaml) {
    static int n = 0;
    auto file = world_.dir() / ("apply-" + std::to_string(n++) + ".yaml");
    std::ofstream(file) << yaml;
    std::string cmd = "kubectl --kubeconfig " + Kubeconfig() + " apply -f " + file.string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << yaml;
  }
  // A proxy Service with its load-balancer address (status is not something kubectl applies).
  void ProxyService(const std::string& name, const std::string& ip) {
    Apply("apiVersion: v1\nkind: Service\nmetadata:\n  name: " + name +
          "\n  namespace: proxy\n  labels:\n    mgmt-proxy.kelmar.pellion.com: \"\"\nspec:\n  type: LoadBalancer\n"
          "  ports:\n  - name: workload-cluster-kelmar\n    port: 8443\n");
    json s = {{"apiVersion", "v1"}, {"kind", "Service"}};
    ASSERT_TRUE(world_.Supervisor().Get(base::Context::Background(), {"proxy", name}, &s).ok());
    s["status"] = {{"loadBalancer", {{"ingress", {{{"ip", ip}}}}}}};
    ASSERT_TRUE(world_.Supervisor().UpdateStatus(base::Context::Background(), &s).ok());
  }

  e2e::World world_{"config"};
};

TEST_F(ConfigE2ETest, AppliedConfigurationFillsTheContext) {
  testutil::Subprocess& mgr = world_.StartManager("");
  // The manager creates the empty ConfigMap: the reconciler reports it and backs off.
  ASSERT_TRUE(mgr.WaitFor("missing hostname", 30s)) << mgr.err();

  auto ca = *net::GenerateCA("service-ca");
  ProxyService("kelmar-proxy", "10.20.30.40");
  Apply("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: auto-attach-config\n  namespace: auto-attach\n"
        "data:\n  hostname: kelmar.example\n  inclusions: |\n    - namespace: ns-a\n---\n"
        "apiVersion: v1\nkind: Secret\nmetadata:\n  name: auto-attach-secret\n  namespace: auto-attach\n"
        "data:\n  caCert: " + net::Base64Encode(ca.cert_pem) + "\n  refreshToken: " + net::Base64Encode("e2e-refresh-token") + "\n");
  ASSERT_TRUE(mgr.WaitFor("send event to trigger cluster controller", 30s)) << mgr.err();
  for (const char* line : {"hostname has changed", "caCert has changed", "refreshToken has changed", "proxy URL has changed",
                           "update configmap and secret information and start reconciling clusters again"}) {
    EXPECT_THAT(mgr.err(), HasSubstr(line));
  }
  EXPECT_EQ(mgr.FindMsg("proxy URL has changed")["proxyHostPort"], "10.20.30.40:8443");
  EXPECT_THAT(mgr.err(), ::testing::Not(HasSubstr("e2e-refresh-token")));
  // "send event to trigger cluster controller" is written only once the cluster controller's
  // channel source has taken the trigger.

  // A second proxy Service: the lookup fails, wrapped.
  ProxyService("kelmar-proxy-2", "10.20.30.41");
  ASSERT_TRUE(mgr.WaitFor("failed to fetch IP and port for proxy config: multiple mgmt-proxy.kelmar.pellion.com service found", 30s))
      << mgr.err();
}

}  // namespace
