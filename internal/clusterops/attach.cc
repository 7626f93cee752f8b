// AttachCluster and its manifest-based path.
#include "internal/clusterops/clusterops.h"

#include "pkg/utils/utils.h"
#include "platform/base/status.h"
#include "platform/kube/yaml.h"

namespace clusterops {
namespace {

// Largest agent manifest accepted. A real one is a few kilobytes; a link answering with an
// endless or enormous body must not fill the controller's memory.
constexpr size_t kMaxManifestBytes = 16u << 20;

}  // namespace

absl::Status clusterOperations::AttachCluster(const base::Context& ctx, const std::string& clusterName,
                                              const std::string& supervisorNamespace, const std::string& orgID,
                                              const std::string& projectID, std::vector<AttachOption> options) {
  AttachConfig config = ApplyAttachOptions(options);
  if (config.featureFlags && config.featureFlags->PackageBasedAgent) {
    return attachClusterWithPackage(ctx, clusterName, supervisorNamespace, orgID, projectID, config);
  }
  return attachClusterWithManifest(ctx, clusterName, supervisorNamespace, orgID, projectID, config);
}

absl::Status clusterOperations::attachClusterWithManifest(const base::Context& ctx, const std::string& clusterName,
                                                          const std::string& supervisorNamespace,
                                                          const std::string& orgID, const std::string& projectID,
                                                          const AttachConfig& config) {
  logging::Logger log = logger_.WithValues("cluster", clusterName, "supervisor_namespace", supervisorNamespace);
  log.Info("Get cluster from KELMAR");
  absl::StatusOr<EnsuredCluster> ensured =
      ensureCluster(ctx, clusterName, supervisorNamespace, orgID, projectID, config.annotations, log);
  if (!ensured.ok()) return ensured.status();
  std::shared_ptr<clusterservice::Cluster> cluster = ensured->cluster;
  if (recordMalformed(cluster.get())) return base::Error(kMalformedClusterError);
  std::string phase = recordPhase(*cluster);
  log.Info("Cluster status", "status", phase);

  absl::StatusOr<kube::Client> workload = GetClusterClient(ctx, clusterName, supervisorNamespace);
  if (!workload.ok()) return base::Wrap(workload.status(), "get workload cluster client");
  const std::string proxy = autoAttachCtx_->GetProxyHostPort();
  if (!proxy.empty()) {
    absl::Status err = reconcileProxySecret(ctx, clusterName, supervisorNamespace, *workload);
    if (!err.ok()) return base::Wrap(err, "reconcile proxy secret");
  }

  if (phase == kPhaseReady) {
    log.Info("cluster already attached to KELMAR");
    return absl::OkStatus();
  }
  if (phase == kPhaseAttachComplete) {
    log.Info("cluster is being attached to KELMAR, checking after 30 seconds");
    return base::ErrRetry();
  }
  if (phase == kPhaseDetaching) {
    log.Info("cluster status is DETACHING, completing the detach process...");
    return DeleteCluster(ctx, clusterName, supervisorNamespace, false, orgID);
  }

  bool needReattach = false;
  const std::string lastUpdate = clusterservice::FormatTime(recordUpdateTime(*cluster));
  const std::string lastHeartbeat = clusterservice::FormatTime(recordHeartbeat(*cluster));
  if (cluster->status->health == kHealthDisconnected) {
    base::Duration threshold = autoAttachCtx_->GetAutoAttachConfig().DisconnectThreshold;
    std::string shown = base::FormatDuration(threshold);
    if (!hasTimedOut(recordUpdateTime(*cluster), threshold, *clock_) &&
        !hasTimedOut(recordHeartbeat(*cluster), threshold, *clock_)) {
      log.Info(fmt::format("cluster has been disconnected for less than {}, keep waiting for it to resume...", shown),
               "lastUpdateTime", lastUpdate, "last heartbeat", lastHeartbeat);
      return absl::OkStatus();
    }
    log.Info(fmt::format("cluster has been disconnected for more than {}, re-attaching the cluster", shown),
             "lastUpdateTime", lastUpdate, "last heartbeat", lastHeartbeat);
    needReattach = true;
  }
  if (phase == kPhasePending && cluster->status->installer_link.empty()) {
    log.Info("deployment link has expired, re-generating the manifest");
    needReattach = true;
  }
  if (needReattach) {
    absl::StatusOr<std::optional<clusterservice::Cluster>> again = clusterClient_->Reattach(ctx, cluster.get(), orgID);
    if (!again.ok()) return base::Wrap(again.status(), "re-attach cluster");
    if (!again->has_value() || !(*again)->meta || !(*again)->status) return base::Error(kMalformedClusterError);
    cluster = std::make_shared<clusterservice::Cluster>(std::move(**again));
    phase = recordPhase(*cluster);
  }

  if (phase == kPhasePending || phase == kPhaseReadyToAttach) {
    absl::StatusOr<std::string> manifest = downloadManifest(ctx, cluster->status->installer_link);
    if (!manifest.ok()) return manifest.status();
    if (!proxy.empty()) {
      absl::Status err = appendProxySecret(&*manifest);
      if (!err.ok()) return err;
    }
    absl::StatusOr<Installer> installer = NewInstaller(*manifest, cluster->meta->Uid(), log);
    if (!installer.ok()) return base::Wrap(installer.status(), "new installer for attach manifest");
    installer->setCleanupBackoff(cleanupBackoff_);
    return base::Wrap(installer->Install(ctx, *workload, ensured->forceInstalling), "install manifest");
  }

  if (!phase.empty()) return absl::OkStatus();
  log.Info("Cluster status is missing, checking after 30 seconds");
  return base::ErrRetry();
}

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
  if ((*resp)->status_code / 100 != 2) {
    read = utils::ResponseInto(std::move(*resp), &manifest);
  } else {
    absl::StatusOr<std::string> body = (*resp)->ReadAll(kMaxManifestBytes);
    (*resp)->Close();
    if (body.ok()) {
      manifest = std::move(*body);
    } else {
      read = body.status();
    }
  }
  cancel();
  if (!read.ok()) return base::Wrap(read, "read manifest from response");
  return manifest;
}

}  // namespace clusterops
