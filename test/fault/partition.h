// Partitions for the fault suite and its benchmark: every packet dropped (nftables) inside the
// network namespace of one manager, so its connections hang instead of being reset, as when a
// node loses its network; managers each in a namespace of its own behind relays (the failover
// test's too); and two of them on lease timings given through AA_LEASE_TIMINGS.
//
// Needs root and nft (nsenter enters the manager's namespace). Test-only, header-only.
#ifndef TEST_FAULT_PARTITION_H_
#define TEST_FAULT_PARTITION_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test/e2e/world.h"
#include "test/fault/relay.h"

namespace e2e {

inline constexpr char kLeaseName[] = "orvex-auto-attach-leader-lock";

// A field of the leader Lease's spec as text ("" when absent or unreadable).
inline std::string LeaseSpec(World& w, const std::string& key) {
  auto lease = w.Get("coordination.k8s.io/v1", "Lease", World::kPodNamespace, kLeaseName);
  if (!lease.ok()) return "";
  const json spec = (*lease).value("spec", json::object());
  return spec.contains(key) && spec[key].is_string() ? spec[key].get<std::string>() : "";
}

inline bool HaveNft() { return std::system("nft --version >/dev/null 2>&1") == 0; }

// Drops every packet in the network namespace of `pid` until healed or destroyed.
class Partition {
 public:
  explicit Partition(pid_t pid) : ns_("nsenter -t " + std::to_string(pid) + " -n ") {
    ok_ = std::system((ns_ + "nft add table inet partition && " + ns_ +
                       "nft add chain inet partition in '{ type filter hook input priority 0; policy drop; }'")
                          .c_str()) == 0;
  }
  ~Partition() { Heal(); }
  Partition(const Partition&) = delete;
  Partition& operator=(const Partition&) = delete;
  bool ok() const { return ok_; }
  void Heal() {
    if (ok_) (void)std::system((ns_ + "nft delete table inet partition 2>/dev/null").c_str());
    ok_ = false;
  }

 private:
  const std::string ns_;
  bool ok_ = false;
};

// One manager's way to the world from a network namespace of its own: relays for the supervisor's
// API server and the service, and the launcher (`via`) that starts the manager behind them.
struct RelayedSide {
  std::unique_ptr<fault::UnixRelay> api, svc;
  std::vector<std::string> via;
  bool ok() const { return api->ok() && svc->ok(); }
};

// The relays of side `who` (its sockets named after it in the world's folder).
inline RelayedSide RelaySide(World& w, const std::string& who) {
  std::string kubeconfig = ReadFile(w.dir() / "supervisor.kubeconfig");
  auto at = kubeconfig.find("https://127.0.0.1:");
  EXPECT_NE(at, std::string::npos) << kubeconfig;
  const uint16_t apiPort = at == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(kubeconfig.c_str() + at + 18));
  RelayedSide s;
  std::string api = (w.dir() / (who + "-api.sock")).string(), svc = (w.dir() / (who + "-svc.sock")).string();
  s.api = std::make_unique<fault::UnixRelay>(api, "127.0.0.1", apiPort);
  s.svc = std::make_unique<fault::UnixRelay>(svc, "127.0.0.1", 443);
  s.via = {RELAY_BIN, "--forward", "127.0.0.1:" + std::to_string(apiPort) + "=" + api, "--forward",
           "127.0.0.1:443=" + svc, "--"};
  return s;
}

// Two managers against one world, the first the leader.
struct LeaderAndStandby {
  RelayedSide a, b;
  testutil::Subprocess* leader = nullptr;
  testutil::Subprocess* standby = nullptr;
  std::string leaderId;

  // Starts the leader, waits for its lease, then starts the standby; `timings` is
  // AA_LEASE_TIMINGS ("LEASE,RENEW,RETRY"). Fails the test (fatally) when something does not come up.
  void Start(World& w, const std::string& timeScale, const std::string& timings) {
    a = RelaySide(w, "a");
    b = RelaySide(w, "b");
    ASSERT_TRUE(a.ok() && b.ok());
    const std::map<std::string, std::string> env = {{"AA_LEASE_TIMINGS", timings}};
    leader = &w.StartManagerVia(a.via, timeScale, {}, env);
    ASSERT_TRUE(w.WaitFor([&] { return !LeaseSpec(w, "holderIdentity").empty(); }, 30s)) << w.ManagerLogs();
    leaderId = LeaseSpec(w, "holderIdentity");
    standby = &w.StartManagerVia(b.via, timeScale, {}, env);
    ASSERT_TRUE(w.WaitFor([&] { return standby->err().find("Starting the manager") != std::string::npos; }, 20s))
        << standby->err();
  }
};

}  // namespace e2e

#endif  // TEST_FAULT_PARTITION_H_
