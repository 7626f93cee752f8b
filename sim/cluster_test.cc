/*
 * Tests the simulator from both sides: direct calls on ApiServerCluster, and REST requests sent
 * over HTTPS by curl child processes. A test first calls StartWorld, which starts a world, adds an
 * admin user and builds the Client; before that, world_ and client_ are null. State is often
 * prepared through sup() and then observed through the Client, which works without waiting because
 * both reach the same store. Watches are read until their stream ends, so a test gives them a
 * short server timeout, breaks them on purpose, or expects the server to close them.
 */
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/status.h"
#include "sim/world.h"
#include "test/util/temp_dir.h"
#include "test/util/wait.h"

namespace sim {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

// Runs `cmd` through the shell and returns its standard output. The exit status is dropped, so
// callers judge success by the text alone, and quoting is up to them. An empty string also means
// that the command could not be started.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // Waits for the child to end, so files passed to it may be rewritten once Shell returns.
  pclose(p);
  return out;
}

// A file that cannot be opened reads as an empty string, which then fails the caller's content
// check.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using testutil::TempDir;

// A code of 0 means that no HTTP reply came back, as when the connection was reset.
struct HttpReply {
  int code = 0;
  std::string body;
  // Parsing does not throw: a body that is not JSON gives a discarded value.
  json Json() const { return json::parse(body, nullptr, false); }
};

// Talks to a world over HTTPS with curl, trusting only the world's CA.
class Client {
 public:
  // Keeps a reference to `world` and a file in `dir`, so both must outlive the client.
  Client(World& world, const std::string& dir, std::string token) : world_(world), token_(std::move(token)) {
    ca_ = dir + "/test-ca.crt";
    // The temporary stream closes at the end of the statement, so the certificate is on disk
    // before curl is told to read it.
    std::ofstream(ca_) << world.CA().cert_pem;
  }

  // Sends one request and waits for the reply. A `token_override` of "-" stands for the client's
  // own token, while an empty one leaves the Authorization header out, which is how a test asks as
  // nobody.
  HttpReply Do(const std::string& method, const std::string& path, const std::string& body = "",
               const std::string& content_type = "application/json", const std::string& token_override = "-") const {
    // The body travels in a file so that its quotes never meet the shell. Each client has one such
    // file, so two Do calls on one client must not overlap; Watch does not write it and may run
    // beside them.
    std::string body_file = ca_ + ".body";
    std::ofstream(body_file) << body;
    std::string token = token_override == "-" ? token_ : token_override;
    // Curl prints a newline and the status after the body, giving for example {"a":1}, a newline
    // and 200. The path and content type stand in single quotes, so they may hold &, ? and
    // parentheses but no single quote.
    std::string cmd = "curl -s -X " + method + " --cacert " + ca_ + " -w '\\n%{http_code}' -H 'Content-Type: " +
                      content_type + "'" + (token.empty() ? "" : " -H 'Authorization: Bearer " + token + "'") +
                      (body.empty() ? "" : " --data-binary @" + body_file) + " '" + world_.BaseUrl() + path + "'";
    std::string out = Shell(cmd);
    HttpReply r;
    // Searches from the end because the body may contain newlines of its own; what follows the
    // last one is the status. After a reset curl prints 000, which atoi turns into 0.
    size_t nl = out.rfind('\n');
    // Not even the status line was printed, so curl did not run to its end; the code stays 0.
    if (nl == std::string::npos) return r;
    r.code = std::atoi(out.c_str() + nl + 1);
    r.body = out.substr(0, nl);
    return r;
  }

  // Reads a watch stream until the server ends it; returns the events.
  std::vector<json> Watch(const std::string& path, int max_seconds = 5) const {
    // -N stops curl from buffering the stream. --max-time bounds the wait if the server never
    // closes it, and events received by then are still returned.
    std::string out = Shell("curl -sN --max-time " + std::to_string(max_seconds) + " --cacert " + ca_ +
                            " -H 'Authorization: Bearer " + token_ + "' '" + world_.BaseUrl() + path + "'");
    std::vector<json> events;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      // The stream carries one JSON event a line. A last line cut off by the time limit would be
      // kept as a discarded value and so still count as an event.
      if (!line.empty()) events.push_back(json::parse(line, nullptr, false));
    }
    return events;
  }

 private:
  World& world_;
  std::string token_;
  std::string ca_;
};

// The labels member is present even when empty, and data holds k=v, so tests can change either in
// place.
json ConfigMap(const std::string& ns, const std::string& name, json labels = json::object()) {
  return {{"apiVersion", "v1"}, {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels}}}, {"data", {{"k", "v"}}}};
}

json Namespace(const std::string& name) { return {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}}; }

// Gives 0 when the status carries no Kubernetes error, so a call that wrongly succeeds fails the
// comparison with the expected code.
int Code(const absl::Status& s) {
  auto ks = base::GetKubeStatus(s);
  return ks ? ks->code : 0;
}
std::string Reason(const absl::Status& s) {
  auto ks = base::GetKubeStatus(s);
  return ks ? ks->reason : "";
}

// Common ground of the tests. The members are destroyed in reverse order, so the client goes
// before the world it refers to, and the directory with its files goes last.
class SimTest : public ::testing::Test {
 protected:
  // May be called again within a test to replace the world, as the Cluster API test does for each
  // case.
  void StartWorld(WorldOptions opts = {}) {
    auto w = World::Start(opts);
    ASSERT_TRUE(w.ok()) << w.status();
    world_ = std::move(*w);
    // Members of system:masters may do everything, including the /sim/v1 control endpoints, so by
    // default requests do not fail for lack of rights.
    token_ = world_->Supervisor().AddUser("tester", {"system:masters"});
    // Built last, because it needs the new world's CA and the token just made.
    client_ = std::make_unique<Client>(*world_, dir_.path(), token_);
  }
  ApiServerCluster& sup() { return world_->Supervisor(); }

  TempDir dir_;
  std::unique_ptr<World> world_;
  std::string token_;
  std::unique_ptr<Client> client_;
};

