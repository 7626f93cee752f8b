/*
 * Runs EventStream against a simulated service with an ingest server behind it, covering delivery,
 * the admin listing, the proxy, a stream ended by the server, and refusals. The fixture starts
 * both servers, builds a context whose dialer reaches them, and obtains a real agent token that
 * most streams then use. Delivered events are read back from the ingest server as serialized
 * bytes, which Varint and Decode take apart without the generated classes. Failures that Close
 * only logs are checked through the captured log.
 */
#include "pkg/clients/ingestservice/eventstream.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pkg/clients/ingestservice/testing/agent_event.h"
#include "pkg/clients/tokenservice/tokenservice.h"
#include "platform/base/status.h"
#include "test/util/logs.h"
#include "platform/net/encoding.h"
#include "sim/service/ingest.h"
#include "sim/service/service.h"
#include "pkg/autoattachctx/testing/grpc_conn.h"
#include "pkg/autoattachctx/testing/testctx.h"

namespace ingestservice {
namespace {

// Reads one protobuf field head and value (varint or length-delimited) from the wire bytes.
struct WireField {
  // The number and wire type come from the field's key. Wire type 0 fills varint and type 2 fills
  // bytes; the other one keeps its default.
  int number;
  int wire_type;
  uint64_t varint = 0;
  std::string bytes;
};
// Takes seven bits from each byte, lowest group first, until a byte has its high bit clear, and
// leaves *p after it. The bytes 0x85 0x03 give 5 + (3 << 7) = 389. Input that ends early returns
// the bits read so far.
uint64_t Varint(const std::string& b, size_t* p) {
  uint64_t v = 0;
  for (int shift = 0; *p < b.size(); shift += 7) {
    uint8_t c = static_cast<uint8_t>(b[(*p)++]);
    v |= static_cast<uint64_t>(c & 0x7f) << shift;
    if (!(c & 0x80)) break;
  }
  return v;
}
// Splits one message level only. A nested message comes out as bytes, which the caller passes to
// Decode again.
std::vector<WireField> Decode(const std::string& b) {
  std::vector<WireField> out;
  size_t p = 0;
  while (p < b.size()) {
    uint64_t key = Varint(b, &p);
    // The low three bits of the key are the wire type and the rest is the number: 0x0a is field 1
    // (10 >> 3) with type 2 (10 & 7).
    WireField f{static_cast<int>(key >> 3), static_cast<int>(key & 7)};
    if (f.wire_type == 0) {
      f.varint = Varint(b, &p);
    } else if (f.wire_type == 2) {
      size_t n = Varint(b, &p);
      f.bytes = b.substr(p, n);
      p += n;
    } else {
      // The size of such a value is not known here, so decoding stops rather than read on from a
      // wrong offset. ADD_FAILURE marks the test failed but does not leave the function.
      ADD_FAILURE() << "unexpected wire type " << f.wire_type;
      break;
    }
    out.push_back(f);
  }
  return out;
}

class EventStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simservice::Options o;
    o.port = 0;
    o.proxy = true;
    auto s = simservice::Service::Start(o);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the
    // members without checking them.
    ASSERT_TRUE(s.ok()) << s.status();
    svc = std::move(*s);
    // gRPC reaches the ingest server through the service's one public port (routed by ALPN).
    auto in = simservice::StartIngestBehind(*svc);
    ASSERT_TRUE(in.ok()) << in.status();
    ingest = std::move(*in);
    ctx = std::make_shared<simservice::TestCtx>(svc->Host(), svc->CA().cert_pem, svc->RefreshToken());
    // Host and CA are captured by value, so the dialer does not reach back into the fixture.
    ctx->SetGrpcDialer([target = svc->Host(), ca = svc->CA().cert_pem] {
      return simservice::NewTestGrpcConn(target, ca);
    });
    log = capture.logger();
    // The token comes from the service itself, for org "o1"; the admin listing later shows that
    // org beside the event.
    auto token = tokenservice::NewTokenServiceClient(ctx)->GetToken(bg, "o1", "ns1", "c1");
    ASSERT_TRUE(token.ok()) << token.status();
    agent_token = *token;
  }

  static ingestpb::PutEventsRequest Event(const std::string& phase) { return ingesttest::AgentEvent("uid-1", phase); }

  std::string Logs() const { return capture.Text(); }

  base::Context bg = base::Context::Background();
  // Members are destroyed in reverse order: the context goes first, then the ingest server, then
  // the service it sits behind.
  std::unique_ptr<simservice::Service> svc;
  std::unique_ptr<simservice::IngestServer> ingest;
  std::shared_ptr<simservice::TestCtx> ctx;
  testutil::LogCapture capture;
  logging::Logger log;
  std::string agent_token;
};

