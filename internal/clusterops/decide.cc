/*
 * Picks the next attach or detach step from gathered facts by a chain of early returns, so moving
 * a test changes which cases the later ones see. For a package-based attach the functions build on
 * each other: DecideInstallChecksum and NeedCreateOrUpdate supply a fact for DecidePackageAttach,
 * whose kCheckExisting step leads to the two DecideExisting functions. Both attach tables also
 * fill in reason flags on the way down, and these stay false on the rows that return a bare step.
 */
#include "internal/clusterops/decide.h"

namespace clusterops::decide {
namespace {

// One stale time is enough, however fresh the other is. With d at 10 minutes, an update 12 minutes
// ago and a heartbeat 1 minute ago give true; two unset times give false.
bool EitherTimedOut(const clusterservice::Time& a, const clusterservice::Time& b, base::Duration d,
                    base::TimePoint now) {
  return TimedOut(a, d, now) || TimedOut(b, d, now);
}

}  // namespace

bool TimedOut(const clusterservice::Time& t, base::Duration d, base::TimePoint now) {
  // Also guards the dereference of t.value below.
  if (t.IsZero()) return false;
  return now - *t.value > d;
}

ManifestAttachDecision DecideManifestAttach(const ManifestAttachFacts& f) {
  ManifestAttachDecision d;
  if (f.phase == kPhaseReady) return {ManifestStep::kAttached};
  if (f.phase == kPhaseAttachComplete) return {ManifestStep::kAttachInProgress};
  if (f.phase == kPhaseDetaching) return {ManifestStep::kDetach};
  // Reached only after the three phase rows, so a READY record counts as attached even when its
  // health is DISCONNECTED. A wait returned here also comes before the expired-link test.
  if (f.health == kHealthDisconnected) {
    if (!EitherTimedOut(f.updateTime, f.heartbeat, f.disconnectThreshold, f.now)) {
      return {ManifestStep::kWaitForReconnect};
    }
    d.disconnectedTooLong = true;
  }
  d.linkExpired = f.phase == kPhasePending && f.installerLinkEmpty;
  d.step = d.disconnectedTooLong || d.linkExpired ? ManifestStep::kReattach : ManifestStepForPhase(f.phase);
  return d;
}

// READY is not special here: a re-attached record that comes back READY gets kNothing, not
// kAttached.
ManifestStep ManifestStepForPhase(const std::string& phase) {
  if (phase == kPhasePending || phase == kPhaseReadyToAttach) return ManifestStep::kInstall;
  return phase.empty() ? ManifestStep::kPhaseMissing : ManifestStep::kNothing;
}

bool ShouldApplyManifest(const std::optional<BootstrapperJobFacts>& job, const std::string& clusterUID) {
  if (!job) return true;
  // An absent UID falls through to the failed flag, while a different UID decides at once,
  // whatever the state of the Job.
  if (job->agentUID && *job->agentUID != clusterUID) return true;
  return job->failed;
}

PackageAttachDecision DecidePackageAttach(const PackageAttachFacts& f) {
  PackageAttachDecision d;
  // A READY record whose install is missing or stale passes this row and ends at kInstall.
  if (!f.needCreateOrUpdate && f.phase == kPhaseReady) return {PackageStep::kUpToDate};
  if (f.phase == kPhaseDetaching) return {PackageStep::kDetach};
  if (f.phase == kPhaseAttachComplete) {
    if (!TimedOut(f.updateTime, f.attachCompleteWait, f.now)) return {PackageStep::kAttachInProgress};
    d.attachCompleteTimedOut = true;
    d.needReattach = true;
  }
  // Skipped when the install must be created or updated, so that work goes ahead on a disconnected
  // cluster too.
  if (f.health == kHealthDisconnected && !f.needCreateOrUpdate) {
    d.disconnectChecked = true;
    if (!EitherTimedOut(f.updateTime, f.heartbeat, f.disconnectThreshold, f.now)) {
      // needReattach may already be true here. With a wait of 15 minutes and a threshold of 30, an
      // ATTACH_COMPLETE record updated 20 minutes ago with a heartbeat 5 minutes old sets it and
      // still returns kWaitForReconnect, so callers must act on step, not on the flag.
      d.step = PackageStep::kWaitForReconnect;
      return d;
    }
    d.needReattach = true;
  }
  const bool waitingForAgent = f.phase == kPhasePending || f.phase == kPhaseReadyToAttach;
  if (!waitingForAgent && !d.needReattach && !f.needCreateOrUpdate) {
    d.step = f.phase.empty() ? PackageStep::kPhaseMissing : PackageStep::kNothing;
    return d;
  }
  d.step = d.needReattach || f.needCreateOrUpdate ? PackageStep::kInstall : PackageStep::kCheckExisting;
  return d;
}

InstallChecksum DecideInstallChecksum(const InstallChecksumFacts& f) {
  // Comes before the URL test, so a missing install is reported as missing even when the URL is
  // empty.
  if (!f.installExists) return InstallChecksum::kInstallMissing;
  if (f.repoUrlEmpty) return InstallChecksum::kRepoUrlEmpty;
  if (!f.checksumAnnotation) return InstallChecksum::kNoAnnotation;
  return *f.checksumAnnotation == f.wantedChecksum ? InstallChecksum::kUnchanged : InstallChecksum::kChanged;
}

// Yields true for kRepoUrlEmpty as well, so the caller has to handle that failure first.
bool NeedCreateOrUpdate(InstallChecksum c) { return c != InstallChecksum::kUnchanged; }

ExistingDecision DecideExistingRepository(const ExistingRepositoryFacts& f) {
  if (!f.exists) return {ExistingRow::kMissing, ExistingOutcome::kInstall};
  // A repository on its way out is recreated by the install, whatever it last reported.
  if (f.beingDeleted) return {ExistingRow::kBeingDeleted, ExistingOutcome::kInstall};
  switch (f.verdict) {
    case ReconcileVerdict::kSucceeded:
      return {ExistingRow::kSucceeded, ExistingOutcome::kSkip};
    case ReconcileVerdict::kReconciling:
      return {ExistingRow::kReconciling, ExistingOutcome::kWait};
    case ReconcileVerdict::kFailed:
      return {ExistingRow::kFailed, ExistingOutcome::kWait};
    case ReconcileVerdict::kNone:
      break;
  }
  return {ExistingRow::kUnknown, ExistingOutcome::kWait};
}

ExistingDecision DecideExistingInstall(const ExistingInstallFacts& f) {
  if (!f.exists) return {ExistingRow::kMissing, ExistingOutcome::kInstall};
  // The zero test protects the dereference. With recentAge at 10 minutes and now at 12:00, an
  // install created at 11:50 is old and one created at 11:51 is recent. Age is tested before the
  // verdict, so an old install is installed again even if it succeeded.
  const bool recent = !f.created.IsZero() && *f.created.value > f.now - f.recentAge;
  if (!recent) return {ExistingRow::kOld, ExistingOutcome::kInstall};
  if (f.beingDeleted) return {ExistingRow::kBeingDeleted, ExistingOutcome::kInstall};
  switch (f.verdict) {
    case ReconcileVerdict::kSucceeded:
      return {ExistingRow::kSucceeded, ExistingOutcome::kSkip};
    case ReconcileVerdict::kReconciling:
      return {ExistingRow::kReconciling, ExistingOutcome::kWait};
    case ReconcileVerdict::kFailed:
      return {ExistingRow::kFailed, ExistingOutcome::kInstall};
    case ReconcileVerdict::kNone:
      break;
  }
  return {ExistingRow::kUnknown, ExistingOutcome::kInstall};
}

bool ManifestDetachOverdue(const ManifestDetachFacts& f) {
  // The update time counts only while DETACHING. With a threshold of 1 hour, an update 2 hours ago
  // and a heartbeat 5 minutes ago, a DETACHING record is overdue and a READY one is not.
  return (f.phase == kPhaseDetaching && TimedOut(f.updateTime, f.forceDetachThreshold, f.now)) ||
         TimedOut(f.heartbeat, f.forceDetachThreshold, f.now);
}

PackageDetachStep DecidePackageDetach(const PackageDetachFacts& f) {
  if (f.agent == AgentCR::kDetachUnset) return PackageDetachStep::kSetDetach;
  // An absent agent and one already told to detach are treated alike from here on. DETACHING goes
  // straight to cleanup without looking at the times.
  if (f.phase != kPhaseDetaching && !EitherTimedOut(f.updateTime, f.heartbeat, f.wait, f.now)) {
    return PackageDetachStep::kWaitForDetaching;
  }
  return PackageDetachStep::kCleanup;
}

}  // namespace clusterops::decide
