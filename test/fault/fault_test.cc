// Faults at process level: the real manager against the real simulated world, each fault injected
// through the world's contract, held, cleared, and followed by the invariants every case must end
// with (World::CheckInvariants): one READY record per eligible cluster, none for the others, no agent
// left where a cluster was detached, no secret in any log, descriptors and threads back to their
// level before the fault.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "test/e2e/world.h"

namespace e2e {
namespace {

// 30 s requeue -> 150 ms, 15 min resync -> 4.5 s, 60 s poll -> 300 ms, 5 min -> 1.5 s, 1 h -> 18 s.
constexpr char kTimeScale[] = "0.005";

// How long a fault is held; the soak and a manual run may hold longer (FAULT_HOLD_SECONDS).
std::chrono::milliseconds Hold() {
  const char* env = std::getenv("FAULT_HOLD_SECONDS");
  int s = env != nullptr ? std::atoi(env) : 0;
  return std::chrono::seconds(s > 0 ? s : 6);
}

// Requests per second to the service while a fault is held, summed over every endpoint. The
// work queue's per-item back-off (5 ms doubling) spaces a failing cluster's retries out, so a
// handful of clusters stays far below this; a retry loop without back-off makes hundreds.
constexpr double kMaxServiceRequestsPerSecond = 20;

// The output of a shell command and its exit status.
std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '-';
    world_ = std::make_unique<World>("fault-" + name);
  }
  void TearDown() override { world_.reset(); }
  World& w() { return *world_; }

  // A world of `clusters` workload clusters; c0 attached (READY) before anything else happens.
  void StartAttached(WorldOptions o, std::vector<std::string> managerArgs = {}, bool package = false) {
    w().Start(o);
    w().Namespace("team-a", "org-1", "project-1");
    if (package) {
      json features = json::array({{{"name", "kelmar.agent.package"}, {"value", "enabled"}},
                                   {{"name", "kelmar.pellion.com/qarn-agent/repo"}, {"value", kRepo}}});
      w().MustAdmin("POST", "/_sim/features", {{"org", "org-1"}, {"features", features}});
    }
    w().Cluster("team-a", "c0", 0, true);
    w().Configure();
    w().StartManager(kTimeScale, managerArgs);
    ASSERT_TRUE(WaitPhase("c0", "READY")) << w().ManagerLogs();
    // The level the manager settles at with one cluster attached, after a resync has run.
    ASSERT_TRUE(w().WaitFor([&] { return !w().Lines("no further operation is needed").empty(); }, 20s));
    baseline_ = w().ManagerResources();
  }

  std::string Phase(const std::string& name) { return World::Phase(w().Record("team-a", name)); }
  std::string Uid(const std::string& name) {
    json r = w().Record("team-a", name);
    return r.is_object() && r.contains("meta") ? r["meta"].value("uid", "") : "";
  }
  bool WaitPhase(const std::string& name, const std::string& phase, std::chrono::milliseconds limit = 30s) {
    return w().WaitFor([&] { return Phase(name) == phase; }, limit);
  }

  // Service requests of any endpoint that arrived in [fromMs, toMs).
  int RequestsBetween(int64_t fromMs, int64_t toMs) {
    int n = 0;
    for (const auto& r : w().Requests()) {
      int64_t at = r.value("atMs", int64_t{0});
      n += at >= fromMs && at < toMs;
    }
    return n;
  }

  // Once everything is settled, the next resyncs write nothing: nothing is acted on twice.
  void ExpectQuietResyncs() {
    int64_t from = World::NowMs();
    size_t seen = w().Lines("no further operation is needed").size();
    ASSERT_TRUE(w().WaitFor([&] { return w().Lines("no further operation is needed").size() >= seen + 2; }, 20s))
        << "no resync ran";
    auto writes = w().WritesByCluster(from);
    EXPECT_TRUE(writes.empty()) << "writes after settling: " << json(writes).dump();
  }

