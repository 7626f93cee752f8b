// Test helper: the event the cluster operations send to announce an attach phase of a cluster.
#ifndef PKG_CLIENTS_INGESTSERVICE_TESTING_AGENT_EVENT_H_
#define PKG_CLIENTS_INGESTSERVICE_TESTING_AGENT_EVENT_H_

#include <string>

#include "agent/v1alpha1/ingest/ingest.pb.h"

namespace ingesttest {

inline ::kelmar::agent::v1alpha1::ingest::PutEventsRequest AgentEvent(const std::string& cluster_uid,
                                                                      const std::string& phase) {
  ::kelmar::agent::v1alpha1::ingest::PutEventsRequest r;
  auto* e = r.mutable_event();
  e->set_cluster_id(cluster_uid);
  e->mutable_resource_type()->set_group("clusters.kelmar.pellion.com");
  e->mutable_resource_type()->set_version("v1alpha1");
  e->mutable_resource_type()->set_resource("agents");
  e->set_event_type(::kelmar::agent::v1alpha1::ingest::MODIFIED);
  e->set_object_json(R"({"kind":"Agent","status":{"phase":")" + phase + R"("}})");
  return r;
}

}  // namespace ingesttest

#endif  // PKG_CLIENTS_INGESTSERVICE_TESTING_AGENT_EVENT_H_