TEST_F(SimTest, WritesKubeconfigsAndKeepsClustersApart) {
  // Separate from dir_, where the client keeps its own CA and body files.
  TempDir out;
  WorldOptions opts;
  opts.dir = out.path();
  opts.workload_clusters = 2;
  StartWorld(opts);
  for (const char* f : {"supervisor.kubeconfig", "wc-0.kubeconfig", "wc-1.kubeconfig", "ready"}) {
    struct stat st {};
    ASSERT_EQ(stat((out.path() + "/" + f).c_str(), &st), 0) << f;
    // The mask keeps the permission bits: 0600 is read and write for the owner and nothing for
    // group or others. The "ready" file is held to the same rule.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f << " holds credentials";
  }
  std::string sup_cfg = ReadFile(out.path() + "/supervisor.kubeconfig");
  EXPECT_EQ(sup_cfg, world_->SupervisorKubeconfig());
  EXPECT_THAT(sup_cfg, HasSubstr("client-certificate-data: "));
  std::string wc1 = ReadFile(out.path() + "/wc-1.kubeconfig");
  EXPECT_THAT(wc1, HasSubstr("server: " + world_->BaseUrl() + "/clusters/wc-1\n"));
  size_t at = wc1.find("token: ");
  ASSERT_NE(at, std::string::npos);
  // Takes what stands between "token: ", which is 7 characters long, and the end of the line. With
  // `at` 100 and the newline at 140 that is 33 characters from position 107.
  std::string wc1_token = wc1.substr(at + 7, wc1.find('\n', at) - at - 7);

  // Exists in wc-0 alone, so the 404 for the same path in wc-1 shows that the stores are separate.
  ASSERT_TRUE(world_->Workload(0).Create(ConfigMap("default", "only-in-wc0")).ok());
  // Each row sends its own token, and an empty one means no header. Only wc-0 and wc-1 exist, so
  // wc-7 is out of range and wc-x is no index at all; both answer 404 and not 401.
  struct Case {
    std::string path, token;
    int want;
  } cases[] = {
      {"/clusters/wc-1/api/v1/namespaces", wc1_token, 200},
      {"/clusters/wc-1/api/v1/namespaces/default/configmaps/only-in-wc0", wc1_token, 404},
      {"/clusters/wc-0/api/v1/namespaces", wc1_token, 401},  // a token is valid for its own cluster only
      {"/api/v1/namespaces", wc1_token, 401},
      {"/api/v1/namespaces", "", 401},
      {"/api/v1/namespaces", "not-a-token", 401},
      {"/api/v1/namespaces", token_, 200},
      {"/clusters/wc-7/api/v1/namespaces", wc1_token, 404},
      {"/clusters/wc-x/api", wc1_token, 404},
  };
  for (const auto& c : cases) {
    // Only the first six characters of a token go into the trace.
    SCOPED_TRACE(c.path + " with " + (c.token.empty() ? "no token" : c.token.substr(0, 6)));
    HttpReply r = client_->Do("GET", c.path, "", "application/json", c.token);
    EXPECT_EQ(r.code, c.want) << r.body;
    // A refusal must also carry a Kubernetes Status body, not just the code.
    if (c.want == 401) {
      EXPECT_EQ(r.Json().value("reason", ""), "Unauthorized");
    }
  }
}

TEST_F(SimTest, ObjectSemantics) {
  StartWorld();
  // generateName, uid, increasing resourceVersion.
  json gen = ConfigMap("default", "");
  // The name is taken out entirely, not left empty, so that generateName is what names the object.
  gen["metadata"].erase("name");
  gen["metadata"]["generateName"] = "cfg-";
  auto a = sup().Create(gen);
  ASSERT_TRUE(a.ok()) << a.status();
  std::string name = (*a)["metadata"]["name"];
  // rfind with position 0 can match only at the start, so this tests for the prefix.
  EXPECT_EQ(name.rfind("cfg-", 0), 0u);
  // Four characters of "cfg-" and a generated suffix of five.
  EXPECT_EQ(name.size(), 9u);
  EXPECT_FALSE((*a)["metadata"].value("uid", "").empty());
  EXPECT_FALSE((*a)["metadata"].value("creationTimestamp", "").empty());
  // resourceVersion is a JSON string. It is turned into a number because as text "10" would sort
  // before "9".
  int64_t rv1 = std::stoll((*a)["metadata"]["resourceVersion"].get<std::string>());
  auto b = sup().Create(ConfigMap("default", "b"));
  ASSERT_TRUE(b.ok());
  EXPECT_GT(std::stoll((*b)["metadata"]["resourceVersion"].get<std::string>()), rv1);

  // Errors carry the Kubernetes reason and code.
  json bad_name = ConfigMap("default", "Not_Valid");
  // A label key may not begin with a dash; the object's name is valid, so the label alone causes
  // the refusal.
  json bad_label = ConfigMap("default", "x", {{"-bad", "v"}});
  // The calls run while the array is being filled, in row order and before the first check.
  // "duplicate" relies on the object "b" created above.
  struct Case {
    const char* what;
    absl::Status status;
    int code;
    std::string reason;
  } cases[] = {
      {"duplicate", sup().Create(ConfigMap("default", "b")).status(), 409, "AlreadyExists"},
      {"missing namespace", sup().Create(ConfigMap("nowhere", "c")).status(), 404, "NotFound"},
      {"invalid name", sup().Create(bad_name).status(), 422, "Invalid"},
      {"invalid label", sup().Create(bad_label).status(), 422, "Invalid"},
      {"get missing", sup().Get("v1", "ConfigMap", "default", "zzz").status(), 404, "NotFound"},
      {"update missing", sup().Update(ConfigMap("default", "zzz")).status(), 404, "NotFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Code(c.status), c.code) << c.status;
    EXPECT_EQ(Reason(c.status), c.reason);
  }
  // Row 1 is the missing namespace: the error names the namespace, not the ConfigMap that was to
  // go into it.
  EXPECT_EQ(std::string(base::Message(cases[1].status)), "namespaces \"nowhere\" not found");

  // Stale resourceVersion conflicts; none replaces; a no-op keeps the version.
  json stale = *b;
  json fresh = *b;
  fresh["data"]["k"] = "v2";
  auto updated = sup().Update(fresh);
  ASSERT_TRUE(updated.ok());
  // Creation gives generation 1 and the changed data raises it to 2.
  EXPECT_EQ((*updated)["metadata"]["generation"], 2);
  stale["data"]["k"] = "v3";
  EXPECT_EQ(Reason(sup().Update(stale).status()), "Conflict");
  // Without a version the update is unconditional, so the same content that just conflicted now
  // goes through.
  stale["metadata"].erase("resourceVersion");
  auto replaced = sup().Update(stale);
  ASSERT_TRUE(replaced.ok()) << replaced.status();
  EXPECT_EQ((*replaced)["data"]["k"], "v3");
  EXPECT_EQ((*replaced)["metadata"]["uid"], (*b)["metadata"]["uid"]) << "identity kept";
  // Writing back exactly what is stored is not a change: the version must stay, so no watcher has
  // anything new to see.
  auto again = sup().Update(*replaced);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["metadata"]["resourceVersion"], (*replaced)["metadata"]["resourceVersion"]);
  json relabel = *again;
  relabel["metadata"]["labels"] = {{"x", "y"}};
  EXPECT_EQ((*sup().Update(relabel))["metadata"]["generation"], (*again)["metadata"]["generation"])
      << "metadata changes leave generation alone";

  // Secrets: stringData folds into data.
  json secret = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "s"}, {"namespace", "default"}}},
                 {"stringData", {{"token", "abc"}}}};
  auto s = sup().Create(secret);
  ASSERT_TRUE(s.ok());
  // "YWJj" is the base64 form of "abc". The type was not given, so Opaque is the default filled in
  // on creation.
  EXPECT_EQ((*s)["data"]["token"], "YWJj");
  EXPECT_FALSE(s->contains("stringData"));
  EXPECT_EQ((*s)["type"], "Opaque");
}