  // A workload cluster's fault endpoint, through kubectl as its admin.
  std::pair<int, std::string> WorkloadFault(int index, const std::string& body) {
    fs::path file = w().dir() / ("wc-fault-" + std::to_string(index) + ".json");
    std::ofstream(file) << body;
    return Shell("kubectl --kubeconfig " + (w().dir() / ("wc-" + std::to_string(index) + ".kubeconfig")).string() +
                 " create --raw /clusters/wc-" + std::to_string(index) + "/sim/v1/faults -f " + file.string());
  }

  static constexpr char kRepo[] = "registry.example/repo:1";
  std::unique_ptr<World> world_;
  World::Resources baseline_;
};

// ---- the management service: every endpoint, every kind of fault ----

enum class Trigger {
  kAttach,    // c1 is added while the fault holds
  kDetach,    // c0 is excluded while the fault holds
  kReattach,  // c0's agent goes silent beyond the disconnect threshold while the fault holds
};

struct ServiceFaultCase {
  const char* name;
  const char* endpoint;
  json fault;
  Trigger trigger;
  bool revoke = false;  // tokens revoked as the fault starts, so the token endpoints are needed again
  bool package = false;
};

const ServiceFaultCase kServiceFaults[] = {
    {"ProviderToken503AfterRevocation", "provider-token", {{"status", 503}}, Trigger::kAttach, true},
    {"OrgTokenHangsAfterRevocation", "org-token", {{"hang", true}}, Trigger::kAttach, true},
    {"OrgTokenSlowAfterRevocation", "org-token", {{"latencyMs", 2000}}, Trigger::kAttach, true},
    {"OrgTokenJunkAfterRevocation", "org-token", {{"body", "{\"access_token\": 7"}}, Trigger::kAttach, true},
    {"RevokedTokensOnly", "features", {{"latencyMs", 1}}, Trigger::kAttach, true},
    {"GetClusterReset", "get-cluster", {{"reset", true}}, Trigger::kAttach},
    {"GetClusterJunk", "get-cluster", {{"status", 200}, {"body", "{\"cluster\": [1, 2"}}, Trigger::kAttach},
    {"CreateCluster500", "create-cluster", {{"status", 500}}, Trigger::kAttach},
    {"CreateClusterReset", "create-cluster", {{"reset", true}}, Trigger::kAttach},
    // The record is made, the reply is lost: the retry must find it rather than make another.
    {"CreateClusterJunkReply", "create-cluster", {{"body", "{\"cluster\": {\"fullName\": 7}}"}}, Trigger::kAttach},
    {"CreateClusterHangs", "create-cluster", {{"hang", true}}, Trigger::kAttach},
    {"CreateClusterSlow", "create-cluster", {{"latencyMs", 3000}}, Trigger::kAttach},
    {"Features502", "features", {{"status", 502}}, Trigger::kAttach},
    {"FeaturesWrongTypes", "features", {{"body", "{\"features\": \"x\"}"}}, Trigger::kAttach},
    {"Installer503", "installer", {{"status", 503}}, Trigger::kAttach},
    {"InstallerTruncated", "installer", {{"body", "apiVersion: v1\nkind: Namesp"}}, Trigger::kAttach},
    {"AgentTokenHangs", "agent-token", {{"hang", true}}, Trigger::kAttach, false, true},
    {"AgentToken503", "agent-token", {{"status", 503}}, Trigger::kAttach, false, true},
    // The gRPC event stream ("events": POST /_sim/ingest-faults) on the package path.
    {"EventsUnavailable", "events", {{"code", 14}}, Trigger::kAttach, false, true},
    {"EventsStreamEndsEarly", "events", {{"closeStream", true}}, Trigger::kAttach, false, true},
    {"DeleteCluster500", "delete-cluster", {{"status", 500}}, Trigger::kDetach},
    {"DeleteClusterReset", "delete-cluster", {{"reset", true}}, Trigger::kDetach},
    {"Reattach503", "reattach", {{"status", 503}}, Trigger::kReattach},
    {"ReattachReset", "reattach", {{"reset", true}}, Trigger::kReattach},
};

