// Leader election on a coordination.k8s.io/v1 Lease, with the semantics Kubernetes controllers
// use: a candidate takes the lease when it is free or its holder has not renewed it within the
// lease duration (measured on this process's clock from when the record last changed, so clock
// skew between replicas does not matter); the leader renews every retry period and gives up
// leadership when it cannot renew within the renew deadline. Each attempt (a read and a write of
// the Lease) has a bound of its own, well inside the renew deadline: a request stuck on a
// connection that stopped answering is abandoned, its connection dropped, and the next attempt
// goes out on a new one, so a network that comes back before the deadline keeps the lease. On a
// graceful stop, once all
// leader-only work has ended, the lease is released (holder cleared) so that a standby takes
// over at once instead of waiting for it to run out.
//
// Thread safety: Run is called once; IsLeader may be read from any thread.
#ifndef PLATFORM_RUNTIME_LEADER_H_
#define PLATFORM_RUNTIME_LEADER_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "absl/status/status.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/kube/client.h"
#include "platform/log/logger.h"

namespace runtime {

struct LeaderElectionConfig {
  std::string name;        // the Lease's name
  std::string namespace_;  // the Lease's namespace
  std::string identity;    // unique per process; default: hostname + "_" + random
  std::chrono::milliseconds lease_duration{15000};
  std::chrono::milliseconds renew_deadline{10000};
  std::chrono::milliseconds retry_period{2000};
  // Clear the holder when Run ends because its context ended (not when leadership was lost).
  bool release_on_cancel = true;
  // Wall time for the Lease's acquire and renew times; monotonic time for the retry waits,
  // lease expiry and the renew deadline.
  std::shared_ptr<base::Clock> clock = base::RealClock();
  // Bound of one attempt to take or renew the lease, on `clock`. Zero: AttemptTimeout's default.
  std::chrono::milliseconds attempt_timeout{0};
};

// The bound of one attempt: the configured one, else a quarter of the renew deadline, at least a
// retry period and at most five seconds. Short, so that after a partition a fresh attempt comes
// within seconds and several fit in the deadline; long enough for a loaded API server's reply.
std::chrono::milliseconds AttemptTimeout(const LeaderElectionConfig& config);

// A holder identity unique to this process.
std::string DefaultLeaderIdentity();

class LeaderElector {
 public:
  LeaderElector(kube::Client client, LeaderElectionConfig config, logging::Logger logger);

  // Campaigns until ctx ends or leadership is won; then calls on_started (on its own thread)
  // and renews. Returns OK when ctx ended; when leadership was lost, an error that reads
  // "leader election lost: failed to renew lease <ns>/<name>: <why the last attempt failed>".
  absl::Status Run(const base::Context& ctx, const std::function<void(const base::Context& leading)>& on_started);
  bool IsLeader() const { return leader_.load(); }
  const std::string& identity() const { return config_.identity; }

 private:
  // One attempt to take or renew the lease; true when this process holds it afterwards.
  bool TryAcquireOrRenew(const base::Context& ctx);
  // TryAcquireOrRenew within the attempt bound.
  bool Attempt(const base::Context& ctx);
  // Clears the holder if this process still holds the lease; bounded by its own short timeout.
  void Release();

  kube::Client client_;
  LeaderElectionConfig config_;
  logging::Logger logger_;
  std::atomic<bool> leader_{false};

  // The last record seen and when (this process's monotonic clock) it last changed.
  std::string observed_holder_;
  std::string observed_renew_time_;
  base::SteadyTime observed_at_{};
  // Why the last attempt did not hold the lease; the error of a lost leadership carries it.
  absl::Status last_failure_;
};

}  // namespace runtime

#endif  // PLATFORM_RUNTIME_LEADER_H_
