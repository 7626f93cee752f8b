#include "internal/controllers/config/config.h"
#include "internal/manager/setup.h"
#include "pkg/autoattachctx/context.h"
#include "platform/base/channel.h"
#include "platform/base/status.h"
#include "platform/runtime/events.h"

namespace manager {

absl::Status wireComponents(const base::Context& ctx, runtime::ControllerManager& mgr, const kube::Client& direct,
                            const kube::DynamicClient& dynamic, const config::AutoAttachConfig& config,
                            const logging::Logger& log, const std::string& pod_namespace,
                            const std::string& cluster_api_version) {
  auto autoAttachCtx = autoattachctx::GetAutoAttachContext(config, log);

  // The reconcile trigger: unbuffered, generic events without an object.
  auto trigger = std::make_shared<base::Channel<runtime::GenericEvent>>();

  auto configReconciler = configcontroller::NewConfigReconciler(autoAttachCtx, mgr, dynamic, pod_namespace, trigger);
  if (absl::Status st = configReconciler->SetupWithManager(mgr); !st.ok()) {
    return base::Wrap(st, "setup qarn cluster reconciler");
  }

  // STAND-IN for the cluster controller's channel source, which replaces it: takes every
  // trigger so that the configuration reconciler's blocking send never waits forever.
  auto triggerLog = log.WithValues("component", "trigger-receiver");
  mgr.Add(runtime::RunnableFunc(
      [trigger, triggerLog](const base::Context& run) -> absl::Status {
        for (;;) {
          auto ev = trigger->Receive(run);
          if (!ev.ok()) return absl::OkStatus();
          triggerLog.Info("trigger event received; the cluster controller is not wired yet");
        }
      },
      /*need_leader=*/true));
  return absl::OkStatus();
}

}  // namespace manager
