// The simulated management service: identity endpoints, the REST API under "/kelmar", installer
// links serving an agent manifest, and a control surface for tests: in-process, and over HTTP at
// "/_sim/..." on the same listener for callers presenting the admin token (header
// "X-Sim-Admin-Token", written to DIR/service/admin-token):
//   GET  /_sim/records, /_sim/requests (each with "atMs": arrival, Unix milliseconds)
//   GET  /_sim/proxy       {"connections", "bytes"} the proxy listener forwarded
//   POST /_sim/features    {"org": "o1", "features": [{"name": "...", "value": "..."}]}
//   POST /_sim/phase       {"org", "namespace", "name", "phase"}
//   POST /_sim/disconnect  {"org", "namespace", "name", "heartbeatAgeSeconds"}
//   POST /_sim/expire-links
//   POST /_sim/faults      {"endpoint", "status", "latencyMs", "hang", "reset", "body", "times"}; DELETE clears
//   GET  /_sim/events      the ingest events received, oldest first (see RecordedEvent)
//   POST /_sim/ingest-faults {"closeStream": bool, "code": gRPC code 1..16}; DELETE clears
//   POST /_sim/revoke-tokens
//   POST /_sim/agent       {"org", "namespace", "name", "unresponsive": bool, "delayMs": int}
//                          (absent fields keep their value; the reply is the resulting settings)
//
// What a real service would check is checked here too: the refresh token, the provider token
// used as assertion, the tenant-context header, and that every REST call carries an unexpired
// organisation token for the organisation it names (401 otherwise).
//
// Thread safety: every method is thread-safe. Ownership: the Service owns its listeners and
// threads; Stop() (or the destructor) ends them.
#ifndef SIM_SERVICE_SERVICE_H_
#define SIM_SERVICE_SERVICE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/net/certs.h"

namespace simservice {

struct Options {
  std::string ip = "127.0.0.1";
  uint16_t port = 443;  // 0: any free port (tests)
  // Lifetime the identity endpoints grant ("expires_in").
  std::chrono::seconds token_lifetime{3600};
  // How long a graceful delete shows DETACHING before the record goes away.
  std::chrono::milliseconds detach_delay{200};
  std::chrono::seconds link_lifetime{3600};
  // When set: a listener on 127.0.0.1:proxy_port (0: any free port) that passes TLS through to
  // the service, as the in-cluster reverse proxy does.
  bool proxy = false;
  uint16_t proxy_port = 0;
};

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

// How the simulated agent of one record behaves. Kept by organisation, namespace and name, so it
// outlives re-attaches.
struct AgentSettings {
  bool unresponsive = false;  // the agent does nothing: no phase moves, no heartbeats, no detach
  std::optional<std::chrono::milliseconds> delay;  // per step; unset: the world's agent delay
};

class Service {
 public:
  static absl::StatusOr<std::unique_ptr<Service>> Start(const Options& options);
  ~Service();

  // "IP" for port 443, else "IP:PORT": the value of the ConfigMap's host.
  std::string Host() const;
  uint16_t Port() const;
  std::string Ip() const;
  const net::CertKey& CA() const;
  // A refresh token the provider-token endpoint accepts.
  std::string RefreshToken() const;
  std::string AdminToken() const;

  // The server certificate the service presents (for a gRPC backend behind the same front).
  const net::CertKey& ServerCert() const;
  // Connections on the public port that offer only "h2" by ALPN (gRPC) go to this "ip:port";
  // everything else goes to the REST server.
  void SetH2Backend(const std::string& address);
  // Where GET /_sim/events reads from (set by the ingest side; none: an empty list).
  void SetEventSource(std::function<std::vector<RecordedEvent>()> source);
  // The organisation an agent token was issued for.
  std::optional<std::string> AgentTokenOrg(const std::string& token) const;
  // Where POST /_sim/ingest-faults sends its fault (set by the ingest side): end each stream after
  // its first event, and/or refuse each call with a gRPC code (0: none).
  void SetIngestFaultSink(std::function<void(bool close_stream, int code)> sink);
  // False when no ingest side is attached.
  bool SetIngestFault(bool close_stream, int code);
  // The ingest events recorded so far, from the event source.
  std::vector<RecordedEvent> Events() const;

