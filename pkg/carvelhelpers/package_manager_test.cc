// The package manager against a workload cluster of the API server emulator. kapp-controller is
// played by the test: it serves the kinds through CustomResourceDefinitions and writes status
// conditions through the status subresource, as kapp-controller would.
#include <gtest/gtest.h>

#include <mutex>

#include "pkg/carvelhelpers/package_manager.h"
#include "platform/base/status.h"
#include "test/util/logs.h"
#include "platform/kube/errors.h"
#include "platform/kube/yaml.h"
#include "platform/net/encoding.h"
#include "sim/world.h"

namespace carvelhelpers {
namespace {

using json = nlohmann::json;

// Some expected log lines and errors below spell these names out in full, for example
// "zandor-system-kelmar/qarn-agent-repo", so a change here has to be made there as well.
constexpr char kNs[] = "zandor-system-kelmar";
constexpr char kRepo[] = "qarn-agent-repo";
constexpr char kInstall[] = "qarn-agent";
constexpr char kPackage[] = "agent.kelmar.pellion.com";
constexpr char kUrl[] = "registry.example.com/kelmar/agent-repo:1.0";

// The API server requires a definition to be named plural.group, as in
// packageinstalls.packaging.carvel.dev. The status subresource is declared because SetStatus
// writes through it.
json Crd(const std::string& group, const std::string& kind, const std::string& plural) {
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata", {{"name", plural + "." + group}}},
          {"spec",
           {{"group", group},
            {"scope", "Namespaced"},
            {"names", {{"kind", kind}, {"plural", plural}}},
            {"versions", json::array({{{"name", "v1alpha1"},
                                       {"served", true},
                                       {"storage", true},
                                       {"subresources", {{"status", json::object()}}},
                                       {"schema", {{"openAPIV3Schema", {{"type", "object"}}}}}}})}}}};
}

// Keeps the order given, which matters: the first condition that is True decides the repository's
// state.
json Conditions(std::vector<std::pair<std::string, std::string>> type_status) {
  json cs = json::array();
  for (const auto& [t, s] : type_status) cs.push_back({{"type", t}, {"status", s}});
  return cs;
}

// Gtest makes a new fixture for each test, so each one starts with its own emulated cluster, an
// empty log and no packages. Tables that run several cases within one test share that cluster and
// call Reset between cases.
class PackageManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::WorldOptions o;
    o.capi_version = "none";
    o.workload_clusters = 1;
    auto world = sim::World::Start(o);
    ASSERT_TRUE(world.ok()) << world.status();
    world_ = std::move(*world);
    // The kinds have to be served before a test can store objects of them, and the namespace below
    // has to exist before anything can be created in it.
    for (const json& crd : {Crd("packaging.carvel.dev", "PackageRepository", "packagerepositories"),
                            Crd("packaging.carvel.dev", "PackageInstall", "packageinstalls"),
                            Crd("data.packaging.carvel.dev", "Package", "packages")}) {
      ASSERT_TRUE(wc().Create(crd).ok());
    }
    ASSERT_TRUE(wc().Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNs}}}}).ok());
    auto config = kube::RestConfigFromKubeconfigBytes(world_->WorkloadKubeconfig(0));
    ASSERT_TRUE(config.ok()) << config.status();
    config_ = *config;
    // The manager gets the capturing logger, which is how TakeLines sees what it logs.
    auto pm = NewPackageManager(config_, Logger());
    ASSERT_TRUE(pm.ok()) << pm.status();
    pm_ = std::move(*pm);
  }

  sim::ApiServerCluster& wc() { return world_->Workload(0); }

  const logging::Logger& Logger() const { return logs_.logger(); }
  // The log lines since the last call, as JSON.
  std::vector<json> TakeLines() {
    // Clearing after the copy makes each call cover only what came after the previous one. Tests
    // also call it just before the step under test, to throw away earlier lines.
    std::vector<json> out = logs_.Entries();
    logs_.Clear();
    return out;
  }
  // The message has to match in full, not in part; a line without a message reads as an empty one.
  static bool HasMessage(const std::vector<json>& lines, const std::string& msg) {
    for (const auto& l : lines)
      if (l.value("msg", "") == msg) return true;
    return false;
  }

  // The cast holds because NewPackageManager makes no other type. It opens up the steps that
  // PackageManager does not offer, so that a test can hand them an object that is already out of
  // date.
  packageManager& Impl() { return static_cast<packageManager&>(*pm_); }

  // ---- kapp-controller's side ----
  json Repo(const std::string& url) {
    return {{"apiVersion", "packaging.carvel.dev/v1alpha1"},
            {"kind", "PackageRepository"},
            {"metadata", {{"name", kRepo}, {"namespace", kNs}}},
            {"spec", {{"fetch", {{"imgpkgBundle", {{"image", url}}}}}}}};
  }
  // A failed read is recorded and gives null, so the checks that follow fail as well rather than
  // pass by chance.
  json Get(const std::string& api_version, const std::string& kind, const std::string& name) {
    auto got = wc().Get(api_version, kind, kNs, name);
    EXPECT_TRUE(got.ok()) << got.status();
    return got.ok() ? *got : json();
  }
  json GetRepo() { return Get("packaging.carvel.dev/v1alpha1", "PackageRepository", kRepo); }
  json GetInstall() { return Get("packaging.carvel.dev/v1alpha1", "PackageInstall", kInstall); }
  // Takes a copy, so the caller's object keeps its old status. A failing ASSERT in here ends this
  // helper only, not the test that called it.
  void SetStatus(json obj, const json& status) {
    obj["status"] = status;
    auto st = wc().UpdateStatus(obj);
    ASSERT_TRUE(st.ok()) << st.status();
  }
  // The results are dropped because the objects may well not exist, as before the first case of a
  // table. Packages are left in place.
  void Reset() {
    (void)wc().Delete("packaging.carvel.dev/v1alpha1", "PackageRepository", kNs, kRepo);
    (void)wc().Delete("packaging.carvel.dev/v1alpha1", "PackageInstall", kNs, kInstall);
  }
  // The default object name joins both parts, as in agent.kelmar.pellion.com.1.0.0. A test passes
  // its own name where the reference name holds characters an object name may not have, or where
  // it needs a short name to delete by.
  void AddPackage(const std::string& ref_name, const std::string& version, const std::string& name = "") {
    json pkg = {{"apiVersion", "data.packaging.carvel.dev/v1alpha1"},
                {"kind", "Package"},
                {"metadata", {{"name", name.empty() ? ref_name + "." + version : name}, {"namespace", kNs}}},
                {"spec", {{"refName", ref_name}, {"version", version}}}};
    auto created = wc().Create(pkg);
    ASSERT_TRUE(created.ok()) << created.status();
  }

  // Members are destroyed in reverse order, so the manager goes before the cluster it talks to.
  std::unique_ptr<sim::World> world_;
  kube::RestConfig config_;
  std::unique_ptr<PackageManager> pm_;
  testutil::LogCapture logs_;
};

