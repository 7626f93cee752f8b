// The simulated management service: identity endpoints, the REST API under "/kelmar", installer
// links serving an agent manifest, and a control surface for tests: in-process (ServiceControl,
// control.h), and over HTTP at "/_sim/..." on the same listener for callers presenting the admin
// token (header "X-Sim-Admin-Token", written to DIR/service/admin-token; admin.h lists the
// operations). The simulated agents see it through AgentSide (agent_side.h).
//
// What a real service would check is checked here too: the refresh token, the provider token
// used as assertion, the tenant-context header, and that every REST call carries an unexpired
// organisation token for the organisation it names (401 otherwise).
//
// The rooms behind it: records.h (the cluster records and their state), identity.h (tokens),
// routes.cc (the REST routes), faults.h (injected faults), admin.h (the admin route table),
// impl.h (what joins them under one lock).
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
#include "sim/service/agent_side.h"
#include "sim/service/control.h"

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

class Service final : public ServiceControl, public AgentSide {
 public:
  static absl::StatusOr<std::unique_ptr<Service>> Start(const Options& options);
  ~Service() override;

  // "IP" for port 443, else "IP:PORT": the value of the ConfigMap's host.
  std::string Host() const;
  uint16_t Port() const;
  std::string Ip() const;
  const net::CertKey& CA() const;
  // A refresh token the provider-token endpoint accepts.
  std::string RefreshToken() const;
  std::string AdminToken() const;
  // Writes host, ca.pem and refresh-token (the last two readable by the owner only) into dir.
  absl::Status WriteFiles(const std::string& dir) const;
  uint16_t ProxyPort() const;

  // ---- wiring of the ingest side (StartIngestBehind, ingest.h) ----
  // The server certificate the service presents (for a gRPC backend behind the same front).
  const net::CertKey& ServerCert() const;
  // Connections on the public port that offer only "h2" by ALPN (gRPC) go to this "ip:port";
  // everything else goes to the REST server.
  void SetH2Backend(const std::string& address);
  // Where GET /_sim/events reads from (set by the ingest side; none: an empty list).
  void SetEventSource(std::function<std::vector<RecordedEvent>()> source);
  // Where POST /_sim/ingest-faults sends its fault (set by the ingest side).
  void SetIngestFaultSink(std::function<void(bool close_stream, int code)> sink);
  // An event the ingest side received: ATTACH_COMPLETE (agent status 10) moves a PENDING or
  // READY_TO_ATTACH record of the token's organisation to ATTACH_COMPLETE, READY_TO_ATTACH (9)
  // moves a PENDING one to READY_TO_ATTACH.
  void NoteIngestEvent(const RecordedEvent& event);

  // ---- ServiceControl ----
  void SetFeatures(const std::string& org, const std::vector<std::pair<std::string, std::string>>& features) override;
  std::optional<nlohmann::json> GetRecord(const std::string& org, const std::string& ns,
                                          const std::string& name) const override;
  std::vector<nlohmann::json> Records() const override;
  std::map<std::string, int> RecordPhases() const override;
  void SetPhase(const std::string& org, const std::string& ns, const std::string& name,
                const std::string& phase) override;
  void Disconnect(const std::string& org, const std::string& ns, const std::string& name,
                  std::chrono::seconds heartbeat_age) override;
  void ExpireLinks() override;
  void SetAgentSettings(const std::string& org, const std::string& ns, const std::string& name,
                        AgentSettings settings) override;
  void SetFault(const std::string& endpoint, Fault fault) override;
  std::set<std::string> Endpoints() const override;
  void ClearFaults() override;
  bool SetIngestFault(bool close_stream, int code) override;
  void RevokeTokens() override;
  bool ValidAgentToken(const std::string& token) const override;
  std::map<std::string, std::string> AgentTokens() const override;
  std::vector<SeenRequest> Requests() const override;
  void ClearRequests() override;
  std::vector<RecordedEvent> Events() const override;
  uint64_t ProxyConnections() const override;
  uint64_t ProxyBytes() const override;

  // ---- both faces ----
  AgentSettings GetAgentSettings(const std::string& org, const std::string& ns,
                                 const std::string& name) const override;
  std::optional<std::string> AgentTokenOrg(const std::string& token) const override;

  // ---- AgentSide ----
  std::optional<nlohmann::json> RecordByUid(const std::string& uid) const override;
  bool AgentStarted(const std::string& uid) override;
  bool MovePhase(const std::string& uid, const std::vector<std::string>& from, const std::string& to) override;
  bool Heartbeat(const std::string& uid) override;
  size_t HeartbeatResponsive(const std::vector<std::string>& uids) override;
  bool RemoveRecord(const std::string& uid) override;
  bool AttachCompleteReceived(const std::string& uid) const override;
  void SetRecordListener(std::function<void(const std::string& uid)> listener) override;

  void Stop();

  struct Impl;

 private:
  Service(std::shared_ptr<Impl> impl, bool owner);
  std::shared_ptr<Impl> impl_;
  bool owner_ = true;  // a view made for the admin endpoint never stops the service
};

}  // namespace simservice

#endif  // SIM_SERVICE_SERVICE_H_
