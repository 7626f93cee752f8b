// The clients against the API server emulator over real TLS on 127.0.0.1.
#include "platform/kube/client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/status.h"
#include "platform/kube/errors.h"
#include "platform/kube/rest.h"
#include "test/util/wait.h"

namespace kube {
namespace {

using namespace std::chrono_literals;

// Shared type keys for the tests below. The empty group is the Kubernetes core group, which is
// also how discovery reports it further down.
const GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};
const GroupVersionKind kSecret{"", "v1", "Secret"};
const GroupVersionKind kNamespace{"", "v1", "Namespace"};

// Leaves name and namespace unset when they are empty, so one helper builds both full objects for
// Create and bare typed targets for Get and List, which need only the kind.
Object Typed(const GroupVersionKind& gvk, const std::string& ns = "", const std::string& name = "") {
  Object o = Object::object();
  SetGroupVersionKind(o, gvk);
  if (!name.empty()) SetName(o, name);
  if (!ns.empty()) SetNamespace(o, ns);
  return o;
}

// The emulator as its own process: `attach-sim serve --dir DIR ...`, ready once DIR/ready exists,
// stopped with SIGTERM.
class Emulator {
 public:
  // Returns null when the child exits early or is not ready within 30 seconds. The object is owned
  // by a unique_ptr from the start, so each early return runs the destructor, which stops a child
  // that is still running and removes the directory.
  static std::unique_ptr<Emulator> Start(std::vector<std::string> args) {
    auto e = std::unique_ptr<Emulator>(new Emulator());
    // The pid keeps parallel test processes apart and the counter keeps apart several emulators in
    // one process, such as the suite's own and the one in GoneAfterHistoryLoss.
    e->dir_ = ::testing::TempDir() + "/kube-emulator-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    // A directory left by an earlier run with the same pid could still hold a ready file, which
    // would end the wait below before the new process has started serving.
    std::filesystem::remove_all(e->dir_);
    std::filesystem::create_directories(e->dir_);
    // Goes in front of the caller's flags, so the binary path ends up as argv[0], where execv
    // takes its program from.
    args.insert(args.begin(), {AA_ATTACH_SIM, "serve", "--dir", e->dir_});
    e->pid_ = ::fork();
    if (e->pid_ == 0) {
      // The child's argument vector points into the strings of args, which live until exec
      // replaces the process, and it must end in a null pointer. If exec fails the child leaves
      // with 127 through _exit, which skips the exit handlers inherited from the test process, and
      // the parent sees an early exit.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    bool exited = false;
    testutil::WaitUntil(
        [&] {
          // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended.
          // Checking this beside the ready file makes a crash at startup end the wait at once
          // instead of after 30 seconds.
          exited = ::waitpid(e->pid_, nullptr, WNOHANG) == e->pid_;
          return exited || std::filesystem::exists(e->dir_ + "/ready");
        },
        30s);
    // The waitpid above has already reaped the child, so its pid may be reused. Setting pid_ to -1
    // keeps the destructor from signalling an unrelated process.
    if (exited) {
      e->pid_ = -1;
      return nullptr;
    }
    // Reached when the wait timed out with the child still alive. pid_ is still set, so the
    // destructor terminates it.
    if (!std::filesystem::exists(e->dir_ + "/ready")) return nullptr;
    return e;
  }
  ~Emulator() {
    // The check for a positive pid matters because kill with -1 signals every process the user may
    // signal. Waiting after SIGTERM blocks until the child is gone, so it can't write into the
    // directory while it is being removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  std::string KubeconfigPath(const std::string& name) const { return dir_ + "/" + name + ".kubeconfig"; }
  // Reads the file afresh on each call. A name the emulator wrote no file for gives an empty
  // string here, and the caller's parse has to report it.
  std::string Kubeconfig(const std::string& name) const {
    std::ifstream in(KubeconfigPath(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  Emulator() = default;
  static inline int counter_ = 0;
  std::string dir_;
  pid_t pid_ = -1;
};

// One emulator serves every test of this suite, because starting one costs a process launch and a
// wait. Objects therefore outlive the test that made them, and each test works in a namespace of
// its own.
class EmulatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The flags are part of what the tests expect: the path prefix test reads the kubeconfig of
    // wc-0, and the discovery and status tests need both Cluster API versions. The raw pointer is
    // owned by the suite until TearDownTestSuite deletes it.
    emu_ = Emulator::Start({"--workload-clusters", "1", "--capi-version", "both"}).release();
    ASSERT_NE(emu_, nullptr) << "attach-sim did not start";
  }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }
  void SetUp() override {
    // Without this check a failed start would make the tests dereference a null emu_.
    if (emu_ == nullptr) GTEST_SKIP() << "no emulator";
  }

  // Uses EXPECT because gtest's ASSERT macros return without a value and so don't compile in a
  // function that returns one.
  static RestConfig Config() {
    auto cfg = RestConfigFromKubeconfigBytes(emu_->Kubeconfig("supervisor"));
    EXPECT_TRUE(cfg.ok()) << cfg.status();
    return *cfg;
  }
  static Client NewClient() {
    auto c = Client::New(Config());
    EXPECT_TRUE(c.ok()) << c.status();
    return *c;
  }
  // Names must be unique across the suite, since a second create of the same namespace fails with
  // AlreadyExists. The ASSERT leaves only this helper, so the calling test carries on after a
  // failure.
  static void CreateNamespace(const Client& c, const std::string& name) {
    Object ns = Typed(kNamespace, "", name);
    ASSERT_TRUE(c.Create(ctx_, &ns).ok());
  }

  static inline Emulator* emu_ = nullptr;
  static inline base::Context ctx_ = base::Context::Background();
};

// Follows one ConfigMap through its life, so the steps depend on each other: each block relies on
// the data the previous one left on the server.
TEST_F(EmulatorTest, VerbsConflictsAndReasons) {
  Client c = NewClient();
  CreateNamespace(c, "verbs");

  Object cm = Typed(kConfigMap, "verbs", "cm");
  cm["data"] = {{"a", "1"}};
  ASSERT_TRUE(c.Create(ctx_, &cm).ok());
  EXPECT_FALSE(GetUid(cm).empty());
  EXPECT_FALSE(GetResourceVersion(cm).empty());

  // The same name again must give a 409 with the reason AlreadyExists. The predicate is asked
  // about a wrapped status, which checks that adding context to an error doesn't hide its reason.
  Object again = Typed(kConfigMap, "verbs", "cm");
  absl::Status st = c.Create(ctx_, &again);
  EXPECT_TRUE(kube::IsAlreadyExists(base::Wrap(st, "create")));
  EXPECT_EQ(CodeForError(st), 409);

  Object got = Typed(kConfigMap);
  ASSERT_TRUE(c.Get(ctx_, {"verbs", "cm"}, &got).ok());
  EXPECT_EQ(got["data"]["a"], "1");
  EXPECT_EQ(GetUid(got), GetUid(cm));

  // The copy keeps the resource version from before the update. Update writes the new version into
  // got but not into stale, so sending stale afterwards must be refused as a conflict and the
  // value 3 is never stored.
  Object stale = got;
  got["data"]["a"] = "2";
  ASSERT_TRUE(c.Update(ctx_, &got).ok());
  EXPECT_NE(GetResourceVersion(got), GetResourceVersion(stale));
  stale["data"]["a"] = "3";
  st = c.Update(ctx_, &stale);
  EXPECT_TRUE(kube::IsConflict(st)) << st;

  // Only the type, namespace and name are set; Patch fills p with the object the server returns.
  // The merge patch adds b beside the a=2 from the successful update, the JSON patch then removes
  // a, and the strategic merge patch only touches labels.
  Object p = Typed(kConfigMap, "verbs", "cm");
  ASSERT_TRUE(c.Patch(ctx_, &p, PatchType::kMerge, R"({"data":{"b":"2"}})").ok());
  EXPECT_EQ(p["data"], (Object{{"a", "2"}, {"b", "2"}}));
  ASSERT_TRUE(c.Patch(ctx_, &p, PatchType::kJson, R"([{"op":"remove","path":"/data/a"}])").ok());
  EXPECT_EQ(p["data"], (Object{{"b", "2"}}));
  ASSERT_TRUE(c.Patch(ctx_, &p, PatchType::kStrategicMerge, R"({"metadata":{"labels":{"x":"y"}}})").ok());
  EXPECT_EQ(GetLabel(p, "x"), "y");

  // Preconditions: a delete aimed at another incarnation of the object does nothing.
  st = c.Delete(ctx_, p, {.precondition_uid = "not-the-uid"});
  // The refused delete must leave the object in place, which the successful delete on the next
  // line depends on.
  EXPECT_TRUE(kube::IsConflict(st)) << st;
  ASSERT_TRUE(c.Delete(ctx_, p, {.propagation_policy = "Background"}).ok());
  Object gone = Typed(kConfigMap);
  st = c.Get(ctx_, {"verbs", "cm"}, &gone);
  EXPECT_TRUE(kube::IsNotFound(base::Wrap(st, "get cluster")));
  EXPECT_EQ(ReasonForError(st), "NotFound");

  // A namespaced create into a namespace that does not exist.
  Object orphan = Typed(kConfigMap, "no-such-namespace", "x");
  // The NotFound here is about the missing namespace, not about the object being created.
  EXPECT_TRUE(kube::IsNotFound(c.Create(ctx_, &orphan)));
  // A kind neither the scheme nor the server knows.
  Object unknown = Typed({"example.com", "v1", "Widget"}, "verbs", "w");
  st = c.Get(ctx_, {"verbs", "w"}, &unknown);
  EXPECT_TRUE(IsNoMatchError(st)) << st;
}

TEST_F(EmulatorTest, ListsWithSelectorsAcrossPages) {
  Client c = NewClient();
  CreateNamespace(c, "lists");
  // Odd numbers get app=a and even ones app=b: 1, 3, ... 21 makes 11 and 0, 2, ... 22 makes 12,
  // together 23. The expected counts below come from these figures.
  for (int i = 0; i < 23; ++i) {
    Object s = Typed(kSecret, "lists", fmt::format("s-{:02}", i));
    SetLabels(s, {{"app", i % 2 ? "a" : "b"}, {"idx", std::to_string(i)}});
    s["stringData"] = {{"k", std::string(100, 'x')}};
    ASSERT_TRUE(c.Create(ctx_, &s).ok());
  }
  // In the set-based case, app in (a,b) matches all 23 and notin (1,2,3) drops three, leaving 20,
  // again over several pages with a limit of 4. The case app!=a,!missing keeps the 12 even ones,
  // because no secret has a label called missing. Listing the namespace other, which is never
  // created, is an empty result and not an error.
  struct Case {
    ListOptions opts;
    size_t want;
  } cases[] = {
      {{.namespace_ = "lists"}, 23},
      {{.namespace_ = "lists", .limit = 5}, 23},  // five pages followed transparently
      {{.namespace_ = "lists", .label_selector = "app=a"}, 11},
      {{.namespace_ = "lists", .label_selector = "app in (a,b),idx notin (1,2,3)", .limit = 4}, 20},
      {{.namespace_ = "lists", .label_selector = "app!=a,!missing"}, 12},
      {{.namespace_ = "lists", .field_selector = "metadata.name=s-07"}, 1},
      {{.namespace_ = "", .label_selector = "idx=7"}, 1},  // every namespace
      {{.namespace_ = "other", .label_selector = "idx=7"}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("ns={} labels={} fields={} limit={}", tc.opts.namespace_, tc.opts.label_selector,
                             tc.opts.field_selector, tc.opts.limit));
    Object list = Typed({"", "v1", "SecretList"});
    ASSERT_TRUE(c.List(ctx_, &list, tc.opts).ok());
    EXPECT_EQ(ListItems(list).size(), tc.want);
    // Holds for the empty list as well: a caller needs the version to start a watch from, whether
    // or not there were items.
    EXPECT_FALSE(GetResourceVersion(list).empty());
    for (const auto& item : ListItems(list)) EXPECT_EQ(GetKind(item), "Secret");
  }
  Object bad = Typed({"", "v1", "SecretList"});
  // The unclosed parenthesis must come back as a bad request, not as an unfiltered or empty list.
  EXPECT_TRUE(kube::IsBadRequest(c.List(ctx_, &bad, {.label_selector = "app in (a"})));
}

TEST_F(EmulatorTest, ListMatchesKubectl) {
  // The shell gives a non-zero status when kubectl isn't on the PATH, and the test is then
  // skipped, not failed.
  if (std::system("command -v kubectl >/dev/null 2>&1") != 0) GTEST_SKIP() << "kubectl is not installed";
  Client c = NewClient();
  CreateNamespace(c, "crosscheck");
  for (int i = 0; i < 5; ++i) {
    Object cm = Typed(kConfigMap, "crosscheck", "cm-" + std::to_string(i));
    // The value with line breaks and brackets makes the comparison cover string escaping as well
    // as plain values.
    cm["data"] = {{"n", std::to_string(i)}, {"yaml", "a: 1\nb: [x]\n"}};
    SetAnnotation(cm, "note", "true");
    ASSERT_TRUE(c.Create(ctx_, &cm).ok());
  }
  std::string path = emu_->KubeconfigPath("supervisor");
  std::string cmd = "kubectl --kubeconfig " + path + " get configmaps -n crosscheck -o json 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  // pclose gives the exit status of the command. Because stderr was folded into out, a failure
  // prints what kubectl had to say.
  ASSERT_EQ(::pclose(f), 0) << out;
  Object theirs = Object::parse(out);

  Object ours = Typed({"", "v1", "ConfigMapList"});
  ASSERT_TRUE(c.List(ctx_, &ours, {.namespace_ = "crosscheck"}).ok());
  // Takes its argument by value so that sorting works on a copy. The two lists may come in
  // different orders, which is not what is being compared.
  auto by_name = [](Object items) {
    std::sort(items.begin(), items.end(), [](const Object& a, const Object& b) { return GetName(a) < GetName(b); });
    return items;
  };
  // Without this count, two empty lists would compare equal and the test would pass having checked
  // nothing.
  ASSERT_EQ(ListItems(theirs).size(), 5u);
  EXPECT_EQ(by_name(ListItems(ours)), by_name(ListItems(theirs)));
}

TEST_F(EmulatorTest, DeleteCollectionAndStatusUpdate) {
  Client c = NewClient();
  CreateNamespace(c, "bulk");
  // cm-0 and cm-1 are labelled keep=yes and the other four keep=no, so deleting by keep=no must
  // leave exactly two.
  for (int i = 0; i < 6; ++i) {
    Object cm = Typed(kConfigMap, "bulk", "cm-" + std::to_string(i));
    SetLabel(cm, "keep", i < 2 ? "yes" : "no");
    ASSERT_TRUE(c.Create(ctx_, &cm).ok());
  }
  ASSERT_TRUE(c.DeleteAllOf(ctx_, Typed(kConfigMap), {.namespace_ = "bulk", .label_selector = "keep=no"}).ok());
  // The target carries the kind of the items here, where other tests pass ConfigMapList; List is
  // expected to take either form.
  Object left = Typed(kConfigMap);
  ASSERT_TRUE(c.List(ctx_, &left, {.namespace_ = "bulk"}).ok());
  EXPECT_EQ(ListItems(left).size(), 2u);

  // Status goes through the status subresource; a plain update leaves it alone.
  Object cluster = Typed({"cluster.x-k8s.io", "v1beta2", "Cluster"}, "bulk", "web");
  cluster["spec"] = {{"paused", false}};
  ASSERT_TRUE(c.Create(ctx_, &cluster).ok());
  cluster["status"] = {{"phase", "Provisioned"}};
  ASSERT_TRUE(c.UpdateStatus(ctx_, &cluster).ok());
  EXPECT_EQ(NestedString(cluster, {"status", "phase"}), "Provisioned");
  // Changes status and spec in one plain update. The read that follows must show the new spec with
  // paused true, but the old phase Provisioned, since only UpdateStatus may change the phase.
  cluster["status"] = {{"phase", "Deleting"}};
  cluster["spec"]["paused"] = true;
  ASSERT_TRUE(c.Update(ctx_, &cluster).ok());
  Object fresh = Typed({"cluster.x-k8s.io", "v1beta2", "Cluster"});
  ASSERT_TRUE(c.Get(ctx_, {"bulk", "web"}, &fresh).ok());
  EXPECT_EQ(NestedString(fresh, {"status", "phase"}), "Provisioned");
  EXPECT_EQ(NestedBool(fresh, {"spec", "paused"}), true);
  // The same object through the dynamic client and the other served version.
  auto dyn = DynamicClient::New(Config());
  ASSERT_TRUE(dyn.ok());
  // The dynamic client is addressed by the plural resource name, not the kind. Equal UIDs show
  // that v1beta1 and v1beta2 are two views of one stored object.
  auto v1 = dyn->Resource({"cluster.x-k8s.io", "v1beta1", "clusters"}, "bulk").Get(ctx_, "web");
  ASSERT_TRUE(v1.ok()) << v1.status();
  EXPECT_EQ(GetUid(*v1), GetUid(fresh));
}

TEST_F(EmulatorTest, WatchFromAResourceVersion) {
  Client c = NewClient();
  CreateNamespace(c, "watch");
  Object list = Typed(kConfigMap);
  ASSERT_TRUE(c.List(ctx_, &list, {.namespace_ = "watch"}).ok());
  // Taken before the create, update and delete below, so a watch from this version has all three
  // changes ahead of it.
  std::string rv = GetResourceVersion(list);

  Object cm = Typed(kConfigMap, "watch", "w");
  ASSERT_TRUE(c.Create(ctx_, &cm).ok());
  cm["data"] = {{"k", "v"}};
  ASSERT_TRUE(c.Update(ctx_, &cm).ok());
  ASSERT_TRUE(c.Delete(ctx_, cm).ok());

  // Started after the changes: it replays them from the version of the list.
  auto [wctx, cancel] = base::Context::WithTimeout(ctx_, 20s);
  // The 20 second deadline on wctx bounds the loop below, which would otherwise wait for a
  // bookmark without limit if none came.
  auto w = c.Watch(wctx, kConfigMap, {.namespace_ = "watch", .resource_version = rv});
  ASSERT_TRUE(w.ok()) << w.status();
  std::vector<std::string> seen;
  bool bookmark = false;
  std::string last_rv;
  // Reads until the first bookmark, which marks the end of the replayed changes. Next can give an
  // error, an empty optional when the stream ends, or an event, and the first two both fail the
  // test here.
  while (!bookmark) {
    auto e = (*w)->Next();
    ASSERT_TRUE(e.ok()) << e.status();
    ASSERT_TRUE(e->has_value()) << "the watch ended early";
    if ((*e)->type == WatchEvent::Type::kBookmark) {
      bookmark = true;
      EXPECT_FALSE(GetResourceVersion((*e)->object).empty());
      continue;
    }
    seen.push_back(std::string(WatchEventTypeName((*e)->type)) + " " + GetName((*e)->object));
    last_rv = GetResourceVersion((*e)->object);
  }
  cancel();
  EXPECT_EQ(seen, (std::vector<std::string>{"ADDED w", "MODIFIED w", "DELETED w"}));
  EXPECT_FALSE(last_rv.empty());
}

// Starts an emulator of its own, because the short watch history of 5 must not affect the tests
// that share the suite's one.
TEST(EmulatorWatch, GoneAfterHistoryLoss) {
  auto emu = Emulator::Start({"--capi-version", "none", "--watch-history", "5"});
  ASSERT_NE(emu, nullptr);
  auto cfg = RestConfigFromKubeconfigBytes(emu->Kubeconfig("supervisor"));
  ASSERT_TRUE(cfg.ok());
  auto c = Client::New(*cfg);
  ASSERT_TRUE(c.ok());
  auto ctx = base::Context::Background();
  Object ns = Typed(kNamespace, "", "hist");
  ASSERT_TRUE(c->Create(ctx, &ns).ok());
  std::string old_rv = GetResourceVersion(ns);
  // Twenty creates against a history of 5 push old_rv, taken when the namespace was made, out of
  // the range that can still be replayed.
  for (int i = 0; i < 20; ++i) {
    Object cm = Typed(kConfigMap, "hist", "cm-" + std::to_string(i));
    ASSERT_TRUE(c->Create(ctx, &cm).ok());
  }
  auto w = c->Watch(ctx, kConfigMap, {.namespace_ = "hist", .resource_version = old_rv});
  // Gone may be reported when the watch is opened or as the result of the first read, so the
  // status is taken from whichever step fails.
  absl::Status st = w.ok() ? (*w)->Next().status() : w.status();
  EXPECT_TRUE(kube::IsGone(st)) << st;
}

TEST_F(EmulatorTest, DiscoveryServesBothClusterApiVersions) {
  auto d = DiscoveryClient::New(Config());
  ASSERT_TRUE(d.ok());
  auto groups = d->ServerGroups(ctx_);
  ASSERT_TRUE(groups.ok()) << groups.status();
  ASSERT_FALSE(groups->empty());
  // The core group has an empty name and must come first, ahead of the named groups.
  EXPECT_EQ(groups->front().name, "");
  EXPECT_EQ(groups->front().preferred_version, "v1");
  auto capi = std::find_if(groups->begin(), groups->end(), [](const ApiGroup& g) { return g.name == "cluster.x-k8s.io"; });
  ASSERT_NE(capi, groups->end());
  EXPECT_EQ(capi->preferred_version, "v1beta2");
  EXPECT_NE(std::find(capi->versions.begin(), capi->versions.end(), "v1beta1"), capi->versions.end());

  auto res = d->ServerResourcesForGroupVersion(ctx_, "cluster.x-k8s.io/v1beta1");
  ASSERT_TRUE(res.ok()) << res.status();
  auto clusters = std::find_if(res->resources.begin(), res->resources.end(),
                               [](const ApiResource& r) { return r.name == "clusters"; });
  ASSERT_NE(clusters, res->resources.end());
  EXPECT_TRUE(clusters->namespaced);
  EXPECT_EQ(clusters->kind, "Cluster");
  EXPECT_TRUE(kube::IsNotFound(d->ServerResourcesForGroupVersion(ctx_, "nothing.example.com/v1").status()));

  DiscoveryResult all;
  ASSERT_TRUE(d->ServerGroupsAndResources(ctx_, &all).ok());
  EXPECT_TRUE(all.failed.empty());
  auto has = [&](const std::string& gv) {
    return std::any_of(all.resources.begin(), all.resources.end(),
                       [&](const ApiResourceList& l) { return l.group_version == gv; });
  };
  EXPECT_TRUE(has("v1"));
  EXPECT_TRUE(has("cluster.x-k8s.io/v1beta1"));
  EXPECT_TRUE(has("cluster.x-k8s.io/v1beta2"));
}

TEST_F(EmulatorTest, WorkloadClusterBehindAPathPrefixSharesOneConnection) {
  auto cfg = RestConfigFromKubeconfigBytes(emu_->Kubeconfig("wc-0"));
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  EXPECT_FALSE(cfg->api_path.empty());  // the emulator serves workload clusters under a prefix
  // Holding a reference across the iterations keeps the transport alive, so equal pointers mean
  // the same transport and not a new one at a reused address.
  std::shared_ptr<net::Transport> first;
  for (int i = 0; i < 5; ++i) {
    // A new client per call, as the workload-cluster operations do.
    auto c = Client::New(*cfg);
    ASSERT_TRUE(c.ok()) << c.status();
    if (!first) first = c->rest()->transport();
    EXPECT_EQ(c->rest()->transport(), first);
    Object ns = Typed(kNamespace);
    absl::Status st = c->Get(ctx_, {"", "default"}, &ns);
    // Either answer proves the request reached the server and came back. Whether a default
    // namespace exists is beside the point.
    EXPECT_TRUE(st.ok() || kube::IsNotFound(st)) << st;
  }
  // Five clients and five requests, but one dial: the connection was reused throughout.
  EXPECT_EQ(first->stats().dials, 1u);

  // The server's certificate is checked: against no CA (system roots only), and against a
  // server name it was not issued for.
  RestConfig no_ca = *cfg;
  no_ca.ca_data.clear();
  RestConfig wrong_name = *cfg;
  wrong_name.server_name = "not-the-server.example";
  for (const RestConfig& rc : {no_ca, wrong_name}) {
    auto c = Client::New(rc);
    // Creating the client must succeed even with these settings, because the certificate is first
    // examined when Get connects.
    ASSERT_TRUE(c.ok()) << c.status();
    Object ns = Typed(kNamespace);
    absl::Status st = c->Get(ctx_, {"", "default"}, &ns);
    EXPECT_NE(base::Message(st).find("x509"), std::string::npos) << st;
  }
  RestConfig right_name = *cfg;
  right_name.server_name = "localhost";  // a name on the certificate, not the address dialled
  auto named = Client::New(right_name);
  ASSERT_TRUE(named.ok());
  Object any_ns = Typed(kNamespace);
  absl::Status named_st = named->Get(ctx_, {"", "default"}, &any_ns);
  EXPECT_TRUE(named_st.ok() || kube::IsNotFound(named_st)) << named_st;

  // A bad token is refused by the server.
  RestConfig bad = *cfg;
  bad.bearer_token = "wrong";
  bad.bearer_token_file.clear();
  auto c = Client::New(bad);
  ASSERT_TRUE(c.ok());
  Object ns = Typed(kNamespace);
  // The CA and server name are still right, so the TLS handshake goes through and the refusal is
  // an HTTP answer from the server.
  EXPECT_TRUE(kube::IsUnauthorized(c->Get(ctx_, {"", "default"}, &ns)));
}

}  // namespace
}  // namespace kube
