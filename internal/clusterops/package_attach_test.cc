// The package-based attach against workload clusters that run the simulated kapp-controller and
// agent, with the service's ingest side recording the attach-phase events.
#include <gtest/gtest.h>

#include "internal/clusterops/testing/fixture.h"
#include "internal/clusterops/timing.h"
#include "pkg/utils/utils.h"
#include "platform/base/status.h"
#include "platform/kube/errors.h"
#include "platform/kube/object.h"
#include "platform/kube/yaml.h"

namespace clusterops {
namespace {

using clusteropstest::Eventually;
using clusteropstest::OpsTest;
using json = nlohmann::json;

// The namespace that Get(), Put() and the Put* helpers are bound to, so objects elsewhere on the
// workload cluster have to be looked up through WC() or WorkloadHas() instead.
constexpr char kNs[] = "zandor-system-kelmar";
constexpr char kCarvel[] = "packaging.carvel.dev/v1alpha1";
constexpr char kValuesSecret[] = "qarn-agent-package-values";
// Default URL of Flags() and also the image PutRepo() writes, so a repository put by a test
// matches the default flags and an attach sees no URL change.
constexpr char kRepoUrl[] = "registry.example.com/kelmar/agent-repo:1.2";
// kapp-controller that marks what it sees Reconciling and then takes an hour: objects stay in
// whatever state a test writes.
const json kSlowKapp = {{"installed", true}, {"delayMs", 3600 * 1000}};

// A status.conditions array holding exactly one condition. FirstCondition() reads the type back,
// so Conditions("ReconcileFailed") shows up there as "ReconcileFailed".
json Conditions(const char* type, const char* status = "True") {
  return json::array({{{"type", type}, {"status", status}}});
}

// Opens streams through the default factory and counts what is done with them; told to, it
// fails to open, or hands back a working stream together with an error.
class CountingFactory : public EventStreamFactory {
 public:
  // Opens the real stream and wraps it, so events still reach the service and EventsFor() can see
  // them while the counters record how the attach code treats the stream.
  absl::Status NewEventStream(const base::Context& ctx, std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx,
                              const logging::Logger& logger, const kube::Client* managementClient,
                              const std::string& agentToken, std::unique_ptr<EventStreamInterface>* stream) override {
    ++opened;
    // A refused open still counts in `opened`, and *stream is left as the caller passed it.
    if (fail) return base::Error("ingest is unreachable");
    std::unique_ptr<EventStreamInterface> inner;
    absl::Status err =
        defaultEventStreamFactory().NewEventStream(ctx, autoAttachCtx, logger, managementClient, agentToken, &inner);
    // The wrapper depends on whether a stream came back, not on `err`. With no inner stream
    // *stream stays untouched, so the caller never holds a wrapper around nothing.
    if (inner) *stream = std::make_unique<Counted>(std::move(inner), this);
    // With `degraded` set the error replaces even an OK status, which gives the caller a usable
    // stream and a failure at the same time.
    return degraded ? base::Error("stream opened in a degraded state") : err;
  }

  bool fail = false;
  bool degraded = false;
  // Calls to NewEventStream, failed ones included. `sent` and `closed` are raised by the streams
  // handed out, summed over all of them.
  int opened = 0;
  int sent = 0;
  int closed = 0;

 private:
  // Forwards each call to the real stream after counting it, so a call counts even when the real
  // stream then fails.
  class Counted : public EventStreamInterface {
   public:
    Counted(std::unique_ptr<EventStreamInterface> inner, CountingFactory* f) : inner_(std::move(inner)), f_(f) {}
    void Close() override {
      ++f_->closed;
      inner_->Close();
    }
    absl::Status Send(const ingestpb::PutEventsRequest& r) override {
      ++f_->sent;
      return inner_->Send(r);
    }

   private:
    std::unique_ptr<EventStreamInterface> inner_;
    // Not owned: the factory has to outlive the streams it hands out. The tests keep it in a local
    // shared_ptr until after the attach call has returned.
    CountingFactory* f_;
  };
};

// Fixture for the package-based attach. Its helpers drive one attach call at a time, place
// repositories and installs in a chosen state, and read back what the call left on the workload
// cluster and at the service.
class PackageTest : public OpsTest {
 public:
  // Selects the environment with package support; world_agents() dereferences its `agents`, which
  // Kapp() needs.
  clusteropstest::Env& environment() override { return clusteropstest::Env::WithPackages(); }

  // Builds a new object on each call, so a test can alter one set of flags without affecting
  // another. An empty URL stands for flags that name no repository.
  std::shared_ptr<featureflagservice::AgentFeatureFlags> Flags(std::string url = kRepoUrl) {
    auto f = std::make_shared<featureflagservice::AgentFeatureFlags>();
    f->PackageBasedAgent = true;
    f->PackageRepoUrl = std::move(url);
    return f;
  }
  // Makes a single pass of the attach. A pass that has to wait ends with a retry status rather
  // than blocking, so tests call this again once the cluster has moved on.
  absl::Status AttachPkg(std::shared_ptr<featureflagservice::AgentFeatureFlags> flags) {
    return ops->AttachCluster(bg, cluster, ns, org, project, {WithFeatureFlags(std::move(flags))});
  }
  void Kapp(const json& patch) {
    // The ASSERT leaves only this helper, as in the other void helpers here: the test is marked
    // failed but carries on with its next line.
    auto done = world_agents().ConfigureKapp(wc, patch);
    ASSERT_TRUE(done.ok()) << done.status();
  }
  simagent::Agents& world_agents() { return *environment().agents; }

