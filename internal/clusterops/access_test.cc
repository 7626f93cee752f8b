// Reaching workload clusters through kubeconfig Secrets, the proxy Secret and the older
// service's namespace.
#include <gtest/gtest.h>

#include <thread>

#include "extensions/pkg/apis/clusters/v1alpha1/types.h"
#include "internal/clusterops/testing/fixture.h"
#include "platform/base/status.h"
#include "platform/runtime/cache.h"

namespace clusterops {
namespace {

using clusteropstest::Eventually;
using clusteropstest::OpsTest;
using json = nlohmann::json;

// The search goes on after the inserted text, so a replacement that itself contains the searched
// text is not replaced again. The searched text must not be empty: an empty string is found at
// every position and the loop would not end.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

using AccessTest = OpsTest;

// Every case must fail with its own message prefix, and the same status must come back from
// GetClusterClient and from IsOrvexManagedCluster, which builds on it.
TEST_F(AccessTest, KubeconfigSecretErrors) {
  const std::string good = world->WorkloadKubeconfig(wc);
  // The same document with the user's credentials replaced by a command to run.
  const size_t user_at = good.find("    user: ") + std::string("    user: ").size();
  // The name of the user the context points at, from behind the key to the end of its line. The
  // rebuilt users list needs the same name, or the context would refer to a user that does not
  // exist.
  const std::string user = good.substr(user_at, good.find('\n', user_at) - user_at);
  // Everything from the users section on is dropped and written anew, with an exec command as the
  // only credential. The cluster and context parts stay valid, so the command is the one thing
  // left to refuse.
  const std::string exec = good.substr(0, good.find("users:")) + "users:\n- name: " + user +
                           "\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1\n"
                           "      command: /bin/sh\n      args: [SECRET-TOKEN]\n";
  struct Case {
    const char* name;
    std::function<void(const std::string& name)> setup;
    std::string want;  // the error text begins with this
  };
  // SECRET-TOKEN is planted in the junk document and in the plugin's arguments, so the loop below
  // can tell whether an error text quotes what the Secret holds.
  const Case cases[] = {
      {"no Secret", [](const std::string&) {},
       "get cluster's rest config: get cluster kubeconfig secret: secrets \""},
      {"document under another key", [&](const std::string& n) { PutKubeconfigSecret(n, good, "kubeconfig"); },
       "get cluster's rest config: kubeconfig not found in secret"},
      {"junk YAML", [&](const std::string& n) { PutKubeconfigSecret(n, "token: SECRET-TOKEN\n{{{ not: [yaml"); },
       "get cluster's rest config: create rest config from kubeconfig: "},
      {"credential plugin", [&](const std::string& n) { PutKubeconfigSecret(n, exec); },
       "get cluster's rest config: create rest config from kubeconfig: "},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a cluster name of its own, ending in -bad0, -bad1 and so on. A Secret stored
    // for one case therefore cannot answer for another, and the first case finds none at all.
    std::string name = cluster + "-bad" + std::to_string(i++);
    c.setup(name);
    auto client = ops->GetClusterClient(bg, name, ns);
    ASSERT_FALSE(client.ok());
    // rfind with position 0 can only match at the start, so the result is 0 exactly when the
    // message begins with the wanted text.
    EXPECT_EQ(std::string(client.status().message()).rfind(c.want, 0), 0u) << client.status();
    auto managed = ops->IsOrvexManagedCluster(bg, name, ns);
    EXPECT_FALSE(managed.ok());
    // The whole status is compared: IsOrvexManagedCluster passes the client's error on without a
    // prefix of its own.
    EXPECT_EQ(managed.status(), client.status());
    EXPECT_EQ(std::string(client.status().message()).find("SECRET-TOKEN"), std::string::npos) << client.status();
  }
  EXPECT_TRUE(logs.Has("failed to obtain workload cluster client"));
  // The failures are logged, but the kubeconfig's key field must not turn up in the log with them.
  EXPECT_EQ(logs.Text().find("client-key-data"), std::string::npos);
}

TEST_F(AccessTest, ServerThatRefusesOurTrustIsAnErrorNotACrash) {
  // The workload kubeconfig with a CA that did not sign the server's certificate.
  std::string wrong = world->WorkloadKubeconfig(wc);
  size_t at = wrong.find("certificate-authority-data: ") + std::string("certificate-authority-data: ").size();
  // The new value is still a base64-encoded PEM certificate, so the document can be parsed and
  // what fails is the check of the server's certificate.
  wrong.replace(at, wrong.find('\n', at) - at, net::Base64Encode(svc->CA().cert_pem));
  PutKubeconfigSecret(cluster, wrong);
  auto managed = ops->IsOrvexManagedCluster(bg, cluster, ns);
  ASSERT_FALSE(managed.ok());
  EXPECT_NE(std::string(managed.status().message()).find("certificate"), std::string::npos) << managed.status();
  absl::Status attach = Attach();
  EXPECT_FALSE(attach.ok());
  // A retry status would only ask for another round, and a wrong CA would then never show up as an
  // error.
  EXPECT_FALSE(base::IsRetry(attach));
}

TEST_F(AccessTest, SchemesCallersFirstThenTheFixedOnes) {
  auto client = ops->GetClusterClient(bg, cluster, ns, {clustersv1alpha1::AddToScheme});
  ASSERT_TRUE(client.ok()) << client.status();
  auto kinds = client->scheme()->AllKinds();
  ASSERT_FALSE(kinds.empty());
  // Agent comes from the caller's function. Finding it at the front shows that this function ran
  // before the fixed kinds were added.
  EXPECT_EQ(kinds.front().gvk.kind, "Agent");
  for (const char* kind : {"Secret", "Job", "ClusterRoleBinding", "PackageInstall", "Package"}) {
    bool found = false;
    for (const auto& k : kinds) found |= k.gvk.kind == kind;
    EXPECT_TRUE(found) << kind;
  }
  // An error from a caller's function ends the call and is passed on behind a prefix.
  auto failing = ops->GetClusterClient(bg, cluster, ns, {[](kube::Scheme&) { return base::Error("boom"); }});
  EXPECT_EQ(failing.status().message(), "failed to add scheme: boom");
  // Clients without kinds of their own share one registry, which another caller's kinds never reach.
  auto plain = ops->GetClusterClient(bg, cluster, ns);
  ASSERT_TRUE(plain.ok()) << plain.status();
  EXPECT_TRUE(plain->scheme()->Recognizes({"", "v1", "Secret"}));
  EXPECT_TRUE(plain->scheme()->Recognizes({"data.packaging.carvel.dev", "v1alpha1", "Package"}));
  // This is the Agent kind the first client was given. It would be recognized here if that client
  // had written into the shared registry.
  EXPECT_FALSE(plain->scheme()->Recognizes(kinds.front().gvk));
}

TEST_F(AccessTest, NewClientEveryCallWithoutNewHandshakes) {
  // The client is destroyed at the end of each cycle. A connection owned by the client would go
  // with it, and the next cycle would need a new handshake.
  auto cycle = [&] {
    auto client = ops->GetClusterClient(bg, cluster, ns);
    // A failing ASSERT leaves only the lambda, not the test: the failure is recorded and the
    // caller goes on.
    ASSERT_TRUE(client.ok()) << client.status();
    kube::Object nsobj = {{"apiVersion", "v1"}, {"kind", "Namespace"}};
    ASSERT_TRUE(client->Get(bg, {"", "default"}, &nsobj).ok());
  };
  // The first cycle may open connections, so the count is taken after it. The 20 cycles that
  // follow must add nothing to it.
  cycle();
  uint64_t before = world->TlsHandshakes();
  for (int i = 0; i < 20; ++i) cycle();
  EXPECT_EQ(world->TlsHandshakes(), before);
}

// The manager reads kubeconfig Secrets from its cache: no request to the API server per call, and
// a rotated or removed Secret is seen once the cache's watch delivers it, with the errors the
// direct read gives.
TEST_F(AccessTest, KubeconfigSecretFromTheCacheFollowsChanges) {
  runtime::Cache cache(*environment().supervisor, runtime::CacheOptions{});
  auto [run, stop] = base::Context::WithCancel(bg);
  // A structured binding cannot be captured by name in C++17, so the context is copied into the
  // lambda under a new name. The thread is needed because Start keeps running until that context
  // is cancelled.
  std::thread running([&, c = run] { cache.Start(c); });
  // From here on the kubeconfig lookup goes through the cache and not to the API server.
  ops->setKubeconfigSecretReader(
      [&](const base::Context& c, const std::string& n, const std::string& name) { return cache.Get(c, {"", "v1", "Secret"}, n, name); });
  const std::string good = world->WorkloadKubeconfig(wc);
  auto works = [&] {
    auto client = ops->GetClusterClient(bg, cluster, ns);
    if (!client.ok()) return false;
    kube::Object nsobj = {{"apiVersion", "v1"}, {"kind", "Namespace"}};
    return client->Get(bg, {"", "default"}, &nsobj).ok();
  };
  // Empty as long as a client can be built, because an OK status has no message.
  auto message = [&] { return std::string(ops->GetClusterClient(bg, cluster, ns).status().message()); };

  // The cache may not be filled yet, so the first tries can fail. The request count is read only
  // after one try has worked, which keeps the cache's own loading out of the comparison.
  ASSERT_TRUE(Eventually(works));
  const uint64_t secretReads = world->Supervisor().ResourceRequestCounts()["get secrets"];
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(works());
  EXPECT_EQ(world->Supervisor().ResourceRequestCounts()["get secrets"], secretReads);

  // The change reaches the cache through its watch some time after the write, so the result is
  // polled and not checked once.
  PutKubeconfigSecret(cluster, "token: SECRET-TOKEN\n{{{ not: [yaml");
  EXPECT_TRUE(Eventually([&] { return message().rfind("get cluster's rest config: create rest config from kubeconfig: ", 0) == 0; }))
      << message();
  PutKubeconfigSecret(cluster, good);
  EXPECT_TRUE(Eventually(works)) << message();

  kube::Object secret = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", cluster + "-kubeconfig"}, {"namespace", ns}}}};
  ASSERT_TRUE(environment().supervisor->Delete(bg, secret).ok());
  // Compared as a whole and not by prefix: a miss in the cache must read exactly like a NotFound
  // from the server.
  const std::string gone = "get cluster's rest config: get cluster kubeconfig secret: secrets \"" + cluster + "-kubeconfig\" not found";
  EXPECT_TRUE(Eventually([&] { return message() == gone; })) << message();
  // The context has to be cancelled before the join, which would otherwise wait for a Start that
  // does not return.
  stop();
  running.join();
}

// The answer depends on whether one namespace exists on the workload cluster. A missing namespace
// is a plain false and not an error.
TEST_F(AccessTest, IsOrvexManagedClusterByNamespace) {
  auto managed = ops->IsOrvexManagedCluster(bg, cluster, ns);
  ASSERT_TRUE(managed.ok()) << managed.status();
  EXPECT_FALSE(*managed);
  CreateOnWorkload({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "zandor-system-orvex"}}}});
  managed = ops->IsOrvexManagedCluster(bg, cluster, ns);
  ASSERT_TRUE(managed.ok()) << managed.status();
  EXPECT_TRUE(*managed);
  // One namespace request answers 500. That must come back as an error, because false would claim
  // that the namespace is known to be absent.
  WC().FailNext("namespaces", 1, 500);
  managed = ops->IsOrvexManagedCluster(bg, cluster, ns);
  EXPECT_FALSE(managed.ok());
}

