// The cluster reconciler against the API server emulator, in-process, with scripted operations
// (the seam to the cluster operations; the operations themselves are tested on their own).
#include "internal/controllers/cluster/cluster.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/controllers/cluster/cluster_events.h"
#include "internal/manager/setup.h"
#include "pkg/apis/names.h"
#include "pkg/autoattachctx/context.h"
#include "pkg/domainmetrics/domainmetrics.h"
#include "platform/base/status.h"
#include "platform/kube/config.h"
#include "platform/log/context.h"
#include "platform/net/certs.h"
#include "sim/cluster.h"
#include "sim/world.h"
#include "internal/controllers/testing/controller_world.h"

namespace clustercontroller {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Scripted operations: each call is recorded as one line; results come from per-operation
// settings (default: success, no record).
class ScriptedOperations : public clusterops::Operations {
 public:
  // These result fields are not guarded by the mutex, which covers only the call list, so set them
  // before a reconcile that reads them begins.
  absl::Status attach = absl::OkStatus();
  absl::Status detach = absl::OkStatus();
  absl::Status features = absl::OkStatus();
  // By default the service knows no record, so an ineligible cluster counts as not attached. A
  // case that expects a detach has to set this to OkStatus.
  absl::Status getCluster = base::StatusError(absl::StatusCode::kNotFound, "no record");
  bool recordWithoutMeta = false;
  // One field scripts both outcomes of the import check: a bool is the answer, an error status is
  // a failed check.
  absl::StatusOr<bool> orvexManaged = false;

  bool hangAttach = false;
  // Runs during an attach, as the service's reply to the operations' own reads would.
  std::function<void()> duringAttach;
  absl::Status AttachCluster(const base::Context& ctx, const std::string& name, const std::string& ns,
                             const std::string& org, const std::string& project,
                             std::vector<clusterops::AttachOption> options) override {
    auto cfg = clusterops::ApplyAttachOptions(options);
    // The line shows only whether the auto-attach annotation and the feature flags were handed
    // over, not their contents, so expected calls can be compared as plain strings.
    Record(fmt::format("attach {}/{} org={} project={} annotated={} flags={}", ns, name, org, project,
                       cfg.annotations && cfg.annotations->count(clusterops::kAutoAttachAnnotation) > 0,
                       cfg.featureFlags != nullptr));
    // Runs after the call is recorded and before the result is returned. A phase observed here
    // therefore changes in the middle of the pass, between the reconciler's look at the phase
    // before it and the one after it.
    if (duringAttach) duringAttach();
    if (hangAttach) {
      // This blocks until the context is done, so a test that sets hangAttach should also shorten
      // the reconcile timeout; with the default it would wait three minutes.
      ctx.Wait();  // as an unanswered request does, until the call's context ends
      return ctx.Err();
    }
    return attach;
  }
  absl::Status DeleteCluster(const base::Context&, const std::string& name, const std::string& ns, bool force,
                             const std::string& org, std::vector<clusterops::DetachOption> options) override {
    auto cfg = clusterops::ApplyDetachOptions(options);
    Record(fmt::format("delete {}/{} force={} org={} flags={}", ns, name, force, org, cfg.featureFlags != nullptr));
    return detach;
  }
  absl::StatusOr<std::shared_ptr<featureflagservice::AgentFeatureFlags>> Features(const base::Context&,
                                                                                const std::string& org) override {
    Record("features " + org);
    // Only a failing status may be returned directly, because absl::StatusOr does not accept
    // OkStatus as a value. The success path has to build a real object; GetCluster below follows
    // the same pattern.
    if (!features.ok()) return features;
    return std::make_shared<featureflagservice::AgentFeatureFlags>();
  }
  absl::StatusOr<std::shared_ptr<clusterservice::Cluster>> GetCluster(const base::Context&, const std::string& name,
                                                                     const std::string& ns,
                                                                     const std::string& org) override {
    Record(fmt::format("get {}/{} org={}", ns, name, org));
    if (!getCluster.ok()) return getCluster;
    auto c = std::make_shared<clusterservice::Cluster>();
    // Leaving meta unset scripts a reply that was found but carries no metadata, which the
    // reconciler is expected to report as an error instead of detaching.
    if (!recordWithoutMeta) c->meta.emplace();
    return c;
  }
  absl::StatusOr<kube::Client> GetClusterClient(const base::Context&, const std::string&, const std::string&,
                                                std::vector<kube::AddToSchemeFunc>) override {
    return absl::UnimplementedError("not used by the reconciler");
  }
  absl::StatusOr<bool> IsOrvexManagedCluster(const base::Context&, const std::string& name,
                                             const std::string& ns) override {
    Record(fmt::format("imported? {}/{}", ns, name));
    return orvexManaged;
  }

