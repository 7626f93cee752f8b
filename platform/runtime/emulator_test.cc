// The framework against the API server emulator over real TLS: informers through watch loss and
// history loss, leader election between two managers, and the guarded metrics endpoint.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/base/mutex.h"
#include "platform/base/status.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/net/certs.h"
#include "platform/net/conn.h"
#include "platform/net/http_client.h"
#include "platform/net/testing_util.h"
#include "platform/runtime/cache.h"
#include "platform/runtime/event_recorder.h"
#include "platform/runtime/leader.h"
#include "platform/runtime/manager.h"
#include "sim/world.h"
#include "sim/cluster.h"
#include "test/util/logs.h"
#include "test/util/wait.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class EmulatorTest : public ::testing::Test {
 protected:
  void StartWorld(size_t history = 10000) {
    sim::WorldOptions o;
    o.watch_history = history;
    auto world = sim::World::Start(o);
    ASSERT_TRUE(world.ok()) << world.status();
    world_ = std::move(*world);
    auto cfg = kube::RestConfigFromKubeconfigBytes(world_->SupervisorKubeconfig());
    ASSERT_TRUE(cfg.ok()) << cfg.status();
    config_ = *cfg;
    auto client = kube::Client::New(config_);
    ASSERT_TRUE(client.ok()) << client.status();
    client_ = std::make_unique<kube::Client>(*client);
    ASSERT_TRUE(world_->Supervisor().Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "ns"}}}}).ok());
  }

  json ConfigMap(const std::string& name) {
    return {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}, {"namespace", "ns"}}}, {"data", {{"k", "v"}}}};
  }

  // Polls until pred holds or 10 s pass.
  static bool Eventually(const std::function<bool()>& pred) { return testutil::WaitUntil(pred, 10s); }

  // GET /metrics on "host:port" over a new connection, with a bearer token unless empty:
  // the status and body, or 0 and the error.
  static std::pair<int, std::string> MetricsGet(const std::string& host_port, const std::string& token) {
    net::TransportOptions to;
    to.tls.insecure_skip_verify = true;  // the self-signed fallback certificate
    auto transport = net::Transport::New(to);
    if (!transport.ok()) return {0, std::string(base::Message(transport.status()))};
    net::Client http(*transport);
    auto req = net::Request::New("GET", "https://" + host_port + "/metrics");
    if (!req.ok()) return {0, std::string(base::Message(req.status()))};
    if (!token.empty()) req->header.Set("Authorization", "Bearer " + token);
    auto resp = http.DoAndRead(base::Context::Background(), *req);
    if (!resp.ok()) return {0, std::string(base::Message(resp.status()))};
    return {resp->status_code, resp->body};
  }
  static std::pair<int, std::string> MetricsGet(uint16_t port, const std::string& token) {
    return MetricsGet("127.0.0.1:" + std::to_string(port), token);
  }

  std::unique_ptr<sim::World> world_;
  kube::RestConfig config_;
  std::unique_ptr<kube::Client> client_;
};

CacheOptions FastCache() {
  CacheOptions o;
  o.informer.initial_backoff = 10ms;
  o.informer.max_backoff = 100ms;
  return o;
}

TEST_F(EmulatorTest, InformerRecoversFromDroppedWatchesAndRelistsAfterHistoryLoss) {
  StartWorld(/*history=*/5);
  auto& sup = world_->Supervisor();
  ASSERT_TRUE(sup.Create(ConfigMap("keep")).ok());
  ASSERT_TRUE(sup.Create(ConfigMap("doomed")).ok());

  testutil::LogCapture logs;
  CacheOptions options = FastCache();
  options.logger = logs.logger();
  Cache cache(*client_, options);
  const kube::GroupVersionKind cm{"", "v1", "ConfigMap"};
  auto informer = cache.GetInformer(base::Context::Background(), cm);
  ASSERT_TRUE(informer.ok()) << informer.status();
  std::mutex mu;
  std::vector<std::string> events;
  (*informer)->AddHandler(InformerHandler{
      [&](const CreateEvent& e) {
        std::lock_guard l(mu);
        events.push_back("add " + RequestFor(*e.object).name);
      },
      nullptr,
      [&](const DeleteEvent& e) {
        std::lock_guard l(mu);
        events.push_back("delete " + RequestFor(*e.object).name);
      }});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread runner([&, c = ctx] { cache.Start(c); });
  ASSERT_TRUE(cache.WaitForCacheSync(ctx));

  // Watches cut by the server: the informer watches again and sees later changes.
  sup.DropWatches();
  ASSERT_TRUE(sup.Create(ConfigMap("after-drop")).ok());
  EXPECT_TRUE(Eventually([&] { return (*informer)->Get("ns", "after-drop") != nullptr; }));

  // History loss: while no watch is open, more changes than the server keeps. The informer's
  // resume point is then too old (410), so it lists again and must still report the delete.
  sup.FailNext("configmaps", 3, 503);  // keep it away while the history rolls over
  sup.DropWatches();
  ASSERT_TRUE(sup.Delete("v1", "ConfigMap", "ns", "doomed").ok());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(sup.Create(ConfigMap("filler-" + std::to_string(i))).ok());
  EXPECT_TRUE(Eventually([&] { return (*informer)->Get("ns", "doomed") == nullptr && (*informer)->Get("ns", "filler-9"); }));
  // Handlers hear of a change just after the store holds it.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return std::find(events.begin(), events.end(), "delete doomed") != events.end();
  }));
  auto listed = cache.List(ctx, cm, {.namespace_ = "ns"});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 12u);  // keep, after-drop and ten fillers
  auto missing = cache.Get(ctx, cm, "ns", "doomed");
  EXPECT_EQ(base::GetKubeStatus(missing.status())->code, 404);
  cancel();
  runner.join();
  // The refused requests were logged, each line naming its kind once.
  int failures = 0;
  for (const auto& line : logs.Lines()) {
    SCOPED_TRACE(line);
    size_t first = line.find(R"("kind":"ConfigMap")");
    if (first == std::string::npos) continue;
    failures += line.find("failed to") != std::string::npos;
    EXPECT_EQ(line.find(R"("kind":)", first + 1), std::string::npos);
  }
  EXPECT_GE(failures, 1);
}

