/*
 * Keeps one probe address for the whole process behind a mutex. The flag writes only to the
 * caller's target, so readers see the default until the parsed value is handed to
 * SetHealthProbeBindAddress.
 */
#include "internal/config/probes.h"

#include <string>

#include "platform/base/mutex.h"

namespace config {
namespace {

base::Mutex& Mu() {
  static base::Mutex mu;
  return mu;
}
std::string& Address() ABSL_EXCLUSIVE_LOCKS_REQUIRED(Mu()) {
  static std::string address = kDefaultHealthProbeBindAddress;
  return address;
}

}  // namespace

void AddHealthProbeFlag(base::FlagSet& flags, std::string* target) {
  flags.StringVar(target, kHealthProbeBindAddressFlag, kDefaultHealthProbeBindAddress,
                  "The address the probe endpoint binds to (\"0\" disables it)");
}

void SetHealthProbeBindAddress(std::string address) {
  base::MutexLock lock(&Mu());
  Address() = std::move(address);
}

// Returns a copy taken under the lock, never a reference to the guarded string.
std::string HealthProbeBindAddress() {
  base::MutexLock lock(&Mu());
  return Address();
}

}  // namespace config
