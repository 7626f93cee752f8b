// The whole job end to end: the real manager against the real simulated world, asserting only on
// what the world shows (records, workload objects, ingest events, log lines).
#include <signal.h>

#include <gtest/gtest.h>

#include <set>

#include "test/e2e/world.h"

namespace e2e {
namespace {

// 30 s requeue -> 150 ms, 15 min resync -> 4.5 s, 60 s poll -> 300 ms, 5 min -> 1.5 s, 1 h -> 18 s.
constexpr char kTimeScale[] = "0.005";

// Plays the operator in one simulated world per test: start the clusters and the service, create
// namespaces and Cluster objects, write the configuration, start the manager, then poll until
// records, workload objects, Events or log lines show the expected state. The manager works in the
// background, so a step waits for the state that the next one builds on instead of reading it
// once. Baselines such as a write count or a uid are taken after such a wait and compared later.
// TearDown then searches the manager's log for secrets, whatever the test was about.
class AttachE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { world_ = std::make_unique<World>(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
  void TearDown() override {
    // No secret of any kind reaches a log line.
    std::string logs = world_->ManagerLogs();
    // Trimmed because a trailing newline from the file would become part of the search text and
    // could keep a logged token from matching.
    std::string refresh = World::Trim(ReadFile(world_->dir() / "service/refresh-token"));
    // Searching for an empty string finds it at position 0, not npos, so without this guard a
    // world that has no refresh token would be reported as a leak. The manager's own token below
    // needs the same guard.
    if (!refresh.empty()) {
      EXPECT_EQ(logs.find(refresh), std::string::npos) << "refresh token logged";
    }
    if (!w().ManagerToken().empty()) {
      EXPECT_EQ(logs.find(w().ManagerToken()), std::string::npos) << "the manager's own token logged";
    }
    // These are marks of secret material rather than known values: PEM headers, the kubeconfig
    // field for a client key, and JSON fields that carry tokens. They catch keys and tokens whose
    // exact text the test doesn't hold.
    for (const char* secretish : {"BEGIN PRIVATE KEY", "BEGIN RSA PRIVATE KEY", "client-key-data", "\"token\":\"ey",
                                  "accessToken", "access_token"}) {
      EXPECT_EQ(logs.find(secretish), std::string::npos) << secretish << " in the manager's log";
    }
    // Dropped last, because the log, the service directory and the manager's token are all read
    // through the world above.
    world_.reset();
  }
  // Dereferences without a check, so it may be used only between SetUp and the reset at the end of
  // TearDown.
  World& w() { return *world_; }

  std::string Phase(const std::string& ns, const std::string& name) { return World::Phase(w().Record(ns, name)); }
  // Fetches the record anew on every try and compares the phase exactly. It returns false at the
  // limit instead of failing, so callers wrap it in ASSERT_TRUE and add the manager's log.
  bool WaitPhase(const std::string& ns, const std::string& name, const std::string& phase,
                 std::chrono::milliseconds limit = 30s) {
    return w().WaitFor([&] { return Phase(ns, name) == phase; }, limit);
  }
  // A null record counts as gone, which is also the state before a cluster was ever registered.
  // Wait for READY first, as the callers do, or this passes at once.
  bool WaitGone(const std::string& ns, const std::string& name, std::chrono::milliseconds limit = 30s) {
    return w().WaitFor([&] { return w().Record(ns, name).is_null(); }, limit);
  }
  // Counts the logged requests that could change something at the service. The count runs over the
  // whole request log, so compare two readings. For example, a GET, a POST to a token endpoint and
  // a POST that creates a cluster give 1. An unreadable log gives -1, which no real count can be.
  int ServiceWrites() {
    auto r = w().Admin("GET", "/_sim/requests");
    if (!r.ok()) return -1;
    int n = 0;
    for (const auto& req : *r) {
      std::string m = req.value("method", "");
      std::string e = req.value("endpoint", "");
      // Token requests are left out whatever their method: fetching a fresh token while nothing
      // else happens must not look like a write to a record.
      if (m != "GET" && e.find("token") == std::string::npos) ++n;
    }
    return n;
  }

  std::unique_ptr<World> world_;
};

// Follows one cluster from registration to rest: attached through the manifest, its objects tied
// to the record by uid, no writes on later resyncs, and a quick stop.
TEST_F(AttachE2ETest, ManifestPathAttachesAndThenLeavesTheClusterAlone) {
  w().Start({.workloadClusters = 1});
  w().Namespace("team-a", "org-1", "project-1");
  w().Cluster("team-a", "c0", 0, /*ready=*/true);
  w().Configure();
  auto& mgr = w().StartManager(kTimeScale);
  ASSERT_TRUE(WaitPhase("team-a", "c0", "READY")) << w().ManagerLogs();

  json rec = w().Record("team-a", "c0");
  EXPECT_EQ(rec["meta"]["annotations"]["run.drovik.zandor.com/auto-attach"], "true") << rec.dump();
  EXPECT_EQ(rec["spec"]["projectId"], "project-1");
  // The conversion throws if the uid is missing. That matters below, where a missing annotation
  // reads as an empty string and would match an empty uid.
  const std::string uid = rec["meta"]["uid"];

  // The agent manifest on the workload cluster: every object carries the record's uid.
  auto wc = w().Workload(0);
  for (auto [apiVersion, kind] : std::vector<std::pair<std::string, std::string>>{
           {"v1", "ServiceAccount"}, {"apps/v1", "Deployment"}, {"batch/v1", "Job"}, {"v1", "ConfigMap"}}) {
    // A list is requested by its list kind, so Deployment becomes DeploymentList.
    json list = {{"apiVersion", apiVersion}, {"kind", kind + "List"}};
    ASSERT_TRUE(wc.List(World::Bg(), &list, {.namespace_ = "zandor-system-kelmar"}).ok());
    // An empty list would leave the loop below with nothing to check, and the uid test would pass
    // without having seen an object.
    ASSERT_FALSE(list["items"].empty()) << kind;
    for (const auto& item : list["items"]) {
      EXPECT_EQ(item["metadata"]["annotations"].value("run.drovik.zandor.com/agent-uid", ""), uid) << kind;
    }
  }
  json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}};
  // A Namespace is cluster-scoped, so the namespace half of the key stays empty.
  ASSERT_TRUE(wc.Get(World::Bg(), {"", "zandor-system-kelmar"}, &ns).ok());
  // This line comes from a pass that found the cluster attached. Waiting for it puts the write
  // count taken next after the writes of the attach itself.
  EXPECT_TRUE(w().WaitFor([&] { return !w().Lines("no further operation is needed").empty(); }, 10s));