class ServiceFaultTest : public FaultTest, public ::testing::WithParamInterface<ServiceFaultCase> {};

TEST_P(ServiceFaultTest, HeldThenCleared) {
  const ServiceFaultCase& tc = GetParam();
  const int clusters = tc.trigger == Trigger::kAttach ? 2 : 1;
  std::vector<std::string> args;
  if (tc.trigger == Trigger::kReattach) args.push_back("--disconnect-threshold=2s");
  // A revoked token is dropped at its first 401 (once a minute per organisation at most, scaled);
  // tokens living 6 s also bring the ordinary renewal at half their lifetime into the fault.
  StartAttached({.workloadClusters = clusters, .kappAll = tc.package,
                 .serviceTokenLifetimeSeconds = tc.revoke ? 6 : 0},
                args, tc.package);
  if (HasFatalFailure()) return;
  const std::string uid0 = Uid("c0");
  auto c0 = [](json extra) {
    extra.update({{"org", "org-1"}, {"namespace", "team-a"}, {"name", "c0"}});
    return extra;
  };

  const int64_t faultAt = World::NowMs();
  if (std::string(tc.endpoint) == "events") {
    w().MustAdmin("POST", "/_sim/ingest-faults", tc.fault);
  } else {
    json fault = tc.fault;
    fault["endpoint"] = tc.endpoint;
    w().MustAdmin("POST", "/_sim/faults", fault);
  }
  if (tc.revoke) w().MustAdmin("POST", "/_sim/revoke-tokens");
  switch (tc.trigger) {
    case Trigger::kAttach:
      w().Cluster("team-a", "c1", 1, true);
      break;
    case Trigger::kDetach:
      w().Patch("cluster.x-k8s.io/v1beta2", "Cluster", "team-a", "c0",
                {{"metadata", {{"labels", {{"skip-qarn-attach.pellion.com", ""}}}}}});
      break;
    case Trigger::kReattach:
      w().MustAdmin("POST", "/_sim/agent", c0({{"unresponsive", true}}));
      w().MustAdmin("POST", "/_sim/disconnect", c0({{"heartbeatAgeSeconds", 600}}));
      w().MustAdmin("POST", "/_sim/phase", c0({{"phase", "ERROR"}}));
      break;
  }

  // Held: the manager lives on and its retries stay spaced out.
  const auto hold = Hold();
  EXPECT_FALSE(w().WaitFor([&] { return w().Manager().Exited(); }, hold)) << w().ManagerLogs();
  const int64_t clearAt = World::NowMs();
  const double perSecond = RequestsBetween(faultAt, clearAt) * 1000.0 / static_cast<double>(clearAt - faultAt);
  std::printf("service requests per second under %s: %.1f\n", tc.name, perSecond);
  RecordProperty("serviceRequestsPerSecond", std::to_string(perSecond));
  EXPECT_LE(perSecond, kMaxServiceRequestsPerSecond);
  if (std::string(tc.endpoint) != "events") {
    // The fault was met: the faulted endpoint was asked while it held.
    int asked = 0;
    for (const auto& r : w().Requests()) {
      int64_t at = r.value("atMs", int64_t{0});
      asked += r.value("endpoint", "") == tc.endpoint && at >= faultAt && at < clearAt;
    }
    EXPECT_GT(asked, 0) << tc.endpoint << " was not asked while its fault held";
  }

  if (std::string(tc.endpoint) == "events" && tc.fault.contains("code")) {
    // The fault reached the manager: its event stream failed while it held. (A stream ended after
    // its first event goes unnoticed when every stream carries one event.)
    std::string logs = w().ManagerLogs();
    EXPECT_TRUE(logs.find("while sending event") != std::string::npos ||
                logs.find("error from response") != std::string::npos)
        << World::Tail(logs, 3000);
  }
  w().MustAdmin("DELETE", "/_sim/faults");
  w().MustAdmin("DELETE", "/_sim/ingest-faults");
  if (tc.trigger == Trigger::kReattach) w().MustAdmin("POST", "/_sim/agent", c0({{"unresponsive", false}}));

  // Recovered within the back-off reached while the fault held (the next retry is at most about
  // as far away as the time already spent failing), plus the attach itself.
  World::Invariants inv;
  inv.baseline = baseline_;
  // (Clearing the faults lets go of the requests a hang held: their connections end unanswered.)
  inv.limit = 2 * hold + 30s;
  switch (tc.trigger) {
    case Trigger::kAttach:
      inv.eligible = {{"team-a", "c0"}, {"team-a", "c1"}};
      break;
    case Trigger::kDetach:
      inv.ineligible = {{"team-a", "c0"}};
      inv.detached = {0};
      break;
    case Trigger::kReattach:
      ASSERT_TRUE(w().WaitFor([&] { return !Uid("c0").empty() && Uid("c0") != uid0; }, inv.limit))
          << w().ManagerLogs();
      inv.eligible = {{"team-a", "c0"}};
      break;
  }
  w().CheckInvariants(inv);
  EXPECT_FALSE(w().Manager().Exited()) << w().ManagerLogs();

  // Acted on once: at most one create (or re-attach) per cluster once the fault cleared, and the
  // cluster that was attached before the fault kept its record.
  // (A graceful delete is asked again while the record shows DETACHING: deletes are not counted.)
  std::map<std::string, int> writes;
  for (const auto& req : w().Requests()) {
    std::string e = req.value("endpoint", "");
    if ((e == "create-cluster" || e == "reattach") && req.value("atMs", int64_t{0}) >= clearAt) {
      ++writes[World::RequestCluster(req)];
    }
  }
  for (const auto& [cluster, n] : writes) EXPECT_LE(n, 1) << cluster << " written " << n << " times after the fault";
  if (tc.trigger == Trigger::kAttach) {
    EXPECT_EQ(Uid("c0"), uid0) << "c0 was attached again";
  }
  if (tc.trigger != Trigger::kDetach) ExpectQuietResyncs();
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceFaultTest, ::testing::ValuesIn(kServiceFaults),
                         [](const ::testing::TestParamInfo<ServiceFaultCase>& i) { return std::string(i.param.name); });

