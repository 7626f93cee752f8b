/*
 * Optional attach and detach settings are built as small closures, and a list of them is folded in
 * order into a config that starts from its defaults, so a later option overwrites what an earlier
 * one set.
 */
#include "internal/clusterops/operations.h"
#include "platform/base/status.h"

namespace clusterops {

AttachOption WithAutoAttachAnnotation() {
  return [](AttachConfig& config) {
    // Annotations set by an earlier option are kept; only this key is replaced.
    if (!config.annotations) config.annotations.emplace();
    (*config.annotations)[kAutoAttachAnnotation] = "true";
  };
}

AttachOption WithFeatureFlags(std::shared_ptr<const featureflagservice::AgentFeatureFlags> flags) {
  return [flags = std::move(flags)](AttachConfig& config) { config.featureFlags = flags; };
}

DetachOption DetachWithFeatureFlags(std::shared_ptr<const featureflagservice::AgentFeatureFlags> flags) {
  return [flags = std::move(flags)](DetachConfig& config) { config.featureFlags = flags; };
}

AttachConfig ApplyAttachOptions(const std::vector<AttachOption>& options) {
  AttachConfig config;
  for (const auto& option : options) {
    // An option that holds no callable is skipped rather than called.
    if (option) option(config);
  }
  return config;
}

DetachConfig ApplyDetachOptions(const std::vector<DetachOption>& options) {
  DetachConfig config;
  for (const auto& option : options) {
    if (option) option(config);
  }
  return config;
}

bool IsGrpcNotFound(const absl::Status& err) {
  // The ok test comes first, so a success is never judged by its code.
  return !err.ok() && base::GrpcCode(err) == absl::StatusCode::kNotFound;
}

}  // namespace clusterops
