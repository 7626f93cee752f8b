// The service's gRPC channel against a service that stopped answering, the way a network
// partition stops it: packets dropped (test/util/nft_partition.h), so the connection hangs rather
// than resets. The call under way must fail within the channel's keep-alive bound, not wait for
// the kernel's retransmissions (minutes) or its own deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "extension-framework/pkg/pelagon/pelagon.h"
#include "extension-framework/pkg/pelagon/testing/grpc_server.h"
#include "platform/net/certs.h"
#include "test/util/nft_partition.h"

namespace pelagon {
namespace {

using namespace std::chrono_literals;

bool g_isolated = false;

class Isolation : public ::testing::Environment {
 public:
  void SetUp() override { g_isolated = testutil::IsolateNetwork(); }
};
const auto* const kIsolation = ::testing::AddGlobalTestEnvironment(new Isolation);

TEST(DeadPeerTest, CallOnSilencedServiceFailsWithinTheKeepAliveBound) {
  if (!g_isolated) GTEST_SKIP() << "needs root and nft to drop packets in a network namespace of its own";
  auto ca = *net::GenerateCA("service-ca");
  auto cert = *net::GenerateServerCert(ca, "service.test", {"service.test", "localhost"}, {});
  pelagontesting::TlsGrpcServer server(cert.cert_pem, cert.key_pem);
  PelagonConfig cfg = DefaultPelagonConfig();
  cfg.ServerURL = "localhost:" + std::to_string(server.port());
  cfg.ServerName = "service.test";
  cfg.CABundleData = ca.cert_pem;
  cfg.ConnectTimeout = 5s;
  auto pctx = NewPelagonContext(cfg, std::make_shared<proxy::ProxyConnConfig>(), {});
  auto conn = pctx->GetConnection(base::Context::Background());
  ASSERT_TRUE(conn.ok()) << conn.status();
  auto channel = (*conn)->Channel().value();
  ASSERT_EQ(pelagontesting::GenericCall(channel).error_code(), grpc::StatusCode::UNIMPLEMENTED);

  // A call the service holds open; then the network goes silent under it.
  constexpr auto kDeadline = 90s;
  auto held = std::async(std::launch::async,
                         [&] { return pelagontesting::GenericCall(channel, pelagontesting::kHoldMethod, kDeadline); });
  ASSERT_EQ(held.wait_for(1s), std::future_status::timeout) << "the held call ended at once";
  testutil::NftPartition cut(server.port());
  ASSERT_TRUE(cut.ok());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(held.wait_for(kDeadline), std::future_status::ready);
  const auto waited = std::chrono::steady_clock::now() - start;
  grpc::Status status = held.get();
  // Ended by the dead-peer bound (a ping every 10 s, its answer awaited 15 s), not its deadline.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  EXPECT_LT(waited, 33s) << "the silenced call was held " << std::chrono::duration<double>(waited).count() << " s";
  cut.Heal();
  pctx->Close();
}

}  // namespace
}  // namespace pelagon
