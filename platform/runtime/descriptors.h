// Open-descriptor limits, and how the servers that anyone who reaches a port can fill share them
// with the process's own connections.
//
// A process starts with the soft limit its parent gave it (often 1024, as low as 64 under some
// supervisors) while the hard limit allows far more; the usual runtimes raise the soft limit at
// start. The listening servers then take a fixed share of what is left, so an idle flood on their
// ports can never use the descriptors that the API-server watches, the service calls and the
// workload clients need ("Too many open files"), and the probe port keeps a share of its own.
//
// Thread safety: pure functions, except RaiseOpenFileLimit, which changes the process's limit
// (call it once at start, before threads open descriptors).
#ifndef PLATFORM_RUNTIME_DESCRIPTORS_H_
#define PLATFORM_RUNTIME_DESCRIPTORS_H_

#include <cstddef>
#include <cstdint>

#include "absl/status/statusor.h"

namespace runtime {

struct OpenFileLimit {
  uint64_t before = 0;  // the soft limit the process was started with
  uint64_t now = 0;     // the soft limit in force
};

// Raises the soft RLIMIT_NOFILE to the hard limit, at most 1 << 20 (the kernel's usual nr_open;
// an infinite hard limit is not a number a server can share out).
absl::StatusOr<OpenFileLimit> RaiseOpenFileLimit();

// The soft RLIMIT_NOFILE in force; 0 when it cannot be read.
uint64_t CurrentOpenFileLimit();

struct ConnectionCaps {
  size_t metrics = 0;
  size_t probe = 0;
};

// The servers get a quarter of `limit`, the probe port a quarter of that (at least 4 each), each
// no more than its default; three quarters and more stay with the process's own connections. A
// limit of 0 (unknown) gives the defaults.
ConnectionCaps ConnectionCapsFor(uint64_t limit, size_t metrics_default, size_t probe_default);

}  // namespace runtime

#endif  // PLATFORM_RUNTIME_DESCRIPTORS_H_