// Flattens a status to one text so that tables can hold the wanted outcome as a string. A retry is
// itself a status that is not ok, so it has to be recognised before the general error case.
std::string Result(const absl::Status& s) {
  if (s.ok()) return "ok";
  if (base::IsRetry(s)) return "retry";
  return "error: " + std::string(base::Message(s));
}

// ---- the package repository ----

TEST_F(PackageManagerTest, MissingRepositoryIsCreatedAndRetried) {
  // Creating the object only starts the work, since fetching happens later in the controller; the
  // caller is therefore told to come back rather than that all is done.
  absl::Status s = pm_->InstallPackageRepository(base::Context::Background(), kRepo, kNs, kUrl);
  EXPECT_EQ(Result(s), "retry");
  json repo = GetRepo();
  // The whole spec is compared, so a field added beside the image would fail here.
  EXPECT_EQ(repo["spec"], json::parse(std::string(R"({"fetch":{"imgpkgBundle":{"image":")") + kUrl + "\"}}}"));
  EXPECT_FALSE(repo["metadata"].contains("labels"));
  EXPECT_FALSE(repo["metadata"].contains("annotations"));
  auto lines = TakeLines();
  EXPECT_TRUE(HasMessage(lines, "PackageRepository creation initiated, async reconciliation in progress"));
  // Each captured line has to carry all three fields, not just the one found above.
  for (const auto& l : lines) {
    EXPECT_EQ(l["name"], kRepo);
    EXPECT_EQ(l["namespace"], kNs);
    EXPECT_EQ(l["repoUrl"], kUrl);
  }
}

