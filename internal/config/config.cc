/*
 * Binds a flag set to the two thresholds by address, so parsing writes straight into the record;
 * with kContinue a bad argument comes back as an error from Parse.
 */
#include "internal/config/config.h"

namespace config {

using namespace std::chrono_literals;

std::unique_ptr<base::FlagSet> AutoAttachConfig::Flags() {
  auto flags = std::make_unique<base::FlagSet>("auto-attach", base::FlagSet::ErrorHandling::kContinue);
  flags->DurationVar(&ForceDetachThreshold, "force-detach-threshold", 10min,
                     "Threshold to perform force detach after a normal detach fails");
  flags->DurationVar(&DisconnectThreshold, "disconnect-threshold", 30min,
                     "Threshold to apply re-attach after a cluster is disconnected");
  return flags;
}

}  // namespace config
