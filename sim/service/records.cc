/*
 * Keeps cluster records in a map by key, and beside it an index from uid to key that Put and
 * EraseAt keep in step. Deletes and link expiries happen lazily: code elsewhere sets a due time,
 * and Purge, which readers call first, does the removal. Two "next" times hold lower bounds of
 * those due times, so that Purge usually returns without walking anything. Changes a listener
 * should hear of are queued as uids by Changed and handed over by TakeChanges, because the callers
 * hold a lock while they are in here.
 */
#include "sim/service/records.h"

#include <algorithm>

#include "sim/service/agent_manifest.h"

namespace simservice {

std::string RecordTable::UidOf(const json& cluster) {
  // The contains test must come first: operator[] on a const json may not be used with a missing
  // key. Without a meta object the uid is "", which Put never indexes and Changed never queues.
  const json* meta = cluster.contains("meta") && cluster["meta"].is_object() ? &cluster["meta"] : nullptr;
  return meta != nullptr ? Str(*meta, "uid") : "";
}

Record* RecordTable::Find(const std::string& key) {
  auto it = records_.find(key);
  return it == records_.end() ? nullptr : &it->second;
}

Record* RecordTable::FindByUid(const std::string& uid) {
  auto k = by_uid_.find(uid);
  if (k == by_uid_.end()) return nullptr;
  return Find(k->second);
}

std::vector<json> RecordTable::All() const {
  std::vector<json> out;
  for (const auto& [k, r] : records_) out.push_back(r.cluster);
  return out;
}

std::map<std::string, int> RecordTable::PhaseCounts() const {
  std::map<std::string, int> out;
  for (const auto& [k, r] : records_) {
    auto status = r.cluster.find("status");
    std::string phase;
    if (status != r.cluster.end() && status->is_object()) {
      auto p = status->find("phase");
      if (p != status->end() && p->is_string()) phase = p->get<std::string>();
    }
    ++out[phase];
  }
  return out;
}

void RecordTable::Put(const std::string& key, Record record) {
  auto old = records_.find(key);
  // The old uid is known only from the old record, so its index entry goes before the record is
  // replaced. When a record moves from uid u1 to u2, u1 stops resolving and u2 points at the same
  // key; only u2 is announced.
  if (old != records_.end()) by_uid_.erase(UidOf(old->second.cluster));
  std::string uid = UidOf(record.cluster);
  records_[key] = std::move(record);
  if (!uid.empty()) by_uid_[uid] = key;
  Changed(uid);
}

// Copies the uid out before the record is destroyed, and returns the iterator after it so that
// Purge can erase while it walks.
RecordTable::Map::iterator RecordTable::EraseAt(Map::iterator it) {
  std::string uid = UidOf(it->second.cluster);
  by_uid_.erase(uid);
  Changed(uid);
  return records_.erase(it);
}

bool RecordTable::Erase(const std::string& key) {
  auto it = records_.find(key);
  if (it == records_.end()) return false;
  EraseAt(it);
  return true;
}

bool RecordTable::EraseByUid(const std::string& uid) {
  auto k = by_uid_.find(uid);
  // The key passed here lives in the index entry that EraseAt destroys, so Erase must not use its
  // argument after calling EraseAt.
  return k != by_uid_.end() && Erase(k->second);
}

void RecordTable::Purge() {
  auto now = Clock::now();
  if (next_link_expiry_ && *next_link_expiry_ <= now) DropExpiredLinks(now);
  if (!next_removal_ || *next_removal_ > now) return;
  // The walk rebuilds the bound from the records that stay. With removals due at 10 and 25 and now
  // at 12, the first record is erased and the bound becomes 25.
  next_removal_.reset();
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->second.remove_at && *it->second.remove_at <= now) {
      it = EraseAt(it);
      continue;
    }
    if (it->second.remove_at && (!next_removal_ || *it->second.remove_at < *next_removal_)) {
      next_removal_ = it->second.remove_at;
    }
    ++it;
  }
}