  // Nothing more is written to the service on the next resyncs.
  int writes = ServiceWrites();
  // The resync comes every 4.5 s at this scale, so 15 s leaves room for about three of them.
  ASSERT_TRUE(w().WaitFor([&] { return w().Lines("no further operation is needed").size() >= 2; }, 15s))
      << "a resync looks again";
  EXPECT_EQ(ServiceWrites(), writes);

  auto stopAt = std::chrono::steady_clock::now();
  mgr.Signal(SIGTERM);
  // The 10 s limit only keeps a hung manager from blocking the test. The stricter bound of 2 s is
  // checked separately, so a slow stop and a wrong exit code show up as different failures.
  EXPECT_EQ(mgr.Wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 2s);
}

// What an operator watches: the probes, the domain metrics moving as clusters attach and detach,
// and the Events `kubectl describe cluster` shows.
TEST_F(AttachE2ETest, OperatorsSeeProbesMetricsAndEvents) {
  // With RBAC on, the scraper's access to the metrics rests on the role and binding created below.
  w().Start({.workloadClusters = 2, .authorization = "rbac"});
  w().Namespace("team-a", "org-1", "project-1");
  w().Cluster("team-a", "c0", 0, true);
  w().Cluster("team-a", "c1", 1, true);
  // A scraper as a cluster's monitoring runs it: a service account allowed GET /metrics.
  w().Create({{"apiVersion", "v1"},
              {"kind", "ServiceAccount"},
              {"metadata", {{"name", "metrics-reader"}, {"namespace", World::kPodNamespace}}}});
  // /metrics is a URL path and not an API resource, so the rule uses nonResourceURLs. Such rules
  // take effect only through a ClusterRole bound by a ClusterRoleBinding.
  w().Create({{"apiVersion", "rbac.authorization.k8s.io/v1"},
              {"kind", "ClusterRole"},
              {"metadata", {{"name", "metrics-reader"}}},
              {"rules", {{{"nonResourceURLs", {"/metrics"}}, {"verbs", {"get"}}}}}});
  w().Create({{"apiVersion", "rbac.authorization.k8s.io/v1"},
              {"kind", "ClusterRoleBinding"},
              {"metadata", {{"name", "metrics-reader"}}},
              {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "ClusterRole"}, {"name", "metrics-reader"}}},
              {"subjects",
               {{{"kind", "ServiceAccount"}, {"name", "metrics-reader"}, {"namespace", World::kPodNamespace}}}}});
  const std::string token = w().Run(std::string(ATTACH_SIM_BIN) + " token --dir " + w().dir().string() +
                                    " --service-account " + World::kPodNamespace + "/metrics-reader");
  // Stops here because an empty token would otherwise surface much later, as scrapes that never
  // succeed.
  ASSERT_FALSE(token.empty());
  // Started before Configure on purpose: the probes and the zero values below describe a manager
  // that runs but has no configuration yet.
  w().StartManager(kTimeScale);

  // Probes: alive at once, ready once the caches have synced (the configuration can come later).
  EXPECT_TRUE(w().WaitFor([&] { return w().Curl("http://127.0.0.1:8081/healthz") == "200 ok"; }, 10s));
  EXPECT_TRUE(w().WaitFor([&] { return w().Curl("http://127.0.0.1:8081/readyz") == "200 ok"; }, 10s))
      << w().Curl("http://127.0.0.1:8081/readyz");

  // The -k option skips certificate verification; the bearer token is what this request is meant
  // to exercise.
  auto scrape = [&] { return w().Curl("-k -H 'Authorization: Bearer " + token + "' https://127.0.0.1:8443/metrics"); };
  auto metrics = [&] {
    std::string scraped = scrape();
    // Curl puts the status code in front of the body, so "200 " (four characters) is cut off
    // before parsing. Any other answer becomes an empty map, which the waiting loops treat as "not
    // yet".
    return scraped.starts_with("200 ") ? ParseMetrics(scraped.substr(4)) : std::map<std::string, double>{};
  };
  // Series are looked up by their full text, so the label order and the quotes have to match the
  // scrape exactly.
  const std::string ready = R"(auto_attach_clusters{phase="READY",health="HEALTHY"})";
  const std::string attachDone = R"(auto_attach_cluster_operations_total{operation="attach",result="done"})";
  // Uses count because operator[] on a map returns 0 for a missing key, and 0 is also the value
  // expected of this gauge before configuration.
  ASSERT_TRUE(w().WaitFor([&] { return metrics().count("auto_attach_context_ready") > 0; }, 10s))
      << scrape().substr(0, 300);
  auto before = metrics();
  EXPECT_EQ(before["auto_attach_context_ready"], 0);
  EXPECT_EQ(before[ready], 0);
  EXPECT_EQ(before[attachDone], 0);

  w().Configure();
  ASSERT_TRUE(WaitPhase("team-a", "c0", "READY")) << w().ManagerLogs();
  ASSERT_TRUE(WaitPhase("team-a", "c1", "READY")) << w().ManagerLogs();
  // READY in the service's record comes before the manager's next look at the cluster, so the
  // metrics follow later. The gauge must be exactly 2, while the counter only grows and gets a
  // lower bound. Each metrics() call scrapes again.
  ASSERT_TRUE(w().WaitFor([&] { return metrics()[ready] == 2 && metrics()[attachDone] >= 2; }, 20s));
  auto attached = metrics();
  EXPECT_EQ(attached["auto_attach_context_ready"], 1);
  // Exact, unlike the bounds around it: a third create would mean that one of the two clusters was
  // registered twice.
  EXPECT_EQ(attached[R"(auto_attach_service_requests_total{endpoint="cluster_create",code="200"})"], 2);
  EXPECT_GE(attached[R"(auto_attach_service_requests_total{endpoint="cluster_get",code="200"})"], 2);
  EXPECT_GE(attached[R"(auto_attach_service_requests_total{endpoint="token",code="200"})"], 2);
  EXPECT_GE(attached[R"(auto_attach_service_request_duration_seconds_count{endpoint="cluster_get"})"], 2);
  // Both clusters belong to org-1, so one token lookup has to miss and a later one can be served
  // from the cache.
  EXPECT_GE(attached[R"(auto_attach_token_cache_requests_total{cache="org",result="hit"})"], 1);
  EXPECT_GE(attached[R"(auto_attach_token_cache_requests_total{cache="org",result="miss"})"], 1);
  // Six Events (record created, manifest applied, attached; two clusters), written in the background.
  EXPECT_TRUE(w().WaitFor([&] { return metrics()[R"(auto_attach_kubernetes_events_total{result="created"})"] >= 6; }, 10s));
  // Names in labels would add new series for each cluster or organisation, so the cost of the
  // metrics would grow with the fleet.
  for (const auto& [series, value] : attached) {
    EXPECT_EQ(series.find("c0"), std::string::npos) << "a label names a cluster: " << series;
    EXPECT_EQ(series.find("org-1"), std::string::npos) << "a label names an organisation: " << series;
  }

  // Events as kubectl shows them.
  auto reasons = [&](const std::string& name) {
    // A multiset keeps repeats, so count() tells one Event with a given reason from two.
    std::multiset<std::string> out;
    json list = json::parse(w().Run("kubectl --kubeconfig " + (w().dir() / "supervisor.kubeconfig").string() +
                                    " get events -n team-a -o json"),
                            nullptr, false);
    // Parsing with exceptions off turns bad output into a value that is not an object. A failed
    // kubectl call then yields an empty set, and the surrounding WaitFor tries again.
    if (!list.is_object()) return out;
    for (const auto& e : list["items"]) {
      // The query returns the Events of the whole namespace, so both the name and the kind of the
      // object they refer to must match.
      if (e["involvedObject"].value("name", "") != name || e["involvedObject"].value("kind", "") != "Cluster") continue;
      EXPECT_EQ(e["source"].value("component", ""), "auto-attach-controller");
      out.insert(e.value("reason", ""));
    }
    return out;
  };
  // Attached belongs to the last step. Once it is visible, the earlier reasons are checked on one
  // snapshot.
  ASSERT_TRUE(w().WaitFor([&] { return reasons("c0").count("Attached") == 1; }, 10s)) << w().ManagerLogs();
  auto c0 = reasons("c0");
  EXPECT_EQ(c0.count("RecordCreated"), 1u);
  EXPECT_GE(c0.count("ManifestApplied"), 1u);
  std::string described = w().Run("kubectl --kubeconfig " + (w().dir() / "supervisor.kubeconfig").string() +
                                   " describe clusters.cluster.x-k8s.io c0 -n team-a");
  // Describe finds Events through their reference to the object, so this also covers that
  // reference, which the plain listing above would show even if it were wrong.
  EXPECT_NE(described.find("Events:"), std::string::npos) << described;
  for (const char* line : {"RecordCreated", "ManifestApplied", "Attached", "auto-attach-controller",
                           "Registered the cluster with the management service"}) {
    EXPECT_NE(described.find(line), std::string::npos) << line << "\n" << described;
  }

  // c0 excluded: detached gracefully; the gauge and the detach counter follow, Events tell it.
  w().Configure({{"exclusions", "- namespace: team-a\n  clusterName: c0\n"}});
  ASSERT_TRUE(WaitGone("team-a", "c0")) << w().ManagerLogs();
  ASSERT_TRUE(w().WaitFor([&] { return reasons("c0").count("Detached") == 1; }, 20s)) << w().ManagerLogs();
  // Several passes work on one detach, as the retry count below shows, yet its start is to be
  // announced only once.
  EXPECT_EQ(reasons("c0").count("Detaching"), 1u);
  ASSERT_TRUE(w().WaitFor([&] { return metrics()[ready] == 1; }, 10s));
  auto detached = metrics();
  // A graceful detach is under way (retry) until the agent has removed the record.
  EXPECT_GE(detached[R"(auto_attach_cluster_operations_total{operation="detach",result="retry"})"], 1);
  EXPECT_GE(detached[R"(auto_attach_service_requests_total{endpoint="cluster_delete",code="200"})"], 1);
  // Which of the three results a poll gives depends on its timing, so the sum is tested: the
  // poller ran at least once and got an answer.
  EXPECT_GE(detached[R"(auto_attach_feature_flag_polls_total{result="disabled"})"] +
                detached[R"(auto_attach_feature_flag_polls_total{result="unchanged"})"] +
                detached[R"(auto_attach_feature_flag_polls_total{result="changed"})"],
            1);

  // c1's Cluster deleted: removed from the service by force. The service accepting the delete
  // asks for one more pass by design; that is progress, not a failure.
  w().Delete("cluster.x-k8s.io/v1beta2", "Cluster", "team-a", "c1");
  ASSERT_TRUE(WaitGone("team-a", "c1")) << w().ManagerLogs();
  // One Event even though a forced delete takes more than one pass.
  ASSERT_TRUE(w().WaitFor([&] { return reasons("c1").count("ForcedDelete") == 1; }, 20s)) << w().ManagerLogs();
  // Nothing failed in this whole story, so no Event is a Warning.
  json all = json::parse(w().Run("kubectl --kubeconfig " + (w().dir() / "supervisor.kubeconfig").string() +
                                 " get events -n team-a -o json"),
                         nullptr, false);
  // A parse failure yields a discarded value, and indexing it below would not work, so the test
  // ends here.
  ASSERT_TRUE(all.is_object());
  for (const auto& e : all["items"]) {
    EXPECT_EQ(e.value("type", ""), "Normal") << e["involvedObject"].value("name", "") << " " << e.value("reason", "")
                                             << ": " << e.value("message", "");
  }
}

