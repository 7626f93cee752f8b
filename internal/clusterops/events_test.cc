// Attach-phase events: how they are built, and the default stream factory against the ingest
// simulator.
#include "internal/clusterops/events.h"

#include <gtest/gtest.h>

#include "internal/clusterops/clusterops.h"
#include "internal/clusterops/package_attach.h"
#include "pkg/clients/tokenservice/tokenservice.h"
#include "platform/base/status.h"
#include "sim/service/ingest.h"
#include "sim/service/service.h"
#include "pkg/autoattachctx/testing/grpc_conn.h"
#include "pkg/autoattachctx/testing/testctx.h"

namespace clusterops {
namespace {

using json = nlohmann::json;

TEST(GenerateEventTest, PhasesAndTheSyntheticAgent) {
  struct Case {
    const char* phase;
    json status;  // the Agent's status.status in the event; null: left out (zero)
  };
  // READY is not in the phase table, so its number is zero and the field is missing from the JSON.
  // The other three must keep exactly these numbers.
  const Case cases[] = {{"READY_TO_ATTACH", 9}, {"ATTACH_COMPLETE", 10}, {"DETACHING", 8}, {"READY", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    auto event = generateEvent("uid-1", c.phase, nullptr, logging::Logger());
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->cluster_id(), "uid-1");
    EXPECT_EQ(event->resource_type().group(), "clusters.kelmar.pellion.com");
    EXPECT_EQ(event->resource_type().version(), "v1alpha1");
    EXPECT_EQ(event->resource_type().resource(), "agents");
    EXPECT_EQ(event->event_type(), ingestpb::MODIFIED);
    // generateEvent sets only the cluster ID, so the UID and the sent time must stay empty.
    EXPECT_TRUE(event->cluster_uid().empty());
    EXPECT_FALSE(event->has_agent_sent_time());
    json object = json::parse(event->object_json());
    // The contains() check matters: indexing a missing key of a non-const json inserts a null, and
    // the later comparison of object.dump() with the event's text would then fail.
    EXPECT_EQ(object["status"].contains("status") ? object["status"]["status"] : json(nullptr), c.status);
    EXPECT_EQ(object["apiVersion"], "clusters.kelmar.pellion.com/v1alpha1");
    EXPECT_EQ(object["kind"], "Agent");
    EXPECT_EQ(object["metadata"]["name"], "cluster-agent");
    EXPECT_EQ(object["metadata"]["namespace"], "zandor-system-kelmar");
    // The generic form's encoding: keys in sorted order.
    EXPECT_EQ(event->object_json(), object.dump());
  }
}

TEST(GenerateEventTest, GivenAgentIsCopied) {
  clustersv1alpha1::Agent agent = newAgentCR("READY_TO_ATTACH");
  // The synthetic Agent has no extensions, so finding "policy" in the event proves that the given
  // object was sent.
  agent.Spec.Extensions = {"policy"};
  auto event = generateEvent("uid-1", "ATTACH_COMPLETE", &agent, logging::Logger());
  ASSERT_TRUE(event.has_value());
  json object = json::parse(event->object_json());
  EXPECT_EQ(object["status"]["status"], 10);
  EXPECT_EQ(object["spec"]["extensions"], json::array({"policy"}));
  EXPECT_EQ(agent.Status.Status, clustersv1alpha1::ResourceStatus::kReadyToAttach) << "the caller's object is untouched";
  // The phase from newAgentCR, READY_TO_ATTACH, survives as 9, since an empty phase replaces
  // nothing.
  auto kept = generateEvent("uid-1", "", &agent, logging::Logger());
  EXPECT_EQ(json::parse(kept->object_json())["status"]["status"], 9) << "no phase: the object's own";
}

// The bad bytes get through the conversion and fail only at dump(), so the expected message is the
// marshalling one, not the conversion one.
TEST(GenerateEventTest, UnencodableObjectIsLoggedAndNoEvent) {
  clustersv1alpha1::Agent agent = newAgentCR("READY_TO_ATTACH");
  agent.Spec.Namespace = std::string("\xff\xfe", 2);  // not UTF-8: JSON cannot carry it
  std::string logged;
  logging::Options o;
  // Sampling is off so that the single line the test looks for cannot be dropped.
  o.sampling = false;
  // The writer appends to a local string by reference, so that string must outlive the logger.
  o.writer = [&](std::string_view line) { logged += line; };
  auto event = generateEvent("uid-1", "", &agent, logging::Logger(logging::NewJsonCore(o)));
  EXPECT_FALSE(event.has_value());
  EXPECT_NE(logged.find("failed to marshall the unstructured agent for [uid-1]"), std::string::npos) << logged;
}

// Runs the default factory end to end: simulator, token, stream, two events, then a context that
// lacks a connection.
TEST(EventStreamFactoryTest, DefaultFactorySendsToTheIngestService) {
  simservice::Options o;
  // Port 0 lets the system pick a free port, so parallel runs do not collide.
  o.port = 0;
  auto svc = simservice::Service::Start(o);
  ASSERT_TRUE(svc.ok()) << svc.status();
  auto ingest = simservice::StartIngestBehind(**svc);
  ASSERT_TRUE(ingest.ok()) << ingest.status();
  auto ctx = std::make_shared<simservice::TestCtx>((*svc)->Host(), (*svc)->CA().cert_pem, (*svc)->RefreshToken());
  // The dialer holds its own copies of the host and certificate, so it does not depend on these
  // locals when it is called later.
  ctx->SetGrpcDialer([target = (*svc)->Host(), ca = (*svc)->CA().cert_pem] {
    return simservice::NewTestGrpcConn(target, ca);
  });
  base::Context bg = base::Context::Background();
  auto token = tokenservice::NewTokenServiceClient(ctx)->GetToken(bg, "o1", "ns1", "c1");
  ASSERT_TRUE(token.ok()) << token.status();

  // An operations object made without a factory sends through the default one.
  clusterOperations ops(logging::Logger(), kube::Client::New(kube::RestConfig{"https://127.0.0.1:1"}).value(), nullptr,
                        nullptr, nullptr, ctx, nullptr);
  std::shared_ptr<EventStreamFactory> factory = ops.packageAttach().eventStreamFactory();
  // The cast checks the concrete type: passing no factory to the operations object must select the
  // default one, not leave a null.
  ASSERT_NE(dynamic_cast<defaultEventStreamFactory*>(factory.get()), nullptr);

  std::unique_ptr<EventStreamInterface> stream;
  ASSERT_TRUE(factory->NewEventStream(bg, ctx, logging::Logger(), nullptr, *token, &stream).ok());
  ASSERT_NE(stream, nullptr);
  // The order of sending matters, because the assertions below expect 9 in the first event and 10
  // in the second.
  for (const char* phase : {"READY_TO_ATTACH", "ATTACH_COMPLETE"}) {
    ingestpb::PutEventsRequest req;
    *req.mutable_event() = *generateEvent("uid-9", phase, nullptr, logging::Logger());
    ASSERT_TRUE(stream->Send(req).ok());
  }
  // The stream is closed before the received events are read, and exactly two must have arrived.
  stream->Close();
  auto events = (*svc)->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event["clusterId"], "uid-9");
  EXPECT_EQ(events[0].event["eventType"]["name"], "MODIFIED");
  // The simulator exposes the object as parsed JSON, so its fields can be indexed directly here,
  // unlike the text in the event itself.
  EXPECT_EQ(events[0].event["objectJson"]["status"]["status"], 9);
  EXPECT_EQ(events[1].event["objectJson"]["status"]["status"], 10);

  std::unique_ptr<EventStreamInterface> refused;
  // This context has the same host, certificate and token as the first but no dialer set. Opening
  // must therefore fail, and the output pointer must remain null.
  auto other = std::make_shared<simservice::TestCtx>((*svc)->Host(), (*svc)->CA().cert_pem, (*svc)->RefreshToken());
  EXPECT_FALSE(factory->NewEventStream(bg, other, logging::Logger(), nullptr, *token, &refused).ok())
      << "no gRPC connection: an error and no stream";
  EXPECT_EQ(refused, nullptr);
}

}  // namespace
}  // namespace clusterops
