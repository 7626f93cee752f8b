// The agent's PackageRepository: created or pointed at the right bundle, then watched until
// kapp-controller has fetched it.
#include "pkg/carvelhelpers/package_manager.h"
#include "platform/base/status.h"
#include "platform/kube/errors.h"

namespace carvelhelpers {

// The first condition with status "True" whose type is known decides, so the order of the list
// matters, not a ranking of the types. A condition set to "False" or "Unknown" is skipped:
// Reconciling=False followed by ReconcileSucceeded=True gives kSucceeded.
ReconcileVerdict GetReconcileVerdict(const kube::Object& obj) {
  for (const kube::Condition& c : kube::GetConditions(obj)) {
    if (c.status != "True") continue;
    if (c.type == "ReconcileSucceeded") return ReconcileVerdict::kSucceeded;
    if (c.type == "Reconciling") return ReconcileVerdict::kReconciling;
    if (c.type == "ReconcileFailed") return ReconcileVerdict::kFailed;
  }
  return ReconcileVerdict::kNone;
}

absl::Status checkRepositoryStatus(const kube::Object& repo, const logging::Logger& log) {
  switch (GetReconcileVerdict(repo)) {
    case ReconcileVerdict::kReconciling:
      log.Info("Package repository is reconciling, will retry");
      // Nothing waits here. The retry status goes up to the caller, which has to run the install
      // again to see a later state.
      return base::ErrRetry();
    case ReconcileVerdict::kFailed: {
      // Either field may be missing, and then an empty text stands in, so the failure is still
      // reported.
      std::string useful = kube::NestedString(repo, {"status", "usefulErrorMessage"}).value_or("");
      std::string friendly = kube::NestedString(repo, {"status", "friendlyDescription"}).value_or("");
      log.Info("Package repository reconcile failed", "error", useful, "description", friendly);
      return base::Errorf("package repository reconcile failed: {}. {}", useful, friendly);
    }
    case ReconcileVerdict::kSucceeded:
      log.Info("Package repository reconciled successfully");
      return absl::OkStatus();
    case ReconcileVerdict::kNone:
      break;
  }
  log.Info("Package repository status unknown or pending");
  return absl::OkStatus();
}

// Makes one pass without looping. Creating the object and changing its URL both end in ErrRetry,
// so success can only come from a pass that finds the wanted URL already set and goes on to
// checkRepositoryStatus.
absl::Status packageManager::InstallPackageRepository(const base::Context& ctx, std::string_view name,
                                                      std::string_view ns, std::string_view url) {
  logging::Logger log = log_.WithValues("name", name, "namespace", ns, "repoUrl", url);
  // The object names its own type before the read, as nothing else passed to Get says which
  // resource is meant.
  kube::Object repo = {{"apiVersion", apis::kPackagingApiVersion}, {"kind", "PackageRepository"}};
  absl::Status err = kappClient_.Get(ctx, {std::string(ns), std::string(name)}, &repo);
  // Has to come before the general error check, or a first install would fail instead of creating
  // the object.
  if (kube::IsNotFound(err)) {
    log.Info("Package repository not found, creating new one");
    return addPackageRepository(ctx, log, name, ns, url);
  }
  if (!err.ok()) {
    log.Error(err, "Failed to query PackageRepository");
    return base::Wrapf(err, "failed to get PackageRepository {}/{}", ns, name);
  }

  std::string existing = kube::NestedString(repo, {"spec", "fetch", "imgpkgBundle", "image"}).value_or("");
  log.Info("Found existing package repository", "existingUrl", existing);
  // The status is judged only once the URL matches, since otherwise it may describe the previous
  // bundle. The match is on exact text, so another spelling of the same image counts as a change.
  if (existing == url) return checkRepositoryStatus(repo, log);

  log.Info("Updating package repository URL", "oldUrl", existing, "newUrl", url);
  return updateRepositoryURL(ctx, log, std::move(repo), url);
}

absl::Status packageManager::addPackageRepository(const base::Context& ctx, const logging::Logger& log,
                                                  std::string_view name, std::string_view ns,
                                                  std::string_view url) const {
  log.Info("Creating PackageRepository");
  kube::Object repo = {{"apiVersion", apis::kPackagingApiVersion},
                       {"kind", "PackageRepository"},
                       {"metadata", {{"name", name}, {"namespace", ns}}},
                       {"spec", {{"fetch", {{"imgpkgBundle", {{"image", url}}}}}}}};
  // If another writer creates the same name after the Get, the API server refuses this call and
  // the result is an error, not a retry.
  if (absl::Status err = kappClient_.Create(ctx, &repo); !err.ok()) {
    log.Error(err, "Failed to create PackageRepository");
    return base::Wrapf(err, "failed to create PackageRepository {}/{}", ns, name);
  }
  log.Info("PackageRepository creation initiated, async reconciliation in progress");
  return base::ErrRetry();
}

absl::Status packageManager::updateRepositoryURL(const base::Context& ctx, const logging::Logger& log,
                                                 kube::Object repo, std::string_view url) const {
  // A full update of the object as read: it carries the resourceVersion read, so a change made
  // in between fails it rather than being overwritten.
  std::string ns = kube::GetNamespace(repo), name = kube::GetName(repo);
  // Changes only the image. The other fields stay as read, which matters because an update
  // replaces the whole object.
  kube::SetNestedField(repo, url, {"spec", "fetch", "imgpkgBundle", "image"});
  if (absl::Status err = kappClient_.Update(ctx, &repo); !err.ok()) {
    log.Error(err, "Failed to update PackageRepository");
    return base::Wrapf(err, "failed to update PackageRepository {}/{}", ns, name);
  }
  log.Info("Successfully updated package repository URL");
  // A stored URL doesn't mean a fetched bundle, so a later pass has to check the conditions.
  return base::ErrRetry();
}

}  // namespace carvelhelpers