// Keys are what List would return, namespace and selectors applied, for namespaced and
// cluster-scoped kinds alike.
TEST_F(EmulatorTest, CacheListKeysSelectsAsListDoes) {
  StartWorld();
  auto& sup = world_->Supervisor();
  auto labelled = [&](const std::string& ns, const std::string& name, const std::string& tier) {
    json o = ConfigMap(name);
    o["metadata"]["namespace"] = ns;
    if (!tier.empty()) o["metadata"]["labels"] = {{"tier", tier}};
    return o;
  };
  ASSERT_TRUE(sup.Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "other"}}}}).ok());
  ASSERT_TRUE(sup.Create(labelled("ns", "a", "web")).ok());
  ASSERT_TRUE(sup.Create(labelled("ns", "b", "db")).ok());
  ASSERT_TRUE(sup.Create(labelled("other", "a", "web")).ok());
  ASSERT_TRUE(sup.Create(labelled("other", "c", "")).ok());

  Cache cache(*client_, FastCache());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread runner([&, c = ctx] { cache.Start(c); });
  const kube::GroupVersionKind cm{"", "v1", "ConfigMap"}, namespaces{"", "v1", "Namespace"};
  struct Case {
    kube::GroupVersionKind gvk;
    CacheListOptions options;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {cm, {}, {"ns/a", "ns/b", "other/a", "other/c"}},
      {cm, {.namespace_ = "other"}, {"other/a", "other/c"}},
      {cm, {.label_selector = "tier=web"}, {"ns/a", "other/a"}},
      {cm, {.namespace_ = "ns", .label_selector = "tier"}, {"ns/a", "ns/b"}},
      {cm, {.field_selector = "metadata.name=a"}, {"ns/a", "other/a"}},
      {cm, {.namespace_ = "none"}, {}},
      {namespaces, {.namespace_ = "ns"}, {"ns", "other"}},  // a namespace means nothing to cluster-scoped kinds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.namespace_ + " " + c.options.label_selector + " " + c.options.field_selector);
    auto keys = cache.ListKeys(ctx, c.gvk, c.options);
    auto objects = cache.List(ctx, c.gvk, c.options);
    ASSERT_TRUE(keys.ok()) << keys.status();
    ASSERT_TRUE(objects.ok()) << objects.status();
    std::vector<std::string> got, listed;
    for (const auto& k : *keys) got.push_back(k.String());
    for (const auto& o : *objects) listed.push_back(RequestFor(*o).String());
    std::sort(got.begin(), got.end());
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> want = c.want;
    if (c.gvk == namespaces) std::erase_if(got, [](const std::string& n) { return n != "ns" && n != "other"; });
    if (c.gvk == namespaces) std::erase_if(listed, [](const std::string& n) { return n != "ns" && n != "other"; });
    EXPECT_EQ(got, want);
    EXPECT_EQ(listed, want);
  }
  EXPECT_FALSE(cache.ListKeys(ctx, cm, {.label_selector = "tier in (web"}).ok());
  cancel();
  runner.join();
}

TEST_F(EmulatorTest, OneLeaderAtATimeAndTakeoverAfterStop) {
  StartWorld();
  // Both replicas on one fake clock: they retry and renew only when the test moves time.
  auto clock = std::make_shared<base::FakeClock>();
  auto make = [&](const std::string& id) {
    ManagerOptions o;
    o.cache = FastCache();
    // A long lease: a takeover within it proves the lease was released on the graceful stop.
    o.leader_election = LeaderElectionConfig{"lock", "ns", id, 60000ms, 800ms, 100ms};
    o.leader_election->clock = clock;
    return std::make_unique<ControllerManager>(*client_, std::move(o));
  };
  // Moves time by one step once every replica has finished its turn and waits for its next one.
  auto step = [&](size_t replicas) {
    clock->Advance(100ms);
    return Eventually([&] { return clock->Sleepers() == replicas; });
  };
  std::atomic<int> leaders{0};
  std::atomic<int> most{0};
  auto track = [&](const base::Context& ctx) {
    int now = ++leaders;
    most = std::max(most.load(), now);
    ctx.Wait();
    --leaders;
    return absl::OkStatus();
  };
  auto a = make("a");
  auto b = make("b");
  a->Add(RunnableFunc(track));
  b->Add(RunnableFunc(track));
  auto [ctx_a, stop_a] = base::Context::WithCancel(base::Context::Background());
  auto [ctx_b, stop_b] = base::Context::WithCancel(base::Context::Background());
  std::thread ta([&, c = ctx_a] { EXPECT_TRUE(a->Start(c).ok()); });
  ASSERT_TRUE(Eventually([&] { return a->IsLeader(); }));
  std::thread tb([&, c = ctx_b] { EXPECT_TRUE(b->Start(c).ok()); });
  ASSERT_TRUE(Eventually([&] { return clock->Sleepers() == 2; }));
  // Many retry periods, well within the lease: b must not take a live lease.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(step(2));
  EXPECT_FALSE(b->IsLeader());
  stop_a();
  ta.join();
  // Released once a's leader-only work ended: b takes over at its next retry, long before the
  // lease would run out.
  auto stopped = clock->SteadyNow();
  for (int i = 0; i < 100 && !b->IsLeader(); ++i) ASSERT_TRUE(step(1));
  EXPECT_TRUE(b->IsLeader());
  EXPECT_LT(clock->SteadyNow() - stopped, 10s);
  stop_b();
  tb.join();
  EXPECT_EQ(most.load(), 1);
  auto lease = world_->Supervisor().Get("coordination.k8s.io/v1", "Lease", "ns", "lock");
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ((*lease)["spec"]["holderIdentity"], "") << "b released it too";
  EXPECT_EQ((*lease)["spec"]["leaseTransitions"], 1);
}

