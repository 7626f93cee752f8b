// The encoded form of an event, checked byte by byte: peers decode it with their own copies of
// the protocol, so field numbers and enum values must never drift.
#include <gtest/gtest.h>

#include "agent/v1alpha1/ingest/ingest.grpc.pb.h"
#include "agent/v1alpha1/ingest/ingest.pb.h"

namespace {

TEST(IngestWireTest, EventFieldNumbersAndEnumValues) {
  kelmar::agent::v1alpha1::ingest::PutEventsRequest req;
  auto* e = req.mutable_event();
  e->set_cluster_id("c1");
  e->mutable_resource_type()->set_group("g");
  e->set_event_type(kelmar::agent::v1alpha1::ingest::MODIFIED);
  e->set_object_json("{}");
  std::string bytes = e->SerializeAsString();
  // field 1 (string "c1"), field 2 (message {field 1 "g"}), field 3 varint 2, field 4 bytes "{}".
  EXPECT_EQ(bytes, std::string("\x0a\x02" "c1" "\x12\x03\x0a\x01g" "\x18\x02" "\x22\x02{}", 15));
  EXPECT_EQ(kelmar::agent::v1alpha1::ingest::RESYNC, 6);
  EXPECT_EQ(std::string(kelmar::agent::v1alpha1::ingest::Ingest::service_full_name()), "kelmar.agent.v1alpha1.ingest.Ingest");
}

}  // namespace
