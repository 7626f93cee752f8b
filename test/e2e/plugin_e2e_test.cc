// `kubectl auto-attach`, found by kubectl's own plugin discovery (the binary on the PATH), against
// the simulated world; and its plan held to what the real manager then does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <set>

#include "test/e2e/world.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using e2e::ReadFile;
using e2e::World;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Passed to StartManager by the two tests that run a manager; the first test starts none.
constexpr char kTimeScale[] = "0.01";

// The result of one plugin run, with both streams copied out of their files so that a later run
// cannot change an earlier result. An exit of -1 means the command did not end by a normal exit.
struct Ran {
  int exit = -1;
  std::string out;
  std::string err;
};

// Gives each test its own World and a folder that puts the plugin on the PATH. Kubectl runs the
// plugin and Manifest writes its input files, both inside the world's folder, so a test must go
// through SetUp before using either.
class PluginE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_unique<World>(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // kubectl finds plugins on the PATH: a folder holding only ours comes first.
    bin_ = world_->dir() / "bin";
    fs::create_directories(bin_);
    // kubectl splits plugin file names at dashes into subcommands and reads an underscore as a
    // dash within one word, so `kubectl auto-attach` resolves to kubectl-auto_attach. With a dash
    // here the name would mean `kubectl auto attach`.
    fs::create_symlink(PLUGIN_BIN, bin_ / "kubectl-auto_attach");
  }
  void TearDown() override { world_.reset(); }
  World& w() { return *world_; }

  // `kubectl auto-attach ARGS` as a user runs it, with the supervisor's kubeconfig.
  Ran Kubectl(const std::string& args, fs::path kubeconfig = {}) {
    // Passing another kubeconfig runs the same command as another identity; the reader-role test
    // does so with its operator account.
    if (kubeconfig.empty()) kubeconfig = w().dir() / "supervisor.kubeconfig";
    // Each call overwrites these two files, so calls within a world must run one after another.
    fs::path out = w().dir() / "plugin.out", err = w().dir() / "plugin.err";
    // The string goes through a shell: $PATH expands there, and args is left unquoted so that
    // "plan -f x" splits into separate words. Both variables are set for this one command and
    // leave the test's own environment alone.
    std::string cmd = "PATH=" + bin_.string() + ":$PATH KUBECONFIG=" + kubeconfig.string() +
                      " kubectl auto-attach " + args + " >" + out.string() + " 2>" + err.string();
    int status = std::system(cmd.c_str());
    // std::system returns a wait status, not an exit code: a plugin that exits with 2 gives 512 on
    // Linux, from which WEXITSTATUS takes 2. The files are complete by now because system waits
    // for the shell to end.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
  }
  fs::path Manifest(const std::string& name, const std::string& yaml) {
    fs::path p = w().dir() / name;
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the path is returned to a caller that hands it to another process.
    std::ofstream(p) << yaml;
    return p;
  }
  // extra lands inside `data:`, after the hostname, so it has to bring its own two-space indent
  // and final newline, as in "  exclusions: |\n    - namespace: team-a\n".
  static std::string ConfigMapYaml(const std::string& host, const std::string& extra = "") {
    return "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: auto-attach-config\n  namespace: auto-attach\n"
           "data:\n  hostname: " + host + "\n" + extra;
  }
  // Trimmed because the value is spliced into a line of YAML. The tests call it after Start.
  std::string Host() { return World::Trim(ReadFile(w().dir() / "service/host")); }

  std::unique_ptr<World> world_;
  fs::path bin_;
};