TEST_F(PackageManagerTest, ExistingRepositoryByStatusConditions) {
  struct Case {
    std::string name;
    json status;  // null: no status at all
    std::string want;
    std::string log;  // a message expected among the log lines
  };
  // What the table pins down: only the exact status "True" counts, so "true", "Unknown" and ""
  // decide nothing, and entries or lists of the wrong shape are passed over without an error. The
  // failure text is always put together from both fields, so with both empty it ends in "failed: .
  // ", blank included.
  const Case cases[] = {
      {"no status", nullptr, "ok", "Package repository status unknown or pending"},
      {"no conditions", {{"conditions", json::array()}}, "ok", "Package repository status unknown or pending"},
      {"succeeded", {{"conditions", Conditions({{"ReconcileSucceeded", "True"}})}}, "ok",
       "Package repository reconciled successfully"},
      {"reconciling", {{"conditions", Conditions({{"Reconciling", "True"}})}}, "retry",
       "Package repository is reconciling, will retry"},
      {"a False condition is skipped", {{"conditions", Conditions({{"Reconciling", "False"}, {"ReconcileSucceeded", "True"}})}},
       "ok", "Package repository reconciled successfully"},
      {"the first True condition decides",
       {{"conditions", Conditions({{"ReconcileFailed", "True"}, {"ReconcileSucceeded", "True"}})},
        {"usefulErrorMessage", "fetch: image not found"},
        {"friendlyDescription", "Reconcile failed: Fetching resources"}},
       "error: package repository reconcile failed: fetch: image not found. Reconcile failed: Fetching resources",
       "Package repository reconcile failed"},
      {"failed without texts", {{"conditions", Conditions({{"ReconcileFailed", "True"}})}},
       "error: package repository reconcile failed: . ", "Package repository reconcile failed"},
      {"unexpected types and statuses decide nothing",
       {{"conditions", Conditions({{"Ready", "True"}, {"ReconcileSucceeded", "true"}, {"Reconciling", "Unknown"},
                                   {"ReconcileFailed", ""}})}},
       "ok", "Package repository status unknown or pending"},
      {"conditions that are not a list", {{"conditions", "ReconcileFailed"}}, "ok",
       "Package repository status unknown or pending"},
      {"entries of the wrong shape are skipped",
       {{"conditions", json::array({"ReconcileFailed", 7, nullptr, {{"type", 1}, {"status", true}},
                                    {{"type", "Reconciling"}, {"status", "True"}}})}},
       "retry", "Package repository is reconciling, will retry"},
      {"texts of the wrong type read as empty",
       {{"conditions", Conditions({{"ReconcileFailed", "True"}})}, {"usefulErrorMessage", json::array({1})},
        {"friendlyDescription", 5}},
       "error: package repository reconcile failed: . ", "Package repository reconcile failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    auto created = wc().Create(Repo(kUrl));
    ASSERT_TRUE(created.ok()) << created.status();
    if (!c.status.is_null()) SetStatus(*created, c.status);
    // Read after the status write, which moves the resourceVersion too; taken earlier, the
    // comparison at the end would fail for the wrong reason.
    std::string rv_before = GetRepo()["metadata"]["resourceVersion"];
    // Drops what was logged by earlier cases, which use the same messages.
    TakeLines();
    EXPECT_EQ(Result(pm_->InstallPackageRepository(base::Context::Background(), kRepo, kNs, kUrl)), c.want);
    EXPECT_TRUE(HasMessage(TakeLines(), c.log));
    EXPECT_EQ(GetRepo()["metadata"]["resourceVersion"], rv_before) << "a repository with the right URL is not written";
  }
}

TEST_F(PackageManagerTest, RepositoryUrlChangeIsAnUpdateKeepingEverythingElse) {
  json repo = Repo(kUrl);
  repo["metadata"]["labels"] = {{"team", "a"}};
  repo["spec"]["syncPeriod"] = "10m";
  // This sits in the same section as the image, so it would be lost if the update replaced the
  // section rather than the one field.
  repo["spec"]["fetch"]["imgpkgBundle"]["tagSelection"] = {{"semver", {{"constraints", ">=1.0"}}}};
  auto created = wc().Create(repo);
  ASSERT_TRUE(created.ok());
  // The repository reports success, yet the call below wants a retry: that success belongs to the
  // old URL, and a changed URL is dealt with before the conditions count.
  SetStatus(*created, {{"conditions", Conditions({{"ReconcileSucceeded", "True"}})}});

  // The comparison is exact: a change of letter case is a new URL.
  std::string upper = "Registry.example.com/kelmar/agent-repo:1.0";
  EXPECT_EQ(Result(pm_->InstallPackageRepository(base::Context::Background(), kRepo, kNs, upper)), "retry");
  json after = GetRepo();
  EXPECT_EQ(after["spec"]["fetch"]["imgpkgBundle"]["image"], upper);
  EXPECT_EQ(after["spec"]["fetch"]["imgpkgBundle"]["tagSelection"], repo["spec"]["fetch"]["imgpkgBundle"]["tagSelection"]);
  EXPECT_EQ(after["spec"]["syncPeriod"], "10m");
  EXPECT_EQ(after["metadata"]["labels"], repo["metadata"]["labels"]);
  EXPECT_TRUE(HasMessage(TakeLines(), "Successfully updated package repository URL"));

  // A repository fetching from elsewhere (no bundle section) gets the section, keeping the rest.
  Reset();
  json git = Repo(kUrl);
  // Replaces the whole spec, so the image path is missing and the update has to create it.
  git["spec"] = {{"fetch", {{"git", {{"url", "https://git.example.com/repo"}}}}}};
  ASSERT_TRUE(wc().Create(git).ok());
  EXPECT_EQ(Result(pm_->InstallPackageRepository(base::Context::Background(), kRepo, kNs, kUrl)), "retry");
  after = GetRepo();
  EXPECT_EQ(after["spec"]["fetch"]["imgpkgBundle"]["image"], kUrl);
  EXPECT_EQ(after["spec"]["fetch"]["git"]["url"], "https://git.example.com/repo");
}

TEST_F(PackageManagerTest, RepositoryUpdateFailsOnAConcurrentChange) {
  ASSERT_TRUE(wc().Create(Repo(kUrl)).ok());
  // Keeps the resourceVersion from before the other write; the API server compares it with the
  // stored one and refuses the update when they differ.
  json as_read = GetRepo();
  // Someone else writes the object between our read and our update.
  json theirs = as_read;
  theirs["spec"]["syncPeriod"] = "1m";
  ASSERT_TRUE(wc().Update(theirs).ok());

  // Called directly because InstallPackageRepository would read the object again and so never hold
  // the outdated copy.
  absl::Status s = Impl().updateRepositoryURL(base::Context::Background(), Logger(), as_read, "other/url:2");
  // A conflict is reported as an error and not as a retry, and its kind stays recognisable beneath
  // the added text.
  EXPECT_FALSE(base::IsRetry(s));
  EXPECT_TRUE(kube::IsConflict(s)) << s;
  EXPECT_TRUE(base::Message(s).starts_with("failed to update PackageRepository zandor-system-kelmar/qarn-agent-repo: "))
      << s;
  // The refused update left nothing behind: the image is the old one and the other writer's field
  // is there.
  EXPECT_EQ(GetRepo()["spec"]["fetch"]["imgpkgBundle"]["image"], kUrl);
  EXPECT_EQ(GetRepo()["spec"]["syncPeriod"], "1m");
  // The next call reads again and succeeds.
  EXPECT_EQ(Result(pm_->InstallPackageRepository(base::Context::Background(), kRepo, kNs, "other/url:2")), "retry");
  EXPECT_EQ(GetRepo()["spec"]["syncPeriod"], "1m");
}

TEST_F(PackageManagerTest, RepositoryReadAndCreateFailuresAreWrapped) {
  // Makes one request for this resource fail with status 500. It is the read, as the wanted
  // message shows.
  wc().FailNext("packagerepositories", 1, 500);
  absl::Status s = pm_->InstallPackageRepository(base::Context::Background(), kRepo, kNs, kUrl);
  EXPECT_FALSE(base::IsRetry(s));
  EXPECT_TRUE(kube::IsInternalError(s)) << s;
  EXPECT_TRUE(base::Message(s).starts_with("failed to get PackageRepository zandor-system-kelmar/qarn-agent-repo: ")) << s;
  EXPECT_TRUE(HasMessage(TakeLines(), "Failed to query PackageRepository"));

  // The repository is not found, which leads to creation, and creation then fails with NotFound as
  // well because the namespace is missing. The same kind of error thus means "create it" on the
  // read and is a failure on the create.
  s = pm_->InstallPackageRepository(base::Context::Background(), kRepo, "no-such-namespace", kUrl);
  EXPECT_FALSE(base::IsRetry(s));
  EXPECT_TRUE(kube::IsNotFound(s)) << s;
  EXPECT_TRUE(base::Message(s).starts_with("failed to create PackageRepository no-such-namespace/qarn-agent-repo: ")) << s;
  EXPECT_TRUE(HasMessage(TakeLines(), "Failed to create PackageRepository"));
}

TEST_F(PackageManagerTest, OddRepositoryUrlsAreStoredExactlyAndRepairable) {
  // The URL is not checked or tidied on the way in: blanks, 10240 characters, and quotes with a
  // backslash and a line break all have to come back as they were sent.
  const std::string urls[] = {"registry.example.com/with spaces/repo:1.0", std::string(10 * 1024, 'u'),
                              "quote\"and\\backslash\nnewline"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url.substr(0, 40));
    Reset();
    EXPECT_EQ(Result(pm_->InstallPackageRepository(base::Context::Background(), kRepo, kNs, url)), "retry");
    EXPECT_EQ(GetRepo()["spec"]["fetch"]["imgpkgBundle"]["image"], url);
    // Stored exactly, so the next call compares equal and does not update again.
    EXPECT_EQ(Result(pm_->InstallPackageRepository(base::Context::Background(), kRepo, kNs, url)), "ok");
    // A corrected URL replaces it.
    EXPECT_EQ(Result(pm_->InstallPackageRepository(base::Context::Background(), kRepo, kNs, kUrl)), "retry");
    EXPECT_EQ(GetRepo()["spec"]["fetch"]["imgpkgBundle"]["image"], kUrl);
  }
}

