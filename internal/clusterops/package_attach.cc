/*
 * Carries an attach forward one step per call: where the cluster is not ready for the next step,
 * the call ends with ErrRetry and a later one starts again from the top. Attach collects what it
 * reads from the cluster record, the workload cluster and the clock into plain facts structs, and
 * the decide functions turn those into a verdict to log and act on. Progress is kept in the
 * cluster, not in memory: the checksum annotation written by installAgentWithPackage is what
 * shouldCreateOrUpdatePackageInstall compares later. Event stream trouble is logged and does not
 * stop an attach.
 */
#include "internal/clusterops/package_attach.h"

#include "internal/clusterops/clusterops.h"
#include "internal/clusterops/decide.h"
#include "internal/clusterops/timing.h"
#include "pkg/apis/event_reasons.h"
#include "pkg/apis/names.h"
#include "pkg/utils/utils.h"
#include "platform/base/status.h"
#include "platform/kube/errors.h"
#include "platform/kube/object.h"
#include "platform/runtime/event_recorder.h"

namespace clusterops {
namespace {

// The call's event stream, closed when the call returns, whichever way it returns.
class ScopedEventStream {
 public:
  // Takes ownership of the stream. Null is accepted and stands for a stream that could not be
  // opened, so users test get() before sending.
  explicit ScopedEventStream(std::unique_ptr<EventStreamInterface> stream) : stream_(std::move(stream)) {}
  ~ScopedEventStream() {
    // Close runs before the unique_ptr member destroys the stream, as members are destroyed after
    // the destructor body.
    if (stream_) stream_->Close();
  }
  // A copy would close the same stream twice. Declaring these also suppresses the implicit moves,
  // so the stream stays with the one scope that opened it.
  ScopedEventStream(const ScopedEventStream&) = delete;
  ScopedEventStream& operator=(const ScopedEventStream&) = delete;
  // The pointer is borrowed and must not be kept beyond this object's life.
  EventStreamInterface* get() const { return stream_.get(); }