// A holder that stopped renewing (a crashed replica) loses the lease once a lease duration has
// passed since the candidate first saw the record, however old its renewTime reads: that time
// comes from another machine's clock.
TEST_F(EmulatorTest, TakesOverALeaseItsHolderStoppedRenewing) {
  StartWorld();
  ASSERT_TRUE(world_->Supervisor()
                  .Create({{"apiVersion", "coordination.k8s.io/v1"},
                           {"kind", "Lease"},
                           {"metadata", {{"name", "lock"}, {"namespace", "ns"}}},
                           {"spec",
                            {{"holderIdentity", "crashed"},
                             {"leaseDurationSeconds", 60},
                             {"renewTime", "2020-01-01T00:00:00.000000Z"},
                             {"leaseTransitions", 3}}}})
                  .ok());
  auto clock = std::make_shared<base::FakeClock>();
  LeaderElectionConfig config{"lock", "ns", "b", 60000ms, 800ms, 100ms};
  config.clock = clock;
  LeaderElector b(*client_, config, logging::Logger());
  std::atomic<bool> leading{false};
  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  std::thread tb([&, c = ctx] {
    EXPECT_TRUE(b.Run(c, [&](const base::Context& lc) {
                   leading = true;
                   lc.Wait();
                 }).ok());
  });
  ASSERT_TRUE(Eventually([&] { return clock->Sleepers() == 1; }));  // saw the record, waits to retry
  const auto first_seen = clock->SteadyNow();
  while (clock->SteadyNow() - first_seen < 59s) {
    clock->Advance(1s);
    ASSERT_TRUE(Eventually([&] { return clock->Sleepers() == 1; }));
  }
  EXPECT_FALSE(b.IsLeader()) << "a second short of the lease duration";
  for (int i = 0; i < 10 && !b.IsLeader(); ++i) {
    clock->Advance(1s);
    ASSERT_TRUE(Eventually([&] { return clock->Sleepers() == 1; }));
  }
  EXPECT_TRUE(b.IsLeader());
  EXPECT_LE(clock->SteadyNow() - first_seen, 61s);
  EXPECT_TRUE(Eventually([&] { return leading.load(); }));
  auto lease = world_->Supervisor().Get("coordination.k8s.io/v1", "Lease", "ns", "lock");
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ((*lease)["spec"]["holderIdentity"], "b");
  EXPECT_EQ((*lease)["spec"]["leaseTransitions"], 4);
  stop();
  tb.join();
}