// ---- the rendered manifest ----

TEST_F(PackageManagerTest, RenderedManifestIsAcceptedByTheApiServer) {
  // SetUp created this namespace, and the manifest brings its own; left in place, creating the
  // first document would fail because it exists.
  ASSERT_TRUE(wc().Delete("v1", "Namespace", "", kNs).ok());
  AgentValues values;
  values.Namespace = kNs;
  // By position: timeout, workload flag, token. The token holds a colon, a blank followed by "#",
  // a line break and quotes, each of which could break YAML that is not quoted.
  values.Agent = {"100s", false, "tok:en #1\n\"q\""};
  values.StackConfig.TlsCert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  values.Extensions = ExtensionsSection{Extension{true}, std::nullopt};
  auto manifest = pm_->GetManifest(values);
  ASSERT_TRUE(manifest.ok()) << manifest.status();
  auto docs = kube::YamlToJsonDocuments(*manifest);
  ASSERT_TRUE(docs.ok()) << docs.status();
  ASSERT_EQ(docs->size(), 4u);
  auto client = DefaultClientsFactory().CreateCoreClient(config_);
  ASSERT_TRUE(client.ok());
  // The order of the documents matters: the Namespace comes first, and the ServiceAccount and the
  // Secret are created inside it.
  for (json& doc : *docs) {
    SCOPED_TRACE(doc.value("kind", ""));
    absl::Status s = client->Create(base::Context::Background(), &doc);
    ASSERT_TRUE(s.ok()) << s;
  }
  json ns = Get("v1", "Namespace", kNs);
  // Read back from the server as texts, so the quoting in the template held through a real create.
  EXPECT_EQ(ns["metadata"]["labels"]["orvex-extension"], "true");
  EXPECT_EQ(ns["metadata"]["labels"]["controller-tools.k8s.io"], "1.0");
  json secret = Get("v1", "Secret", "qarn-agent-package-values");
  auto stored = net::Base64Decode(secret["data"]["values.yml"].get<std::string>());
  ASSERT_TRUE(stored.ok());
  // What the agent would mount is byte for byte what AgentValuesYaml produced.
  EXPECT_EQ(*stored, *AgentValuesYaml(values));
}