  // ---- the workload cluster ----
  std::optional<json> Get(const char* api_version, const char* kind, const char* name) {
    auto got = WC().Get(api_version, kind, kNs, name);
    // Every read error becomes nullopt, not just "not found", so an empty result alone doesn't
    // tell an absent object from a failed read.
    if (!got.ok()) return std::nullopt;
    return *got;
  }
  std::optional<json> Repo() { return Get(kCarvel, "PackageRepository", kAgentPackageRepositoryName); }
  std::optional<json> Install() { return Get(kCarvel, "PackageInstall", kAgentPackageInstallName); }
  // The type of the first condition, whatever its status, or "" for an absent object or one
  // without conditions. That lets Eventually() poll it before the object exists.
  std::string FirstCondition(const std::optional<json>& o) {
    auto cs = o ? kube::GetConditions(*o) : std::vector<kube::Condition>{};
    return cs.empty() ? "" : cs[0].type;
  }
  // The values document the applied manifest carries.
  json Values() {
    // Undoes the layers of the Secret in turn: the base64 of its data, then the YAML of
    // values.yml. A failure at either layer, or no Secret at all, gives JSON null.
    auto secret = Get("v1", "Secret", kValuesSecret);
    if (!secret) return nullptr;
    auto text = net::Base64Decode((*secret)["data"].value("values.yml", ""));
    if (!text.ok()) return nullptr;
    auto doc = kube::YamlToJson(*text);
    return doc.ok() ? *doc : json(nullptr);
  }
  void EnsureAgentNamespace() {
    // Created only when absent, because a test may call Put() several times, or after an attach
    // has already made the namespace.
    if (!WorkloadHas("v1", "Namespace", "", kNs)) {
      CreateOnWorkload({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNs}}}});
    }
  }
  // Writes the object, lets kapp-controller take it up (its finalizer and Reconciling), then
  // writes `conditions` over its status (null keeps kapp-controller's) and, when asked, deletes
  // it: kapp-controller's finalizer keeps it there, being deleted.
  void Put(json obj, const json& conditions) {
    EnsureAgentNamespace();
    CreateOnWorkload(obj);
    const std::string kind = obj["kind"], name = obj["metadata"]["name"];
    // The object as last read by the poll below, with kapp-controller's finalizer in it. The
    // status write starts from this copy rather than from `obj`.
    json seen;
    ASSERT_TRUE(Eventually([&] {
      auto got = WC().Get(kCarvel, kind, kNs, name);
      // Both signs are awaited before the status is touched. A status written earlier would be
      // replaced when kapp-controller takes the object up and marks it Reconciling.
      if (!got.ok() || kube::GetFinalizers(*got).empty() || FirstCondition(*got) != "Reconciling") return false;
      seen = *got;
      return true;
    })) << kind << " never taken up by kapp-controller";
    if (!conditions.is_null()) {
      // Without a resourceVersion the write is unconditional, so a change made since the read
      // above doesn't turn it into a conflict.
      seen["metadata"].erase("resourceVersion");
      // Replaces the whole status, so the given conditions are the only ones left and
      // FirstCondition() returns the first of them.
      seen["status"] = {{"conditions", conditions}};
      ASSERT_TRUE(WC().UpdateStatus(seen).ok());
    }
  }
  // The repository with the flags' URL and the package version it would have brought along.
  void PutRepo(const json& conditions) {
    // Needs a kapp-controller slowed with kSlowKapp if `conditions` are to last; otherwise its own
    // reconcile would write over them.
    Put({{"apiVersion", kCarvel},
         {"kind", "PackageRepository"},
         {"metadata", {{"name", kAgentPackageRepositoryName}, {"namespace", kNs}}},
         {"spec", {{"fetch", {{"imgpkgBundle", {{"image", kRepoUrl}}}}}}}},
        conditions);
    // Created by hand because a repository held still by the slow kapp-controller brings in no
    // packages. Its refName and version are the ones PutInstall() asks for.
    CreateOnWorkload({{"apiVersion", "data.packaging.carvel.dev/v1alpha1"},
                      {"kind", "Package"},
                      {"metadata", {{"name", "agent.kelmar.pellion.com.1.0.0"}, {"namespace", kNs}}},
                      {"spec", {{"refName", kAgentPackageName}, {"version", "1.0.0"}}}});
  }
  // The agent install; `checksum` nullopt: without the checksum annotation.
  void PutInstall(std::optional<std::string> checksum, const json& conditions) {
    // References the values Secret by name only. Nothing here creates that Secret, so tests can
    // still check whether the attach wrote it.
    json pi = {{"apiVersion", kCarvel},
               {"kind", "PackageInstall"},
               {"metadata", {{"name", kAgentPackageInstallName}, {"namespace", kNs}}},
               {"spec",
                {{"serviceAccountName", "qarn-agent-admin"},
                 {"packageRef", {{"refName", kAgentPackageName}, {"versionSelection", {{"constraints", "1.0.0"}}}}},
                 {"values", json::array({{{"secretRef", {{"name", kValuesSecret}}}}})}}}};
    // Pass Current() for an install that counts as up to date with Flags(), or another string for
    // a stale one.
    if (checksum) pi["metadata"]["annotations"] = {{kChecksumAnnotation, *checksum}};
    Put(pi, conditions);
  }
  // Computed from the context's settings at the moment of the call, so a test that changes `ctx`
  // has to ask again afterwards.
  std::string Current() { return OpsTestPeer::getChecksum(*ops, Flags().get()); }

  // The ingest events the service received about this test's record, decoded by it.
  std::vector<json> EventsFor(const std::string& uid) {
    std::vector<json> out;
    for (const auto& e : svc->Events()) {
      // The service may hold events of other records too. The record's uid travels in the event's
      // clusterId, which is what picks out this test's own.
      if (e.event.value("clusterId", "") != uid) continue;
      json event = e.event;
      // The organisation the sending agent token was issued for, as the admin endpoint lists it.
      auto org_of = svc->AgentTokenOrg(e.token);
      // Null when the service knows no such token, so a comparison with the expected organisation
      // fails instead of passing unnoticed.
      event["org"] = org_of ? json(*org_of) : json(nullptr);
      out.push_back(std::move(event));
    }
    return out;
  }
  // The phase numbers in the order of EventsFor(). In these tests 9 goes with READY_TO_ATTACH and
  // 10 with ATTACH_COMPLETE, so {9, 9, 10} means two passes announced the first phase and one of
  // them went on to the second. An event without a status reads as 0.
  std::vector<int> StatusesFor(const std::string& uid) {
    std::vector<int> out;
    for (const auto& e : EventsFor(uid)) out.push_back(e["objectJson"]["status"].value("status", 0));
    return out;
  }
};