TEST_F(AttachE2ETest, NotReadyThenReadyOnV1beta1AndANamespaceWithoutLabels) {
  // The version is passed again to Cluster and SetReady, so that the objects are written in the
  // API version this world is started with.
  w().Start({.workloadClusters = 2, .capi = "v1beta1"});
  w().Namespace("team-a", "org-1", "project-1");
  w().Namespace("nolabels", std::nullopt, std::nullopt);
  w().Cluster("team-a", "c0", 0, /*ready=*/false, "v1beta1");
  w().Cluster("nolabels", "c1", 1, /*ready=*/true, "v1beta1");
  w().Configure();
  w().StartManager(kTimeScale);
  // Three lines rather than one show that the cluster is requeued again and again. The next check
  // relies on it: after three passes, a missing record means the manager held back, not that it
  // hadn't looked yet.
  ASSERT_TRUE(w().WaitFor([&] { return w().Lines("Cluster is not ready, requeuing reconciliation").size() >= 3; }, 20s))
      << w().ManagerLogs();
  EXPECT_TRUE(w().Record("team-a", "c0").is_null());
  EXPECT_FALSE(w().Lines("failed to get orgID and projectID from namespace annotations").empty());

  w().SetReady("team-a", "c0", true, "v1beta1");
  ASSERT_TRUE(WaitPhase("team-a", "c0", "READY")) << w().ManagerLogs();
  // c1 has been ready from the start, so readiness isn't what holds it back. Checking after c0 is
  // READY gives the manager time to have acted on both.
  EXPECT_TRUE(w().Record("nolabels", "c1").is_null()) << "nothing is sent for a namespace without labels";
}

