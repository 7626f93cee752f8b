// Builds the fully wired controller manager.
#ifndef INTERNAL_MANAGER_SETUP_H_
#define INTERNAL_MANAGER_SETUP_H_

#include <memory>

#include "absl/status/statusor.h"
#include "internal/config/config.h"
#include "platform/base/context.h"
#include "platform/log/logger.h"
#include "platform/runtime/manager.h"

namespace manager {

absl::StatusOr<std::unique_ptr<runtime::Manager>> SetupManager(const base::Context& ctx,
                                                               config::AutoAttachConfig config,
                                                               logging::Logger log);

}  // namespace manager

#endif  // INTERNAL_MANAGER_SETUP_H_