TEST_F(SimTest, FinalizersNamespaceTerminationAndGarbageCollection) {
  StartWorld();
  ASSERT_TRUE(sup().Create(Namespace("team")).ok());
  json held = ConfigMap("team", "held");
  // The finalizer keeps this object in the store after its deletion, and with it the namespace.
  held["metadata"]["finalizers"] = {"example.com/hold"};
  ASSERT_TRUE(sup().Create(held).ok());
  ASSERT_TRUE(sup().Create(ConfigMap("team", "plain")).ok());

  // Owned objects go when their only owner goes; one with a living owner stays.
  auto owner = sup().Create(ConfigMap("default", "owner"));
  auto other = sup().Create(ConfigMap("default", "other-owner"));
  ASSERT_TRUE(owner.ok() && other.ok());
  // The uid ties the reference to this very object, so a later one with the same name would not
  // count as the owner.
  auto ref = [](const json& o) {
    return json{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", o["metadata"]["name"]}, {"uid", o["metadata"]["uid"]}};
  };
  json dep1 = ConfigMap("default", "dep1");
  dep1["metadata"]["ownerReferences"] = {ref(*owner)};
  json dep2 = ConfigMap("default", "dep2");
  dep2["metadata"]["ownerReferences"] = {ref(*owner), ref(*other)};
  ASSERT_TRUE(sup().Create(dep1).ok() && sup().Create(dep2).ok());
  // Collection happens within the delete call, so the next lines need not wait. dep1 loses its
  // only owner and goes; dep2 still has other-owner and stays.
  ASSERT_TRUE(sup().Delete("v1", "ConfigMap", "default", "owner").ok());
  EXPECT_EQ(Code(sup().Get("v1", "ConfigMap", "default", "dep1").status()), 404);
  EXPECT_TRUE(sup().Get("v1", "ConfigMap", "default", "dep2").ok());

  // Deleting the namespace: Terminating, contents removed, held object waits for its finalizer.
  auto ns = sup().Delete("v1", "Namespace", "", "team");
  ASSERT_TRUE(ns.ok()) << ns.status();
  EXPECT_EQ((*ns)["status"]["phase"], "Terminating");
  EXPECT_EQ(Code(sup().Get("v1", "ConfigMap", "team", "plain").status()), 404);
  auto h = sup().Get("v1", "ConfigMap", "team", "held");
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE((*h)["metadata"].contains("deletionTimestamp"));
  // A namespace on its way out takes no new objects; otherwise it might never become empty.
  auto refused = sup().Create(ConfigMap("team", "late"));
  EXPECT_EQ(Code(refused.status()), 403);
  EXPECT_THAT(std::string(base::Message(refused.status())), HasSubstr("because it is being terminated"));
  // No new finalizers on an object being deleted.
  json more = *h;
  more["metadata"]["finalizers"].push_back("example.com/another");
  EXPECT_EQ(Code(sup().Update(more).status()), 422);
  EXPECT_TRUE(sup().Get("v1", "Namespace", "", "team").ok());

  // Made from `h` as well: the refused update changed nothing, so the version in `h` is still
  // current.
  json release = *h;
  release["metadata"]["finalizers"] = json::array();
  // Taking away the last finalizer completes two deletions in one call: first that of the object,
  // then that of the namespace it was holding.
  ASSERT_TRUE(sup().Update(release).ok());
  EXPECT_EQ(Code(sup().Get("v1", "ConfigMap", "team", "held").status()), 404);
  EXPECT_EQ(Code(sup().Get("v1", "Namespace", "", "team").status()), 404) << "namespace gone with its last object";
}

// Builds a namespaced definition with every version served and a status subresource on each. The
// name has to be plural.group. A `storage` that matches none of the versions leaves the definition
// without a storage version, which one test uses as an invalid case.
json Crd(const std::string& group, const std::string& kind, const std::string& plural, std::vector<std::string> versions,
         const std::string& storage) {
  json vs = json::array();
  for (const auto& v : versions) {
    vs.push_back({{"name", v}, {"served", true}, {"storage", v == storage}, {"subresources", {{"status", json::object()}}},
                  {"schema", {{"openAPIV3Schema", {{"type", "object"}}}}}});
  }
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata", {{"name", plural + "." + group}}},
          {"spec", {{"group", group}, {"scope", "Namespaced"}, {"names", {{"kind", kind}, {"plural", plural}}}, {"versions", vs}}}};
}

TEST_F(SimTest, ClusterApiVersionsAndPreferredVersion) {
  // `served` is in the order discovery must list the versions, most preferred first: with "both",
  // v1beta2 comes before v1beta1.
  struct Case {
    std::string capi;
    std::string preferred;  // empty: group absent
    std::vector<std::string> served;
  } cases[] = {
      {"v1beta1", "v1beta1", {"v1beta1"}},
      {"v1beta2", "v1beta2", {"v1beta2"}},
      {"both", "v1beta2", {"v1beta2", "v1beta1"}},
      {"none", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capi);
    WorldOptions opts;
    opts.capi_version = c.capi;
    // Starts a fresh world for each case, since the definition is installed only when a cluster is
    // constructed.
    StartWorld(opts);
    HttpReply r = client_->Do("GET", "/apis/cluster.x-k8s.io");
    // Without the definition the group has no kinds, so discovery does not know it at all.
    if (c.preferred.empty()) {
      EXPECT_EQ(r.code, 404);
      continue;
    }
    ASSERT_EQ(r.code, 200) << r.body;
    json g = r.Json();
    EXPECT_EQ(g["preferredVersion"]["version"], c.preferred);
    std::vector<std::string> served;
    for (const auto& v : g["versions"]) served.push_back(v["version"]);
    EXPECT_EQ(served, c.served);
    json res = client_->Do("GET", "/apis/cluster.x-k8s.io/" + c.preferred).Json();
    bool has_status = false;
    // Subresources are entries of their own in discovery, named plural/subresource. The |=
    // remembers a match from any entry.
    for (const auto& e : res["resources"]) has_status |= e["name"] == "clusters/status";
    EXPECT_TRUE(has_status);
  }
  // World::Start refuses an unknown Cluster API version. The cluster's constructor would merely
  // install nothing.
  EXPECT_FALSE(World::Start(WorldOptions{"", 0, "v2"}).ok());
}

TEST_F(SimTest, CustomResourcesFollowTheirDefinition) {
  StartWorld();
  // Given in an order that differs from the expected one, so the check below shows that discovery
  // sorts the versions itself.
  ASSERT_TRUE(sup().Create(Crd("example.com", "Gadget", "gadgets", {"v1alpha1", "v1beta1", "v1", "v2alpha1"}, "v1")).ok());
  json group = client_->Do("GET", "/apis/example.com").Json();
  EXPECT_EQ(group["preferredVersion"]["version"], "v1");
  std::vector<std::string> order;
  for (const auto& v : group["versions"]) order.push_back(v["version"]);
  // Kubernetes version priority: stable before beta before alpha, and within a level the higher
  // major version first. So v1beta1 precedes v2alpha1, which precedes v1alpha1.
  EXPECT_EQ(order, (std::vector<std::string>{"v1", "v1beta1", "v2alpha1", "v1alpha1"}));
  auto crd = sup().Get("apiextensions.k8s.io/v1", "CustomResourceDefinition", "", "gadgets.example.com");
  ASSERT_TRUE(crd.ok());
  // Relies on Established being the second condition in the list.
  EXPECT_EQ((*crd)["status"]["conditions"][1]["type"], "Established");

  // Carries a status on purpose, to show that a plain create drops it.
  json g = {{"apiVersion", "example.com/v1"}, {"kind", "Gadget"},
            {"metadata", {{"name", "g1"}, {"namespace", "default"}}}, {"spec", {{"refName", "r1"}}},
            {"status", {{"ready", true}}}};
  auto created = sup().Create(g);
  ASSERT_TRUE(created.ok()) << created.status();
  EXPECT_FALSE(created->contains("status")) << "status is written through its subresource only";
  // Changes both status and spec and sends them to the status subresource: ready must arrive,
  // while refName must stay "r1".
  json with_status = *created;
  with_status["status"] = {{"ready", true}};
  with_status["spec"]["refName"] = "ignored";
  auto st = sup().UpdateStatus(with_status);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ((*st)["status"]["ready"], true);
  EXPECT_EQ((*st)["spec"]["refName"], "r1");
  // The mirror case: an update of the main resource leaves the stored status alone, so ready stays
  // true.
  json main_update = *st;
  main_update["status"] = {{"ready", false}};
  EXPECT_EQ((*sup().Update(main_update))["status"]["ready"], true);

  // The same object through another served version.
  HttpReply other = client_->Do("GET", "/apis/example.com/v1beta1/namespaces/default/gadgets/g1");
  ASSERT_EQ(other.code, 200);
  EXPECT_EQ(other.Json()["apiVersion"], "example.com/v1beta1");
  // Field selectors over custom fields.
  json sel = client_->Do("GET", "/apis/example.com/v1/gadgets?fieldSelector=spec.refName%3Dr1").Json();
  EXPECT_EQ(sel["items"].size(), 1u);
  EXPECT_EQ(client_->Do("GET", "/apis/example.com/v1/gadgets?fieldSelector=spec.refName%3Dr2").Json()["items"].size(), 0u);

  // Invalid definitions are refused; deleting the definition takes its resources away.
  json bad = Crd("example.com", "Thing", "things", {"v1"}, "v1");
  bad["metadata"]["name"] = "wrong.example.com";
  EXPECT_EQ(Code(sup().Create(bad).status()), 422);
  // No version is called v9, so none is marked for storage.
  json no_storage = Crd("example.com", "Thing", "things", {"v1"}, "v9");
  EXPECT_EQ(Code(no_storage.is_null() ? absl::OkStatus() : sup().Create(no_storage).status()), 422);
  // Both paths go away: the objects' path, and the group itself, as gadgets was the only kind
  // accepted into example.com.
  ASSERT_TRUE(sup().Delete("apiextensions.k8s.io/v1", "CustomResourceDefinition", "", "gadgets.example.com").ok());
  EXPECT_EQ(client_->Do("GET", "/apis/example.com/v1/namespaces/default/gadgets/g1").code, 404);
  EXPECT_EQ(client_->Do("GET", "/apis/example.com").code, 404);
}