// ---- construction ----

TEST_F(PackageManagerTest, ClientFactoryFailuresAreWrapped) {
  std::vector<std::string> calls;
  // Both helpers return a function that outlives their own call, so the name is captured by value;
  // the list is captured by reference because it belongs to the test and has to collect the calls
  // in order.
  auto fail = [&](std::string which) {
    return [&calls, which](const kube::RestConfig&) -> absl::StatusOr<kube::Client> {
      calls.push_back(which);
      return base::Error(which + " refused");
    };
  };
  auto ok = [&](std::string which) {
    return [&calls, which](const kube::RestConfig& c) -> absl::StatusOr<kube::Client> {
      calls.push_back(which);
      return DefaultClientsFactory().CreateCoreClient(c);
    };
  };

  auto pm = NewPackageManager(config_, Logger(), {ClientsFactory{fail("core"), fail("kapp")}});
  ASSERT_FALSE(pm.ok());
  EXPECT_EQ(base::Message(pm.status()), "create kubernetes client: core refused");
  // Construction stops at the first failure, so the kapp client is never asked for.
  EXPECT_EQ(calls, std::vector<std::string>{"core"});

  calls.clear();
  // The second factory would succeed on both clients, so the failure shows that it is not used as
  // a fallback.
  pm = NewPackageManager(config_, Logger(), {ClientsFactory{ok("core"), fail("kapp")}, ClientsFactory{ok("x"), ok("y")}});
  ASSERT_FALSE(pm.ok());
  EXPECT_EQ(base::Message(pm.status()), "create kapp client: kapp refused");
  EXPECT_EQ(calls, (std::vector<std::string>{"core", "kapp"})) << "only the first factory is used";

  // The default factory refuses unusable TLS material.
  kube::RestConfig broken = config_;
  // The error names the kubernetes client because that one is made first from this config.
  broken.ca_data = "not a certificate";
  pm = NewPackageManager(broken, Logger());
  ASSERT_FALSE(pm.ok());
  EXPECT_TRUE(base::Message(pm.status()).starts_with("create kubernetes client: ")) << pm.status();

  // A factory missing one seam falls back to the default for it instead of failing later.
  calls.clear();
  // A null entry becomes an empty function, which construction replaces with the default; the
  // entry that was given is kept.
  pm = NewPackageManager(config_, Logger(), {ClientsFactory{ok("core"), nullptr}});
  ASSERT_TRUE(pm.ok()) << pm.status();
  // Goes on to a real request, as the construction alone would not show that the manager can work.
  EXPECT_EQ(Result((*pm)->InstallPackageRepository(base::Context::Background(), kRepo, kNs, kUrl)), "retry");
}

TEST(SchemeWithCarvelTest, KnowsTheKindsTheManagerUses) {
  auto scheme = SchemeWithCarvel();
  ASSERT_TRUE(scheme.ok()) << scheme.status();
  // Comparing shared pointers compares addresses, so this holds only if both calls gave the same
  // object.
  EXPECT_EQ(*scheme, *SchemeWithCarvel()) << "made once";
  struct Case {
    kube::GroupVersionKind gvk;
    std::string resource;
  } cases[] = {
      {{"packaging.carvel.dev", "v1alpha1", "PackageRepository"}, "packagerepositories"},
      {{"packaging.carvel.dev", "v1alpha1", "PackageInstall"}, "packageinstalls"},
      {{"data.packaging.carvel.dev", "v1alpha1", "Package"}, "packages"},
      {{"", "v1", "Secret"}, "secrets"},
      {{"batch", "v1", "Job"}, "jobs"},
      {{"rbac.authorization.k8s.io", "v1", "ClusterRoleBinding"}, "clusterrolebindings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gvk.String());
    auto info = (*scheme)->ByKind(c.gvk);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->resource, c.resource);
  }
  // Kinds that were not registered stay unknown, which shows that the scheme holds a chosen set
  // and not all built-in kinds.
  EXPECT_FALSE((*scheme)->Recognizes({"apps", "v1", "Deployment"}));
}

// ---- the agent package ----

const std::map<std::string, std::string> kAnnotations = {
    {"agent.kelmar.pellion.com/managed", "true"},
    {"agent.kelmar.pellion.com/checksum", std::string(64, 'a')},
    {"agent.kelmar.pellion.com/token-checksum", std::string(64, 'b')},
};

