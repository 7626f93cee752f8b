// The event stream's wire form as an independent peer reads it: a Python gRPC server decodes the
// events with a descriptor set built from the protocol file, not with our generated code.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/clients/ingestservice/eventstream.h"
#include "pkg/clients/ingestservice/testing/agent_event.h"
#include "platform/base/status.h"
#include "platform/net/certs.h"
#include "sim/service/ingest.h"
#include "pkg/autoattachctx/testing/grpc_conn.h"
#include "pkg/autoattachctx/testing/testctx.h"
#include "test/util/subprocess.h"

namespace integration {
namespace {

namespace ingestpb = ::kelmar::agent::v1alpha1::ingest;

using ingesttest::AgentEvent;

// The stream and the peer are joined only by a local TLS connection. The peer's decoded view comes
// back as JSON lines on its standard error: first a "listening" line with the port, then a
// "report" line once the stream has ended.
TEST(IngestPeerTest, PythonPeerDecodesReadyToAttachAndAttachComplete) {
  char tmpl[] = "/tmp/ingest-peer.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Runs on the early return of a failed ASSERT too. Declared before the peer, so destroyed after
  // it: the child is dead before its certificate files go.
  struct RemoveDir {
    std::string path;
    ~RemoveDir() { std::filesystem::remove_all(path); }
  } remove_dir{dir};
  auto ca = net::GenerateCA("ingest-peer-ca");
  ASSERT_TRUE(ca.ok()) << ca.status();
  auto cert = net::GenerateServerCert(*ca, "127.0.0.1", {"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert.ok()) << cert.status();
  // The server's own certificate comes first and its issuer after it, the order a TLS chain needs.
  // Each temporary ofstream closes at the end of its statement, so both files are complete before
  // the peer starts.
  std::ofstream(dir + "/cert.pem") << cert->cert_pem << ca->cert_pem;
  std::ofstream(dir + "/key.pem") << cert->key_pem;
  const std::string token = "agent-token-for-the-peer";

  // The peer is killed (if still running) when this ends, whatever the outcome.
  testutil::Subprocess peer("/usr/bin/python3",
                            {AA_INGEST_PEER_PY, "--descriptor-set", AA_INGEST_DESCRIPTOR_SET, "--cert",
                             dir + "/cert.pem", "--key", dir + "/key.pem", "--token", token});
  ASSERT_TRUE(peer.WaitFor("\"listening\"", std::chrono::seconds(20))) << peer.err();
  const int port = peer.FindMsg("listening")["port"].get<int>();

  auto ctx = std::make_shared<simservice::TestCtx>("127.0.0.1", ca->cert_pem, "unused");
  // The dialer holds `port` and `ca` by reference; both are declared before the context and the
  // stream and so outlive them.
  ctx->SetGrpcDialer([&] { return simservice::NewTestGrpcConn("127.0.0.1:" + std::to_string(port), ca->cert_pem); });
  auto stream = ingestservice::NewEventStream(base::Context::Background(), ctx, logging::Logger(), nullptr, token);
  ASSERT_TRUE(stream.ok()) << stream.status();
  ASSERT_TRUE((*stream)->Send(AgentEvent("uid-7", "READY_TO_ATTACH")).ok());
  ASSERT_TRUE((*stream)->Send(AgentEvent("uid-7", "ATTACH_COMPLETE")).ok());
  (*stream)->Close();

  // Waiting comes before looking for the report, because Wait also reads standard error to its
  // end.
  int status = peer.Wait(std::chrono::seconds(20));
  nlohmann::json report = peer.FindMsg("report");
  ASSERT_TRUE(report.is_object()) << peer.err();
  // A report without this key yields null, which differs from an empty array, so that fails as
  // well.
  EXPECT_EQ(report["errors"], nlohmann::json::array()) << peer.err();
  EXPECT_EQ(status, 0) << peer.err();
  // Besides what gRPC itself sends, the stream's one pair and nothing else.
  EXPECT_EQ(report["metadataKeys"], nlohmann::json::array({"authorization"}));
  // Must stop the test on a mismatch, since the loop indexes both events.
  ASSERT_EQ(report["events"].size(), 2u) << peer.err();
  const char* phases[] = {"READY_TO_ATTACH", "ATTACH_COMPLETE"};
  for (size_t i = 0; i < 2; ++i) {
    const auto& e = report["events"][i];
    EXPECT_EQ(e["cluster_id"], "uid-7");
    EXPECT_EQ(e["group"], "clusters.kelmar.pellion.com");
    EXPECT_EQ(e["version"], "v1alpha1");
    EXPECT_EQ(e["resource"], "agents");
    EXPECT_EQ(e["event_type"], "MODIFIED");
    // The object travels as a JSON string inside the event, hence the second parse. Comparing by
    // index also checks that the events arrived in sending order.
    EXPECT_EQ(nlohmann::json::parse(e["object_json"].get<std::string>())["status"]["phase"], phases[i]);
  }
}

}  // namespace
}  // namespace integration