// A TCP relay that can cut the network as a partition does: while cut, nothing passes on any
// connection, old or new. Healing lets new connections through, but the ones that lived through
// the cut stay stuck, as a connection waiting out the kernel's retransmission back-off does.
//
// Thread safety: every method is thread-safe. Ownership: owns its listener and connections.
class CuttableRelay {
 public:
  explicit CuttableRelay(std::string upstream) : upstream_(std::move(upstream)) {
    std::tie(ctx_, stop_) = base::Context::WithCancel(base::Context::Background());
    listener_ = *net::Listener::Listen("127.0.0.1:0");
    accept_ = std::thread([this] {
      for (;;) {
        auto down = listener_->Accept(ctx_);
        if (!down.ok()) return;
        auto up = net::DialTcp(ctx_, upstream_);
        if (!up.ok()) continue;
        auto link = std::make_shared<Link>();
        link->down = std::move(*down);
        link->up = std::move(*up);
        base::MutexLock l(&mu_);
        link->stuck = cut_;
        links_.push_back(link);
        ++accepted_;
        threads_.emplace_back([this, link] { Copy(*link, *link->down, *link->up, true); });
        threads_.emplace_back([this, link] { Copy(*link, *link->up, *link->down, false); });
      }
    });
  }
  ~CuttableRelay() {
    stop_();
    listener_->Close();
    accept_.join();
    std::vector<std::thread> threads;
    {
      base::MutexLock l(&mu_);
      for (auto& link : links_) {
        link->down->Close();
        link->up->Close();
      }
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  std::string Address() const { return listener_->Address(); }
  void Cut() {
    base::MutexLock l(&mu_);
    cut_ = true;
    for (auto& link : links_) link->stuck = true;
  }
  void Heal() {
    base::MutexLock l(&mu_);
    cut_ = false;
  }
  int Accepted() const {
    base::MutexLock l(&mu_);
    return accepted_;
  }
  // Requests (bytes from the client side) that met the cut.
  int Held() const {
    base::MutexLock l(&mu_);
    return held_;
  }

 private:
  struct Link {
    net::ConnPtr down, up;
    bool stuck = false;  // guarded by the relay's mu_
  };
  void Copy(Link& link, net::Conn& from, net::Conn& to, bool from_client) {
    char buf[16384];
    for (;;) {
      auto n = from.Read(ctx_, buf, sizeof buf);
      if (!n.ok()) break;
      bool counted = false;
      for (;;) {
        {
          base::MutexLock l(&mu_);
          if (!link.stuck) break;
          if (from_client && !counted) ++held_;
          counted = true;
        }
        if (!ctx_.Sleep(5ms)) return;
      }
      if (!to.Write(ctx_, std::string_view(buf, *n)).ok()) break;
    }
    to.Close();
    from.Close();
  }

  const std::string upstream_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc stop_;
  std::unique_ptr<net::Listener> listener_;
  std::thread accept_;
  mutable base::Mutex mu_;
  bool cut_ ABSL_GUARDED_BY(mu_) = false;
  int accepted_ ABSL_GUARDED_BY(mu_) = 0;
  int held_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<Link>> links_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ ABSL_GUARDED_BY(mu_);
};

// A renewal sent into a partition hangs on its connection; without a bound of its own it would
// hang until the renew deadline and cost the lease although the network came back long before.
// Bounded, it is abandoned with its connection and the next attempt, on a new connection, renews.
TEST_F(EmulatorTest, RenewalStuckOnDeadConnectionIsRetriedOnNewOne) {
  StartWorld();
  const std::string upstream = config_.host.substr(config_.host.find("://") + 3);
  CuttableRelay relay(upstream);
  kube::RestConfig via = config_;
  via.host = "https://" + relay.Address();
  auto client = kube::Client::New(via);
  ASSERT_TRUE(client.ok()) << client.status();
  auto clock = std::make_shared<base::FakeClock>();
  LeaderElectionConfig config{"lock", "ns", "me", 60s, 10s, 1s};
  config.clock = clock;
  config.attempt_timeout = 2s;
  LeaderElector elector(*client, config, logging::Logger());
  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  absl::Status result;
  std::thread runner([&, c = ctx] { result = elector.Run(c, [](const base::Context& lc) { lc.Wait(); }); });
  ASSERT_TRUE(Eventually([&] { return elector.IsLeader() && clock->Sleepers() == 1; }));
  auto renew_time = [&] {
    auto lease = world_->Supervisor().Get("coordination.k8s.io/v1", "Lease", "ns", "lock");
    return lease.ok() ? (*lease)["spec"].value("renewTime", "") : "";
  };
  const std::string before = renew_time();
  const int accepted = relay.Accepted();

  relay.Cut();
  clock->Advance(1s);  // the next renewal goes out into the cut
  ASSERT_TRUE(Eventually([&] { return relay.Held() > 0; }));
  relay.Heal();
  // Each advance ends the attempt in flight; the one after it, on a new connection, renews.
  const auto cut_at = clock->SteadyNow();
  while (renew_time() == before && clock->SteadyNow() - cut_at < config.renew_deadline - 1s) {
    clock->Advance(config.attempt_timeout);
    Eventually([&] { return clock->Sleepers() == 1; });
  }
  EXPECT_NE(renew_time(), before) << "not renewed within the renew deadline";
  EXPECT_TRUE(elector.IsLeader());
  EXPECT_GT(relay.Accepted(), accepted) << "the retry went out on a new connection";
  stop();
  runner.join();
  EXPECT_TRUE(result.ok()) << result;
}

TEST_F(EmulatorTest, MetricsNeedAuthenticationAndAuthorisation) {
  StartWorld();
  auto& sup = world_->Supervisor();
  std::string allowed_token = sup.AddUser("prometheus", {"monitoring"});
  std::string denied_token = sup.AddUser("nosy", {});
  sup.Allow("monitoring", "get", "/metrics");

  ManagerOptions o;
  o.metrics = MetricsServerOptions{.bind_address = "127.0.0.1:0", .cert_dir = "/nonexistent"};
  ControllerManager mgr(*client_, std::move(o));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread runner([&, c = ctx] { EXPECT_TRUE(mgr.Start(c).ok()); });
  ASSERT_TRUE(Eventually([&] { return mgr.MetricsPort() != 0; }));

  auto get = [&](const std::string& token) { return MetricsGet(mgr.MetricsPort(), token); };
  EXPECT_EQ(get("").first, 401);
  EXPECT_EQ(get("not-a-token").first, 401);
  EXPECT_EQ(get(denied_token).first, 403);
  auto [code, body] = get(allowed_token);
  EXPECT_EQ(code, 200);
  for (const char* name : {"process_resident_memory_bytes", "leader_election_master_status",
                           "rest_client_requests_total{code=\"201\",host=\"127.0.0.1:"}) {
    EXPECT_NE(body.find(name), std::string::npos) << name;
  }
  cancel();
  runner.join();
}

// Probes answer in every replica: alive at once, ready once the caches have listed, the replica
// waiting for the lease as well as the leader.
TEST_F(EmulatorTest, ProbesReportLivenessAndCacheSyncInEveryReplica) {
  StartWorld();
  // The first lists of ConfigMaps fail for a while, so the caches cannot sync at first.
  world_->Supervisor().FailNext("list configmaps", 20, 500);
  auto make = [&](const std::string& id) {
    ManagerOptions o;
    o.cache = FastCache();
    o.leader_election = LeaderElectionConfig{"lock", "ns", id, 60000ms, 800ms, 100ms};
    o.health_probe = HealthProbeOptions{.bind_address = "127.0.0.1:0"};
    auto mgr = std::make_unique<ControllerManager>(*client_, std::move(o));
    auto informer = mgr->GetCache()->GetInformer(base::Context::Background(), {"", "v1", "ConfigMap"});
    EXPECT_TRUE(informer.ok()) << informer.status();
    return mgr;
  };
  auto probe = [](uint16_t port, const std::string& path) -> std::pair<int, std::string> {
    auto transport = net::Transport::New({});
    if (!transport.ok()) return {0, std::string(base::Message(transport.status()))};
    net::Client http(*transport);
    auto req = net::Request::New("GET", "http://127.0.0.1:" + std::to_string(port) + path);
    if (!req.ok()) return {0, std::string(base::Message(req.status()))};
    auto resp = http.DoAndRead(base::Context::Background(), *req);
    if (!resp.ok()) return {0, std::string(base::Message(resp.status()))};
    return {resp->status_code, resp->body};
  };
  auto a = make("a");
  auto b = make("b");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread ta([&, c = ctx] { EXPECT_TRUE(a->Start(c).ok()); });
  ASSERT_TRUE(Eventually([&] { return a->HealthProbePort() != 0; }));
  EXPECT_EQ(probe(a->HealthProbePort(), "/healthz"), std::make_pair(200, std::string("ok")));
  EXPECT_EQ(probe(a->HealthProbePort(), "/readyz"), std::make_pair(500, std::string("caches have not synced yet\n")));

  ASSERT_TRUE(Eventually([&] { return a->IsLeader(); }));
  std::thread tb([&, c = ctx] { EXPECT_TRUE(b->Start(c).ok()); });
  ASSERT_TRUE(Eventually([&] { return b->HealthProbePort() != 0; }));
  for (ControllerManager* m : {a.get(), b.get()}) {
    EXPECT_TRUE(Eventually([&] { return probe(m->HealthProbePort(), "/readyz").first == 200; }));
  }
  EXPECT_FALSE(b->IsLeader()) << "b is ready while it waits for the lease";
  EXPECT_EQ(probe(b->HealthProbePort(), "/nothing").first, 404);
  cancel();
  ta.join();
  tb.join();
}

// Events as the Go recorder writes them: repeats raise a count, each object has a bucket of 25
// that refills one every 5 minutes, long messages are cut at 1024 bytes, a full queue drops.
TEST_F(EmulatorTest, EventsAreCorrelatedRateLimitedAndTruncated) {
  StartWorld();
  auto& sup = world_->Supervisor();
  auto subject = [&](const std::string& name) { return *sup.Create(ConfigMap(name)); };
  auto events_of = [&](const std::string& name) {
    std::vector<json> out;
    auto listed = sup.List("v1", "Event", "ns");
    EXPECT_TRUE(listed.ok()) << listed.status();
    if (!listed.ok()) return out;
    for (const auto& e : *listed) {
      if (e["involvedObject"]["name"] == name) out.push_back(e);
    }
    return out;
  };
  auto clock = std::make_shared<base::FakeClock>();
  ApiServerEventRecorder rec(*client_, {.component = "test-controller", .host = "node-1", .clock = clock});
  rec.Start();
  auto flush = [&] {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
    EXPECT_TRUE(rec.Flush(ctx));
  };

  // The same event three times is one object counted three times; another message is another.
  json a = subject("a");
  for (int i = 0; i < 3; ++i) {
    rec.Event(a, kEventTypeNormal, "Attached", "attached to the service");
    clock->Advance(10s);
  }
  rec.Event(a, kEventTypeWarning, "AttachFailed", "boom");
  flush();
  auto got = events_of("a");
  ASSERT_EQ(got.size(), 2u);
  // "Attached" first.
  std::sort(got.begin(), got.end(), [](const json& x, const json& y) { return x["reason"] > y["reason"]; });
  EXPECT_EQ(got[0]["reason"], "Attached");
  EXPECT_EQ(got[0]["count"], 3);
  EXPECT_EQ(got[0]["type"], "Normal");
  EXPECT_NE(got[0]["firstTimestamp"], got[0]["lastTimestamp"]);
  EXPECT_EQ(got[0]["involvedObject"]["uid"], a["metadata"]["uid"]);
  EXPECT_EQ(got[0]["involvedObject"]["kind"], "ConfigMap");
  EXPECT_EQ(got[0]["source"], (json{{"component", "test-controller"}, {"host", "node-1"}}));
  EXPECT_EQ(got[1]["count"], 1);

  // Past the window an equal event starts afresh (the old object has expired by then).
  clock->Advance(2h);
  rec.Event(a, kEventTypeNormal, "Attached", "attached to the service");
  flush();
  EXPECT_EQ(events_of("a").size(), 3u);

  // 30 distinct events on one object: the burst of 25 goes through; 5 minutes later one more.
  json b = subject("b");
  for (int i = 0; i < 30; ++i) rec.Event(b, kEventTypeWarning, "AttachFailed", "failure " + std::to_string(i));
  flush();
  EXPECT_EQ(events_of("b").size(), 25u);
  clock->Advance(5min);
  rec.Event(b, kEventTypeWarning, "AttachFailed", "after the refill");
  rec.Event(b, kEventTypeWarning, "AttachFailed", "one too many");
  flush();
  EXPECT_EQ(events_of("b").size(), 26u);
  // Repeats count against the bucket too: an object at its limit gets no PATCHes either.
  rec.Event(b, kEventTypeWarning, "AttachFailed", "after the refill");
  flush();
  for (const auto& e : events_of("b")) EXPECT_EQ(e["count"], 1);

  // A 100 KB message (multi-byte characters at the cut) is cut as Kubernetes cuts it.
  json c = subject("c");
  std::string huge = "x" + std::string(100 * 1024 / 2, '\0');
  for (size_t i = 1; i + 1 < huge.size(); i += 2) huge.replace(i, 2, "\xc3\xa9");  // é
  rec.Event(c, kEventTypeWarning, "AttachFailed", huge);
  flush();
  auto cut = events_of("c");
  ASSERT_EQ(cut.size(), 1u);
  std::string message = cut[0]["message"];
  EXPECT_LE(message.size(), kMaxEventMessageBytes);
  EXPECT_GE(message.size(), kMaxEventMessageBytes - 5);
  EXPECT_TRUE(message.ends_with("\xc3\xa9 ...")) << "cut between characters, then marked";

  EventRecorderStats stats = rec.Stats();
  EXPECT_EQ(stats.created, 2u + 1u + 26u + 1u);
  EXPECT_EQ(stats.patched, 2u);
  EXPECT_EQ(stats.rate_limited, 5u + 1u + 1u);
  EXPECT_EQ(stats.failed, 0u);
  rec.Stop();

  // A writer that is behind drops what does not fit, without blocking the caller.
  ApiServerEventRecorder idle(*client_, {.component = "test-controller", .queue_size = 2});
  for (int i = 0; i < 3; ++i) idle.Event(a, kEventTypeNormal, "Attached", std::to_string(i));
  EXPECT_EQ(idle.Stats().queue_full, 1u);
}

// The correlation cache keeps the most recently used events: a repeat of an evicted event is a
// new object, a repeat of one kept raises its count.
TEST_F(EmulatorTest, EventCorrelationForgetsTheLeastRecentlyUsed) {
  StartWorld();
  auto& sup = world_->Supervisor();
  json obj = *sup.Create(ConfigMap("lru"));
  ApiServerEventRecorder rec(*client_, {.component = "test-controller", .correlation_cache_size = 2});
  rec.Start();
  for (const char* reason : {"A", "B", "A", "C", "B", "A", "C"}) rec.Event(obj, kEventTypeNormal, reason, "m");
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
  ASSERT_TRUE(rec.Flush(ctx));
  std::map<std::string, std::vector<int64_t>> counts;  // by reason, one per Event object
  auto listed = sup.List("v1", "Event", "ns");
  ASSERT_TRUE(listed.ok()) << listed.status();
  for (const auto& e : *listed) {
    if (e["involvedObject"]["name"] == "lru") counts[e["reason"]].push_back(e["count"].get<int64_t>());
  }
  for (auto& [reason, c] : counts) std::sort(c.begin(), c.end());
  // A, B, A (kept: 2), C (evicts B), B (new; evicts A), A (new; evicts C), C (new).
  EXPECT_EQ(counts["A"], (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(counts["B"], (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(counts["C"], (std::vector<int64_t>{1, 1}));
  rec.Stop();
}

// What the writer keeps per object drains once the object falls quiet: correlations past the
// aggregation window and spam-filter buckets full again are dropped as new events come, instead
// of piling up to the cache bounds while objects come and go.
TEST_F(EmulatorTest, EventBookkeepingOfQuietObjectsIsDropped) {
  StartWorld();
  auto clock = std::make_shared<base::FakeClock>();
  ApiServerEventRecorder rec(*client_, {.component = "test-controller",
                                        .burst = 2,
                                        .refill_interval = 1s,
                                        .aggregation_window = 10s,
                                        .clock = clock});
  rec.Start();
  auto emit = [&](const std::string& prefix) {
    for (int i = 0; i < 300; ++i) {
      json obj = ConfigMap(prefix + std::to_string(i));
      obj["metadata"]["uid"] = prefix + "-uid-" + std::to_string(i);
      rec.Event(obj, kEventTypeNormal, "Seen", "m");
    }
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
    EXPECT_TRUE(rec.Flush(ctx));
  };
  emit("old");
  EXPECT_EQ(rec.Stats().correlated_held, 300u);
  EXPECT_EQ(rec.Stats().buckets_held, 300u);
  clock->Advance(20s);  // past the window, and every bucket full again
  emit("new");
  EventRecorderStats stats = rec.Stats();
  EXPECT_EQ(stats.created, 600u);
  EXPECT_EQ(stats.correlated_held, 300u);
  EXPECT_EQ(stats.buckets_held, 300u);
  rec.Stop();
}

TEST_F(EmulatorTest, LosingTheLeaseFailsStart) {
  StartWorld();
  ManagerOptions o;
  o.leader_election = LeaderElectionConfig{"lock", "ns", "solo", 1000ms, 500ms, 100ms};
  ControllerManager mgr(*client_, std::move(o));
  std::atomic<bool> stopped{false};
  mgr.Add(RunnableFunc([&](const base::Context& ctx) {
    ctx.Wait();
    stopped = true;
    return absl::OkStatus();
  }));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  absl::Status result;
  std::thread runner([&, c = ctx] { result = mgr.Start(c); });
  ASSERT_TRUE(Eventually([&] { return mgr.IsLeader(); }));
  world_->Supervisor().FailNext("leases", 1000, 500);  // renewals fail from now on
  runner.join();  // returns by itself: no cancel needed
  // Why it was lost comes with it: the last renewal's error.
  EXPECT_TRUE(base::Message(result).starts_with("leader election lost: failed to renew lease ns/lock: "
                                                "error retrieving resource lock: "))
      << result;
  EXPECT_TRUE(stopped.load());
  cancel();
}

// Leases as a faulty writer may leave them: the elector reads them leniently, waits out a holder
// it cannot read as it would any other holder, and a lease corrupted under a leader costs that
// leader its leadership (with the cause), never the process.
TEST_F(EmulatorTest, ElectorReadsWrongTypedLeaseFieldsLeniently) {
  StartWorld();
  auto& sup = world_->Supervisor();
  struct Case {
    std::string name;
    json spec;
    bool held;             // the holder cannot be read: wait the lease out
    int64_t transitions;  // after the takeover
  };
  const Case cases[] = {
      {"spec a string", "x", false, 1},
      {"spec an array", json::array({1}), false, 1},
      {"numbers as text", {{"holderIdentity", nullptr}, {"leaseDurationSeconds", "15"}, {"leaseTransitions", "3"}}, false, 1},
      {"holder a number", {{"holderIdentity", 5}, {"renewTime", {{"t", 1}}}, {"leaseTransitions", 2}}, true, 3},
  };
  constexpr auto kLease = 300ms;
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string name = "lease-" + std::to_string(n++);
    ASSERT_TRUE(sup.Create({{"apiVersion", "coordination.k8s.io/v1"},
                            {"kind", "Lease"},
                            {"metadata", {{"name", name}, {"namespace", "ns"}}},
                            {"spec", tc.spec}})
                    .ok());
    LeaderElector elector(*client_, LeaderElectionConfig{name, "ns", "me", kLease, 200ms, 20ms}, logging::Logger());
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    absl::Status result;
    const auto start = std::chrono::steady_clock::now();
    std::thread runner([&, c = ctx] { result = elector.Run(c, [](const base::Context&) {}); });
    ASSERT_TRUE(Eventually([&] { return elector.IsLeader(); }));
    if (tc.held) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, kLease) << "an unreadable holder is waited out";
    }
    json lease = *sup.Get("coordination.k8s.io/v1", "Lease", "ns", name);
    EXPECT_EQ(lease["spec"]["holderIdentity"], "me");
    EXPECT_EQ(lease["spec"]["leaseTransitions"], tc.transitions);
    if (&tc != &cases[std::size(cases) - 1]) {
      cancel();
      runner.join();
      EXPECT_TRUE(result.ok()) << result;
      continue;
    }
    // Corrupted under the leader: it stops leading, and says why.
    for (int attempt = 0; attempt < 50; ++attempt) {
      json now = *sup.Get("coordination.k8s.io/v1", "Lease", "ns", name);
      now["spec"]["holderIdentity"] = 7;
      if (sup.Update(now).ok()) break;
    }
    runner.join();  // returns by itself
    EXPECT_EQ(base::Message(result), "leader election lost: failed to renew lease ns/" + name + ": lease held by 7");
    EXPECT_FALSE(elector.IsLeader());
    cancel();
  }
}

TEST_F(EmulatorTest, MetricsCertificateReloadAndHeaderLimit) {
  StartWorld();
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("metrics-certs-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto write_cert = [&](const std::string& cn) {
    net::CertRequest req;
    req.common_name = cn;
    req.ip_addresses = {"127.0.0.1"};
    req.server_auth = true;
    auto cert = net::GenerateSelfSigned(req);
    EXPECT_TRUE(cert.ok());
    std::ofstream(dir / "tls.key.tmp") << cert->key_pem;
    std::ofstream(dir / "tls.crt.tmp") << cert->cert_pem;
    fs::rename(dir / "tls.key.tmp", dir / "tls.key");
    fs::rename(dir / "tls.crt.tmp", dir / "tls.crt");
  };
  write_cert("first");
  MetricsServer server(MetricsServerOptions{.bind_address = "127.0.0.1:0", .cert_dir = dir.string(),
                                            .reload_check = std::chrono::seconds(1)},
                       *client_, metrics::Global(), logging::Logger());
  ASSERT_TRUE(server.Start().ok());
  uint16_t port = server.Port();

  // The subject of the certificate the server presents, and the status of a request.
  auto probe = [&](const std::string& extra_header) -> std::pair<std::string, int> {
    std::string subject;
    net::TransportOptions to;
    to.tls.verify_peer = [&](const std::vector<net::Certificate>& chain, std::string_view) {
      if (!chain.empty()) subject = chain[0].Subject();
      return absl::OkStatus();
    };
    auto transport = net::Transport::New(to);
    if (!transport.ok()) return {"", 0};
    net::Client http(*transport);
    auto req = net::Request::New("GET", "https://127.0.0.1:" + std::to_string(port) + "/metrics");
    if (!extra_header.empty()) req->header.Set("X-Big", extra_header);
    auto resp = http.DoAndRead(base::Context::Background(), *req);
    return {subject, resp.ok() ? resp->status_code : 0};
  };
  auto [first_subject, code] = probe("");
  EXPECT_NE(first_subject.find("first"), std::string::npos);
  EXPECT_EQ(code, 401);
  EXPECT_EQ(probe(std::string(64 * 1024, 'x')).second, 431);

  // A modification time of its own, whatever the file system's time granularity.
  auto first_mtime = fs::last_write_time(dir / "tls.crt");
  write_cert("second");
  for (const char* file : {"tls.key", "tls.crt"}) fs::last_write_time(dir / file, first_mtime + 1min);
  EXPECT_TRUE(Eventually([&] { return probe("").first.find("second") != std::string::npos; }));
  server.Stop();
  fs::remove_all(dir);
}

// While a slow API server holds reviews of unknown tokens, a scraper whose decision is cached is
// answered at once. Reviews are bounded in number and shared by every request for one token, and
// a review that failed is cached briefly rather than repeated for each request.
TEST_F(EmulatorTest, MetricsReviewsDoNotHoldUpCachedDecisions) {
  StartWorld();
  auto& sup = world_->Supervisor();
  std::string scraper = sup.AddUser("prometheus", {"monitoring"});
  std::string late = sup.AddUser("late", {"monitoring"});
  sup.Allow("monitoring", "get", "/metrics");
  // The review budget is not what this is about (its own tests are): room for every review here.
  MetricsServer server(MetricsServerOptions{.bind_address = "127.0.0.1:0", .cert_dir = "/nonexistent",
                                            .auth_error_ttl = 2s, .max_concurrent_reviews = 4,
                                            .review_burst = 1000},
                       *client_, metrics::Global(), logging::Logger());
  ASSERT_TRUE(server.Start().ok());
  uint16_t port = server.Port();
  auto reviews = [&] { return sup.ResourceRequestCounts()["create tokenreviews"]; };
  EXPECT_EQ(MetricsGet(port, scraper).first, 200);

  // A failed review answers 401 for a while without asking again, then the token is reviewed anew.
  sup.FailNext("tokenreviews", 1, 500);
  EXPECT_EQ(MetricsGet(port, late).first, 401);
  uint64_t after_failure = reviews();
  EXPECT_EQ(MetricsGet(port, late).first, 401);
  EXPECT_EQ(reviews(), after_failure);
  EXPECT_TRUE(Eventually([&] { return MetricsGet(port, late).first == 200; }));

  // Twenty unknown tokens, each sent twice at once, against an API server that answers in 2 s.
  uint64_t before = reviews();
  sup.SetLatency(2000ms);
  std::atomic<int> junk_done{0};
  std::vector<std::thread> junk;
  for (int i = 0; i < 40; ++i) {
    junk.emplace_back([&, i] {
      EXPECT_EQ(MetricsGet(port, "junk-" + std::to_string(i / 2)).first, 401);
      junk_done++;
    });
  }
  // Once the first batch of reviews has been answered, the rest wait for a reviewer: the cached
  // scraper goes ahead of all of them.
  ASSERT_TRUE(Eventually([&] { return reviews() > before; }));
  EXPECT_EQ(MetricsGet(port, scraper).first, 200);
  EXPECT_LE(junk_done.load(), 8) << "the scrape waited behind reviews";
  EXPECT_LE(reviews() - before, 4u) << "more reviews at once than allowed";
  sup.SetLatency(0ms);
  for (auto& t : junk) t.join();
  EXPECT_EQ(reviews() - before, 20u) << "one review per token";
  server.Stop();
}

// Thousands of connections that never send a request cannot keep a scraper out: past the cap
// each new one closes an older one, and the rest end at the handshake deadline.
TEST_F(EmulatorTest, MetricsScrapeWhileThousandsOfConnectionsAreHeld) {
  constexpr int kHeld = 2000;
  rlimit fds{};
  getrlimit(RLIMIT_NOFILE, &fds);
  if (fds.rlim_cur < kHeld + 1000) {
    fds.rlim_cur = std::min<rlim_t>(fds.rlim_max, kHeld + 1000);
    setrlimit(RLIMIT_NOFILE, &fds);
  }
  if (fds.rlim_cur < kHeld + 1000) GTEST_SKIP() << "descriptor limit too low: " << fds.rlim_cur;
  StartWorld();
  auto& sup = world_->Supervisor();
  std::string scraper = sup.AddUser("prometheus", {"monitoring"});
  sup.Allow("monitoring", "get", "/metrics");
  MetricsServer server(MetricsServerOptions{.bind_address = "127.0.0.1:0", .cert_dir = "/nonexistent",
                                            .handshake_timeout = 1s, .request_timeout = 1s},
                       *client_, metrics::Global(), logging::Logger());
  ASSERT_TRUE(server.Start().ok());
  uint16_t port = server.Port();
  ASSERT_EQ(MetricsGet(port, scraper).first, 200);

  // Silent connections, and every tenth one stalled part-way into a TLS handshake.
  std::vector<pollfd> held;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kHeld; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << strerror(errno);
    if (i % 10 == 0) {
      ASSERT_EQ(send(fd, "\x16\x03\x01\x02\x00", 5, MSG_NOSIGNAL), 5);
    }
    held.push_back(pollfd{fd, POLLIN, 0});
  }
  EXPECT_EQ(MetricsGet(port, scraper).first, 200);

  // Every one of them is closed by the server, without the client doing anything.
  size_t open = held.size();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(held.data(), held.size(), 100) <= 0) continue;
    for (auto& p : held) {
      if (p.fd < 0 || p.revents == 0) continue;
      char buf[256];
      if (recv(p.fd, buf, sizeof(buf), 0) > 0) continue;
      close(p.fd);
      p.fd = -1;  // poll skips it from now on
      --open;
    }
  }
  EXPECT_EQ(open, 0u) << "connections still held by the server";
  for (auto& p : held) {
    if (p.fd >= 0) close(p.fd);
  }
  EXPECT_EQ(MetricsGet(port, scraper).first, 200);
  server.Stop();
}

