// The service clients built over the real auto-attach context (its HTTP client, token exchanges
// and gRPC connection), against the service simulator, directly and through the proxy listener.
//
// The context dials the service at host:443 with no way to name another port, so the simulator
// binds 127.88.0.1:443 (an address no other test uses; needs root, as the whole suite does).
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "pkg/autoattachctx/context.h"
#include "pkg/clients/clusterservice/client.h"
#include "pkg/clients/featureflagservice/featureflagservice.h"
#include "pkg/clients/ingestservice/eventstream.h"
#include "pkg/clients/ingestservice/testing/agent_event.h"
#include "pkg/clients/tokenservice/tokenservice.h"
#include "platform/base/clock.h"
#include "platform/base/status.h"
#include "test/util/logs.h"
#include "sim/service/ingest.h"
#include "sim/service/service.h"

namespace integration {
namespace {

constexpr char kServiceIp[] = "127.88.0.1";

namespace ingestpb = ::kelmar::agent::v1alpha1::ingest;

using Logs = testutil::LogCapture;

// The connection library logs from gRPC's own threads, which may outlive a test: its logger
// lives until the process ends.
Logs& ConnectionLogs() {
  static auto* logs = new Logs();
  return *logs;
}

struct Path {
  const char* name;
  bool proxy;
};

class ClientsOverContextTest : public ::testing::TestWithParam<Path> {
 protected:
  static void SetUpTestSuite() {
    simservice::Options o;
    o.ip = kServiceIp;
    o.port = 443;
    o.proxy = true;
    o.detach_delay = std::chrono::milliseconds(100);
    auto s = simservice::Service::Start(o);
    ASSERT_TRUE(s.ok()) << s.status();
    svc_ = s->release();
    auto in = simservice::StartIngestBehind(*svc_);
    ASSERT_TRUE(in.ok()) << in.status();
    ingest_ = in->release();
  }
  static void TearDownTestSuite() {
    delete ingest_;
    delete svc_;
    ingest_ = nullptr;
    svc_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(svc_, nullptr) << "the simulator did not start";
    ctx_ = NewContext(nullptr);
    ASSERT_TRUE(ctx_->IsAutoAttachContextReady());
    proxied_before_ = svc_->ProxyConnections();
  }

  // A context on this test's path, filled as the configuration reconciler fills it from the
  // ConfigMap, Secret and proxy Service. A null clock is the real one.
  std::shared_ptr<autoattachctx::AutoAttachContext> NewContext(std::shared_ptr<base::Clock> clock) {
    autoattachctx::AutoAttachContext::Options opts;
    opts.clock = std::move(clock);
    opts.connectionLogger = [] { return ConnectionLogs().logger(); };
    auto ctx = std::make_shared<autoattachctx::AutoAttachContext>(config::AutoAttachConfig{}, logs_.logger(), opts);
    ctx->SetHost(svc_->Host());
    ctx->SetCACert(svc_->CA().cert_pem);
    ctx->SetRefreshToken(svc_->RefreshToken());
    if (GetParam().proxy) ctx->SetProxyHostPort("127.0.0.1:" + std::to_string(svc_->ProxyPort()));
    return ctx;
  }

  void TearDown() override {
    if (GetParam().proxy) {
      EXPECT_GT(svc_->ProxyConnections(), proxied_before_) << "nothing went through the proxy listener";
    }
  }

  // Names differ per path: both share one simulator.
  std::string Name(const std::string& base) const { return base + "-" + GetParam().name; }

