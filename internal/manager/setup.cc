#include "internal/manager/setup.h"

#include "platform/base/status.h"

namespace manager {

absl::StatusOr<std::unique_ptr<runtime::Manager>> SetupManager(const base::Context& ctx,
                                                               config::AutoAttachConfig config,
                                                               logging::Logger log) {
  // The manager (cache, controllers, leader election, metrics) is not part of this build yet.
  return base::Error("controller manager is not available in this build");
}

}  // namespace manager