// ---- the workload cluster ----

struct WorkloadFaultCase {
  const char* name;
  int code;  // what every request to the workload cluster gets while the fault holds
};

class WorkloadFaultTest : public FaultTest, public ::testing::WithParamInterface<WorkloadFaultCase> {};

// Mid-attach (the record exists, the agent is being installed) the workload cluster stops
// answering, or stops accepting the kubeconfig's token; once it recovers the attach finishes with
// the record made before the fault.
TEST_P(WorkloadFaultTest, MidAttachThenRecovers) {
  StartAttached({.workloadClusters = 2, .agentDelayMs = 1500});
  if (HasFatalFailure()) return;
  w().Cluster("team-a", "c1", 1, true);
  ASSERT_TRUE(w().WaitFor([&] { return !Uid("c1").empty(); }, 20s)) << w().ManagerLogs();
  const std::string uid1 = Uid("c1");
  const int64_t faultAt = World::NowMs();
  json fault = {{"failNext", {{"resource", "*"}, {"count", 1000000}, {"code", GetParam().code}}}};
  auto [rc, out] = WorkloadFault(1, fault.dump());
  ASSERT_EQ(rc, 0) << out;

  EXPECT_FALSE(w().WaitFor([&] { return w().Manager().Exited(); }, Hold())) << w().ManagerLogs();
  auto [rc2, out2] = WorkloadFault(1, json{{"failNext", {{"resource", "*"}, {"count", 0}, {"code", 500}}}}.dump());
  ASSERT_EQ(rc2, 0) << out2;

  World::Invariants inv;
  inv.baseline = baseline_;
  inv.eligible = {{"team-a", "c0"}, {"team-a", "c1"}};
  inv.limit = 2 * Hold() + 30s;
  w().CheckInvariants(inv);
  // The failures were the workload cluster's: the service was not asked to start over.
  EXPECT_EQ(Uid("c1"), uid1) << "attached again instead of finishing";
  auto writes = w().WritesByCluster(faultAt);
  EXPECT_EQ(writes.count("c1"), 0u) << json(writes).dump();
  ExpectQuietResyncs();
}

