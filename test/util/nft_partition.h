// Network partitions for tests, made as a real one is made: packets dropped by nftables, so
// connections hang rather than reset. The test program moves itself into a network namespace of
// its own first (IsolateNetwork, before any thread exists: threads made later share it), so the
// rules never touch the machine's loopback; where it cannot (not root, no nft), the cases that
// need it skip.
#ifndef TEST_UTIL_NFT_PARTITION_H_
#define TEST_UTIL_NFT_PARTITION_H_

#include <sched.h>

#include <cstdlib>
#include <string>

namespace testutil {

// Whether the process now runs in a network namespace of its own, its loopback up and nft at hand.
inline bool IsolateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up && nft --version >/dev/null 2>&1") == 0;
}

// Drops every TCP packet to and from `port` until destroyed (or Heal).
class NftPartition {
 public:
  explicit NftPartition(int port) {
    const std::string p = std::to_string(port);
    ok_ = std::system(("nft add table inet partition && nft add chain inet partition in "
                       "'{ type filter hook input priority 0; }' && nft add rule inet partition in tcp dport " +
                       p + " drop && nft add rule inet partition in tcp sport " + p + " drop")
                          .c_str()) == 0;
  }
  ~NftPartition() { Heal(); }
  NftPartition(const NftPartition&) = delete;
  NftPartition& operator=(const NftPartition&) = delete;
  bool ok() const { return ok_; }
  void Heal() {
    if (ok_) (void)std::system("nft delete table inet partition");
    ok_ = false;
  }

 private:
  bool ok_ = false;
};

}  // namespace testutil

#endif  // TEST_UTIL_NFT_PARTITION_H_