// Runs a table of commands against a world without a manager, which is why the lease has no holder
// and why the plan is judged from the clusters and configuration alone. The forged Event comes
// after the table, and the check for requests comes last so that it covers all the runs before it.
TEST_F(PluginE2ETest, StatusAndPlanThroughKubectlsPluginDiscovery) {
  w().Start({.workloadClusters = 2});
  w().Namespace("team-a", "org-1", "project-1");
  // Without organisation and project the namespace makes its cluster ineligible, which gives the
  // status table its second kind of "no".
  w().Namespace("lab", std::nullopt, std::nullopt);
  w().Cluster("team-a", "web", 0, true);
  w().Cluster("team-a", "db", 1, true);
  // The last argument is the cluster's readiness: false here shows up as READY False and "no (not
  // ready)".
  w().Cluster("team-a", "new", 0, false);
  w().Cluster("lab", "x", 1, true);
  w().Configure();
  const std::string host = Host();
  const fs::path same = Manifest("same.yaml", ConfigMapYaml(host));
  // Excludes db by name, so web stays eligible. The clusters new and lab/x were ineligible already
  // and do not count as changes, which leaves exactly one cluster to detach.
  const fs::path excludeDb = Manifest("exclude-db.yaml", ConfigMapYaml(host, "  exclusions: |\n    - namespace: team-a\n      clusterName: db\n"));
  const fs::path noHost = Manifest("no-host.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: auto-attach-config\n"
                                                   "data:\n  inclusions: \"- namespace: team-a\"\n");
  // The inclusions parse as YAML but hold a mapping where a list is expected, so the failure comes
  // from reading the list and not from reading the manifest.
  const fs::path badList = Manifest("bad-list.yaml", ConfigMapYaml(host, "  inclusions: \"namespace: team-a\"\n"));
  // The bracket is never closed, so the manifest itself fails to parse and the error carries the
  // file's name.
  const fs::path notYaml = Manifest("not-yaml.yaml", "apiVersion: v1\nkind: [ConfigMap\n");

  struct Case {
    std::string args;
    // The table pins the plugin's codes: 0 for success or a plan without changes, 2 for a plan
    // that would detach something, 1 for an error.
    int exit;
    std::vector<std::string> out;  // substrings of standard output
    // Empty means standard error is not checked, not that it must be empty.
    std::string err;               // substring of standard error
  };
  // Column spacing and line breaks are part of the expected text. The "\n\n" before "1 cluster
  // would be detached" also holds the summary to a paragraph of its own, in the singular.
  const std::vector<Case> cases = {
      {"status", 0,
       {"Lease holder: none (no replica holds the lease)\nConfiguration: complete\n",
        "NAMESPACE   NAME   READY   ELIGIBLE", "team-a      web    True    yes",
        "team-a      new    False   no (not ready)", "lab         x      True    no (namespace without organisation/project labels)"},
       ""},
      {"status -n team-a -o json", 0, {R"("namespace": "team-a")", R"("why": "not ready")"}, ""},
      {"status --namespace=lab -o yaml", 0, {"why: namespace without organisation/project labels"}, ""},
      {"plan -f " + same.string(), 0, {"No cluster would change."}, ""},
      {"plan -f " + excludeDb.string(), 2,
       {"not eligible (excluded)", "would detach gracefully", "\n\n1 cluster would be detached: team-a/db\n"},
       ""},
      {"plan -f " + noHost.string(), 1, {}, "missing hostname"},
      {"plan -f " + badList.string(), 1, {}, "failed to unmarshal inclusions from config map: "},
      {"plan -f " + notYaml.string(), 1, {}, "not-yaml.yaml: "},
      {"plan", 1, {}, "plan needs the ConfigMap manifest"},
      {"status -o xml", 1, {}, "allowed formats are: json,table,yaml"},
      {"status --bogus", 1, {}, "unknown flag: --bogus"},
      {"status --controller-namespace elsewhere", 0, {"Configuration: incomplete: no ConfigMap"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Ran r = Kubectl(c.args);
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    for (const auto& want : c.out) EXPECT_THAT(r.out, HasSubstr(want));
    if (!c.err.empty()) {
      EXPECT_THAT(r.err, HasSubstr(c.err));
    }
  }
  // An Event anyone in the namespace may write, dressed as the controller's, with escape
  // sequences: they reach the terminal as '?'.
  w().Create({{"apiVersion", "v1"},
              {"kind", "Event"},
              {"metadata", {{"name", "web.forged"}, {"namespace", "team-a"}}},
              {"involvedObject", {{"apiVersion", "cluster.x-k8s.io/v1beta2"}, {"kind", "Cluster"}, {"namespace", "team-a"}, {"name", "web"}}},
              {"reason", "Attached"},
              {"message", "done\x1b]0;owned\x07\x1b[2J"},
              {"type", "Normal"},
              {"source", {{"component", "auto-attach-controller"}}},
              {"lastTimestamp", "2099-01-01T00:00:00Z"}});
  Ran forged = Kubectl("status -n team-a");
  EXPECT_EQ(forged.exit, 0) << forged.err;
  EXPECT_EQ(forged.out.find('\x1b'), std::string::npos) << forged.out;
  // ESC, BEL and the second ESC each become one '?', while the printable rest of the sequences
  // stays: "done", "?]0;owned", "?", "?[2J". The Event's 2099 timestamp puts it later than
  // anything written during the test.
  EXPECT_THAT(forged.out, HasSubstr("done?]0;owned??[2J"));

  // The plugin only reads: nothing it ran reached the service or changed the supervisor.
  EXPECT_TRUE(w().Requests().empty()) << w().Requests().dump();
}

// The plan's claim held to the real manager: it names the clusters an edit would detach, the edit
// is applied, and the manager detaches exactly those and touches nothing else.
TEST_F(PluginE2ETest, ThePlanIsWhatTheManagerThenDoes) {
  // Two namespaces, so that the edit can empty team-a while team-b's cluster serves as the
  // control.
  w().Start({.workloadClusters = 3});
  w().Namespace("team-a", "org-1", "project-1");
  w().Namespace("team-b", "org-1", "project-2");
  w().Cluster("team-a", "web", 0, true);
  w().Cluster("team-a", "db", 1, true);
  w().Cluster("team-b", "api", 2, true);
  w().Configure();
  w().StartManager(kTimeScale);
  // All records must be READY before the edit. A record that had never existed would satisfy the
  // later wait for null at once and prove nothing about detaching.
  for (const char* name : {"web", "db"}) {
    ASSERT_TRUE(w().WaitFor([&] { return World::Phase(w().Record("team-a", name)) == "READY"; }, 30s)) << w().ManagerLogs();
  }
  ASSERT_TRUE(w().WaitFor([&] { return World::Phase(w().Record("team-b", "api")) == "READY"; }, 30s));

  // Events are written behind the work: the status shows Attached once the recorder has.
  Ran status;
  EXPECT_TRUE(w().WaitFor(
      [&] {
        // Stores each attempt outside the lambda, so the assertions after the wait look at the
        // last run.
        status = Kubectl("status");
        // The gaps follow the header widths plus three spaces: "yes" is padded to 11 characters
        // because ELIGIBLE has 8.
        return status.out.find("team-a      web    True    yes        Attached") != std::string::npos;
      },
      20s))
      << status.out << status.err;
  ASSERT_EQ(status.exit, 0) << status.err;
  EXPECT_THAT(status.out, ::testing::ContainsRegex("Lease holder: [^ ]+ \\(renewed [0-9]+s ago\\)"));
  // The service's own view, read with the controller's credentials: every record READY.
  Ran service = Kubectl("status --service");
  ASSERT_EQ(service.exit, 0) << service.err;
  EXPECT_THAT(service.out, ::testing::ContainsRegex("team-a +web +True +yes +READY +HEALTHY +Attached"));
  EXPECT_THAT(service.out, ::testing::ContainsRegex("team-b +api +True +yes +READY +HEALTHY"));

  // An exclusion without a clusterName covers the whole namespace, so both web and db are expected
  // in the plan.
  const std::string edit = "  exclusions: |\n    - namespace: team-a\n";
  const fs::path manifest = Manifest("exclude-team-a.yaml", ConfigMapYaml(Host(), edit));
  Ran plan = Kubectl("plan -f " + manifest.string() + " -o json");
  // A plan with changes exits with 2 in JSON output as well, so 2 is the success case here.
  ASSERT_EQ(plan.exit, 2) << plan.err;
  json doc = json::parse(plan.out);
  std::set<std::string> planned;
  for (const auto& c : doc["clusters"]) {
    // Entries with other change values are tolerated, except attach: adding an exclusion can take
    // eligibility away but cannot grant it.
    if (c["change"] == "detach") planned.insert(c["namespace"].get<std::string>() + "/" + c["name"].get<std::string>());
    EXPECT_NE(c["change"], "attach") << c;
  }
  EXPECT_EQ(planned, (std::set<std::string>{"team-a/db", "team-a/web"}));

  // Taken before the apply, so the writes that follow the edit are counted and those of the
  // initial attaching are left out.
  const int64_t applied = World::NowMs();
  // Applies the very file the plan read, so plan and manager judge the same configuration.
  ASSERT_EQ(std::system(("kubectl --kubeconfig " + (w().dir() / "supervisor.kubeconfig").string() + " apply -f " +
                         manifest.string() + " >/dev/null 2>&1").c_str()),
            0);
  for (const auto& key : planned) {
    // "team-a/db" gives "db". The namespace is fixed in the lookup below because the expected set
    // holds team-a clusters alone.
    const std::string name = key.substr(key.find('/') + 1);
    ASSERT_TRUE(w().WaitFor([&] { return w().Record("team-a", name).is_null(); }, 30s)) << key << w().ManagerLogs();
  }
  // Nothing else: the cluster the plan left alone kept its record and saw no write.
  EXPECT_EQ(World::Phase(w().Record("team-b", "api")), "READY");
  auto writes = w().WritesByCluster(applied);
  // The map is keyed by cluster name without a namespace, which works because api occurs once in
  // this world.
  EXPECT_EQ(writes.count("api"), 0u) << "a write for a cluster the plan did not name";
  EXPECT_EQ(Kubectl("plan -f " + manifest.string()).exit, 0) << "once applied, the same manifest changes nothing";
}

// deploy/'s reader roles are what the plugin needs, no less and no more: an operator bound to them
// alone runs status and plan; each verb taken away fails visibly; none of them writes; and the
// controller's credentials (--service) need the separate service-reader role.
struct ReaderRule {
  const char* kind;  // ClusterRole or Role
  const char* role;
  const char* resource;
  const char* verb;
  const char* command;  // the command that needs it
  const char* refusal;  // what the plugin shows without it
};
// Each row serves twice: its first four fields must match a verb granted by deploy/, and its
// resource picks the rule that the loop at the end removes. A verb added to the roles therefore
// needs a row here. PLAN stands for the manifest's path and is filled in by the test's command
// lambda.
const ReaderRule kReaderRules[] = {
    {"ClusterRole", "auto-attach-plugin-reader", "clusters", "list", "status", R"(cannot list resource "clusters")"},
    {"ClusterRole", "auto-attach-plugin-reader", "namespaces", "list", "plan -f PLAN", R"(cannot list resource "namespaces")"},
    {"ClusterRole", "auto-attach-plugin-reader", "events", "list", "status", R"(cannot list resource "events")"},
    {"Role", "auto-attach-plugin-reader", "configmaps", "get", "plan -f PLAN", R"(cannot get resource "configmaps")"},
    {"Role", "auto-attach-plugin-reader", "leases", "get", "status", R"(cannot get resource "leases")"},
    {"Role", "auto-attach-plugin-service-reader", "secrets", "get", "status --service",
     R"(Service records: not shown: read the controller's Secret: )"},
};

// Compares the rendered roles with the table, binds an operator to the reader roles, then adds the
// service role, and finally removes and restores one rule per row. The bindings stay in place for
// the loop, so a refusal there comes from the edited role.
TEST_F(PluginE2ETest, DeploysReaderRolesAreEnoughAndEachVerbIsNeeded) {
  w().Start({.workloadClusters = 1, .deployRbac = true});
  w().Namespace("team-a", "org-1", "project-1");
  w().Cluster("team-a", "web", 0, true);
  w().Configure();
  w().StartManager(kTimeScale);
  ASSERT_TRUE(w().WaitFor([&] { return World::Phase(w().Record("team-a", "web")) == "READY"; }, 30s)) << w().ManagerLogs();

  // Every verb deploy/ grants the plugin's users reads, and each has its case here.
  auto rendered = World::RenderDeploy();
  ASSERT_TRUE(rendered.ok()) << rendered.status();
  std::set<std::string> granted, cased;
  for (const auto& o : *rendered) {
    const std::string name = o["metadata"].value("name", "");
    // rfind with position 0 matches only at the start, so this is a prefix test.
    if (name.rfind("auto-attach-plugin-", 0) != 0) continue;
    for (const auto& rule : o["rules"]) {
      for (const auto& verb : rule["verbs"]) {
        EXPECT_TRUE(verb == "get" || verb == "list" || verb == "watch") << name << " grants " << verb;
        for (const auto& resource : rule["resources"]) {
          // Gives keys such as "Role/auto-attach-plugin-reader/leases/get". The kind is needed
          // because a ClusterRole and a Role share that name.
          granted.insert(o.value("kind", "") + "/" + name + "/" + resource.get<std::string>() + "/" + verb.get<std::string>());
        }
      }
    }
  }
  for (const auto& r : kReaderRules) cased.insert(std::string(r.kind) + "/" + r.role + "/" + r.resource + "/" + r.verb);
  // Equality fails both ways: on a granted verb without a row and on a row whose verb is no longer
  // granted.
  EXPECT_EQ(granted, cased);

  // An operator bound to the reader roles only.
  w().Create({{"apiVersion", "v1"}, {"kind", "ServiceAccount"}, {"metadata", {{"name", "operator"}, {"namespace", "default"}}}});
  // One subject list shared by the three bindings below, so they all name the same account.
  const json subjects = json::array({{{"kind", "ServiceAccount"}, {"name", "operator"}, {"namespace", "default"}}});
  w().Create({{"apiVersion", "rbac.authorization.k8s.io/v1"},
              {"kind", "ClusterRoleBinding"},
              {"metadata", {{"name", "operator-reads"}}},
              {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "ClusterRole"}, {"name", "auto-attach-plugin-reader"}}},
              {"subjects", subjects}});
  // Configmaps and leases are granted by a namespaced Role, so this binding sits in the
  // controller's namespace and gives nothing elsewhere.
  w().Create({{"apiVersion", "rbac.authorization.k8s.io/v1"},
              {"kind", "RoleBinding"},
              {"metadata", {{"name", "operator-reads"}, {"namespace", World::kPodNamespace}}},
              {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "Role"}, {"name", "auto-attach-plugin-reader"}}},
              {"subjects", subjects}});
  const std::string token = w().TokenFor("default/operator");
  ASSERT_FALSE(token.empty());
  const fs::path operatorConfig = w().KubeconfigFor("operator", token, "operator.kubeconfig");
  const fs::path plan = Manifest("plan.yaml", ConfigMapYaml(Host()));
  auto command = [&](std::string c) {
    // Commands without PLAN pass through unchanged; the search is case-sensitive, so the word
    // "plan" itself is not touched.
    if (auto at = c.find("PLAN"); at != std::string::npos) c.replace(at, 4, plan.string());
    return c;
  };

  Ran status = Kubectl("status", operatorConfig);
  EXPECT_EQ(status.exit, 0) << status.err;
  EXPECT_THAT(status.out, ::testing::ContainsRegex("Lease holder: [^ ]+ \\(renewed"));
  EXPECT_THAT(status.out, ::testing::ContainsRegex("team-a +web +True +yes +[A-Za-z]+"));
  Ran planned = Kubectl(command("plan -f PLAN"), operatorConfig);
  EXPECT_EQ(planned.exit, 0) << planned.out << planned.err;
  Ran withoutSecret = Kubectl("status --service", operatorConfig);
  // A refused Secret does not fail the command: the refusal is printed in the status output and
  // the exit stays 0. This run has to precede the service role's binding.
  EXPECT_EQ(withoutSecret.exit, 0) << withoutSecret.err;
  EXPECT_THAT(withoutSecret.out, HasSubstr("Service records: not shown: read the controller's Secret: "));
  EXPECT_THAT(withoutSecret.out, HasSubstr(R"(cannot get resource "secrets")"));

  w().Create({{"apiVersion", "rbac.authorization.k8s.io/v1"},
              {"kind", "RoleBinding"},
              {"metadata", {{"name", "operator-service"}, {"namespace", World::kPodNamespace}}},
              {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "Role"}, {"name", "auto-attach-plugin-service-reader"}}},
              {"subjects", subjects}});
  Ran withSecret = Kubectl("status --service", operatorConfig);
  EXPECT_EQ(withSecret.exit, 0) << withSecret.err;
  EXPECT_THAT(withSecret.out, ::testing::ContainsRegex("team-a +web +True +yes +READY +HEALTHY"));

  // Each verb taken away (its rule edited in place), the command that needs it shows the refusal.
  for (const auto& r : kReaderRules) {
    SCOPED_TRACE(std::string(r.role) + " " + r.resource + " " + r.verb);
    const std::string apiVersion = "rbac.authorization.k8s.io/v1";
    // A ClusterRole has no namespace, so its lookup takes an empty one.
    const std::string ns = std::string(r.kind) == "Role" ? World::kPodNamespace : "";
    auto original = w().Get(apiVersion, r.kind, ns, r.role);
    ASSERT_TRUE(original.ok()) << original.status();
    json edited = *original;
    json rules = json::array();
    for (const auto& rule : edited["rules"]) {
      // Drops the whole rule whose first resource is the row's and keeps the others, so for leases
      // the configmaps rule survives. A resource that is not listed first in its rule would not be
      // removed, and the refusal check below would fail.
      if (rule["resources"][0] != r.resource) rules.push_back(rule);
    }
    edited["rules"] = rules;
    ASSERT_TRUE(w().Supervisor().Update(World::Bg(), &edited).ok());
    Ran refused = Kubectl(command(r.command), operatorConfig);
    // Both streams are searched because the missing Secret is reported on standard output. The
    // exit code is not checked, since that case exits with 0.
    EXPECT_THAT(refused.out + refused.err, HasSubstr(r.refusal));
    EXPECT_THAT(refused.out + refused.err, HasSubstr("forbidden"));
    json restore = *original;
    // The first update moved the role to a new resourceVersion, and the API server rejects an
    // update carrying a stale one. The current value is taken from edited, which Update receives
    // by pointer.
    restore["metadata"]["resourceVersion"] = edited["metadata"]["resourceVersion"];
    ASSERT_TRUE(w().Supervisor().Update(World::Bg(), &restore).ok());
    // Shows that the removed rule was the cause of the refusal, and that the next row starts with
    // the full roles again.
    EXPECT_EQ(Kubectl(command(r.command), operatorConfig).exit, 0);
  }
}

}  // namespace

