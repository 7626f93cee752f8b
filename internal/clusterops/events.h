// The attach-phase events of a package-based attach: the seam through which the ingest stream is
// opened, and how an event announcing an agent phase is built.
//
// Thread safety: the factories are stateless; a stream is used by one attach call.
#ifndef INTERNAL_CLUSTEROPS_EVENTS_H_
#define INTERNAL_CLUSTEROPS_EVENTS_H_

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "agent/v1alpha1/ingest/ingest.pb.h"
#include "extensions/pkg/apis/clusters/v1alpha1/types.h"
#include "pkg/autoattachctx/autoattachctx.h"
#include "platform/base/context.h"
#include "platform/kube/client.h"
#include "platform/log/logger.h"

namespace clusterops {

namespace ingestpb = ::kelmar::agent::v1alpha1::ingest;

inline constexpr char AgentKind[] = "Agent";
inline constexpr char AgentName[] = "cluster-agent";
inline constexpr char ClusterV1alpha1APIVersion[] = "clusters.kelmar.pellion.com/v1alpha1";
inline const kube::GroupVersionResource agentGVR{"clusters.kelmar.pellion.com", "v1alpha1", "agents"};

inline constexpr char detachingPhase[] = "DETACHING";
inline constexpr char readyToAttachPhase[] = "READY_TO_ATTACH";
inline constexpr char attachCompletePhase[] = "ATTACH_COMPLETE";

// Agent phase name -> the number stored in the Agent's status; a name not listed gives 0.
const std::map<std::string, clustersv1alpha1::ResourceStatus>& phases();
clustersv1alpha1::ResourceStatus phaseNumber(const std::string& phase);

class EventStreamInterface {
 public:
  virtual ~EventStreamInterface() = default;
  virtual void Close() = 0;
  virtual absl::Status Send(const ingestpb::PutEventsRequest& request) = 0;
};

class EventStreamFactory {
 public:
  virtual ~EventStreamFactory() = default;
  // May hand back a stream together with an error (the caller logs the error and still uses the
  // stream), a stream alone, or an error alone. `managementClient` may be null.
  virtual absl::Status NewEventStream(const base::Context& ctx, std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx,
                                      const logging::Logger& logger, const kube::Client* managementClient,
                                      const std::string& agentToken, std::unique_ptr<EventStreamInterface>* stream) = 0;
};

// Opens the ingest event stream over the context's shared gRPC connection, authenticated with
// the agent token; an error comes back unchanged and without a stream.
class defaultEventStreamFactory : public EventStreamFactory {
 public:
  absl::Status NewEventStream(const base::Context& ctx, std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx,
                              const logging::Logger& logger, const kube::Client* managementClient,
                              const std::string& agentToken, std::unique_ptr<EventStreamInterface>* stream) override;
};

// The synthetic Agent "cluster-agent" in the agent namespace whose status carries the phase.
clustersv1alpha1::Agent newAgentCR(const std::string& phase);

// The generic (map) form of an object.
absl::StatusOr<nlohmann::json> convertObjToUnstructured(const clustersv1alpha1::Agent& object);

// The MODIFIED event of the cluster's Agent carrying `phase`. With `agent` given, a copy of it is
// sent (its phase number replaced when `phase` is not empty); without, newAgentCR's object.
// nullopt (logged) when the object cannot be converted or encoded.
std::optional<ingestpb::Event> generateEvent(const std::string& clusterID, const std::string& phase,
                                             const clustersv1alpha1::Agent* agent, const logging::Logger& logger);

}  // namespace clusterops

#endif  // INTERNAL_CLUSTEROPS_EVENTS_H_
