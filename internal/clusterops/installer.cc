/*
 * Turns an agent manifest into Kubernetes objects and applies them to a cluster. NewInstaller
 * parses the text once, with the bootstrapper Job placed last; Install stamps copies of the
 * objects with the cluster UID and applies them in order. That Job doubles as the mark of an
 * earlier run: unless forced, Install reads it back to decide whether to apply at all. Applying
 * stops at the first failure, and an object that exists but cannot be updated is deleted so that a
 * later run can create it anew.
 */
#include "internal/clusterops/installer.h"

#include <random>

#include <fmt/format.h>

#include "internal/clusterops/decide.h"
#include "internal/clusterops/timing.h"
#include "pkg/apis/event_reasons.h"
#include "platform/base/status.h"
#include "platform/base/utf8.h"
#include "platform/kube/errors.h"
#include "platform/kube/yaml.h"
#include "platform/runtime/event_recorder.h"

namespace clusterops {
namespace {

// The label that Kubernetes puts on the pods of a Job, used by cleanUp to find them.
constexpr char kJobNameLabel[] = "job-name";

// The text of a group-version-kind as logs and errors print it: "apps/v1, Kind=Deployment".
std::string GvkText(const kube::Object& object) { return kube::GetGroupVersionKind(object).String(); }

// One decoded manifest section. The error text never quotes the section: manifests carry
// Secrets, and this text reaches the logs.
absl::StatusOr<kube::Object> DecodeSection(std::string_view section, size_t index) {
  // The checks below settle the shape of the object before other code reads its kind, version and
  // metadata. Errors give only the section number and the type found.
  absl::StatusOr<nlohmann::json> doc = kube::YamlToJson(section);
  if (!doc.ok()) return doc.status();
  if (!doc->is_object()) {
    return base::Errorf("cannot unmarshal {} of section {} into an object", doc->type_name(), index);
  }
  auto kind = doc->find("kind");
  if (kind == doc->end() || !kind->is_string() || kind->get<std::string>().empty()) {
    return base::Errorf("Object 'Kind' is missing in section {}", index);
  }
  // A missing apiVersion is accepted, but one that is present must be text, so an explicit null is
  // refused. Metadata is treated more loosely: it may be missing or null.
  auto api_version = doc->find("apiVersion");
  if (api_version != doc->end() && !api_version->is_string()) {
    return base::Errorf("apiVersion of section {} is not a text", index);
  }
  auto metadata = doc->find("metadata");
  if (metadata != doc->end() && !metadata->is_null() && !metadata->is_object()) {
    return base::Errorf("metadata of section {} is not an object", index);
  }
  return std::move(*doc);
}

// Passes on the context's answer; createOrUpdate takes false to mean that the wait was cut short
// and stops retrying.
bool DefaultSleep(const base::Context& ctx, base::Duration d) { return ctx.Sleep(d); }

double DefaultRandom() {
  // One generator per thread, seeded on first use, so concurrent installs need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

// Sets only the first wait and the two functions; the number of steps, the factor and the jitter
// keep the defaults of the struct.
CleanupBackoff DefaultCleanupBackoff() {
  CleanupBackoff b;
  b.first = CleanupFirstRetryWait();
  b.sleep = DefaultSleep;
  b.random = DefaultRandom;
  return b;
}

Installer::Installer(logging::Logger logger, std::string clusterUID, std::vector<kube::Object> objects)
    : logger_(std::move(logger)),
      clusterUID_(std::move(clusterUID)),
      objects_(std::move(objects)),
      backoff_(DefaultCleanupBackoff()) {}

absl::StatusOr<Installer> NewInstaller(std::string_view manifest, const std::string& clusterUID,
                                       const logging::Logger& logger) {
  // Only truly empty text is refused here. A manifest of blank sections gives an installer without
  // objects, and an unforced Install then fails because it finds no namespace.
  if (manifest.empty()) return base::Error("empty manifest data");
  absl::StatusOr<std::vector<kube::Object>> objects = parseManifest(manifest);
  if (!objects.ok()) return base::Wrap(objects.status(), "convert manifest to unstructured objects");
  return Installer(logger, clusterUID, std::move(*objects));
}

absl::StatusOr<std::vector<kube::Object>> parseManifest(std::string_view manifest) {
  std::vector<kube::Object> objects;
  size_t index = 0;
  size_t start = 0;
  // The bound includes the end of the text, so the empty section after a trailing separator is
  // visited and skipped as blank. After the last section, start becomes size + 1, which ends the
  // loop.
  while (start <= manifest.size()) {
    size_t cut = manifest.find(kManifestSeparator, start);
    std::string_view section =
        manifest.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    start = cut == std::string_view::npos ? manifest.size() + 1 : cut + std::string_view(kManifestSeparator).size();
    // Counted before the blank check, so blank sections are numbered too: if the text opens with a
    // separator, the first object is section 2 in an error.
    ++index;
    if (base::IsBlank(section)) continue;  // Unicode white space, as the manifest's writer sees it
    absl::StatusOr<kube::Object> object = DecodeSection(section, index);
    if (!object.ok()) return base::Wrap(object.status(), "failed to unmarshall k8s yaml");
    objects.push_back(std::move(*object));
  }
  // The bootstrapper Job has to be applied last. Objects are applied in list order up to the first
  // failure, so the Job is reached only once the others are in place, and shouldInstallManifest
  // can take it as the sign of an earlier run. Only the first match is moved.
  for (size_t i = 0; i < objects.size(); ++i) {
    if (!isOrvexBootstrapperJob(objects[i])) continue;
    if (i + 1 != objects.size()) moveToEnd(objects, i);
    break;
  }
  return objects;
}

// Keeps the order of the remaining objects: moving index 0 of [a, b, c] gives [b, c, a]. An index
// past the end changes nothing.
void moveToEnd(std::vector<kube::Object>& list, size_t index) {
  if (index >= list.size()) return;
  kube::Object moved = std::move(list[index]);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
  list.push_back(std::move(moved));
}

// The version is ignored, so an object matches under any version of its group.
bool matchGroupKind(const kube::Object& object, const GroupKind& gk) {
  kube::GroupVersionKind gvk = kube::GetGroupVersionKind(object);
  return gvk.group == gk.group && gvk.kind == gk.kind;
}

bool isOrvexBootstrapperJob(const kube::Object& object) {
  return matchGroupKind(object, jobGroupKind) && kube::GetName(object) == kBootstrapperJobName;
}

// Uses the name of the first Namespace object in the manifest. Without one, only a forced Install
// can go ahead.
absl::StatusOr<std::string> Installer::getTargetNamespace() const {
  for (const auto& object : objects_) {
    if (matchGroupKind(object, namespaceGroupKind)) return kube::GetName(object);
  }
  return base::Error("namespace not found");
}

// Reads the existing annotations and writes the whole map back with the key added or replaced, so
// the others are kept.
void setAnnotation(kube::Object& object, const std::string& key, const std::string& value) {
  std::map<std::string, std::string> annotations;
  absl::StatusOr<std::optional<std::map<std::string, std::string>>> current =
      kube::NestedStringMap(object, {"metadata", "annotations"});
  if (current.ok() && current->has_value()) annotations = std::move(**current);
  annotations[key] = value;
  kube::SetNestedField(object, annotations, {"metadata", "annotations"});
}

// Reduces the Jobs in the target namespace to the facts the decision needs: whether the
// bootstrapper exists, which cluster UID it was stamped with, and whether it failed. With no such
// Job the facts stay empty.
absl::StatusOr<bool> shouldInstallManifest(const base::Context& ctx, const kube::Client& client,
                                           const std::string& ns, const std::string& clusterUID) {
  kube::Object jobs = {{"apiVersion", "batch/v1"}, {"kind", "JobList"}};
  kube::ListOptions opts;
  opts.namespace_ = ns;
  RETURN_IF_ERROR(client.List(ctx, &jobs, opts));
  std::optional<decide::BootstrapperJobFacts> bootstrapper;
  for (const auto& job : kube::ListItems(jobs)) {
    if (kube::GetName(job) != kBootstrapperJobName) continue;
    bootstrapper = decide::BootstrapperJobFacts{kube::GetAnnotation(job, kAgentUIDAnnotation), false};
    for (const auto& condition : kube::GetConditions(job)) {
      // One Failed condition with status "True" is enough, wherever it stands in the list.
      bootstrapper->failed = bootstrapper->failed || (condition.type == "Failed" && condition.status == "True");
    }
    break;
  }
  return decide::ShouldApplyManifest(bootstrapper, clusterUID);
}

// Does not return OK: both a skipped and a completed install answer with ErrRetry, so the caller
// comes back to check. To tell them apart, pass `applied`, which is filled only after the objects
// have been applied.
absl::Status Installer::Install(const base::Context& ctx, const kube::Client& client, bool force,
                                std::optional<statistics>* applied) const {
  if (!force) {
    absl::StatusOr<std::string> ns = getTargetNamespace();
    if (!ns.ok()) return base::Wrap(ns.status(), "find target namespace");
    absl::StatusOr<bool> install = shouldInstallManifest(ctx, client, *ns, clusterUID_);
    if (!install.ok()) return base::Wrap(install.status(), "check installing");
    if (!*install) {
      logger_.Info("agents have been installed, checking after 30 seconds");
      return base::ErrRetry();
    }
  }
  std::vector<kube::Object> objects = objects_;
  // Stamps copies, so objects_ stays as parsed. The annotation on the Job is what
  // shouldInstallManifest later compares with the cluster UID.
  for (auto& object : objects) setAnnotation(object, kAgentUIDAnnotation, clusterUID_);
  absl::StatusOr<statistics> stats = createOrUpdate(ctx, client, objects, logger_, backoff_);
  if (!stats.ok()) return stats.status();
  logger_.Info("Install/update agent resources successfully", "total", objects.size(), "created", stats->created,
               "updated", stats->updated);
  if (applied != nullptr) *applied = *stats;
  return base::ErrRetry();
}

absl::StatusOr<statistics> createOrUpdate(const base::Context& ctx, const kube::Client& client,
                                          const std::vector<kube::Object>& objects, const logging::Logger& logger,
                                          const CleanupBackoff& backoff) {
  statistics stats;
  std::vector<kube::Object> dirtyObjects;
  absl::Status failure;
  for (const auto& object : objects) {
    // Create gets a copy because it may write to its argument, while the fallback update needs the
    // object as the manifest gave it.
    kube::Object created = object;
    absl::Status err = client.Create(ctx, &created);
    if (err.ok()) {
      ++stats.created;
      continue;
    }
    // Any other create error stops the run without cleanup, since no existing object was found to
    // stand in the way.
    if (!kube::IsAlreadyExists(err)) {
      failure = wrapError(err, "create", object);
      break;
    }
    err = getAndUpdate(ctx, client, object);
    if (err.ok()) {
      // An existing Namespace is left as it is: neither created nor updated.
      if (kube::GetKind(object) != "Namespace") ++stats.updated;
      continue;
    }
    // The loop ends here, so the list holds at most one object. Objects applied earlier are left
    // in place.
    dirtyObjects.push_back(object);
    failure = err;
    break;
  }

  if (!dirtyObjects.empty()) {
    absl::Status cleanup;
    base::Duration wait = backoff.first;
    for (int attempt = 1; attempt <= backoff.steps; ++attempt) {
      cleanup = cleanUp(ctx, client, dirtyObjects, logger);
      if (cleanup.ok() || attempt == backoff.steps) break;
      // Spreads the waits of concurrent callers. For example, with a first wait of 10 s, jitter
      // 0.1 and a random value of 0.5, the sleep is 10.5 s. The factor is applied to the plain 10
      // s, so jitter does not build up.
      double stretch = 1.0 + backoff.jitter * (backoff.random ? backoff.random() : 0.0);
      auto jittered = std::chrono::duration_cast<base::Duration>(wait * stretch);
      // When the sleep is cut short, the context's error, if there is one, replaces the last
      // cleanup error.
      if (backoff.sleep && !backoff.sleep(ctx, jittered)) {
        cleanup = ctx.Err().ok() ? cleanup : ctx.Err();
        break;
      }
      wait = std::chrono::duration_cast<base::Duration>(wait * backoff.factor);
    }
    if (!cleanup.ok()) logger.Error(cleanup, "Unsuccessfully deleted workloads require manual cleanup.");
  }
  // The error that stopped the run is returned even if the cleanup succeeded; a failed cleanup is
  // only logged.
  if (!failure.ok()) return failure;
  return stats;
}

absl::Status getAndUpdate(const base::Context& ctx, const kube::Client& client, const kube::Object& object) {
  const std::string kind = kube::GetKind(object);
  if (kind == "Namespace") return absl::OkStatus();
  kube::Object desired = object;
  // ConfigMaps and Secrets are updated without reading them first, which overwrites whatever is
  // there. Other kinds carry the current resourceVersion, so a change made between the get and the
  // update is reported as a conflict and not lost.
  if (kind != "ConfigMap" && kind != "Secret") {
    kube::Object current = {{"apiVersion", kube::GetApiVersion(object)}, {"kind", kind}};
    absl::Status err = client.Get(ctx, {kube::GetNamespace(object), kube::GetName(object)}, &current);
    if (!err.ok()) return wrapError(err, "get", object);
    kube::SetResourceVersion(desired, kube::GetResourceVersion(current));
  }
  absl::Status err = client.Update(ctx, &desired);
  if (!err.ok()) return wrapError(err, "update", object);
  return absl::OkStatus();
}

absl::Status cleanUp(const base::Context& ctx, const kube::Client& client, const std::vector<kube::Object>& objects,
                     const logging::Logger& logger) {
  std::vector<absl::Status> kept;
  for (const auto& object : objects) {
    const std::string name = kube::GetName(object);
    const std::string ns = kube::GetNamespace(object);
    logging::Logger log = logger.WithValues("name", name, "namespace", ns, "gvk", GvkText(object));
    absl::Status err = client.Delete(ctx, object);
    // An object that is already gone counts as cleaned up, which lets a repeated attempt succeed.
    // Other errors are collected and the loop goes on to the next object.
    if (!err.ok() && !kube::IsNotFound(err)) {
      log.Error(err, "Failed to clean up dirty resource");
      kept.push_back(err);
    } else {
      log.Info("Clean up dirty resource successfully");
    }
    // The Job's pods are removed separately by label, even if deleting the Job failed. A failure
    // here is logged but not added to the result, so it does not cause another attempt.
    if (!isOrvexBootstrapperJob(object)) continue;
    kube::Object pod = {{"apiVersion", "v1"}, {"kind", "Pod"}};
    kube::ListOptions pods;
    pods.namespace_ = ns;
    pods.label_selector = fmt::format("{}={}", kJobNameLabel, kBootstrapperJobName);
    absl::Status pod_err = client.DeleteAllOf(ctx, pod, pods);
    if (!pod_err.ok()) {
      log.Error(pod_err, fmt::format("Failed to clean up dirty pods of {} job", name));
    } else {
      log.Info(fmt::format("Clean up dirty pods of {} job successfully", name));
    }
  }
  return base::Join(kept);
}

// Names the object only by kind, namespace and name, as in "failed to update agent resource
// apps/v1, Kind=Deployment:ns/name", so its contents stay out of the message.
absl::Status wrapError(const absl::Status& err, std::string_view operation, const kube::Object& object) {
  return base::Wrapf(err, "failed to {} agent resource {}:{}/{}", operation, GvkText(object), kube::GetNamespace(object),
                     kube::GetName(object));
}

}  // namespace clusterops