// Three stages: neither kind served, only repositories served, then both. The last part shows that
// failing to reach the cluster is reported differently from a kind that isn't there yet.
TEST_F(PackageTest, WaitsUntilKappControllerServesBothKinds) {
  logs.Clear();
  absl::Status err = AttachPkg(Flags());
  EXPECT_TRUE(base::IsRetry(err)) << err;
  EXPECT_TRUE(logs.Has("Kapp CRDs not ready yet, retrying"));
  EXPECT_EQ(logs.Find("kapp CRDs not ready")["groupVersion"], "packaging.carvel.dev/v1alpha1");
  EXPECT_FALSE(Record().has_value()) << "nothing happens at the service before kapp-controller runs";

  // Only the repositories served: the installs are looked for first and missed.
  CreateOnWorkload({{"apiVersion", "apiextensions.k8s.io/v1"},
                    {"kind", "CustomResourceDefinition"},
                    {"metadata", {{"name", "packagerepositories.packaging.carvel.dev"}}},
                    {"spec",
                     {{"group", "packaging.carvel.dev"},
                      {"names", {{"kind", "PackageRepository"}, {"plural", "packagerepositories"}}},
                      {"scope", "Namespaced"},
                      {"versions", json::array({{{"name", "v1alpha1"}, {"served", true}, {"storage", true}}})}}}});
  logs.Clear();
  // Asked directly because the result has three outcomes, ready, not ready and error, while
  // AttachPkg() would show the second merely as a retry.
  auto ready = OpsTestPeer::waitKappCrdsReady(*ops, bg, cluster, ns, logs.logger());
  ASSERT_TRUE(ready.ok()) << ready.status();
  EXPECT_FALSE(*ready);
  EXPECT_EQ(logs.Find("kapp CRD not found")["resource"], "packageinstalls");

  // kapp-controller brings both kinds, so the same question now gives true.
  Kapp({{"installed", true}});
  ready = OpsTestPeer::waitKappCrdsReady(*ops, bg, cluster, ns, logs.logger());
  ASSERT_TRUE(ready.ok() && *ready);

  // An unreadable kubeconfig is an error, not a wait.
  PutKubeconfigSecret(cluster, "kubeconfig", "other-key");
  err = AttachPkg(Flags());
  EXPECT_EQ(err.message(), "wait for kapp crds ready: get cluster rest config: kubeconfig not found in secret");
  EXPECT_TRUE(logs.Has("Error while waiting for kapp CRDs"));
}

// A failed repository stops the pass early: the absent log line shows that the install wasn't
// looked at, and the absent Secret that no values manifest was applied.
TEST_F(PackageTest, FailedRepositoryWaitsWithoutLookingAtTheInstall) {
  // Has to come before the Put* calls: the one-hour delay keeps kapp-controller from replacing the
  // ReconcileFailed written by the test.
  Kapp(kSlowKapp);
  CreateRecord();
  PutRepo(Conditions("ReconcileFailed"));
  // The checksum is the current one, so the install isn't stale and its own failure is the only
  // thing notable about it.
  PutInstall(Current(), Conditions("ReconcileFailed"));
  logs.Clear();
  EXPECT_TRUE(base::IsRetry(AttachPkg(Flags())));
  EXPECT_FALSE(logs.Has("Checking for existing agent PackageInstall"));
  EXPECT_FALSE(WorkloadHas("v1", "Secret", kNs, kValuesSecret));
}