// Covers the two ways out of the service side by side: exclusion asks the agent to leave, while
// deleting the Cluster object removes the record by force.
TEST_F(AttachE2ETest, ExcludedAfterAttachIsDetachedGracefullyAndADeletedClusterByForce) {
  w().Start({.workloadClusters = 2});
  w().Namespace("team-a", "org-1", "project-1");
  w().Cluster("team-a", "c0", 0, true);
  w().Cluster("team-a", "c1", 1, true);
  w().Configure();
  w().StartManager(kTimeScale);
  ASSERT_TRUE(WaitPhase("team-a", "c0", "READY")) << w().ManagerLogs();
  ASSERT_TRUE(WaitPhase("team-a", "c1", "READY")) << w().ManagerLogs();

  // c0 excluded: graceful detach; the agent removes its namespace, then the record goes.
  w().Configure({{"exclusions", "- namespace: team-a\n  clusterName: c0\n"}});
  ASSERT_TRUE(WaitGone("team-a", "c0")) << w().ManagerLogs();
  EXPECT_FALSE(w().Lines("Cluster is not eligible for auto attach, detaching it gracefully from KELMAR").empty());
  auto wc0 = w().Workload(0);
  json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}};
  // Only a NotFound answer counts. Any other error, such as a refused connection, says nothing
  // about whether the namespace is gone.
  EXPECT_TRUE(w().WaitFor([&] { return kube::IsNotFound(wc0.Get(World::Bg(), {"", "zandor-system-kelmar"}, &ns)); }, 20s));
  // After the detach the excluded cluster has to settle into being skipped, rather than being
  // detached or attached again.
  ASSERT_TRUE(w().WaitFor(
      [&] { return !w().Lines("Cluster is not eligible for auto attach and is not attached, skipping reconciliation").empty(); },
      20s));

  // c1's Cluster deleted: forced delete from the service.
  w().Delete("cluster.x-k8s.io/v1beta2", "Cluster", "team-a", "c1");
  ASSERT_TRUE(WaitGone("team-a", "c1")) << w().ManagerLogs();
  EXPECT_FALSE(w().Lines("Cluster CR is being deleted, proceeding with force deletion from KELMAR").empty());
}

