// Service's agent-side face (AgentSide): what the simulated agents' reports make the service do.
#include "sim/service/impl.h"

namespace simservice {

// Even this read can change the store, because Purge runs first; that is why Announce follows. It
// is called after the inner block releases mu, since record listeners are to run outside the lock.
std::optional<nlohmann::json> Service::RecordByUid(const std::string& uid) const {
  std::optional<nlohmann::json> out;
  {
    base::MutexLock l(&impl_->mu);
    impl_->records.Purge();
    // Copied while mu is held: the pointer leads into the store and must not be used after the
    // block.
    if (const Record* r = impl_->records.FindByUid(uid)) out = r->cluster;
  }
  impl_->Announce();
  return out;
}

bool Service::AgentStarted(const std::string& uid) {
  base::MutexLock l(&impl_->mu);
  return impl_->records.AgentStarted(uid);
}

bool Service::MovePhase(const std::string& uid, const std::vector<std::string>& from, const std::string& to) {
  bool moved;
  {
    base::MutexLock l(&impl_->mu);
    moved = impl_->records.MovePhase(uid, from, to);
  }
  // A move that was refused changed nothing, so there is nothing to announce.
  if (moved) impl_->Announce();
  return moved;
}

bool Service::Heartbeat(const std::string& uid) {
  base::MutexLock l(&impl_->mu);
  return impl_->records.Heartbeat(uid);
}

size_t Service::HeartbeatResponsive(const std::vector<std::string>& uids) {
  size_t beats = 0;
  {
    base::MutexLock l(&impl_->mu);
    impl_->records.Purge();
    // The whole batch shares one lock and one Purge, which makes a large fleet's heartbeats
    // cheaper than separate calls.
    for (const auto& uid : uids) beats += impl_->records.HeartbeatResponsive(uid) ? 1 : 0;
  }
  impl_->Announce();
  return beats;
}

bool Service::RemoveRecord(const std::string& uid) {
  bool removed;
  {
    base::MutexLock l(&impl_->mu);
    removed = impl_->records.EraseByUid(uid);
  }
  if (removed) impl_->Announce();
  return removed;
}

bool Service::AttachCompleteReceived(const std::string& uid) const {
  base::MutexLock l(&impl_->mu);
  return impl_->records.AttachCompleteReceived(uid);
}

void Service::SetRecordListener(std::function<void(const std::string& uid)> listener) {
  base::MutexLock l(&impl_->mu);
  impl_->records.SetListener(std::move(listener));
}

}  // namespace simservice