TEST_F(PackageManagerTest, MissingInstallIsCreatedWithTheNewestVersion) {
  // The versions are chosen so that comparing them as text would go wrong: "1.9.9" sorts after
  // "1.10.0" as text, and "v1.2.0" after both. Compared by number, the minor version 10 beats 9
  // and 2, so 1.10.0 is the newest.
  AddPackage(kPackage, "1.0.0");
  AddPackage(kPackage, "v1.2.0");
  AddPackage(kPackage, "1.10.0");
  AddPackage(kPackage, "1.9.9");
  // Another package's versions are not candidates: the server selects by spec.refName.
  AddPackage("other.example.com", "9.9.9");

  std::map<std::string, std::string> annotations = {{"agent.kelmar.pellion.com/checksum", "c1"}};
  ASSERT_TRUE(pm_->InstallAgentPackage(base::Context::Background(), kInstall, kPackage, kNs, annotations).ok());
  json install = GetInstall();
  // The caller passed only the checksum; the managed annotation is added by the manager.
  EXPECT_EQ(install["metadata"]["annotations"],
            (json{{"agent.kelmar.pellion.com/checksum", "c1"}, {"agent.kelmar.pellion.com/managed", "true"}}));
  // The account and Secret names have to be those the rendered manifest creates, or the install
  // would refer to objects that are not there. The picked version is written as an exact
  // constraint.
  EXPECT_EQ(install["spec"], json::parse(R"({
    "serviceAccountName": "qarn-agent-admin",
    "packageRef": {"refName": "agent.kelmar.pellion.com", "versionSelection": {"constraints": "1.10.0"}},
    "values": [{"secretRef": {"name": "qarn-agent-package-values"}}]})"));
  auto lines = TakeLines();
  EXPECT_TRUE(HasMessage(lines, "Installing KELMAR agent package"));
  EXPECT_TRUE(HasMessage(lines, "Successfully applied KELMAR Package 'zandor-system-kelmar/qarn-agent'"));

  // A second call finds it current and writes nothing.
  std::string rv = install["metadata"]["resourceVersion"];
  ASSERT_TRUE(pm_->InstallAgentPackage(base::Context::Background(), kInstall, kPackage, kNs, annotations).ok());
  EXPECT_EQ(GetInstall()["metadata"]["resourceVersion"], rv);
}

TEST_F(PackageManagerTest, PackageNameIsOneSelectorValue) {
  // Selector syntax in the name stays part of the value instead of adding terms.
  AddPackage("a,spec.version=9.0.0", "1.0.0", "odd");
  AddPackage("a", "9.0.0", "plain");
  // Without escaping, the comma would end the value and the selector would ask for refName "a"
  // with version 9.0.0, matching the object named "plain". With it the name is one value and
  // matches "odd", whose version is 1.0.0.
  auto picked = Impl().pickAgentPackageVersion(base::Context::Background(), "a,spec.version=9.0.0", kNs);
  ASSERT_TRUE(picked.ok()) << picked.status();
  EXPECT_EQ(*picked, "1.0.0");
  // The backslash is the escape character of field selectors, so it has to be escaped too. The
  // result is then an ordinary search without a match and not a malformed selector.
  EXPECT_EQ(Result(Impl().pickAgentPackageVersion(base::Context::Background(), "a\\", kNs).status()),
            "error: no candidate version");
}

TEST_F(PackageManagerTest, SingleCandidateIsInstalledAsWritten) {
  // A single candidate is not parsed or completed: "1.0" stays "1.0" and does not become "1.0.0".
  AddPackage(kPackage, "1.0");
  ASSERT_TRUE(pm_->InstallAgentPackage(base::Context::Background(), kInstall, kPackage, kNs, kAnnotations).ok());
  EXPECT_EQ(GetInstall()["spec"]["packageRef"]["versionSelection"]["constraints"], "1.0");
}