INSTANTIATE_TEST_SUITE_P(Workload, WorkloadFaultTest,
                         ::testing::Values(WorkloadFaultCase{"Unreachable503", 503},
                                           WorkloadFaultCase{"TokenRevoked401", 401}),
                         [](const ::testing::TestParamInfo<WorkloadFaultCase>& i) { return std::string(i.param.name); });

// The kubeconfig Secret is replaced by another valid kubeconfig of the same cluster (new user and
// context names, as a credential rotation writes it), mid-attach and once attached: the attach
// finishes on the new credentials and nothing starts over.
TEST_F(FaultTest, KubeconfigSecretRotated) {
  StartAttached({.workloadClusters = 2, .agentDelayMs = 1000});
  if (HasFatalFailure()) return;
  auto rotated = [&](int index) {
    std::string text = ReadFile(w().dir() / ("wc-" + std::to_string(index) + ".kubeconfig"));
    std::string user = "wc-" + std::to_string(index) + "-admin";
    const std::string renamed = "rotated-" + user;
    for (size_t at = text.find(user); at != std::string::npos; at = text.find(user, at + renamed.size())) {
      text.replace(at, user.size(), renamed);
    }
    return text;
  };
  auto rotate = [&](const std::string& name, int index) {
    w().Patch("v1", "Secret", "team-a", name + "-kubeconfig",
              {{"data", {{"value", net::Base64Encode(rotated(index))}}}});
  };
  const std::string uid0 = Uid("c0");
  w().Cluster("team-a", "c1", 1, true);
  ASSERT_TRUE(w().WaitFor([&] { return !Uid("c1").empty(); }, 20s)) << w().ManagerLogs();
  const std::string uid1 = Uid("c1");
  const int64_t rotatedAt = World::NowMs();
  rotate("c1", 1);
  rotate("c0", 0);

  World::Invariants inv;
  inv.baseline = baseline_;
  inv.eligible = {{"team-a", "c0"}, {"team-a", "c1"}};
  w().CheckInvariants(inv);
  EXPECT_EQ(Uid("c0"), uid0);
  EXPECT_EQ(Uid("c1"), uid1);
  EXPECT_TRUE(w().WritesByCluster(rotatedAt).empty()) << json(w().WritesByCluster(rotatedAt)).dump();
  ExpectQuietResyncs();
}

// kapp-controller cannot fetch the agent's repository (ReconcileFailed) while a cluster is being
// attached by package; once the repository is reachable again the attach finishes.
TEST_F(FaultTest, KappReconcileFailedThenRecovers) {
  StartAttached({.workloadClusters = 2, .kappAll = true}, {}, /*package=*/true);
  if (HasFatalFailure()) return;
  w().Kapp(1, {{"failRepoUrls", {kRepo}}});
  const int64_t faultAt = World::NowMs();
  w().Cluster("team-a", "c1", 1, true);
  ASSERT_TRUE(w().WaitFor(
      [&] {
        json repo = w().WorkloadObject(1, "packaging.carvel.dev/v1alpha1", "PackageRepository",
                                       "zandor-system-kelmar", "qarn-agent-repo");
        return repo.is_object() && repo.value("status", json::object()).value("friendlyDescription", "").find(
                                       "Reconcile failed") != std::string::npos;
      },
      30s))
      << w().ManagerLogs();
  EXPECT_FALSE(w().WaitFor([&] { return w().Manager().Exited(); }, Hold())) << w().ManagerLogs();
  EXPECT_NE(Phase("c1"), "READY");
  w().Kapp(1, {{"failRepoUrls", json::array()}});

  World::Invariants inv;
  inv.baseline = baseline_;
  inv.eligible = {{"team-a", "c0"}, {"team-a", "c1"}};
  inv.limit = 2 * Hold() + 30s;
  w().CheckInvariants(inv);
  auto writes = w().WritesByCluster(faultAt);
  EXPECT_LE(writes["c1"], 1) << json(writes).dump();
  ExpectQuietResyncs();
}