 private:
  std::unique_ptr<EventStreamInterface> stream_;
};

// Announces an agent phase. Nothing about the event changes the attach: failures are logged.
void sendPhaseEvent(EventStreamInterface& stream, const std::string& clusterUID, const std::string& phase,
                    const logging::Logger& log) {
  log.Info(fmt::format("Sending {} event to ingest service", phase));
  ingestpb::PutEventsRequest request;
  // An Agent that could not be encoded (logged by generateEvent) still leaves a request to send.
  if (std::optional<ingestpb::Event> event = generateEvent(clusterUID, phase, nullptr, log)) {
    *request.mutable_event() = std::move(*event);
  }
  // Sent once, with no second try here. A later Attach call that reaches the install sequence
  // announces its phases again.
  absl::Status err = stream.Send(request);
  if (!err.ok()) {
    log.Error(err, fmt::format("Failed to send {} event", phase));
    return;
  }
  log.Info(fmt::format("{} event sent successfully", phase));
}

// Logs the verdict found, as "<what> is reconciled successfully" and so on.
void logReconcileVerdict(carvelhelpers::ReconcileVerdict verdict, const std::string& what, const logging::Logger& log,
                         const std::optional<std::string>& creationTime = std::nullopt) {
  // Each verdict below must either set this or return: it is appended to a std::string afterwards,
  // and appending a null pointer is undefined behaviour. A new enumerator therefore needs its own
  // case.
  const char* found = nullptr;
  switch (verdict) {
    case carvelhelpers::ReconcileVerdict::kSucceeded:
      found = " is reconciled successfully";
      break;
    case carvelhelpers::ReconcileVerdict::kReconciling:
      found = " is currently reconciling";
      break;
    case carvelhelpers::ReconcileVerdict::kFailed:
      found = " reconcile failed";
      break;
    // With no verdict there is nothing to report, so no line is written; the callers log their own
    // line for the decision anyway.
    case carvelhelpers::ReconcileVerdict::kNone:
      return;
  }
  // Only the PackageInstall check passes a creation time, because age plays a part there. The
  // repository check leaves it out and gets the plain line.
  if (creationTime) {
    log.Info(what + found, "creationTime", *creationTime);
  } else {
    log.Info(what + found);
  }
}

// Reads one of the agent's kapp-controller objects: nullopt when it does not exist (logged as
// `missing`), an error logged as `failed` and returned as "<wrap>: <cause>".
struct ReadMessages {
  // Callers fill these three by position, so their order matters. The first is logged as
  // information, the second as an error, and the third goes only into the returned status.
  const char* missing;
  const char* failed;
  const char* wrap;
};
// The result has three states: an error status, an OK status holding nullopt for a missing object,
// and an OK status holding the object. Callers test ok() first and has_value() second.
absl::StatusOr<std::optional<kube::Object>> readAgentPackageObject(const base::Context& ctx,
                                                                   const kube::Client& workload, const char* kind,
                                                                   const char* name, const ReadMessages& messages,
                                                                   const logging::Logger& logger) {
  // The object carries its apiVersion and kind before the read, since one generic Get serves both
  // PackageInstall and PackageRepository.
  kube::Object obj = {{"apiVersion", apis::kPackagingApiVersion}, {"kind", kind}};
  absl::Status err = workload.Get(ctx, {apis::kAgentNamespace, name}, &obj);
  // Not found is itself an error status, so it has to be picked out before the general error test;
  // otherwise a first installation would end in a failure instead of going on to create the
  // object.
  if (kube::IsNotFound(err)) {
    logger.Info(messages.missing);
    return std::nullopt;
  }
  if (!err.ok()) {
    // The log gets the bare cause, while the caller gets it with the wrap text in front.
    logger.Error(err, messages.failed);
    return base::Wrap(err, messages.wrap);
  }
  return obj;
}

// An existing-object check's outcome as the checks return it: true (in place, skip), false
// (install) or ErrRetry (wait).
absl::StatusOr<bool> existingOutcome(decide::ExistingOutcome outcome) {
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when an outcome is added. One that slipped through would end up as false, that is, install.
  switch (outcome) {
    case decide::ExistingOutcome::kSkip:
      return true;
    case decide::ExistingOutcome::kWait:
      // The wait travels as an error status, so the callers' ordinary "not ok, return it" line is
      // what ends the attach call with ErrRetry.
      return base::ErrRetry();
    case decide::ExistingOutcome::kInstall:
      break;
  }
  return false;
}

}  // namespace

// Keeps a reference to ops, which must outlive this object. The token client is used without a
// null test and has to be present; the factory may be null, in which case eventStreamFactory()
// supplies the default.
PackageAttach::PackageAttach(clusterOperations& ops,
                             std::unique_ptr<tokenservice::TokenServiceClient> tokenserviceClient,
                             std::shared_ptr<EventStreamFactory> eventStreamFactory)
    : ops_(ops),
      tokenserviceClient_(std::move(tokenserviceClient)),
      eventStreamFactory_(std::move(eventStreamFactory)) {}

std::shared_ptr<EventStreamFactory> PackageAttach::eventStreamFactory() const {
  if (eventStreamFactory_) return eventStreamFactory_;
  // Built once, on first use, and shared by all PackageAttach objects without a factory of their
  // own. It is deliberately never deleted, so it stays usable while other statics are destroyed at
  // exit.
  static const auto* fallback = new std::shared_ptr<EventStreamFactory>(std::make_shared<defaultEventStreamFactory>());
  return *fallback;
}

std::string PackageAttach::getChecksum(const featureflagservice::AgentFeatureFlags* flags) const {
  // A change in either part gives a new hash and so marks the install for an update. The token is
  // not an input here; its hash goes into a separate annotation.
  return utils::Sha256sum(ops_.autoAttachCtx_->GetChecksum() + featureflagservice::GetChecksum(flags));
}

// Fills the values from its arguments and the attach context alone, without any cluster access.
// The access token is placed in them in clear text, so the result should not be logged.
carvelhelpers::AgentValues PackageAttach::preparePackageValues(
    const std::string& clusterUID, const std::string& clusterName, const std::string& supervisorNamespace,
    const std::string& orgID, bool dataProtectionEnabled, bool policyEnabled, const std::string& accessToken) const {
  carvelhelpers::AgentValues values;
  values.Namespace = apis::kAgentNamespace;
  values.Agent.ConnectionTimeout = kAgentConnectionTimeout;
  values.Agent.AccessToken = accessToken;
  values.StackConfig.ClusterUid = clusterUID;
  values.StackConfig.ClusterName = clusterName;
  values.StackConfig.OrgID = orgID;
  values.StackConfig.SupervisorNamespace = supervisorNamespace;
  // The bare host: the agent builds its own URLs.
  values.StackConfig.KelmarHost = ops_.autoAttachCtx_->GetHost();
  values.StackConfig.TlsCert = ops_.autoAttachCtx_->GetCACert();
  // Extensions the agent runs itself; one the organisation runs elsewhere is left out entirely.
  if (dataProtectionEnabled || policyEnabled) {
    // Extensions stays unset when both switches are off. With policyEnabled alone it is set and
    // carries Policy, while DataProtection remains unset rather than being written as disabled.
    carvelhelpers::ExtensionsSection extensions;
    if (dataProtectionEnabled) extensions.DataProtection = carvelhelpers::Extension{true};
    if (policyEnabled) extensions.Policy = carvelhelpers::Extension{true};
    values.Extensions = extensions;
  }
  return values;
}

// Asks the API server which resources it serves for the packaging group and version, and compares
// that list with kKappRequiredResources. Nothing here sleeps or polls; Attach turns a false into
// ErrRetry, and the repeated calls do the waiting.
absl::StatusOr<bool> PackageAttach::waitKappCrdsReady(const base::Context& ctx, const std::string& clusterName,
                                                      const std::string& supervisorNamespace,
                                                      const logging::Logger& logger) {
  absl::StatusOr<kube::RestConfig> config = ops_.getClusterRestConfig(ctx, clusterName, supervisorNamespace);
  // Failures up to the creation of the discovery client are returned as errors; from the first
  // request to the cluster onwards a failure only means "not ready".
  if (!config.ok()) return base::Wrap(config.status(), "get cluster rest config");
  absl::StatusOr<kube::DiscoveryClient> discovery = kube::DiscoveryClient::New(*config);
  if (!discovery.ok()) return base::Wrap(discovery.status(), "create discovery client");

  const std::string groupVersion = fmt::format("{}/{}", apis::kPackagingGroup, apis::kPackagingVersion);
  absl::StatusOr<kube::ApiResourceList> served = discovery->ServerResourcesForGroupVersion(ctx, groupVersion);
  if (!served.ok()) {
    // kapp-controller not running (yet), or the cluster not answering: look again later.
    logger.Info("kapp CRDs not ready", "groupVersion", groupVersion, "error", std::string(served.status().message()));
    return false;
  }
  for (const char* required : kKappRequiredResources) {
    bool found = false;
    // Names must match exactly, and all required resources must be served: the first one missing
    // ends the check with false.
    for (const kube::ApiResource& r : served->resources) found = found || r.name == required;
    if (!found) {
      logger.Info("kapp CRD not found", "resource", required, "groupVersion", groupVersion);
      return false;
    }
  }
  logger.Info("kapp CRDs are ready");
  return true;
}

// Compares the checksum stored on the PackageInstall with the one that the present context and
// flags would give. A missing install also answers true, so creation and update take the same path
// through Attach.
absl::StatusOr<bool> PackageAttach::shouldCreateOrUpdatePackageInstall(
    const base::Context& ctx, const kube::Client& workload, const featureflagservice::AgentFeatureFlags& flags,
    const logging::Logger& logger) {
  logger.Info("Checking if PackageInstall needs to be created or updated");
  absl::StatusOr<std::optional<kube::Object>> read = readAgentPackageObject(
      ctx, workload, "PackageInstall", kAgentPackageInstallName,
      {"Agent PackageInstall not found, marking for creation (likely extension framework installation)",
       "Failed to get kelmar agent PackageInstall", "get kelmar agent PackageInstall"},
      logger);
  if (!read.ok()) return read.status();
  // For a missing install only installExists is filled in and the other facts keep their defaults.
  // The repository URL is then not looked at here; installAgentWithPackage tests it before use.
  decide::InstallChecksumFacts facts;
  facts.installExists = read->has_value();
  if (facts.installExists) {
    logger.Info("Found existing agent PackageInstall, checking checksums");
    facts.repoUrlEmpty = flags.PackageRepoUrl.empty();
    // An annotation that is not a text counts as absent: the install is brought up to date.
    facts.checksumAnnotation = kube::GetAnnotation(**read, kChecksumAnnotation);
    // The hash is worked out only when there is an annotation to compare it with. For example, an
    // install annotated with the hash of old flags gets a different wantedChecksum once the flags
    // change, which leads to kChanged.
    if (!facts.repoUrlEmpty && facts.checksumAnnotation) facts.wantedChecksum = getChecksum(&flags);
  }
  const decide::InstallChecksum verdict = decide::DecideInstallChecksum(facts);
  switch (verdict) {
    case decide::InstallChecksum::kInstallMissing:
      break;  // logged by the read
    case decide::InstallChecksum::kRepoUrlEmpty: {
      absl::Status empty = base::Error("package repository URL is empty");
      logger.Error(empty, "Package repository URL is empty");
      // This verdict is returned as an error, not as true or false, so Attach stops before
      // deciding anything.
      return empty;
    }
    case decide::InstallChecksum::kNoAnnotation:
      logger.Info("No existing checksum annotation found, marking for update");
      break;
    case decide::InstallChecksum::kUnchanged:
      logger.Info("Checksum unchanged");
      break;
    case decide::InstallChecksum::kChanged:
      logger.Info("Checksum changed, update needed");
      break;
  }
  // Reached by the verdicts that only log; NeedCreateOrUpdate holds the mapping to true or false,
  // so a change of that rule belongs there and not in this switch.
  return decide::NeedCreateOrUpdate(verdict);
}

// Reads the repository, reduces it to facts and lets DecideExistingRepository choose. The row of
// the decision selects the log line and its outcome selects the return value, so the two must be
// kept in step when a row is added.
absl::StatusOr<bool> PackageAttach::checkExistingPackageRepository(const base::Context& ctx,
                                                                   const kube::Client& workload,
                                                                   const logging::Logger& logger) {
  logger.Info("Checking for existing agent PackageRepository");
  absl::StatusOr<std::optional<kube::Object>> read = readAgentPackageObject(
      ctx, workload, "PackageRepository", kAgentPackageRepositoryName,
      {"Agent PackageRepository not found, proceeding with installation",
       "Failed to check for existing agent PackageRepository", "get kelmar agent PackageRepository"},
      logger);
  if (!read.ok()) return read.status();
  decide::ExistingRepositoryFacts facts;
  facts.exists = read->has_value();
  if (facts.exists) {
    // The object is dereferenced only inside this branch, as the optional is empty for a missing
    // repository.
    facts.verdict = carvelhelpers::GetReconcileVerdict(**read);
    facts.beingDeleted = kube::IsBeingDeleted(**read);
    logReconcileVerdict(facts.verdict, "Agent PackageRepository", logger);
  }
  const decide::ExistingDecision decision = decide::DecideExistingRepository(facts);
  switch (decision.row) {
    case decide::ExistingRow::kMissing:
    case decide::ExistingRow::kOld:
      break;  // logged by the read; a repository's age plays no part
    case decide::ExistingRow::kBeingDeleted:
      logger.Info(
          "Agent PackageRepository is being deleted (likely error from last reconcile), proceeding with installation");
      break;
    case decide::ExistingRow::kSucceeded:
      logger.Info("Agent PackageRepository already exists and reconciled successfully, skipping installation");
      break;
    case decide::ExistingRow::kReconciling:
      logger.Info("Agent PackageRepository exists and is currently reconciling, requeuing to check later");
      break;
    case decide::ExistingRow::kFailed:
      logger.Info("Agent PackageRepository exists but reconcile failed, requeuing to check later");
      break;
    case decide::ExistingRow::kUnknown:
      logger.Info("Agent PackageRepository exists with unknown/pending status, requeuing to check later");
      break;
  }
  return existingOutcome(decision.outcome);
}

// Works like the repository check but also weighs the age of the install. An install whose
// reconcile failed or whose status is unknown is logged as going on with installation, where the
// repository check logs a requeue.
absl::StatusOr<bool> PackageAttach::checkExistingPackageInstall(const base::Context& ctx, const kube::Client& workload,
                                                                const logging::Logger& logger) {
  logger.Info("Checking for existing agent PackageInstall");
  absl::StatusOr<std::optional<kube::Object>> read =
      readAgentPackageObject(ctx, workload, "PackageInstall", kAgentPackageInstallName,
                             {"Agent PackageInstall not found, proceeding with installation",
                              "Failed to check for existing agent PackageInstall", "get kelmar agent PackageInstall"},
                             logger);
  if (!read.ok()) return read.status();
  decide::ExistingInstallFacts facts;
  facts.exists = read->has_value();
  // The age limit and the present time are handed over as facts, so the decision itself needs no
  // clock. Both are set even when the install is missing.
  facts.recentAge = ops_.RecentPackageInstallAge();
  facts.now = ops_.clock_->Now();
  std::string creationTime;
  if (facts.exists) {
    creationTime = kube::GetCreationTimestamp(**read);
    // A creation time that cannot be read is as old as can be.
    facts.created = clusterservice::ParseTime(creationTime).value_or(clusterservice::Time{});
    facts.beingDeleted = kube::IsBeingDeleted(**read);
    facts.verdict = carvelhelpers::GetReconcileVerdict(**read);
  }
  const decide::ExistingDecision decision = decide::DecideExistingInstall(facts);
  // For an old install the verdict is not logged, since it is being replaced whatever its last
  // reconcile said; the kOld line below covers it.
  if (facts.exists && decision.row != decide::ExistingRow::kOld) {
    logReconcileVerdict(facts.verdict, "Agent PackageInstall", logger, creationTime);
  }
  switch (decision.row) {
    case decide::ExistingRow::kMissing:
      break;  // logged by the read
    case decide::ExistingRow::kOld:
      logger.Info("Agent PackageInstall exists but is old, proceeding with installation", "creationTime", creationTime);
      break;
    case decide::ExistingRow::kBeingDeleted:
      logger.Info(
          "Agent PackageInstall is being deleted (likely error from last reconcile), proceeding with installation",
          "creationTime", creationTime);
      break;
    case decide::ExistingRow::kSucceeded:
      logger.Info("Agent PackageInstall already exists, is recent, and reconciled successfully, skipping installation",
                  "creationTime", creationTime);
      break;
    case decide::ExistingRow::kReconciling:
      logger.Info("Agent PackageInstall exists and is currently reconciling, requeuing to check later", "creationTime",
                  creationTime);
      break;
    case decide::ExistingRow::kFailed:
      logger.Info("Agent PackageInstall exists but reconcile failed, proceeding with installation", "creationTime",
                  creationTime);
      break;
    case decide::ExistingRow::kUnknown:
      logger.Info("Agent PackageInstall exists with unknown/pending status, proceeding with installation",
                  "creationTime", creationTime);
      break;
  }
  return existingOutcome(decision.outcome);
}

// The steps run in a fixed order: kapp-controller check, cluster record, workload client, proxy
// secret, checksum check, decision, and then the action. Each failure returns at once, so a later
// step can rely on the earlier ones having succeeded in the same call.
absl::Status PackageAttach::Attach(const base::Context& ctx, const std::string& clusterName,
                                   const std::string& supervisorNamespace, const std::string& orgID,
                                   const std::string& projectID, const AttachConfig& config) {
  // The fallback is static so that the reference below stays valid. When flags are given, the
  // reference points into the object owned by config.featureFlags, which the caller's config keeps
  // alive for the whole call.
  static const featureflagservice::AgentFeatureFlags kNoFlags;
  const featureflagservice::AgentFeatureFlags& flags = config.featureFlags ? *config.featureFlags : kNoFlags;
  logging::Logger log = ops_.logger_.WithValues("cluster", clusterName, "supervisor_namespace", supervisorNamespace,
                                                "orgID", orgID, "projectID", projectID);

  log.Info("Waiting for kapp CRDs to be ready");
  // Comes before ensureCluster, so a cluster that does not serve the packaging resources yet gets
  // no further than this in a call.
  absl::StatusOr<bool> ready = waitKappCrdsReady(ctx, clusterName, supervisorNamespace, log);
  if (!ready.ok()) {
    log.Error(ready.status(), "Error while waiting for kapp CRDs");
    return base::Wrap(ready.status(), "wait for kapp crds ready");
  }
  if (!*ready) {
    log.Info("Kapp CRDs not ready yet, retrying");
    return base::ErrRetry();
  }

  log.Info("Starting attach cluster with package-based agent");
  absl::StatusOr<EnsuredCluster> ensured =
      ops_.ensureCluster(ctx, clusterName, supervisorNamespace, orgID, projectID, config.annotations, log);
  if (!ensured.ok()) {
    log.Error(ensured.status(), "Failed to ensure cluster in KELMAR");
    return ensured.status();
  }
  const std::shared_ptr<clusterservice::Cluster> cluster = ensured->cluster;
  // Must stay ahead of the reads below, which dereference the record's status and meta without
  // tests of their own.
  if (recordMalformed(cluster.get())) return base::Error(kMalformedClusterError);
  const std::string phase = recordPhase(*cluster);
  const std::string health = cluster->status->health;
  log.Info("Cluster ensured in KELMAR", "clusterUID", cluster->meta->Uid());
  log.Info("Cluster status", "phase", phase, "health", health);

  log.Info("Getting workload cluster client");
  absl::StatusOr<kube::Client> workload = ops_.GetClusterClient(ctx, clusterName, supervisorNamespace);
  if (!workload.ok()) {
    log.Error(workload.status(), "Failed to get workload cluster client");
    return base::Wrap(workload.status(), "get workload cluster client");
  }
  log.Info("Successfully obtained workload cluster client");

  // Runs before the decision, so the secret is reconciled also on calls that find nothing to
  // install. Without a proxy configured the step is skipped.
  if (!ops_.autoAttachCtx_->GetProxyHostPort().empty()) {
    log.Info("Reconciling proxy secret");
    absl::Status err = ops_.reconcileProxySecret(ctx, clusterName, supervisorNamespace, *workload);
    if (!err.ok()) {
      log.Error(err, "Failed to reconcile proxy secret");
      return base::Wrap(err, "reconcile proxy secret");
    }
    log.Info("Proxy secret reconciled successfully");
  }

  absl::StatusOr<bool> needCreateOrUpdate = shouldCreateOrUpdatePackageInstall(ctx, *workload, flags, log);
  if (!needCreateOrUpdate.ok()) return needCreateOrUpdate.status();

  // Everything the decision depends on is gathered here, including the current time, so
  // DecidePackageAttach works on a single snapshot. A new condition needs a field here as well as
  // a rule there.
  decide::PackageAttachFacts facts;
  facts.phase = phase;
  facts.health = health;
  facts.updateTime = recordUpdateTime(*cluster);
  facts.heartbeat = recordHeartbeat(*cluster);
  facts.needCreateOrUpdate = *needCreateOrUpdate;
  facts.attachCompleteWait = ops_.AttachCompleteWaitDuration();
  facts.disconnectThreshold = ops_.autoAttachCtx_->GetAutoAttachConfig().DisconnectThreshold;
  facts.now = ops_.clock_->Now();
  const decide::PackageAttachDecision decision = decide::DecidePackageAttach(facts);

  // Handles the steps that need no further explanation in the log. The others fall through to the
  // timeout and disconnect messages, and the second switch then ends those that do not install.
  switch (decision.step) {
    case decide::PackageStep::kUpToDate:
      log.Info("Package installation is up-to-date, no action needed");
      return absl::OkStatus();
    case decide::PackageStep::kDetach:
      log.Info("Cluster status is DETACHING, initiating detach process");
      // The caller's flags are passed on as the shared pointer, which may be null, and not as the
      // kNoFlags fallback. The result of the detach becomes the result of this attach call.
      return ops_.DeleteCluster(ctx, clusterName, supervisorNamespace, false, orgID,
                                {DetachWithFeatureFlags(config.featureFlags)});
    case decide::PackageStep::kAttachInProgress:
      log.Info("Cluster in ATTACH_COMPLETE phase, waiting for agent to become READY, retrying in 30 seconds");
      return base::ErrRetry();
    default:
      break;
  }
  if (decision.attachCompleteTimedOut) log.Info("Cluster in ATTACH_COMPLETE phase, timed out, marking for reattach");
  if (decision.disconnectChecked) {
    const std::string lastUpdate = clusterservice::FormatTime(facts.updateTime);
    const std::string lastHeartbeat = clusterservice::FormatTime(facts.heartbeat);
    log.Info("Cluster health is DISCONNECTED, checking disconnect duration");
    // This is the only place that handles kWaitForReconnect, so the step has to arrive together
    // with disconnectChecked; otherwise control would run on to the installation.
    if (decision.step == decide::PackageStep::kWaitForReconnect) {
      log.Info("Cluster disconnected within threshold, waiting for recovery", "lastUpdateTime", lastUpdate,
               "lastHeartbeat", lastHeartbeat);
      // Waiting for a reconnect is reported as success, not as ErrRetry: within the threshold
      // there is nothing for this call to do.
      return absl::OkStatus();
    }
    log.Info("Cluster disconnected longer than threshold, marking for reattach", "lastUpdateTime", lastUpdate,
             "lastHeartbeat", lastHeartbeat);
  }
  switch (decision.step) {
    case decide::PackageStep::kNothing:
      log.Info("No action needed for current cluster state", "phase", phase, "health", health);
      return absl::OkStatus();
    case decide::PackageStep::kPhaseMissing:
      log.Info("Cluster status phase is empty, retrying after 30 seconds");
      return base::ErrRetry();
    default:
      break;
  }

  log.Info("Proceeding with package installation", "phase", phase, "needReattach", decision.needReattach,
           "needCreateOrUpdate", *needCreateOrUpdate);
  // Only kCheckExisting looks at the objects already in the cluster. The remaining steps go
  // straight to the installation, whatever state those objects are in.
  if (decision.step == decide::PackageStep::kCheckExisting) {
    absl::StatusOr<bool> repositoryCurrent = checkExistingPackageRepository(ctx, *workload, log);
    // Covers both real errors and ErrRetry. A repository that must be waited for ends the call
    // before the install is even read.
    if (!repositoryCurrent.ok()) return repositoryCurrent.status();
    absl::StatusOr<bool> installCurrent = checkExistingPackageInstall(ctx, *workload, log);
    if (!installCurrent.ok()) return installCurrent.status();
    // Both must be in place to stop here. If the repository answers true and the install false,
    // the whole sequence below runs, repository step included.
    if (*repositoryCurrent && *installCurrent) return absl::OkStatus();
  }
  return installAgentWithPackage(ctx, clusterName, supervisorNamespace, orgID, *cluster, flags, *workload, log);
}

// Runs the whole sequence from the top on each call and remembers nothing of an earlier attempt,
// so its steps must bear repeating. The order matters: the manifest goes in before the repository,
// and the repository before the package install.
absl::Status PackageAttach::installAgentWithPackage(const base::Context& ctx, const std::string& clusterName,
                                                    const std::string& supervisorNamespace, const std::string& orgID,
                                                    const clusterservice::Cluster& cluster,
                                                    const featureflagservice::AgentFeatureFlags& flags,
                                                    const kube::Client& workload, const logging::Logger& log) {
  const std::string uid = cluster.meta->Uid();

  log.Info("Getting agent token from token service");
  // The token is used three times below: to open the event stream, as the agent's access token in
  // the values, and, hashed, as an annotation on the install.
  absl::StatusOr<std::string> token = tokenserviceClient_->GetToken(ctx, orgID, supervisorNamespace, clusterName);
  // An empty token with an OK status counts as a failure too; otherwise the agent would be
  // installed with credentials it cannot use.
  if (!token.ok() || token->empty()) {
    absl::Status err = token.ok() ? base::Error("the token service returned an empty agent token") : token.status();
    log.Error(err, "Failed to get agent token");
    return base::Wrap(err, "get agent token");
  }
  log.Info("Agent token obtained successfully");

  log.Info("Creating ingest event stream");
  std::unique_ptr<EventStreamInterface> opened;
  absl::Status streamErr =
      eventStreamFactory()->NewEventStream(ctx, ops_.autoAttachCtx_, log, &ops_.client_, *token, &opened);
  // A stream handed back together with an error is used all the same.
  if (!streamErr.ok()) log.Error(streamErr, "Failed to create ingest event stream");
  // Lives until the function returns, so one stream carries both phase events and is closed on the
  // early returns as well.
  const ScopedEventStream stream(std::move(opened));
  // Without a stream the event is skipped and the installation goes on.
  if (stream.get() != nullptr) sendPhaseEvent(*stream.get(), uid, readyToAttachPhase, log);

  log.Info("Getting package manager for workload cluster");
  absl::StatusOr<std::unique_ptr<carvelhelpers::PackageManager>> manager =
      ops_.GetPackageManager(ctx, clusterName, supervisorNamespace, log);
  if (!manager.ok()) {
    log.Error(manager.status(), "Failed to get package manager");
    return base::Wrap(manager.status(), "get workload cluster package manager");
  }

  log.Info("Preparing package values");
  const carvelhelpers::AgentValues values = preparePackageValues(
      uid, clusterName, supervisorNamespace, orgID, !flags.DataProtectionWithAgent, !flags.PolicyWithAgent, *token);
  log.Info("Generating manifest from package values");
  absl::StatusOr<std::string> manifest = (*manager)->GetManifest(values);
  if (!manifest.ok()) {
    log.Error(manifest.status(), "Failed to prepare manifest");
    return base::Wrap(manifest.status(), "failed to prepare manifest");
  }
  // The same condition as in Attach, which has already reconciled the secret in this call. Here
  // the secret is added to the manifest text, so it must happen before the installer is built from
  // that text.
  if (!ops_.autoAttachCtx_->GetProxyHostPort().empty()) {
    log.Info("Adding proxy secret to manifest");
    absl::Status err = ops_.appendProxySecret(&*manifest);
    if (!err.ok()) {
      log.Error(err, "Failed to marshal proxy secret");
      return err;
    }
    log.Info("Proxy secret added to manifest");
  }

  log.Info("Creating installer for attach manifest");
  absl::StatusOr<Installer> installer = NewInstaller(*manifest, uid, log);
  if (!installer.ok()) {
    log.Error(installer.status(), "Failed to create installer");
    return base::Wrap(installer.status(), "new installer for attach manifest");
  }
  // Has to be set before Install is called to have an effect on it.
  installer->setCleanupBackoff(ops_.cleanupBackoff_);
  log.Info("Installing manifest to workload cluster");
  // The installer reports a finished application as ErrRetry; here the package steps follow.
  absl::Status err = installer->Install(ctx, workload, true);
  // Both OK and ErrRetry go on from here; any other status ends the attach.
  if (!err.ok() && !base::IsRetry(err)) {
    log.Error(err, "Failed to install manifest");
    return base::Wrap(err, "install manifest");
  }
  log.Info("Manifest installation completed");

  log.Info("Installing KELMAR agent packages");
  // An empty URL can get this far when the PackageInstall is missing, because
  // shouldCreateOrUpdatePackageInstall considers the URL only for an install that exists.
  if (flags.PackageRepoUrl.empty()) {
    absl::Status empty = base::Error("cannot determine KELMAR agent PackageRepoUrl");
    log.Error(empty, "Package repository URL is empty, cannot install agent");
    return empty;
  }
  log.Info("Installing KELMAR PackageRepository");
  err = (*manager)->InstallPackageRepository(ctx, kAgentPackageRepositoryName, apis::kAgentNamespace,
                                             flags.PackageRepoUrl);
  // Stops before the package install is touched. Its checksum annotation is therefore still
  // missing or outdated, so the next call again finds that an installation or update is needed.
  if (base::IsRetry(err)) {
    log.Info("KELMAR PackageRepository installation initiated, checking status after 30 seconds");
    return base::ErrRetry();
  }
  if (!err.ok()) {
    log.Error(err, "Failed to install KELMAR PackageRepository");
    return base::Wrap(err, "failed to install KELMAR Package Repository");
  }

  log.Info("Installing KELMAR Agent Package");
  // The checksum must come from the same getChecksum call that shouldCreateOrUpdatePackageInstall
  // uses, or later calls would see a change each time. The token is stored only as a hash, so the
  // annotation does not reveal it.
  const std::map<std::string, std::string> annotations = {
      {std::string(carvelhelpers::kManagedAnnotation), "true"},
      {kChecksumAnnotation, getChecksum(&flags)},
      {kTokenChecksumAnnotation, utils::Sha256sum(*token)},
  };
  err = (*manager)->InstallAgentPackage(ctx, kAgentPackageInstallName, kAgentPackageName, apis::kAgentNamespace,
                                        annotations);
  // Unlike for the repository, a retry does not return early here: the install has been started,
  // so the step is still noted and the second event sent in this call.
  if (!err.ok() && !base::IsRetry(err)) {
    log.Error(err, "Failed to install KELMAR Agent Package");
    return base::Wrap(err, "failed to install KELMAR Agent Package");
  }
  log.Info("KELMAR Agent Package installation initiated");
  ops_.noteStep(supervisorNamespace, clusterName, apis::kReasonPackageInstalled,
                "Installed the agent package on the workload cluster");
  // Sent once the install has been submitted, without waiting for the agent to come up; later
  // calls follow its progress through the cluster record.
  if (stream.get() != nullptr) sendPhaseEvent(*stream.get(), uid, attachCompletePhase, log);
  log.Info("Agent package installation completed successfully, will check status after 30 seconds");
  // Even the good path ends in ErrRetry, so the caller comes back to check the result. The attach
  // ends with OK only in a later call, for instance when the decision is kUpToDate.
  return base::ErrRetry();
}

}  // namespace clusterops
