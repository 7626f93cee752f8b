// The simulated world as the end-to-end scenarios drive it: the real attach-sim and
// auto-attach-manager binaries, reached only through the world's contract (kubeconfigs, the
// service's admin surface, workload-cluster control).
#ifndef TEST_E2E_WORLD_H_
#define TEST_E2E_WORLD_H_

#include <sys/stat.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/status.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/kube/errors.h"
#include "platform/kube/yaml.h"
#include "platform/net/encoding.h"
#include "platform/net/http_client.h"
#include "platform/net/tls.h"
#include "test/util/subprocess.h"

// deploy/ of this source tree (targets that run the manager as deploy/'s service account define it).
#ifndef AA_DEPLOY_DIR
#define AA_DEPLOY_DIR ""
#endif

namespace e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "series value" lines of a metrics scrape (comments skipped), by series.
inline std::map<std::string, double> ParseMetrics(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    try {
      out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    } catch (const std::exception&) {
    }
  }
  return out;
}

struct WorldOptions {
  int workloadClusters = 3;
  std::string capi = "v1beta2";
  int agentDelayMs = 200;
  bool kappAll = false;
  int proxyPort = 0;  // the simulator's stand-in for the in-cluster reverse proxy (0: none)
  std::string authorization;  // "rbac": the supervisor authorises service accounts by RBAC
  // The manager runs as deploy/'s service account under exactly deploy/'s RBAC objects (implies
  // "rbac"). AA_E2E_DEPLOY_RBAC=1 in the environment turns it on for every scenario.
  bool deployRbac = false;
  // Changes the rendered deploy/ objects before they are applied (to take a rule away).
  std::function<void(std::vector<json>&)> editDeploy;
  int serviceTokenLifetimeSeconds = 0;  // what the service's tokens live for (0: its default)
  bool service = true;  // false: the supervisor alone, no management service (nothing binds :443)
};

class World {
 public:
  static constexpr char kPodNamespace[] = "auto-attach";
  static constexpr std::chrono::seconds kRequestTimeout{15};

