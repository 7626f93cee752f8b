#include "platform/base/channel.h"
#include "internal/manager/setup.h"
#include "platform/runtime/events.h"

namespace manager {

absl::Status wireComponents(const base::Context& ctx, runtime::ControllerManager& mgr, const kube::Client& direct,
                            const kube::DynamicClient& dynamic, const config::AutoAttachConfig& config,
                            const logging::Logger& log, const std::string& pod_namespace,
                            const std::string& cluster_api_version) {
  // The reconcile trigger: unbuffered, generic events without an object. The configuration and
  // cluster controllers and the feature-flag poller register here as they are built.
  auto trigger = std::make_shared<base::Channel<runtime::GenericEvent>>();
  (void)trigger;
  return absl::OkStatus();
}

}  // namespace manager
