// The store of cluster records and their state: the records by organisation, namespace and name
// (with an index by uid), graceful deletes under way, installer links, the organisations'
// features, how each record's simulated agent behaves and what its agent reported, and the uids
// of records that changed since the listener was last told.
//
// Thread safety: none of its own; the service's lock guards it (Service::Impl::records).
// Ownership: it holds copies; the listener it keeps is called by the service outside the lock.
#ifndef SIM_SERVICE_RECORDS_H_
#define SIM_SERVICE_RECORDS_H_

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/service/agent_side.h"
#include "sim/service/wire.h"

namespace simservice {

struct Record {
  json cluster;
  std::optional<Clock::time_point> remove_at;
  // A simulated agent runs for this record: a graceful delete waits for it to detach.
  bool agent_running = false;
};

class RecordTable {
 public:
  RecordTable(std::chrono::milliseconds detach_delay, std::chrono::seconds link_lifetime)
      : detach_delay_(detach_delay), link_lifetime_(link_lifetime) {}

  // ---- records ----
  // The record at "org/ns/name" (Key) or null. Lookups do not purge: readers call Purge first.
  Record* Find(const std::string& key);
  Record* FindByUid(const std::string& uid);
  bool Contains(const std::string& key) const { return records_.count(key) > 0; }
  std::vector<json> All() const;
  // How many records are in each phase (status.phase; "" when a record has none), read in place.
  std::map<std::string, int> PhaseCounts() const;
  // Inserts or replaces; the uid index follows.
  void Put(const std::string& key, Record record);
  bool Erase(const std::string& key);
  bool EraseByUid(const std::string& uid);
  // Drops records whose graceful delete has run its course and links that expired. Every read
  // purges, so the walk over all records only happens when a removal or an expiry is due.
  void Purge();
  // An expired link is gone from its record too: a PENDING record without a link is how the
  // controller learns that it must ask for a re-attach. `now` = max expires them all.
  void DropExpiredLinks(Clock::time_point now);

  // A fresh uid, phase and (for manifest-based attach) installer link naming `host`.
  void Provision(json& cluster, const std::string& host);
  // A graceful delete: DETACHING (once), and removed after the detach delay unless an agent runs
  // for the record (the agent then finishes the detach).
  void BeginDetach(Record& record);
  // The manifest behind installer link `id` while it lives.
  std::optional<std::string> Manifest(const std::string& id) const;

  // ---- the admin surface's moves ----
  void SetPhase(const std::string& key, const std::string& phase);
  void Disconnect(const std::string& key, std::chrono::seconds heartbeat_age);

  // ---- organisations ----
  void SetFeatures(const std::string& org, std::vector<std::pair<std::string, std::string>> features) {
    features_[org] = std::move(features);
  }
  const std::vector<std::pair<std::string, std::string>>& Features(const std::string& org) { return features_[org]; }

  // ---- the simulated agents ----
  void SetAgentSettings(const std::string& key, AgentSettings settings);
  AgentSettings AgentSettingsOf(const std::string& key) const;
  bool AgentStarted(const std::string& uid);
  bool MovePhase(const std::string& uid, const std::vector<std::string>& from, const std::string& to);
  bool Heartbeat(const std::string& uid);
  // Heartbeat, unless the record's agent is set unresponsive.
  bool HeartbeatResponsive(const std::string& uid);
  // The Agent status an agent of organisation `org` reported for `uid` over ingest.
  void NoteAgentStatus(const std::string& uid, const std::string& org, int64_t status);
  bool AttachCompleteReceived(const std::string& uid) const { return attach_complete_uids_.count(uid) > 0; }

  // ---- change announcements ----
  void SetListener(std::function<void(const std::string&)> listener) { listener_ = std::move(listener); }
  // The uids changed since the last call, and the listener to tell (none: nothing was noted).
  std::pair<std::vector<std::string>, std::function<void(const std::string&)>> TakeChanges();

  static std::string UidOf(const json& cluster);

 private:
  using Map = std::map<std::string, Record>;
  Map::iterator EraseAt(Map::iterator it);
  // Remembers a record change for the listener.
  void Changed(const std::string& uid);
  bool PackageBased(const std::string& org) const;

  const std::chrono::milliseconds detach_delay_;
  const std::chrono::seconds link_lifetime_;

  struct Link {
    std::string key;
    Clock::time_point expires;
    std::string manifest;
  };

  Map records_;
  std::map<std::string, std::string> by_uid_;  // meta.uid -> key of records_
  std::optional<Clock::time_point> next_removal_;  // the earliest remove_at (or earlier)
  std::optional<Clock::time_point> next_link_expiry_;  // the earliest link expiry (or earlier)
  std::map<std::string, Link> links_;  // by link id
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> features_;  // by organisation
  std::map<std::string, AgentSettings> agent_settings_;  // by key
  std::set<std::string> attach_complete_uids_;  // uids an ATTACH_COMPLETE event was received for
  std::function<void(const std::string&)> listener_;
  std::vector<std::string> changed_uids_;  // to announce once the service's lock is released
};

}  // namespace simservice

#endif  // SIM_SERVICE_RECORDS_H_