  // Puts back the field defaults and empties the call list, so one table case cannot leak its
  // script into the next. A new scripted field needs its default restored here too.
  void Reset() {
    attach = detach = features = absl::OkStatus();
    getCluster = base::StatusError(absl::StatusCode::kNotFound, "no record");
    recordWithoutMeta = false;
    hangAttach = false;
    duringAttach = nullptr;
    orvexManaged = false;
    Clear();
  }
  // Returns a copy taken under the lock, because a running controller may append from its worker
  // thread while the test looks at the list.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  void Record(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The fixture runs each TEST_P once per Cluster API version, given as the parameter. It owns an
// emulated world with its manager, and a reconciler wired to scripted operations. Tests either
// call Reconcile themselves through ReconcileSynced or let the registered controller do it.
class ClusterControllerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { Start(GetParam()); }

  void Start(const std::string& version) {
    version_ = version;
    // The world has to start first: the manager, the auto-attach context and the trigger channel
    // are all taken from it, and the reconciler is built over them last.
    ASSERT_TRUE(w_.Start(version).ok());
    mgr_ = &w_.mgr();
    autoAttach_ = w_.autoAttach;
    ops_ = std::make_shared<ScriptedOperations>();
    trigger_ = w_.trigger;
    reconciler_ = NewClusterReconciler(autoAttach_, *mgr_, ops_, "ctrl", trigger_, version);
  }
  void TearDown() override { w_.Stop(); }

  // Kept out of Start so that a test can also run against a context that is not ready yet.
  void MakeReady() {
    w_.MakeContextReady();
    ASSERT_TRUE(autoAttach_->IsAutoAttachContextReady());
  }
  void RunManager(bool withController) {
    // With false the manager still runs and fills the cache, but nothing reconciles on its own, so
    // a test controls each pass. With true the controller is registered before the manager runs,
    // and watch events start passes in the background.
    if (withController) {
      ASSERT_TRUE(reconciler_->SetupWithManager(*mgr_).ok());
    }
    // ReconcileSynced and direct cache reads use this context, so call RunManager before them;
    // until then it is only the background context.
    runCtx_ = w_.runCtx();
    w_.Run();
  }

  sim::ApiServerCluster& sup() { return w_.sup(); }
  const logging::Logger& Logger() const { return w_.logs.logger(); }
  std::vector<json> Lines(const std::string& msg) const { return w_.logs.With(msg); }
  void ClearLines() { w_.logs.Clear(); }
  static bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    return testutil::WaitUntil(cond, limit);
  }
  void Namespace(const std::string& name, std::optional<std::string> org, std::optional<std::string> project) {
    ASSERT_TRUE(w_.Namespace(name, org, project).ok());
  }
  json ReadyConditions(bool ready) const {
    // Each version has its own condition type for readiness. For example, a ready v1beta2 cluster
    // gets ControlPlaneMachinesReady with status "True", and the v1beta1 name does not appear.
    return json::array({{{"type", version_ == "v1beta1" ? "Ready" : "ControlPlaneMachinesReady"},
                         {"status", ready ? "True" : "False"}}});
  }
  // A Cluster as Cluster API makes it (its finalizer, so a deletion is seen), readiness by status.
  void Cluster(const std::string& ns, const std::string& name, bool ready, json labels = json::object()) {
    json c = {{"apiVersion", "cluster.x-k8s.io/" + version_},
              {"kind", "Cluster"},
              {"metadata", {{"name", name}, {"namespace", ns}, {"finalizers", {"cluster.cluster.x-k8s.io"}}}}};
    if (!labels.empty()) c["metadata"]["labels"] = labels;
    auto made = sup().Create(c);
    ASSERT_TRUE(made.ok()) << made.status();
    // Readiness is written by a second call, to the status, starting from the object the server
    // returned and not from the local draft.
    json s = *made;
    s["status"]["conditions"] = ReadyConditions(ready);
    ASSERT_TRUE(sup().UpdateStatus(s).ok());
  }
  // Reconciles once the cache has caught up with the emulator's view of the cluster.
  absl::StatusOr<runtime::Result> ReconcileSynced(const std::string& ns, const std::string& name) {
    // The emulator's resource version is the target: the cached copy must carry the same one. If
    // the emulator has no such Cluster, the wait is for the cache to lose it as well. Without this
    // a pass could decide on an older state, such as one without the conditions or the deletion
    // timestamp.
    auto want = sup().Get("cluster.x-k8s.io/" + version_, "Cluster", ns, name);
    std::string rv = want.ok() ? kube::GetResourceVersion(*want) : "";
    EXPECT_TRUE(WaitFor([&] {
      auto got = reconciler_->Get(runCtx_, ClusterGVK(version_), ns, name);
      if (!want.ok()) return !got.ok();
      return got.ok() && kube::GetResourceVersion(**got) == rv;
    }));
    // Calls and log lines are cleared after the wait and just before the pass, so what a test
    // reads afterwards belongs to this one reconcile.
    ops_->Clear();
    ClearLines();
    // The framework hands every reconcile a context carrying its per-request logger.
    return reconciler_->Reconcile(logging::IntoContext(runCtx_, Logger()), runtime::Request{ns, name});
  }

