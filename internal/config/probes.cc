#include "internal/config/probes.h"

#include <mutex>

namespace config {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::string& Address() {
  static std::string address = kDefaultHealthProbeBindAddress;
  return address;
}

}  // namespace

void AddHealthProbeFlag(base::FlagSet& flags, std::string* target) {
  flags.StringVar(target, kHealthProbeBindAddressFlag, kDefaultHealthProbeBindAddress,
                  "The address the probe endpoint binds to (\"0\" disables it)");
}

void SetHealthProbeBindAddress(std::string address) {
  std::lock_guard lock(Mu());
  Address() = std::move(address);
}

std::string HealthProbeBindAddress() {
  std::lock_guard lock(Mu());
  return Address();
}

}  // namespace config
