#include "pkg/domainmetrics/domainmetrics.h"

#include <gtest/gtest.h>

#include "platform/base/status.h"
#include "platform/net/server.h"

namespace domainmetrics {
namespace {

using runtime::metrics::Global;

bool Exposes(const std::string& line) { return Global().Expose().find(line + "\n") != std::string::npos; }

TEST(DomainMetricsTest, EndpointsAreAFixedSet) {
  struct Case {
    const char* method;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"POST", "/oauth/provider/token", "token"},
      {"POST", "/oidc/oauth2/token", "token"},
      {"POST", "/kelmar/v1alpha1/auth/token", "agent_token"},
      {"GET", "/kelmar/v1alpha1/iam/currentuser/features", "feature_flags"},
      {"GET", "/kelmar/v1alpha1/clusters/c1", "cluster_get"},
      {"DELETE", "/kelmar/v1alpha1/clusters/c1", "cluster_delete"},
      {"POST", "/kelmar/v1alpha1/clusters", "cluster_create"},
      {"POST", "/kelmar/v1alpha1/clusters:reattach/c1", "cluster_reattach"},
      // The manifest link and anything unexpected share one label, whatever their path.
      {"GET", "/downloads/manifest-abc.yaml", "other"},
      {"PUT", "/kelmar/v1alpha1/clusters/c1", "other"},
      {"GET", "/oauth/provider/token", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(EndpointFor(c.method, c.path), c.want);
  }
}

TEST(DomainMetricsTest, ClustersAreCountedByLastSeenPhaseAndForgotten) {
  auto tracker = std::make_shared<RecordTracker>();
  SetClusterRecords(tracker);
  RecordTracker& records = *tracker;
  records.Observe("ns", "a", "PENDING", "");
  EXPECT_TRUE(Exposes(R"(auto_attach_clusters{phase="PENDING",health="none"} 1)"));
  records.Observe("ns", "b", "READY", "HEALTHY");
  records.Observe("ns", "c", "READY", "HEALTHY");
  records.Observe("ns", "a", "READY", "DISCONNECTED");  // the last sighting replaces the first
  // Values the service should never send cannot add label values.
  records.Observe("ns", "d", "SOMETHING-NEW", "odd\nvalue");
  EXPECT_TRUE(Exposes(R"(auto_attach_clusters{phase="READY",health="HEALTHY"} 2)"));
  EXPECT_TRUE(Exposes(R"(auto_attach_clusters{phase="READY",health="DISCONNECTED"} 1)"));
  EXPECT_TRUE(Exposes(R"(auto_attach_clusters{phase="other",health="other"} 1)"));
  EXPECT_TRUE(Exposes(R"(auto_attach_clusters{phase="PENDING",health="none"} 0)")) << "a moved on";

  for (const char* name : {"a", "b", "c", "d"}) records.Forget("ns", name);
  EXPECT_TRUE(Exposes(R"(auto_attach_clusters{phase="READY",health="HEALTHY"} 0)"));
  EXPECT_TRUE(records.Counts().empty());
}

TEST(DomainMetricsTest, OperationsAndRequestsByResult) {
  CountOperation("attach", absl::OkStatus());
  CountOperation("attach", base::Wrap(base::ErrRetry(), "step"));
  CountOperation("attach", base::Error("boom"));
  CountOperation("attach", base::Error("boom again"));
  EXPECT_TRUE(Exposes(R"(auto_attach_cluster_operations_total{operation="attach",result="done"} 1)"));
  EXPECT_TRUE(Exposes(R"(auto_attach_cluster_operations_total{operation="attach",result="retry"} 1)"));
  EXPECT_TRUE(Exposes(R"(auto_attach_cluster_operations_total{operation="attach",result="error"} 2)"));

  // A service that knows no route (404), then no service at all.
  net::Server server(net::ServerOptions{});
  ASSERT_TRUE(server.Start().ok());
  auto transport = net::Transport::New({});
  ASSERT_TRUE(transport.ok());
  InstrumentedRoundTripper rt(*transport);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/kelmar/v1alpha1/clusters/c1";
  for (int i = 0; i < 2; ++i) {
    auto req = net::Request::New("GET", url + "?fullName.orgId=o");
    ASSERT_TRUE(req.ok());
    auto resp = rt.RoundTrip(base::Context::Background(), std::move(*req));
    if (resp.ok()) (*resp)->Close();
    server.Stop();
  }
  EXPECT_TRUE(Exposes(R"(auto_attach_service_requests_total{endpoint="cluster_get",code="404"} 1)"));
  EXPECT_TRUE(Exposes(R"(auto_attach_service_requests_total{endpoint="cluster_get",code="error"} 1)"));
  EXPECT_TRUE(Exposes(R"(auto_attach_service_request_duration_seconds_count{endpoint="cluster_get"} 2)"));
}

}  // namespace
}  // namespace domainmetrics