TEST_F(EventStreamTest, DeliversEventsWithTheirFieldNumbers) {
  auto stream = NewEventStream(bg, ctx, log, nullptr, agent_token);
  ASSERT_TRUE(stream.ok()) << stream.status();
  ASSERT_TRUE((*stream)->Send(Event("READY_TO_ATTACH")).ok());
  ASSERT_TRUE((*stream)->Send(Event("ATTACH_COMPLETE")).ok());
  (*stream)->Close();
  // Close reports a failed reply only in the log, so an empty log after it means the server
  // accepted the stream.
  EXPECT_EQ(Logs(), "");
  auto events = ingest->Events();
  ASSERT_EQ(events.size(), 2u);
  const char* phases[] = {"READY_TO_ATTACH", "ATTACH_COMPLETE"};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].token, agent_token);
    // The request holds a single field, the event, whose own fields are decoded in a second pass.
    // The checks go by position, so they also pin the order on the wire.
    auto outer = Decode(events[i].serialized);
    ASSERT_EQ(outer.size(), 1u);
    EXPECT_EQ(outer[0].number, 1);
    auto fields = Decode(outer[0].bytes);
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0].number, 1);
    EXPECT_EQ(fields[0].bytes, "uid-1");
    EXPECT_EQ(fields[1].number, 2);
    auto gvr = Decode(fields[1].bytes);
    ASSERT_EQ(gvr.size(), 3u);
    EXPECT_EQ(gvr[0].bytes, "clusters.kelmar.pellion.com");
    EXPECT_EQ(gvr[2].bytes, "agents");
    EXPECT_EQ(fields[2].number, 3);
    EXPECT_EQ(fields[2].wire_type, 0);
    // MODIFIED travels as the varint 2.
    EXPECT_EQ(fields[2].varint, 2u);
    EXPECT_EQ(fields[3].number, 4);
    EXPECT_NE(fields[3].bytes.find(phases[i]), std::string::npos);
  }
}

TEST_F(EventStreamTest, AdminEndpointListsDecodedEvents) {
  auto stream = NewEventStream(bg, ctx, log, nullptr, agent_token);
  ASSERT_TRUE(stream.ok()) << stream.status();
  ingestpb::PutEventsRequest odd = Event("READY_TO_ATTACH");
  odd.mutable_event()->set_object_json("not json");
  // The cast makes a number without a name in the enumeration, to see how the listing shows it.
  odd.mutable_event()->set_event_type(static_cast<ingestpb::EventType>(9));
  ASSERT_TRUE((*stream)->Send(Event("READY_TO_ATTACH")).ok());
  ASSERT_TRUE((*stream)->Send(odd).ok());
  (*stream)->Close();

  auto http = ctx->GetHttpClient();
  ASSERT_TRUE(http.ok()) << http.status();
  // An empty admin_token sends no header at all, so a missing and a wrong token are tested apart.
  // EXPECT is used because ASSERT cannot appear in a function that returns a value.
  auto get = [&](const std::string& admin_token) {
    auto req = net::Request::New("GET", "https://" + svc->Host() + "/_sim/events");
    EXPECT_TRUE(req.ok());
    if (!admin_token.empty()) req->header.Set("X-Sim-Admin-Token", admin_token);
    auto r = (*http)->DoAndRead(bg, std::move(*req));
    EXPECT_TRUE(r.ok()) << r.status();
    return r.ok() ? *r : net::Client::Result{};
  };
  EXPECT_EQ(get("").status_code, 401);
  EXPECT_EQ(get("wrong").status_code, 401);

  auto reply = get(svc->AdminToken());
  ASSERT_EQ(reply.status_code, 200) << reply.body;
  auto list = nlohmann::json::parse(reply.body);
  ASSERT_EQ(list.size(), 2u) << reply.body;
  EXPECT_EQ(list[0], (nlohmann::json{
                         {"clusterId", "uid-1"},
                         {"clusterUid", ""},
                         {"resourceType", {{"group", "clusters.kelmar.pellion.com"}, {"version", "v1alpha1"}, {"resource", "agents"}}},
                         {"eventType", {{"name", "MODIFIED"}, {"number", 2}}},
                         {"objectJson", {{"kind", "Agent"}, {"status", {{"phase", "READY_TO_ATTACH"}}}}},
                         {"org", "o1"},
                         {"raw", net::Base64Encode(ingest->Events()[0].serialized)},
                     }));
  // A number the enumeration lacks and an object that is not JSON are shown as they came.
  EXPECT_EQ(list[1]["eventType"], (nlohmann::json{{"name", ""}, {"number", 9}}));
  EXPECT_EQ(list[1]["objectJson"], "not json");
  // The raw bytes must still parse to the event as sent, even where the decoded view could not
  // interpret it.
  auto raw = net::Base64Decode(list[1]["raw"].get<std::string>());
  ASSERT_TRUE(raw.ok());
  ingestpb::PutEventsRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(*raw));
  EXPECT_EQ(decoded.event().object_json(), "not json");
  EXPECT_EQ(reply.body.find(agent_token), std::string::npos) << "agent tokens stay out of the listing";
}

