// The agent's PackageInstall: the newest Package version the repository offers, installed with the
// values Secret of the rendered manifest, and kept up to date.
#include <fmt/format.h>

#include "pkg/carvelhelpers/package_manager.h"
#include "pkg/carvelhelpers/semver.h"
#include "platform/base/status.h"
#include "platform/kube/errors.h"

namespace carvelhelpers {
namespace {

// A field selector value with the selector syntax's own characters escaped.
std::string EscapeSelectorValue(std::string_view v) {
  // "a,b=c" becomes "a\,b\=c"; an unescaped comma would end this requirement and start another.
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == ',' || c == '=') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Gives empty text when the field is missing, which differs from a real version and so leads
// DesiredInstallUpdate to write one.
std::string VersionConstraint(const kube::Object& install) {
  return kube::NestedString(install, {"spec", "packageRef", "versionSelection", "constraints"}).value_or("");
}

}  // namespace

// Finds the greatest version in one pass and returns the candidate's own text, not a rendering of
// the parsed version, because that text becomes the constraint of the PackageInstall. With two or
// more candidates, one that cannot be parsed fails the whole pick, even if another is clearly
// newer.
absl::StatusOr<std::string> PickVersion(const std::vector<std::string>& candidates) {
  if (candidates.empty()) return base::Error("no candidate version");
  // One version needs no comparing; it is installed as the repository wrote it.
  if (candidates.size() == 1) return candidates.front();
  size_t best = 0;
  ASSIGN_OR_RETURN(semver::Version best_version, semver::ParseTolerant(candidates[0]));
  for (size_t i = 1; i < candidates.size(); ++i) {
    ASSIGN_OR_RETURN(semver::Version v, semver::ParseTolerant(candidates[i]));
    // Compares by version order, not as text: for "1.9.0", "1.10.0", "1.2.0" best moves from 0 to
    // 1 and stays there, giving "1.10.0". The strict test keeps the earlier of two that compare
    // equal.
    if (semver::Compare(v, best_version) > 0) {
      best = i;
      best_version = std::move(v);
    }
  }
  return candidates[best];
}

// Lists afresh on every call and keeps no result, so a version added to the repository is seen by
// the next InstallAgentPackage.
absl::StatusOr<std::string> packageManager::pickAgentPackageVersion(const base::Context& ctx,
                                                                    std::string_view package_name,
                                                                    std::string_view ns) const {
  kube::Object list = {{"apiVersion", apis::kDataPackagingApiVersion}, {"kind", "PackageList"}};
  kube::ListOptions opts;
  opts.namespace_ = ns;
  // The API server does the filtering, so the list holds versions of this one package and
  // PickVersion never compares across packages.
  opts.field_selector = "spec.refName=" + EscapeSelectorValue(package_name);
  RETURN_IF_ERROR(coreClient_.List(ctx, &list, opts));
  std::vector<std::string> versions;
  for (const kube::Object& item : kube::ListItems(list)) {
    versions.push_back(kube::NestedString(item, {"spec", "version"}).value_or(""));
  }
  return PickVersion(versions);
}

// Returns the whole object to write, or nullopt when nothing differs, so that a settled install
// costs no API write. Only the annotations passed in are compared; others on the object neither
// cause an update nor get removed.
std::optional<kube::Object> DesiredInstallUpdate(const kube::Object& install, std::string_view version,
                                                 const std::map<std::string, std::string>& annotations,
                                                 const logging::Logger& log) {
  bool annotation_changed = false;
  for (const auto& [key, want] : annotations) {
    // An absent annotation, or one that is not a text, reads as empty.
    std::string have = kube::GetAnnotation(install, key).value_or("");
    if (have != want) {
      log.Info(fmt::format("Annotation '{}' changed from '{}' to '{}'", key, have, want));
      annotation_changed = true;
      // One difference is enough, since all wanted annotations are written below anyway. The log
      // therefore names just the first one found.
      break;
    }
  }
  bool paused = kube::NestedBool(install, {"spec", "paused"}).value_or(false);
  // All three must match to skip the write. An install already at "1.2.0" with paused set is still
  // updated when "1.2.0" is wanted, which unpauses it.
  if (VersionConstraint(install) == version && !paused && !annotation_changed) return std::nullopt;

  // Starts from the object as it was read, so fields not set below go back unchanged, including
  // the resourceVersion by which the API server notices a concurrent change.
  kube::Object updated = install;
  kube::SetNestedField(updated, false, {"spec", "paused"});
  kube::SetNestedField(updated, version, {"spec", "packageRef", "versionSelection", "constraints"});
  for (const auto& [key, value] : annotations) kube::SetAnnotation(updated, key, value);
  return updated;
}

absl::Status packageManager::updateAgentPackage(const base::Context& ctx, const kube::Object& install,
                                                std::string_view version,
                                                const std::map<std::string, std::string>& annotations) const {
  std::string current = VersionConstraint(install);
  std::optional<kube::Object> updated = DesiredInstallUpdate(install, version, annotations, log_);
  if (!updated) return absl::OkStatus();
  log_.Info(fmt::format("Updating KELMAR Agent package from '{}' to '{}'", current, version));
  if (absl::Status err = kappClient_.Update(ctx, &*updated); !err.ok()) {
    log_.Error(err, "failed to update kelmar agent package");
    return err;
  }
  log_.Info(fmt::format("Updated KELMAR Agent package from '{}' to '{}'", current, version));
  return absl::OkStatus();
}

absl::Status packageManager::installPackage(const base::Context& ctx, std::string_view name,
                                            std::string_view package_name, std::string_view ns,
                                            std::string_view version,
                                            const std::map<std::string, std::string>& annotations) const {
  log_.Info(fmt::format("Installing KELMAR Package '{}/{}'", ns, name));
  kube::Object annotated = kube::Object::object();
  for (const auto& [key, value] : annotations) annotated[key] = value;
  // Set after the caller's annotations, so it wins over an entry of theirs under the same key.
  annotated[std::string(kManagedAnnotation)] = "true";
  // The service account and the Secret are referenced by name alone and looked up in the
  // PackageInstall's own namespace, so ns has to be the one GetManifest renders them into.
  kube::Object install = {
      {"apiVersion", apis::kPackagingApiVersion},
      {"kind", "PackageInstall"},
      {"metadata", {{"name", name}, {"namespace", ns}, {"annotations", std::move(annotated)}}},
      {"spec",
       {{"serviceAccountName", kServiceAccountName},
        {"packageRef", {{"refName", package_name}, {"versionSelection", {{"constraints", version}}}}},
        {"values", kube::Object::array({{{"secretRef", {{"name", kValuesSecretName}}}}})}}}};
  if (absl::Status err = kappClient_.Create(ctx, &install); !err.ok()) {
    log_.Error(err, fmt::format("Error while installing KELMAR Package '{}/{}'", ns, name));
    return err;
  }
  log_.Info(fmt::format("Successfully applied KELMAR Package '{}/{}'", ns, name));
  return absl::OkStatus();
}

// Settles the version first, so when no Package is offered yet the call ends before the install is
// read or changed. The Get then decides the path: not found creates, found compares and updates,
// and any other error is returned.
absl::Status packageManager::InstallAgentPackage(const base::Context& ctx, std::string_view install_name,
                                                 std::string_view package_name, std::string_view ns,
                                                 const std::map<std::string, std::string>& annotations) {
  auto version = pickAgentPackageVersion(ctx, package_name, ns);
  if (!version.ok()) {
    log_.Error(version.status(), "pick KELMAR agent package", "packageName", package_name, "namespace", ns);
    return version.status();
  }

  kube::Object install = {{"apiVersion", apis::kPackagingApiVersion}, {"kind", "PackageInstall"}};
  absl::Status err = kappClient_.Get(ctx, {std::string(ns), std::string(install_name)}, &install);
  // Must come before the general error check: not found is the normal state on a first install,
  // and treating it as a failure would mean the package is never created.
  if (kube::IsNotFound(err)) {
    log_.Info("Installing KELMAR agent package");
    return installPackage(ctx, install_name, package_name, ns, *version, annotations);
  }
  if (!err.ok()) {
    log_.Error(err, fmt::format("Error while querying KELMAR Package '{}/{}'", ns, install_name));
    return err;
  }
  log_.Info(fmt::format("Found KELMAR Agent package '{}/{}'", kube::GetName(install), VersionConstraint(install)));
  return updateAgentPackage(ctx, install, *version, annotations);
}

}  // namespace carvelhelpers
