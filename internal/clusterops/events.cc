/*
 * Builds the events that announce an Agent's phase and opens the stream they are sent on.
 * generateEvent takes a copy of the caller's Agent or a synthetic one, writes the phase number
 * into its status, and turns it into JSON text inside the event. The default factory wraps the
 * ingest client's stream so that each send is timed and counted by result. The phase table is the
 * only shared state; it is built on first use and not changed afterwards.
 */
#include "internal/clusterops/events.h"

#include "pkg/apis/names.h"
#include "pkg/clients/ingestservice/eventstream.h"
#include "pkg/domainmetrics/domainmetrics.h"
#include "platform/base/status.h"

namespace clusterops {
namespace {

// gRPC's own names for the code label ("OK", "UNAVAILABLE"): what dashboards of gRPC clients use.
std::string GrpcCodeName(const absl::Status& s) {
  std::string name = absl::StatusCodeToString(s.code());
  // std::toupper is undefined for negative values, hence the cast to unsigned char. Underscores
  // and capitals pass through unchanged.
  for (char& c : name) c = c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// The ingest client's stream behind the seam's interface.
class ingestEventStream : public EventStreamInterface {
 public:
  // Takes ownership of the stream, which must not be null because Close and Send use it unchecked.
  explicit ingestEventStream(std::unique_ptr<ingestservice::EventStream> stream) : stream_(std::move(stream)) {}
  void Close() override { stream_->Close(); }
  absl::Status Send(const ingestpb::PutEventsRequest& request) override {
    // A steady clock keeps the duration right when the system time is changed. Failed sends are
    // observed too, under their own code.
    auto start = std::chrono::steady_clock::now();
    absl::Status sent = stream_->Send(request);
    domainmetrics::ObserveServiceRequest("events_ingest", GrpcCodeName(sent), std::chrono::steady_clock::now() - start);
    return sent;
  }

 private:
  std::unique_ptr<ingestservice::EventStream> stream_;
};

}  // namespace

const std::map<std::string, clustersv1alpha1::ResourceStatus>& phases() {
  // Allocated once and deliberately not destroyed, so the table stays usable while other static
  // objects are torn down at exit.
  static const auto* table = new std::map<std::string, clustersv1alpha1::ResourceStatus>{
      {detachingPhase, clustersv1alpha1::ResourceStatus::kDetaching},
      {readyToAttachPhase, clustersv1alpha1::ResourceStatus::kReadyToAttach},
      {attachCompletePhase, clustersv1alpha1::ResourceStatus::kAttachComplete},
  };
  return *table;
}

clustersv1alpha1::ResourceStatus phaseNumber(const std::string& phase) {
  // Names outside the table are not an error: "READY" gives kUnspecified.
  auto it = phases().find(phase);
  return it == phases().end() ? clustersv1alpha1::ResourceStatus::kUnspecified : it->second;
}

absl::Status defaultEventStreamFactory::NewEventStream(const base::Context& ctx,
                                                       std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx,
                                                       const logging::Logger& logger,
                                                       const kube::Client* managementClient,
                                                       const std::string& agentToken,
                                                       std::unique_ptr<EventStreamInterface>* stream) {
  absl::StatusOr<std::unique_ptr<ingestservice::EventStream>> opened =
      ingestservice::NewEventStream(ctx, std::move(autoAttachCtx), logger, managementClient, agentToken);
  // Returns before the output is written, so on failure the caller's pointer keeps its earlier
  // value.
  if (!opened.ok()) return opened.status();
  *stream = std::make_unique<ingestEventStream>(std::move(*opened));
  return absl::OkStatus();
}

clustersv1alpha1::Agent newAgentCR(const std::string& phase) {
  clustersv1alpha1::Agent agent;
  agent.apiVersion = ClusterV1alpha1APIVersion;
  agent.kind = AgentKind;
  agent.SetName(AgentName);
  agent.SetNamespace(apis::kAgentNamespace);
  agent.Status.Status = phaseNumber(phase);
  return agent;
}

absl::StatusOr<nlohmann::json> convertObjToUnstructured(const clustersv1alpha1::Agent& object) {
  // Conversion can throw, and this turns the exception into a status. Text that is not valid UTF-8
  // passes here, because nlohmann checks the encoding only in dump(), which is why generateEvent
  // has its own handler.
  try {
    nlohmann::json generic = object;
    if (!generic.is_object()) return base::Error("object did not convert to a map");
    return generic;
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

std::optional<ingestpb::Event> generateEvent(const std::string& clusterID, const std::string& phase,
                                             const clustersv1alpha1::Agent* agent, const logging::Logger& logger) {
  clustersv1alpha1::Agent object;
  if (agent != nullptr) {
    // The phase is written to a copy, so the caller's Agent keeps its own. An empty phase keeps
    // the copy's number, whereas without an Agent it gives kUnspecified.
    object = agent->DeepCopy();
    if (!phase.empty()) object.Status.Status = phaseNumber(phase);
  } else {
    object = newAgentCR(phase);
  }
  absl::StatusOr<nlohmann::json> generic = convertObjToUnstructured(object);
  if (!generic.ok()) {
    logger.Error(generic.status(), "failed to convert agent to unstructured");
    return std::nullopt;
  }
  std::string text;
  try {
    // nlohmann keeps object keys sorted, as the generic form's encoder does.
    text = generic->dump();
  } catch (const std::exception& e) {
    logger.Error(base::Error(e.what()), fmt::format("failed to marshall the unstructured agent for [{}]", clusterID));
    return std::nullopt;
  }
  ingestpb::Event event;
  event.set_cluster_id(clusterID);
  event.mutable_resource_type()->set_group(agentGVR.group);
  event.mutable_resource_type()->set_version(agentGVR.version);
  event.mutable_resource_type()->set_resource(agentGVR.resource);
  event.set_event_type(ingestpb::MODIFIED);
  event.set_object_json(text);
  return event;
}

}  // namespace clusterops
