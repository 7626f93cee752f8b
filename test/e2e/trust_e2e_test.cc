// The controller's edges, end to end: what a tenant who writes one Secret, an operator who
// mistypes the configuration, or anyone who reaches a port can make the real manager do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test/e2e/world.h"
#include "test/util/file_opens.h"

namespace e2e {
namespace {

// 30 s requeue -> 150 ms, 15 min resync -> 4.5 s, 60 s poll -> 300 ms.
constexpr char kTimeScale[] = "0.005";

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A TCP listener on 127.0.0.1 that counts the connections it is offered and closes them.
class CountingListener {
 public:
  CountingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 64);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++accepted_;
          close(c);
        }
      }
    });
  }
  ~CountingListener() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class TrustE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { world_ = std::make_unique<World>(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
  void TearDown() override { world_.reset(); }
  World& w() { return *world_; }

  std::string Phase(const std::string& ns, const std::string& name) { return World::Phase(w().Record(ns, name)); }
  bool WaitPhase(const std::string& ns, const std::string& name, const std::string& phase,
                 std::chrono::milliseconds limit = 30s) {
    return w().WaitFor([&] { return Phase(ns, name) == phase; }, limit);
  }

  // A ready Cluster whose kubeconfig Secret holds `kubeconfig`, as a tenant of `ns` may write it.
  void TenantCluster(const std::string& ns, const std::string& name, const std::string& kubeconfig) {
    w().Create({{"apiVersion", "v1"},
                {"kind", "Secret"},
                {"metadata", {{"name", name + "-kubeconfig"}, {"namespace", ns}}},
                {"data", {{"value", net::Base64Encode(kubeconfig)}}}});
    w().Create({{"apiVersion", "cluster.x-k8s.io/v1beta2"},
                {"kind", "Cluster"},
                {"metadata", {{"name", name}, {"namespace", ns}, {"finalizers", {"cluster.cluster.x-k8s.io"}}}}});
    w().SetReady(ns, name, true);
  }

  std::unique_ptr<World> world_;
};

// A kubeconfig Secret is written by whoever controls its namespace. One that names a file (the
// manager's own service-account token, say) and a server of the writer's choosing must make the
// manager neither open that file nor connect anywhere; the other clusters attach as usual.
TEST_F(TrustE2ETest, KubeconfigSecretsNeverMakeTheManagerOpenAFile) {
  w().Start({.workloadClusters = 1});
  w().Namespace("team-a", "org-1", "project-1");
  w().Cluster("team-a", "c0", 0, /*ready=*/true);

  CountingListener attacker;
  const std::string canary = (w().dir() / "sa-token").string();
  {
    std::ofstream(canary) << "canary-service-account-token\n";
  }
  testutil::FileOpens opens(canary);
  ASSERT_TRUE(opens.watching());
  const std::string pem = net::Base64Encode("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  auto doc = [&](const std::string& cluster, const std::string& user) {
    return "apiVersion: v1\nkind: Config\ncurrent-context: c\n"
           "clusters:\n- name: k\n  cluster:\n    server: https://127.0.0.1:" + std::to_string(attacker.port()) + "\n" +
           cluster + "users:\n- name: u\n  user:\n" + user + "contexts:\n- name: c\n  context: {cluster: k, user: u}\n";
  };
  struct Case {
    std::string cluster, field, kubeconfig;
  } cases[] = {
      {"t-token", "tokenFile", doc("    insecure-skip-tls-verify: true\n", "    tokenFile: " + canary + "\n")},
      {"t-ca", "certificate-authority", doc("    certificate-authority: " + canary + "\n", "    token: t\n")},
      {"t-cert", "client-certificate",
       doc("    insecure-skip-tls-verify: true\n", "    client-certificate: " + canary + "\n    client-key-data: " + pem + "\n")},
      {"t-key", "client-key",
       doc("    insecure-skip-tls-verify: true\n", "    client-certificate-data: " + pem + "\n    client-key: " + canary + "\n")},
  };
  for (const auto& c : cases) TenantCluster("team-a", c.cluster, c.kubeconfig);
  w().Configure();
  w().StartManager(kTimeScale);

  ASSERT_TRUE(WaitPhase("team-a", "c0", "READY")) << w().ManagerLogs();
  // Each refused Secret is tried again and again (the framework's back-off), never with success.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cluster);
    EXPECT_TRUE(w().WaitFor([&] { return Count(w().ManagerLogs(), "names a file in " + c.field + ";") >= 2; }, 20s))
        << w().ManagerLogs().substr(0, 4000);
    EXPECT_TRUE(w().Record("team-a", c.cluster).is_null()) << "a cluster it cannot reach is not registered";
  }
  EXPECT_EQ(attacker.accepted(), 0) << "the manager connected to the server a tenant named";
  EXPECT_EQ(opens.Count(), 0) << "the manager opened the file a tenant named";
  std::string logs = w().ManagerLogs();
  EXPECT_EQ(logs.find(canary), std::string::npos) << "the path stays out of the log";
  EXPECT_EQ(logs.find("canary-service-account-token"), std::string::npos);
}

