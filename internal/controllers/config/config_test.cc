// The configuration reconciler against the API server emulator, in-process.
#include "internal/controllers/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/controllers/utils/utils.h"
#include "internal/manager/setup.h"
#include "pkg/autoattachctx/context.h"
#include "platform/base/status.h"
#include "platform/kube/config.h"
#include "platform/kube/errors.h"
#include "platform/net/certs.h"
#include "platform/net/encoding.h"
#include "sim/cluster.h"
#include "sim/world.h"
#include "internal/controllers/testing/controller_world.h"

namespace configcontroller {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// ---- pure decisions ---------------------------------------------------------------------------

json Svc(json ingress, json ports) {
  // Both arguments are stored untouched, so a case can pass an empty ingress list or a port whose
  // name is a number, and nothing but the ports and the ingress list differs between the Services
  // built here.
  return {{"metadata", {{"name", "p"}, {"namespace", "n"}}},
          {"spec", {{"ports", ports}}},
          {"status", {{"loadBalancer", {{"ingress", ingress}}}}}};
}

TEST(FetchIPAndPortTest, Table) {
  // The wanted port stands second, after a decoy, and carries a targetPort of 9. An answer of 8443
  // therefore shows that the port is picked by its name, not by its position, and that "port" is
  // used rather than "targetPort".
  const json port = json::array({{{"name", "other"}, {"port", 1}}, {{"name", "workload-cluster-kelmar"}, {"port", 8443}, {"targetPort", 9}}});
  struct Case {
    std::string name;
    std::vector<json> services;
    std::string want;  // value, or "error: <text>"
  };
  // No Service at all is a success with an empty string, while a Service that lacks an ingress, an
  // IP or the named port is an error. The IPv6 row needs its brackets, since fd00::5:8443 could be
  // read as one address. In the row with a numeric name, the lookup has to pass over the entry
  // whose name is 5 and still find 8443.
  const Case cases[] = {
      {"no proxy service", {}, ""},
      {"named port, first ingress", {Svc(json::array({{{"ip", "10.0.0.5"}}, {{"ip", "10.0.0.6"}}}), port)}, "10.0.0.5:8443"},
      {"IPv6 ingress is bracketed", {Svc(json::array({{{"ip", "fd00::5"}}}), port)}, "[fd00::5]:8443"},
      {"two services", {Svc(json::array({{{"ip", "1.1.1.1"}}}), port), Svc(json::array({{{"ip", "1.1.1.1"}}}), port)},
       "error: multiple mgmt-proxy.kelmar.pellion.com service found"},
      {"no ingress", {Svc(json::array(), port)}, "error: no ingress found in service mgmt-proxy.kelmar.pellion.com"},
      {"host-name-only ingress", {Svc(json::array({{{"hostname", "lb.example"}}}), port)},
       "error: no IP found in service mgmt-proxy.kelmar.pellion.com"},
      {"port fields of other types",
       {Svc(json::array({{{"ip", "1.1.1.1"}}}),
            json::array({{{"name", 5}, {"port", 1}}, {{"name", "workload-cluster-kelmar"}, {"port", 8443}}}))},
       "1.1.1.1:8443"},
      {"port not named", {Svc(json::array({{{"ip", "1.1.1.1"}}}), json::array({{{"name", "https"}, {"port", 443}}}))},
       "error: no port found with name workload-cluster-kelmar in service mgmt-proxy.kelmar.pellion.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<runtime::Object> objs;
    for (const auto& s : c.services) objs.push_back(std::make_shared<const json>(s));
    auto got = controllerutils::IPAndPortFromServices(objs);
    // The seven characters of "error: " mark a case that must fail. The rest is compared with the
    // whole message, so a reworded error breaks the test.
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(base::Message(got.status()), c.want.substr(7));
    } else {
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ParseConfigEntriesTest, Table) {
  // The first entry has no clusterName and the second has one plus an unknown key, which covers
  // the optional field and the ignored field in one document.
  auto ok = ParseConfigEntries("- namespace: ns-a\n- namespace: ns-b\n  clusterName: web\n  extra: ignored\n");
  ASSERT_TRUE(ok.ok()) << ok.status();
  // An entry without clusterName is kept with an empty name rather than dropped. The filter reads
  // such an entry as the whole namespace, as the ShouldAttach checks further down show for ns-a.
  EXPECT_EQ(*ok, (std::vector<autoattachctx::ConfigEntry>{{"ns-a", ""}, {"ns-b", "web"}}));
  EXPECT_TRUE(ParseConfigEntries("")->empty());
  // Four ways to fail: a map where the list should be, a list item that is itself a list, a
  // namespace that is a map instead of a string, and text that is not YAML.
  for (const char* bad : {"namespace: ns-a\n", "- [1, 2]\n", "- namespace: {a: 1}\n", "- ]["}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseConfigEntries(bad).ok());
  }
}

TEST(ValidateHostnameTest, Table) {
  // Accepted as they stand: upper case, one trailing dot, an underscore, a single label without
  // dots, an IPv4 literal and bracketed IPv6 literals.
  for (const char* good : {"kelmar.example", "KELMAR.Example.", "svc_1.internal", "localhost", "a-b.c", "10.0.0.5",
                           "[::1]", "[fd00::5]"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(ValidateHostname(good).ok()) << ValidateHostname(good);
  }
  // One character above the 63 that a DNS label may have.
  const std::string label64(64, 'a');
  const std::string kNoPort = "a port is not allowed, the service is always reached on port 443";
  struct Case {
    std::string value;
    std::string why;
  };
  const Case bad[] = {
      {"", "empty"},
      {"kelmar example", "character 0x20 at offset 6 is not allowed"},
      {"kelmar.example\r\nX-Injected: 1", "character 0x0d at offset 14 is not allowed"},
      {std::string("a\0b", 3), "character 0x00 at offset 1 is not allowed"},
      {"https://kelmar.example", "character 0x2f at offset 6 is not allowed"},
      {"kelmar.example/other", "character 0x2f at offset 14 is not allowed"},
      {"user@kelmar.example", "character 0x40 at offset 4 is not allowed"},
      {"kelmar.example?x=1", "character 0x3f at offset 14 is not allowed"},
      {"caf\xc3\xa9.example", "character 0xc3 at offset 3 is not allowed"},
      {std::string(900 * 1024, 'a'), "921600 bytes, longer than any host name"},
      {label64 + ".example", "label longer than 63 characters"},
      {std::string(127, 'a') + "." + std::string(126, 'b'), "longer than 253 characters"},
      {"a..example", "empty label"},
      {".example", "empty label"},
      {".", "no host name"},
      {":8443", kNoPort},
      {"-a.example", "label starts or ends with '-'"},
      {"a-.example", "label starts or ends with '-'"},
      {"1.2.3.999", "not a DNS name or IP address"},
      {"[a.example]", "not an IPv6 address inside the brackets"},
      {"ex[ample", "not a DNS name or IP address"},
      {"::1", "an IPv6 address must be in brackets"},
      {"[::1", "missing ']' after the IPv6 address"},
      {"[::1]x", "unexpected text after ']'"},
      {"h.example:443:1", "an IPv6 address must be in brackets"},
      // The service is always on 443: even that port, written out, is refused.
      {"10.0.0.5:443", kNoPort},
      {"h.example:8443", kNoPort},
      {"h.example:", kNoPort},
      {"[fd00::5]:443", kNoPort},
      {"[::1]:http", kNoPort},
  };
  for (const auto& c : bad) {
    // The trace is cut to 80 bytes so that a failure does not print the 921600-byte value in full.
    SCOPED_TRACE(c.value.substr(0, 80));
    absl::Status st = ValidateHostname(c.value);
    // Comparing the whole message also proves that the refused value is not repeated in it.
    EXPECT_EQ(base::Message(st), "invalid hostname: " + c.why);
  }
}

// ---- against the emulator -----------------------------------------------------------------------

class ConfigControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body but still run TearDown, so Stop is
    // also called after a start that failed.
    ASSERT_TRUE(w_.Start("none").ok());
    ASSERT_TRUE(w_.Namespace("proxy", std::nullopt).ok());
    // A fresh CA for each test; its certificate serves as the usable caCert, in contrast to the
    // plain text that one test stores instead.
    ca_ = *net::GenerateCA("service-ca");
  }
  void TearDown() override { w_.Stop(); }
  sim::ApiServerCluster& sup() { return w_.sup(); }
  int Count(const std::string& needle) const { return w_.logs.Count(needle); }
  static bool WaitFor(const std::function<bool()>& cond) { return controllertest::ControllerWorld::WaitFor(cond); }

  void CreateConfigMap(json data) {
    json cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "auto-attach-config"}, {"namespace", "ctrl"}}}};
    // Null leaves the "data" key out altogether, which is how a test gets a ConfigMap without any
    // settings.
    if (!data.is_null()) cm["data"] = data;
    auto r = sup().Create(cm);
    // A fatal assertion in a helper returns from the helper only; the calling test goes on, with
    // the failure recorded.
    ASSERT_TRUE(r.ok()) << r.status();
  }
  void CreateSecret(const std::string& ca, const std::string& refresh) {
    // Callers pass plain bytes. The encoding is done here because Secret data travels as Base64,
    // so tests can compare the context with the very strings they passed in.
    auto r = sup().Create({{"apiVersion", "v1"},
                           {"kind", "Secret"},
                           {"metadata", {{"name", "auto-attach-secret"}, {"namespace", "ctrl"}}},
                           {"data", {{"caCert", net::Base64Encode(ca)}, {"refreshToken", net::Base64Encode(refresh)}}}});
    ASSERT_TRUE(r.ok()) << r.status();
  }
  void CreateProxyService(const std::string& name, const std::string& ip) {
    auto r = sup().Create({{"apiVersion", "v1"},
                           {"kind", "Service"},
                           {"metadata", {{"name", name}, {"namespace", "proxy"}, {"labels", {{"mgmt-proxy.kelmar.pellion.com", ""}}}}},
                           {"spec", {{"type", "LoadBalancer"}, {"ports", {{{"name", "workload-cluster-kelmar"}, {"port", 8443}}}}}}});
    ASSERT_TRUE(r.ok()) << r.status();
    // The ingress IP goes in by a second call because Service status is a subresource that an
    // ordinary create does not set. The update starts from the returned object, which carries the
    // metadata the server assigned. Between the two calls the Service exists without an ingress, a
    // state the lookup reports as an error, so the tests create their Services before starting the
    // controller.
    json s = *r;
    s["status"] = {{"loadBalancer", {{"ingress", {{{"ip", ip}}}}}}};
    auto u = sup().UpdateStatus(s);
    ASSERT_TRUE(u.ok()) << u.status();
  }

  // Starts a manager with the production cache restrictions and this reconciler.
  void StartController() {
    // Tests create the objects they want in the first passes before calling this. The reconciler
    // has to be registered before the manager runs, and the context and the channel come from the
    // world, so what the reconciler writes and sends is what the assertions read. The namespace
    // "ctrl" must match the one used by the ConfigMap and Secret helpers.
    autoAttach_ = w_.autoAttach;
    trigger_ = w_.trigger;
    reconciler_ = NewConfigReconciler(autoAttach_, w_.mgr(), w_.dynamic(), "ctrl", trigger_);
    ASSERT_TRUE(reconciler_->SetupWithManager(w_.mgr()).ok());
    w_.Run();
    w_.CountTriggers();
  }
  int triggers() const { return w_.Triggers(); }

  // Declared first and so destroyed last: the fixture lets go of its reconciler, context and
  // channel before the world goes away.
  controllertest::ControllerWorld w_;
  net::CertKey ca_;
  // Null until StartController has run, like the two pointers below.
  std::shared_ptr<autoattachctx::AutoAttachContext> autoAttach_;
  std::shared_ptr<ConfigReconciler> reconciler_;
  std::shared_ptr<base::Channel<runtime::GenericEvent>> trigger_;
};