TEST_F(EventStreamTest, ThroughProxyListener) {
  auto proxied = std::make_shared<simservice::TestCtx>(svc->Host(), svc->CA().cert_pem, svc->RefreshToken());
  proxied->SetGrpcDialer([this] {
    return simservice::NewTestGrpcConn("127.0.0.1:" + std::to_string(svc->ProxyPort()), svc->CA().cert_pem, svc->Ip());
  });
  auto stream = NewEventStream(bg, proxied, log, nullptr, agent_token);
  ASSERT_TRUE(stream.ok()) << stream.status();
  ASSERT_TRUE((*stream)->Send(Event("ATTACH_COMPLETE")).ok());
  (*stream)->Close();
  EXPECT_EQ(Logs(), "");
  EXPECT_EQ(ingest->Events().size(), 1u);
  // Without this check the test would also pass if the traffic had bypassed the proxy.
  EXPECT_GE(svc->ProxyConnections(), 1u);
}

TEST_F(EventStreamTest, SendAfterServerEndedStreamClosesConnection) {
  ingest->SetFault({.close_stream = true});
  auto stream = NewEventStream(bg, ctx, log, nullptr, agent_token);
  ASSERT_TRUE(stream.ok()) << stream.status();
  absl::Status err;
  // A write may still succeed before the client learns that the server ended the stream, so
  // sending repeats up to 50 times, 20 ms apart, about one second in all.
  for (int i = 0; i < 50 && err.ok(); ++i) {
    err = (*stream)->Send(Event("READY_TO_ATTACH"));
    if (err.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(err.ok());
  // The caller's context is still live, so Send reports EOF rather than a cancel.
  EXPECT_EQ(base::Message(err), "error sending event, EOF");
  EXPECT_NE(Logs().find("received EOF error while sending event"), std::string::npos) << Logs();
  EXPECT_NE(Logs().find("\"sub-component\":\"event-stream\""), std::string::npos) << Logs();
  EXPECT_EQ(ctx->GrpcConnectionsMade(), 1);
  auto next = ctx->GetGrpcConnection();
  ASSERT_TRUE(next.ok());
  // The context makes a second connection only because Send closed the first.
  EXPECT_EQ(ctx->GrpcConnectionsMade(), 2) << "the failed send must close the shared connection";
  (*stream)->Close();
}

TEST_F(EventStreamTest, RefusalsAndCancellation) {
  // A token the service did not issue: the reply to the half-close is only logged.
  auto bad = NewEventStream(bg, ctx, log, nullptr, "not-an-agent-token");
  // Opening succeeds because streamInit checks only the token's characters, not whether it was
  // issued; the refusal arrives with the final reply.
  ASSERT_TRUE(bad.ok()) << bad.status();
  (void)(*bad)->Send(Event("READY_TO_ATTACH"));
  (*bad)->Close();
  EXPECT_NE(Logs().find("error from response"), std::string::npos) << Logs();
  EXPECT_TRUE(ingest->Events().empty());

  // Cancelling the caller's context ends the stream.
  auto [cctx, cancel] = base::Context::WithCancel(bg);
  auto stream = NewEventStream(cctx, ctx, log, nullptr, agent_token);
  ASSERT_TRUE(stream.ok()) << stream.status();
  // Runs the callback that streamInit registered, which cancels the call. The write then fails,
  // and Send takes the cancelled code from the caller's context.
  cancel();
  absl::Status err = (*stream)->Send(Event("READY_TO_ATTACH"));
  EXPECT_EQ(base::GrpcCode(err), absl::StatusCode::kCancelled) << err;
  EXPECT_NE(Logs().find("received canceled while sending event"), std::string::npos) << Logs();

  // A token a request header cannot carry fails the stream instead of the process.
  for (const std::string& token : {agent_token + "\n", std::string("t\x01k"), std::string("t\xc3\xa9")}) {
    // The newline and 0x01 lie below 0x20. The bytes 0xc3 0xa9 are refused whether char is signed
    // (negative, so below 0x20) or unsigned (above 0x7e).
    auto refused = NewEventStream(bg, ctx, log, nullptr, token);
    EXPECT_EQ(base::Message(refused.status()),
              "error starting streaming client, the agent token holds a character a request header cannot carry");
  }

  // No connection: logged and wrapped.
  auto no_conn = std::make_shared<simservice::TestCtx>(svc->Host(), svc->CA().cert_pem, svc->RefreshToken());
  auto failed = NewEventStream(bg, no_conn, log, nullptr, agent_token);
  EXPECT_EQ(base::Message(failed.status()), "error initializing connection, no gRPC dialer set");
  EXPECT_NE(Logs().find("init connection"), std::string::npos);
  // The null context is caught first in streamInit, before anything dereferences it.
  EXPECT_EQ(base::Message(NewEventStream(bg, nullptr, log, nullptr, agent_token).status()), "autoAttachCtx is nil");
}

}  // namespace
}  // namespace ingestservice