TEST_F(AttachE2ETest, UnresponsiveAgentIsDetachedByForceAfterTheThreshold) {
  w().Start({.workloadClusters = 1});
  w().Namespace("team-a", "org-1", "project-1");
  w().Cluster("team-a", "c0", 0, true, "v1beta2", {{"skip-qarn-attach.pellion.com", "x"}});
  w().Configure();
  // Attached first (the skip label comes off), then the agent stops answering and the label returns.
  w().Patch("cluster.x-k8s.io/v1beta2", "Cluster", "team-a", "c0",
            {{"metadata", {{"labels", {{"skip-qarn-attach.pellion.com", nullptr}}}}}});
  // A threshold of 3 s lets the forced path run well inside the 40 s wait below.
  w().StartManager(kTimeScale, {"--force-detach-threshold=3s"});
  ASSERT_TRUE(WaitPhase("team-a", "c0", "READY")) << w().ManagerLogs();
  // The agent is silenced only after the attach, which needs it, and before the label returns. In
  // the other order it could finish the graceful detach, and the threshold would never be reached.
  w().MustAdmin("POST", "/_sim/agent", {{"org", "org-1"}, {"namespace", "team-a"}, {"name", "c0"}, {"unresponsive", true}});
  w().Patch("cluster.x-k8s.io/v1beta2", "Cluster", "team-a", "c0",
            {{"metadata", {{"labels", {{"skip-qarn-attach.pellion.com", ""}}}}}});
  // Seeing DETACHING first shows that the graceful way was tried. The silent agent is what keeps
  // the record in this phase long enough to be observed.
  ASSERT_TRUE(WaitPhase("team-a", "c0", "DETACHING")) << w().ManagerLogs();
  ASSERT_TRUE(WaitGone("team-a", "c0", 40s)) << w().ManagerLogs();
  EXPECT_FALSE(w().Lines("Cluster is being detached for more than 3s, force detaching the cluster").empty())
      << w().ManagerLogs();
}