TEST_F(SimTest, ListSelectorsAndPagination) {
  StartWorld();
  for (int i = 0; i < 7; ++i) {
    // Odd numbers are 1, 3 and 5; even ones are 0, 2, 4 and 6. The different sizes keep a swapped
    // selector from passing.
    ASSERT_TRUE(sup().Create(ConfigMap("default", "cm-" + std::to_string(i), {{"parity", i % 2 ? "odd" : "even"}})).ok());
  }
  ASSERT_TRUE(sup().Create(Namespace("other")).ok());
  // Matches the odd selector from another namespace, so it may appear only in the queries across
  // all namespaces.
  ASSERT_TRUE(sup().Create(ConfigMap("other", "elsewhere", {{"parity", "odd"}})).ok());

  auto names = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& i : list["items"]) out.push_back(i["metadata"]["name"]);
    return out;
  };
  // In a query + is a space and %3D is =, so the third row asks for "parity notin (odd)". Across
  // namespaces the items of "default" come before those of "other". The last row needs both
  // selectors to hold: even, but not cm-0.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"/api/v1/namespaces/default/configmaps?labelSelector=parity%3Dodd", {"cm-1", "cm-3", "cm-5"}},
      {"/api/v1/configmaps?labelSelector=parity%3Dodd", {"cm-1", "cm-3", "cm-5", "elsewhere"}},
      {"/api/v1/namespaces/default/configmaps?labelSelector=parity+notin+(odd)", {"cm-0", "cm-2", "cm-4", "cm-6"}},
      {"/api/v1/configmaps?fieldSelector=metadata.namespace%3Dother", {"elsewhere"}},
      {"/api/v1/namespaces/default/configmaps?fieldSelector=metadata.name!%3Dcm-0&labelSelector=parity%3Deven",
       {"cm-2", "cm-4", "cm-6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    HttpReply r = client_->Do("GET", c.query);
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(names(r.Json()), c.want);
    EXPECT_EQ(r.Json()["kind"], "ConfigMapList");
  }
  // "a in b" lacks the parentheses around the values; a selector that does not parse must be an
  // error, not an empty or unfiltered list.
  EXPECT_EQ(client_->Do("GET", "/api/v1/configmaps?labelSelector=a+in+b").code, 400);

  // Pages of 3 cover everything once, in order.
  std::vector<std::string> all;
  std::string cont;
  int pages = 0;
  // Seven objects at three a page make 3 + 3 + 1, so the third reply has no continue token. The
  // bound of 10 ends the loop if the server kept on handing out tokens.
  do {
    HttpReply r = client_->Do("GET", "/api/v1/namespaces/default/configmaps?limit=3" + (cont.empty() ? "" : "&continue=" + cont));
    ASSERT_EQ(r.code, 200);
    json l = r.Json();
    EXPECT_LE(l["items"].size(), 3u);
    for (auto& n : names(l)) all.push_back(n);
    cont = l["metadata"].value("continue", "");
    ++pages;
  } while (!cont.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(all, (std::vector<std::string>{"cm-0", "cm-1", "cm-2", "cm-3", "cm-4", "cm-5", "cm-6"}));
  EXPECT_EQ(client_->Do("GET", "/api/v1/namespaces/default/configmaps?limit=3&continue=garbage").code, 400);

  // deletecollection with a label selector.
  HttpReply d = client_->Do("DELETE", "/api/v1/namespaces/default/configmaps?labelSelector=parity%3Deven");
  ASSERT_EQ(d.code, 200) << d.body;
  EXPECT_EQ(names(client_->Do("GET", "/api/v1/namespaces/default/configmaps").Json()),
            (std::vector<std::string>{"cm-1", "cm-3", "cm-5"}));
}

TEST_F(SimTest, WatchesReplayFilterBookmarkAndExpire) {
  WorldOptions opts;
  // Small enough for a few writes to push an early version out of the history. The bookmark
  // interval is short so that one falls within a one-second watch.
  opts.watch_history = 6;
  opts.bookmark_interval = std::chrono::milliseconds(200);
  StartWorld(opts);
  auto first = sup().Create(ConfigMap("default", "w", {{"app", "a"}}));
  ASSERT_TRUE(first.ok());
  // The version at which "w" was created. A watch from here must not show that creation, only the
  // three changes made next.
  std::string from = (*first)["metadata"]["resourceVersion"];
  json cm = *first;
  cm["metadata"]["labels"]["app"] = "b";  // leaves the app=a selection
  ASSERT_TRUE(sup().Update(cm).ok());
  ASSERT_TRUE(sup().Create(ConfigMap("default", "x", {{"app", "a"}})).ok());
  ASSERT_TRUE(sup().Delete("v1", "ConfigMap", "default", "x").ok());

  // Leaves bookmarks out, because how many arrive depends on timing, and turns each event into
  // text such as "MODIFIED w".
  auto types = [](const std::vector<json>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) {
      if (e["type"] != "BOOKMARK") out.push_back(e["type"].get<std::string>() + " " + e["object"]["metadata"].value("name", ""));
    }
    return out;
  };
  // Resuming replays what followed; a selector turns leaving into DELETED.
  auto evs = client_->Watch("/api/v1/namespaces/default/configmaps?watch=1&timeoutSeconds=1&resourceVersion=" + from);
  EXPECT_EQ(types(evs), (std::vector<std::string>{"MODIFIED w", "ADDED x", "DELETED x"}));
  // "w" matched app=a before its update and not after, so this watcher sees it as DELETED. "x"
  // matches throughout and keeps its two events.
  evs = client_->Watch("/api/v1/namespaces/default/configmaps?watch=true&timeoutSeconds=1&labelSelector=app%3Da&resourceVersion=" + from);
  EXPECT_EQ(types(evs), (std::vector<std::string>{"DELETED w", "ADDED x", "DELETED x"}));
  // Without a version: the current state as ADDED.
  evs = client_->Watch("/api/v1/namespaces/default/configmaps?watch=1&timeoutSeconds=1");
  EXPECT_EQ(types(evs), (std::vector<std::string>{"ADDED w"}));

  // A streaming list: the current state, then a bookmark that marks its end.
  evs = client_->Watch("/api/v1/namespaces/default/configmaps?watch=1&timeoutSeconds=1&sendInitialEvents=true"
                       "&allowWatchBookmarks=true&resourceVersionMatch=NotOlderThan&resourceVersion=" + from);
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[0]["type"], "ADDED");
  EXPECT_EQ(evs[1]["type"], "BOOKMARK");
  EXPECT_EQ(evs[1]["object"]["metadata"]["annotations"]["k8s.io/initial-events-end"], "true");

  // Bookmarks carry the current resourceVersion.
  evs = client_->Watch("/api/v1/namespaces/default/configmaps?watch=1&timeoutSeconds=1&allowWatchBookmarks=true&resourceVersion=" +
                       std::to_string(sup().ResourceVersion()));
  int bookmarks = 0;
  for (const auto& e : evs) {
    if (e["type"] == "BOOKMARK") {
      ++bookmarks;
      EXPECT_EQ(e["object"]["metadata"]["resourceVersion"], std::to_string(sup().ResourceVersion()));
    }
  }
  // At 200 ms several bookmarks fit into the second, but only one is required, so a slow machine
  // does not fail the test.
  EXPECT_GE(bookmarks, 1);

  // Push the early version out of the kept history: 410 Gone as an ERROR event.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(sup().Create(ConfigMap("default", "fill-" + std::to_string(i))).ok());
  // No timeoutSeconds is given: the server has to end the stream itself after the error. The
  // refusal comes as an event in the stream rather than as the HTTP status.
  evs = client_->Watch("/api/v1/namespaces/default/configmaps?watch=1&resourceVersion=" + from);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["type"], "ERROR");
  EXPECT_EQ(evs[0]["object"]["code"], 410);
  EXPECT_EQ(evs[0]["object"]["reason"], "Expired");
}