// ---- the supervisor's API server ----

// The supervisor resets every connection for a while and forgets the versions seen before (410
// when a watch resumes); a cluster made just before is found once it answers again. Nothing is
// missed and nothing is acted on twice.
TEST_F(FaultTest, ApiServerOutageThenWatchesResumeWith410) {
  StartAttached({.workloadClusters = 2});
  if (HasFatalFailure()) return;
  const std::string uid0 = Uid("c0");
  const int64_t faultAt = World::NowMs();
  w().Cluster("team-a", "c1", 1, true);
  fs::path file = w().dir() / "outage.json";
  const double seconds = std::chrono::duration<double>(Hold()).count();
  std::ofstream(file) << json{{"outage", {{"seconds", seconds}, {"expireWatchHistory", true}}}}.dump();
  auto [rc, out] = Shell("kubectl --kubeconfig " + (w().dir() / "supervisor.kubeconfig").string() +
                         " create --raw /sim/v1/faults -f " + file.string());
  ASSERT_EQ(rc, 0) << out;
  EXPECT_FALSE(w().WaitFor([&] { return w().Manager().Exited(); }, Hold() + 1s)) << w().ManagerLogs();

  World::Invariants inv;
  inv.baseline = baseline_;
  inv.eligible = {{"team-a", "c0"}, {"team-a", "c1"}};
  inv.limit = 2 * Hold() + 40s;
  w().CheckInvariants(inv);
  EXPECT_EQ(Uid("c0"), uid0) << "c0 was attached again";
  auto writes = w().WritesByCluster(faultAt);
  EXPECT_EQ(writes["c1"], 1) << json(writes).dump();
  EXPECT_EQ(writes.count("c0"), 0u) << json(writes).dump();
  ExpectQuietResyncs();
}

// The world's process is killed and served again from its directory (same port and CA, all state
// lost, as an API server without etcd and a fresh service): once Cluster API and the operator have
// made their objects again the manager, which lived on, finds them and attaches the cluster to the
// new service exactly once.
TEST_F(FaultTest, ApiServerKilledAndRestartedInPlace) {
  StartAttached({.workloadClusters = 1});
  if (HasFatalFailure()) return;
  w().RestartSim();
  if (HasFatalFailure()) return;
  EXPECT_FALSE(w().WaitFor([&] { return w().Manager().Exited(); }, Hold())) << w().ManagerLogs();
  w().Namespace("team-a", "org-1", "project-1");
  w().Cluster("team-a", "c0", 0, true);
  w().Configure();

  World::Invariants inv;
  inv.baseline = baseline_;
  inv.eligible = {{"team-a", "c0"}};
  inv.limit = 60s;
  w().CheckInvariants(inv);
  EXPECT_EQ(w().WritesByCluster()["c0"], 1) << json(w().WritesByCluster()).dump();
  ExpectQuietResyncs();
}

// ---- bad input to the fault surfaces ----