TEST_F(AttachE2ETest, DisconnectedAndExpiredLinksAreAttachedAgain) {
  w().Start({.workloadClusters = 2});
  w().Namespace("team-a", "org-1", "project-1");
  w().Cluster("team-a", "c0", 0, true);
  w().Configure();
  w().StartManager(kTimeScale, {"--disconnect-threshold=2s"});
  ASSERT_TRUE(WaitPhase("team-a", "c0", "READY")) << w().ManagerLogs();
  const std::string uid = w().Record("team-a", "c0")["meta"]["uid"];
  // Returns an empty string while there is no record, which can happen between the old one and the
  // new one. Callers therefore ask for a uid that is both different and not empty: with "A", then
  // "", then "B", only "B" counts as attached again.
  auto uidNow = [&] {
    json r = w().Record("team-a", "c0");
    return r.is_object() && r.contains("meta") ? r["meta"].value("uid", "") : std::string();
  };

  // The agent stops reporting: the service marks the cluster disconnected (health, and a phase
  // that is no longer READY). Beyond the threshold it is attached again, with a new uid.
  auto who = [](json extra) {
    // Adds the cluster's identity to the request body, so {"unresponsive": true} is sent together
    // with org, namespace and name.
    extra.update({{"org", "org-1"}, {"namespace", "team-a"}, {"name", "c0"}});
    return extra;
  };
  // Silenced before the two states below are set, so that a report from the agent can't overwrite
  // them.
  w().MustAdmin("POST", "/_sim/agent", who({{"unresponsive", true}}));
  // A heartbeat 600 s old is far beyond the threshold of 2 s, so the next look at the cluster can
  // act at once.
  w().MustAdmin("POST", "/_sim/disconnect", who({{"heartbeatAgeSeconds", 600}}));
  w().MustAdmin("POST", "/_sim/phase", who({{"phase", "ERROR"}}));
  // The resync (4.5 s at this scale) looks again; the new record stays PENDING (agent silent).
  ASSERT_TRUE(w().WaitFor([&] { return !uidNow().empty() && uidNow() != uid; }, 40s)) << w().ManagerLogs();
  EXPECT_FALSE(w().Lines("cluster has been disconnected for more than 2s, re-attaching the cluster").empty());
  const std::string second = uidNow();

  // Its installer link expires while it waits: attached again, and this time the agent answers.
  w().MustAdmin("POST", "/_sim/expire-links");
  // Answering is allowed only after the links have expired. The other way round, the agent could
  // complete the second record with a link that still works, and no third record would be needed.
  w().MustAdmin("POST", "/_sim/agent", who({{"unresponsive", false}}));
  // The uid must differ from the second one as well as the phase being READY, since READY alone
  // could come from the record that was to be replaced.
  ASSERT_TRUE(w().WaitFor([&] { return uidNow() != second && !uidNow().empty() && Phase("team-a", "c0") == "READY"; },
                          40s))
      << w().ManagerLogs();
}

TEST_F(AttachE2ETest, SigtermMidAttachThenARestartFinishesWithoutDuplicates) {
  // The agent's delay of 3 s holds the cluster between registration and READY, which gives the
  // signal a window to land in.
  w().Start({.workloadClusters = 1, .agentDelayMs = 3000});
  w().Namespace("team-a", "org-1", "project-1");
  w().Cluster("team-a", "c0", 0, true);
  w().Configure();
  auto& first = w().StartManager(kTimeScale);
  // The record exists but the agent hasn't answered yet: this is the middle of the attach.
  ASSERT_TRUE(w().WaitFor([&] { return !w().Record("team-a", "c0").is_null(); }, 20s)) << w().ManagerLogs();
  auto stopAt = std::chrono::steady_clock::now();
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 2s);

  // The new process shares no memory with the first, so it has to pick up the attach from what the
  // service and the clusters hold.
  w().StartManager(kTimeScale);
  ASSERT_TRUE(WaitPhase("team-a", "c0", "READY", 40s)) << w().ManagerLogs();
  int records = 0;
  // The comparison adds 1 for each record named c0, so a second registration after the restart
  // would give 2.
  for (const auto& r : w().Records()) records += r["fullName"].value("name", "") == "c0";
  EXPECT_EQ(records, 1);
}