// The full path of a good configuration: ConfigMap, Secret and Service fill the context and a
// trigger follows. After that a registry entry appears and the proxy Service disappears, each of
// which must reach the context through a watch.
TEST_F(ConfigControllerTest, FillsTheContextAndTriggersTheClusterController) {
  // The registry resource type exists from the start, so it is watched.
  json crd = {{"apiVersion", "apiextensions.k8s.io/v1"},
              {"kind", "CustomResourceDefinition"},
              {"metadata", {{"name", "clusterdomainresolutionentries.containerregistry.zandor.com"}}},
              {"spec",
               {{"group", "containerregistry.zandor.com"},
                {"scope", "Namespaced"},
                {"names", {{"plural", "clusterdomainresolutionentries"}, {"singular", "clusterdomainresolutionentry"},
                           {"kind", "ClusterDomainResolutionEntry"}, {"listKind", "ClusterDomainResolutionEntryList"}}},
                {"versions", {{{"name", "v1alpha1"}, {"served", true}, {"storage", true},
                               {"schema", {{"openAPIV3Schema", {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}}}}}}}};
  // This has to come before StartController, since the start decides whether the type is watched;
  // the next test covers a start without it.
  ASSERT_TRUE(sup().Create(crd).ok());
  CreateConfigMap({{"hostname", "kelmar.example"}, {"inclusions", "- namespace: ns-a\n- namespace: ns-b\n  clusterName: web\n"}});
  CreateSecret(ca_.cert_pem, "refresh-secret-value");
  CreateProxyService("proxy", "10.0.0.5");
  StartController();

  // The trigger is counted when taken, the line that says it was sent is written just after.
  ASSERT_TRUE(WaitFor([&] {
    return autoAttach_->IsAutoAttachContextReady() && triggers() >= 1 && Count("send event to trigger cluster controller") >= 1;
  }));
  EXPECT_EQ(autoAttach_->GetHost(), "kelmar.example");
  EXPECT_EQ(autoAttach_->GetCACert(), ca_.cert_pem);
  EXPECT_EQ(autoAttach_->GetRefreshToken(), "refresh-secret-value");
  EXPECT_EQ(autoAttach_->GetProxyHostPort(), "10.0.0.5:8443");
  auto f = autoAttach_->GetAutoAttachFilter();
  ASSERT_NE(f, nullptr);
  // ShouldAttach takes the cluster name first and the namespace second. ns-a was listed without a
  // cluster, so any name passes there; ns-b was listed with "web", so "db" is turned away.
  EXPECT_TRUE(f->ShouldAttach("any", "ns-a"));
  EXPECT_TRUE(f->ShouldAttach("web", "ns-b"));
  EXPECT_FALSE(f->ShouldAttach("db", "ns-b"));
  for (const char* line : {"CRD found, will watch for changes", "hostname has changed", "caCert has changed",
                           "refreshToken has changed", "proxy URL has changed",
                           "update configmap and secret information and start reconciling clusters again",
                           "send event to trigger cluster controller", R"("controller":"config-controller")"}) {
    EXPECT_GE(Count(line), 1) << line;
  }
  EXPECT_EQ(Count("refresh-secret-value"), 0) << "the refresh token never reaches the log";
  // The request's namespace and name as the log convention writes them: an object. The three
  // objects each queue a request and any of them may be the one that made the context ready, so
  // the ConfigMap's own reconcile may still be running.
  EXPECT_TRUE(WaitFor([&] { return Count(R"("object":{"name":"auto-attach-config","namespace":"ctrl"})") >= 1; }));
  // The same field written as a plain string would contain this text, so zero matches rules out
  // the string form.
  EXPECT_EQ(Count(R"("object":")"), 0);
  // The resource type exists at this point but holds no entry, so the flag follows the entries and
  // not the type.
  EXPECT_FALSE(autoAttach_->GetNembraServicePresent());

  // A registry entry appears: watched, so the context learns of it.
  ASSERT_TRUE(sup().Create({{"apiVersion", "containerregistry.zandor.com/v1alpha1"},
                            {"kind", "ClusterDomainResolutionEntry"},
                            {"metadata", {{"name", "e1"}, {"namespace", "proxy"}, {"labels", {{"registry.supervisor.zandor.com/name", "regional-harbor"}}}}}})
                  .ok());
  ASSERT_TRUE(WaitFor([&] { return autoAttach_->GetNembraServicePresent(); }));
  EXPECT_GE(Count("ClusterDomainResolutionEntries found"), 1);

  // The proxy Service goes away: the proxy is cleared and the clusters are looked at again.
  int before = triggers();
  // The trigger count is taken before the delete, so a trigger caused by it cannot be missed.
  // Having no proxy Service is a valid state, which is why the pass succeeds with an empty address
  // and still wakes the clusters.
  ASSERT_TRUE(sup().Delete("v1", "Service", "proxy", "proxy").ok());
  ASSERT_TRUE(WaitFor([&] { return autoAttach_->GetProxyHostPort().empty() && triggers() > before; }));
}

// Several faults are present and are mended one at a time. Each repair lets the pass get one check
// further, so the errors appear in the order of the checks: host name, proxy, then inclusions.
TEST_F(ConfigControllerTest, BadConfigurationIsRetriedAndReported) {
  CreateConfigMap(nullptr);  // empty, as the manager creates it
  CreateSecret(ca_.cert_pem, "r");
  CreateProxyService("p1", "10.0.0.1");
  CreateProxyService("p2", "10.0.0.2");
  StartController();
  // Read without waiting: the line must already be in the log when StartController returns.
  EXPECT_GE(Count("CRD not found, controller will work without it"), 1);
  ASSERT_TRUE(WaitFor([&] { return Count("missing hostname") >= 3; })) << "retried with back-off";
  EXPECT_EQ(triggers(), 0);
  EXPECT_FALSE(autoAttach_->IsAutoAttachContextReady());

  // Hostname given (with inclusions that are a map, not a list), but two proxy Services: the
  // lookup error, wrapped, and no trigger.
  json cm = *sup().Get("v1", "ConfigMap", "ctrl", "auto-attach-config");
  // Both remaining faults are in place at once. That the proxy error is the one reported shows the
  // proxy is looked up before the inclusions are parsed.
  cm["data"] = {{"hostname", "kelmar.example"}, {"inclusions", "namespace: ns-a\n"}};
  ASSERT_TRUE(sup().Update(cm).ok());
  ASSERT_TRUE(WaitFor([&] {
    return Count("failed to fetch IP and port for proxy config: multiple mgmt-proxy.kelmar.pellion.com service found") >= 1;
  }));
  EXPECT_EQ(triggers(), 0);
  // What the earlier checks wrote stays written.
  EXPECT_EQ(autoAttach_->GetHost(), "kelmar.example");

  // One proxy left: now the inclusions are what fails.
  ASSERT_TRUE(sup().Delete("v1", "Service", "proxy", "p2").ok());
  ASSERT_TRUE(WaitFor([&] { return Count("failed to unmarshal inclusions from config map") >= 1; }));
  EXPECT_EQ(triggers(), 0);

  // Fixed: a successful pass and its trigger.
  cm = *sup().Get("v1", "ConfigMap", "ctrl", "auto-attach-config");
  // The ConfigMap was read again just above because the older copy still has the resource version
  // from before the first update, and a Kubernetes API server rejects such a write as a conflict.
  cm["data"]["inclusions"] = "- namespace: ns-a\n";
  ASSERT_TRUE(sup().Update(cm).ok());
  ASSERT_TRUE(WaitFor([&] { return triggers() >= 1; }));
  // p1 is the Service that was left, so its address is the one expected.
  EXPECT_EQ(autoAttach_->GetProxyHostPort(), "10.0.0.1:8443");
}

TEST_F(ConfigControllerTest, CaThatIsNotPemFailsEveryPassUntilTheSecretHoldsAUsableCa) {
  CreateConfigMap({{"hostname", "h.example"}});
  CreateSecret("not a certificate", "tok");
  StartController();
  // The bytes stay stored, yet the passes after the first fail too: none reaches the refresh
  // token and none triggers the clusters with a CA that holds no certificate.
  ASSERT_TRUE(WaitFor([&] { return Count("failed to append cert") >= 3; })) << "retried with back-off";
  EXPECT_EQ(autoAttach_->GetCACert(), "not a certificate");
  // The Secret does hold "tok", but the pass stops at the CA, so the token is not copied yet.
  EXPECT_EQ(autoAttach_->GetRefreshToken(), "");
  EXPECT_EQ(triggers(), 0);
  EXPECT_FALSE(autoAttach_->IsAutoAttachContextReady());

  // A usable CA: the next pass succeeds and triggers.
  json secret = *sup().Get("v1", "Secret", "ctrl", "auto-attach-secret");
  // Only the CA is replaced. The token in the Secret is the one from the start, and it reaches the
  // context now because the pass gets beyond the CA.
  secret["data"]["caCert"] = net::Base64Encode(ca_.cert_pem);
  ASSERT_TRUE(sup().Update(secret).ok());
  // No proxy Service exists in this test, so this also shows that a pass can succeed and trigger
  // without one.
  ASSERT_TRUE(WaitFor([&] { return triggers() >= 1; }));
  EXPECT_EQ(autoAttach_->GetCACert(), ca_.cert_pem);
  EXPECT_EQ(autoAttach_->GetRefreshToken(), "tok");
  EXPECT_GE(Count("caCert has changed"), 1);
}

TEST_F(ConfigControllerTest, InvalidHostnameNeverReachesTheContext) {
  CreateConfigMap({{"hostname", "kelmar.example"}});
  CreateSecret(ca_.cert_pem, "tok");
  StartController();
  // A good host is in the context first, so the later checks can tell "kept the old value" from
  // "never had one".
  ASSERT_TRUE(WaitFor([&] { return triggers() >= 1; }));
  EXPECT_EQ(autoAttach_->GetKelmarHost(), "https://kelmar.example/kelmar");

  // A value that would turn the service's URLs into another request: refused on every pass, and
  // the context keeps the host it had.
  json cm = *sup().Get("v1", "ConfigMap", "ctrl", "auto-attach-config");
  cm["data"]["hostname"] = "evil.example/steal?x=";
  ASSERT_TRUE(sup().Update(cm).ok());
  const std::string refused = "invalid hostname: character 0x2f at offset 12 is not allowed";
  ASSERT_TRUE(WaitFor([&] { return Count(refused) >= 1; }));
  // The start may have taken one pass or two (the ConfigMap's and the Secret's first events
  // merged or not); one worker runs the passes in turn, so every trigger sent before the first
  // refusal is logged by now, and none may follow it.
  const int sent = Count("send event to trigger cluster controller");
  // A trigger is logged by the sender and counted by the receiver, so the two numbers may differ
  // for a moment. They have to agree before they can serve as the baseline.
  ASSERT_TRUE(WaitFor([&] { return triggers() == sent; }));
  ASSERT_TRUE(WaitFor([&] { return Count(refused) >= 3; })) << "retried with back-off";
  EXPECT_EQ(autoAttach_->GetHost(), "kelmar.example");
  EXPECT_EQ(autoAttach_->GetKelmarHost(), "https://kelmar.example/kelmar");
  // At least three refusals have been logged by now, and neither the log nor the receiver shows a
  // trigger beyond the baseline.
  EXPECT_EQ(Count("send event to trigger cluster controller"), sent);
  EXPECT_EQ(triggers(), sent);
}

// Runs one ConfigMap through create, patch, update and delete on the reconciler itself. Nothing
// here depends on a reconcile pass succeeding, so no Secret or proxy is set up.
TEST_F(ConfigControllerTest, ClientOperationsAreTheReconcilersOwn) {
  CreateConfigMap({{"hostname", "h.example"}});
  StartController();
  const auto bg = base::Context::Background();
  const kube::GroupVersionKind cmKind{"", "v1", "ConfigMap"};
  json cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "extra"}, {"namespace", "ctrl"}}},
             {"data", {{"k", "1"}}}};
  // The call takes a pointer and overwrites the object with the server's reply.
  ASSERT_TRUE(reconciler_->Create(bg, &cm).ok());
  EXPECT_FALSE(cm["metadata"].value("uid", "").empty()) << "the stored object comes back";
  // Reads are served by the cache, which sees the write once its watch delivers it.
  ASSERT_TRUE(WaitFor([&] { return reconciler_->Get(bg, cmKind, "ctrl", "extra").ok(); }));
  // A merge patch changes only the fields it names, and the reply replaces cm again, which gives
  // the update below a current object to start from.
  ASSERT_TRUE(reconciler_->Patch(bg, &cm, kube::PatchType::kMerge, R"({"data":{"k":"2"}})").ok());
  EXPECT_EQ(cm["data"]["k"], "2");
  ASSERT_TRUE(WaitFor([&] {
    auto got = reconciler_->Get(bg, cmKind, "ctrl", "extra");
    // The first dereference opens the result and the second follows the pointer to the cached
    // object; ok() has to be tested before either.
    return got.ok() && (**got)["data"]["k"] == "2";
  }));
  cm["data"]["k"] = "3";
  ASSERT_TRUE(reconciler_->Update(bg, &cm).ok());
  // Read from the API server directly, not through the cache, so no wait is needed.
  EXPECT_EQ((*sup().Get("v1", "ConfigMap", "ctrl", "extra"))["data"]["k"], "3");
  auto all = reconciler_->List(bg, cmKind);
  ASSERT_TRUE(all.ok()) << all.status();
  // At least the configuration ConfigMap and "extra"; the bound is open so that other ConfigMaps
  // do not matter.
  EXPECT_GE(all->size(), 2u);
  ASSERT_TRUE(reconciler_->Delete(bg, cm).ok());
  // The server forgets the object at once, while the cache does so only when its watch delivers
  // the deletion, hence the wait that follows.
  EXPECT_TRUE(kube::IsNotFound(sup().Get("v1", "ConfigMap", "ctrl", "extra").status()));
  ASSERT_TRUE(WaitFor([&] { return kube::IsNotFound(reconciler_->Get(bg, cmKind, "ctrl", "extra").status()); }));
  EXPECT_NE(reconciler_->Scheme(), nullptr);
}

}  // namespace
}  // namespace configcontroller