// The service is always reached on 443: a host name with a port is refused before it reaches
// the context (retried with back-off, nothing triggered, nothing sent); the plain name works.
TEST_F(TrustE2ETest, AHostNameWithAPortIsRefusedAndNothingIsTriggered) {
  w().Start({.workloadClusters = 1});
  w().Namespace("team-a", "org-1", "project-1");
  w().Cluster("team-a", "c0", 0, /*ready=*/true);
  const std::string host = World::Trim(ReadFile(w().dir() / "service/host"));
  w().Configure({{"hostname", host + ":443"}});
  w().StartManager(kTimeScale);

  const std::string refused = "invalid hostname: a port is not allowed, the service is always reached on port 443";
  ASSERT_TRUE(w().WaitFor([&] { return Count(w().ManagerLogs(), refused) >= 3; }, 20s)) << w().ManagerLogs();
  std::string logs = w().ManagerLogs();
  EXPECT_EQ(Count(logs, "hostname has changed"), 0);
  EXPECT_EQ(Count(logs, "send event to trigger cluster controller"), 0);
  EXPECT_TRUE(w().Requests().empty()) << "nothing reached the service: " << w().Requests().dump().substr(0, 500);

  w().Patch("v1", "ConfigMap", World::kPodNamespace, "auto-attach-config", {{"data", {{"hostname", host}}}});
  EXPECT_TRUE(WaitPhase("team-a", "c0", "READY")) << w().ManagerLogs();
}

// Opens `count` connections to 127.0.0.1:`port` that say nothing, and holds them until it ends:
// more than the server may keep, so it closes the older ones as newer ones come.
class IdleFlood {
 public:
  IdleFlood(int port, int count) {
    for (int i = 0; i < count; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // EINPROGRESS: completes on its own
      fds_.push_back(fd);
    }
  }
  ~IdleFlood() {
    for (int fd : fds_) close(fd);
  }
  size_t opened() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// With a hard descriptor limit of 128, idle floods on the metrics and probe ports never make
// /healthz fail (a kubelet would restart the pod) nor make the manager's own calls fail.
TEST_F(TrustE2ETest, IdleFloodsUnderALowDescriptorLimitNeitherFailProbesNorStarveCalls) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 2048) GTEST_SKIP() << "the flood needs 2048 descriptors";
  lim.rlim_cur = 2048;  // the flood's own sockets
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);

  w().Start({.workloadClusters = 2});
  w().Namespace("team-a", "org-1", "project-1");
  w().Cluster("team-a", "c0", 0, /*ready=*/true);
  w().Configure();
  // The soft limit starts lower still: the manager raises it to the hard one itself.
  w().StartManagerVia({"/usr/bin/prlimit", "--nofile=64:128", "--"}, kTimeScale);
  ASSERT_TRUE(w().WaitFor([&] { return !w().Lines("connection caps from the open-file limit").empty(); }, 10s))
      << w().ManagerLogs();
  json caps = w().Lines("connection caps from the open-file limit").front();
  EXPECT_EQ(caps.value("openFileLimit", 0), 128) << caps.dump();
  EXPECT_EQ(w().Lines("raised the open-file limit").size(), 1u);
  ASSERT_TRUE(w().WaitFor([&] { return w().Curl("-m 2 http://127.0.0.1:8081/healthz") == "200 ok"; }, 10s));
  ASSERT_TRUE(WaitPhase("team-a", "c0", "READY")) << w().ManagerLogs();

  {
    IdleFlood metricsFlood(8443, 400), probeFlood(8081, 400);
    ASSERT_EQ(metricsFlood.opened() + probeFlood.opened(), 800u);
    // A new cluster is attached during the flood: supervisor, service and workload calls alike.
    w().Cluster("team-a", "c1", 1, /*ready=*/true);
    int probes = 0, healthy = 0;
    bool attached = false;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end && (probes < 10 || !attached)) {
      if (probes < 10) {
        ++probes;
        std::string got = World::Run("curl -s -m 2 -w ' %{http_code} %{errormsg}' http://127.0.0.1:8081/healthz");
        healthy += got == "ok 200";
        EXPECT_EQ(got, "ok 200") << "probe " << probes;
      }
      attached = attached || Phase("team-a", "c1") == "READY";
      w().Pump();
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(healthy, 10);
    EXPECT_TRUE(attached) << w().ManagerLogs().substr(0, 4000);
  }
  std::string logs = w().ManagerLogs();
  EXPECT_EQ(logs.find("Too many open files"), std::string::npos) << logs.substr(0, 4000);
  EXPECT_EQ(logs.find("Accept error"), std::string::npos);
}

}  // namespace
}  // namespace e2e
