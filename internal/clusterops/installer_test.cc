/*
 * Exercises the manifest installer from single steps up to whole installations. Tests of parsing,
 * annotating and error wrapping work on in-memory values, while those on the InstallerTest fixture
 * apply manifests to the workload cluster that the shared OpsTest fixture provides. There, a test
 * prepares cluster state or queues failures, calls the fixture's Install, then checks the returned
 * status, the objects left on the cluster and the captured log. Clean-up waits are recorded
 * instead of slept. Several tests install twice, so what the first run leaves behind is the input
 * of the second.
 */
#include "internal/clusterops/installer.h"

#include <gtest/gtest.h>

#include "internal/clusterops/testing/fixture.h"
#include "platform/base/status.h"

namespace clusterops {
namespace {

using clusteropstest::OpsTest;
using json = nlohmann::json;

constexpr char kNs[] = "zandor-system-kelmar";

// An agent manifest with the bootstrapper Job in the middle.
std::string Manifest(const std::string& config_value = "v1") {
  // The value lands in two places, the ConfigMap's data and the Deployment's image tag, so
  // installing with "v1" and then "v2" changes both objects. The second raw string begins with a
  // line break, which completes the "\n---" separator after the inserted value.
  return std::string(R"(apiVersion: v1
kind: Namespace
metadata:
  name: zandor-system-kelmar
---
apiVersion: v1
kind: ServiceAccount
metadata:
  name: kelmar-agent
  namespace: zandor-system-kelmar
---
apiVersion: batch/v1
kind: Job
metadata:
  name: orvex-bootstrapper
  namespace: zandor-system-kelmar
spec:
  template:
    spec:
      restartPolicy: OnFailure
      containers:
      - name: bootstrapper
        image: registry.example/bootstrapper:1
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: kelmar-agent-config
  namespace: zandor-system-kelmar
data:
  key: )") + config_value + R"(
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: kelmar-agent
  namespace: zandor-system-kelmar
spec:
  replicas: 1
  template:
    spec:
      containers:
      - name: agent
        image: registry.example/agent:)" + config_value + "\n";
}

std::vector<std::string> Names(const std::vector<kube::Object>& objects) {
  std::vector<std::string> out;
  // An object without a name yields just its kind and a slash, hence "A/" in the cases below.
  for (const auto& o : objects) out.push_back(kube::GetKind(o) + "/" + kube::GetName(o));
  return out;
}

TEST(ParseManifestTest, Sections) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;  // kind/name in application order
    std::string error;              // a text the error holds; "" for success
  };
  // A leading "---" has no line break before it, so it is not a split point and stays in the first
  // section, where YAML reads it as a document start. Text after a later separator, such as " #
  // comment", opens the next section and must still parse. Error texts count sections from 1.
  const Case cases[] = {
      {"separator on the first line starts the first document", "---\napiVersion: v1\nkind: Namespace\nmetadata:\n  name: a\n",
       {"Namespace/a"}, ""},
      {"bootstrapper in the middle goes last, the rest keep their order", Manifest(),
       {"Namespace/zandor-system-kelmar", "ServiceAccount/kelmar-agent", "ConfigMap/kelmar-agent-config",
        "Deployment/kelmar-agent", "Job/orvex-bootstrapper"},
       ""},
      {"blank sections and text after the separator",
       "kind: A\napiVersion: v1\n---\n   \n--- # comment\nkind: B\napiVersion: v1\n---\n", {"A/", "B/"}, ""},
      {"sections of other white space: form feed, vertical tab, no-break space, ideographic space",
       "kind: A\napiVersion: v1\n---\n\f\v\n---\n\xc2\xa0 \xe3\x80\x80\n---\nkind: B\napiVersion: v1\n", {"A/", "B/"}, ""},
      {"a section that is not an object", "kind: A\napiVersion: v1\n---\njust text\n", {},
       "failed to unmarshall k8s yaml: cannot unmarshal string of section 2 into an object"},
      {"a document without kind", "apiVersion: v1\nmetadata:\n  name: x\n", {},
       "failed to unmarshall k8s yaml: Object 'Kind' is missing in section 1"},
      {"junk YAML", "kind: [unclosed\n", {}, "failed to unmarshall k8s yaml: "},
      {"metadata that is not an object", "kind: A\nmetadata: 3\n", {}, "failed to unmarshall k8s yaml: "},
      // Found by fuzzing: a key that is not UTF-8 used to pass and fail only when the object was
      // written out for the API server, as an exception.
      {"a key that is not UTF-8", "kind: Job\napiVersion: batch/v1\n---\nkind\xd7: Job\napiVersion: batch/v1\n", {},
       "invalid UTF-8 in a mapping key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseManifest(c.text);
    // Failing cases match only part of the message, because some causes end in text from the YAML
    // reader.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(std::string(got.status().message()).find(c.error), std::string::npos) << got.status();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(Names(*got), c.want);
  }
  // NewInstaller rejects an empty manifest with its own message; parse errors it passes on behind
  // a "convert manifest" prefix.
  auto empty = NewInstaller("", "uid", logging::Logger());
  EXPECT_EQ(empty.status().message(), "empty manifest data");
  auto bad = NewInstaller("kind: A\n---\n7\n", "uid", logging::Logger());
  EXPECT_EQ(bad.status().message(),
            "convert manifest to unstructured objects: failed to unmarshall k8s yaml: cannot unmarshal number of "
            "section 2 into an object");
}

TEST(SetAnnotationTest, StartsAfreshWhenAnnotationsAreNotTexts) {
  // One number among the annotations spoils the whole map: the valid "b" is dropped along with
  // "a", and only the new key remains.
  json obj = {{"metadata", {{"annotations", {{"a", 1}, {"b", "x"}}}}}};
  setAnnotation(obj, kAgentUIDAnnotation, "u1");
  EXPECT_EQ(obj["metadata"]["annotations"], (json{{kAgentUIDAnnotation, "u1"}}));
  json plain = {{"metadata", {{"annotations", {{"b", "x"}}}}}};
  setAnnotation(plain, kAgentUIDAnnotation, "u1");
  EXPECT_EQ(plain["metadata"]["annotations"], (json{{"b", "x"}, {kAgentUIDAnnotation, "u1"}}));
}

TEST(WrapErrorTest, Text) {
  json secret = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "s"}, {"namespace", "n"}}}};
  // The 409 must survive the wrapping, since callers tell failures apart by code; the final check
  // reads it from the wrapped error.
  absl::Status cause = base::KubeError({"Conflict", 409, "boom"});
  absl::Status err = wrapError(cause, "update", secret);
  EXPECT_EQ(err.message(), "failed to update agent resource /v1, Kind=Secret:n/s: boom");
  EXPECT_TRUE(kube::IsConflict(err));
}

