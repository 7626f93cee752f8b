// What the controller tests share: a simulated supervisor, a manager over it with the
// controller's own cache restrictions, an empty auto-attach context, the reconcile trigger (with a
// receiver that counts what it takes, once asked to), and one log capture for all of them.
//
// Use: Start() in SetUp (ASSERT on its status), add reconcilers to mgr(), then Run(). The
// destructor stops the manager and the receiver and joins them.
#ifndef INTERNAL_CONTROLLERS_TESTING_CONTROLLER_WORLD_H_
#define INTERNAL_CONTROLLERS_TESTING_CONTROLLER_WORLD_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/manager/setup.h"
#include "pkg/apis/names.h"
#include "pkg/autoattachctx/context.h"
#include "platform/base/channel.h"
#include "platform/base/status.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/net/certs.h"
#include "platform/runtime/manager.h"
#include "sim/world.h"
#include "test/util/logs.h"
#include "test/util/wait.h"

namespace controllertest {

class ControllerWorld {
 public:
  ControllerWorld() = default;
  ControllerWorld(const ControllerWorld&) = delete;
  ControllerWorld& operator=(const ControllerWorld&) = delete;
  ~ControllerWorld() { Stop(); }

  // capi: the Cluster API versions the supervisor serves ("v1beta1", "v1beta2", "both", "none");
  // the controller's namespace is made in it.
  absl::Status Start(const std::string& capi, const std::string& podNamespace = "ctrl") {
    sim::WorldOptions o;
    o.capi_version = capi;
    ASSIGN_OR_RETURN(world_, sim::World::Start(o));
    ASSIGN_OR_RETURN(kube::RestConfig rest, kube::RestConfigFromKubeconfigBytes(world_->SupervisorKubeconfig()));
    ASSIGN_OR_RETURN(kube::Client client, kube::Client::New(rest));
    client_ = std::make_unique<kube::Client>(std::move(client));
    ASSIGN_OR_RETURN(kube::DynamicClient dynamic, kube::DynamicClient::New(rest));
    dynamic_ = std::make_unique<kube::DynamicClient>(std::move(dynamic));
    RETURN_IF_ERROR(sup().Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", podNamespace}}}})
                        .status());
    runtime::ManagerOptions mo;
    mo.cache.by_object = manager::defaultByObjectCacheOption(podNamespace);
    mo.logger = logs.logger();
    mgr_ = std::make_unique<runtime::ControllerManager>(*client_, mo);
    autoAttach = std::make_shared<autoattachctx::AutoAttachContext>(config::AutoAttachConfig{}, logs.logger());
    return absl::OkStatus();
  }

  // Starts the manager (and with it every controller added to it).
  void Run() {
    runner_ = std::thread([this, ctx = runCtx_] { (void)mgr_->Start(ctx); });
  }
  // Takes every trigger sent from now on, counting them.
  void CountTriggers() {
    receiver_ = std::thread([this, ctx = runCtx_] {
      while (trigger->Receive(ctx).ok()) ++triggers_;
    });
  }
  int Triggers() const { return triggers_; }
  void Stop() {
    cancel_();
    if (runner_.joinable()) runner_.join();
    if (receiver_.joinable()) receiver_.join();
  }

  // Settings that make the context ready (no service is reached through them).
  void MakeContextReady() {
    autoAttach->SetHost("kelmar.example");
    autoAttach->SetRefreshToken("refresh");
    autoAttach->SetCACert(net::GenerateCA("ca")->cert_pem);
  }

  // A Namespace, with the organisation and project labels when given.
  absl::Status Namespace(const std::string& name, std::optional<std::string> org,
                         std::optional<std::string> project = std::nullopt) {
    nlohmann::json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
    if (org) ns["metadata"]["labels"][apis::kOrgIDLabel] = *org;
    if (project) ns["metadata"]["labels"][apis::kProjectIDLabel] = *project;
    return sup().Create(ns).status();
  }

  static bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return testutil::WaitUntil(cond, limit);
  }

  sim::World& world() { return *world_; }
  sim::ApiServerCluster& sup() { return world_->Supervisor(); }
  kube::Client& client() { return *client_; }
  kube::DynamicClient& dynamic() { return *dynamic_; }
  runtime::ControllerManager& mgr() { return *mgr_; }
  // Cancelled by Stop: the manager's run and the receiver's.
  const base::Context& runCtx() const { return runCtx_; }

  testutil::LogCapture logs;
  std::shared_ptr<autoattachctx::AutoAttachContext> autoAttach;
  std::shared_ptr<base::Channel<runtime::GenericEvent>> trigger = std::make_shared<base::Channel<runtime::GenericEvent>>();

 private:
  std::unique_ptr<sim::World> world_;
  std::unique_ptr<kube::Client> client_;
  std::unique_ptr<kube::DynamicClient> dynamic_;
  std::unique_ptr<runtime::ControllerManager> mgr_;
  std::pair<base::Context, base::CancelFunc> run_ = base::Context::WithCancel(base::Context::Background());
  base::Context runCtx_ = run_.first;
  base::CancelFunc cancel_ = run_.second;
  std::atomic<int> triggers_{0};
  std::thread runner_;
  std::thread receiver_;
};

}  // namespace controllertest

#endif  // INTERNAL_CONTROLLERS_TESTING_CONTROLLER_WORLD_H_