  std::string version_;
  controllertest::ControllerWorld w_;
  // Points into w_, which owns the manager.
  runtime::ControllerManager* mgr_ = nullptr;
  std::shared_ptr<autoattachctx::AutoAttachContext> autoAttach_;
  std::shared_ptr<ScriptedOperations> ops_;
  std::shared_ptr<base::Channel<runtime::GenericEvent>> trigger_;
  std::shared_ptr<ClusterReconciler> reconciler_;
  base::Context runCtx_ = base::Context::Background();
};

// The three ways a pass can end: kDone is success with no requeue, kRequeue is success with a
// requeue after 30 seconds, kError is a failing status.
enum class Want { kDone, kRequeue, kError };

// Walks one Cluster per case through a single reconcile and checks the result, the text and, where
// listed, the exact operations in order. The order matters: flags are fetched first, then the
// import check runs, and only then does the pass attach, or read the record and possibly detach. A
// Cluster being deleted goes from the flags straight to the forced delete.
TEST_P(ClusterControllerTest, DecisionTable) {
  MakeReady();
  RunManager(/*withController=*/false);
  Namespace("team", "org-1", "proj-1");
  Namespace("unlabelled", std::nullopt, "proj-1");
  // Both labels are present with empty values. Presence is what is required, so this namespace
  // gets through to the operations, while "unlabelled", which lacks the organisation label, ends
  // in an error.
  Namespace("empty-ids", "", "");
  // The pair is a namespace and a cluster name. The case called "excluded" depends on it: that
  // Cluster has no skip label and is still expected to be detached.
  autoAttach_->SetAutoAttachFilter({}, {{"team", "excluded"}});
  // Wrapping keeps the status recognisable as a retry while adding text in front, which gives
  // "step under way: need to retry" where it surfaces as an error.
  const absl::Status retry = base::Wrap(base::ErrRetry(), "step under way");

  struct Case {
    // Also the name of the Cluster the case creates. The clusters of earlier cases stay in the
    // emulator, so names must be unique within a namespace.
    std::string name;
    std::string ns = "team";
    bool ready = true;
    json labels = json::object();
    bool deleting = false;
    std::function<void(ScriptedOperations&)> script;
    Want want;
    std::string wantText;  // error text, or the last log message
    // Empty means the calls are not compared, not that none are expected.
    std::vector<std::string> wantCalls;
  };
  const std::vector<Case> cases = {
      {"attached", "team", true, {}, false, nullptr, Want::kDone, "no further operation is needed",
       {"features org-1", "imported? team/attached", "attach team/attached org=org-1 project=proj-1 annotated=true flags=true"}},
      {"attach-under-way", "team", true, {}, false, [&](auto& o) { o.attach = retry; }, Want::kRequeue,
       "checking cluster after 30 seconds", {}},
      {"attach-fails", "team", true, {}, false, [](auto& o) { o.attach = base::Error("boom"); }, Want::kError, "boom", {}},
      {"not-ready", "team", false, {}, false, nullptr, Want::kRequeue, "Cluster is not ready, requeuing reconciliation",
       {}},
      {"no-project-label", "unlabelled", true, {}, false, nullptr, Want::kError,
       "missing orgID or projectID in namespace labels", {}},
      {"empty-ids-passed-on", "empty-ids", true, {}, false, nullptr, Want::kDone, "no further operation is needed",
       {"features ", "imported? empty-ids/empty-ids-passed-on",
        "attach empty-ids/empty-ids-passed-on org= project= annotated=true flags=true"}},
      {"flags-fail", "team", true, {}, false, [](auto& o) { o.features = base::Error("flags down"); }, Want::kRequeue,
       "error fetching feature flags", {"features org-1"}},
      {"import-check-fails", "team", true, {}, false, [](auto& o) { o.orvexManaged = base::Error("unreachable"); },
       Want::kRequeue, "failed to check if cluster is imported", {}},
      {"skip-label-any-value-no-record", "team", true, {{kSkipAttachLabel, "false"}}, false, nullptr, Want::kDone,
       "Cluster is not eligible for auto attach and is not attached, skipping reconciliation",
       {"features org-1", "imported? team/skip-label-any-value-no-record", "get team/skip-label-any-value-no-record org=org-1"}},
      {"excluded", "team", true, {}, false, [](auto& o) { o.getCluster = absl::OkStatus(); }, Want::kDone,
       "Cluster detached successfully from KELMAR",
       {"features org-1", "imported? team/excluded", "get team/excluded org=org-1",
        "delete team/excluded force=false org=org-1 flags=true"}},
      {"imported-detach-under-way", "team", true, {}, false,
       [&](auto& o) {
         // An imported cluster that has a record is detached although it carries no skip label and
         // no filter names it. A retry from a graceful detach becomes a 30 second requeue, in
         // contrast to the forced delete at the end of the table, where the same status is
         // returned as an error.
         o.orvexManaged = true;
         o.getCluster = absl::OkStatus();
         o.detach = retry;
       },
       Want::kRequeue, "Cluster is being detached...", {}},
      {"detach-fails", "team", true, {{kSkipAttachLabel, ""}}, false,
       [](auto& o) {
         // The record must be found for the pass to reach the detach at all; the failure there is
         // then returned as an error and not turned into a requeue.
         o.getCluster = absl::OkStatus();
         o.detach = base::Error("detach broke");
       },
       Want::kError, "detach broke", {}},
      {"record-read-fails", "team", true, {{kSkipAttachLabel, ""}}, false,
       [](auto& o) { o.getCluster = base::StatusError(absl::StatusCode::kUnavailable, "down"); }, Want::kError,
       "rpc error: code = Unavailable desc = down", {}},
      {"record-without-meta", "team", true, {{kSkipAttachLabel, ""}}, false,
       [](auto& o) {
         // The read itself succeeds here, so the expected error comes from the missing metadata
         // alone.
         o.getCluster = absl::OkStatus();
         o.recordWithoutMeta = true;
       },
       Want::kError, "missing kelmar cluster metadata", {}},
      {"deleting-not-ready", "team", false, {}, true, nullptr, Want::kDone,
       "Cluster CR is being deleted, proceeding with force deletion from KELMAR",
       {"features org-1", "delete team/deleting-not-ready force=true org=org-1 flags=true"}},
      {"deleting-flags-fail", "team", true, {}, true, [](auto& o) { o.features = base::Error("x"); }, Want::kRequeue,
       "error fetching feature flags", {"features org-1"}},
      {"deleting-retry-is-an-error", "team", true, {}, true, [&](auto& o) { o.detach = retry; }, Want::kError,
       "step under way: need to retry", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset comes before the script, since it would otherwise wipe what the script has just set.
    ops_->Reset();
    if (c.script) c.script(*ops_);
    Cluster(c.ns, c.name, c.ready, c.labels);
    if (c.deleting) {
      // Because of the finalizer this only marks the Cluster as being deleted; the object stays
      // readable, which is what leads the pass into the forced delete.
      ASSERT_TRUE(sup().Delete("cluster.x-k8s.io/" + version_, "Cluster", c.ns, c.name).ok());
    }
    auto got = ReconcileSynced(c.ns, c.name);
    switch (c.want) {
      case Want::kDone:
        ASSERT_TRUE(got.ok()) << got.status();
        EXPECT_EQ(got->requeue_after, std::chrono::nanoseconds::zero());
        // For passes that succeed, at least one log line with this message is enough. For errors
        // the whole message has to match.
        EXPECT_FALSE(Lines(c.wantText).empty()) << c.wantText;
        break;
      case Want::kRequeue:
        ASSERT_TRUE(got.ok()) << got.status();
        EXPECT_EQ(got->requeue_after, 30s);
        EXPECT_FALSE(Lines(c.wantText).empty()) << c.wantText;
        break;
      case Want::kError:
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(base::Message(got.status()), c.wantText);
        break;
    }
    if (!c.wantCalls.empty()) {
      EXPECT_EQ(ops_->Calls(), c.wantCalls);
    }
  }

  // Every line of a reconcile carries the controller, the cluster as an object and the version.
  ops_->Reset();
  // A further pass over a Cluster that an earlier case already attached, now with default results,
  // so it ends in the same final message.
  ASSERT_TRUE(ReconcileSynced("empty-ids", "empty-ids-passed-on").ok());
  auto line = Lines("no further operation is needed");
  // Exactly one line is expected, because the log was cleared right before the pass.
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["controller"], "qarn-cluster-" + version_ + "-controller");
  EXPECT_EQ(line[0]["cluster"], (json{{"name", "empty-ids-passed-on"}, {"namespace", "empty-ids"}}));
  EXPECT_EQ(line[0]["apiVersion"], version_);

  // A Cluster that is gone: done, nothing logged, nothing called.
  auto gone = ReconcileSynced("team", "never-existed");
  // The emulator and the cache both lack this Cluster, so the wait inside ReconcileSynced ends at
  // once, and the pass must succeed without asking the operations anything.
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(ops_->Calls().empty());
}