// A malformed fault request is refused with a 400 that says what is wrong, and sets nothing: the
// world keeps serving as before.
TEST_F(FaultTest, MalformedFaultRequestsAreRefused) {
  w().Start({.workloadClusters = 1});
  struct Row {
    const char* name;
    std::string body;
    const char* says;  // part of the refusal's message
  };
  const Row service[] = {
      {"not an object", "[1]", "JSON object"},
      {"not JSON", "{\"endpoint\":", "JSON object"},
      {"no endpoint", R"({"status": 500})", "endpoint"},
      {"ingest: unknown field", R"({"code": 14, "closeStream": true, "x": 1})", "unknown field"},
      {"ingest: code out of range", R"({"code": 99})", "code"},
      {"ingest: nothing to do", R"({"closeStream": false})", "needs closeStream or code"},
      {"unknown endpoint", R"({"endpoint": "get-clusters", "status": 500})", "endpoint must be one of"},
      {"misspelt field", R"({"endpoint": "get-cluster", "statuz": 500})", "unknown field"},
      {"status as text", R"({"endpoint": "get-cluster", "status": "500"})", "status"},
      {"status out of range", R"({"endpoint": "get-cluster", "status": 1000})", "status"},
      {"negative latency", R"({"endpoint": "get-cluster", "latencyMs": -5})", "latencyMs"},
      {"hang as text", R"({"endpoint": "get-cluster", "hang": "yes"})", "hang"},
      {"body not text", R"({"endpoint": "get-cluster", "body": {"a": 1}})", "body"},
      {"zero times", R"({"endpoint": "get-cluster", "status": 500, "times": 0})", "times"},
      {"fractional times", R"({"endpoint": "get-cluster", "status": 500, "times": 1.5})", "times"},
  };
  std::string host = World::Trim(ReadFile(w().dir() / "service/host"));
  std::string admin = World::Trim(ReadFile(w().dir() / "service/admin-token"));
  for (const auto& row : service) {
    SCOPED_TRACE(row.name);
    fs::path file = w().dir() / "bad-fault.json";
    std::ofstream(file) << row.body;
    // curl reads the admin token from a file so it never appears on a command line.
    fs::path hdr = w().dir() / "admin-header";
    std::ofstream(hdr) << "X-Sim-Admin-Token: " << admin << "\n";
    auto [rc, out] = Shell("curl -s -o - -w ' %{http_code}' --cacert " + (w().dir() / "service/ca.pem").string() +
                           " -H @" + hdr.string() + " -H 'Content-Type: application/json' --data-binary @" +
                           file.string() + " https://" + host +
                           (std::string(row.name).rfind("ingest:", 0) == 0 ? "/_sim/ingest-faults" : "/_sim/faults"));
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(" 400"), std::string::npos) << out;
    EXPECT_NE(out.find(row.says), std::string::npos) << out;
  }
  // The surface still takes a well-formed fault.
  EXPECT_TRUE(w().Admin("POST", "/_sim/faults", {{"endpoint", "get-cluster"}, {"status", 503}, {"times", 1}}).ok());
  EXPECT_TRUE(w().Admin("DELETE", "/_sim/faults").ok());
}

// The same for a workload cluster's fault endpoint.
TEST_F(FaultTest, MalformedEmulatorFaultRequestsAreRefused) {
  w().Start({.workloadClusters = 1});
  struct Row {
    const char* name;
    std::string body;
    const char* says;
  };
  const Row emulator[] = {
      {"not an object", "[1]", "JSON"},
      {"dropWatches as text", R"({"dropWatches": "yes"})", "dropWatches"},
      {"failNext without resource", R"({"failNext": {"count": 1, "code": 500}})", "resource"},
      {"failNext count as text", R"({"failNext": {"resource": "*", "count": "3", "code": 500}})", "count"},
      {"failNext code out of range", R"({"failNext": {"resource": "*", "count": 1, "code": 7}})", "code"},
      {"negative latency", R"({"latencyMs": -1})", "latencyMs"},
      {"latency as text", R"({"latencyMs": "200"})", "latencyMs"},
      {"misspelt field", R"({"latency": 200})", "unknown field"},
      {"outage too long", R"({"outage": {"seconds": 7200}})", "seconds"},
  };
  for (const auto& row : emulator) {
    SCOPED_TRACE(row.name);
    auto [rc, out] = WorkloadFault(0, row.body);
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find("BadRequest"), std::string::npos) << out;
    EXPECT_NE(out.find(row.says), std::string::npos) << out;
  }
  // Nothing was set: the workload cluster answers as before.
  json list = {{"apiVersion", "v1"}, {"kind", "NamespaceList"}};
  EXPECT_TRUE(w().Workload(0).List(World::Bg(), &list).ok());
}

}  // namespace
}  // namespace e2e
