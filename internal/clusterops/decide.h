// What the cluster operations do next, as pure functions of what they have read: the record's
// phase, health and times, what is on the workload cluster, kapp-controller's verdicts, the
// thresholds and the current time. Each path gathers these facts, asks here, then acts; nothing
// here reads the clock, the network or the cluster, and nothing logs.
//
// Every table is transcribed row for row in the order its rows are tried: the first row that
// matches decides.
//
// Thread safety: pure functions over values.
#ifndef INTERNAL_CLUSTEROPS_DECIDE_H_
#define INTERNAL_CLUSTEROPS_DECIDE_H_

#include <optional>
#include <string>

#include "pkg/carvelhelpers/carvelhelpers.h"
#include "pkg/clients/clusterservice/model.h"
#include "platform/base/clock.h"
#include "platform/base/duration.h"

namespace clusterops {

// Record values the tables compare (exact, case-sensitive).
inline constexpr char kPhaseReady[] = "READY";
inline constexpr char kPhasePending[] = "PENDING";
inline constexpr char kPhaseReadyToAttach[] = "READY_TO_ATTACH";
inline constexpr char kPhaseAttachComplete[] = "ATTACH_COMPLETE";
inline constexpr char kPhaseDetaching[] = "DETACHING";
inline constexpr char kHealthDisconnected[] = "DISCONNECTED";

}  // namespace clusterops