// Gives each test a workload client and a proxy address, which reconcileProxySecret and
// getDesiredProxySecret work from.
class ProxySecretTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    ctx->SetProxyHostPort("127.0.0.1:" + std::to_string(svc->ProxyPort()));
    auto c = ops->GetClusterClient(bg, cluster, ns);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may use the client
    // without checking it for null.
    ASSERT_TRUE(c.ok()) << c.status();
    client = std::make_unique<kube::Client>(std::move(*c));
  }
  absl::Status Reconcile() { return OpsTestPeer::reconcileProxySecret(*ops, bg, cluster, ns, *client); }
  // Any read error becomes a JSON null, so a test can check for absence with is_null.
  json Stored() {
    auto s = WC().Get("v1", "Secret", apis::kAgentNamespace, kProxySecretName);
    return s.ok() ? *s : json(nullptr);
  }
  std::map<std::string, std::string> Data() {
    std::map<std::string, std::string> out;
    // The copy must outlive the loop, since items() only refers to it. It is const, so indexing
    // adds no missing key: call this only while the Secret exists and has data.
    const json stored = Stored();
    for (auto& [k, v] : stored["data"].items()) out[k] = *net::Base64Decode(v.get<std::string>());
    return out;
  }
  std::unique_ptr<kube::Client> client;
};