TEST_P(ClusterControllerTest, AnUnansweredStepCannotHoldTheWorkerForever) {
  MakeReady();
  RunManager(/*withController=*/false);
  Namespace("team", "org-1", "proj-1");
  Cluster("team", "c1", true);
  ops_->hangAttach = true;
  // Replaces the three minute bound. The scripted attach returns only when its context ends, so
  // the deadline text checked below shows that the bound reaches the context handed to the
  // operations.
  reconciler_->setReconcileTimeout(200ms);
  auto got = ReconcileSynced("team", "c1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(base::Message(got.status()), "context deadline exceeded");
  EXPECT_FALSE(Lines("failed to attach cluster").empty());
}

// MakeReady is left out on purpose here: the Cluster is ready and its namespace is labelled, so
// the context is the one thing that stops the pass.
TEST_P(ClusterControllerTest, NothingReachesTheOperationsBeforeTheContextIsReady) {
  RunManager(/*withController=*/false);
  Namespace("team", "org-1", "proj-1");
  Cluster("team", "c1", true);
  auto got = ReconcileSynced("team", "c1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(base::Message(got.status()), "auto-attach context is not ready");
  EXPECT_FALSE(Lines("auto-attach context is not ready").empty());
  EXPECT_TRUE(ops_->Calls().empty());
}

// What an operation's step changed lands as a Normal Event on the Cluster it is about; a
// Cluster that is gone gets none.
TEST_P(ClusterControllerTest, StepEventsLandOnTheClusterTheyAreAbout) {
  RunManager(/*withController=*/false);
  Namespace("team", "org-1", "proj-1");
  Cluster("team", "c1", true);
  auto events = std::make_shared<runtime::FakeEventRecorder>();
  auto sink = StepEventsOnClusters(mgr_->GetClient(), events, version_);
  // The sink reads the Cluster through the manager's client. Calling it before the cache holds c1
  // would look the same as a Cluster that is gone, and no event would be recorded.
  ASSERT_TRUE(WaitFor([&] { return reconciler_->Get(runCtx_, ClusterGVK(version_), "team", "c1").ok(); }));
  sink("team", "c1", "RecordCreated", "Registered the cluster with the management service");
  sink("team", "gone", "RecordCreated", "Registered the cluster with the management service");
  ASSERT_EQ(events->Events().size(), 1u);
  EXPECT_EQ(events->Events()[0].object["metadata"]["name"], "c1");
  EXPECT_EQ(events->Lines()[0], "Normal RecordCreated Registered the cluster with the management service");
}

// A Cluster deleted without a detach (no finalizer held it) leaves no record phase behind: the
// clusters gauge stops counting it.
TEST_P(ClusterControllerTest, ARecordIsForgottenWhenItsClusterDisappears) {
  MakeReady();
  RunManager(/*withController=*/false);
  auto records = std::make_shared<domainmetrics::RecordTracker>();
  reconciler_->setClusterRecords(records);
  Namespace("team", "org-1", "proj-1");
  Cluster("team", "c1", true);
  // Stands in for the service client, which would observe the phase while the attach runs. Without
  // it the tracker would hold no entry and the later check for a forgotten record would prove
  // nothing.
  ops_->duringAttach = [&] { records->Observe("team", "c1", "READY", "HEALTHY"); };
  ASSERT_TRUE(ReconcileSynced("team", "c1").ok());
  ASSERT_TRUE(records->Last("team", "c1").has_value());

  json gone = *sup().Get("cluster.x-k8s.io/" + version_, "Cluster", "team", "c1");
  // With the finalizer in place the delete would only set a timestamp, and the pass would take the
  // forced delete path. Removing it makes the Cluster disappear at once.
  gone["metadata"].erase("finalizers");
  ASSERT_TRUE(sup().Update(gone).ok());
  ASSERT_TRUE(sup().Delete("cluster.x-k8s.io/" + version_, "Cluster", "team", "c1").ok());
  ASSERT_TRUE(ReconcileSynced("team", "c1").ok());
  EXPECT_FALSE(records->Last("team", "c1").has_value());
  EXPECT_TRUE(records->Counts().empty());
  EXPECT_TRUE(ops_->Calls().empty()) << "nothing is asked of the service for a Cluster that is gone";
}

// Feeds condition lists straight to IsClusterReady, including malformed ones, since the cluster
// arrives as untyped JSON and a wrong shape has to read as not ready.
TEST_P(ClusterControllerTest, ReadinessUsesOnlyTheVersionsConditionAnywhereInTheList) {
  const std::string other = version_ == "v1beta1" ? "ControlPlaneMachinesReady" : "Ready";
  const std::string own = version_ == "v1beta1" ? "Ready" : "ControlPlaneMachinesReady";
  struct Case {
    json conditions;
    bool want;
  };
  // The third case holds the own type twice, first "False" and then "True", and expects ready: a
  // non-matching entry does not end the search. Lower-case "true" does not count, and entries that
  // are not objects are passed over.
  const Case cases[] = {
      {json::array({{{"type", own}, {"status", "True"}}}), true},
      {json::array({{{"type", other}, {"status", "True"}}}), false},
      {json::array({{{"type", own}, {"status", "False"}}, {{"type", own}, {"status", "True"}}}), true},
      {json::array({{{"type", own}, {"status", "true"}}}), false},
      {"not a list", false},
      {json::array({"junk", 3, {{"type", own}, {"status", "True"}}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conditions.dump());
    EXPECT_EQ(IsClusterReady({{"status", {{"conditions", c.conditions}}}}, version_), c.want);
  }
  EXPECT_FALSE(IsClusterReady({{"status", "a string"}}, version_));
  // The conditions are those of the first case, which is ready for the tested version, so only the
  // unknown version name makes the answer false.
  EXPECT_FALSE(IsClusterReady({{"status", {{"conditions", cases[0].conditions}}}}, "v1alpha4"));
}

TEST_P(ClusterControllerTest, WatchTriggerAndResyncDriveReconciles) {
  // The resync period is measured on the reconciler's clock, here a fake one.
  auto clock = std::make_shared<base::FakeClock>();
  // Replaces the fixture's reconciler before it is registered with the manager, so that the resync
  // ticker sleeps on the fake clock.
  reconciler_ = NewClusterReconciler(autoAttach_, *mgr_, ops_, "ctrl", trigger_, version_, {.clock = clock});
  EXPECT_EQ(reconciler_->periodicResyncPeriod(), std::chrono::nanoseconds(15min));
  MakeReady();
  Namespace("a", "org-1", "p");
  Namespace("b", "org-1", "p");
  // Gives c0 and c2 in namespace b and c1 in namespace a, so the three requests expected later
  // have to span namespaces.
  for (int i = 0; i < 3; ++i) Cluster(i % 2 ? "a" : "b", "c" + std::to_string(i), true);
  RunManager(/*withController=*/true);
  auto attaches = [&] {
    int n = 0;
    // Counts attach calls, not distinct clusters; adding the bool raises the count by one for each
    // matching line.
    for (const auto& c : ops_->Calls()) n += c.starts_with("attach ");
    return n;
  };
  // The watch's initial events: each cluster once.
  ASSERT_TRUE(WaitFor([&] { return attaches() >= 3; }));

  // A trigger: one request per cluster, taken by the channel source.
  ops_->Clear();
  // The event carries no object: a trigger names no cluster, and the mapping turns it into
  // requests for all cached ones.
  ASSERT_TRUE(trigger_->Send(runCtx_, runtime::GenericEvent{}).ok());
  ASSERT_TRUE(WaitFor([&] { return attaches() >= 3; }));

  // The resync task sends triggers of its own, the first only after a whole period, then one
  // each period. Nothing else is waiting on this clock: one sleeper is the ticker between ticks.
  ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() == 1; }));
  ops_->Clear();
  // Stops one second short of the 900 second period; the next Advance supplies that last second
  // and makes the tick due.
  clock->Advance(15min - 1s);
  EXPECT_EQ(attaches(), 0) << "no resync before the period";
  clock->Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return attaches() >= 3; }));
  // Wait until the ticker sleeps again before moving the clock. An Advance made before that would
  // come too early for the new sleep, whose full period would then start from the later time.
  ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() == 1; }));
  ops_->Clear();
  clock->Advance(15min);
  ASSERT_TRUE(WaitFor([&] { return attaches() >= 3; }));

  // Mapping a trigger lists every cached cluster of the version.
  auto reqs = reconciler_->mapClustersToReconcileRequests(runCtx_, nullptr);
  EXPECT_EQ(reqs.size(), 3u);

  // The time scale given to a reconciler compresses both of its fixed waits.
  auto scaled = NewClusterReconciler(autoAttach_, *mgr_, ops_, "ctrl", trigger_, version_,
                                     {.timeScale = config::TimeScale(0.002)});
  // 15 minutes are 900 seconds, and times 0.002 that is 1.8 seconds; the 30 second requeue becomes
  // 60 milliseconds in the same way.
  EXPECT_EQ(scaled->periodicResyncPeriod(), std::chrono::nanoseconds(1800ms));
  EXPECT_EQ(scaled->requeueInterval(), std::chrono::nanoseconds(60ms));
}

