// deploy/monitoring against a real Prometheus: it scrapes the real manager as deploy/monitoring's
// scraper account, evaluates deploy/monitoring/rules.yaml, and answers every dashboard query.
// The world makes one cluster's agent never answer while the others attach, and the per-cluster
// alert must name that cluster and only it.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/net/url.h"
#include "test/e2e/world.h"

namespace e2e {
namespace {

constexpr char kTimeScale[] = "0.005";
const fs::path kMonitoring = fs::path(AA_DEPLOY_DIR) / "monitoring";

// A port free on the loopback now (Prometheus takes it a moment later).
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

json MustYaml(const fs::path& p) {
  auto j = kube::YamlToJson(ReadFile(p));
  EXPECT_TRUE(j.ok()) << p << ": " << j.status();
  return j.ok() ? *j : json();
}

// A Prometheus server of its own (configuration, storage, port) in `dir`, ended by its id.
class Prometheus {
 public:
  Prometheus(const fs::path& dir, const json& config) : dir_(dir), port_(FreePort()) {
    fs::create_directories(dir_ / "tsdb");
    std::ofstream(dir_ / "prometheus.json") << config.dump(2);  // YAML reads JSON
    std::string bin = World::Run("command -v prometheus");
    EXPECT_FALSE(bin.empty()) << "prometheus is not installed (Debian package prometheus)";
    process_ = std::make_unique<testutil::Subprocess>(
        bin, std::vector<std::string>{"--config.file=" + (dir_ / "prometheus.json").string(),
                                               "--storage.tsdb.path=" + (dir_ / "tsdb").string(),
                                               "--web.listen-address=127.0.0.1:" + std::to_string(port_)});
    client_ = std::make_unique<net::Client>(*net::Transport::New({}));
  }
  ~Prometheus() {
    process_->Signal(SIGTERM);
    process_->Wait(10s);
  }

  // GET of an API path; the body, or "" on a failure.
  std::string Get(const std::string& pathAndQuery, int* status = nullptr) {
    process_->Pump();
    auto req = net::Request::New("GET", "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery);
    if (!req.ok()) return "";
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
    auto res = client_->DoAndRead(ctx, std::move(*req));
    cancel();
    if (status) *status = res.ok() ? res->status_code : 0;
    return res.ok() ? res->body : "";
  }
  bool Ready() {
    int status = 0;
    Get("/-/ready", &status);
    return status == 200;
  }
  // The instant vector of `expr` ({metric, value} objects), or null when the query failed.
  json Query(const std::string& expr) {
    net::Values q;
    q.Set("query", expr);
    json reply = json::parse(Get("/api/v1/query?" + q.Encode()), nullptr, false);
    if (!reply.is_object() || reply.value("status", "") != "success") {
      last_error_ = expr + ": " + (reply.is_object() ? reply.dump() : "no reply");
      return nullptr;
    }
    return reply["data"]["result"];
  }
  // The (namespace/name) of each series of `expr`.
  std::set<std::string> Clusters(const std::string& expr) {
    std::set<std::string> out;
    json r = Query(expr);
    if (r.is_array())
      for (const auto& s : r) out.insert(s["metric"].value("namespace", "") + "/" + s["metric"].value("name", ""));
    return out;
  }
  const std::string& LastError() const { return last_error_; }
  std::string Logs() {
    process_->Pump();
    return World::Tail(process_->err(), 3000);
  }
  pid_t pid() const { return process_->pid(); }

 private:
  fs::path dir_;
  int port_;
  std::unique_ptr<testutil::Subprocess> process_;
  std::unique_ptr<net::Client> client_;
  std::string last_error_;
};

class MonitoringE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { world_ = std::make_unique<World>("monitoring"); }
  void TearDown() override {
    prometheus_.reset();
    world_.reset();
  }
  World& w() { return *world_; }
  std::string Phase(const std::string& ns, const std::string& name) { return World::Phase(w().Record(ns, name)); }

