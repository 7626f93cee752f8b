// The facade's simple operations, the record's get-or-create and AttachCluster's manifest path.
#include <gtest/gtest.h>

#include "internal/clusterops/testing/fixture.h"
#include "platform/base/status.h"

namespace clusterops {
namespace {

using clusteropstest::Eventually;
using clusteropstest::OpsTest;
using json = nlohmann::json;

constexpr char kNs[] = "zandor-system-kelmar";

TEST(HasTimedOutTest, StrictlyGreaterAndNeverForZero) {
  base::FakeClock clock;
  // The fake clock stands still, so the age is exactly ten minutes. That is not more than a
  // threshold of ten minutes, but it is more than one shorter by a nanosecond.
  clusterservice::Time t{clock.Now() - std::chrono::minutes(10)};
  EXPECT_FALSE(hasTimedOut(t, std::chrono::minutes(10), clock)) << "exactly one threshold old";
  EXPECT_TRUE(hasTimedOut(t, std::chrono::minutes(10) - std::chrono::nanoseconds(1), clock));
  // A zero time means that nothing was recorded. It must not count as timed out even for a zero or
  // negative threshold, which a real time in the past would exceed.
  for (auto d : {base::Duration(0), base::Duration(std::chrono::hours(-1)), base::Duration(std::chrono::hours(1000000))}) {
    EXPECT_FALSE(hasTimedOut(clusterservice::Time{}, d, clock));
  }
}

TEST(OptionsTest, AppliedInOrder) {
  auto first = std::make_shared<featureflagservice::AgentFeatureFlags>();
  auto second = std::make_shared<featureflagservice::AgentFeatureFlags>();
  second->PackageBasedAgent = true;
  // The later flags replace the earlier ones, while the annotation set between them is kept.
  AttachConfig c = ApplyAttachOptions({WithFeatureFlags(first), WithAutoAttachAnnotation(), WithFeatureFlags(second)});
  EXPECT_EQ(c.featureFlags, second);
  EXPECT_EQ(c.annotations, (std::map<std::string, std::string>{{"run.drovik.zandor.com/auto-attach", "true"}}));
  // Without the option the annotations are absent, which is not the same as an empty map.
  EXPECT_FALSE(ApplyAttachOptions({}).annotations.has_value());
  EXPECT_EQ(ApplyDetachOptions({DetachWithFeatureFlags(first), DetachWithFeatureFlags(second)}).featureFlags, second);
}

using FacadeTest = OpsTest;

TEST_F(FacadeTest, EnsureClusterCreatesOnceWithTheOrganisationOnlyInTheRequest) {
  svc->ClearRequests();
  AttachConfig config = ApplyAttachOptions({WithAutoAttachAnnotation()});
  auto made = OpsTestPeer::ensureCluster(*ops, bg, cluster, ns, org, project, config.annotations, logs.logger());
  ASSERT_TRUE(made.ok()) << made.status();
  // Set because the record was created by this very call. The second call below finds the record
  // and gets false.
  EXPECT_TRUE(made->forceInstalling);
  ASSERT_NE(made->cluster, nullptr);
  EXPECT_EQ(made->cluster->GetPhase(), "PENDING");
  EXPECT_TRUE(logs.Has("Create cluster in KELMAR"));

  std::vector<simservice::SeenRequest> creates;
  for (auto& r : svc->Requests()) {
    if (r.endpoint == "create-cluster") creates.push_back(r);
  }
  ASSERT_EQ(creates.size(), 1u);
  json sent = json::parse(creates[0].body)["cluster"];
  // The organisation is left empty in the body's full name, although it was passed to
  // ensureCluster.
  EXPECT_EQ(sent["fullName"], (json{{"name", cluster}, {"orgId", ""}, {"supervisorNamespace", ns}}));
  EXPECT_EQ(sent["spec"]["projectId"], project);
  EXPECT_EQ(sent["meta"]["annotations"], (json{{"run.drovik.zandor.com/auto-attach", "true"}}));
  // Indexing a non-const JSON object adds a missing key as null, so this accepts a field that is
  // absent as well as one sent as null.
  EXPECT_TRUE(sent["type"].is_null());
  EXPECT_TRUE(sent["status"].is_null());

  svc->ClearRequests();
  // The annotations are left out this time. The record exists, so the call must return it with the
  // same UID and send no create request.
  auto again = OpsTestPeer::ensureCluster(*ops, bg, cluster, ns, org, project, std::nullopt, logs.logger());
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_FALSE(again->forceInstalling);
  EXPECT_EQ(again->cluster->meta->Uid(), made->cluster->meta->Uid());
  for (auto& r : svc->Requests()) EXPECT_NE(r.endpoint, "create-cluster");
}

TEST_F(FacadeTest, LookupAndCreateFailures) {
  // A failed lookup does not say that the record is missing. Creating one on a 500 could register
  // the cluster a second time, so the call has to stop here.
  svc->SetFault("get-cluster", simservice::Fault{.status = 500, .times = 1});
  svc->ClearRequests();
  auto failed = OpsTestPeer::ensureCluster(*ops, bg, cluster, ns, org, project, std::nullopt, logs.logger());
  EXPECT_EQ(std::string(failed.status().message()).rfind("get cluster: rpc error: code = Internal desc = ", 0), 0u)
      << failed.status();
  for (auto& r : svc->Requests()) EXPECT_NE(r.endpoint, "create-cluster");

  // The lookup works again and finds nothing, so this call gets as far as the create request.
  svc->SetFault("create-cluster", simservice::Fault{.status = 403, .times = 1});
  failed = OpsTestPeer::ensureCluster(*ops, bg, cluster, ns, org, project, std::nullopt, logs.logger());
  EXPECT_EQ(std::string(failed.status().message()).rfind("create cluster: failed to process response ", 0), 0u)
      << failed.status();
  // The service's code survives the added prefix, so callers can still tell a refusal from other
  // failures.
  EXPECT_EQ(base::GrpcCode(failed.status()), absl::StatusCode::kPermissionDenied);

  auto missing = ops->GetCluster(bg, cluster, ns, org);
  EXPECT_TRUE(IsGrpcNotFound(missing.status())) << "unchanged, so callers can test it";
  EXPECT_FALSE(IsGrpcNotFound(base::KubeError({"NotFound", 404, "x"}))) << "a Kubernetes 404 is not the service's";

  svc->SetFault("features", simservice::Fault{.status = 500, .times = 1});
  auto flags = ops->Features(bg, org);
  EXPECT_EQ(std::string(flags.status().message()).rfind("get feature flags: ", 0), 0u) << flags.status();
  svc->SetFeatures(org, {{"kelmar.agent.package", "enabled"}});
  flags = ops->Features(bg, org);
  ASSERT_TRUE(flags.ok()) << flags.status();
  EXPECT_TRUE((*flags)->PackageBasedAgent);
  // Takes the enabled flag away again, so that it does not outlast this check.
  svc->SetFeatures(org, {});
}

class AttachTest : public OpsTest {
 public:
  // The agent's ConfigMap stands for the whole manifest: it is there once the manifest has been
  // applied.
  bool Installed() { return WorkloadHas("v1", "ConfigMap", kNs, "kelmar-agent-config"); }
};

TEST_F(AttachTest, OnlyACreatedRecordInstallsOverARunningBootstrapper) {
  EnsureNamespace(*workload, kNs);
  // The Job carries no UID annotation and no status, so it can be matched to no record and does
  // not count as failed.
  CreateOnWorkload({{"apiVersion", "batch/v1"},
                    {"kind", "Job"},
                    {"metadata", {{"name", "orvex-bootstrapper"}, {"namespace", kNs}}},
                    {"spec", json::object()}});
  // Existing record: the bootstrapper Job (of no recorded cluster, not failed) holds it back.
  CreateRecord();
  EXPECT_TRUE(base::IsRetry(Attach()));
  EXPECT_FALSE(Installed());
  EXPECT_TRUE(logs.Has("agents have been installed, checking after 30 seconds"));
  // Created in this call: applied whatever the cluster holds.
  EXPECT_TRUE(base::IsRetry(ops->DeleteCluster(bg, cluster, ns, true, org)));
  // The forced delete has removed the record even though it returned a retry. The next Attach
  // therefore creates a new one and may install over the Job.
  ASSERT_FALSE(Record().has_value());
  EXPECT_TRUE(base::IsRetry(Attach()));
  EXPECT_TRUE(Installed());
}

TEST_F(AttachTest, ProxySecretLastAndKeptWhenReady) {
  ctx->SetProxyHostPort("127.0.0.1:" + std::to_string(svc->ProxyPort()));
  // The agent namespace does not exist yet, so the reconcile step stores nothing and the Secret
  // can only arrive with the manifest.
  ASSERT_TRUE(base::IsRetry(Attach()));
  auto secret = WC().Get("v1", "Secret", kNs, kProxySecretName);
  ASSERT_TRUE(secret.ok()) << "appended to the manifest";
  // The desired Secret has no annotations of its own, so this one was added by the installer.
  EXPECT_EQ(kube::GetAnnotation(*secret, kAgentUIDAnnotation), RecordUid());
  auto job = WC().Get("batch/v1", "Job", kNs, "orvex-bootstrapper");
  // A later write gets a higher resource version, so comparing the two numbers gives the order in
  // which the objects were applied.
  EXPECT_GT(std::stoll(kube::GetResourceVersion(*job)), std::stoll(kube::GetResourceVersion(*secret)))
      << "the bootstrapper still comes last";

  // READY: the Secret is still corrected, then nothing else happens.
  svc->SetPhase(org, ns, cluster, "READY");
  (*secret)["data"]["HTTPS_PROXY"] = net::Base64Encode("https://stale:1");
  ASSERT_TRUE(WC().Update(*secret).ok());
  // OK and not a retry: a READY record ends the attach, yet the stale value written above has been
  // put right on the way.
  EXPECT_TRUE(Attach().ok());
  secret = WC().Get("v1", "Secret", kNs, kProxySecretName);
  EXPECT_EQ(*net::Base64Decode((*secret)["data"].value("HTTPS_PROXY", "")), "https://" + ctx->GetProxyHostPort());
}

// Each case breaks one step of the manifest path. The error must begin with that step's prefix,
// must not be a retry, and must leave the workload cluster without the agent.
TEST_F(AttachTest, StepErrors) {
  struct Case {
    const char* name;
    std::function<void(AttachTest&)> setup;
    std::string prefix;
  };
  const Case cases[] = {
      {"record without status",
       [](AttachTest& t) { t.NextReadAnswers([](json& r) { r["status"] = nullptr; }); }, "got malformed cluster with empty fields"},
      {"record without meta", [](AttachTest& t) { t.NextReadAnswers([](json& r) { r.erase("meta"); }); },
       "got malformed cluster with empty fields"},
      {"no kubeconfig Secret",
       [](AttachTest& t) {
         // No kubeconfig Secret exists under the changed name. The record is created for it all
         // the same, so the lookup succeeds and the client is the first thing to fail.
         t.cluster += "-x";
         t.CreateRecord();
       },
       "get workload cluster client: get cluster's rest config: get cluster kubeconfig secret: "},
      {"proxy Secret",
       [](AttachTest& t) {
         // The proxy step is skipped when no address is set, so the namespace fault would not be
         // met without this line.
         t.ctx->SetProxyHostPort("127.0.0.1:" + std::to_string(t.svc->ProxyPort()));
         t.WC().FailNext("get namespaces", 1, 500);
       },
       "reconcile proxy secret: get kelmar namespace: "},
      {"re-attach refused",
       [](AttachTest& t) {
         // An empty installer link on a pending record is what sends the attach into the re-attach
         // step.
         t.NextReadAnswers([](json& r) { r["status"]["installerLink"] = ""; });
         t.svc->SetFault("reattach", simservice::Fault{.status = 500, .times = 1});
       },
       "re-attach cluster: "},
      {"re-attach answers a malformed record",
       [](AttachTest& t) {
         t.NextReadAnswers([](json& r) { r["status"]["installerLink"] = ""; });
         // The answer parses but has neither meta nor status. The first read was well formed, so
         // the error comes from the check made after Reattach.
         t.svc->SetFault("reattach", simservice::Fault{.body = R"({"cluster": {"fullName": {"name": "x"}}})", .times = 1});
       },
       "got malformed cluster with empty fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already called SetUp once. Calling it again gives each case a fresh start, since
    // some cases change the cluster name or the proxy address.
    SetUp();
    CreateRecord();
    // Runs after the record is created, so that the altered answer or fault is met by Attach and
    // not by the preparation.
    c.setup(*this);
    absl::Status err = Attach();
    EXPECT_EQ(std::string(err.message()).rfind(c.prefix, 0), 0u) << err;
    EXPECT_FALSE(base::IsRetry(err));
    EXPECT_FALSE(Installed());
    svc->ClearFaults();
  }
}

// A download that fails or yields something unusable must leave no agent behind, and the next call
// with a good link must complete the installation without any cleaning up.
TEST_F(AttachTest, BadManifestLinksApplyNothingAndTheNextCallRepairs) {
  struct Case {
    const char* name;
    simservice::Fault fault;
    std::string prefix;
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  };
  // The cases fail at different depths. The 500, the hang and the 50 << 20 (52428800) byte body,
  // which is over the limit of 16777216, stop in the download. The HTML page is valid YAML but a
  // mere string, so it stops in the parser, as does the document without kind. The List gets
  // through both and is refused only when applied.
  const Case cases[] = {
      {"500", {.status = 500}, "read manifest from response: rpc error: code = Internal desc = HTTP 500: "},
      {"HTML", {.body = "<html><body><h1>Welcome</h1></body></html>"},
       "new installer for attach manifest: convert manifest to unstructured objects: failed to unmarshall k8s yaml: "
       "cannot unmarshal string of section 1 into an object"},
      {"50 MB", {.body = std::string(50u << 20, 'a')}, "read manifest from response: http: response body too large"},
      {"hangs", {.hang = true}, "get manifest: ", std::chrono::milliseconds(300)},
      {"a List document", {.body = "apiVersion: v1\nkind: List\nitems: []\n"}, "install manifest: failed to create agent resource /v1, Kind=List:/: "},
      {"a document without kind", {.body = "apiVersion: v1\nkind: Namespace\nmetadata: {name: x}\n---\nmetadata: {}\n"},
       "new installer for attach manifest: convert manifest to unstructured objects: failed to unmarshall k8s yaml: "
       "Object 'Kind' is missing in section 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ops->setManifestDownloadTimeout(c.timeout);
    // The fault is copied because the cases are const. It is armed for one request, so the second
    // Attach gets the real manifest.
    simservice::Fault f = c.fault;
    f.times = 1;
    svc->SetFault("installer", f);
    absl::Status err = Attach();
    // Only the first 300 characters are printed, since an error could quote a large part of the
    // answer.
    EXPECT_EQ(std::string(err.message()).rfind(c.prefix, 0), 0u) << std::string(err.message()).substr(0, 300);
    EXPECT_FALSE(base::IsRetry(err));
    EXPECT_FALSE(Installed());
    svc->ClearFaults();
    // The failed call has left a record, so this one does not force the installation. It goes
    // through because no bootstrapper is there to hold it back.
    EXPECT_TRUE(base::IsRetry(Attach()));
    EXPECT_TRUE(Installed());
  }
}

// A whole manifest-based attach as the cluster reconciler drives it, then a graceful detach.
// The record's phase moves through the simulator's control surface where the agent would move
// it; once the simulated agent exists, it should move the record itself.
TEST_F(AttachTest, WholeManifestAttachThenGracefulDetach) {
  absl::Status err = ops->AttachCluster(
      bg, cluster, ns, org, project,
      {WithAutoAttachAnnotation(), WithFeatureFlags(std::make_shared<featureflagservice::AgentFeatureFlags>())});
  // Applying the manifest is not the end of the attach: the agent still has to report, so the
  // success is returned as a retry.
  EXPECT_EQ(err.message(), "install manifest: need to retry");
  // The record stays PENDING because nothing has moved it. Without a change of phase the next call
  // comes back to the install step.
  EXPECT_EQ(RecordPhase(), "PENDING");
  EXPECT_EQ((*Record())["meta"]["annotations"]["run.drovik.zandor.com/auto-attach"], "true");
  EXPECT_TRUE(Installed());

  // The agent has not reported yet: its bootstrapper holds the installation back.
  logs.Clear();
  EXPECT_TRUE(base::IsRetry(Attach()));
  EXPECT_TRUE(logs.Has("agents have been installed, checking after 30 seconds"));

  // The deployment link expires: the record is re-attached (a new UID) and the manifest applied
  // again for it, over the bootstrapper of the old UID.
  const std::string firstUid = RecordUid();
  svc->ExpireLinks();
  logs.Clear();
  err = Attach();
  EXPECT_EQ(err.message(), "install manifest: need to retry");
  EXPECT_TRUE(logs.Has("deployment link has expired, re-generating the manifest"));
  EXPECT_NE(RecordUid(), firstUid);
  // The Job now carries the new UID, so the bootstrapper left by the first registration was
  // replaced and did not block the installation.
  EXPECT_EQ(kube::GetAnnotation(*WC().Get("batch/v1", "Job", kNs, "orvex-bootstrapper"), kAgentUIDAnnotation),
            RecordUid());

  // The agent has attached but is not ready, which is still a retry. READY ends the attach, and
  // calling once more changes nothing.
  svc->SetPhase(org, ns, cluster, "ATTACH_COMPLETE");
  EXPECT_TRUE(base::IsRetry(Attach()));
  svc->SetPhase(org, ns, cluster, "READY");
  EXPECT_TRUE(Attach().ok());
  EXPECT_TRUE(Attach().ok());

  // Graceful detach: the service shows DETACHING, then drops the record.
  EXPECT_TRUE(base::IsRetry(ops->DeleteCluster(bg, cluster, ns, false, org)));
  EXPECT_EQ(RecordPhase(), "DETACHING");
  EXPECT_TRUE(base::IsRetry(Attach())) << "an attach call finds DETACHING and carries the detach on";
  // The service drops the record in its own time, so the test has to poll for it.
  ASSERT_TRUE(Eventually([&] { return !Record().has_value(); }));
  // Once the record is gone the service's NotFound is passed on, and a caller can take it as the
  // end of the detach.
  absl::Status gone = ops->DeleteCluster(bg, cluster, ns, false, org);
  EXPECT_TRUE(IsGrpcNotFound(gone)) << gone;
}

}  // namespace
}  // namespace clusterops
