// Service's control face (ServiceControl): what tests, the world and the admin endpoint do.
#include "sim/service/impl.h"

namespace simservice {

void Service::SetFeatures(const std::string& org, const std::vector<std::pair<std::string, std::string>>& features) {
  base::MutexLock l(&impl_->mu);
  impl_->records.SetFeatures(org, features);
}

std::optional<nlohmann::json> Service::GetRecord(const std::string& org, const std::string& ns,
                                                 const std::string& name) const {
  std::optional<nlohmann::json> out;
  {
    base::MutexLock l(&impl_->mu);
    impl_->records.Purge();
    // The three names together form the lookup key, so equal cluster names in different namespaces
    // or organisations do not collide. The record is copied before the lock goes.
    if (const Record* r = impl_->records.Find(Key(org, ns, name))) out = r->cluster;
  }
  impl_->Announce();
  return out;
}

std::vector<nlohmann::json> Service::Records() const {
  std::vector<nlohmann::json> out;
  {
    base::MutexLock l(&impl_->mu);
    impl_->records.Purge();
    out = impl_->records.All();
  }
  impl_->Announce();
  return out;
}

// Purges first, as Records() does, so both views count the same records; the listing and the
// counts are still separate calls, and the store may change between them.
std::map<std::string, int> Service::RecordPhases() const {
  std::map<std::string, int> out;
  {
    base::MutexLock l(&impl_->mu);
    impl_->records.Purge();
    out = impl_->records.PhaseCounts();
  }
  impl_->Announce();
  return out;
}

// Moves the record whatever phase it is in, unlike MovePhase, which can be limited to certain
// starting phases. Announce is called in either case, as no result is looked at.
void Service::SetPhase(const std::string& org, const std::string& ns, const std::string& name,
                       const std::string& phase) {
  {
    base::MutexLock l(&impl_->mu);
    impl_->records.SetPhase(Key(org, ns, name), phase);
  }
  impl_->Announce();
}

void Service::Disconnect(const std::string& org, const std::string& ns, const std::string& name,
                         std::chrono::seconds heartbeat_age) {
  {
    base::MutexLock l(&impl_->mu);
    impl_->records.Disconnect(Key(org, ns, name), heartbeat_age);
  }
  impl_->Announce();
}

void Service::ExpireLinks() {
  {
    base::MutexLock l(&impl_->mu);
    // Expiry is judged against the time given, so passing the latest time the clock can express
    // makes every link count as expired, however long it had left.
    impl_->records.DropExpiredLinks(Clock::time_point::max());
  }
  impl_->Announce();
}

void Service::SetAgentSettings(const std::string& org, const std::string& ns, const std::string& name,
                               AgentSettings settings) {
  {
    base::MutexLock l(&impl_->mu);
    impl_->records.SetAgentSettings(Key(org, ns, name), settings);
  }
  impl_->Announce();
}

// Returned by value, so a caller such as the admin endpoint can edit its copy and must hand it to
// SetAgentSettings for the change to take effect.
AgentSettings Service::GetAgentSettings(const std::string& org, const std::string& ns, const std::string& name) const {
  base::MutexLock l(&impl_->mu);
  return impl_->records.AgentSettingsOf(Key(org, ns, name));
}

void Service::SetFault(const std::string& endpoint, Fault fault) {
  base::MutexLock l(&impl_->mu);
  impl_->faults.Set(endpoint, std::move(fault));
}

// Takes no lock, unlike its neighbours, so it relies on the endpoint set staying unchanged while
// callers use the service.
std::set<std::string> Service::Endpoints() const { return impl_->endpoints; }

void Service::ClearFaults() {
  base::MutexLock l(&impl_->mu);
  impl_->faults.Clear();
}

bool Service::SetIngestFault(bool close_stream, int code) {
  std::function<void(bool, int)> sink;
  {
    base::MutexLock l(&impl_->mu);
    // The callback is copied under mu and called after release, so it may take locks of its own or
    // call back into the service without deadlocking on mu. The copy also stays usable if the
    // member is replaced meanwhile.
    sink = impl_->ingest_fault_sink;
  }
  // An empty function means no ingest side is attached; the admin endpoint answers 404 for this
  // false.
  if (!sink) return false;
  sink(close_stream, code);
  return true;
}

void Service::RevokeTokens() {
  base::MutexLock l(&impl_->mu);
  impl_->identity.Revoke();
}

bool Service::ValidAgentToken(const std::string& token) const {
  base::MutexLock l(&impl_->mu);
  return impl_->identity.ValidAgentToken(token);
}

std::map<std::string, std::string> Service::AgentTokens() const {
  base::MutexLock l(&impl_->mu);
  return impl_->identity.AgentTokens();
}

std::optional<std::string> Service::AgentTokenOrg(const std::string& token) const {
  base::MutexLock l(&impl_->mu);
  return impl_->identity.AgentTokenOrg(token);
}

// Returns a copy of the log, so a caller can walk it while new requests arrive; the cost grows
// with the number of requests kept until ClearRequests.
std::vector<SeenRequest> Service::Requests() const {
  base::MutexLock l(&impl_->mu);
  return impl_->requests;
}

void Service::ClearRequests() {
  base::MutexLock l(&impl_->mu);
  impl_->requests.clear();
}

std::vector<RecordedEvent> Service::Events() const {
  std::function<std::vector<RecordedEvent>()> source;
  {
    base::MutexLock l(&impl_->mu);
    // Copied and called outside mu for the same reason as the sink in SetIngestFault. With no
    // source set the result is an empty list, which callers cannot tell from a source that has
    // recorded nothing.
    source = impl_->event_source;
  }
  return source ? source() : std::vector<RecordedEvent>();
}

}  // namespace simservice