// The first half checks the values document for each mix of the two switches, the second half what
// goes into the checksum that decides whether an install is stale.
TEST_F(PackageTest, PackageValuesAndChecksum) {
  struct Case {
    // An extension is enabled in the document only when its switch is off. With {false, true},
    // dataProtection is listed and policy left out; with both on, the extensions key disappears.
    bool dataProtectionWithAgent, policyWithAgent;
    json extensions;  // null: no extensions key at all
  };
  const Case cases[] = {
      {true, true, nullptr},
      {false, false, {{"dataProtection", {{"enabled", true}}}, {"policy", {{"enabled", true}}}}},
      {false, true, {{"dataProtection", {{"enabled", true}}}}},
      {true, false, {{"policy", {{"enabled", true}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dataProtectionWithAgent << c.policyWithAgent);
    // The last two flags are the inverse of the case's switches: {false, true} is passed as true,
    // false, which enables dataProtection alone.
    carvelhelpers::AgentValues v = OpsTestPeer::preparePackageValues(
        *ops, "uid-1", "c", "ns", "o", !c.dataProtectionWithAgent, !c.policyWithAgent, "tok");
    auto yaml = carvelhelpers::AgentValuesYaml(v);
    ASSERT_TRUE(yaml.ok());
    // Parsed back from the YAML text, so the checks cover what would be written to the Secret and
    // not just the struct.
    json doc = *kube::YamlToJson(*yaml);
    // An absent key is mapped to null, which keeps it distinct from an empty object: `extensions:
    // {}` would fail the first case.
    EXPECT_EQ(doc.contains("extensions") ? doc["extensions"] : json(nullptr), c.extensions);
    EXPECT_EQ(doc["stackConfig"]["kelmarHost"], svc->Host()) << "the bare host, not the base URL";
    EXPECT_EQ(doc["stackConfig"]["tlsCert"], svc->CA().cert_pem);
    // Compares the whole object, so an additional key under `agent` fails here as well.
    EXPECT_EQ(doc["agent"], (json{{"connectTimeout", "100s"}, {"accessToken", "tok"}}));
    EXPECT_EQ(doc["namespace"], kNs);
  }

  // The context's settings and the flags, in that order, hashed together.
  featureflagservice::AgentFeatureFlags flags = *Flags();
  // A fixed string in place of the real context checksum lets the expected hash be worked out by
  // hand: the SHA-256 of "ctx-sum" followed directly by the flags' checksum.
  ctx->checksum = "ctx-sum";
  EXPECT_EQ(OpsTestPeer::getChecksum(*ops, &flags),
            utils::Sha256sum("ctx-sum" + featureflagservice::GetChecksum(&flags)));
  const std::string before = OpsTestPeer::getChecksum(*ops, &flags);
  ctx->checksum = "ctx-sum-after-a-new-ca";
  EXPECT_NE(OpsTestPeer::getChecksum(*ops, &flags), before);
  // Put back so that the flag is the only difference from `before` in the last comparison.
  ctx->checksum = "ctx-sum";
  flags.PolicyWithAgent = true;
  EXPECT_NE(OpsTestPeer::getChecksum(*ops, &flags), before);
}

TEST_F(PackageTest, TimedWindowsFollowTheOperationsTimeScale) {
  EXPECT_EQ(ops->AttachCompleteWaitDuration(), std::chrono::minutes(6));
  EXPECT_EQ(ops->RecentPackageInstallAge(), std::chrono::hours(1));
  EXPECT_EQ(ops->PackageDetachWaitDuration(), std::chrono::minutes(5));
  // A scale of 0.01 divides each window by a hundred: 6 min = 360 s becomes 3.6 s, one hour
  // becomes 36 s and 5 min = 300 s becomes 3 s.
  ops->setTiming(Timing{config::TimeScale(0.01)});
  EXPECT_EQ(ops->AttachCompleteWaitDuration(), std::chrono::milliseconds(3600));
  EXPECT_EQ(ops->RecentPackageInstallAge(), std::chrono::seconds(36));
  EXPECT_EQ(ops->PackageDetachWaitDuration(), std::chrono::seconds(3));
}

// The whole life of a package-based agent, one call at a time as the cluster reconciler makes
// them (each after the 30 s requeue, here as soon as the world has moved).
TEST_F(PackageTest, WholeAttachAndDetachCallByCall) {
  org = "o-whole";  // its own organisation: the feature flags below are the organisation's
  std::vector<std::pair<std::string, std::string>> features = {{"kelmar.agent.package", "enabled"},
                                                               {"kelmar.pellion.com/qarn-agent/repo", kRepoUrl}};
  svc->SetFeatures(org, features);
  // Falls back to the default flags after recording the failure, so the pointer is never null and
  // the dereferences further down hold.
  auto fetchFlags = [&] {
    auto f = ops->Features(bg, org);
    EXPECT_TRUE(f.ok()) << f.status();
    return f.ok() ? std::shared_ptr<featureflagservice::AgentFeatureFlags>(*f) : Flags();
  };
  auto flags = fetchFlags();
  ASSERT_TRUE(flags->PackageBasedAgent);
  // Clears the log first, so the expected line must come from this very call. It uses EXPECT
  // because gtest's ASSERT can't be used in a function that returns a value.
  auto step = [&](const char* expected_log) {
    logs.Clear();
    absl::Status err = AttachPkg(flags);
    EXPECT_TRUE(logs.Has(expected_log)) << logs.Text();
    return err;
  };

  // kapp-controller not running yet: wait, without a record.
  EXPECT_TRUE(base::IsRetry(step("Kapp CRDs not ready yet, retrying")));
  EXPECT_FALSE(Record().has_value());

  // Running: the record, READY_TO_ATTACH, the values manifest and the repository.
  Kapp({{"installed", true}});
  // The agent holds still until released, so that ATTACH_COMPLETE can be seen.
  svc->SetAgentSettings(org, ns, cluster, simservice::AgentSettings{.unresponsive = true});
  EXPECT_TRUE(base::IsRetry(step("KELMAR PackageRepository installation initiated, checking status after 30 seconds")));
  const std::string uid = RecordUid();
  ASSERT_FALSE(uid.empty());
  EXPECT_EQ(RecordPhase(), "READY_TO_ATTACH");
  EXPECT_EQ(StatusesFor(uid), std::vector<int>{9});
  json values = Values();
  // The uid in the values is what ties the agent to the record the service created in this same
  // call.
  EXPECT_EQ(values["stackConfig"]["clusterUid"], uid);
  EXPECT_EQ(values["stackConfig"]["clusterName"], cluster);
  EXPECT_EQ(values["stackConfig"]["orgId"], org);
  EXPECT_EQ(svc->AgentTokenOrg(values["agent"].value("accessToken", "")), org) << "an agent token of the organisation";
  ASSERT_TRUE(Repo().has_value());
  EXPECT_EQ(kube::NestedString(*Repo(), {"spec", "fetch", "imgpkgBundle", "image"}), kRepoUrl);
  EXPECT_FALSE(Install().has_value()) << "the install waits for the repository";

  // The repository reconciled: the install, then ATTACH_COMPLETE.
  ASSERT_TRUE(Eventually([&] { return FirstCondition(Repo()) == "ReconcileSucceeded"; }));
  EXPECT_TRUE(base::IsRetry(step("Agent package installation completed successfully, will check status after 30 seconds")));
  ASSERT_TRUE(Install().has_value());
  // Read again rather than taken from `values`: the token-checksum annotation has to match the
  // token that is in the Secret now, after the second call.
  const std::string token = Values()["agent"].value("accessToken", "");
  EXPECT_EQ(kube::GetAnnotations(*Install()),
            (std::map<std::string, std::string>{
                {"agent.kelmar.pellion.com/managed", "true"},
                {"agent.kelmar.pellion.com/checksum", OpsTestPeer::getChecksum(*ops, flags.get())},
                {"agent.kelmar.pellion.com/token-checksum", utils::Sha256sum(token)}}));
  // The first 9 is from the call that made the repository. The second call announces
  // READY_TO_ATTACH again before it creates the install and reports 10.
  EXPECT_EQ(StatusesFor(uid), (std::vector<int>{9, 9, 10}));
  // What the service decoded: both phases as MODIFIED events of the Agent, keyed by the record's uid.
  std::vector<json> events = EventsFor(uid);
  ASSERT_EQ(events.size(), 3u);
  for (const json& e : events) {
    EXPECT_EQ(e["eventType"], (json{{"name", "MODIFIED"}, {"number", 2}}));
    EXPECT_EQ(e["resourceType"],
              (json{{"group", "clusters.kelmar.pellion.com"}, {"version", "v1alpha1"}, {"resource", "agents"}}));
    // Empty in the event although the values document has a clusterUid; the record's uid is
    // carried by clusterId instead.
    EXPECT_EQ(e["clusterUid"], "");
    EXPECT_EQ(e["org"], org);
    EXPECT_EQ(e["objectJson"]["kind"], "Agent");
    EXPECT_EQ(e["objectJson"]["apiVersion"], "clusters.kelmar.pellion.com/v1alpha1");
    EXPECT_EQ(e["objectJson"]["metadata"]["name"], "cluster-agent");
    EXPECT_EQ(e["objectJson"]["metadata"]["namespace"], kNs);
    ingestpb::PutEventsRequest sent;
    ASSERT_TRUE(sent.ParseFromString(*net::Base64Decode(e.value("raw", ""))));
    const std::string text = sent.event().object_json();
    // nlohmann::json keeps object keys sorted and dump() adds no whitespace, so parsing and
    // dumping reproduces the text only if it was sent compact and in sorted order.
    EXPECT_EQ(text, json::parse(text).dump()) << "keys in sorted order";
  }
  // kapp-controller accepts the values (uid and agent token) and starts the agent.
  ASSERT_TRUE(Eventually([&] { return FirstCondition(Install()) == "ReconcileSucceeded"; }))
      << Install().value_or(json()).dump();
  // The service moves the record after it has taken in the event, so the phase is polled rather
  // than read once.
  ASSERT_TRUE(Eventually([&] { return RecordPhase() == "ATTACH_COMPLETE"; })) << RecordPhase();

  // ATTACH_COMPLETE: wait for the agent.
  EXPECT_TRUE(base::IsRetry(step("Cluster in ATTACH_COMPLETE phase, waiting for agent to become READY, retrying in 30 seconds")));

  // The agent reports READY: done.
  svc->SetAgentSettings(org, ns, cluster, simservice::AgentSettings{});
  ASSERT_TRUE(Eventually([&] { return RecordPhase() == "READY"; })) << RecordPhase();
  // The first call of the sequence to return OK: the earlier ones each ended in a retry because
  // something was still outstanding.
  EXPECT_TRUE(step("Package installation is up-to-date, no action needed").ok());

  // A flag that shapes the agent changes: the checksum is stale and the install is brought up to
  // date, READY as it is.
  const std::string before = OpsTestPeer::getChecksum(*ops, flags.get());
  // SetFeatures() is given the full list, so the new flag is added to the two already there; the
  // package flag and the repository URL must stay on.
  features.push_back({"kelmar.data-protection.with-new-agent", "enabled"});
  svc->SetFeatures(org, features);
  flags = fetchFlags();
  // A precondition for the next step: with an unchanged checksum the call would find the install
  // up to date and never take the update path.
  ASSERT_NE(OpsTestPeer::getChecksum(*ops, flags.get()), before);
  // kapp-controller answers the step's own write of the values Secret with a status write on the
  // install, which could land between the step's read and its update of the install. Paused, the
  // install is left alone by kapp-controller; the update, of the install as read, unpauses it.
  json paused = *Install();
  // Dropped so that a status write by kapp-controller since the read can't make this update
  // conflict.
  paused["metadata"].erase("resourceVersion");
  paused["spec"]["paused"] = true;
  ASSERT_TRUE(WC().Update(paused).ok());
  EXPECT_TRUE(base::IsRetry(step("Checksum changed, update needed")));
  EXPECT_EQ(kube::NestedBool(*Install(), {"spec", "paused"}), false);
  EXPECT_EQ(kube::GetAnnotation(*Install(), kChecksumAnnotation), OpsTestPeer::getChecksum(*ops, flags.get()));
  // Data protection now comes with the agent, so only policy is left as an extension, the same
  // inversion as in PackageValuesAndChecksum.
  EXPECT_EQ(Values()["extensions"], (json{{"policy", {{"enabled", true}}}}));
  EXPECT_EQ(RecordPhase(), "READY");
  ASSERT_TRUE(Eventually([&] { return FirstCondition(Install()) == "ReconcileSucceeded"; }));
  EXPECT_TRUE(step("Package installation is up-to-date, no action needed").ok());

  // Package-based detach, to the end.
  auto detach = [&](const char* expected_log) {
    logs.Clear();
    absl::Status err = ops->DeleteCluster(bg, cluster, ns, false, org, {DetachWithFeatureFlags(flags)});
    EXPECT_TRUE(logs.Has(expected_log)) << logs.Text();
    return err;
  };
  // Holds the agent still again, so the wait for DETACHING can be observed before the record
  // moves.
  svc->SetAgentSettings(org, ns, cluster, simservice::AgentSettings{.unresponsive = true});
  EXPECT_TRUE(base::IsRetry(detach("Agent CR updated successfully, will wait for agent to complete detachment")));
  EXPECT_EQ(kube::NestedBool(*Get("clusters.kelmar.pellion.com/v1alpha1", "Agent", "cluster-agent"), {"spec", "detach"}),
            true);
  // The detach request is already on the Agent, so this call only checks the phase and waits.
  EXPECT_TRUE(base::IsRetry(detach("Waiting for agent to reach DETACHING phase, checking again in 30 seconds")));
  svc->SetAgentSettings(org, ns, cluster, simservice::AgentSettings{});
  ASSERT_TRUE(Eventually([&] { return RecordPhase() == "DETACHING"; })) << RecordPhase();
  EXPECT_TRUE(base::IsRetry(detach("deleting PackageInstall resources")));
  // The install has to be gone before the next call, or that call would not yet move on to the
  // repository. The same holds for the repository and the namespace below.
  ASSERT_TRUE(Eventually([&] { return !Install().has_value(); }));
  EXPECT_FALSE(Get("clusters.kelmar.pellion.com/v1alpha1", "Agent", "cluster-agent").has_value())
      << "kapp-controller took the agent away with its install";
  EXPECT_TRUE(base::IsRetry(detach("deleting PackageRepository resources")));
  ASSERT_TRUE(Eventually([&] { return !Repo().has_value(); }));
  // The only detach call that returns OK: nothing is left to wait for once the namespace deletion
  // has been issued.
  EXPECT_TRUE(detach("kelmar namespace deletion initiated successfully").ok());
  EXPECT_FALSE(WorkloadHas("v1", "Namespace", "", kNs));
  EXPECT_FALSE(Record().has_value()) << "deleted by force";
  svc->SetFeatures(org, {});
}

// Events only report progress. Without a stream the attach still applies the values, the
// repository and the install over two calls, and the service simply hears nothing.
TEST_F(PackageTest, UnavailableEventStreamChangesNothingElse) {
  Kapp({{"installed", true}});
  CreateRecord();
  const std::string uid = RecordUid();
  // The default factory cannot open a stream: the context has no gRPC connection to give.
  ctx->SetGrpcDialer({});
  logs.Clear();
  absl::Status err = AttachPkg(Flags());
  EXPECT_TRUE(base::IsRetry(err)) << err;
  EXPECT_TRUE(logs.Has("Failed to create ingest event stream"));
  EXPECT_FALSE(logs.Has("Sending READY_TO_ATTACH event to ingest service"));
  EXPECT_TRUE(WorkloadHas("v1", "Secret", kNs, kValuesSecret));
  EXPECT_TRUE(Repo().has_value());

  // The second call gets past the repository only once this has reconciled; before that it would
  // stop at a retry without creating the install.
  ASSERT_TRUE(Eventually([&] { return FirstCondition(Repo()) == "ReconcileSucceeded"; }));
  err = AttachPkg(Flags());
  EXPECT_TRUE(base::IsRetry(err)) << err;
  EXPECT_TRUE(logs.Has("Agent package installation completed successfully, will check status after 30 seconds"));
  EXPECT_TRUE(Install().has_value());
  EXPECT_TRUE(EventsFor(uid).empty());

  // A stream handed back together with an error is used, and closed.
  auto factory = std::make_shared<CountingFactory>();
  factory->degraded = true;
  ops->packageAttach().setEventStreamFactory(factory);
  // With a working dialer the default factory opens a real stream again, so the only error left is
  // the one `degraded` adds. Target and certificate are captured by value, as the dialer is kept
  // by the context beyond this line.
  ctx->SetGrpcDialer([target = svc->Host(), ca = svc->CA().cert_pem] { return simservice::NewTestGrpcConn(target, ca); });
  logs.Clear();
  // The changed URL makes the call update the repository and stop there, which is why one 9
  // arrives below and no 10.
  EXPECT_TRUE(base::IsRetry(AttachPkg(Flags(kRepoUrl + std::string("-next")))));
  EXPECT_TRUE(logs.Has("Failed to create ingest event stream"));
  EXPECT_EQ(StatusesFor(uid), std::vector<int>{9});
  EXPECT_EQ(factory->closed, 1);
}

// Whichever way a pass ends after the stream was opened, by waiting, finishing or failing, the
// stream must be closed exactly once.
TEST_F(PackageTest, StreamClosedOnEveryPath) {
  struct Row {
    const char* name;
    std::function<void(PackageTest&)> setup;  // before the call, the record made
    std::string url;
    const char* error;  // the start of the call's error; null: ErrRetry
    // Everything received for the record, including what `setup` caused. In {9, 9, 10} the first 9
    // is from the setup's own attach and the rest from the measured call.
    std::vector<int> sent;
    bool install;  // the PackageInstall exists afterwards
  };
  const Row rows[] = {
      {"repository created: the call ends before the install", [](PackageTest&) {}, kRepoUrl, nullptr, {9}, false},
      {"install created",
       [](PackageTest& t) {
         // The first pass, which creates the repository, is made here so that the measured call
         // finds it reconciled and goes on to the install.
         ASSERT_TRUE(t.AttachPkg(t.Flags()).ok() == false);
         ASSERT_TRUE(Eventually([&] { return t.FirstCondition(t.Repo()) == "ReconcileSucceeded"; }));
       },
       kRepoUrl, nullptr, {9, 9, 10}, true},
      {"no repository URL and no install: after the manifest", [](PackageTest&) {}, "",
       "cannot determine KELMAR agent PackageRepoUrl", {9}, false},
      {"the repository cannot be fetched",
       [](PackageTest& t) {
         // Set before the first attach, so the repository fails on its first fetch and the
         // measured call finds ReconcileFailed.
         t.Kapp({{"failRepoUrls", {kRepoUrl}}});
         ASSERT_TRUE(base::IsRetry(t.AttachPkg(t.Flags())));
         ASSERT_TRUE(Eventually([&] { return t.FirstCondition(t.Repo()) == "ReconcileFailed"; }));
       },
       kRepoUrl,
       "failed to install KELMAR Package Repository: package repository reconcile failed: vendir: Error: Syncing "
       "directory '0'",
       {9, 9}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Sets the fixture up afresh for each row; the exact event lists hold only for a record that
    // has no events from an earlier row.
    SetUp();
    Kapp({{"installed", true}});
    CreateRecord();
    row.setup(*this);
    auto factory = std::make_shared<CountingFactory>();
    // Installed after `setup`, so the counts of one opened and one closed stream cover the
    // measured call alone.
    ops->packageAttach().setEventStreamFactory(factory);
    absl::Status err = AttachPkg(Flags(row.url));
    if (row.error == nullptr) {
      EXPECT_TRUE(base::IsRetry(err)) << err;
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix check; the
      // remainder of the message is left open.
      EXPECT_EQ(std::string(err.message()).rfind(row.error, 0), 0u) << err;
      EXPECT_FALSE(base::IsRetry(err));
    }
    EXPECT_EQ(factory->opened, 1);
    EXPECT_EQ(factory->closed, 1);
    EXPECT_EQ(StatusesFor(RecordUid()), row.sent);
    EXPECT_TRUE(WorkloadHas("v1", "Secret", kNs, kValuesSecret)) << "every row gets as far as the values manifest";
    EXPECT_EQ(Install().has_value(), row.install);
  }
}

// The kubeconfig Secret rotated to something unusable while the call waits for the agent token:
// the package manager cannot be built after the stream was opened.
TEST_F(PackageTest, StreamClosedWhenThePackageManagerCannotBeBuilt) {
  Kapp({{"installed", true}});
  CreateRecord();
  auto factory = std::make_shared<CountingFactory>();
  ops->packageAttach().setEventStreamFactory(factory);
  // Forgets earlier requests, so the poll below can't take an old agent-token request for the one
  // this call makes.
  svc->ClearRequests();
  simservice::Fault slow;
  // Two seconds of delay on a single answer open the window in which the kubeconfig is swapped:
  // the CRD check has already used the good one, the package manager will read the bad one.
  slow.latency = std::chrono::seconds(2);
  slow.times = 1;
  svc->SetFault("agent-token", slow);
  absl::Status err;
  // Writes `err` from the other thread; it may be read only after join().
  std::thread call([&] { err = AttachPkg(Flags()); });
  // The result is kept and asserted only after join(). An ASSERT that returned from here would
  // destroy a joinable std::thread, which terminates the process.
  bool asked = Eventually([&] {
    for (const auto& r : svc->Requests()) {
      if (r.endpoint == "agent-token") return true;
    }
    return false;
  });
  PutKubeconfigSecret(cluster, "kubeconfig", "other-key");
  call.join();
  ASSERT_TRUE(asked);
  // The prefix names the package manager step, which shows that the CRD check got through before
  // the swap. Compare the "wait for kapp crds ready" prefix the same bad Secret gives when it is
  // there from the start.
  EXPECT_EQ(err.message(),
            "get workload cluster package manager: get cluster's rest config: kubeconfig not found in secret");
  EXPECT_TRUE(logs.Has("Failed to get package manager"));
  EXPECT_EQ(factory->closed, 1);
  // The event went out before the failure: the stream was opened and used, and still had to be
  // closed.
  EXPECT_EQ(StatusesFor(RecordUid()), std::vector<int>{9});
}

// Errors that come up before the stream is opened. Each must be a real error, not a retry, and
// leave neither a stream nor a values Secret behind.
TEST_F(PackageTest, StepErrors) {
  struct Row {
    const char* name;
    std::function<void(PackageTest&)> setup;
    std::string url;
    const char* error;  // the start of the call's error
    // Null when the row makes no claim about the log.
    const char* logged;
  };
  const Row rows[] = {
      {"record lookup fails",
       [](PackageTest& t) { t.svc->SetFault("get-cluster", simservice::Fault{.status = 500, .times = 1}); }, kRepoUrl,
       "get cluster: rpc error: code = Internal desc = ", "Failed to ensure cluster in KELMAR"},
      {"record without a status",
       [](PackageTest& t) { t.NextReadAnswers([](json& r) { r.erase("status"); }); }, kRepoUrl,
       "got malformed cluster with empty fields", nullptr},
      {"agent token refused",
       [](PackageTest& t) { t.svc->SetFault("agent-token", simservice::Fault{.status = 500, .times = 1}); }, kRepoUrl,
       "get agent token: ", "Failed to get agent token"},
      {"empty agent token",
       [](PackageTest& t) {
         // A successful answer with an empty token, unlike the row before it, where the request
         // itself fails.
         t.svc->SetFault("agent-token", simservice::Fault{.body = R"({"token": ""})", .times = 1});
       },
       kRepoUrl, "get agent token: got empty agent token", "Failed to get agent token"},
      {"install unreadable", [](PackageTest& t) { t.WC().FailNext("get packageinstalls", 1, 500); }, kRepoUrl,
       "get kelmar agent PackageInstall: ", "Failed to get kelmar agent PackageInstall"},
      {"repository unreadable",
       [](PackageTest& t) {
         // Slowed before the install is put: Put() needs to see Reconciling, and the
         // ReconcileSucceeded it then writes has to last until the attach call.
         t.Kapp(kSlowKapp);
         t.PutInstall(t.Current(), Conditions("ReconcileSucceeded"));
         // Armed last and for one read only, so it is the attach call that meets it.
         t.WC().FailNext("get packagerepositories", 1, 500);
       },
       kRepoUrl, "get kelmar agent PackageRepository: ", "Failed to check for existing agent PackageRepository"},
      {"no repository URL with an install in place",
       [](PackageTest& t) {
         // The install makes the difference to the similar row in StreamClosedOnEveryPath: there,
         // with no install, an empty URL is noticed only after the values manifest was applied.
         t.Kapp(kSlowKapp);
         t.PutInstall(t.Current(), Conditions("ReconcileSucceeded"));
       },
       "", "package repository URL is empty", "Package repository URL is empty"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    Kapp({{"installed", true}});
    CreateRecord();
    auto factory = std::make_shared<CountingFactory>();
    ops->packageAttach().setEventStreamFactory(factory);
    // Runs with the counting factory already in place, which is fine here because no setup makes
    // an attach call of its own.
    row.setup(*this);
    logs.Clear();
    absl::Status err = AttachPkg(Flags(row.url));
    EXPECT_EQ(std::string(err.message()).rfind(row.error, 0), 0u) << err;
    EXPECT_FALSE(base::IsRetry(err));
    if (row.logged != nullptr) {
      EXPECT_TRUE(logs.Has(row.logged)) << logs.Text();
    }
    EXPECT_EQ(factory->opened, 0) << "no stream before the token";
    EXPECT_FALSE(WorkloadHas("v1", "Secret", kNs, kValuesSecret));
    // Drops whatever a row left armed, so it can't reach the next row's CreateRecord() or attach.
    svc->ClearFaults();
  }
}

// The first call delivers the proxy Secret together with the values; the second has a changed
// proxy address and must bring the existing Secret in line.
TEST_F(PackageTest, ProxySecretTravelsWithTheValuesManifest) {
  Kapp({{"installed", true}});
  CreateRecord();
  ctx->SetProxyHostPort("10.0.0.1:3128");
  logs.Clear();
  // The namespace doesn't exist yet, so a Secret put in on its own would have nowhere to go; it
  // comes with the manifest instead.
  EXPECT_TRUE(base::IsRetry(AttachPkg(Flags())));
  EXPECT_TRUE(logs.Has("Proxy secret added to manifest"));
  auto secret = Get("v1", "Secret", "orvex-proxy-secret");
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(*net::Base64Decode((*secret)["data"].value("HTTPS_PROXY", "")), "https://10.0.0.1:3128");

  // The namespace is there now: the next call keeps the Secret in step before anything else.
  ctx->SetProxyHostPort("10.0.0.2:3128");
  logs.Clear();
  EXPECT_TRUE(base::IsRetry(AttachPkg(Flags())));
  EXPECT_TRUE(logs.Has("proxy secret has drifted, reconciling"));
  EXPECT_TRUE(logs.Has("Proxy secret reconciled successfully"));
  secret = Get("v1", "Secret", "orvex-proxy-secret");
  EXPECT_EQ(*net::Base64Decode((*secret)["data"].value("http-url", "")), "https://10.0.0.2:3128");
}

// Values that YAML could misread, repository URLs no registry would serve: what the service and
// the flags hand over arrives unchanged, failures are plain and the next call repairs them.
TEST_F(PackageTest, BadInput) {
  Kapp({{"installed", true}});
  CreateRecord();
  // Packs in characters YAML gives a meaning to: colon, comment sign, list dash, quotes, brackets,
  // anchor, alias, tag and block marker. The newline is also what keeps it out of a header.
  const std::string token = "a: b # not a comment\n- \"quoted\" 'single' {x} [y] &z *w !t |\n%";
  // dump() escapes the quotes and the newline, so the answer is valid JSON and the token arrives
  // as written. It is given once; later calls get an ordinary token.
  svc->SetFault("agent-token", simservice::Fault{.body = json{{"token", token}}.dump(), .times = 1});
  std::string ca;
  while (ca.size() < 64 * 1024) ca += svc->CA().cert_pem;
  // A bundle of whole certificates repeated until it reaches at least 64 KiB, to show that a long
  // multi-line value comes back from the YAML byte for byte.
  ctx->SetCACert(ca);
  logs.Clear();
  EXPECT_TRUE(base::IsRetry(AttachPkg(Flags())));
  EXPECT_TRUE(logs.Has("Failed to create ingest event stream")) << "a header cannot carry this token";
  json values = Values();
  EXPECT_EQ(values["agent"]["accessToken"], token);
  EXPECT_EQ(values["stackConfig"]["tlsCert"], ca);
  // Back to the single certificate, so the calls below work with ordinary settings.
  ctx->SetCACert(svc->CA().cert_pem);

  // A repository URL that cannot be fetched: the repository's failure is named; new flags repair it.
  const std::string spaced = "registry.example.com/kelmar/agent repo:1.2";
  Kapp({{"failRepoUrls", {spaced}}});
  // The repository still has the URL from the first call, so this call only writes the new one and
  // waits. Its failure is reported by the call after.
  EXPECT_TRUE(base::IsRetry(AttachPkg(Flags(spaced)))) << "the URL is changed first";
  ASSERT_TRUE(Eventually([&] { return FirstCondition(Repo()) == "ReconcileFailed"; }));
  absl::Status err = AttachPkg(Flags(spaced));
  EXPECT_NE(std::string(err.message()).find("failed to install KELMAR Package Repository: package repository "
                                             "reconcile failed: vendir: Error: Syncing directory '0'"),
            std::string::npos)
      << err;
  EXPECT_NE(std::string(err.message()).find(spaced), std::string::npos);

  // 10 * 1024 letters between a 21-character prefix and a 4-character tag make 10,265 characters,
  // far longer than an ordinary image reference.
  const std::string longUrl = "registry.example.com/" + std::string(10 * 1024, 'a') + ":1.0";
  // The repository is in ReconcileFailed here, yet the call returns a retry: a differing URL is
  // written before the old failure is considered, and that is how new flags repair it.
  EXPECT_TRUE(base::IsRetry(AttachPkg(Flags(longUrl))));
  ASSERT_TRUE(Eventually([&] { return FirstCondition(Repo()) == "ReconcileSucceeded"; }));
  EXPECT_EQ(kube::NestedString(*Repo(), {"spec", "fetch", "imgpkgBundle", "image"}), longUrl);
  logs.Clear();
  // The URL now matches and the repository has reconciled, so this pass reaches the install.
  EXPECT_TRUE(base::IsRetry(AttachPkg(Flags(longUrl))));
  EXPECT_TRUE(logs.Has("KELMAR Agent Package installation initiated")) << logs.Text();
  EXPECT_EQ(kube::GetAnnotation(*Install(), kChecksumAnnotation), OpsTestPeer::getChecksum(*ops, Flags(longUrl).get()));
}

}  // namespace
}  // namespace clusterops
