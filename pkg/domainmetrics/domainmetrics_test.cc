/*
 * Checks the metrics through the text the global registry exposes, so a scrape with its collectors
 * is part of what is tested. The registry is shared by the tests in this process: counters add up
 * across them, and a test that looks at clusters first installs its own tracker with
 * SetClusterRecords. The ages run on a fake clock, and the request figures come from a local
 * server that is stopped halfway.
 */
#include "pkg/domainmetrics/domainmetrics.h"

#include <gtest/gtest.h>

#include "platform/base/clock.h"
#include "platform/base/status.h"
#include "platform/net/server.h"

namespace domainmetrics {
namespace {

using runtime::metrics::Global;

// The newline ends the match at the value, so a line ending in "} 1" is not found inside one
// ending in "} 10".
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
  // The same cluster path appears with three methods: GET and DELETE each have their own label,
  // while PUT has none and must fall to "other".
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(EndpointFor(c.method, c.path), c.want);
  }
}

TEST(DomainMetricsTest, ClustersAreCountedByLastSeenPhaseAndForgotten) {
  // The test has to own the tracker, because SetClusterRecords keeps only a weak pointer and a
  // tracker that is gone is no longer exported.
  auto tracker = std::make_shared<RecordTracker>();
  SetClusterRecords(tracker);
  RecordTracker& records = *tracker;
  records.Observe("ns", "a", "PENDING", "");
  // This scrape also prepares the check for 0 further down: a label pair is remembered once a
  // scrape has counted it, and a pair that came and went between two scrapes would not show up.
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

  // Forgetting empties the tracker but not the set of exported pairs, which is why the series
  // reads 0 while Counts has no entries.
  for (const char* name : {"a", "b", "c", "d"}) records.Forget("ns", name);
  EXPECT_TRUE(Exposes(R"(auto_attach_clusters{phase="READY",health="HEALTHY"} 0)"));
  EXPECT_TRUE(records.Counts().empty());
}

// One story of sightings on a fake clock; after each step, the clusters outside READY as
// "name:phase:seconds", in name order.
TEST(DomainMetricsTest, NotReadyAgeStartsAtTheFirstSightingOutsideReadyAndEndsAtReady) {
  struct Step {
    int advance;        // seconds, before the step
    const char* name;
    const char* phase;  // nullptr: forgotten
    const char* want;
  };
  // The advances add up to 0, 10, 30, 35, 40, 100, 110, 120, 130, 140 and 140 seconds. So b, which
  // left READY at 40, is 60 old at 100 and 70 at 110, and a, which came back as PENDING at 110, is
  // 20 old at 130.
  const Step steps[] = {
      {0, "a", "PENDING", "a:PENDING:0"},
      {10, "b", "READY", "a:PENDING:10"},
      // Moving between the other phases is no progress for the operator: the age keeps running.
      {20, "a", "ATTACH_COMPLETE", "a:ATTACH_COMPLETE:30"},
      {5, "a", "", "a:none:35"},
      // A READY cluster that falls back starts a new age from that sighting.
      {5, "b", "DETACHING", "a:none:40 b:DETACHING:0"},
      {60, "a", "READY", "b:DETACHING:60"},
      {10, "a", "PENDING", "a:PENDING:0 b:DETACHING:70"},
      // Forgotten, then seen again: a new age.
      {10, "b", nullptr, "a:PENDING:10"},
      {10, "b", "SOMETHING-NEW", "a:PENDING:20 b:other:0"},
      {10, "a", "READY", "b:other:10"},
      {0, "b", "READY", ""},
  };
  auto clock = std::make_shared<base::FakeClock>();
  auto tracker = std::make_shared<RecordTracker>(clock);
  SetClusterRecords(tracker);
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.name) + " " + (step.phase ? step.phase : "forgotten"));
    // The clock moves before the sighting, so the clusters this step does not touch age by the
    // full advance while a newly seen one starts at 0.
    clock->Advance(std::chrono::seconds(step.advance));
    if (step.phase) {
      // Health is left empty throughout, since the age depends on the phase alone.
      tracker->Observe("ns", step.name, step.phase, "");
    } else {
      tracker->Forget("ns", step.name);
    }
    std::string got;
    for (const auto& c : tracker->NotReadyClusters()) {
      EXPECT_EQ(c.namespace_, "ns");
      got += (got.empty() ? "" : " ") + c.name + ":" + c.phase + ":" +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.duration).count());
    }
    EXPECT_EQ(got, step.want);
  }

  // Exported by name while outside READY, and gone (not left at 0) once READY.
  tracker->Observe("team-a", "stuck", "ATTACH_COMPLETE", "HEALTHY");
  clock->Advance(std::chrono::seconds(90));
  EXPECT_TRUE(Exposes(R"(auto_attach_cluster_not_ready_seconds{namespace="team-a",name="stuck",phase="ATTACH_COMPLETE"} 90)"));
  tracker->Observe("team-a", "stuck", "READY", "HEALTHY");
  // The brace limits the search to sample lines, as the family's help and type lines carry the
  // bare name. Finding none requires that a and b ended the table in READY, as any cluster still
  // outside it would have a series.
  EXPECT_EQ(Global().Expose().find("auto_attach_cluster_not_ready_seconds{"), std::string::npos);
}

TEST(DomainMetricsTest, OperationsAndRequestsByResult) {
  CountOperation("attach", absl::OkStatus());
  // The wrapping must not hide the retry: this has to count as "retry", not as "error".
  CountOperation("attach", base::Wrap(base::ErrRetry(), "step"));
  CountOperation("attach", base::Error("boom"));
  // The two messages differ but land in one series, which therefore reads 2; the error text is not
  // a label.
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
  // The first pass reaches the server and gets a 404. The server is stopped at the end of that
  // pass, so the second one, sent to the same port, gets no reply and counts as "error".
  for (int i = 0; i < 2; ++i) {
    auto req = net::Request::New("GET", url + "?fullName.orgId=o");
    ASSERT_TRUE(req.ok());
    auto resp = rt.RoundTrip(base::Context::Background(), std::move(*req));
    if (resp.ok()) (*resp)->Close();
    server.Stop();
  }
  EXPECT_TRUE(Exposes(R"(auto_attach_service_requests_total{endpoint="cluster_get",code="404"} 1)"));
  EXPECT_TRUE(Exposes(R"(auto_attach_service_requests_total{endpoint="cluster_get",code="error"} 1)"));
  // Both passes are timed, with or without a reply, so the count is 2 although each code was seen
  // once.
  EXPECT_TRUE(Exposes(R"(auto_attach_service_request_duration_seconds_count{endpoint="cluster_get"} 2)"));
}

}  // namespace
}  // namespace domainmetrics