TEST_F(ProxySecretTest, DesiredSecret) {
  json want = json::parse(R"({"apiVersion": "v1", "kind": "Secret", "type": "Opaque",
    "metadata": {"name": "orvex-proxy-secret", "namespace": "zandor-system-kelmar"},
    "stringData": {"HTTP_PROXY": "http://@P@", "HTTPS_PROXY": "https://@P@", "NO_PROXY": "localhost,svc.local",
                   "http-url": "https://@P@"}})");
  // The placeholder is filled in on the dumped text and the result parsed again, so documents are
  // compared and not their formatting. The desired Secret holds plain text under stringData; the
  // stored one is read back as base64 under data.
  EXPECT_EQ(json::parse(ReplaceAll(want.dump(), "@P@", ctx->GetProxyHostPort())),
            OpsTestPeer::getDesiredProxySecret(*ops));
}

TEST_F(ProxySecretTest, CreatedKeptAndCorrected) {
  ASSERT_TRUE(Reconcile().ok());
  EXPECT_TRUE(Stored().is_null()) << "no agent namespace: the Secret goes into the manifest instead";

  EnsureNamespace(*client, apis::kAgentNamespace);
  ASSERT_TRUE(Reconcile().ok());
  const std::string proxy = ctx->GetProxyHostPort();
  EXPECT_EQ(Data(), (std::map<std::string, std::string>{{"HTTP_PROXY", "http://" + proxy},
                                                        {"HTTPS_PROXY", "https://" + proxy},
                                                        {"NO_PROXY", "localhost,svc.local"},
                                                        {"http-url", "https://" + proxy}}));
  EXPECT_TRUE(logs.Has("creating proxy secret"));

  // An extra key is not drift.
  json s = Stored();
  s["data"]["EXTRA"] = net::Base64Encode("x");
  ASSERT_TRUE(WC().Update(s).ok());
  // The resource version changes with every write, so an equal version after Reconcile proves that
  // nothing was written.
  std::string rv = kube::GetResourceVersion(Stored());
  ASSERT_TRUE(Reconcile().ok());
  EXPECT_EQ(kube::GetResourceVersion(Stored()), rv);
  EXPECT_FALSE(logs.Has("proxy secret has drifted, reconciling"));

  // A changed value is: the whole Secret is replaced.
  s = Stored();
  s["data"]["NO_PROXY"] = net::Base64Encode("localhost");
  ASSERT_TRUE(WC().Update(s).ok());
  ASSERT_TRUE(Reconcile().ok());
  EXPECT_TRUE(logs.Has("proxy secret has drifted, reconciling"));
  // EXTRA survived the call before, which wrote nothing. That it is gone now shows a replacement
  // and not a merge of the one changed key.
  EXPECT_EQ(Data().count("EXTRA"), 0u);
  EXPECT_EQ(Data()["NO_PROXY"], "localhost,svc.local");

  // A new proxy address changes all three URLs.
  ctx->SetProxyHostPort("10.1.2.3:3128");
  ASSERT_TRUE(Reconcile().ok());
  EXPECT_EQ(Data()["HTTP_PROXY"], "http://10.1.2.3:3128");
  EXPECT_EQ(Data()["HTTPS_PROXY"], "https://10.1.2.3:3128");
  EXPECT_EQ(Data()["http-url"], "https://10.1.2.3:3128");
}