class InstallerTest : public OpsTest {
 protected:
  // The base set-up has to run first, because ops, cluster and ns are used here to obtain the
  // client.
  void SetUp() override {
    OpsTest::SetUp();
    auto c = ops->GetClusterClient(bg, cluster, ns);
    ASSERT_TRUE(c.ok()) << c.status();
    client = std::make_unique<kube::Client>(std::move(*c));
  }

  // Builds a new installer for each call, as an Installer serves one installation. A manifest that
  // does not parse comes back as the constructor's error, before the cluster is touched.
  absl::Status Install(const std::string& manifest, bool force, const std::string& uid = "uid-1") {
    auto installer = NewInstaller(manifest, uid, logs.logger());
    if (!installer.ok()) return installer.status();
    CleanupBackoff backoff = DefaultCleanupBackoff();
    // Fixing the random number at 1.0 stretches each wait by the full 20 %, so the expected waits
    // are exact: 1 s becomes 1.2 s.
    backoff.random = [] { return 1.0; };
    // Returning true means the wait ran to its end; false would tell the clean-up that the context
    // was over.
    backoff.sleep = [this](const base::Context&, base::Duration d) {
      cleanupWaits.push_back(d);
      return true;
    };
    installer->setCleanupBackoff(backoff);
    return installer->Install(bg, *client, force);
  }

  json Job(const std::string& uid, bool failed) {
    json job = {{"apiVersion", "batch/v1"},
                {"kind", "Job"},
                {"metadata", {{"name", kBootstrapperJobName}, {"namespace", kNs}}},
                {"spec", {{"template", {{"spec", json::object()}}}}}};
    // An empty uid leaves the annotation out altogether, which gives a Job of no recorded cluster.
    if (!uid.empty()) job["metadata"]["annotations"][kAgentUIDAnnotation] = uid;
    return job;
  }
  void PutJob(const std::string& uid, bool failed) {
    EnsureNamespace(*client, kNs);
    auto created = WC().Create(Job(uid, failed));
    ASSERT_TRUE(created.ok()) << created.status();
    // The failure is written in a second step through the status endpoint, as a Kubernetes API
    // server does not take a Job's status from a create. Complete/False comes first, so the
    // installer has to look past it to find Failed/True.
    if (failed) {
      json& job = *created;
      job["status"]["conditions"] = json::array({{{"type", "Complete"}, {"status", "False"}},
                                                 {{"type", "Failed"}, {"status", "True"}}});
      ASSERT_TRUE(WC().UpdateStatus(job).ok());
    }
  }

