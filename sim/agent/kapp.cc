// kapp-controller on a workload cluster: its API, and the reconciliation of package repositories
// and package installs, the agent's install included.
#include <algorithm>

#include "platform/base/status.h"
#include "platform/kube/object.h"
#include "platform/kube/yaml.h"
#include "sim/agent/impl.h"
#include "sim/service/agent_manifest.h"
#include "sim/util.h"

namespace simagent {
namespace {

// While one of these finalizers is on an object, a delete only marks it as being deleted, which
// gives KappPass the time to remove the Packages or the agent. They go on before any
// reconciliation and come off as the last step of a deletion.
constexpr char kRepositoryFinalizer[] = "finalizers.packagerepository.packaging.carvel.dev/delete";
constexpr char kInstallFinalizer[] = "finalizers.packageinstall.packaging.carvel.dev/delete";
// Annotation that names the repository a Package came from. SyncPackages deletes only Packages
// that carry its own repository's value, so those of other repositories, or without the
// annotation, stay.
constexpr char kRepositoryRef[] = "packaging.carvel.dev/package-repository-ref";
// Serves both as the refName in the Package spec, which an install's packageRef is matched
// against, and as the prefix of the Package's object name.
constexpr char kAgentPackage[] = "agent.kelmar.pellion.com";
constexpr char kAgentDeployment[] = "kelmar-agent";
constexpr char kSeeDetails[] = "Error (see .status.usefulErrorMessage for details)";

// This form also keys the maps of ClusterState and fills RunningAgent::install and the repository
// annotation, so all of them depend on the same spelling.
std::string KeyOf(const json& o) { return kube::GetNamespace(o) + "/" + kube::GetName(o); }

// The singular name is the kind in lower case, so "PackageInstall" gives "packageinstall". The
// status subresource is what WriteStatus writes through, and the open schema lets specs of any
// shape be stored without pruning.
json Crd(const std::string& kind, const std::string& plural, const std::string& short_name) {
  std::string singular = kind;
  std::transform(singular.begin(), singular.end(), singular.begin(), ::tolower);
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata", {{"name", plural + "." + kCarvelGroup}}},
          {"spec",
           {{"group", kCarvelGroup},
            {"names", {{"kind", kind}, {"listKind", kind + "List"}, {"plural", plural}, {"singular", singular},
                       {"shortNames", {short_name}}, {"categories", {"carvel"}}}},
            {"scope", "Namespaced"},
            {"versions",
             json::array({{{"name", "v1alpha1"},
                           {"served", true},
                           {"storage", true},
                           {"subresources", {{"status", json::object()}}},
                           {"schema", {{"openAPIV3Schema", {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}}}})}}}};
}

// Plural and kind of the APIs that are served as aggregated ones, without a
// CustomResourceDefinition. Install and removal both walk this list, so an entry added here is
// covered by both.
const std::vector<std::pair<std::string, std::string>> kAggregated = {{"packages", "Package"},
                                                                       {"packagemetadatas", "PackageMetadata"}};

// Status documents as kapp-controller writes them.
json Reconciling(int64_t generation) {
  // Each of these documents replaces the whole status, so an object shows one condition at a time,
  // and extra fields such as lastAttemptedVersion must be set again by the caller.
  return {{"conditions", json::array({{{"type", "Reconciling"}, {"status", "True"}}})},
          {"observedGeneration", generation},
          {"friendlyDescription", "Reconciling"},
          {"usefulErrorMessage", ""}};
}
json Succeeded(int64_t generation) {
  return {{"conditions", json::array({{{"type", "ReconcileSucceeded"}, {"status", "True"}}})},
          {"observedGeneration", generation},
          {"friendlyDescription", "Reconcile succeeded"},
          {"usefulErrorMessage", ""}};
}
json Failed(int64_t generation, const std::string& detail) {
  // The condition and the description carry only the fixed pointer text; the actual cause goes
  // into usefulErrorMessage alone.
  return {{"conditions", json::array({{{"type", "ReconcileFailed"}, {"status", "True"}, {"message", kSeeDetails}}})},
          {"observedGeneration", generation},
          {"friendlyDescription", std::string("Reconcile failed: ") + kSeeDetails},
          {"usefulErrorMessage", detail}};
}

// Object names allow lower-case letters, digits, "-" and "."; versions may hold more.
std::string PackageName(const std::string& version) {
  std::string name = std::string(kAgentPackage) + ".";
  // For version "1.4.0+Build_7" the name ends in "1.4.0-build-7". A version ending in a replaced
  // character, such as "1.4.0+", first gives "1.4.0-" and then loses the dash below, because an
  // object name must end in a letter or digit.
  for (char c : version) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    name += (std::isalnum(static_cast<unsigned char>(l)) || l == '-' || l == '.') ? l : '-';
  }
  while (!name.empty() && !std::isalnum(static_cast<unsigned char>(name.back()))) name.pop_back();
  return name;
}

// Writes `status` unless the object already shows it; `obj` follows what was stored, so that a
// second write in the same pass compares with the first.
void WriteStatus(sim::ApiServerCluster& wc, json& obj, json status) {
  // Skipping an equal status matters beyond saving work: a store change asks for another pass, so
  // writing the same status on every pass would keep the passes going.
  if (obj.value("status", json()) == status) return;
  json next = obj;
  // Without a resourceVersion the write is unconditional, so a change made to the object since it
  // was listed does not make it fail. SetFinalizer keeps the version because it writes the whole
  // object.
  next["metadata"].erase("resourceVersion");
  next["status"] = std::move(status);
  auto stored = wc.UpdateStatus(next);
  // When the write fails, obj keeps its old status, so a later call still sees a difference and
  // writes.
  if (stored.ok()) obj = *std::move(stored);
}

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

}  // namespace

// Both directions can be repeated: an install passes over definitions that already exist, and a
// removal passes over those already gone. Any other error ends the call at once and is returned.
absl::Status Agents::Impl::SetKappInstalled(int index, bool installed) {
  sim::ApiServerCluster& wc = world.Workload(index);
  std::vector<json> crds = {Crd("PackageRepository", "packagerepositories", "pkgr"),
                            Crd("PackageInstall", "packageinstalls", "pkgi")};
  if (installed) {
    for (const auto& crd : crds) {
      auto made = wc.Create(crd);
      // 409 means the definition is already there. An error without Kubernetes details falls back
      // to a default KubeStatus, whose code is compared in the same way.
      if (!made.ok() && base::GetKubeStatus(made.status()).value_or(base::KubeStatus{}).code != 409) return made.status();
    }
    for (const auto& [plural, kind] : kAggregated) wc.ServeAggregated({"data.packaging.carvel.dev", "v1alpha1", plural, kind});
    return absl::OkStatus();
  }
  // Removal runs in the opposite order to the install, with the aggregated APIs first and the
  // definitions after them.
  for (const auto& [plural, kind] : kAggregated) wc.StopServing("data.packaging.carvel.dev", plural);
  for (const auto& crd : crds) {
    auto gone = wc.Delete("apiextensions.k8s.io/v1", "CustomResourceDefinition", "", kube::GetName(crd));
    if (!gone.ok() && !IsMissing(gone.status())) return gone.status();
  }
  return absl::OkStatus();
}

namespace {

// Adds or removes kapp-controller's finalizer with an update of the object as read (so a change
// made meanwhile is never overwritten); false when that failed and a later pass must try again.
bool SetFinalizer(sim::ApiServerCluster& wc, json& obj, const char* finalizer, bool present) {
  // Nothing is written when the finalizer is already in the wanted state, so the usual pass costs
  // no update here.
  bool changed = present ? kube::AddFinalizer(obj, finalizer) : kube::RemoveFinalizer(obj, finalizer);
  if (!changed) return true;
  auto updated = wc.Update(obj);
  // After a failure obj still holds the change that was not stored, so callers leave the object
  // alone until a later pass has listed it afresh.
  if (!updated.ok()) return false;
  // Taking over the stored object gives the steps that follow its current generation and metadata.
  obj = *updated;
  return true;
}

// The agent package versions of a repository, one Package each, marked as the repository's.
void SyncPackages(sim::ApiServerCluster& wc, const json& repo, const std::string& url,
                  const std::vector<std::string>& versions) {
  // With an empty version list nothing is wanted, so every Package marked with this repository is
  // deleted; KappPass uses that when the repository itself goes.
  std::string ns = kube::GetNamespace(repo), ref = KeyOf(repo);
  std::set<std::string> wanted;
  for (const auto& v : versions) {
    std::string name = PackageName(v);
    wanted.insert(name);
    json pkg = {{"apiVersion", kPackageApiVersion},
                {"kind", "Package"},
                {"metadata", {{"name", name}, {"namespace", ns}, {"annotations", {{kRepositoryRef, ref}}}}},
                {"spec",
                 {{"refName", kAgentPackage},
                  {"version", v},
                  {"releasedAt", sim::Rfc3339Now()},
                  {"template",
                   {{"spec",
                     {{"fetch", json::array({{{"imgpkgBundle", {{"image", url}}}}})},
                      {"template", json::array({{{"ytt", {{"paths", {"config/"}}}}}})},
                      {"deploy", json::array({{{"kapp", json::object()}}})}}}}}}}};
    (void)wc.Create(pkg);
  }
  // Listing after the creates means the new Packages are in the list too, and `wanted` is what
  // keeps them from being deleted.
  auto have = wc.List(kPackageApiVersion, "Package", ns);
  if (!have.ok()) return;
  for (const auto& p : *have) {
    if (kube::GetAnnotation(p, kRepositoryRef).value_or("") == ref && !wanted.count(kube::GetName(p))) {
      (void)wc.Delete(kPackageApiVersion, "Package", ns, kube::GetName(p));
    }
  }
}

}  // namespace

namespace {

// What a PackageInstall of the agent needs before the agent can run; the agent's record uid.
absl::StatusOr<std::string> CheckAgentInstall(sim::ApiServerCluster& wc, simservice::AgentSide* service, const json& pi,
                                              std::string* version) {
  // The checks run in the order package, service account, values, record, token, and the first
  // failure becomes the status message. `version` is filled before the later checks, so a failed
  // install can still report which version it tried.
  std::string ns = kube::GetNamespace(pi);
  std::string ref = kube::NestedString(pi, {"spec", "packageRef", "refName"}).value_or("");
  // The constraint is compared as plain text after trimming, so " 1.4.0 " selects exactly version
  // "1.4.0". An empty constraint accepts every version of the package.
  std::string want = Trim(kube::NestedString(pi, {"spec", "packageRef", "versionSelection", "constraints"}).value_or(""));
  auto packages = wc.List(kPackageApiVersion, "Package", ns);
  size_t all = 0;
  version->clear();
  if (packages.ok()) {
    for (const auto& p : *packages) {
      if (kube::NestedString(p, {"spec", "refName"}).value_or("") != ref) continue;
      // Counts Packages with the right refName before the constraint is applied. With three of
      // them and a constraint that fits none, the message says all=3 and
      // after-constraints-filter=0.
      ++all;
      std::string v = kube::NestedString(p, {"spec", "version"}).value_or("");
      if (want.empty() || v == want) *version = v;
    }
  }
  if (version->empty()) {
    return base::Errorf("Expected to find at least one version, but did not (details: all={} -> after-constraints-filter=0)", all);
  }
  std::string sa = kube::NestedString(pi, {"spec", "serviceAccountName"}).value_or("");
  if (sa.empty()) return base::Errorf("Expected service account or cluster specified");
  if (!wc.Get("v1", "ServiceAccount", ns, sa).ok()) {
    return base::Errorf("Preparing kapp: Getting service account: serviceaccounts \"{}\" not found", sa);
  }
  json values = json::object();
  const json* refs = kube::NestedField(pi, {"spec", "values"});
  // A missing or malformed list reads as empty. The conditional yields a temporary copy, which
  // lives as long as the loop.
  for (const auto& v : refs != nullptr && refs->is_array() ? *refs : json::array()) {
    std::string name = kube::NestedString(v, {"secretRef", "name"}).value_or("");
    auto secret = wc.Get("v1", "Secret", ns, name);
    if (!secret.ok()) return base::Errorf("Getting secret: secrets \"{}\" not found", name);
    const json* data = kube::NestedField(*secret, {"data"});
    if (data == nullptr || !data->is_object()) continue;
    for (const auto& [key, text] : data->items()) {
      std::string raw;
      // Starts as a null document, so a value that is not a string or not valid base64 fails the
      // mapping check below just as a non-mapping YAML text does.
      absl::StatusOr<json> doc = json();
      if (text.is_string() && sim::Base64Decode(text.get<std::string>(), raw)) doc = kube::YamlToJson(raw);
      if (!doc.ok() || !doc->is_object()) {
        return base::Errorf("Templating dir: Error: values file {} of secret \"{}\" is not a YAML mapping", key, name);
      }
      // The merge goes into nested mappings, and later Secrets win. If one Secret sets
      // stackConfig.clusterUid and the next sets agent.accessToken, both values are present
      // afterwards.
      values.update(*doc, true);
    }
  }
  std::string uid = kube::NestedString(values, {"stackConfig", "clusterUid"}).value_or("");
  // A missing service or an empty uid gives no record and ends in the error below, so `service` is
  // known to be non-null from there on.
  std::optional<json> record = service != nullptr && !uid.empty() ? service->RecordByUid(uid) : std::nullopt;
  if (!record) return base::Errorf("agent: stackConfig.clusterUid \"{}\" names no cluster of the management service", uid);
  std::string org = kube::NestedString(*record, {"fullName", "orgId"}).value_or("");
  std::string token = kube::NestedString(values, {"agent", "accessToken"}).value_or("");
  auto issued = service->AgentTokenOrg(token);
  // The token must have been issued for the organisation of the very record that clusterUid names;
  // one issued for another organisation fails the install.
  if (token.empty() || !issued || *issued != org) {
    // The token itself stays out of the status: it is a credential.
    return base::Errorf("agent: agent.accessToken is not an agent token issued for organisation \"{}\"", org);
  }
  return uid;
}

}  // namespace

// One pass over repositories first and installs second, so Packages synced in this pass are
// already there when an install looks for its version. Each object goes through deletion,
// finalizer, fingerprint, delay and outcome in that order, and leaves the pass at the first stage
// that has to wait.
void Agents::Impl::KappPass(int index, const KappConfig& config, uint64_t config_version) {
  ClusterState& cs = clusters[static_cast<size_t>(index)];
  sim::ApiServerCluster& wc = world.Workload(index);
  Millis delay = KappDelay(config);
  // A failed finalizer update is tried again 50 ms later by a new pass, which works on freshly
  // listed objects.
  auto retry_soon = [&] { WakeAt(scheduler.Now() + Millis(50), index); };

  auto repositories = wc.List(kCarvelApiVersion, "PackageRepository");
  std::set<std::string> seen;
  // The loop takes copies because the steps below replace `repo` with what was stored. A failed
  // List counts as empty, which also makes the erase after the loop forget all progress.
  for (json repo : repositories.ok() ? *repositories : std::vector<json>{}) {
    std::string key = KeyOf(repo);
    seen.insert(key);
    Progress& p = cs.repositories[key];
    if (kube::IsBeingDeleted(repo)) {
      if (!Waited(p.delete_due, delay, index)) continue;
      // The Packages must go before the finalizer does: once the repository has left the store, no
      // pass would come across it again to clean up.
      SyncPackages(wc, repo, "", {});
      if (!SetFinalizer(wc, repo, kRepositoryFinalizer, false)) retry_soon();
      continue;
    }
    if (!SetFinalizer(wc, repo, kRepositoryFinalizer, true)) {
      retry_soon();
      continue;
    }
    int64_t generation = kube::GetGeneration(repo);
    // Generation 2 under config version 5 gives "2/5". A spec change or a change of the settings
    // alters it and so starts a new reconciliation.
    std::string fingerprint = std::to_string(generation) + "/" + std::to_string(config_version);
    if (p.fingerprint != fingerprint) {
      // Resets done and due along with the fingerprint, so the delay starts over for the new
      // state.
      p = Progress{fingerprint};
      WriteStatus(wc, repo, Reconciling(generation));
    }
    // With a delay of 2000 ms, the pass that wrote Reconciling starts the wait and stops here, a
    // pass at 500 ms stops here as well, and the one at 2000 ms writes the outcome.
    if (p.done || !Waited(p.due, delay, index)) continue;
    // Set for failures as well as successes, so either outcome stands until the fingerprint
    // changes.
    p.done = true;
    std::string url = kube::NestedString(repo, {"spec", "fetch", "imgpkgBundle", "image"}).value_or("");
    const auto& fail = config.fail_repo_urls;
    if (url.empty()) {
      WriteStatus(wc, repo, Failed(generation, "Expected spec.fetch.imgpkgBundle.image to be a bundle reference, but it is empty"));
    } else if (std::find(fail.begin(), fail.end(), url) != fail.end()) {
      WriteStatus(wc, repo, Failed(generation, fmt::format("vendir: Error: Syncing directory '0': Syncing directory '.' with "
                                                           "imgpkgBundle contents: Fetching image: GET {}: NOT_FOUND: "
                                                           "repository not found", url)));
    } else {
      // Packages come before the status, so whoever sees the repository succeeded can already look
      // them up.
      SyncPackages(wc, repo, url, config.package_versions);
      WriteStatus(wc, repo, Succeeded(generation));
    }
  }
  // Drops the progress of repositories that are gone, so a new one under the same name starts with
  // a full delay.
  std::erase_if(cs.repositories, [&](const auto& e) { return !seen.count(e.first); });

  auto installs = wc.List(kCarvelApiVersion, "PackageInstall");
  seen.clear();
  for (json pi : installs.ok() ? *installs : std::vector<json>{}) {
    std::string key = KeyOf(pi);
    seen.insert(key);
    Progress& p = cs.installs[key];
    if (kube::IsBeingDeleted(pi)) {
      if (!Waited(p.delete_due, delay, index)) continue;
      // Only the install that deployed the agent takes it down. An agent from the manifest's
      // bootstrapper, or from another PackageInstall, keeps running.
      if (cs.agent && cs.agent->package && cs.agent->install == key) {
        // Deleting the app deletes what it deployed: the agent and its resource definitions.
        (void)wc.Delete("apps/v1", "Deployment", kube::GetNamespace(pi), kAgentDeployment);
        for (const auto& crd : simservice::AgentCrds()) {
          (void)wc.Delete("apiextensions.k8s.io/v1", "CustomResourceDefinition", "", kube::GetName(crd));
        }
        cs.agent.reset();
      }
      if (!SetFinalizer(wc, pi, kInstallFinalizer, false)) retry_soon();
      continue;
    }
    if (!SetFinalizer(wc, pi, kInstallFinalizer, true)) {
      retry_soon();
      continue;
    }
    // Checked after deletion and the finalizer, so a paused install can still be deleted. Its
    // progress is kept as it was while it is paused.
    if (kube::NestedBool(pi, {"spec", "paused"}).value_or(false)) continue;
    int64_t generation = kube::GetGeneration(pi);
    std::string fingerprint = std::to_string(generation) + "/" + std::to_string(config_version);
    const json* refs = kube::NestedField(pi, {"spec", "values"});
    for (const auto& v : refs != nullptr && refs->is_array() ? *refs : json::array()) {
      auto secret = wc.Get("v1", "Secret", kube::GetNamespace(pi), kube::NestedString(v, {"secretRef", "name"}).value_or(""));
      // A missing Secret adds "-", so its later creation counts as a change. Generation 2, config
      // version 5, one Secret at resource version 812 and one missing give "2/5/812/-", and an
      // install that failed for the missing one is tried again when it appears.
      fingerprint += "/" + (secret.ok() ? kube::GetResourceVersion(*secret) : std::string("-"));
    }
    if (p.fingerprint != fingerprint) {
      p = Progress{fingerprint};
      json st = Reconciling(generation);
      // No version has been chosen yet at this point, so the constraint is shown as written in the
      // spec.
      st["lastAttemptedVersion"] = kube::NestedString(pi, {"spec", "packageRef", "versionSelection", "constraints"}).value_or("");
      WriteStatus(wc, pi, st);
    }
    if (p.done || !Waited(p.due, delay, index)) continue;
    p.done = true;
    std::string version;
    auto uid = CheckAgentInstall(wc, service, pi, &version);
    if (!uid.ok()) {
      json st = Failed(generation, std::string(base::Message(uid.status())));
      // Empty when no Package matched, else the version that was chosen before a later check
      // failed.
      st["lastAttemptedVersion"] = version;
      WriteStatus(wc, pi, st);
      continue;
    }
    // Deployed first, reported after, as kapp-controller does: a succeeded install has its agent.
    json deployment = {{"apiVersion", "apps/v1"},
                       {"kind", "Deployment"},
                       {"metadata", {{"name", kAgentDeployment}, {"namespace", kube::GetNamespace(pi)},
                                     {"annotations", {{"kapp.k14s.io/app", kube::GetName(pi)}}}}},
                       {"spec", {{"replicas", 1},
                                 {"selector", {{"matchLabels", {{"app", kAgentDeployment}}}}},
                                 {"template", {{"metadata", {{"labels", {{"app", kAgentDeployment}}}}},
                                               {"spec", {{"containers", json::array({{{"name", "agent"},
                                                                                      {"image", "registry.kelmar.example/kelmar-agent:" + version}}})}}}}}}}};
    (void)wc.Create(deployment);
    // The key ties the agent to this install, which is what the deletion branch above compares
    // before taking the agent down.
    StartAgent(index, *uid, true, key);
    json st = Succeeded(generation);
    st["version"] = version;
    st["lastAttemptedVersion"] = version;
    WriteStatus(wc, pi, st);
  }
  std::erase_if(cs.installs, [&](const auto& e) { return !seen.count(e.first); });
}

}  // namespace simagent
