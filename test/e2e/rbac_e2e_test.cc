// deploy/'s RBAC is what the manager needs, no less and no more: one short run of the manager as
// deploy/'s service account goes through every kind of request it makes (start-up, an attach
// through the proxy, a registry entry, Events created and repeated, a metrics scrape, an
// exclusion detach, the Lease renewed), and it passes under deploy/'s rules as they are but
// fails, visibly, with any single verb taken away.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "test/e2e/world.h"

namespace e2e {
namespace {

// 30 s requeue -> 150 ms, 15 min resync -> 4.5 s, 60 s poll -> 300 ms.
constexpr char kTimeScale[] = "0.005";
constexpr int kProxyPort = 18443;
constexpr char kManagerRole[] = "auto-attach-manager";
constexpr char kLease[] = "orvex-auto-attach-leader-lock";
constexpr char kFailedEvents[] = R"(auto_attach_kubernetes_events_total{result="failed"})";

// The run's steps in order; the run stops at the first one that does not happen in time.
enum class Step { kNone, kStart, kConfigure, kAttach, kRegistryEntry, kEvents, kMetrics, kEventRepeat, kDetach, kLeaseRenewed };

const char* Name(Step s) {
  switch (s) {
    case Step::kNone: return "none (every step passed)";
    case Step::kStart: return "start (caches synced, the Lease held)";
    case Step::kConfigure: return "configure (a configuration pass completes, a Cluster is looked at)";
    case Step::kAttach: return "attach (READY, through the proxy)";
    case Step::kRegistryEntry: return "registry entry (a new entry is seen)";
    case Step::kEvents: return "events (Events on the Cluster)";
    case Step::kMetrics: return "metrics (a scrape with a reader's token)";
    case Step::kEventRepeat: return "event repeat (a repeated Event counts up)";
    case Step::kDetach: return "detach (excluded, the record goes)";
    case Step::kLeaseRenewed: return "lease renewed";
  }
  return "?";
}

struct RunResult {
  Step failed = Step::kNone;
  std::string logs;  // the manager's log, with JSON's \" read as "
  double failedEvents = -1;  // from a scrape after the run; -1: the scrape was refused
};

// One verb of one of the manager's rules, the first step that fails without it, and how the
// refusal shows: as the manager logs the API server's 403, or (Events are counted, not logged)
// in the recorder's failure count.
struct Removal {
  int row;  // the rule's row in deploy/README.md (the ClusterRole's rules first, then the Role's)
  const char* role;
  const char* apiGroup;
  const char* resource;
  const char* verb;
  Step fails;
  const char* logged;  // nullptr: shown by kFailedEvents instead
};

const Removal kRemovals[] = {
    {1, "ClusterRole", "cluster.x-k8s.io", "clusters", "list", Step::kStart, R"(cannot list resource "clusters")"},
    {1, "ClusterRole", "cluster.x-k8s.io", "clusters", "watch", Step::kConfigure, R"(cannot watch resource "clusters")"},
    {2, "ClusterRole", "", "namespaces", "list", Step::kConfigure, R"(cannot list resource "namespaces")"},
    {2, "ClusterRole", "", "namespaces", "watch", Step::kAttach, R"(cannot watch resource "namespaces")"},
    {3, "ClusterRole", "", "secrets", "get", Step::kStart, R"(cannot get resource "secrets")"},
    {3, "ClusterRole", "", "secrets", "list", Step::kStart, R"(cannot list resource "secrets")"},
    {3, "ClusterRole", "", "secrets", "watch", Step::kConfigure, R"(cannot watch resource "secrets")"},
    {4, "ClusterRole", "", "services", "list", Step::kStart, R"(cannot list resource "services")"},
    {4, "ClusterRole", "", "services", "watch", Step::kAttach, R"(cannot watch resource "services")"},
    {5, "ClusterRole", "containerregistry.zandor.com", "clusterdomainresolutionentries", "list", Step::kStart,
     R"(cannot list resource "clusterdomainresolutionentries")"},
    {5, "ClusterRole", "containerregistry.zandor.com", "clusterdomainresolutionentries", "watch", Step::kRegistryEntry,
     R"(cannot watch resource "clusterdomainresolutionentries")"},
    {6, "ClusterRole", "", "events", "create", Step::kEvents, nullptr},
    {6, "ClusterRole", "", "events", "patch", Step::kEventRepeat, nullptr},
    {7, "ClusterRole", "authentication.k8s.io", "tokenreviews", "create", Step::kMetrics,
     R"(cannot create resource "tokenreviews")"},
    {8, "ClusterRole", "authorization.k8s.io", "subjectaccessreviews", "create", Step::kMetrics,
     R"(cannot create resource "subjectaccessreviews")"},
    {9, "Role", "", "configmaps", "get", Step::kStart, R"(cannot get resource "configmaps")"},
    {10, "Role", "", "configmaps", "create", Step::kStart, R"(cannot create resource "configmaps")"},
    {11, "Role", "", "secrets", "create", Step::kStart, R"(cannot create resource "secrets")"},
    {12, "Role", "", "configmaps", "list", Step::kStart, R"(cannot list resource "configmaps")"},
    {12, "Role", "", "configmaps", "watch", Step::kConfigure, R"(cannot watch resource "configmaps")"},
    {13, "Role", "coordination.k8s.io", "leases", "get", Step::kStart, R"(cannot get resource "leases")"},
    {13, "Role", "coordination.k8s.io", "leases", "update", Step::kLeaseRenewed, R"(cannot update resource "leases")"},
    {14, "Role", "coordination.k8s.io", "leases", "create", Step::kStart, R"(cannot create resource "leases")"},
};

void PrintTo(const Removal& r, std::ostream* os) {
  *os << "[" << r.row << "] " << r.role << " " << r.resource << " " << r.verb;
}

// The rules of the manager's ClusterRole, then of its Role, numbered as deploy/README.md does.
struct NumberedRule {
  int row;
  std::string role;
  json* rules;  // the role's list
  size_t index;
  json& rule() const { return (*rules)[index]; }
};
std::vector<NumberedRule> ManagerRules(std::vector<json>& objects) {
  std::vector<NumberedRule> out;
  for (const char* role : {"ClusterRole", "Role"}) {
    for (auto& o : objects) {
      if (o.value("kind", "") != role || o["metadata"].value("name", "") != kManagerRole) continue;
      for (size_t i = 0; i < o["rules"].size(); ++i) out.push_back({static_cast<int>(out.size()) + 1, role, &o["rules"], i});
    }
  }
  return out;
}

// deploy/'s objects with `r.verb` taken out of its rule (the rule goes when it was the last verb).
std::function<void(std::vector<json>&)> Without(const Removal& r) {
  return [r](std::vector<json>& objects) {
    for (const auto& n : ManagerRules(objects)) {
      if (n.row != r.row || n.role != r.role) continue;
      json& verbs = n.rule()["verbs"];
      auto verb = std::find(verbs.begin(), verbs.end(), json(r.verb));
      if (verb == verbs.end()) continue;
      verbs.erase(verb);
      if (verbs.empty()) n.rules->erase(n.index);
      return;
    }
    ADD_FAILURE() << "no rule [" << r.row << "] with verb " << r.verb << " in deploy/";
  };
}

class DeployRbacTest : public ::testing::Test {
 protected:
  void SetUp() override { world_ = std::make_unique<World>(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
  void TearDown() override { world_.reset(); }
  World& w() { return *world_; }

  // The world as an operator leaves it before the manager's first start: deploy/ applied (after
  // `edit`), the registry's resource type served, a monitoring account bound to deploy/'s metrics
  // reader role. The manager's ConfigMap, Secret and Lease do not exist yet: it makes them.
  void Prepare(std::function<void(std::vector<json>&)> edit) {
    w().Start({.workloadClusters = 1, .agentDelayMs = 100, .proxyPort = kProxyPort, .deployRbac = true,
               .editDeploy = std::move(edit)});
    if (HasFatalFailure()) return;
    w().Create({{"apiVersion", "apiextensions.k8s.io/v1"},
                {"kind", "CustomResourceDefinition"},
                {"metadata", {{"name", "clusterdomainresolutionentries.containerregistry.zandor.com"}}},
                {"spec",
                 {{"group", "containerregistry.zandor.com"},
                  {"scope", "Namespaced"},
                  {"names",
                   {{"plural", "clusterdomainresolutionentries"},
                    {"singular", "clusterdomainresolutionentry"},
                    {"kind", "ClusterDomainResolutionEntry"},
                    {"listKind", "ClusterDomainResolutionEntryList"}}},
                  {"versions",
                   {{{"name", "v1alpha1"},
                     {"served", true},
                     {"storage", true},
                     {"schema", {{"openAPIV3Schema", {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}}}}}}}});
    w().Create({{"apiVersion", "v1"},
                {"kind", "ServiceAccount"},
                {"metadata", {{"name", "scraper"}, {"namespace", "default"}}}});
    w().Create({{"apiVersion", "rbac.authorization.k8s.io/v1"},
                {"kind", "ClusterRoleBinding"},
                {"metadata", {{"name", "scraper"}}},
                {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "ClusterRole"}, {"name", "auto-attach-metrics-reader"}}},
                {"subjects", {{{"kind", "ServiceAccount"}, {"name", "scraper"}, {"namespace", "default"}}}}});
    scraperToken_ = World::Run(std::string(ATTACH_SIM_BIN) + " token --dir " + w().dir().string() +
                               " --service-account default/scraper");
    ASSERT_FALSE(scraperToken_.empty());
  }

  std::string Scrape() {
    return w().Curl("-k -H 'Authorization: Bearer " + scraperToken_ + "' https://127.0.0.1:8443/metrics");
  }
  std::string Phase() { return World::Phase(w().Record("team-a", "c0")); }
  json LeaseSpec() {
    auto lease = w().Get("coordination.k8s.io/v1", "Lease", World::kPodNamespace, kLease);
    return lease.ok() && (*lease)["spec"].is_object() ? (*lease)["spec"] : json::object();
  }
  // The Cluster's Events (reason -> highest count).
  std::map<std::string, int> Events() {
    json list = {{"apiVersion", "v1"}, {"kind", "EventList"}};
    std::map<std::string, int> out;
    if (!w().Supervisor().List(World::Bg(), &list, {.namespace_ = "team-a"}).ok()) return out;
    for (const auto& e : list["items"]) {
      if (e["involvedObject"].value("name", "") != "c0") continue;
      int& n = out[e.value("reason", "")];
      n = std::max(n, e.value("count", 1));
    }
    return out;
  }

  // The manager's run; every step waits at most `limit` (the manager ending early fails it at once).
  RunResult RunManager() {
    auto& mgr = w().StartManager(kTimeScale);
    RunResult result;
    auto step = [&](Step s, std::chrono::milliseconds limit, const std::function<bool()>& done) {
      if (result.failed != Step::kNone) return;
      bool ok = w().WaitFor([&] { return mgr.Exited() || done(); }, limit) && !mgr.Exited();
      if (!ok) result.failed = s;
    };

    std::string firstRenew;
    step(Step::kStart, 10s, [&] {
      json lease = LeaseSpec();
      firstRenew = lease.value("renewTime", "");
      return !lease.value("holderIdentity", "").empty() && w().Curl("http://127.0.0.1:8081/readyz") == "200 ok";
    });

    // What the operator and Cluster API do once it runs: every object the manager must notice
    // appears after its caches were filled, and team-a gets its labels only once the manager has
    // read it without them.
    if (result.failed == Step::kNone) {
      w().Namespace("team-a", std::nullopt, std::nullopt);
      w().Namespace("proxy", std::nullopt, std::nullopt);
      json svc = w().Create(
          {{"apiVersion", "v1"},
           {"kind", "Service"},
           {"metadata", {{"name", "kelmar-proxy"}, {"namespace", "proxy"}, {"labels", {{"mgmt-proxy.kelmar.pellion.com", ""}}}}},
           {"spec", {{"type", "LoadBalancer"}, {"ports", {{{"name", "workload-cluster-kelmar"}, {"port", kProxyPort}}}}}}});
      svc["status"] = {{"loadBalancer", {{"ingress", {{{"ip", "127.0.0.1"}}}}}}};
      EXPECT_TRUE(w().Supervisor().UpdateStatus(World::Bg(), &svc).ok());
      w().Cluster("team-a", "c0", 0, /*ready=*/true);
      w().Configure();
    }
    step(Step::kConfigure, 10s, [&] {
      return !w().Lines("send event to trigger cluster controller").empty() &&
             !w().Lines("failed to get orgID and projectID from namespace annotations").empty();
    });
    if (result.failed == Step::kNone) {
      w().Patch("v1", "Namespace", "", "team-a",
                {{"metadata",
                  {{"labels", {{"zandor-system-nolvar/organization-id", "org-1"}, {"zandor-system-nolvar/project-id", "project-1"}}}}}});
    }
    step(Step::kAttach, 20s, [&] {
      auto proxied = w().Admin("GET", "/_sim/proxy");
      return Phase() == "READY" && proxied.ok() && (*proxied).value("connections", 0) > 0;
    });

    if (result.failed == Step::kNone) {
      w().Create({{"apiVersion", "containerregistry.zandor.com/v1alpha1"},
                  {"kind", "ClusterDomainResolutionEntry"},
                  {"metadata",
                   {{"name", "harbor"}, {"namespace", "team-a"}, {"labels", {{"registry.supervisor.zandor.com/name", "regional-harbor"}}}}}});
    }
    step(Step::kRegistryEntry, 10s, [&] { return !w().Lines("ClusterDomainResolutionEntries found").empty(); });
    step(Step::kEvents, 10s, [&] {
      auto events = Events();
      return events.count("RecordCreated") && events.count("ManifestApplied") && events.count("Attached");
    });
    step(Step::kMetrics, 10s, [&] { return Scrape().starts_with("200 "); });

    // The service's feature flags fail while c0 is excluded: the same warning again and again.
    if (result.failed == Step::kNone) {
      w().MustAdmin("POST", "/_sim/faults", {{"endpoint", "features"}, {"status", 500}});
      w().Configure({{"exclusions", "- namespace: team-a\n  clusterName: c0\n"}});
    }
    step(Step::kEventRepeat, 10s, [&] { return Events()["FeatureFlagsUnavailable"] >= 2; });
    if (result.failed == Step::kNone) {
      EXPECT_TRUE(w().Admin("DELETE", "/_sim/faults").ok());
    }
    step(Step::kDetach, 20s, [&] { return w().Record("team-a", "c0").is_null(); });
    step(Step::kLeaseRenewed, 10s, [&] { return LeaseSpec().value("renewTime", "") != firstRenew; });

    std::string scraped = Scrape();
    if (scraped.starts_with("200 ")) result.failedEvents = ParseMetrics(scraped.substr(4))[kFailedEvents];
    result.logs = w().ManagerLogs();
    for (size_t at = 0; (at = result.logs.find("\\\"", at)) != std::string::npos;) result.logs.replace(at, 2, "\"");
    return result;
  }

  std::unique_ptr<World> world_;
  std::string scraperToken_;
};

TEST_F(DeployRbacTest, EveryStepPassesUnderDeploysRulesAndNothingIsRefused) {
  Prepare(nullptr);
  ASSERT_FALSE(HasFatalFailure());
  RunResult r = RunManager();
  EXPECT_EQ(r.failed, Step::kNone) << Name(r.failed) << "\n" << r.logs;
  EXPECT_EQ(r.logs.find("forbidden"), std::string::npos) << r.logs;
  EXPECT_EQ(r.failedEvents, 0);
  EXPECT_EQ(r.logs.find(w().ManagerToken()), std::string::npos) << "the manager's token logged";
}

// The table names every verb the manager's rules grant, each once, under the row deploy/README.md
// gives its rule: a rule added to deploy/ without a removal case here fails. (Each rule names one
// API group and one resource, as deploy/ writes them, so that a verb is one request kind.)
TEST(DeployRbac, EveryVerbOfTheManagersRulesHasARemovalCase) {
  auto objects = World::RenderDeploy();
  ASSERT_TRUE(objects.ok()) << objects.status();
  using Key = std::tuple<int, std::string, std::string, std::string, std::string>;
  std::set<Key> granted, tested;
  for (const auto& n : ManagerRules(*objects)) {
    const json& rule = n.rule();
    ASSERT_EQ(rule["apiGroups"].size(), 1u) << rule.dump();
    ASSERT_EQ(rule["resources"].size(), 1u) << rule.dump();
    for (const auto& verb : rule["verbs"]) granted.insert({n.row, n.role, rule["apiGroups"][0], rule["resources"][0], verb});
  }
  for (const auto& r : kRemovals) EXPECT_TRUE(tested.insert({r.row, r.role, r.apiGroup, r.resource, r.verb}).second);
  EXPECT_EQ(granted, tested);
}

class RuleRemovalTest : public DeployRbacTest, public ::testing::WithParamInterface<Removal> {};

TEST_P(RuleRemovalTest, FailsVisiblyWithoutIt) {
  const Removal& r = GetParam();
  Prepare(Without(r));
  ASSERT_FALSE(HasFatalFailure());
  RunResult result = RunManager();
  EXPECT_EQ(Name(result.failed), std::string(Name(r.fails))) << result.logs;
  if (r.logged != nullptr) {
    EXPECT_NE(result.logs.find(r.logged), std::string::npos) << r.logged << " not in\n" << result.logs;
  } else {
    EXPECT_GT(result.failedEvents, 0) << "the Event writes refused are counted";
  }
}

INSTANTIATE_TEST_SUITE_P(EachVerb, RuleRemovalTest, ::testing::ValuesIn(kRemovals),
                         [](const ::testing::TestParamInfo<Removal>& info) {
                           std::string name = "r" + std::to_string(info.param.row) + "_" + info.param.resource + "_" +
                                              info.param.verb;
                           return name;
                         });

}  // namespace
}  // namespace e2e