  std::unique_ptr<kube::Client> client;
};

TEST_F(InstallerTest, AppliesEverythingAndReportsRetry) {
  absl::Status err = Install(Manifest(), false);
  // Equality, rather than base::IsRetry, also catches a sentinel that has been wrapped in more
  // text.
  EXPECT_EQ(err, base::ErrRetry()) << "a finished installation is the bare retry sentinel";
  for (auto [api, kind, name] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"v1", "ServiceAccount", "kelmar-agent"}, {"batch/v1", "Job", kBootstrapperJobName},
           {"v1", "ConfigMap", "kelmar-agent-config"}, {"apps/v1", "Deployment", "kelmar-agent"}}) {
    auto obj = WC().Get(api, kind, kNs, name);
    ASSERT_TRUE(obj.ok()) << kind;
    EXPECT_EQ(kube::GetAnnotation(*obj, kAgentUIDAnnotation), "uid-1") << kind;
  }
  json stats = logs.Find("Install/update agent resources successfully");
  // The five are the Namespace, ServiceAccount, ConfigMap, Deployment and Job; a Namespace that is
  // newly created does count.
  EXPECT_EQ(stats["total"], 5);
  EXPECT_EQ(stats["created"], 5);
  EXPECT_EQ(stats["updated"], 0);
  // The Job is created after everything else.
  auto job = WC().Get("batch/v1", "Job", kNs, kBootstrapperJobName);
  auto deployment = WC().Get("apps/v1", "Deployment", kNs, "kelmar-agent");
  // The manifest lists the Job third and the Deployment last, so the Job's higher resource version
  // shows that it was moved.
  EXPECT_GT(std::stoll(kube::GetResourceVersion(*job)), std::stoll(kube::GetResourceVersion(*deployment)));
}

TEST_F(InstallerTest, BootstrapperJobDecidesWhetherToApply) {
  struct Case {
    const char* name;
    std::string job_uid;  // "" : no annotation
    bool failed;
    bool applied;
  };
  const Case cases[] = {
      {"job of no recorded cluster, not failed", "", false, false},
      {"job of this cluster, not failed", "uid-1", false, false},
      {"job of this cluster, failed", "uid-1", true, true},
      {"job of another cluster", "uid-other", false, true},
  };
  // The cases share one cluster, so each starts by deleting the namespace. A Job left over would
  // make PutJob's create fail, and a ConfigMap left over would look like an applied manifest.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)WC().Delete("v1", "Namespace", "", kNs);
    PutJob(c.job_uid, c.failed);
    logs.Clear();
    // The status is the same whether the manifest was applied or skipped, so only the ConfigMap
    // and the log line tell the two apart.
    EXPECT_EQ(Install(Manifest(), false), base::ErrRetry());
    EXPECT_EQ(WorkloadHas("v1", "ConfigMap", kNs, "kelmar-agent-config"), c.applied);
    EXPECT_EQ(logs.Has("agents have been installed, checking after 30 seconds"), !c.applied);
  }
}

TEST_F(InstallerTest, ForceNeedsNoNamespaceAndLooksAtNoJob) {
  // This Job would stop an unforced installation. It also brings the namespace into being, which
  // the manifest below does not create but its ConfigMap needs.
  PutJob("", false);
  std::string no_namespace = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cm\n  namespace: zandor-system-kelmar\n";
  auto err = Install(no_namespace, false);
  EXPECT_EQ(err.message(), "find target namespace: namespace not found");
  EXPECT_EQ(Install(no_namespace, true), base::ErrRetry());
  EXPECT_TRUE(WorkloadHas("v1", "ConfigMap", kNs, "cm"));
}

TEST_F(InstallerTest, ExistingObjectsAreUpdatedByKind) {
  // Forced, as is the second run: the Job created here carries uid-1 and has not failed, so an
  // unforced second run would apply nothing.
  ASSERT_EQ(Install(Manifest("v1"), true), base::ErrRetry());
  auto cm = WC().Get("v1", "ConfigMap", kNs, "kelmar-agent-config");
  (*cm)["data"]["extra"] = "kept only if the ConfigMap were merged";
  ASSERT_TRUE(WC().Update(*cm).ok());
  auto before = WC().Get("apps/v1", "Deployment", kNs, "kelmar-agent");

  logs.Clear();
  ASSERT_EQ(Install(Manifest("v2"), true), base::ErrRetry());
  json stats = logs.Find("Install/update agent resources successfully");
  EXPECT_EQ(stats["total"], 5);
  EXPECT_EQ(stats["created"], 0);
  EXPECT_EQ(stats["updated"], 4) << "the Namespace counts as neither";
  cm = WC().Get("v1", "ConfigMap", kNs, "kelmar-agent-config");
  EXPECT_EQ((*cm)["data"], (json{{"key", "v2"}})) << "replaced whole, without a read";
  auto after = WC().Get("apps/v1", "Deployment", kNs, "kelmar-agent");
  EXPECT_EQ((*after)["spec"]["template"]["spec"]["containers"][0]["image"], "registry.example/agent:v2");
  // A delete followed by a create would also show the new image, but under a different UID.
  EXPECT_EQ(kube::GetUid(*after), kube::GetUid(*before)) << "updated in place";
}