// Events mark what changed for a cluster, not every pass, and never carry a token.
TEST_P(ClusterControllerTest, EventsMarkChangesAndFailuresWithoutSecrets) {
  MakeReady();
  RunManager(/*withController=*/false);
  auto events = std::make_shared<runtime::FakeEventRecorder>();
  reconciler_->setEventRecorder(events);
  Namespace("team", "org-1", "proj-1");
  auto tracker = std::make_shared<domainmetrics::RecordTracker>();
  // The reconciler compares the phases before and after each pass through this tracker, so the
  // test steers which events appear by calling Observe on it.
  reconciler_->setClusterRecords(tracker);
  auto& records = *tracker;
  const absl::Status retry = base::Wrap(base::ErrRetry(), "step under way");
  auto lines = [&] {
    auto l = events->Lines();
    return std::vector<std::string>(l.begin(), l.end());
  };

  // Attach: nothing for a pass that changes nothing; "Attached" once the record is seen going READY.
  Cluster("team", "c1", true);
  // Starts from a phase short of READY. The first pass ends in a retry and leaves the phase alone,
  // so it records nothing; the second moves it to READY during the attach and yields the one
  // "Attached" event.
  records.Observe("team", "c1", "ATTACH_COMPLETE", "");
  ops_->attach = retry;
  ASSERT_TRUE(ReconcileSynced("team", "c1").ok());
  ops_->attach = absl::OkStatus();
  ops_->duringAttach = [&] { records.Observe("team", "c1", "READY", "HEALTHY"); };
  ASSERT_TRUE(ReconcileSynced("team", "c1").ok());
  ASSERT_TRUE(ReconcileSynced("team", "c1").ok());  // the resync of an attached cluster: quiet
  EXPECT_EQ(lines(), std::vector<std::string>{"Normal Attached Attached to the management service: its agent reports READY"});
  auto recorded = events->Events();
  EXPECT_EQ(recorded[0].object["metadata"]["name"], "c1");
  EXPECT_EQ(recorded[0].object["kind"], "Cluster");
  EXPECT_FALSE(kube::GetUid(recorded[0].object).empty());

  // A failure carries the error's text, token-like values replaced.
  ops_->Reset();
  // The quoted reply is deliberately not valid JSON, as a body that failed to decode would be, so
  // redaction has to work on the text without parsing it.
  ops_->attach = base::Error(
      R"(failed to decode token response: {"access_token":"eyJhbGciOi.secret-part","expires_in":"soon": invalid)");
  ASSERT_FALSE(ReconcileSynced("team", "c1").ok());
  EXPECT_EQ(events->Lines().back(),
            R"(Warning AttachFailed failed to decode token response: {"access_token":"[redacted]","expires_in":"soon": invalid)");

  // Detach: "Detaching" when it starts, not on every pass while it runs; "Detached" at the end.
  size_t before = events->Lines().size();
  Cluster("team", "c2", true, {{kSkipAttachLabel, ""}});
  ops_->Reset();
  ops_->getCluster = absl::OkStatus();
  ops_->detach = retry;
  // The detach passes for c2 differ in the phase seen beforehand. From READY the retry is the
  // start and gives "Detaching", from DETACHING the same retry is silent, and the final success
  // gives "Detached".
  records.Observe("team", "c2", "READY", "HEALTHY");
  ASSERT_TRUE(ReconcileSynced("team", "c2").ok());
  records.Observe("team", "c2", "DETACHING", "HEALTHY");
  ASSERT_TRUE(ReconcileSynced("team", "c2").ok());
  ops_->detach = absl::OkStatus();
  ASSERT_TRUE(ReconcileSynced("team", "c2").ok());
  // A deleted Cluster is removed by force in two passes: the service accepts the delete ("need
  // to retry", handed to the framework's back-off), then the record is found gone. The first is
  // progress, not a failure; only a real failure is a Warning.
  Cluster("team", "c3", true);
  ASSERT_TRUE(sup().Delete("cluster.x-k8s.io/" + version_, "Cluster", "team", "c3").ok());
  ops_->detach = retry;
  // The retry comes back as an error status, yet no event is expected for it; the list at the end
  // has only the ForcedDelete of the second pass for c3.
  EXPECT_TRUE(base::IsRetry(ReconcileSynced("team", "c3").status()));
  ops_->detach = absl::OkStatus();
  ASSERT_TRUE(ReconcileSynced("team", "c3").ok());
  Cluster("team", "c4", true);
  ASSERT_TRUE(sup().Delete("cluster.x-k8s.io/" + version_, "Cluster", "team", "c4").ok());
  ops_->detach = base::StatusError(absl::StatusCode::kUnavailable, "service down");
  EXPECT_FALSE(ReconcileSynced("team", "c4").ok());
  auto all = events->Lines();
  // Comparing the whole tail, in order, also proves the quiet passes: an extra event from any of
  // them would make the lists differ.
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
            (std::vector<std::string>{
                "Normal Detaching The cluster is not eligible for auto attach: detaching it from the management service",
                "Normal Detached Detached from the management service",
                "Normal ForcedDelete The Cluster is being deleted: removed it from the management service by force",
                "Warning ForcedDeleteFailed rpc error: code = Unavailable desc = service down"}));
}