  static simservice::Service* svc_;
  static simservice::IngestServer* ingest_;
  base::Context bg_ = base::Context::Background();
  Logs logs_;
  std::shared_ptr<autoattachctx::AutoAttachContext> ctx_;
  uint64_t proxied_before_ = 0;
};

simservice::Service* ClientsOverContextTest::svc_ = nullptr;
simservice::IngestServer* ClientsOverContextTest::ingest_ = nullptr;

TEST_P(ClientsOverContextTest, ClusterLifecycle) {
  auto client = clusterservice::NewClusterServiceClient(ctx_);
  const std::string name = Name("c");
  clusterservice::Cluster c;
  c.full_name = clusterservice::FullName{name, "o1", "ns1"};
  c.spec = clusterservice::Spec{"p1", ""};

  auto created = client->CreateCluster(bg_, &c, "o1");
  ASSERT_TRUE(created.ok()) << created.status();
  ASSERT_TRUE(created->has_value());
  EXPECT_EQ((*created)->GetPhase(), "PENDING");
  const std::string uid = (*created)->meta->Uid();
  EXPECT_FALSE(uid.empty());

  auto got = client->GetCluster(bg_, name, "ns1", "o1");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ((*got)->meta->Uid(), uid);

  auto re = client->Reattach(bg_, &c, "o1");
  ASSERT_TRUE(re.ok()) << re.status();
  EXPECT_NE((*re)->meta->Uid(), uid) << "a re-attach issues a fresh record";

  auto detaching = client->DeleteCluster(bg_, name, "ns1", false, "o1");
  ASSERT_TRUE(detaching.ok()) << detaching.status();
  got = client->GetCluster(bg_, name, "ns1", "o1");
  if (got.ok()) {
    EXPECT_EQ((*got)->GetPhase(), "DETACHING");
  }
  auto forced = client->DeleteCluster(bg_, name, "ns1", true, "o1");
  ASSERT_TRUE(forced.ok() || base::GrpcCode(forced.status()) == absl::StatusCode::kNotFound) << forced.status();
  for (auto* what : {"get", "delete"}) {
    SCOPED_TRACE(what);
    absl::Status gone = std::string(what) == "get" ? client->GetCluster(bg_, name, "ns1", "o1").status()
                                                   : client->DeleteCluster(bg_, name, "ns1", true, "o1").status();
    EXPECT_EQ(base::GrpcCode(gone), absl::StatusCode::kNotFound) << gone;
  }
  EXPECT_EQ(logs_.Text().find(svc_->RefreshToken()), std::string::npos) << "the refresh token reached the logs";
}

TEST_P(ClientsOverContextTest, FeaturesAndAgentToken) {
  svc_->SetFeatures("o2", {{featureflagservice::kPackageBasedAgent, "enabled"},
                           {featureflagservice::kPackageRepo, "registry.example/repo:1"}});
  auto flags = featureflagservice::NewFeatureFlagServiceClient(ctx_)->Features(bg_, "o2");
  ASSERT_TRUE(flags.ok()) << flags.status();
  EXPECT_TRUE(flags->PackageBasedAgent);
  EXPECT_FALSE(flags->AgentConsolidation);
  EXPECT_EQ(flags->PackageRepoUrl, "registry.example/repo:1");

  auto token = tokenservice::NewTokenServiceClient(ctx_)->GetToken(bg_, "o2", "ns2", Name("t"));
  ASSERT_TRUE(token.ok()) << token.status();
  EXPECT_TRUE(svc_->ValidAgentToken(*token));
  EXPECT_EQ(svc_->AgentTokenOrg(*token), "o2");
}

TEST_P(ClientsOverContextTest, EventStreamDeliversAttachPhases) {
  auto token = tokenservice::NewTokenServiceClient(ctx_)->GetToken(bg_, "o3", "ns3", Name("e"));
  ASSERT_TRUE(token.ok()) << token.status();
  const std::string uid = Name("uid");
  const uint64_t proxied = svc_->ProxyConnections();
  auto stream = ingestservice::NewEventStream(bg_, ctx_, logs_.logger(), nullptr, *token);
  ASSERT_TRUE(stream.ok()) << stream.status();
  for (const char* phase : {"READY_TO_ATTACH", "ATTACH_COMPLETE"}) {
    ASSERT_TRUE((*stream)->Send(ingesttest::AgentEvent(uid, phase)).ok());
  }
  (*stream)->Close();
  EXPECT_EQ(logs_.Text().find("\"level\":\"error\""), std::string::npos) << logs_.Text();

  std::vector<std::string> phases;
  for (const auto& rec : svc_->Events()) {
    if (rec.event["clusterId"] != uid) continue;
    EXPECT_EQ(rec.token, *token);
    EXPECT_EQ(rec.event["eventType"], (nlohmann::json{{"name", "MODIFIED"}, {"number", 2}}));
    EXPECT_EQ(rec.event["resourceType"]["resource"], "agents");
    phases.push_back(rec.event["objectJson"]["status"]["phase"]);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"READY_TO_ATTACH", "ATTACH_COMPLETE"}));
  EXPECT_FALSE(ctx_->GetGrpcConnection().value()->IsClosed()) << "Close leaves the shared connection open";
  // The gRPC connection is the only new one here: it takes the proxy path exactly when one is set.
  if (GetParam().proxy) {
    EXPECT_GT(svc_->ProxyConnections(), proxied);
  } else {
    EXPECT_EQ(svc_->ProxyConnections(), proxied);
  }
}

// The service revokes its tokens while the context holds them cached: each REST call of every
// client meets the refusal once (Unauthenticated) and the next call recovers with tokens
// exchanged anew. The clock moves a minute between calls, past the bound on re-exchanges.
TEST_P(ClientsOverContextTest, EveryCallRecoversFromARevocationOnTheNextCall) {
  auto clock = std::make_shared<base::FakeClock>();
  auto ctx = NewContext(clock);
  auto clusters = clusterservice::NewClusterServiceClient(ctx);
  auto features = featureflagservice::NewFeatureFlagServiceClient(ctx);
  auto tokens = tokenservice::NewTokenServiceClient(ctx);
  clusterservice::Cluster c;
  c.full_name = clusterservice::FullName{Name("r"), "o4", "ns4"};
  c.spec = clusterservice::Spec{"p4", ""};
  clusterservice::Cluster other = c;
  other.full_name->name = Name("r2");
  ASSERT_TRUE(clusters->CreateCluster(bg_, &c, "o4").ok());

  struct Call {
    const char* name;
    std::function<absl::Status()> run;
  };
  const Call calls[] = {
      {"get cluster", [&] { return clusters->GetCluster(bg_, c.full_name->name, "ns4", "o4").status(); }},
      {"re-attach", [&] { return clusters->Reattach(bg_, &c, "o4").status(); }},
      {"features", [&] { return features->Features(bg_, "o4").status(); }},
      {"agent token", [&] { return tokens->GetToken(bg_, "o4", "ns4", c.full_name->name).status(); }},
      {"create cluster", [&] { return clusters->CreateCluster(bg_, &other, "o4").status(); }},
      {"delete cluster", [&] { return clusters->DeleteCluster(bg_, c.full_name->name, "ns4", false, "o4").status(); }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    clock->Advance(std::chrono::minutes(1));
    svc_->RevokeTokens();
    absl::Status refused = call.run();
    EXPECT_EQ(base::GrpcCode(refused), absl::StatusCode::kUnauthenticated) << refused;
    absl::Status again = call.run();
    EXPECT_TRUE(again.ok()) << again;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ClientsOverContextTest,
                         ::testing::Values(Path{"direct", false}, Path{"proxy", true}),
                         [](const ::testing::TestParamInfo<Path>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace integration