  std::unique_ptr<World> world_;
  std::unique_ptr<Prometheus> prometheus_;
};

TEST_F(MonitoringE2ETest, PrometheusScrapesEvaluatesTheRulesAndAnswersEveryPanel) {
  ASSERT_FALSE(std::string(AA_DEPLOY_DIR).empty());
  // The manager runs as deploy/'s account under deploy/'s RBAC, so the scraper below gets through
  // the metrics endpoint only by deploy/monitoring's binding to deploy/'s reader role.
  w().Start({.workloadClusters = 3, .agentDelayMs = 100, .deployRbac = true});
  if (HasFatalFailure()) return;
  w().Namespace("team-a", "org-1", "project-1");
  // The agent on wc-2 never starts: its cluster's record stays outside READY.
  w().MustAdmin("POST", "/_sim/agent",
                {{"org", "org-1"}, {"namespace", "team-a"}, {"name", "stuck"}, {"unresponsive", true}});
  w().Cluster("team-a", "c0", 0, true);
  w().Cluster("team-a", "c1", 1, true);
  w().Cluster("team-a", "stuck", 2, true);

  // The scraper's ServiceAccount and binding as deploy/monitoring ships them; its token as the
  // API server would mount it (the emulator does not fill token Secrets).
  auto scraper = kube::YamlToJsonDocuments(ReadFile(kMonitoring / "scraper.yaml"));
  ASSERT_TRUE(scraper.ok()) << scraper.status();
  std::string account;
  for (auto& obj : *scraper) {
    std::string kind = obj.value("kind", "");
    if (kind == "ServiceAccount") account = obj["metadata"]["namespace"].get<std::string>() + "/" +
                                            obj["metadata"]["name"].get<std::string>();
    if (kind == "ServiceAccount" || kind == "ClusterRoleBinding") w().Create(obj);
  }
  ASSERT_FALSE(account.empty());
  const std::string token =
      World::Run(std::string(ATTACH_SIM_BIN) + " token --dir " + w().dir().string() + " --service-account " + account);
  ASSERT_FALSE(token.empty());
  std::ofstream(w().dir() / "scraper-token") << token;

  w().Configure();
  w().StartManager(kTimeScale);

  // No certificate is mounted in this world, so the manager serves a self-signed one for
  // 127.0.0.1: Prometheus trusts exactly that certificate, as it would trust the CA of a
  // cert-manager issued one, and still verifies the chain and the address.
  std::string cert;
  ASSERT_TRUE(w().WaitFor(
      [&] {
        cert = World::Run("openssl s_client -connect 127.0.0.1:8443 </dev/null 2>/dev/null | openssl x509");
        return cert.find("BEGIN CERTIFICATE") != std::string::npos;
      },
      20s))
      << w().ManagerLogs();
  std::ofstream(w().dir() / "metrics-ca.pem") << cert << "\n";

  // The shipped scrape job, with a static target for Kubernetes discovery (and its relabelling).
  json job = MustYaml(kMonitoring / "scrape-config.yaml")["scrape_configs"][0];
  ASSERT_TRUE(job.contains("kubernetes_sd_configs")) << job.dump();
  job.erase("kubernetes_sd_configs");
  job.erase("relabel_configs");
  job["static_configs"] = {{{"targets", {"127.0.0.1:8443"}}}};
  job["scrape_interval"] = "1s";
  job["authorization"]["credentials_file"] = (w().dir() / "scraper-token").string();
  job["tls_config"]["ca_file"] = (w().dir() / "metrics-ca.pem").string();
  job["tls_config"].erase("server_name");  // the address is what the self-signed certificate names
  const std::string jobName = job.value("job_name", "");

  // The shipped rules, the per-cluster alert made to fire within seconds: its threshold and
  // `for` rewritten, its expression otherwise as shipped.
  json rules = MustYaml(kMonitoring / "rules.yaml");
  std::string stuckExpr;
  for (auto& group : rules["groups"]) {
    for (auto& rule : group["rules"]) {
      if (rule.value("alert", "") != "AutoAttachClusterNotReady") continue;
      std::string expr = rule["expr"];
      std::regex threshold(R"(>\s*[0-9.]+\s*$)");
      ASSERT_TRUE(std::regex_search(expr, threshold)) << "the rule no longer ends in a threshold: " << expr;
      stuckExpr = std::regex_replace(expr, threshold, "> 5");
      rule["expr"] = stuckExpr;
      rule["for"] = "2s";
    }
  }
  ASSERT_FALSE(stuckExpr.empty()) << "no AutoAttachClusterNotReady rule";
  std::ofstream(w().dir() / "rules.json") << rules.dump(2);

  prometheus_ = std::make_unique<Prometheus>(
      w().dir() / "prometheus",
      json{{"global", {{"scrape_interval", "1s"}, {"evaluation_interval", "1s"}}},
           {"rule_files", {(w().dir() / "rules.json").string()}},
           {"scrape_configs", {job}}});
  Prometheus& prom = *prometheus_;
  ASSERT_TRUE(w().WaitFor([&] { return prom.Ready(); }, 20s)) << prom.Logs();

  // The target is up: scraped over TLS with the scraper's token.
  const std::string up = "up{job=\"" + jobName + "\"} == 1";
  ASSERT_TRUE(w().WaitFor([&] { json r = prom.Query(up); return r.is_array() && r.size() == 1; }, 20s))
      << prom.Get("/api/v1/targets") << "\n" << prom.Logs();

  ASSERT_TRUE(w().WaitFor([&] { return Phase("team-a", "c0") == "READY" && Phase("team-a", "c1") == "READY"; }, 30s))
      << w().ManagerLogs();
  EXPECT_NE(Phase("team-a", "stuck"), "READY");

  // The rule's expression names the stuck cluster alone, and so does the alert it fires.
  const std::set<std::string> stuckOnly = {"team-a/stuck"};
  EXPECT_TRUE(w().WaitFor([&] { return prom.Clusters(stuckExpr) == stuckOnly; }, 30s))
      << stuckExpr << " -> " << prom.Query(stuckExpr).dump() << "\n" << prom.LastError();
  EXPECT_EQ(prom.Clusters("auto_attach_cluster_not_ready_seconds"), stuckOnly) << "the READY clusters have no series";
  const std::string firing = R"(ALERTS{alertname="AutoAttachClusterNotReady",alertstate="firing"})";
  EXPECT_TRUE(w().WaitFor([&] { return prom.Clusters(firing) == stuckOnly; }, 20s))
      << prom.Query("ALERTS").dump();
  json alert = prom.Query(firing);
  ASSERT_TRUE(alert.is_array() && alert.size() == 1) << alert.dump();
  EXPECT_EQ(alert[0]["metric"].value("severity", ""), "warning");
  EXPECT_NE(alert[0]["metric"].value("phase", ""), "READY");

  // Every query of the dashboard answers with data, Grafana's interval variables filled in as
  // Grafana would for a 1 s scrape interval.
  json dashboard = json::parse(ReadFile(kMonitoring / "dashboard.json"), nullptr, false);
  ASSERT_TRUE(dashboard.is_object());
  std::vector<std::pair<std::string, std::string>> queries;  // panel title, expression
  std::function<void(const json&)> collect = [&](const json& panels) {
    for (const auto& p : panels) {
      for (const auto& t : p.value("targets", json::array())) {
        std::string expr = t.value("expr", "");
        for (auto [var, value] : {std::pair{"$__rate_interval", "10s"}, {"$__interval", "2s"}, {"$__range", "1m"}}) {
          for (size_t at; (at = expr.find(var)) != std::string::npos;) expr.replace(at, std::string(var).size(), value);
        }
        queries.emplace_back(p.value("title", ""), expr);
      }
      collect(p.value("panels", json::array()));
    }
  };
  collect(dashboard["panels"]);
  ASSERT_FALSE(queries.empty());
  std::string empty;
  bool all = w().WaitFor(
      [&] {
        empty.clear();
        for (const auto& [title, expr] : queries) {
          json r = prom.Query(expr);
          if (!r.is_array() || r.empty()) empty += "\n  " + title + ": " + expr + (r.is_null() ? " (" + prom.LastError() + ")" : "");
        }
        return empty.empty();
      },
      20s);
  EXPECT_TRUE(all) << "panels without data:" << empty;
}

}  // namespace
}  // namespace e2e