  // Writes host, ca.pem and refresh-token (the last two readable by the owner only) into dir.
  absl::Status WriteFiles(const std::string& dir) const;
  // Connections and bytes the proxy listener forwarded.
  uint16_t ProxyPort() const;
  uint64_t ProxyConnections() const;
  uint64_t ProxyBytes() const;

  // ---- control ----
  void SetFeatures(const std::string& org, const std::vector<std::pair<std::string, std::string>>& features);
  // The stored record ("cluster" JSON) or nullopt.
  std::optional<nlohmann::json> GetRecord(const std::string& org, const std::string& ns, const std::string& name) const;
  std::vector<nlohmann::json> Records() const;
  void SetPhase(const std::string& org, const std::string& ns, const std::string& name, const std::string& phase);
  // Health DISCONNECTED with the last heartbeat `age` ago.
  void Disconnect(const std::string& org, const std::string& ns, const std::string& name,
                  std::chrono::seconds heartbeat_age);
  // Every installer link expires now: its manifest is 404 and its record's installerLink "".
  void ExpireLinks();
  void SetFault(const std::string& endpoint, Fault fault);
  // The endpoint names faults apply to ("get-cluster", "agent-token", ...).
  std::set<std::string> Endpoints() const;
  void ClearFaults();
  // Makes every issued token (provider and organisation) invalid.
  void RevokeTokens();
  // True for an agent token this service issued.
  bool ValidAgentToken(const std::string& token) const;
  // Agent tokens issued so far, by "org/ns/name".
  std::map<std::string, std::string> AgentTokens() const;
  std::vector<SeenRequest> Requests() const;
  void ClearRequests();

  // ---- the agent's side: what a running agent's reports make the service do ----
  void SetAgentSettings(const std::string& org, const std::string& ns, const std::string& name, AgentSettings settings);
  AgentSettings GetAgentSettings(const std::string& org, const std::string& ns, const std::string& name) const;
  // The record whose meta.uid is `uid`.
  std::optional<nlohmann::json> RecordByUid(const std::string& uid) const;
  // An agent runs for the record: from now on a graceful delete leaves it DETACHING until the
  // agent removes it (RemoveRecord) or a forced delete does. False when no record has the uid.
  bool AgentStarted(const std::string& uid);
  // Moves the record to `to` when its phase is one of `from` (every phase when empty). "READY"
  // also sets health HEALTHY and a heartbeat. Returns whether the record changed.
  bool MovePhase(const std::string& uid, const std::vector<std::string>& from, const std::string& to);
  // A heartbeat: healthDetails.timestamp = now, for a READY and HEALTHY record only (a record set
  // DISCONNECTED or moved elsewhere by the admin surface stays as it was put).
  bool Heartbeat(const std::string& uid);
  bool RemoveRecord(const std::string& uid);
  // Whether the ingest side received an ATTACH_COMPLETE event for `uid` from an agent token of
  // the record's organisation.
  bool AttachCompleteReceived(const std::string& uid) const;
  // Called with a record's uid (outside the service's lock) whenever the record changes, is
  // created or goes away: how the simulated agents learn of deletes, phase changes and events.
  void SetRecordListener(std::function<void(const std::string& uid)> listener);
  // An event the ingest side received: ATTACH_COMPLETE (agent status 10) moves a PENDING or
  // READY_TO_ATTACH record of the token's organisation to ATTACH_COMPLETE, READY_TO_ATTACH (9)
  // moves a PENDING one to READY_TO_ATTACH.
  void NoteIngestEvent(const RecordedEvent& event);

  void Stop();

  struct Impl;

 private:
  Service(std::shared_ptr<Impl> impl, bool owner);
  std::shared_ptr<Impl> impl_;
  bool owner_ = true;  // a view made for the admin endpoint never stops the service
};

}  // namespace simservice

#endif  // SIM_SERVICE_SERVICE_H_