  explicit World(const std::string& name) {
    dir_ = fs::temp_directory_path() / ("e2e-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~World() {
    managers_.clear();
    sim_.reset();
    fs::remove_all(dir_);
  }

  void Start(WorldOptions o) {
    if (const char* v = std::getenv("AA_E2E_DEPLOY_RBAC"); v != nullptr && std::string(v) == "1") o.deployRbac = true;
    if (o.deployRbac) o.authorization = "rbac";
    std::vector<std::string> args = {"serve",          "--dir",          dir_.string(),
                                     "--workload-clusters", std::to_string(o.workloadClusters),
                                     "--capi-version", o.capi,
                                     "--agent-delay-ms", std::to_string(o.agentDelayMs)};
    if (o.service) args.insert(args.end(), {"--service-host", "127.0.0.1"});
    if (o.kappAll) args.insert(args.end(), {"--kapp-controller", "all"});
    if (o.proxyPort != 0) args.insert(args.end(), {"--service-proxy-port", std::to_string(o.proxyPort)});
    if (!o.authorization.empty()) args.insert(args.end(), {"--authorization", o.authorization});
    if (o.serviceTokenLifetimeSeconds != 0) {
      args.insert(args.end(), {"--service-token-lifetime", std::to_string(o.serviceTokenLifetimeSeconds)});
    }
    simArgs_ = args;
    options_ = o;
    Launch();
  }

  // Kills attach-sim (SIGKILL, by its id) and serves the same directory again: the same port and
  // CA, every object and service record gone (the pod namespace is made again).
  void RestartSim() {
    if (sim_) {
      sim_->Signal(SIGKILL);
      sim_->Wait(10s);
      simLogsBefore_ += sim_->err();
    }
    fs::remove(dir_ / "ready");
    Launch();
  }

 private:
  void Launch() {
    sim_ = std::make_unique<testutil::Subprocess>(ATTACH_SIM_BIN, simArgs_);
    for (int i = 0; i < 500 && !fs::exists(dir_ / "ready"); ++i) {
      sim_->Pump();
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(fs::exists(dir_ / "ready")) << sim_->err();
    auto cfg = kube::RestConfigFromKubeconfigFile((dir_ / "supervisor.kubeconfig").string());
    ASSERT_TRUE(cfg.ok()) << cfg.status();
    // A request the world never answers fails the test with a message, not the whole run by
    // ctest's time limit.
    cfg->timeout = kRequestTimeout;
    supervisor_ = std::make_unique<kube::Client>(*kube::Client::New(*cfg));
    if (options_.service) ConnectToService();
    if (options_.deployRbac) {
      ApplyDeploy(options_.editDeploy);
      if (::testing::Test::HasFatalFailure()) return;
    }
    Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kPodNamespace}}}});
  }
  void ConnectToService() {
    net::TlsConfig tls;
    auto pool = std::make_shared<net::CertPool>();
    pool->AppendCertsFromPem(ReadFile(dir_ / "service/ca.pem"));
    tls.roots = pool;
    service_ = std::make_unique<net::Client>(*net::Transport::New({.tls = tls}));
    adminToken_ = ReadFile(dir_ / "service/admin-token");
    while (!adminToken_.empty() && (adminToken_.back() == '\n' || adminToken_.back() == '\r')) adminToken_.pop_back();
  }

 public:
  const fs::path& dir() const { return dir_; }
  kube::Client& Supervisor() { return *supervisor_; }
  kube::Client Workload(int i) {
    auto cfg = kube::RestConfigFromKubeconfigFile((dir_ / ("wc-" + std::to_string(i) + ".kubeconfig")).string());
    cfg->timeout = kRequestTimeout;
    return *kube::Client::New(*cfg);
  }

  // ---- supervisor objects, made as Cluster API and an operator would ----

  json Create(json obj) {
    absl::Status st = supervisor_->Create(Bg(), &obj);
    EXPECT_TRUE(st.ok() || kube::IsAlreadyExists(st)) << st;
    return obj;
  }
  absl::StatusOr<json> Get(const std::string& apiVersion, const std::string& kind, const std::string& ns,
                           const std::string& name) {
    json o = {{"apiVersion", apiVersion}, {"kind", kind}};
    RETURN_IF_ERROR(supervisor_->Get(Bg(), {ns, name}, &o));
    return o;
  }
  void Namespace(const std::string& name, std::optional<std::string> org, std::optional<std::string> project) {
    json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
    if (org) ns["metadata"]["labels"]["zandor-system-nolvar/organization-id"] = *org;
    if (project) ns["metadata"]["labels"]["zandor-system-nolvar/project-id"] = *project;
    Create(ns);
  }
  // A Cluster on workload cluster wc-<index>, with its kubeconfig Secret.
  void Cluster(const std::string& ns, const std::string& name, int index, bool ready,
               const std::string& capi = "v1beta2", json labels = json::object()) {
    Create({{"apiVersion", "v1"},
            {"kind", "Secret"},
            {"metadata", {{"name", name + "-kubeconfig"}, {"namespace", ns}}},
            {"data", {{"value", net::Base64Encode(ReadFile(dir_ / ("wc-" + std::to_string(index) + ".kubeconfig")))}}}});
    json c = {{"apiVersion", "cluster.x-k8s.io/" + capi},
              {"kind", "Cluster"},
              {"metadata", {{"name", name}, {"namespace", ns}, {"finalizers", {"cluster.cluster.x-k8s.io"}}}}};
    if (!labels.empty()) c["metadata"]["labels"] = labels;
    Create(c);
    SetReady(ns, name, ready, capi);
  }
  void SetReady(const std::string& ns, const std::string& name, bool ready, const std::string& capi = "v1beta2") {
    json c = {{"apiVersion", "cluster.x-k8s.io/" + capi}, {"kind", "Cluster"}, {"metadata", {{"name", name}, {"namespace", ns}}}};
    json patch = {{"status",
                   {{"conditions",
                     {{{"type", capi == "v1beta1" ? "Ready" : "ControlPlaneMachinesReady"},
                       {"status", ready ? "True" : "False"},
                       {"lastTransitionTime", "2026-01-01T00:00:00Z"}}}}}}};
    absl::Status st = supervisor_->PatchStatus(Bg(), &c, kube::PatchType::kMerge, patch.dump());
    EXPECT_TRUE(st.ok()) << st;
  }
  void Patch(const std::string& apiVersion, const std::string& kind, const std::string& ns, const std::string& name,
             const json& patch) {
    json o = {{"apiVersion", apiVersion}, {"kind", kind}, {"metadata", {{"name", name}, {"namespace", ns}}}};
    absl::Status st = supervisor_->Patch(Bg(), &o, kube::PatchType::kMerge, patch.dump());
    EXPECT_TRUE(st.ok()) << st;
  }
  void Delete(const std::string& apiVersion, const std::string& kind, const std::string& ns, const std::string& name) {
    json o = {{"apiVersion", apiVersion}, {"kind", kind}, {"metadata", {{"name", name}, {"namespace", ns}}}};
    absl::Status st = supervisor_->Delete(Bg(), o);
    EXPECT_TRUE(st.ok()) << st;
  }

  // The controller's ConfigMap (hostname from the simulator plus `extra`) and Secret.
  void Configure(json extra = json::object()) {
    json data = {{"hostname", Trim(ReadFile(dir_ / "service/host"))}};
    data.update(extra);
    json cm = {{"apiVersion", "v1"},
               {"kind", "ConfigMap"},
               {"metadata", {{"name", "auto-attach-config"}, {"namespace", kPodNamespace}}},
               {"data", data}};
    absl::Status st = supervisor_->Create(Bg(), &cm);
    if (kube::IsAlreadyExists(st)) {
      Patch("v1", "ConfigMap", kPodNamespace, "auto-attach-config", {{"data", data}});
    } else {
      EXPECT_TRUE(st.ok()) << st;
    }
    json secret = {{"apiVersion", "v1"},
                   {"kind", "Secret"},
                   {"metadata", {{"name", "auto-attach-secret"}, {"namespace", kPodNamespace}}},
                   {"data",
                    {{"caCert", net::Base64Encode(ReadFile(dir_ / "service/ca.pem"))},
                     {"refreshToken", net::Base64Encode(Trim(ReadFile(dir_ / "service/refresh-token")))}}}};
    json secretData = secret["data"];
    st = supervisor_->Create(Bg(), &secret);
    if (kube::IsAlreadyExists(st)) {
      // The manager makes it empty when it starts first.
      Patch("v1", "Secret", kPodNamespace, "auto-attach-secret", {{"data", secretData}});
    } else {
      EXPECT_TRUE(st.ok()) << st;
    }
  }

  // kapp-controller on workload cluster wc-<index>, through the world's control endpoint.
  void Kapp(int index, const json& settings) {
    fs::path body = dir_ / ("kapp-" + std::to_string(index) + ".json");
    std::ofstream(body) << settings.dump();
    std::string cmd = "kubectl --kubeconfig " + (dir_ / ("wc-" + std::to_string(index) + ".kubeconfig")).string() +
                      " create --raw /clusters/wc-" + std::to_string(index) + "/sim/v1/kapp-controller -f " +
                      body.string() + " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // An object on workload cluster wc-<index>, or null.
  json WorkloadObject(int index, const std::string& apiVersion, const std::string& kind, const std::string& ns,
                      const std::string& name) {
    json o = {{"apiVersion", apiVersion}, {"kind", kind}};
    if (!Workload(index).Get(Bg(), {ns, name}, &o).ok()) return nullptr;
    return o;
  }

  // ---- the service's admin surface ----

  absl::StatusOr<json> Admin(const std::string& method, const std::string& path, const json& body = nullptr) {
    std::string host = Trim(ReadFile(dir_ / "service/host"));
    ASSIGN_OR_RETURN(auto req, net::Request::New(method, "https://" + host + path, body.is_null() ? "" : body.dump()));
    req.header.Set("X-Sim-Admin-Token", adminToken_);
    if (!body.is_null()) req.header.Set("Content-Type", "application/json");
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    auto res = service_->DoAndRead(ctx, std::move(req));
    cancel();
    if (!res.ok()) return res.status();
    if (res->status_code / 100 != 2) return base::Errorf("{} {}: {} {}", method, path, res->status, res->body);
    if (res->body.empty()) return json(nullptr);
    auto j = json::parse(res->body, nullptr, false);
    if (j.is_discarded()) return base::Errorf("{} {}: not JSON: {}", method, path, res->body);
    return j;
  }
  void MustAdmin(const std::string& method, const std::string& path, const json& body = nullptr) {
    auto r = Admin(method, path, body);
    ASSERT_TRUE(r.ok()) << r.status();
  }
  json Records() {
    auto r = Admin("GET", "/_sim/records");
    EXPECT_TRUE(r.ok()) << r.status();
    if (!r.ok()) return json::array();
    if (r->is_object() && r->contains("records")) return (*r)["records"];
    return *r;
  }
  // The record of one cluster, or null.
  json Record(const std::string& ns, const std::string& name) {
    for (const auto& rec : Records()) {
      const json& fn = rec.contains("cluster") ? rec["cluster"]["fullName"] : rec.value("fullName", json::object());
      if (fn.value("name", "") == name && fn.value("supervisorNamespace", "") == ns)
        return rec.contains("cluster") ? rec["cluster"] : rec;
    }
    return nullptr;
  }
  static std::string Phase(const json& rec) {
    if (!rec.is_object() || !rec.contains("status") || !rec["status"].is_object()) return "";
    return rec["status"].value("phase", "");
  }
  json Events() {
    auto r = Admin("GET", "/_sim/events");
    EXPECT_TRUE(r.ok()) << r.status();
    return r.ok() ? *r : json::array();
  }

  // ---- the manager ----

  // deploy/ rendered by kubectl's own kustomize, changed by `edit`, and applied by the supervisor's
  // admin as an operator would (the Deployment is stored, never run); the manager then reaches the
  // supervisor with a token of deploy/'s ServiceAccount, which must live in kPodNamespace.
  static absl::StatusOr<std::vector<json>> RenderDeploy() {
    if (std::string(AA_DEPLOY_DIR).empty()) return base::Error("this test target does not define AA_DEPLOY_DIR");
    ASSIGN_OR_RETURN(auto docs, kube::YamlToJsonDocuments(Run(std::string("kubectl kustomize ") + AA_DEPLOY_DIR)));
    std::vector<json> objects;
    for (auto& d : docs)
      if (d.is_object()) objects.push_back(std::move(d));
    if (objects.empty()) return base::Errorf("kubectl kustomize {} rendered nothing", AA_DEPLOY_DIR);
    return objects;
  }
  void ApplyDeploy(const std::function<void(std::vector<json>&)>& edit) {
    auto rendered = RenderDeploy();
    ASSERT_TRUE(rendered.ok()) << rendered.status();
    std::vector<json>& objects = *rendered;
    if (edit) edit(objects);
    std::string account;
    for (auto& obj : objects) {
      if (obj.value("kind", "") == "ServiceAccount") {
        ASSERT_EQ(obj["metadata"].value("namespace", ""), kPodNamespace) << "the manager's namespace is deploy/'s";
        account = obj["metadata"].value("name", "");
      }
      absl::Status st = supervisor_->Create(Bg(), &obj);
      ASSERT_TRUE(st.ok()) << obj.value("kind", "") << " " << obj["metadata"].value("name", "") << ": " << st;
    }
    ASSERT_FALSE(account.empty()) << "deploy/ has no ServiceAccount";
    managerToken_ = TokenFor(std::string(kPodNamespace) + "/" + account);
    ASSERT_FALSE(managerToken_.empty());
    managerKubeconfig_ = KubeconfigFor(account, managerToken_, "manager.kubeconfig");
  }
  // A service account's token for `account` ("namespace/name"), as the world's authority signs it.
  std::string TokenFor(const std::string& account) {
    return Run(std::string(ATTACH_SIM_BIN) + " token --dir " + dir_.string() + " --service-account " + account);
  }
  // A kubeconfig (mode 0600, in the world's folder as `file`) for the supervisor as the admin's
  // names it, with `token` as the user's credential.
  fs::path KubeconfigFor(const std::string& user, const std::string& token, const std::string& file) {
    auto admin = kube::YamlToJson(ReadFile(dir_ / "supervisor.kubeconfig"));
    EXPECT_TRUE(admin.ok()) << admin.status();
    if (!admin.ok()) return {};
    std::string current = admin->value("current-context", "");
    std::string cluster;
    for (const auto& c : (*admin)["contexts"])
      if (c.value("name", "") == current) cluster = c["context"].value("cluster", "");
    json clusters = json::array();
    for (const auto& c : (*admin)["clusters"])
      if (c.value("name", "") == cluster) clusters.push_back(c);
    EXPECT_EQ(clusters.size(), 1u) << "no cluster for context " << current;
    json kubeconfig = {{"apiVersion", "v1"},
                       {"kind", "Config"},
                       {"clusters", clusters},
                       {"users", json::array({{{"name", user}, {"user", {{"token", token}}}}})},
                       {"contexts", json::array({{{"name", user}, {"context", {{"cluster", cluster}, {"user", user}}}}})},
                       {"current-context", user}};
    fs::path path = dir_ / file;
    {
      std::ofstream out(path);
      out << kubeconfig.dump();
    }
    ::chmod(path.c_str(), 0600);
    return path;
  }
  // The bearer token the manager runs with ("" when it runs as the supervisor's admin).
  const std::string& ManagerToken() const { return managerToken_; }

  testutil::Subprocess& StartManager(const std::string& timeScale, std::vector<std::string> args = {}) {
    fs::path kubeconfig = managerKubeconfig_.empty() ? dir_ / "supervisor.kubeconfig" : managerKubeconfig_;
    managers_.push_back(std::make_unique<testutil::Subprocess>(
        MANAGER_BIN, args,
        std::map<std::string, std::string>{{"KUBECONFIG", kubeconfig.string()},
                                           {"POD_NAMESPACE", kPodNamespace},
                                           {"AA_TIME_SCALE", timeScale}}));
    return *managers_.back();
  }

  // A manager started through a launcher (`via[0]` run with the rest of `via`, then the manager's
  // path and `args`), e.g. one that gives it a network namespace of its own; `env` adds to its
  // environment.
  testutil::Subprocess& StartManagerVia(const std::vector<std::string>& via, const std::string& timeScale,
                                        std::vector<std::string> args = {},
                                        const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> all(via.begin() + 1, via.end());
    all.push_back(MANAGER_BIN);
    all.insert(all.end(), args.begin(), args.end());
    std::map<std::string, std::string> environment{{"KUBECONFIG", (dir_ / "supervisor.kubeconfig").string()},
                                                   {"POD_NAMESPACE", kPodNamespace},
                                                   {"AA_TIME_SCALE", timeScale}};
    environment.insert(env.begin(), env.end());
    managers_.push_back(std::make_unique<testutil::Subprocess>(via.at(0), all, environment));
    return *managers_.back();
  }

  // Polls `cond` until it holds or `limit` passes, reading the children's output meanwhile.
  bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      Pump();
      if (cond()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
  void Pump() {
    if (sim_) sim_->Pump();
    for (auto& m : managers_) m->Pump();
  }
  // Every manager log line so far.
  std::string ManagerLogs() {
    Pump();
    std::string all;
    for (auto& m : managers_) all += m->err();
    return all;
  }
  std::vector<json> Lines(const std::string& msg) {
    Pump();
    std::vector<json> out;
    for (auto& m : managers_)
      for (auto& l : m->JsonLines())
        if (l.value("msg", "") == msg) out.push_back(l);
    return out;
  }
  std::string SimLogs() {
    Pump();
    return simLogsBefore_ + (sim_ ? sim_->err() : "");
  }

  // Standard output of a shell command (its standard error discarded), trailing newlines trimmed.
  static std::string Run(const std::string& command) {
    std::string out;
    if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return Trim(out);
  }
  // "<status> <body>" of a curl request (its arguments as given, e.g. "-k URL").
  std::string Curl(const std::string& args) {
    std::string body = (dir_ / "curl.body").string();
    std::string code = Run("curl -s -o " + body + " -w '%{http_code}' " + args);
    return code + " " + Trim(ReadFile(body));
  }

  // ---- for fault cases: the processes, their resources, and what must hold after every fault ----

  testutil::Subprocess& Manager(size_t i = 0) { return *managers_.at(i); }
  pid_t SimPid() const { return sim_ ? sim_->pid() : -1; }

  // Entries of /proc/PID/<what> ("fd": open descriptors, "task": threads); -1 when unreadable.
  static int ProcEntries(pid_t pid, const char* what) {
    std::string path = "/proc/" + std::to_string(pid) + "/" + what;
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
  }
  struct Resources {
    int fds = -1;
    int threads = -1;
  };
  Resources ManagerResources(size_t i = 0) {
    pid_t pid = Manager(i).pid();
    return {ProcEntries(pid, "fd"), ProcEntries(pid, "task")};
  }

  // Every secret the world hands out or that the service issued and a log could leak: the service's
  // refresh and admin tokens, the workload clusters' bearer tokens, and the shapes of the access
  // tokens the service issues (returned as regular expressions in `patterns`).
  std::vector<std::string> Secrets() const {
    std::vector<std::string> out;
    for (const char* f : {"service/refresh-token", "service/admin-token"}) {
      std::string t = Trim(ReadFile(dir_ / f));
      if (!t.empty()) out.push_back(t);
    }
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name.rfind("wc-", 0) != 0 || e.path().extension() != ".kubeconfig") continue;
      std::istringstream in(ReadFile(e.path()));
      for (std::string line; std::getline(in, line);) {
        auto at = line.find("token:");
        if (at == std::string::npos) continue;
        std::string t = line.substr(at + 6);
        t.erase(0, t.find_first_not_of(" \t\"'"));
        while (!t.empty() && (t.back() == '"' || t.back() == '\'' || t.back() == ' ')) t.pop_back();
        if (t.size() >= 8) out.push_back(t);
      }
    }
    return out;
  }
  // The first secret found in `text`, or "".
  std::string FindSecret(const std::string& text) const {
    for (const auto& s : Secrets())
      if (text.find(s) != std::string::npos) return s.substr(0, 6) + "...";
    // Issued access tokens: a kind prefix and a long run of hex digits.
    for (const char* prefix : {"prv-", "org-", "agt-"}) {
      for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        size_t n = 0;
        while (at + 4 + n < text.size() && std::isxdigit(static_cast<unsigned char>(text[at + 4 + n]))) ++n;
        if (n >= 32) return text.substr(at, 6) + "...";
      }
    }
    for (const char* shape : {"BEGIN PRIVATE KEY", "BEGIN RSA PRIVATE KEY", "BEGIN EC PRIVATE KEY", "client-key-data"})
      if (text.find(shape) != std::string::npos) return shape;
    return "";
  }

  // The service's request log (/_sim/requests): endpoint, method, target, headers, body, atMs.
  json Requests() {
    auto r = Admin("GET", "/_sim/requests");
    EXPECT_TRUE(r.ok()) << r.status();
    return r.ok() && r->is_array() ? *r : json::array();
  }
  // The cluster a service request is about: the name in its path or in its body.
  static std::string RequestCluster(const json& req) {
    std::string target = req.value("target", "");
    for (const char* prefix : {"/kelmar/v1alpha1/clusters:reattach/", "/kelmar/v1alpha1/clusters/"}) {
      if (target.rfind(prefix, 0) == 0) {
        std::string rest = target.substr(std::string_view(prefix).size());
        return rest.substr(0, rest.find_first_of("?/"));
      }
    }
    auto body = json::parse(req.value("body", ""), nullptr, false);
    if (body.is_object()) {
      const json& c = body.contains("cluster") ? body["cluster"] : body;
      if (c.is_object() && c.contains("fullName") && c["fullName"].is_object()) return c["fullName"].value("name", "");
    }
    return "";
  }
  // Writes (create, delete, re-attach) the service received per cluster, at or after `sinceMs`.
  std::map<std::string, int> WritesByCluster(int64_t sinceMs = 0) {
    std::map<std::string, int> out;
    for (const auto& req : Requests()) {
      std::string e = req.value("endpoint", "");
      if (e != "create-cluster" && e != "delete-cluster" && e != "reattach") continue;
      if (req.value("atMs", int64_t{0}) < sinceMs) continue;
      ++out[RequestCluster(req)];
    }
    return out;
  }
  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // What must hold once a fault has cleared.
  struct Invariants {
    struct Eligible {
      std::string ns, name;
      std::string phase = "READY";
    };
    std::vector<Eligible> eligible;                                // exactly one record each, in `phase`
    std::vector<std::pair<std::string, std::string>> ineligible;   // no record
    std::vector<int> detached;                                     // workload clusters left without agent objects
    std::optional<Resources> baseline;                             // the manager's level before the fault
    int fdSlack = 8;
    int threadSlack = 4;
    std::chrono::milliseconds limit{60000};
  };
  // Checks every invariant, waiting up to `limit` for those that settle (phases, clean-up,
  // descriptors and threads); failures are reported as test failures.
  void CheckInvariants(const Invariants& inv) {
    auto recordsOf = [&](const std::string& ns, const std::string& name) {
      int n = 0;
      std::string phase;
      for (const auto& rec : Records()) {
        const json& c = rec.contains("cluster") ? rec["cluster"] : rec;
        const json& fn = c.value("fullName", json::object());
        if (fn.value("name", "") == name && fn.value("supervisorNamespace", "") == ns) {
          ++n;
          phase = Phase(c);
        }
      }
      return std::make_pair(n, phase);
    };
    for (const auto& e : inv.eligible) {
      bool ok = WaitFor([&] { return recordsOf(e.ns, e.name) == std::make_pair(1, e.phase); }, inv.limit);
      auto [n, phase] = recordsOf(e.ns, e.name);
      EXPECT_TRUE(ok) << e.ns << "/" << e.name << ": " << n << " record(s), phase " << phase << ", want one "
                      << e.phase << "\nthe manager's last words:\n" << Tail(ManagerLogs(), 3000);
    }
    for (const auto& [ns, name] : inv.ineligible) {
      bool ok = WaitFor([&, &ns = ns, &name = name] { return recordsOf(ns, name).first == 0; }, inv.limit);
      EXPECT_TRUE(ok) << ns << "/" << name << " is not eligible but has a record";
    }
    for (int wc : inv.detached) {
      auto clean = [&] {
        if (!WorkloadObject(wc, "v1", "Namespace", "", "zandor-system-kelmar").is_null()) return false;
        json agents = {{"apiVersion", "clusters.kelmar.pellion.com/v1alpha1"}, {"kind", "AgentList"}};
        absl::Status st = Workload(wc).List(Bg(), &agents);
        return !st.ok() ? kube::IsNotFound(st) : agents.value("items", json::array()).empty();
      };
      EXPECT_TRUE(WaitFor(clean, inv.limit)) << "agent objects left on detached workload cluster wc-" << wc;
    }
    std::string leak = FindSecret(ManagerLogs());
    EXPECT_EQ(leak, "") << "a secret in the manager's log";
    leak = FindSecret(SimLogs());
    EXPECT_EQ(leak, "") << "a secret in the world's log";
    if (inv.baseline && !managers_.empty() && !managers_.back()->Exited()) {
      Resources now;
      bool settled = WaitFor(
          [&] {
            now = ManagerResources(managers_.size() - 1);
            return now.fds >= 0 && now.fds <= inv.baseline->fds + inv.fdSlack &&
                   now.threads <= inv.baseline->threads + inv.threadSlack;
          },
          inv.limit);
      EXPECT_TRUE(settled) << "manager descriptors " << now.fds << " (before the fault " << inv.baseline->fds
                           << "), threads " << now.threads << " (before " << inv.baseline->threads << ")";
    }
  }

  static std::string Tail(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }
  static base::Context Bg() { return base::Context::Background(); }
  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
  }

 private:
  fs::path dir_;
  std::unique_ptr<testutil::Subprocess> sim_;
  std::vector<std::string> simArgs_;
  WorldOptions options_;
  std::string simLogsBefore_;  // what attach-sim runs before a restart wrote
  std::unique_ptr<kube::Client> supervisor_;
  std::unique_ptr<net::Client> service_;
  std::string adminToken_;
  fs::path managerKubeconfig_;  // empty: the supervisor's admin kubeconfig
  std::string managerToken_;
  std::vector<std::unique_ptr<testutil::Subprocess>> managers_;
};

}  // namespace e2e

#endif  // TEST_E2E_WORLD_H_
