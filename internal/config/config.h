// The controller's command-line thresholds. Read-only once parsed.
#ifndef INTERNAL_CONFIG_CONFIG_H_
#define INTERNAL_CONFIG_CONFIG_H_

#include <memory>

#include "platform/base/duration.h"
#include "platform/base/flags.h"

namespace config {

struct AutoAttachConfig {
  // How long a graceful detach may keep failing before the cluster is detached by force.
  base::Duration ForceDetachThreshold{};
  // How long a cluster may stay disconnected before it is attached again.
  base::Duration DisconnectThreshold{};

  // A new flag set "auto-attach" bound to this record; writes the defaults first. The record must
  // outlive the flag set.
  std::unique_ptr<base::FlagSet> Flags();
};

}  // namespace config

#endif  // INTERNAL_CONFIG_CONFIG_H_