void RecordTable::DropExpiredLinks(Clock::time_point now) {
  next_link_expiry_.reset();
  for (auto it = links_.begin(); it != links_.end();) {
    // A link whose expiry equals now is already expired, the same boundary that Manifest uses.
    if (it->second.expires > now) {
      if (!next_link_expiry_ || it->second.expires < *next_link_expiry_) next_link_expiry_ = it->second.expires;
      ++it;
      continue;
    }
    auto rec = records_.find(it->second.key);
    if (rec != records_.end()) {
      json& st = rec->second.cluster["status"];
      // The record may have been provisioned again since and carry a newer link, which must stay.
      // Only a link that contains this id between slashes is cleared.
      if (st.is_object() && Str(st, "installerLink").find("/installer/" + it->first + "/") != std::string::npos) {
        st["installerLink"] = "";
        Changed(UidOf(rec->second.cluster));
      }
    }
    it = links_.erase(it);
  }
}

bool RecordTable::PackageBased(const std::string& org) const {
  auto it = features_.find(org);
  if (it == features_.end()) return false;
  std::string value;
  // The last entry of that name wins, and only the exact value "enabled" counts.
  for (const auto& [n, v] : it->second) {
    if (n == "kelmar.agent.package") value = v;
  }
  return value == "enabled";
}

// Expects cluster["fullName"] to be filled in, orgId included, since the link remembers the key
// built from it and DropExpiredLinks later finds the record by that key. Other meta fields
// survive, while name, uid and updateTime are overwritten and status is built anew. The record is
// not stored here; the caller does that with Put.
void RecordTable::Provision(json& cluster, const std::string& host) {
  const std::string org = cluster["fullName"].value("orgId", "");
  const std::string ns = cluster["fullName"].value("supervisorNamespace", "");
  const std::string name = cluster["fullName"].value("name", "");
  std::string uid = NewUid();
  json meta = cluster.contains("meta") && cluster["meta"].is_object() ? cluster["meta"] : json::object();
  if (!meta.contains("description")) meta["description"] = "";
  meta["name"] = name;
  meta["uid"] = uid;
  meta["updateTime"] = FormatRfc3339(Clock::now());
  cluster["meta"] = meta;
  if (!cluster.contains("type")) cluster["type"] = nullptr;
  std::string link;
  std::string phase = "READY_TO_ATTACH";
  if (!PackageBased(org)) {
    phase = "PENDING";
    std::string id = RandomHex(16);
    std::string manifest = AgentManifest(ManifestValues{uid, name, org, host});
    auto expires = Clock::now() + link_lifetime_;
    links_[id] = Link{Key(org, ns, name), expires, std::move(manifest)};
    if (!next_link_expiry_ || expires < *next_link_expiry_) next_link_expiry_ = expires;
    link = "https://" + host + "/installer/" + id + "/manifest.yaml";
  }
  cluster["status"] = json{{"conditions", json::object()}, {"installerLink", link}, {"phase", phase},
                           {"health", "HEALTHY"}, {"healthDetails", nullptr}};
}

void RecordTable::BeginDetach(Record& rec) {
  // A second call changes nothing, so repeated deletes can't push the removal time back.
  if (rec.remove_at || rec.cluster["status"].value("phase", "") == "DETACHING") return;
  rec.cluster["status"]["phase"] = "DETACHING";
  rec.cluster["meta"]["updateTime"] = FormatRfc3339(Clock::now());
  // Without an agent nobody else would finish the detach; with one, the agent does.
  if (!rec.agent_running) {
    rec.remove_at = Clock::now() + detach_delay_;
    if (!next_removal_ || *rec.remove_at < *next_removal_) next_removal_ = rec.remove_at;
  }
  Changed(UidOf(rec.cluster));
}

// Tests the expiry itself, so a link that has expired but was not yet dropped is refused even when
// nobody called Purge.
std::optional<std::string> RecordTable::Manifest(const std::string& id) const {
  auto it = links_.find(id);
  if (it == links_.end() || it->second.expires <= Clock::now()) return std::nullopt;
  return it->second.manifest;
}

void RecordTable::SetPhase(const std::string& key, const std::string& phase) {
  Record* r = Find(key);
  if (r == nullptr) return;
  r->cluster["status"]["phase"] = phase;
  r->cluster["meta"]["updateTime"] = FormatRfc3339(Clock::now());
  Changed(UidOf(r->cluster));
}

void RecordTable::Disconnect(const std::string& key, std::chrono::seconds heartbeat_age) {
  Record* r = Find(key);
  if (r == nullptr) return;
  json& c = r->cluster;
  c["status"]["health"] = "DISCONNECTED";
  // The timestamp is set back to the last heartbeat: at 12:00:00 with an age of 90 seconds it
  // reads 11:58:30. Heartbeat then returns false until the health is HEALTHY again, which
  // MovePhase to READY brings about.
  c["status"]["healthDetails"] = json{{"message", "agent stopped reporting"},
                                      {"timestamp", FormatRfc3339(Clock::now() - heartbeat_age)}};
  c["meta"]["updateTime"] = FormatRfc3339(Clock::now());
  Changed(UidOf(c));
}