TEST_F(InstallerTest, FailedCreateStopsAtThatObject) {
  std::string manifest = R"(apiVersion: v1
kind: Namespace
metadata:
  name: zandor-system-kelmar
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: elsewhere
  namespace: not-there
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: after
  namespace: zandor-system-kelmar
)";
  // The Namespace is created, the second object fails because its own namespace does not exist,
  // and the third is never reached. What was applied before the failure stays.
  absl::Status err = Install(manifest, false);
  EXPECT_FALSE(base::IsRetry(err));
  EXPECT_EQ(err.message(),
            "failed to create agent resource /v1, Kind=ConfigMap:not-there/elsewhere: namespaces \"not-there\" not found");
  EXPECT_TRUE(kube::IsNotFound(err));
  EXPECT_TRUE(WorkloadHas("v1", "Namespace", "", kNs));
  EXPECT_FALSE(WorkloadHas("v1", "ConfigMap", kNs, "after"));
}

TEST_F(InstallerTest, UpdateFailureCleansUpTheJobAndItsPods) {
  // A Job of another cluster does not hold back the unforced installation, yet its name is taken,
  // so the installer has to update it and runs into the failure queued below.
  PutJob("uid-other", false);
  auto pod = [](const std::string& name, bool labelled) {
    json p = {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", name}, {"namespace", kNs}}}};
    if (labelled) p["metadata"]["labels"]["job-name"] = kBootstrapperJobName;
    return p;
  };
  CreateOnWorkload(pod("orvex-bootstrapper-x1", true));
  CreateOnWorkload(pod("unrelated", false));
  WC().FailNext("update jobs", 1, 422);

  absl::Status err = Install(Manifest(), false);
  EXPECT_NE(std::string(err.message()).find("failed to update agent resource batch/v1, Kind=Job:zandor-system-kelmar/orvex-bootstrapper: "),
            std::string::npos)
      << err;
  EXPECT_FALSE(WorkloadHas("batch/v1", "Job", kNs, kBootstrapperJobName)) << "deleted so the next run creates it";
  EXPECT_FALSE(WorkloadHas("v1", "Pod", kNs, "orvex-bootstrapper-x1"));
  // Only pods whose job-name label names the bootstrapper are removed; sharing the namespace is
  // not enough.
  EXPECT_TRUE(WorkloadHas("v1", "Pod", kNs, "unrelated"));
  EXPECT_TRUE(logs.Has("Clean up dirty pods of orvex-bootstrapper job successfully"));
  // The first clean-up attempt runs at once and succeeds, so no wait is recorded.
  EXPECT_TRUE(cleanupWaits.empty());

  // The next installation repairs it.
  EXPECT_EQ(Install(Manifest(), false), base::ErrRetry());
  EXPECT_EQ(kube::GetAnnotation(*WC().Get("batch/v1", "Job", kNs, kBootstrapperJobName), kAgentUIDAnnotation), "uid-1");
}

TEST_F(InstallerTest, CleanupRetriesOnScheduleThenGivesUp) {
  ASSERT_EQ(Install(Manifest(), true), base::ErrRetry());
  WC().FailNext("update configmaps", 1, 422);
  // Five failures match the five attempts of the default backoff, so every attempt fails. Waits
  // fall only between attempts, which makes four.
  WC().FailNext("delete configmaps", 5, 500);
  absl::Status err = Install(Manifest(), true);
  // The caller gets the 422 of the update, not the 500 of the deletes; the failed clean-up shows
  // only in the log.
  EXPECT_TRUE(kube::IsInvalid(err)) << err;
  using std::chrono::milliseconds;
  // 1, 1.5, 2.25, 3.375 s, each stretched by the largest jitter (20 %).
  EXPECT_EQ(cleanupWaits, (std::vector<base::Duration>{milliseconds(1200), milliseconds(1800), milliseconds(2700),
                                                        milliseconds(4050)}));
  EXPECT_TRUE(logs.Has("Unsuccessfully deleted workloads require manual cleanup."));
  EXPECT_EQ(logs.Find("Failed to clean up dirty resource")["name"], "kelmar-agent-config");
}

}  // namespace
}  // namespace clusterops