// ":port" takes IPv4 and IPv6 alike; running out of descriptors is logged, not spun on, and
// serving resumes once descriptors are free.
TEST_F(EmulatorTest, MetricsListenOnEveryAddressAndLogAcceptErrors) {
  StartWorld();
  testutil::LogCapture logs;
  MetricsServer server(MetricsServerOptions{.bind_address = ":0", .cert_dir = "/nonexistent"}, *client_,
                       metrics::Global(), logs.logger());
  ASSERT_TRUE(server.Start().ok());
  std::string port = std::to_string(server.Port());
  EXPECT_EQ(MetricsGet("127.0.0.1:" + port, "").first, 401);
  EXPECT_EQ(MetricsGet("[::1]:" + port, "").first, 401);

  auto logged = [&] {
    for (const auto& l : logs.Lines()) {
      if (l.find("Accept error; retrying") != std::string::npos) return l;
    }
    return std::string();
  };
  {
    net::testing::DescriptorsExhausted exhausted(256);
    ASSERT_TRUE(exhausted.ok());
    exhausted.Release(1);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_TRUE(Eventually([&] { return !logged().empty(); }));
    close(fd);
  }
  std::string line = logged();
  EXPECT_NE(line.find(R"("error":"accept: Too many open files")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("retryIn":0.005)"), std::string::npos) << line;
  EXPECT_EQ(MetricsGet("127.0.0.1:" + port, "").first, 401);
  server.Stop();
}

}  // namespace
}  // namespace runtime
