// The service as tests, the world and the admin surface drive it: seed organisations, inspect
// records, requests and ingest events, move records by hand, inject faults and revoke tokens.
// The admin endpoint ("/_sim/...", admin.h) is this face over HTTP.
//
// Thread safety: every method is thread-safe.
#ifndef SIM_SERVICE_CONTROL_H_
#define SIM_SERVICE_CONTROL_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/service/agent_side.h"

namespace simservice {

// A fault injected on one endpoint. Endpoint names: "provider-token", "org-token", "get-cluster",
// "create-cluster", "delete-cluster", "reattach", "features", "agent-token", "installer".
struct Fault {
  int status = 0;                          // answer with this status (and `body`, default a message)
  std::chrono::milliseconds latency{0};    // wait before answering
  bool hang = false;                       // never answer (until Stop)
  bool reset = false;                      // read the request, then reset the connection unanswered
  std::optional<std::string> body;         // replace the reply body (malformed or enormous JSON)
  int times = -1;                          // how many requests it applies to; -1: until cleared
};

// One request as the service saw it (for checking exact request lines, headers and bodies).
struct SeenRequest {
  std::string endpoint;
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::chrono::system_clock::time_point at;  // when it arrived
};

// One ingest event as the admin endpoint lists it. `event` is the decoded form:
//   {"clusterId", "clusterUid", "resourceType": {"group", "version", "resource"},
//    "eventType": {"name", "number"}, "objectJson": <the object (its text when it is not JSON)>,
//    "raw": <the PutEventsRequest as received, standard Base64>}
// and the endpoint adds "org": the organisation the sending agent token was issued for (null
// when the service did not issue it). The token itself is never listed.
struct RecordedEvent {
  std::string token;
  nlohmann::json event;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  // ---- organisations and records ----
  virtual void SetFeatures(const std::string& org,
                           const std::vector<std::pair<std::string, std::string>>& features) = 0;
  // The stored record ("cluster" JSON) or nullopt.
  virtual std::optional<nlohmann::json> GetRecord(const std::string& org, const std::string& ns,
                                                  const std::string& name) const = 0;
  virtual std::vector<nlohmann::json> Records() const = 0;
  // How many records are in each phase, as Records() renders status.phase; without copying them.
  virtual std::map<std::string, int> RecordPhases() const = 0;
  virtual void SetPhase(const std::string& org, const std::string& ns, const std::string& name,
                        const std::string& phase) = 0;
  // Health DISCONNECTED with the last heartbeat `age` ago.
  virtual void Disconnect(const std::string& org, const std::string& ns, const std::string& name,
                          std::chrono::seconds heartbeat_age) = 0;
  // Every installer link expires now: its manifest is 404 and its record's installerLink "".
  virtual void ExpireLinks() = 0;
  virtual void SetAgentSettings(const std::string& org, const std::string& ns, const std::string& name,
                                AgentSettings settings) = 0;
  virtual AgentSettings GetAgentSettings(const std::string& org, const std::string& ns,
                                         const std::string& name) const = 0;

  // ---- faults ----
  virtual void SetFault(const std::string& endpoint, Fault fault) = 0;
  // The endpoint names faults apply to ("get-cluster", "agent-token", ...).
  virtual std::set<std::string> Endpoints() const = 0;
  // Clears every fault and lets go of the requests a hang holds.
  virtual void ClearFaults() = 0;
  // False when no ingest side is attached: end each stream after its first event, and/or refuse
  // each call with a gRPC code (0: none).
  virtual bool SetIngestFault(bool close_stream, int code) = 0;

  // ---- credentials ----
  // Makes every issued token (provider and organisation) invalid.
  virtual void RevokeTokens() = 0;
  // True for an agent token this service issued.
  virtual bool ValidAgentToken(const std::string& token) const = 0;
  // Agent tokens issued so far, by "org/ns/name".
  virtual std::map<std::string, std::string> AgentTokens() const = 0;
  // The organisation an agent token was issued for.
  virtual std::optional<std::string> AgentTokenOrg(const std::string& token) const = 0;

  // ---- what the service saw ----
  virtual std::vector<SeenRequest> Requests() const = 0;
  virtual void ClearRequests() = 0;
  // The ingest events recorded so far, from the event source.
  virtual std::vector<RecordedEvent> Events() const = 0;
  // Connections and bytes the proxy listener forwarded.
  virtual uint64_t ProxyConnections() const = 0;
  virtual uint64_t ProxyBytes() const = 0;
};

}  // namespace simservice

#endif  // SIM_SERVICE_CONTROL_H_