TEST_F(SimTest, PatchKinds) {
  StartWorld();
  json deploy = {{"apiVersion", "apps/v1"}, {"kind", "Deployment"},
                 {"metadata", {{"name", "d"}, {"namespace", "default"}}},
                 {"spec", {{"replicas", 1},
                           {"template", {{"spec", {{"containers", json::array({{{"name", "a"}, {"image", "a:1"}},
                                                                               {{"name", "b"}, {"image", "b:1"}}})}}}}}}}};
  ASSERT_TRUE(sup().Create(deploy).ok());
  const std::string path = "/apis/apps/v1/namespaces/default/deployments/d";
  // Strategic merge: containers merged by name, ordered as told, one removed by directive.
  HttpReply r = client_->Do("PATCH", path,
                            R"({"spec":{"template":{"spec":{"$setElementOrder/containers":[{"name":"c"},{"name":"b"}],
                                "containers":[{"name":"b","image":"b:2"},{"name":"c","image":"c:1"},{"name":"a","$patch":"delete"}]}}}})",
                            "application/strategic-merge-patch+json");
  ASSERT_EQ(r.code, 200) << r.body;
  json containers = r.Json()["spec"]["template"]["spec"]["containers"];
  EXPECT_EQ(containers, json::parse(R"([{"name":"c","image":"c:1"},{"name":"b","image":"b:2"}])"));
  // In a merge patch null removes a member. `paused` was never set, so its removal must pass
  // quietly and only replicas changes.
  r = client_->Do("PATCH", path, R"({"spec":{"replicas":3,"paused":null}})", "application/merge-patch+json");
  EXPECT_EQ(r.Json()["spec"]["replicas"], 3);
  r = client_->Do("PATCH", path, R"([{"op":"replace","path":"/spec/replicas","value":5}])", "application/json-patch+json");
  EXPECT_EQ(r.Json()["spec"]["replicas"], 5);
  // Creation gives 1, and each of the three patches changes the spec once, which makes 4.
  EXPECT_EQ(r.Json()["metadata"]["generation"], 4);

  // Every row must fail, so the object stays the same and the order of the rows does not matter.
  // replicas is 5 by now, so the test for 1 fails; version "1" is older than the object's; and
  // path + "x" names a deployment "dx" that does not exist.
  struct Case {
    const char* what;
    std::string path, body, type;
    int code;
  } cases[] = {
      {"failed json-patch test", path, R"([{"op":"test","path":"/spec/replicas","value":1}])", "application/json-patch+json", 422},
      {"server-side apply", path, "{}", "application/apply-patch+yaml", 415},
      {"missing object", path + "x", "{}", "application/merge-patch+json", 404},
      {"stale version in patch", path, R"({"metadata":{"resourceVersion":"1"}})", "application/merge-patch+json", 409},
      {"not JSON", path, "{", "application/merge-patch+json", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(client_->Do("PATCH", c.path, c.body, c.type).code, c.code);
  }
}

TEST_F(SimTest, FaultsLatencyAndDroppedWatches) {
  StartWorld();
  // Two failures for secrets only. The configmaps request below must neither fail nor use up one
  // of them.
  sup().FailNext("secrets", 2, 503);
  const std::string secrets = "/api/v1/namespaces/default/secrets";
  EXPECT_EQ(client_->Do("GET", "/api/v1/namespaces/default/configmaps").code, 200) << "other resources unaffected";
  HttpReply r = client_->Do("GET", secrets);
  EXPECT_EQ(r.code, 503);
  EXPECT_EQ(r.Json()["reason"], "ServiceUnavailable");
  EXPECT_EQ(client_->Do("GET", secrets).code, 503);
  // The third request finds the count used up, so the fault ends by itself.
  EXPECT_EQ(client_->Do("GET", secrets).code, 200);

  // The same through the admin endpoint.
  EXPECT_EQ(client_->Do("POST", "/sim/v1/faults", R"({"failNext":{"resource":"configmaps","count":1,"code":500}})").code, 200);
  EXPECT_EQ(client_->Do("GET", "/api/v1/namespaces/default/configmaps").code, 500);
  EXPECT_EQ(client_->Do("GET", "/api/v1/namespaces/default/configmaps").code, 200);
  // Authenticated but in no group, so the control endpoint refuses it with 403 and not 401.
  std::string limited = sup().AddUser("viewer", {});
  EXPECT_EQ(client_->Do("POST", "/sim/v1/faults", R"({"dropWatches":true})", "application/json", limited).code, 403);

  auto started = std::chrono::steady_clock::now();
  sup().SetLatency(std::chrono::milliseconds(300));
  EXPECT_EQ(client_->Do("GET", secrets).code, 200);
  // Only a lower bound is checked; the measured time includes starting curl, so an upper bound
  // would depend on the machine.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  // Must be reset, or the requests that follow would be delayed too.
  sup().SetLatency(std::chrono::milliseconds(0));

  // A dropped watch ends long before its own timeout.
  std::thread dropper([&] {
    testutil::WaitUntil([&] { return sup().WatchCount() > 0; }, std::chrono::seconds(2));
    sup().DropWatches();
  });
  auto t0 = std::chrono::steady_clock::now();
  // The server would end this after 30 seconds and curl after 20. Ending within 10 can therefore
  // only come from the drop.
  client_->Watch(secrets + "?watch=1&timeoutSeconds=30", 20);
  dropper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(sup().WatchCount(), 0u);
}

