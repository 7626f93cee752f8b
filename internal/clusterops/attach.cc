// AttachCluster and its manifest-based path.
#include "internal/clusterops/clusterops.h"

#include <fmt/format.h>

#include "internal/clusterops/decide.h"
#include "internal/clusterops/package_attach.h"

#include "pkg/apis/event_reasons.h"
#include "pkg/utils/utils.h"
#include "platform/base/status.h"
#include "platform/kube/yaml.h"

namespace clusterops {
namespace {

// Largest agent manifest accepted. A real one is a few kilobytes; a link answering with an
// endless or enormous body must not fill the controller's memory.
constexpr size_t kMaxManifestBytes = 16u << 20;

}  // namespace

// Folds the options into one config and picks one of two paths. The flags pointer may be null when
// no option set it, and then the manifest path is taken, as it is when PackageBasedAgent is false.
absl::Status clusterOperations::AttachCluster(const base::Context& ctx, const std::string& clusterName,
                                              const std::string& supervisorNamespace, const std::string& orgID,
                                              const std::string& projectID, std::vector<AttachOption> options) {
  AttachConfig config = ApplyAttachOptions(options);
  if (config.featureFlags && config.featureFlags->PackageBasedAgent) {
    return packageAttach_->Attach(ctx, clusterName, supervisorNamespace, orgID, projectID, config);
  }
  return attachClusterWithManifest(ctx, clusterName, supervisorNamespace, orgID, projectID, config);
}

// Takes the attach one step further and returns. A retry status asks the caller to call again
// later, OK means that this call has nothing more to do, and other errors carry the name of the
// failed step. Each call reads the record afresh and decides from it, so no progress is kept
// between calls.
absl::Status clusterOperations::attachClusterWithManifest(const base::Context& ctx, const std::string& clusterName,
                                                          const std::string& supervisorNamespace,
                                                          const std::string& orgID, const std::string& projectID,
                                                          const AttachConfig& config) {
  logging::Logger log = logger_.WithValues("cluster", clusterName, "supervisor_namespace", supervisorNamespace);
  log.Info("Get cluster from KELMAR");
  // Finds the record or creates it. forceInstalling is set for a record created in this call and
  // lets Install go ahead over a bootstrapper that is already on the cluster.
  absl::StatusOr<EnsuredCluster> ensured =
      ensureCluster(ctx, clusterName, supervisorNamespace, orgID, projectID, config.annotations, log);
  if (!ensured.ok()) return ensured.status();
  std::shared_ptr<clusterservice::Cluster> cluster = ensured->cluster;
  // Must come before the code below, which dereferences meta and status without further checks.
  if (recordMalformed(cluster.get())) return base::Error(kMalformedClusterError);
  const std::string phase = recordPhase(*cluster);
  log.Info("Cluster status", "status", phase);

  // The client is needed before the decision, so an unusable kubeconfig is reported even for a
  // cluster that is already attached or is detaching.
  absl::StatusOr<kube::Client> workload = GetClusterClient(ctx, clusterName, supervisorNamespace);
  if (!workload.ok()) return base::Wrap(workload.status(), "get workload cluster client");
  const std::string proxy = autoAttachCtx_->GetProxyHostPort();
  // Done before the decision, so a READY cluster still gets a stale proxy Secret corrected.
  // Without the agent namespace nothing is stored here, and the install step below adds the Secret
  // to the manifest.
  if (!proxy.empty()) {
    absl::Status err = reconcileProxySecret(ctx, clusterName, supervisorNamespace, *workload);
    if (!err.ok()) return base::Wrap(err, "reconcile proxy secret");
  }

  // The decision is made from these values alone, the current time included.
  decide::ManifestAttachFacts facts;
  facts.phase = phase;
  facts.health = cluster->status->health;
  facts.installerLinkEmpty = cluster->status->installer_link.empty();
  facts.updateTime = recordUpdateTime(*cluster);
  facts.heartbeat = recordHeartbeat(*cluster);
  facts.disconnectThreshold = autoAttachCtx_->GetAutoAttachConfig().DisconnectThreshold;
  facts.now = clock_->Now();
  const decide::ManifestAttachDecision decision = decide::DecideManifestAttach(facts);

  switch (decision.step) {
    case decide::ManifestStep::kAttached:
      log.Info("cluster already attached to KELMAR");
      return absl::OkStatus();
    case decide::ManifestStep::kAttachInProgress:
      log.Info("cluster is being attached to KELMAR, checking after 30 seconds");
      return base::ErrRetry();
    // Carries on a detach that is already under way. The false asks for the graceful way, and the
    // result of DeleteCluster becomes the result of this attach.
    case decide::ManifestStep::kDetach:
      log.Info("cluster status is DETACHING, completing the detach process...");
      return DeleteCluster(ctx, clusterName, supervisorNamespace, false, orgID);
    default:
      break;
  }

  const std::string shown = base::FormatDuration(facts.disconnectThreshold);
  const std::string lastUpdate = clusterservice::FormatTime(facts.updateTime);
  const std::string lastHeartbeat = clusterservice::FormatTime(facts.heartbeat);
  // Waiting is a success and not a retry: the agent is expected to come back by itself.
  if (decision.step == decide::ManifestStep::kWaitForReconnect) {
    log.Info(fmt::format("cluster has been disconnected for less than {}, keep waiting for it to resume...", shown),
             "lastUpdateTime", lastUpdate, "last heartbeat", lastHeartbeat);
    return absl::OkStatus();
  }
  // This and the next condition only explain the decision in the log. The step to take is already
  // fixed.
  if (decision.disconnectedTooLong) {
    log.Info(fmt::format("cluster has been disconnected for more than {}, re-attaching the cluster", shown),
             "lastUpdateTime", lastUpdate, "last heartbeat", lastHeartbeat);
  }
  if (decision.linkExpired) log.Info("deployment link has expired, re-generating the manifest");
  decide::ManifestStep next = decision.step;
  if (next == decide::ManifestStep::kReattach) {
    // The service answers with a renewed record, which has a new UID and replaces the old one for
    // the rest of this call.
    absl::StatusOr<std::optional<clusterservice::Cluster>> again = clusterClient_->Reattach(ctx, cluster.get(), orgID);
    if (!again.ok()) return base::Wrap(again.status(), "re-attach cluster");
    // The answer may be empty or lack parts, and the install step reads both meta and status from
    // it.
    if (!again->has_value() || !(*again)->meta || !(*again)->status) return base::Error(kMalformedClusterError);
    cluster = std::make_shared<clusterservice::Cluster>(std::move(**again));
    // Chosen from the new record's phase alone, because the health, link and times in facts belong
    // to the old record.
    next = decide::ManifestStepForPhase(recordPhase(*cluster));
  }

  switch (next) {
    case decide::ManifestStep::kInstall: {
      absl::StatusOr<std::string> manifest = downloadManifest(ctx, cluster->status->installer_link);
      if (!manifest.ok()) return manifest.status();
      // Appended before the manifest is parsed, so the installer applies the Secret together with
      // the agent's objects and marks it with the same UID.
      if (!proxy.empty()) {
        absl::Status err = appendProxySecret(&*manifest);
        if (!err.ok()) return err;
      }
      // The UID comes from the current record. After a re-attach the old UID would tie the objects
      // to a registration that is no longer valid.
      absl::StatusOr<Installer> installer = NewInstaller(*manifest, cluster->meta->Uid(), log);
      if (!installer.ok()) return base::Wrap(installer.status(), "new installer for attach manifest");
      installer->setCleanupBackoff(cleanupBackoff_);
      std::optional<statistics> applied;
      absl::Status installed = installer->Install(ctx, *workload, ensured->forceInstalling, &applied);
      // Filled once objects were applied, even if Install then returns an error or a retry, so the
      // step is noted in those cases too.
      if (applied) {
        noteStep(supervisorNamespace, clusterName, apis::kReasonManifestApplied,
                 fmt::format("Applied the agent manifest to the workload cluster ({} objects: {} created, {} updated)",
                             installer->objects().size(), applied->created, applied->updated));
      }
      // The wrapped status can still be recognized as a retry: a fresh install gives "install
      // manifest: need to retry", and IsRetry holds for it.
      return base::Wrap(installed, "install manifest");
    }
    case decide::ManifestStep::kPhaseMissing:
      log.Info("Cluster status is missing, checking after 30 seconds");
      return base::ErrRetry();
    default:
      return absl::OkStatus();
  }
}

// Turns the desired Secret into YAML and adds it behind a separator. An exception from the
// conversion becomes a status here, and the manifest is then left as it was.
absl::Status clusterOperations::appendProxySecret(std::string* manifest) const {
  std::string secret;
  try {
    secret = kube::JsonToYaml(getDesiredProxySecret());
  } catch (const std::exception& e) {
    return base::Wrap(base::Error(e.what()), "marshal proxy secret");
  }
  // The manifest splitter cuts at the separator: the Secret becomes the last document.
  *manifest += kManifestSeparator;
  *manifest += secret;
  return absl::OkStatus();
}

// Fetches the manifest with one GET. The timeout covers the connection, the headers and the body
// together, so a server that hangs halfway cannot hold the caller.
absl::StatusOr<std::string> clusterOperations::downloadManifest(const base::Context& ctx, const std::string& link) {
  absl::StatusOr<std::shared_ptr<net::Client>> http = autoAttachCtx_->GetHttpClient();
  if (!http.ok()) return base::Wrap(http.status(), "get http client");
  auto [bounded, cancel] = base::Context::WithTimeout(ctx, manifestDownloadTimeout_);
  absl::StatusOr<net::Request> req = net::Request::New("GET", link);
  if (!req.ok()) {
    cancel();
    return base::Wrap(req.status(), "get manifest");
  }
  absl::StatusOr<net::ResponsePtr> resp = (*http)->Do(bounded, std::move(*req));
  if (!resp.ok()) {
    cancel();
    return base::Wrap(resp.status(), "get manifest");
  }
  std::string manifest;
  absl::Status read;
  // Integer division keeps the class of the code: 200 and 204 give 2, 302 gives 3 and 500 gives 5.
  // Anything but 2 goes to ResponseInto, which turns the answer into an error.
  if ((*resp)->status_code / 100 != 2) {
    read = utils::ResponseInto(std::move(*resp), &manifest);
  } else {
    // A body over the limit of 16 << 20, or 16777216, bytes is an error and is not cut short,
    // since a truncated manifest could still parse and be applied in part.
    absl::StatusOr<std::string> body = (*resp)->ReadAll(kMaxManifestBytes);
    (*resp)->Close();
    if (body.ok()) {
      manifest = std::move(*body);
    } else {
      read = body.status();
    }
  }
  // Only now, because the body is read under the same context and an earlier cancel would break
  // off the read.
  cancel();
  if (!read.ok()) return base::Wrap(read, "read manifest from response");
  return manifest;
}

}  // namespace clusterops