// The faults follow the order of the requests: namespace, Secret, then create or update. Each is
// armed for one request, so the next call gets past that step and reaches the following one.
TEST_F(ProxySecretTest, Errors) {
  EnsureNamespace(*client, apis::kAgentNamespace);
  WC().FailNext("get namespaces", 1, 500);
  EXPECT_EQ(std::string(Reconcile().message()).rfind("get kelmar namespace: ", 0), 0u);
  WC().FailNext("get secrets", 1, 500);
  EXPECT_EQ(std::string(Reconcile().message()).rfind("error getting proxy secret: ", 0), 0u);
  WC().FailNext("create secrets", 1, 500);
  absl::Status created = Reconcile();
  EXPECT_TRUE(kube::IsInternalError(created)) << "the creation's error, unchanged: " << created;
  // With no fault armed this call creates the Secret, without which the update below could not be
  // reached.
  ASSERT_TRUE(Reconcile().ok());
  // The new address makes the stored Secret differ. Without a difference no update would be sent
  // and the armed fault would not be hit.
  ctx->SetProxyHostPort("10.9.9.9:1");
  WC().FailNext("update secrets", 1, 500);
  EXPECT_EQ(std::string(Reconcile().message()).rfind("update proxy secret: ", 0), 0u);
}

}  // namespace
}  // namespace clusterops