TEST_F(AttachE2ETest, PackagePathWaitsForKappThenAttachesFollowsFlagsAndDetaches) {
  w().Start({.workloadClusters = 1});
  w().Namespace("team-b", "org-2", "project-2");
  json features = json::array({{{"name", "kelmar.agent.package"}, {"value", "enabled"}},
                               {{"name", "kelmar.pellion.com/qarn-agent/repo"}, {"value", "registry.example/repo:1"}}});
  // Set before the Cluster exists and the manager starts, so the first pass already sees the flag
  // that selects the package.
  w().MustAdmin("POST", "/_sim/features", {{"org", "org-2"}, {"features", features}});
  w().Cluster("team-b", "c0", 0, true);
  w().Configure();
  w().StartManager(kTimeScale);

  // kapp-controller is not there yet: the controller waits, nothing is registered.
  ASSERT_TRUE(w().WaitFor([&] { return w().Lines("Kapp CRDs not ready yet, retrying").size() >= 3; }, 20s))
      << w().ManagerLogs();
  // Checked after three retries, so the missing record is the result of waiting and not of an
  // early look.
  EXPECT_TRUE(w().Record("team-b", "c0").is_null());

  w().Kapp(0, {{"installed", true}, {"packageVersions", {"1.0.0", "1.1.0"}}});
  ASSERT_TRUE(WaitPhase("team-b", "c0", "READY")) << w().ManagerLogs();
  const std::string uid = w().Record("team-b", "c0")["meta"]["uid"];
  json repo = w().WorkloadObject(0, "packaging.carvel.dev/v1alpha1", "PackageRepository", "zandor-system-kelmar",
                                 "qarn-agent-repo");
  ASSERT_FALSE(repo.is_null());
  json install = w().WorkloadObject(0, "packaging.carvel.dev/v1alpha1", "PackageInstall", "zandor-system-kelmar",
                                    "qarn-agent");
  ASSERT_FALSE(install.is_null());
  const std::string checksum = install["metadata"]["annotations"].value("agent.kelmar.pellion.com/checksum", "");
  // The later wait looks for a checksum that differs from this one, which only means something if
  // there was one to begin with.
  EXPECT_FALSE(checksum.empty());

  // READY_TO_ATTACH (9) and ATTACH_COMPLETE (10) reached the service for this cluster.
  std::set<int> phases;
  for (const auto& e : w().Events()) {
    // Events of other clusters and those without an object are skipped; the uid ties an event to
    // this record.
    if (e.value("clusterId", "") != uid || !e["objectJson"].is_object()) continue;
    EXPECT_EQ(e["eventType"].value("name", ""), "MODIFIED");
    // A set, since a phase may be reported more than once. It also drops the order, so the check
    // below asks only whether both phases arrived.
    phases.insert(e["objectJson"]["status"].value("status", 0));
  }
  EXPECT_TRUE(phases.count(9) && phases.count(10)) << w().Events().dump();

  // The organisation turns on the policy agent: the poller notices, the install is updated.
  features.push_back({{"name", "kelmar.policy.with-new-agent"}, {"value", "enabled"}});
  // The array still holds the first two flags, so the cluster stays on the package path while the
  // third is added.
  w().MustAdmin("POST", "/_sim/features", {{"org", "org-2"}, {"features", features}});
  ASSERT_TRUE(w().WaitFor(
      [&] {
        json now = w().WorkloadObject(0, "packaging.carvel.dev/v1alpha1", "PackageInstall", "zandor-system-kelmar",
                                      "qarn-agent");
        // The checksum annotation stands for the install's configuration here: a new value shows
        // that the changed flags reached the workload cluster.
        return now.is_object() && now["metadata"]["annotations"].value("agent.kelmar.pellion.com/checksum", "") != checksum;
      },
      30s))
      << w().ManagerLogs();
  // The install may be updated by whichever reconcile reads the new flags first; the poller sees
  // the change on its own next tick.
  EXPECT_TRUE(w().WaitFor([&] { return !w().Lines("PolicyWithAgent has changed, triggering reconciliation").empty(); },
                          10s))
      << w().ManagerLogs();

  // Excluded: the package-based detach runs to the end.
  w().Configure({{"exclusions", "- namespace: team-b\n"}});
  // The exclusion names no cluster, only the namespace, and still takes in c0.
  ASSERT_TRUE(WaitGone("team-b", "c0", 60s)) << w().ManagerLogs();
  EXPECT_TRUE(w().WaitFor(
      [&] { return w().WorkloadObject(0, "v1", "Namespace", "", "zandor-system-kelmar").is_null(); }, 30s));
}

TEST_F(AttachE2ETest, ServiceTrafficGoesThroughTheProxyAndItsSecretReachesTheCluster) {
  constexpr int kProxyPort = 18443;
  w().Start({.workloadClusters = 1, .proxyPort = kProxyPort});
  w().Namespace("team-a", "org-1", "project-1");
  w().Namespace("proxy", std::nullopt, std::nullopt);
  json svc = w().Create({{"apiVersion", "v1"},
                         {"kind", "Service"},
                         {"metadata", {{"name", "kelmar-proxy"}, {"namespace", "proxy"},
                                       {"labels", {{"mgmt-proxy.kelmar.pellion.com", ""}}}}},
                         {"spec", {{"type", "LoadBalancer"},
                                   {"ports", {{{"name", "workload-cluster-kelmar"}, {"port", kProxyPort}}}}}}});
  // Kubernetes keeps status apart from the rest of a Service, so the address is set in a second
  // call, on the object that Create returned.
  svc["status"] = {{"loadBalancer", {{"ingress", {{{"ip", "127.0.0.1"}}}}}}};
  ASSERT_TRUE(w().Supervisor().UpdateStatus(World::Bg(), &svc).ok());
  w().Cluster("team-a", "c0", 0, true);
  w().Configure();
  w().StartManager(kTimeScale);
  ASSERT_TRUE(WaitPhase("team-a", "c0", "READY")) << w().ManagerLogs();
  auto proxied = w().Admin("GET", "/_sim/proxy");
  ASSERT_TRUE(proxied.ok()) << proxied.status();
  // READY alone would also be reached by a direct connection; the proxy's own counter shows which
  // way the traffic went.
  EXPECT_GT((*proxied)["connections"].get<int>(), 0) << "the service was reached through the proxy";
  json secret = w().WorkloadObject(0, "v1", "Secret", "zandor-system-kelmar", "orvex-proxy-secret");
  EXPECT_FALSE(secret.is_null()) << "the proxy Secret is on the workload cluster";
}

