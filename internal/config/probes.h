// Where the probe endpoint listens: set once at start from the command line, read by the manager
// setup (which cannot take it as an argument: its signature is fixed by the process entry's seam).
//
// Thread safety: set before any other thread starts; read from any thread afterwards.
#ifndef INTERNAL_CONFIG_PROBES_H_
#define INTERNAL_CONFIG_PROBES_H_

#include <string>

#include "platform/base/flags.h"

namespace config {

inline constexpr char kHealthProbeBindAddressFlag[] = "health-probe-bind-address";
inline constexpr char kDefaultHealthProbeBindAddress[] = ":8081";

// Adds --health-probe-bind-address to the process's flag set, bound to `target` (the default
// written first). "0" turns the probe endpoint off, as controller frameworks read it.
void AddHealthProbeFlag(base::FlagSet& flags, std::string* target);

void SetHealthProbeBindAddress(std::string address);
std::string HealthProbeBindAddress();

}  // namespace config

#endif  // INTERNAL_CONFIG_PROBES_H_