TEST_F(PackageManagerTest, ExistingInstallStateTable) {
  AddPackage(kPackage, "1.0.0");
  AddPackage(kPackage, "2.0.0");
  struct Case {
    std::string name;
    std::string version;  // the install's version constraint ("" leaves packageRef out)
    bool paused;
    std::map<std::string, std::string> annotations;  // the install's
    bool want_update;
  };
  // The annotation sets build on each other: extra adds a foreign key to the wanted ones, and
  // stale is that same set with an outdated checksum, so its case covers repairing one key while
  // keeping another.
  std::map<std::string, std::string> extra = kAnnotations;
  extra["someone.else/keep-me"] = "yes";
  std::map<std::string, std::string> stale = extra;
  stale["agent.kelmar.pellion.com/checksum"] = "old";
  std::map<std::string, std::string> missing_one = kAnnotations;
  missing_one.erase("agent.kelmar.pellion.com/token-checksum");
  // With 1.0.0 and 2.0.0 on offer the pick is 2.0.0 each time. Versions are compared as text, so
  // "v2.0.0" counts as different and is rewritten, and a paused install is updated even when its
  // version is right.
  const Case cases[] = {
      {"current", "2.0.0", false, kAnnotations, false},
      {"current with extra annotations", "2.0.0", false, extra, false},
      {"older version", "1.0.0", false, kAnnotations, true},
      {"same version written differently", "v2.0.0", false, kAnnotations, true},
      {"paused", "2.0.0", true, kAnnotations, true},
      {"stale checksum, extra annotation kept", "2.0.0", false, stale, true},
      {"an annotation missing", "2.0.0", false, missing_one, true},
      {"no annotations", "2.0.0", false, {}, true},
      {"no package reference", "", false, kAnnotations, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    json install = {{"apiVersion", "packaging.carvel.dev/v1alpha1"},
                    {"kind", "PackageInstall"},
                    {"metadata", {{"name", kInstall}, {"namespace", kNs}}},
                    // Someone changed the service account: the manager does not touch it.
                    {"spec", {{"serviceAccountName", "custom-sa"},
                              {"values", json::array({{{"secretRef", {{"name", "qarn-agent-package-values"}}}}})}}}};
    // The key is left out rather than written empty, so this case covers an install that has no
    // annotations at all.
    if (!c.annotations.empty()) install["metadata"]["annotations"] = c.annotations;
    if (!c.version.empty()) {
      install["spec"]["packageRef"] = {{"refName", kPackage}, {"versionSelection", {{"constraints", c.version}}}};
    }
    if (c.paused) install["spec"]["paused"] = true;
    auto created = wc().Create(install);
    ASSERT_TRUE(created.ok()) << created.status();
    SetStatus(*created, {{"conditions", Conditions({{"ReconcileSucceeded", "True"}})}});
    // Taken after the status write for the same reason as in the repository table: it moves the
    // version too.
    std::string rv = GetInstall()["metadata"]["resourceVersion"];
    TakeLines();

    absl::Status s = pm_->InstallAgentPackage(base::Context::Background(), kInstall, kPackage, kNs, kAnnotations);
    ASSERT_TRUE(s.ok()) << s;
    auto lines = TakeLines();
    json after = GetInstall();
    // An unchanged resourceVersion proves that nothing was written, which the log alone could not.
    if (!c.want_update) {
      EXPECT_EQ(after["metadata"]["resourceVersion"], rv);
      EXPECT_FALSE(HasMessage(lines, "Updating KELMAR Agent package from '" + c.version + "' to '2.0.0'"));
      continue;
    }
    // For the install without a package reference the old version reads as empty, so the line says
    // from '' to '2.0.0'.
    EXPECT_TRUE(HasMessage(lines, "Updated KELMAR Agent package from '" + c.version + "' to '2.0.0'"));
    EXPECT_EQ(after["spec"]["packageRef"]["versionSelection"]["constraints"], "2.0.0");
    EXPECT_FALSE(after["spec"].value("paused", false));
    // The wanted result is the install's own annotations overlaid with the manager's. In the stale
    // case "old" gives way to 64 letters "a", while someone.else/keep-me stays "yes".
    std::map<std::string, std::string> want = c.annotations;
    for (const auto& [k, v] : kAnnotations) want[k] = v;
    EXPECT_EQ((after["metadata"]["annotations"].get<std::map<std::string, std::string>>()), want);
    EXPECT_EQ(after["spec"]["serviceAccountName"], "custom-sa");
    EXPECT_EQ(after["spec"]["values"], install["spec"]["values"]);
    // The status written before the call is still there, so the update of the spec did not wipe
    // it.
    EXPECT_EQ(after["status"]["conditions"][0]["type"], "ReconcileSucceeded");
  }
}

TEST_F(PackageManagerTest, InstallUpdateFailsOnAConcurrentChangeAndTheNextCallRepairs) {
  AddPackage(kPackage, "1.0.0");
  AddPackage(kPackage, "2.0.0");
  json install = {{"apiVersion", "packaging.carvel.dev/v1alpha1"},
                  {"kind", "PackageInstall"},
                  {"metadata", {{"name", kInstall}, {"namespace", kNs}, {"annotations", kAnnotations}}},
                  {"spec", {{"packageRef", {{"refName", kPackage}, {"versionSelection", {{"constraints", "1.0.0"}}}}}}}};
  ASSERT_TRUE(wc().Create(install).ok());
  // The copy from before the other write, with the resourceVersion that the write makes outdated.
  json as_read = GetInstall();
  json theirs = as_read;
  theirs["metadata"]["annotations"]["someone.else/note"] = "mine";
  ASSERT_TRUE(wc().Update(theirs).ok());

  // Handed the outdated copy directly, since InstallAgentPackage would read a fresh one.
  absl::Status s = Impl().updateAgentPackage(base::Context::Background(), as_read, "2.0.0", kAnnotations);
  EXPECT_TRUE(kube::IsConflict(s)) << s;
  EXPECT_FALSE(base::IsRetry(s));
  EXPECT_TRUE(HasMessage(TakeLines(), "failed to update kelmar agent package"));
  EXPECT_EQ(GetInstall()["spec"]["packageRef"]["versionSelection"]["constraints"], "1.0.0");

  // This call reads the install again, so its update builds on the other writer's version and
  // their note survives.
  ASSERT_TRUE(pm_->InstallAgentPackage(base::Context::Background(), kInstall, kPackage, kNs, kAnnotations).ok());
  json after = GetInstall();
  EXPECT_EQ(after["spec"]["packageRef"]["versionSelection"]["constraints"], "2.0.0");
  EXPECT_EQ(after["metadata"]["annotations"]["someone.else/note"], "mine");
}

TEST_F(PackageManagerTest, VersionPickFailuresLeaveTheInstallAlone) {
  // No package has been added yet, so there is nothing to choose from. The version is picked
  // before anything is created, which is why no install is left behind.
  absl::Status s = pm_->InstallAgentPackage(base::Context::Background(), kInstall, kPackage, kNs, kAnnotations);
  EXPECT_EQ(Result(s), "error: no candidate version");
  EXPECT_TRUE(HasMessage(TakeLines(), "pick KELMAR agent package"));
  EXPECT_TRUE(kube::IsNotFound(wc().Get("packaging.carvel.dev/v1alpha1", "PackageInstall", kNs, kInstall).status()));

  // One unreadable version among several readable ones fails the pick.
  AddPackage(kPackage, "1.0.0");
  // Two number parts with a suffix cannot be read as a version. The object gets a name of its own
  // so that it can be deleted further down.
  AddPackage(kPackage, "1.2-beta", "agent.beta");
  AddPackage(kPackage, "2.0.0");
  s = pm_->InstallAgentPackage(base::Context::Background(), kInstall, kPackage, kNs, kAnnotations);
  // The unreadable entry is not skipped in favour of 2.0.0, although that one could be read.
  EXPECT_EQ(Result(s), "error: Short version cannot contain PreRelease/Build meta data");
  EXPECT_TRUE(kube::IsNotFound(wc().Get("packaging.carvel.dev/v1alpha1", "PackageInstall", kNs, kInstall).status()));

  // Once the repository offers readable versions only, the next call installs.
  ASSERT_TRUE(wc().Delete("data.packaging.carvel.dev/v1alpha1", "Package", kNs, "agent.beta").ok());
  ASSERT_TRUE(pm_->InstallAgentPackage(base::Context::Background(), kInstall, kPackage, kNs, kAnnotations).ok());
  EXPECT_EQ(GetInstall()["spec"]["packageRef"]["versionSelection"]["constraints"], "2.0.0");
}

TEST_F(PackageManagerTest, ApiFailuresAreReturnedUnchanged) {
  AddPackage(kPackage, "1.0.0");
  // Hits the listing of candidates. The status comes back without added text, unlike the
  // repository calls, which put their own words in front.
  wc().FailNext("packages", 1, 503);
  absl::Status s = pm_->InstallAgentPackage(base::Context::Background(), kInstall, kPackage, kNs, kAnnotations);
  EXPECT_TRUE(kube::IsServiceUnavailable(s)) << s;

  // The armed failure above was used up by one request, so the listing works again and the call
  // gets as far as reading the install.
  wc().FailNext("packageinstalls", 1, 500);
  s = pm_->InstallAgentPackage(base::Context::Background(), kInstall, kPackage, kNs, kAnnotations);
  EXPECT_TRUE(kube::IsInternalError(s)) << s;
  EXPECT_TRUE(HasMessage(TakeLines(), "Error while querying KELMAR Package 'zandor-system-kelmar/qarn-agent'"));

  // A name the API server refuses: the creation's error, unchanged.
  s = pm_->InstallAgentPackage(base::Context::Background(), "Not_A_Name", kPackage, kNs, kAnnotations);
  EXPECT_TRUE(kube::IsInvalid(s)) << s;
  EXPECT_TRUE(HasMessage(TakeLines(), "Error while installing KELMAR Package 'zandor-system-kelmar/Not_A_Name'"));
}

// ---- the update decision over objects the API server would not hold ----

TEST(DesiredInstallUpdateTest, OddlyShapedInstallsAreRepairedNotFatal) {
  const std::map<std::string, std::string> want = {{"a", "1"}, {"b", "2"}};
  struct Case {
    std::string name;
    json install;
    bool want_update;
  };
  // A value of the wrong type counts as absent. The number 1 is not the text "1", so that
  // annotation is written again, and a numeric version never equals "1.0.0". For the same reason
  // the text "true" does not count as paused, which makes it the one case where nothing needs an
  // update.
  const Case cases[] = {
      {"annotations that are not texts", json::parse(R"({"metadata":{"annotations":{"a":1,"b":"2","c":{"x":1}}},
         "spec":{"packageRef":{"versionSelection":{"constraints":"1.0.0"}}}})"), true},
      {"annotations that are not a map", json::parse(R"({"metadata":{"annotations":["a","1"]},
         "spec":{"packageRef":{"versionSelection":{"constraints":"1.0.0"}}}})"), true},
      {"a version that is not a text", json::parse(R"({"metadata":{"annotations":{"a":"1","b":"2"}},
         "spec":{"packageRef":{"versionSelection":{"constraints":1}}}})"), true},
      {"paused that is not a boolean", json::parse(R"({"metadata":{"annotations":{"a":"1","b":"2"}},
         "spec":{"paused":"true","packageRef":{"versionSelection":{"constraints":"1.0.0"}}}})"), false},
      {"spec that is not an object", json::parse(R"({"metadata":{"annotations":{"a":"1","b":"2"}},"spec":"x"})"), true},
      {"nothing at all", json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DesiredInstallUpdate(c.install, "1.0.0", want, logging::Logger());
    ASSERT_EQ(got.has_value(), c.want_update);
    // No update was wanted and none came, so there is no object to look into.
    if (!got) continue;
    EXPECT_EQ(kube::NestedString(*got, {"spec", "packageRef", "versionSelection", "constraints"}), "1.0.0");
    EXPECT_EQ(kube::NestedBool(*got, {"spec", "paused"}), false);
    for (const auto& [k, v] : want) EXPECT_EQ(kube::GetAnnotation(*got, k), v);
    // Other annotations stay as they were.
    if (const json* c_ann = kube::NestedField(c.install, {"metadata", "annotations"}); c_ann && c_ann->is_object()) {
      // Covers foreign annotations of any shape: "c" holds an object, which has to come through as
      // it was even though it is no valid annotation. Where the annotations were a list there are
      // no keys to keep, so the check is skipped.
      for (const auto& [k, v] : c_ann->items()) {
        // The wanted keys were checked above and may differ from the original on purpose, as "a"
        // does in the first case.
        if (!want.count(k)) {
          EXPECT_EQ((*got)["metadata"]["annotations"][k], v);
        }
      }
    }
  }
}

}  // namespace
}  // namespace carvelhelpers