TEST_F(AttachE2ETest, AConfigurationChangeLooksAtEveryClusterAgainAndAStormIsMerged) {
  w().Start({.workloadClusters = 2});
  w().Namespace("team-a", "org-1", "project-1");
  const std::string longName(63, 'x');  // the longest name Kubernetes allows
  w().Cluster("team-a", "c0", 0, true);
  w().Cluster("team-a", longName, 1, true);
  w().Configure();
  w().StartManager(kTimeScale);
  ASSERT_TRUE(WaitPhase("team-a", "c0", "READY")) << w().ManagerLogs();
  ASSERT_TRUE(WaitPhase("team-a", longName, "READY")) << w().ManagerLogs();
  ASSERT_TRUE(w().WaitFor([&] { return w().Lines("no further operation is needed").size() >= 2; }, 10s));
  // Taken right before the change. Two more lines are expected below, one for each cluster.
  size_t before = w().Lines("no further operation is needed").size();
  // The same CA written again with a trailing newline, and an inclusion list.
  w().Patch("v1", "Secret", World::kPodNamespace, "auto-attach-secret",
            {{"data", {{"caCert", net::Base64Encode(ReadFile(w().dir() / "service/ca.pem") + "\n")}}}});
  // Both clusters live in team-a, so the inclusion list starts a new look at them without making
  // either one ineligible.
  w().Configure({{"inclusions", "- namespace: team-a\n"}});
  ASSERT_TRUE(w().WaitFor([&] { return w().Lines("no further operation is needed").size() >= before + 2; }, 10s))
      << "each cluster reconciled again after the change";
  EXPECT_FALSE(w().Lines("caCert has changed").empty());

  // A storm: the ConfigMap edited about 100 times a second for 5 seconds. Every pass triggers,
  // the queue merges what waits, and what the service sees stays bounded.
  auto requests = [&] {
    auto r = w().Admin("GET", "/_sim/requests");
    return r.ok() ? static_cast<int>(r->size()) : -1;
  };
  int requestsBefore = requests();
  size_t passesBefore = w().Lines("send event to trigger cluster controller").size();
  auto stormEnd = std::chrono::steady_clock::now() + 5s;
  for (int i = 0; std::chrono::steady_clock::now() < stormEnd; ++i) {
    // The running number makes every edit differ, because a patch that changes nothing produces no
    // watch event. It sits in a YAML comment, so the list itself keeps its meaning.
    w().Patch("v1", "ConfigMap", World::kPodNamespace, "auto-attach-config",
              {{"data", {{"inclusions", "- namespace: team-a\n  # edit " + std::to_string(i) + "\n"}}}});
    std::this_thread::sleep_for(10ms);
  }
  // Gives passes still waiting in the queue time to run before both counters are read.
  std::this_thread::sleep_for(1s);
  int served = requests() - requestsBefore;
  size_t passes = w().Lines("send event to trigger cluster controller").size() - passesBefore;
  std::printf("storm: %zu configuration passes, %d requests to the service\n", passes, served);
  // With no passes, the limit below would shrink to its constant and prove nothing. With 20 passes
  // it is 20 * 2 clusters * 3 reads + 10 = 130 requests.
  EXPECT_GT(passes, 0u);
  // Each pass asks, at most, for every cluster to be looked at once; a look at an attached
  // cluster costs a few REST reads (its record, its flags, a token now and then).
  EXPECT_LE(served, static_cast<int>(passes) * 2 * 3 + 10);
  EXPECT_EQ(Phase("team-a", "c0"), "READY");
}

TEST_F(AttachE2ETest, RealTimeRequeueIsThirtySecondsBetweenAttachSteps) {
  // Half a second is far shorter than the requeue, so the time until the next look is the
  // manager's own wait and not the agent's.
  w().Start({.workloadClusters = 1, .agentDelayMs = 500});
  w().Namespace("team-a", "org-1", "project-1");
  w().Cluster("team-a", "c0", 0, true);
  w().Configure();
  w().StartManager("1");
  ASSERT_TRUE(w().WaitFor([&] { return !w().Lines("checking cluster after 30 seconds").empty(); }, 30s))
      << w().ManagerLogs();
  auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitPhase("team-a", "c0", "READY", 5s)) << "the agent is quick";
  // The limit is longer than the 40 s allowed below, so a pass that comes slightly late is
  // reported with its measured gap instead of as a timeout.
  ASSERT_TRUE(w().WaitFor([&] { return !w().Lines("no further operation is needed").empty(); }, 45s))
      << w().ManagerLogs();
  auto gap = std::chrono::steady_clock::now() - first;
  // The clock starts when the test notices the log line, a little after the manager wrote it,
  // hence 29 s and not 30.
  EXPECT_GE(gap, 29s) << "the controller looked again only after the requeue";
  EXPECT_LE(gap, 40s);
}

}  // namespace
}  // namespace e2e