void RecordTable::SetAgentSettings(const std::string& key, AgentSettings settings) {
  // Settings are kept by key and apart from the record, so they can be set before it exists and
  // they outlast its removal or a new uid.
  agent_settings_[key] = settings;
  if (Record* r = Find(key)) Changed(UidOf(r->cluster));
}

AgentSettings RecordTable::AgentSettingsOf(const std::string& key) const {
  auto it = agent_settings_.find(key);
  return it == agent_settings_.end() ? AgentSettings{} : it->second;
}

bool RecordTable::AgentStarted(const std::string& uid) {
  Record* r = FindByUid(uid);
  if (r == nullptr) return false;
  r->agent_running = true;
  // A graceful delete that is already under way now waits for the agent too.
  r->remove_at.reset();
  return true;
}

bool RecordTable::MovePhase(const std::string& uid, const std::vector<std::string>& from, const std::string& to) {
  Record* r = FindByUid(uid);
  if (r == nullptr) return false;
  json& c = r->cluster;
  std::string phase = c["status"].value("phase", "");
  // An empty `from` accepts any current phase.
  if (!from.empty() && std::find(from.begin(), from.end(), phase) == from.end()) return false;
  c["status"]["phase"] = to;
  if (to == "READY") {
    c["status"]["health"] = "HEALTHY";
    c["status"]["healthDetails"] = json{{"message", "agent is reporting"}, {"timestamp", FormatRfc3339Nano(Clock::now())}};
  }
  c["meta"]["updateTime"] = FormatRfc3339(Clock::now());
  Changed(uid);
  return true;
}

// Refreshes only a record that is READY and HEALTHY. The new timestamp is not announced through
// Changed, so listeners don't hear of each beat.
bool RecordTable::Heartbeat(const std::string& uid) {
  Record* r = FindByUid(uid);
  if (r == nullptr) return false;
  json& st = r->cluster["status"];
  if (st.value("phase", "") != "READY" || st.value("health", "") != "HEALTHY") return false;
  // Provision leaves healthDetails null, so the first beat may have to create the object.
  if (!st["healthDetails"].is_object()) st["healthDetails"] = json{{"message", "agent is reporting"}};
  st["healthDetails"]["timestamp"] = FormatRfc3339Nano(Clock::now());
  return true;
}

bool RecordTable::HeartbeatResponsive(const std::string& uid) {
  auto k = by_uid_.find(uid);
  if (k == by_uid_.end() || AgentSettingsOf(k->second).unresponsive) return false;
  return Heartbeat(uid);
}

void RecordTable::NoteAgentStatus(const std::string& uid, const std::string& org, int64_t status) {
  Record* r = FindByUid(uid);
  // Only the organisation's own agents speak for its records.
  if (r == nullptr || Str(r->cluster["fullName"], "orgId") != org) return;
  json& c = r->cluster;
  std::string phase = c["status"].value("phase", "");
  std::string next;
  // Status 10 is remembered in any phase, but moves the phase only from PENDING or
  // READY_TO_ATTACH: a READY record stays READY. Status 9 moves only PENDING.
  if (status == 10) {
    attach_complete_uids_.insert(uid);
    if (phase == "PENDING" || phase == "READY_TO_ATTACH") next = "ATTACH_COMPLETE";
  } else if (status == 9 && phase == "PENDING") {
    next = "READY_TO_ATTACH";
  }
  if (!next.empty()) {
    c["status"]["phase"] = next;
    c["meta"]["updateTime"] = FormatRfc3339(Clock::now());
  }
  Changed(uid);
}

void RecordTable::Changed(const std::string& uid) {
  // Without a listener nothing is queued, so the list can't grow with nobody to empty it.
  if (!uid.empty() && listener_) changed_uids_.push_back(uid);
}

std::pair<std::vector<std::string>, std::function<void(const std::string&)>> RecordTable::TakeChanges() {
  std::vector<std::string> uids;
  uids.swap(changed_uids_);
  return {std::move(uids), listener_};
}

}  // namespace simservice