// Bad fault requests are refused whole: nothing of them applies.
TEST_F(SimTest, MalformedFaultRequestsAre400) {
  StartWorld();
  // Messages are compared in full, so their wording and the order of the known names in them are
  // part of the behaviour. The row with both latencyMs and dropWatches puts a bad value beside a
  // good one: the good one must not take effect either.
  struct Case {
    std::string body, message;
  } cases[] = {
      {"[]", "fault request must be a JSON object"},
      {"{", "fault request must be a JSON object"},
      {R"({"dropWatches": "yes"})", "dropWatches must be true or false"},
      {R"({"dropwatches": true})", "unknown field \"dropwatches\" in the fault request (known: dropWatches, failNext, latencyMs, outage)"},
      {R"({"failNext": "secrets"})", "failNext must be an object with resource, count and code"},
      {R"({"failNext": {"count": 2}})", "failNext.resource must be a resource plural, \"*\" or \"<verb> <plural>\""},
      {R"({"failNext": {"resource": "secrets", "count": "2"}})", "count must be an integer from 0 to 1000000"},
      {R"({"failNext": {"resource": "secrets", "code": 200}})", "code must be an integer from 400 to 599"},
      {R"({"failNext": {"resource": "updte jobs"}})",
       "failNext.resource \"updte jobs\": unknown verb \"updte\" (known: get, list, create, update, patch, delete, deletecollection)"},
      {R"({"failNext": {"resource": "secrets", "times": 2}})", "unknown field \"times\" in failNext (known: resource, count, code)"},
      {R"({"latencyMs": -5})", "latencyMs must be an integer from 0 to 600000"},
      {R"({"latencyMs": 1.5, "dropWatches": true})", "latencyMs must be an integer from 0 to 600000"},
      {R"({"outage": 5})", "outage must be an object with seconds and expireWatchHistory"},
      {R"({"outage": {"seconds": "5"}})", "outage.seconds must be a number from 0 to 3600"},
      {R"({"outage": {"seconds": 5, "expireWatchHistory": 1}})", "outage.expireWatchHistory must be true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpReply r = client_->Do("POST", "/sim/v1/faults", c.body);
    EXPECT_EQ(r.code, 400) << r.body;
    EXPECT_EQ(r.Json().value("message", ""), c.message);
    EXPECT_EQ(r.Json().value("reason", ""), "BadRequest");
  }
  // Several rows named an outage or a fault on secrets. Had one been applied in part, one of these
  // two checks would show it.
  EXPECT_FALSE(sup().InOutage());
  EXPECT_EQ(client_->Do("GET", "/api/v1/namespaces/default/secrets").code, 200) << "no fault was left behind";
}

// An outage resets every request and ends watches while the store is kept; afterwards a watch
// resumed from before gets 410 when the history was expired.
TEST_F(SimTest, OutageResetsConnectionsAndKeepsState) {
  StartWorld();
  ASSERT_TRUE(sup().Create(ConfigMap("default", "kept")).ok());
  const std::string cms = "/api/v1/namespaces/default/configmaps";
  HttpReply before = client_->Do("GET", cms);
  ASSERT_EQ(before.code, 200);
  // Taken from a list, as a client would do, to resume a watch from it after the outage.
  std::string old_rv = before.Json()["metadata"]["resourceVersion"];

  // Runs on its own thread because it blocks until the outage cuts it off. Watch writes no files,
  // so the main thread can use the same client meanwhile.
  std::thread watcher([&] { client_->Watch(cms + "?watch=1&timeoutSeconds=60", 30); });
  testutil::WaitUntil([&] { return sup().WatchCount() > 0; });
  ASSERT_EQ(sup().WatchCount(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  // Ten minutes is far longer than the test, so only the explicit end below can stop this outage.
  ASSERT_EQ(client_->Do("POST", "/sim/v1/faults", R"({"outage": {"seconds": 600, "expireWatchHistory": true}})").code, 200);
  watcher.join();
  // Curl itself would give up after 30 seconds, so less than 20 means that the server closed the
  // stream.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << "the watch ended with the outage";
  EXPECT_TRUE(sup().InOutage());
  // Curl reports 000 when the connection is reset, which Do returns as 0. Health checks and
  // discovery get no reply either.
  EXPECT_EQ(client_->Do("GET", cms).code, 0) << "reset: no HTTP reply at all";
  EXPECT_EQ(client_->Do("GET", "/healthz").code, 0);
  EXPECT_EQ(client_->Do("GET", "/apis").code, 0);

  // The fault endpoint ends it early; the state is still there.
  ASSERT_EQ(client_->Do("POST", "/sim/v1/faults", R"({"outage": {"seconds": 0}})").code, 200);
  EXPECT_FALSE(sup().InOutage());
  HttpReply after = client_->Do("GET", cms + "/kept");
  EXPECT_EQ(after.code, 200) << after.body;
  // No object changed since `old_rv`, yet it is refused, because the outage declared the versions
  // before it expired.
  std::vector<json> resumed = client_->Watch(cms + "?watch=1&resourceVersion=" + old_rv, 5);
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0]["type"], "ERROR");
  EXPECT_EQ(resumed[0]["object"]["code"], 410);
  // A new list gives a version that can be watched from again, which is how a client recovers from
  // the 410.
  std::string new_rv = client_->Do("GET", cms).Json()["metadata"]["resourceVersion"];
  ASSERT_TRUE(sup().Create(ConfigMap("default", "after")).ok());
  std::vector<json> fresh = client_->Watch(cms + "?watch=1&timeoutSeconds=1&resourceVersion=" + new_rv, 5);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0]["type"], "ADDED");
  EXPECT_EQ(fresh[0]["object"]["metadata"]["name"], "after");

  // Without expiry, resuming replays what happened; an outage also ends by itself.
  std::string rv = client_->Do("GET", cms).Json()["metadata"]["resourceVersion"];
  // This time the history is kept, and the outage is short enough to run out while the test waits.
  sup().StartOutage(std::chrono::milliseconds(300), false);
  // Direct calls do not go through Serve, so they work during an outage. The change is made while
  // no HTTP client can see it.
  ASSERT_TRUE(sup().Create(ConfigMap("default", "during")).ok());
  testutil::WaitUntil([&] { return !sup().InOutage(); });
  ASSERT_FALSE(sup().InOutage());
  // The missed change is replayed from the history, so a client resuming here loses nothing.
  std::vector<json> replay = client_->Watch(cms + "?watch=1&timeoutSeconds=1&resourceVersion=" + rv, 5);
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(replay[0]["object"]["metadata"]["name"], "during");
}

