// DeleteCluster: forced, graceful manifest-based (waiting, then forced clean-up) and
// package-based (Agent flag, gate, clean-up stages).
#include <gtest/gtest.h>

#include "internal/clusterops/testing/fixture.h"
#include "platform/base/status.h"

namespace clusterops {
namespace {

using clusteropstest::OpsTest;
using json = nlohmann::json;

// The namespace that cleanup is expected to remove. Objects that must survive a detach are placed
// elsewhere, such as in "default".
constexpr char kNs[] = "zandor-system-kelmar";

// Builds the smallest definition that lets the workload cluster serve a kind. Kubernetes requires
// the name to be plural.group, and the singular is the plural less its last letter, so "agents"
// gives "agent". Unknown fields are preserved, so the tests can store any spec without declaring
// it here.
json Crd(const std::string& group, const std::string& kind, const std::string& plural) {
  std::string singular = plural.substr(0, plural.size() - 1);
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata", {{"name", plural + "." + group}}},
          {"spec",
           {{"group", group},
            {"names", {{"kind", kind}, {"listKind", kind + "List"}, {"plural", plural}, {"singular", singular}}},
            {"scope", "Namespaced"},
            {"versions", json::array({{{"name", "v1alpha1"},
                                       {"served", true},
                                       {"storage", true},
                                       {"subresources", {{"status", json::object()}}},
                                       {"schema",
                                        {{"openAPIV3Schema",
                                          {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}}}})}}}};
}

// Gives an object its identity and nothing more, which is enough for tests that only check whether
// it exists or has been deleted.
json Obj(const std::string& api, const std::string& kind, const std::string& name, const std::string& ns = kNs) {
  return {{"apiVersion", api}, {"kind", kind}, {"metadata", {{"name", name}, {"namespace", ns}}}};
}

class DetachTest : public OpsTest {
 public:
  // Kept apart from the objects themselves, so a test can leave the kinds unserved and check that
  // cleanup copes with that.
  void ServeAgentKinds() {
    CreateOnWorkload(Crd("clusters.kelmar.pellion.com", "Agent", "agents"));
    CreateOnWorkload(Crd("clusters.kelmar.pellion.com", "Extension", "extensions"));
    CreateOnWorkload(Crd("clusters.kelmar.pellion.com", "ExtensionResourceOwner", "extensionresourceowners"));
  }
  void ServePackageKinds() {
    CreateOnWorkload(Crd("packaging.carvel.dev", "PackageInstall", "packageinstalls"));
    CreateOnWorkload(Crd("packaging.carvel.dev", "PackageRepository", "packagerepositories"));
  }
  // What a manifest-based agent leaves on its cluster, plus something of someone else's.
  void PutManifestAgent() {
    ServeAgentKinds();
    EnsureNamespace(*workload, kNs);
    CreateOnWorkload(Obj("batch/v1", "CronJob", "collector"));
    CreateOnWorkload(Obj("apps/v1", "Deployment", "kelmar-agent"));
    CreateOnWorkload(Obj("clusters.kelmar.pellion.com/v1alpha1", "ExtensionResourceOwner", "owner"));
    CreateOnWorkload(Obj("clusters.kelmar.pellion.com/v1alpha1", "Extension", "policy"));
    CreateOnWorkload(Obj("apps/v1", "Deployment", "not-ours", "default"));
  }
  // Makes one unforced call with freshly built flags. Nothing is carried from call to call here,
  // so any progress between two calls has to come from the record and the workload cluster.
  absl::Status Detach(bool package_based = false) {
    auto flags = std::make_shared<featureflagservice::AgentFeatureFlags>();
    flags->PackageBasedAgent = package_based;
    return ops->DeleteCluster(bg, cluster, ns, false, org, {DetachWithFeatureFlags(flags)});
  }
  // Recovers the order of the cleanup stages from the log, since the cluster's final state cannot
  // show it. An entry without a resource yields an empty string, so it still shows up in a
  // comparison.
  std::vector<std::string> DeletedInOrder() {
    std::vector<std::string> out;
    for (auto& e : logs.Entries()) {
      if (e.value("msg", "") == "deleting resources") out.push_back(e.value("resource", ""));
    }
    return out;
  }
};

// Force must work without the workload cluster, so the test removes the kubeconfig Secret before
// the first call.
TEST_F(DetachTest, ForcedDeletesOnlyTheRecord) {
  CreateRecord();
  PutManifestAgent();
  // Without its kubeconfig the workload cluster cannot be reached at all.
  ASSERT_TRUE(clusteropstest::Env::Get().supervisor->Delete(bg, Obj("v1", "Secret", cluster + "-kubeconfig", ns)).ok());

  // The first forced call deletes the record but still asks for a retry. The second finds no
  // record and reports success, so a caller that loops until OK needs two calls.
  absl::Status err = ops->DeleteCluster(bg, cluster, ns, true, org);
  EXPECT_EQ(err, base::ErrRetry());
  EXPECT_TRUE(logs.Has("deletion status"));
  EXPECT_FALSE(Record().has_value());
  EXPECT_TRUE(ops->DeleteCluster(bg, cluster, ns, true, org).ok());
  EXPECT_TRUE(logs.Has("cluster has been detached"));
  // The agent's Deployment is still there, which shows that a forced detach does not clean the
  // workload cluster.
  EXPECT_TRUE(WorkloadHas("apps/v1", "Deployment", kNs, "kelmar-agent"));

  CreateRecord();
  // One HTTP 500 from the service has to surface as gRPC Internal, with the code still readable
  // under the added message. Calling rfind with position 0 tests for a prefix, so the text after
  // it may vary.
  svc->SetFault("delete-cluster", simservice::Fault{.status = 500, .times = 1});
  err = ops->DeleteCluster(bg, cluster, ns, true, org);
  EXPECT_EQ(std::string(err.message()).rfind("failed to detach cluster rpc error: code = Internal desc = ", 0), 0u) << err;
  EXPECT_EQ(base::GrpcCode(err), absl::StatusCode::kInternal);
  EXPECT_TRUE(logs.Has("failed to detach cluster"));
}

// The graceful path only asks for the detach, then waits. The record moves from READY to DETACHING
// and disappears later without another call. Unlike the forced path, a later graceful call on a
// missing record returns NotFound and not OK.
TEST_F(DetachTest, GracefulWaitsThenTheRecordGoes) {
  CreateRecord();
  PutManifestAgent();
  svc->SetPhase(org, ns, cluster, "READY");
  EXPECT_EQ(ops->DeleteCluster(bg, cluster, ns, false, org), base::ErrRetry()) << "no options: manifest-based";
  EXPECT_TRUE(logs.Has("cluster is being detached for less than 10m0s, keep waiting..."));
  EXPECT_EQ(RecordPhase(), "DETACHING");
  EXPECT_TRUE(WorkloadHas("apps/v1", "Deployment", kNs, "kelmar-agent")) << "the agent detaches itself";
  ASSERT_TRUE(clusteropstest::Eventually([&] { return !Record().has_value(); }));
  absl::Status gone = Detach();
  EXPECT_TRUE(IsGrpcNotFound(gone)) << gone;
  EXPECT_TRUE(logs.Has("failed to get cluster"));
}

// Both ways of becoming overdue must lead to the same result within a single call: ordered
// cleanup, then forced deletion of the record.
TEST_F(DetachTest, OverdueDetachCleansUpInOrderThenForces) {
  struct Case {
    const char* name;
    // Puts the record past the threshold. It receives the fixture as an argument because the
    // lambdas capture nothing.
    std::function<void(DetachTest&)> overdue;
  };
  const Case cases[] = {
      {"heartbeat older than the threshold, any phase",
       [](DetachTest& t) { t.svc->Disconnect(t.org, t.ns, t.cluster, std::chrono::minutes(11)); }},
      {"DETACHING since longer than the threshold",
       [](DetachTest& t) {
         // The phase is set before the clock moves, so DETACHING is 11 minutes old when it is
         // read, one more than the 10m0s limit.
         t.svc->SetPhase(t.org, t.ns, t.cluster, "DETACHING");
         t.clock->Advance(std::chrono::minutes(11));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest runs SetUp once per test, not per table row. Calling it again gives the second case a
    // new start; otherwise the exact list of deletions would also hold those of the first case.
    SetUp();
    CreateRecord();
    PutManifestAgent();
    c.overdue(*this);
    EXPECT_EQ(Detach(), base::ErrRetry());
    EXPECT_TRUE(logs.Has("Cluster is being detached for more than 10m0s, force detaching the cluster"));
    // The comparison is exact, so an extra, missing or reordered stage fails. The namespace goes
    // last, after the objects inside it have been deleted by kind.
    EXPECT_EQ(DeletedInOrder(), (std::vector<std::string>{"cronjobs", "deployments", "extensionresourceowners",
                                                          "extensions", "kelmar namespace"}));
    EXPECT_FALSE(WorkloadHas("v1", "Namespace", "", kNs));
    // A Deployment outside the agent namespace must survive, although Deployments are among the
    // kinds being deleted.
    EXPECT_TRUE(WorkloadHas("apps/v1", "Deployment", "default", "not-ours"));
    EXPECT_FALSE(Record().has_value()) << "deleted by force";
  }
}

// With updateTime and healthDetails taken out of the answer there is nothing to measure the wait
// from. Even a year on the clock must then count as still waiting, not as overdue, because overdue
// would trigger deletions.
TEST_F(DetachTest, NeverOverdueWithoutTimestamps) {
  CreateRecord();
  NextReadAnswers([](json& r) {
    r["status"]["phase"] = "DETACHING";
    r["meta"].erase("updateTime");
    r["status"]["healthDetails"] = nullptr;
  });
  clock->Advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(Detach(), base::ErrRetry());
  EXPECT_TRUE(logs.Has("cluster is being detached for less than 10m0s, keep waiting..."));
}

TEST_F(DetachTest, CleanupStopsAtTheFirstFailure) {
  CreateRecord();
  PutManifestAgent();
  svc->Disconnect(org, ns, cluster, std::chrono::minutes(11));
  // Fails the second stage once. CronJobs are already gone by then, while the Extension, which
  // belongs to a later stage, must be untouched.
  WC().FailNext("deletecollection deployments", 1, 500);
  absl::Status err = Detach();
  EXPECT_TRUE(kube::IsInternalError(err)) << "unchanged: " << err;
  EXPECT_TRUE(logs.Has("failed to delete deployments"));
  EXPECT_TRUE(logs.Has("failed to delete guest cluster resources"));
  EXPECT_FALSE(WorkloadHas("batch/v1", "CronJob", kNs, "collector"));
  EXPECT_TRUE(WorkloadHas("clusters.kelmar.pellion.com/v1alpha1", "Extension", kNs, "policy"));
  // Keeping the record is what makes a retry possible: the next call still finds the cluster and
  // runs the stages again, and the CronJobs already deleted do not hinder it.
  EXPECT_TRUE(Record().has_value());
  // The next call finishes the job.
  EXPECT_EQ(Detach(), base::ErrRetry());
  EXPECT_FALSE(Record().has_value());
}

TEST_F(DetachTest, CleanupOfAClusterTheAgentNeverReached) {
  // No agent kinds served, no agent namespace: nothing to delete is not a failure.
  CreateRecord();
  svc->Disconnect(org, ns, cluster, std::chrono::minutes(11));
  EXPECT_EQ(Detach(), base::ErrRetry());
  EXPECT_FALSE(Record().has_value());
}

TEST_F(DetachTest, MalformedRecord) {
  CreateRecord();
  // A null status must end in a plain error, not a retry, and must not cause the record to be
  // deleted.
  NextReadAnswers([](json& r) { r["status"] = nullptr; });
  EXPECT_EQ(Detach().message(), "got malformed cluster with empty fields");
  EXPECT_TRUE(Record().has_value());
}

// Starts each test with a READY record, all kinds served and the agent namespace present, but no
// Agent object. Tests add that with PutAgent, choosing whether the detach flag is already set.
class PackageDetachTest : public DetachTest {
 public:
  void SetUp() override {
    // The base set-up has to come first, since the following lines use the service and cluster
    // that it prepares.
    DetachTest::SetUp();
    CreateRecord();
    svc->SetPhase(org, ns, cluster, "READY");
    ServeAgentKinds();
    ServePackageKinds();
    EnsureNamespace(*workload, kNs);
  }
  void PutAgent(bool detach) {
    json agent = Obj("clusters.kelmar.pellion.com/v1alpha1", "Agent", "cluster-agent");
    // The extra field stands for one this code does not know. Setting the flag must not drop it,
    // which the test of the stages checks by comparing the whole spec.
    agent["spec"] = {{"detach", detach}, {"futureField", "kept"}};
    CreateOnWorkload(agent);
  }
};

// Five calls, one step each: set the flag, wait at the gate, delete the PackageInstalls, delete
// the PackageRepositories, then delete the namespace and the record. The first four ask for a
// retry and the last returns OK.
TEST_F(PackageDetachTest, FlagGateAndCleanupStagesCallByCall) {
  PutAgent(false);
  CreateOnWorkload(Obj("packaging.carvel.dev/v1alpha1", "PackageInstall", "qarn-agent"));
  CreateOnWorkload(Obj("packaging.carvel.dev/v1alpha1", "PackageInstall", "other"));
  CreateOnWorkload(Obj("packaging.carvel.dev/v1alpha1", "PackageRepository", "qarn-agent-repo"));

  EXPECT_EQ(Detach(true), base::ErrRetry());
  auto agent = WC().Get("clusters.kelmar.pellion.com/v1alpha1", "Agent", kNs, "cluster-agent");
  EXPECT_EQ((*agent)["spec"], (json{{"detach", true}, {"futureField", "kept"}}));
  EXPECT_TRUE(logs.Has("Agent CR updated successfully, will wait for agent to complete detachment"));

  EXPECT_EQ(Detach(true), base::ErrRetry());
  EXPECT_TRUE(logs.Has("Waiting for agent to reach DETACHING phase, checking again in 30 seconds"));
  EXPECT_TRUE(WorkloadHas("packaging.carvel.dev/v1alpha1", "PackageInstall", kNs, "qarn-agent"));

  // The agent starts detaching: the gate opens whatever the timestamps.
  svc->SetPhase(org, ns, cluster, "DETACHING");
  EXPECT_EQ(Detach(true), base::ErrRetry());
  // The count is 2 because "other" is included: the stage covers the PackageInstalls of the
  // namespace, not just the agent's own. The repository must outlast this stage.
  EXPECT_EQ(logs.Find("deleting PackageInstall resources")["count"], 2);
  EXPECT_FALSE(WorkloadHas("packaging.carvel.dev/v1alpha1", "PackageInstall", kNs, "qarn-agent"));
  EXPECT_TRUE(WorkloadHas("packaging.carvel.dev/v1alpha1", "PackageRepository", kNs, "qarn-agent-repo"));

  EXPECT_EQ(Detach(true), base::ErrRetry());
  EXPECT_FALSE(WorkloadHas("packaging.carvel.dev/v1alpha1", "PackageRepository", kNs, "qarn-agent-repo"));
  EXPECT_TRUE(WorkloadHas("v1", "Namespace", "", kNs));

  EXPECT_TRUE(Detach(true).ok());
  EXPECT_FALSE(WorkloadHas("v1", "Namespace", "", kNs));
  EXPECT_TRUE(logs.Has("kelmar namespace deletion initiated successfully"));
  EXPECT_FALSE(Record().has_value());
}

// The flag is already set, so the first call goes straight to the gate. The record stays READY
// throughout, so only the six minutes on the clock can open it.
TEST_F(PackageDetachTest, GateOpensAfterFiveMinutesWithoutDetaching) {
  PutAgent(true);
  EXPECT_EQ(Detach(true), base::ErrRetry());
  EXPECT_TRUE(logs.Has("Waiting for agent to reach DETACHING phase, checking again in 30 seconds"));
  clock->Advance(std::chrono::minutes(6));
  EXPECT_TRUE(Detach(true).ok()) << "nothing left to remove: the namespace and then the record go";
  EXPECT_FALSE(Record().has_value());
}

// Each injected fault hits one request, so the calls walk through the steps in turn. The wrapped
// update error must still be recognised as a conflict.
TEST_F(PackageDetachTest, AgentErrors) {
  PutAgent(false);
  WC().FailNext("get agents", 1, 500);
  EXPECT_EQ(std::string(Detach(true).message()).rfind("get agent CR: ", 0), 0u);
  WC().FailNext("update agents", 1, 409);
  absl::Status err = Detach(true);
  EXPECT_EQ(std::string(err.message()).rfind("update agent CR: ", 0), 0u) << err;
  EXPECT_TRUE(kube::IsConflict(err));
  svc->SetPhase(org, ns, cluster, "DETACHING");
  // The failed update left the flag unset, so the next call sets it and returns before listing
  // anything, even though the phase already opens the gate. The fault is armed again for the call
  // that does reach the list.
  WC().FailNext("list packageinstalls", 1, 500);
  ASSERT_EQ(Detach(true), base::ErrRetry()) << "sets the flag";
  WC().FailNext("list packageinstalls", 1, 500);
  err = Detach(true);
  EXPECT_EQ(std::string(err.message()).rfind("cleanup KELMAR agent packages: ", 0), 0u) << err;
  EXPECT_TRUE(logs.Has("failed to list PackageInstall resources"));
}

// A missing Agent kind skips the flag step but not the gate, which is why a single call logs both
// messages. Only the DETACHING phase then lets cleanup run.
TEST_F(DetachTest, PackageBasedWithoutTheAgentKindGoesToTheGate) {
  CreateRecord();
  EXPECT_EQ(Detach(true), base::ErrRetry());
  EXPECT_TRUE(logs.Has("Agent CR not found, proceeding with cleanup immediately"));
  EXPECT_TRUE(logs.Has("Waiting for agent to reach DETACHING phase, checking again in 30 seconds"));
  svc->SetPhase(org, ns, cluster, "DETACHING");
  EXPECT_TRUE(Detach(true).ok()) << "kapp-controller's kinds are not served either: nothing to remove";
  EXPECT_FALSE(Record().has_value());
}

}  // namespace
}  // namespace clusterops
