// The agent manifest installer: applies a multi-document YAML manifest to a workload cluster
// object by object, marks every object with the cluster's UID, applies the bootstrapper Job last,
// and deletes what exists but cannot be updated so that the next installation creates it afresh.
//
// A completed installation reports base::ErrRetry (unwrapped): applying the manifest is never the
// end of an attach, the caller looks at the cluster again later.
//
// Thread safety: an Installer is used by one caller for one installation.
#ifndef INTERNAL_CLUSTEROPS_INSTALLER_H_
#define INTERNAL_CLUSTEROPS_INSTALLER_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/kube/client.h"
#include "platform/kube/object.h"
#include "platform/log/logger.h"

namespace clusterops {

inline constexpr char kAgentUIDAnnotation[] = "run.drovik.zandor.com/agent-uid";
inline constexpr char kBootstrapperJobName[] = "orvex-bootstrapper";
inline constexpr char kManifestSeparator[] = "\n---";

struct GroupKind {
  std::string group;
  std::string kind;
};
inline const GroupKind jobGroupKind{"batch", "Job"};
inline const GroupKind namespaceGroupKind{"", "Namespace"};

struct statistics {
  int created = 0;
  int updated = 0;
};

// How the clean-up of objects that could not be updated is retried: `steps` attempts, the first
// at once, then waits of `first`, growing by `factor`, each lengthened by up to `jitter` of itself.
// `sleep` waits (false: the context ended first) and `random` gives a number in [0, 1); both are
// seams so that tests need not wait.
struct CleanupBackoff {
  base::Duration first;
  double factor = 1.5;
  double jitter = 0.2;
  int steps = 5;
  std::function<bool(const base::Context&, base::Duration)> sleep;
  std::function<double()> random;
};
// 1 s, x1.5, +0-20 %, 5 attempts, real sleeps.
CleanupBackoff DefaultCleanupBackoff();

class Installer {
 public:
  // Application order: the manifest's, with the bootstrapper Job moved last.
  const std::vector<kube::Object>& objects() const { return objects_; }
  const std::string& clusterUID() const { return clusterUID_; }

  // force: apply without looking for a running bootstrapper Job of this cluster (and without
  // needing a Namespace object in the manifest).
  // `applied`, when given, is filled once the manifest was applied.
  absl::Status Install(const base::Context& ctx, const kube::Client& client, bool force,
                       std::optional<statistics>* applied = nullptr) const;
  // The name of the manifest's first Namespace object ("namespace not found" without one).
  absl::StatusOr<std::string> getTargetNamespace() const;

  void setCleanupBackoff(CleanupBackoff backoff) { backoff_ = std::move(backoff); }

 private:
  friend absl::StatusOr<Installer> NewInstaller(std::string_view, const std::string&, const logging::Logger&);
  Installer(logging::Logger logger, std::string clusterUID, std::vector<kube::Object> objects);

  logging::Logger logger_;
  std::string clusterUID_;
  std::vector<kube::Object> objects_;
  CleanupBackoff backoff_;
};

absl::StatusOr<Installer> NewInstaller(std::string_view manifest, const std::string& clusterUID,
                                       const logging::Logger& logger);

// ---- the steps, for the attach paths and tests ----

// Splits at every "\n---", skips blank sections, decodes each into an object that names its kind
// and moves the first bootstrapper Job to the end.
absl::StatusOr<std::vector<kube::Object>> parseManifest(std::string_view manifest);
// Sets one annotation, starting from an empty map when the object's annotations are absent or
// not a map of texts.
void setAnnotation(kube::Object& object, const std::string& key, const std::string& value);
// False when the namespace holds a bootstrapper Job of this cluster (or of no recorded cluster)
// that has not failed.
absl::StatusOr<bool> shouldInstallManifest(const base::Context& ctx, const kube::Client& client,
                                           const std::string& ns, const std::string& clusterUID);
bool matchGroupKind(const kube::Object& object, const GroupKind& gk);
bool isOrvexBootstrapperJob(const kube::Object& object);
// Creates each object, or updates it when it exists; stops at the first failure. Objects that
// existed but could not be updated are deleted (with the bootstrapper's pods), retried per
// `backoff`.
absl::StatusOr<statistics> createOrUpdate(const base::Context& ctx, const kube::Client& client,
                                          const std::vector<kube::Object>& objects, const logging::Logger& logger,
                                          const CleanupBackoff& backoff);
absl::Status getAndUpdate(const base::Context& ctx, const kube::Client& client, const kube::Object& object);
absl::Status cleanUp(const base::Context& ctx, const kube::Client& client, const std::vector<kube::Object>& objects,
                     const logging::Logger& logger);
// "failed to <operation> agent resource <group>/<version>, Kind=<kind>:<namespace>/<name>: <cause>"
// (a core-group object starts "/v1, Kind="); the cause stays reachable.
absl::Status wrapError(const absl::Status& err, std::string_view operation, const kube::Object& object);
// Moves one element to the end, keeping the order of the others.
void moveToEnd(std::vector<kube::Object>& list, size_t index);

}  // namespace clusterops

#endif  // INTERNAL_CLUSTEROPS_INSTALLER_H_