TEST_F(SimTest, TokenReviewAndSubjectAccessReview) {
  StartWorld();
  std::string prom = sup().AddUser("prometheus", {"monitoring"});
  // Granted to the group, so it applies to whoever is reviewed with "monitoring" among their
  // groups.
  sup().Allow("monitoring", "get", "/metrics");
  // Posted by the admin client: the token under review is data in the body, not the caller's own
  // credential.
  auto review = [&](const std::string& token) {
    return client_->Do("POST", "/apis/authentication.k8s.io/v1/tokenreviews",
                       json{{"apiVersion", "authentication.k8s.io/v1"}, {"kind", "TokenReview"}, {"spec", {{"token", token}}}}.dump());
  };
  HttpReply r = review(prom);
  ASSERT_EQ(r.code, 201) << r.body;
  EXPECT_EQ(r.Json()["status"]["authenticated"], true);
  EXPECT_EQ(r.Json()["status"]["user"]["username"], "prometheus");
  EXPECT_EQ(r.Json()["status"]["user"]["groups"], json::array({"monitoring"}));
  // An unknown token is a normal answer with authenticated=false, not a failed request.
  EXPECT_EQ(review("forged").Json()["status"]["authenticated"], false);

  // The user and groups are taken from the request, so "stranger" and "root" need not exist. One
  // rule covers exactly one verb on one path: another path, another verb or a missing group is
  // refused. "root" passes through system:masters without any rule.
  struct Case {
    std::string user;
    json groups;
    json attrs;
    bool allowed;
  } cases[] = {
      {"prometheus", {"monitoring"}, {{"nonResourceAttributes", {{"path", "/metrics"}, {"verb", "get"}}}}, true},
      {"prometheus", {"monitoring"}, {{"nonResourceAttributes", {{"path", "/debug"}, {"verb", "get"}}}}, false},
      {"prometheus", {"monitoring"}, {{"nonResourceAttributes", {{"path", "/metrics"}, {"verb", "post"}}}}, false},
      {"stranger", json::array(), {{"nonResourceAttributes", {{"path", "/metrics"}, {"verb", "get"}}}}, false},
      {"root", {"system:masters"}, {{"resourceAttributes", {{"verb", "delete"}, {"resource", "secrets"}}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + c.attrs.dump());
    json spec = c.attrs;
    // The attributes already sit in the spec under their own key; the user and groups go beside
    // them.
    spec["user"] = c.user;
    spec["groups"] = c.groups;
    HttpReply s = client_->Do("POST", "/apis/authorization.k8s.io/v1/subjectaccessreviews",
                              json{{"apiVersion", "authorization.k8s.io/v1"}, {"kind", "SubjectAccessReview"}, {"spec", spec}}.dump());
    ASSERT_EQ(s.code, 201) << s.body;
    EXPECT_EQ(s.Json()["status"]["allowed"], c.allowed);
  }
  // Reviews are only posted; there is nothing stored to list.
  EXPECT_EQ(client_->Do("GET", "/apis/authentication.k8s.io/v1/tokenreviews").code, 405);
}

// Service accounts under RBAC, through the real server: the 403 a client sees, the reviews that
// answer by the same rules, and the token's end with its account.
TEST_F(SimTest, RbacAuthorisesServiceAccounts) {
  WorldOptions opts;
  opts.authorization = "RBAC";
  StartWorld(opts);
  ASSERT_TRUE(sup().Create(Namespace("ns")).ok());
  ASSERT_TRUE(sup().Create(json{{"apiVersion", "v1"}, {"kind", "ServiceAccount"}, {"metadata", {{"name", "sa"}, {"namespace", "ns"}}}}).ok());
  // A token can be made for any account name. Whether it is accepted depends on the account
  // existing in the cluster, as the end of this test shows.
  const std::string sa = world_->ServiceAccountToken("ns", "sa");
  const std::string clusters = "/apis/cluster.x-k8s.io/v1beta2/namespaces/ns/clusters";

  // Discovery and self reviews come with every cluster; the rest must be granted.
  EXPECT_EQ(client_->Do("GET", "/apis", "", "application/json", sa).code, 200);
  EXPECT_EQ(client_->Do("GET", "/apis/cluster.x-k8s.io/v1beta2", "", "application/json", sa).code, 200);
  // Covers the forms a refusal takes: list, watch (the same path with a query), a named object,
  // the cluster scope, and a path that is no resource. Details leave out what is empty, so the
  // core group has no "group" and /metrics has no details at all; "kind" holds the plural.
  struct Denial {
    std::string method, path, message;
    json details;
  } denials[] = {
      {"GET", clusters, "clusters.cluster.x-k8s.io is forbidden: User \"system:serviceaccount:ns:sa\" cannot list resource "
       "\"clusters\" in API group \"cluster.x-k8s.io\" in the namespace \"ns\"", {{"group", "cluster.x-k8s.io"}, {"kind", "clusters"}}},
      {"GET", clusters + "?watch=true", "clusters.cluster.x-k8s.io is forbidden: User \"system:serviceaccount:ns:sa\" cannot "
       "watch resource \"clusters\" in API group \"cluster.x-k8s.io\" in the namespace \"ns\"", {{"group", "cluster.x-k8s.io"}, {"kind", "clusters"}}},
      {"GET", clusters + "/c1", "clusters.cluster.x-k8s.io \"c1\" is forbidden: User \"system:serviceaccount:ns:sa\" cannot get "
       "resource \"clusters\" in API group \"cluster.x-k8s.io\" in the namespace \"ns\"",
       {{"name", "c1"}, {"group", "cluster.x-k8s.io"}, {"kind", "clusters"}}},
      {"GET", "/api/v1/namespaces", "namespaces is forbidden: User \"system:serviceaccount:ns:sa\" cannot list resource "
       "\"namespaces\" in API group \"\" at the cluster scope", {{"kind", "namespaces"}}},
      {"GET", "/metrics", "forbidden: User \"system:serviceaccount:ns:sa\" cannot get path \"/metrics\"", json::object()},
  };
  for (const auto& d : denials) {
    SCOPED_TRACE(d.method + " " + d.path);
    HttpReply r = client_->Do(d.method, d.path, "", "application/json", sa);
    ASSERT_EQ(r.code, 403) << r.body;
    // Compares the whole Status, so an unexpected extra field fails as well as a wrong one.
    json want = {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()}, {"status", "Failure"},
                 {"message", d.message}, {"reason", "Forbidden"}, {"details", d.details}, {"code", 403}};
    EXPECT_EQ(r.Json(), want);
  }

  // Grant reading clusters in "ns" (a RoleBinding of a ClusterRole) and writing their status.
  ASSERT_TRUE(sup().Create(json{{"apiVersion", "rbac.authorization.k8s.io/v1"}, {"kind", "ClusterRole"},
                                {"metadata", {{"name", "cluster-reader"}}},
                                {"rules", {{{"apiGroups", {"cluster.x-k8s.io"}}, {"resources", {"clusters"}}, {"verbs", {"get", "list", "watch"}}},
                                           {{"apiGroups", {"cluster.x-k8s.io"}}, {"resources", {"clusters/status"}}, {"verbs", {"patch"}}}}}}).ok());
  // A RoleBinding limits the ClusterRole to the binding's namespace. It takes effect with the next
  // request, so no wait follows.
  ASSERT_TRUE(sup().Create(json{{"apiVersion", "rbac.authorization.k8s.io/v1"}, {"kind", "RoleBinding"},
                                {"metadata", {{"name", "read"}, {"namespace", "ns"}}},
                                {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "ClusterRole"}, {"name", "cluster-reader"}}},
                                {"subjects", {{{"kind", "ServiceAccount"}, {"name", "sa"}, {"namespace", "ns"}}}}}).ok());
  json cluster = {{"apiVersion", "cluster.x-k8s.io/v1beta2"}, {"kind", "Cluster"}, {"metadata", {{"name", "c1"}, {"namespace", "ns"}}}};
  // A direct call, which is not subject to authorisation; the account could not create this
  // itself.
  ASSERT_TRUE(sup().Create(cluster).ok());
  EXPECT_EQ(client_->Do("GET", clusters, "", "application/json", sa).code, 200);
  EXPECT_EQ(client_->Do("GET", clusters + "/c1", "", "application/json", sa).code, 200);
  // Same object and same verb in this request and the next; only the subresource differs, and it
  // decides between 200 and 403.
  EXPECT_EQ(client_->Do("PATCH", clusters + "/c1/status", R"({"status":{"x":1}})", "application/merge-patch+json", sa).code, 200);
  HttpReply denied = client_->Do("PATCH", clusters + "/c1", R"({"spec":{"x":1}})", "application/merge-patch+json", sa);
  EXPECT_EQ(denied.code, 403);
  EXPECT_EQ(denied.Json().value("message", ""), "clusters.cluster.x-k8s.io \"c1\" is forbidden: User \"system:serviceaccount:ns:sa\" "
                                                "cannot patch resource \"clusters\" in API group \"cluster.x-k8s.io\" in the namespace \"ns\"");
  EXPECT_EQ(client_->Do("GET", "/apis/cluster.x-k8s.io/v1beta2/clusters", "", "application/json", sa).code, 403)
      << "a RoleBinding grants nothing at the cluster scope";

  // Reviews: the account asking for itself, and an admin asking about it, get the server's answers.
  auto self_review = [&](json attrs) {
    HttpReply r = client_->Do("POST", "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews",
                              json{{"apiVersion", "authorization.k8s.io/v1"}, {"kind", "SelfSubjectAccessReview"}, {"spec", attrs}}.dump(),
                              "application/json", sa);
    EXPECT_EQ(r.code, 201) << r.body;
    return r.Json()["status"];
  };
  // Sent by the admin about the account, so the user and its groups are spelled out. They have to
  // be the ones the server derives from the token, or the two kinds of review could disagree.
  auto review = [&](json attrs) {
    attrs["user"] = "system:serviceaccount:ns:sa";
    attrs["groups"] = {"system:serviceaccounts", "system:serviceaccounts:ns", "system:authenticated"};
    HttpReply r = client_->Do("POST", "/apis/authorization.k8s.io/v1/subjectaccessreviews",
                              json{{"apiVersion", "authorization.k8s.io/v1"}, {"kind", "SubjectAccessReview"}, {"spec", attrs}}.dump());
    EXPECT_EQ(r.code, 201) << r.body;
    return r.Json()["status"];
  };
  json list_in_ns = {{"resourceAttributes", {{"verb", "list"}, {"group", "cluster.x-k8s.io"}, {"resource", "clusters"}, {"namespace", "ns"}}}};
  // Without a namespace this asks about all namespaces, which the binding in "ns" does not cover.
  json list_all = {{"resourceAttributes", {{"verb", "list"}, {"group", "cluster.x-k8s.io"}, {"resource", "clusters"}}}};
  json status = {{"resourceAttributes", {{"verb", "patch"}, {"group", "cluster.x-k8s.io"}, {"resource", "clusters"},
                                         {"subresource", "status"}, {"namespace", "ns"}, {"name", "c1"}}}};
  json discovery = {{"nonResourceAttributes", {{"verb", "get"}, {"path", "/apis/apps"}}}};
  // The three attributes rest on different rules: reading in the namespace, the status
  // subresource, and discovery from the bootstrap roles.
  for (const json& attrs : {list_in_ns, status, discovery}) {
    SCOPED_TRACE(attrs.dump());
    EXPECT_EQ(self_review(attrs)["allowed"], true);
    EXPECT_EQ(review(attrs)["allowed"], true);
  }
  EXPECT_EQ(self_review(list_all)["allowed"], false);
  EXPECT_EQ(review(list_all)["allowed"], false);
  // The reason gives the binding and the account as name/namespace, so "read/ns" is the binding
  // "read" in "ns".
  EXPECT_EQ(review(list_in_ns)["reason"],
            "RBAC: allowed by RoleBinding \"read/ns\" of ClusterRole \"cluster-reader\" to ServiceAccount \"sa/ns\"");

  // TokenReview knows the account's tokens; the account's deletion ends them (401).
  HttpReply tr = client_->Do("POST", "/apis/authentication.k8s.io/v1/tokenreviews",
                             json{{"apiVersion", "authentication.k8s.io/v1"}, {"kind", "TokenReview"}, {"spec", {{"token", sa}}}}.dump());
  ASSERT_EQ(tr.code, 201) << tr.body;
  EXPECT_EQ(tr.Json()["status"]["user"]["username"], "system:serviceaccount:ns:sa");
  EXPECT_EQ(tr.Json()["status"]["user"]["groups"], json({"system:serviceaccounts", "system:serviceaccounts:ns", "system:authenticated"}));
  ASSERT_TRUE(sup().Delete("v1", "ServiceAccount", "ns", "sa").ok());
  // 401 and not 403: with the account gone the token identifies nobody, even though the
  // RoleBinding still names it.
  EXPECT_EQ(client_->Do("GET", clusters, "", "application/json", sa).code, 401);
  // "other" was never created, so a token made for it is refused in the same way.
  EXPECT_EQ(client_->Do("GET", clusters, "", "application/json", world_->ServiceAccountToken("ns", "other")).code, 401);
  // Replaces the last two characters. The choice between the letters makes sure that the last one
  // differs: a token ending in A gets BB, any other gets AA.
  std::string forged = sa.substr(0, sa.size() - 2) + (sa.back() == 'A' ? "BB" : "AA");
  // Recreated so that the forged token can fail only because of its own content. The old token
  // works again, as it goes by the account's name and not by the uid of the deleted object.
  ASSERT_TRUE(sup().Create(json{{"apiVersion", "v1"}, {"kind", "ServiceAccount"}, {"metadata", {{"name", "sa"}, {"namespace", "ns"}}}}).ok());
  EXPECT_EQ(client_->Do("GET", clusters, "", "application/json", sa).code, 200);
  EXPECT_EQ(client_->Do("GET", clusters, "", "application/json", forged).code, 401);
}

TEST_F(SimTest, ServiceAccountTokensAuthenticateWithoutRbac) {
  StartWorld();
  ASSERT_TRUE(sup().Create(json{{"apiVersion", "v1"}, {"kind", "ServiceAccount"}, {"metadata", {{"name", "sa"}, {"namespace", "default"}}}}).ok());
  std::string sa = world_->ServiceAccountToken("default", "sa");
  // No role was granted, yet a collection delete passes: under the default AlwaysAllow it is
  // enough to be authenticated. The collection is empty, which is still a 200.
  EXPECT_EQ(client_->Do("DELETE", "/api/v1/namespaces/default/configmaps", "", "application/json", sa).code, 200);
  // AlwaysAllow does not replace authentication, so a token for an account that does not exist
  // gets 401.
  EXPECT_EQ(client_->Do("GET", "/apis", "", "application/json", world_->ServiceAccountToken("default", "nobody")).code, 401);
  // The kind is served without RBAC too, so the list succeeds and is merely empty.
  auto roles = sup().List("rbac.authorization.k8s.io/v1", "ClusterRole");
  ASSERT_TRUE(roles.ok());
  EXPECT_TRUE(roles->empty()) << "bootstrap roles come with RBAC only";
}

}  // namespace
}  // namespace sim
