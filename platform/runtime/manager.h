// The controller manager as the process entry sees it.
#ifndef PLATFORM_RUNTIME_MANAGER_H_
#define PLATFORM_RUNTIME_MANAGER_H_

#include "absl/status/status.h"
#include "platform/base/context.h"

namespace runtime {

class Manager {
 public:
  virtual ~Manager() = default;
  // Runs everything until ctx is cancelled (returns OK once stopped) or something fails
  // (returns the failure, for example a lost leader lock).
  virtual absl::Status Start(const base::Context& ctx) = 0;
};

}  // namespace runtime

#endif  // PLATFORM_RUNTIME_MANAGER_H_
