// The real entry around a manager whose behaviour the FAKE_MANAGER variable chooses, so tests
// can drive signals and exit statuses of the actual process:
//   run        runs until cancelled, then logs "fake manager stopping" and stops at once
//   slow-stop  runs until cancelled, then takes 10 s to stop
//   fail-setup setup fails
//   fail-start start fails after 100 ms
#include <cstdlib>
#include <thread>

#include "cmd/manager/entry.h"
#include "platform/base/status.h"

namespace {

class FakeManager : public runtime::Manager {
 public:
  FakeManager(std::string mode, logging::Logger log) : mode_(std::move(mode)), log_(std::move(log)) {}
  absl::Status Start(const base::Context& ctx) override {
    if (mode_ == "fail-start") {
      ctx.Sleep(std::chrono::milliseconds(100));
      return base::Error("leader election lost");
    }
    ctx.Wait();
    log_.Info("fake manager stopping");
    if (mode_ == "slow-stop") std::this_thread::sleep_for(std::chrono::seconds(10));
    return absl::OkStatus();
  }

 private:
  std::string mode_;
  logging::Logger log_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* mode_env = std::getenv("FAKE_MANAGER");
  std::string mode = mode_env ? mode_env : "run";
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return entry::Run(arguments, [mode](const base::Context&, config::AutoAttachConfig cfg, logging::Logger log,
                                          const config::ProcessTiming&)
                                   -> absl::StatusOr<std::unique_ptr<runtime::Manager>> {
    if (mode == "fail-setup") return base::Error("API group cluster.x-k8s.io not found in the cluster");
    log.Info("thresholds", "forceDetachThreshold", cfg.ForceDetachThreshold, "disconnectThreshold",
             cfg.DisconnectThreshold);
    return std::make_unique<FakeManager>(mode, log);
  });
}
