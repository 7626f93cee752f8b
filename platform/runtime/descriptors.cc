/*
 * Reads and raises the process's descriptor limit and divides it between two server ports, using
 * plain 64-bit counts in which unlimited, or anything above 1 << 20, reads as 1 << 20.
 */
#include "platform/runtime/descriptors.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/status.h"

namespace runtime {
namespace {

constexpr uint64_t kLargestShared = uint64_t{1} << 20;

uint64_t Finite(rlim_t v) { return v == RLIM_INFINITY ? kLargestShared : std::min<uint64_t>(v, kLargestShared); }

}  // namespace

absl::StatusOr<OpenFileLimit> RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return base::Errorf("getrlimit(RLIMIT_NOFILE): {}", std::strerror(errno));
  OpenFileLimit out{Finite(lim.rlim_cur), Finite(lim.rlim_cur)};
  // Some programs walk every possible descriptor (closing them before exec): no higher than needed.
  rlim_t target = lim.rlim_max == RLIM_INFINITY ? kLargestShared : std::min<rlim_t>(lim.rlim_max, kLargestShared);
  // A soft limit already above the target is never lowered: 2,000,000 stays in force, though it is
  // reported as 1 << 20.
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= target) return out;
  // Copying keeps rlim_max unchanged, since setrlimit sets both values.
  rlimit raised = lim;
  raised.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return base::Errorf("setrlimit(RLIMIT_NOFILE, {}): {}", static_cast<uint64_t>(target), std::strerror(errno));
  }
  out.now = Finite(target);
  return out;
}

uint64_t CurrentOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  return Finite(lim.rlim_cur);
}

ConnectionCaps ConnectionCapsFor(uint64_t limit, size_t metrics_default, size_t probe_default) {
  if (limit == 0) return {metrics_default, probe_default};
  constexpr size_t kLeast = 4;
  const size_t servers = static_cast<size_t>(limit / 4);
  ConnectionCaps caps;
  caps.probe = std::min(probe_default, std::max(kLeast, servers / 4));
  // The inner min stops the unsigned subtraction from wrapping when the floor of 4 exceeds the
  // share: limit 8 gives servers 2, yet 4 per port. With large defaults, 1024 gives 256, split
  // into 64 for probe and 192 for metrics.
  caps.metrics = std::min(metrics_default, std::max(kLeast, servers - std::min(servers, caps.probe)));
  return caps;
}

}  // namespace runtime