namespace clusterops::decide {

using carvelhelpers::ReconcileVerdict;

// True when t is set and more than d lies between it and now (strictly). An unset time never is.
bool TimedOut(const clusterservice::Time& t, base::Duration d, base::TimePoint now);

// ---- AttachCluster, manifest-based -----------------------------------------------------------

struct ManifestAttachFacts {
  std::string phase;
  std::string health;
  bool installerLinkEmpty = false;
  clusterservice::Time updateTime;
  clusterservice::Time heartbeat;
  base::Duration disconnectThreshold{};
  base::TimePoint now;
};

enum class ManifestStep {
  kAttached,          // READY: nothing to do
  kAttachInProgress,  // ATTACH_COMPLETE: look again later
  kDetach,            // DETACHING: carry the graceful manifest-based detach on
  kWaitForReconnect,  // disconnected, not yet beyond the threshold: nothing to do
  kReattach,          // re-attach the record, then go by its new phase (ManifestStepForPhase)
  kInstall,           // download the manifest and apply it
  kNothing,           // a phase that asks for nothing
  kPhaseMissing,      // the record has no phase yet: look again later
};

struct ManifestAttachDecision {
  ManifestStep step = ManifestStep::kNothing;
  // Why a re-attach (both may hold): the cluster has been disconnected beyond the threshold; the
  // deployment link of a PENDING record has expired.
  bool disconnectedTooLong = false;
  bool linkExpired = false;
  bool operator==(const ManifestAttachDecision&) const = default;
};

ManifestAttachDecision DecideManifestAttach(const ManifestAttachFacts& f);

// What a phase asks for once READY, ATTACH_COMPLETE, DETACHING and the re-attach test are behind
// (also for the record a re-attach returned): kInstall for PENDING and READY_TO_ATTACH, kNothing
// for another phase, kPhaseMissing for none.
ManifestStep ManifestStepForPhase(const std::string& phase);

// Whether a manifest is applied again (without force) when its namespace already holds the
// bootstrapper Job `job` (nullopt: no such Job): unless the Job is this cluster's (or of no
// recorded cluster) and has not failed.
struct BootstrapperJobFacts {
  std::optional<std::string> agentUID;  // its agent UID annotation
  bool failed = false;                  // a "Failed" condition with status "True"
};
bool ShouldApplyManifest(const std::optional<BootstrapperJobFacts>& job, const std::string& clusterUID);

// ---- AttachCluster, package-based ------------------------------------------------------------

struct PackageAttachFacts {
  std::string phase;
  std::string health;
  clusterservice::Time updateTime;
  clusterservice::Time heartbeat;
  // The agent PackageInstall is missing, or its checksum annotation is missing or stale.
  bool needCreateOrUpdate = false;
  base::Duration attachCompleteWait{};
  base::Duration disconnectThreshold{};
  base::TimePoint now;
};

enum class PackageStep {
  kUpToDate,          // READY and the install current: nothing to do
  kDetach,            // DETACHING: the package-based graceful detach
  kAttachInProgress,  // ATTACH_COMPLETE, recently updated: look again later
  kWaitForReconnect,  // disconnected, not yet beyond the threshold: nothing to do
  kCheckExisting,     // PENDING or READY_TO_ATTACH: install unless the repository and the install
                      // both are in place (DecideExistingRepository, DecideExistingInstall)
  kInstall,           // the install sequence
  kPhaseMissing,      // the record has no phase yet: look again later
  kNothing,           // a phase that asks for nothing
};

struct PackageAttachDecision {
  PackageStep step = PackageStep::kNothing;
  // ATTACH_COMPLETE for longer than the wait: installed again (unless the disconnection test
  // says to wait).
  bool attachCompleteTimedOut = false;
  // The DISCONNECTED health was looked at (the install being current): its verdict is
  // kWaitForReconnect, or a re-attach by installing again.
  bool disconnectChecked = false;
  // The record is stuck or disconnected too long; in this path that only forces an install.
  bool needReattach = false;
  bool operator==(const PackageAttachDecision&) const = default;
};

PackageAttachDecision DecidePackageAttach(const PackageAttachFacts& f);

// Whether the agent PackageInstall needs to be created or brought up to date.
struct InstallChecksumFacts {
  bool installExists = false;
  bool repoUrlEmpty = false;
  std::optional<std::string> checksumAnnotation;  // nullopt: absent (or not a text)
  std::string wantedChecksum;
};
enum class InstallChecksum {
  kInstallMissing,  // create it (true)
  kRepoUrlEmpty,    // fail: "package repository URL is empty"
  kNoAnnotation,    // bring it up to date (true)
  kUnchanged,       // current (false)
  kChanged,         // bring it up to date (true)
};
InstallChecksum DecideInstallChecksum(const InstallChecksumFacts& f);
// The value of needCreateOrUpdate for a verdict other than kRepoUrlEmpty.
bool NeedCreateOrUpdate(InstallChecksum c);

// The existing-object checks of a PENDING or READY_TO_ATTACH record.
enum class ExistingOutcome {
  kInstall,  // go on with the installation
  kSkip,     // in place and healthy
  kWait,     // look again later (ErrRetry)
};
// The row that decided, which the path logs.
enum class ExistingRow { kMissing, kOld, kBeingDeleted, kSucceeded, kReconciling, kFailed, kUnknown };
struct ExistingDecision {
  ExistingRow row = ExistingRow::kMissing;
  ExistingOutcome outcome = ExistingOutcome::kInstall;
  bool operator==(const ExistingDecision&) const = default;
};

struct ExistingRepositoryFacts {
  bool exists = false;
  bool beingDeleted = false;
  ReconcileVerdict verdict = ReconcileVerdict::kNone;
};
// A repository that is reconciling, failed or undecided makes the call wait.
ExistingDecision DecideExistingRepository(const ExistingRepositoryFacts& f);

struct ExistingInstallFacts {
  bool exists = false;
  clusterservice::Time created;  // unset when absent or unreadable: as old as can be
  bool beingDeleted = false;
  ReconcileVerdict verdict = ReconcileVerdict::kNone;
  base::Duration recentAge{};  // created longer ago than this (or exactly): old
  base::TimePoint now;
};
// An install that is old, failed or undecided is installed again; one reconciling makes the call
// wait.
ExistingDecision DecideExistingInstall(const ExistingInstallFacts& f);

// ---- DeleteCluster ---------------------------------------------------------------------------

struct ManifestDetachFacts {
  std::string phase;
  clusterservice::Time updateTime;
  clusterservice::Time heartbeat;
  base::Duration forceDetachThreshold{};
  base::TimePoint now;
};
// Overdue when DETACHING since longer than the threshold, or (in any phase) the last heartbeat is
// older than it: the agent's resources are removed and the record deleted by force. Otherwise the
// service is asked again to delete the record gracefully.
bool ManifestDetachOverdue(const ManifestDetachFacts& f);

enum class AgentCR { kAbsent, kDetachUnset, kDetachSet };
struct PackageDetachFacts {
  AgentCR agent = AgentCR::kAbsent;
  std::string phase;
  clusterservice::Time updateTime;
  clusterservice::Time heartbeat;
  base::Duration wait{};
  base::TimePoint now;
};
enum class PackageDetachStep {
  kSetDetach,         // ask the agent to detach (spec.detach = true), then look again later
  kWaitForDetaching,  // the record is not DETACHING and neither time is older than the wait
  kCleanup,           // remove the packages, then the record by force
};
PackageDetachStep DecidePackageDetach(const PackageDetachFacts& f);

}  // namespace clusterops::decide

#endif  // INTERNAL_CLUSTEROPS_DECIDE_H_
