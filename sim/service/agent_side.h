// The service as a running agent sees it: the record it works for, the reports that move it
// (phases, heartbeats, the detach), the events the ingest side took from it, and how the
// admin surface asked it to behave. The simulated agents (sim/agent) take only this face.
//
// Thread safety: every method is thread-safe.
#ifndef SIM_SERVICE_AGENT_SIDE_H_
#define SIM_SERVICE_AGENT_SIDE_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace simservice {

// How the simulated agent of one record behaves. Kept by organisation, namespace and name, so it
// outlives re-attaches.
struct AgentSettings {
  bool unresponsive = false;  // the agent does nothing: no phase moves, no heartbeats, no detach
  std::optional<std::chrono::milliseconds> delay;  // per step; unset: the world's agent delay
};

class AgentSide {
 public:
  virtual ~AgentSide() = default;

  virtual AgentSettings GetAgentSettings(const std::string& org, const std::string& ns,
                                         const std::string& name) const = 0;
  // The record whose meta.uid is `uid`.
  virtual std::optional<nlohmann::json> RecordByUid(const std::string& uid) const = 0;
  // The organisation an agent token was issued for.
  virtual std::optional<std::string> AgentTokenOrg(const std::string& token) const = 0;
  // An agent runs for the record: from now on a graceful delete leaves it DETACHING until the
  // agent removes it (RemoveRecord) or a forced delete does. False when no record has the uid.
  virtual bool AgentStarted(const std::string& uid) = 0;
  // Moves the record to `to` when its phase is one of `from` (every phase when empty). "READY"
  // also sets health HEALTHY and a heartbeat. Returns whether the record changed.
  virtual bool MovePhase(const std::string& uid, const std::vector<std::string>& from, const std::string& to) = 0;
  // A heartbeat: healthDetails.timestamp = now, for a READY and HEALTHY record only (a record set
  // DISCONNECTED or moved elsewhere by the admin surface stays as it was put).
  virtual bool Heartbeat(const std::string& uid) = 0;
  // The heartbeats of many agents at once, each as Heartbeat, but none for a record whose agent
  // is set unresponsive or that is gone. Returns how many records took one.
  virtual size_t HeartbeatResponsive(const std::vector<std::string>& uids) = 0;
  virtual bool RemoveRecord(const std::string& uid) = 0;
  // Whether the ingest side received an ATTACH_COMPLETE event for `uid` from an agent token of
  // the record's organisation.
  virtual bool AttachCompleteReceived(const std::string& uid) const = 0;
  // Called with a record's uid (outside the service's lock) whenever the record changes, is
  // created or goes away: how the simulated agents learn of deletes, phase changes and events.
  virtual void SetRecordListener(std::function<void(const std::string& uid)> listener) = 0;
};

}  // namespace simservice

#endif  // SIM_SERVICE_AGENT_SIDE_H_