TEST(RedactSecretsTest, TokenLikeValuesAreReplaced) {
  struct Case {
    std::string in, want;
  };
  // Names decide, not values: "token_type" is replaced because its name holds "token", while
  // "clusterName" keeps a value that holds it. Likewise grant_type=refresh_token stays, and
  // refresh_token=abc loses only "abc", up to the "&". Unquoted JSON values such as 3600 are left
  // as they are.
  const Case cases[] = {
      {"plain error: connection refused", "plain error: connection refused"},
      {R"({"access_token":"abc","token_type":"bearer","expires_in":3600})",
       R"({"access_token":"[redacted]","token_type":"[redacted]","expires_in":3600})"},
      // A reply cut off in the middle of the token.
      {R"(unexpected end of JSON input: {"refresh_token" : "abc)", R"(unexpected end of JSON input: {"refresh_token" : "[redacted]")"},
      {R"({"accessToken":"a\"b","name":"c1"})", R"({"accessToken":"[redacted]","name":"c1"})"},
      {"grant_type=refresh_token&refresh_token=abc&x=1", "grant_type=refresh_token&refresh_token=[redacted]&x=1"},
      {"assertion=xyz", "assertion=[redacted]"},
      {"Authorization: Bearer abc.def rest", "Authorization: Bearer [redacted] rest"},
      {R"("clusterName":"token-cluster")", R"("clusterName":"token-cluster")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactSecrets(c.in), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, ClusterControllerTest, ::testing::Values("v1beta1", "v1beta2"));

// Not parameterised: the world runs v1beta2 while the reconciler is given a version outside the
// supported two. Construction itself succeeds; the refusal comes from SetupWithManager, a direct
// Reconcile fails, and the mapping yields no requests.
TEST(ClusterControllerSetupTest, UnsupportedVersionIsRefused) {
  sim::WorldOptions o;
  o.capi_version = "v1beta2";
  auto world = sim::World::Start(o);
  ASSERT_TRUE(world.ok());
  auto rest = kube::RestConfigFromKubeconfigBytes((*world)->SupervisorKubeconfig());
  auto client = kube::Client::New(*rest);
  runtime::ControllerManager mgr(*client, {});
  auto ctx = std::make_shared<autoattachctx::AutoAttachContext>(config::AutoAttachConfig{}, logging::Logger());
  auto r = NewClusterReconciler(ctx, mgr, std::make_shared<ScriptedOperations>(), "ctrl",
                                std::make_shared<base::Channel<runtime::GenericEvent>>(), "v1alpha4");
  absl::Status st = r->SetupWithManager(mgr);
  EXPECT_EQ(base::Message(st), "unsupported API version: v1alpha4");
  auto got = r->Reconcile(base::Context::Background(), {"ns", "c"});
  EXPECT_FALSE(got.ok());
  EXPECT_TRUE(r->mapClustersToReconcileRequests(base::Context::Background(), nullptr).empty());
}

}  // namespace
}  // namespace clustercontroller
