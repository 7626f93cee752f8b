// The decision tables row by row, without a world: each row is the facts a path gathers and the
// decision it must act on.
#include "internal/clusterops/decide.h"

#include <gtest/gtest.h>

#include <chrono>

namespace clusterops::decide {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using V = ReconcileVerdict;

// Every age in the tables is counted back from this fixed instant, and the same value is handed to
// the functions as the current time. Boundary rows such as "exactly the threshold" therefore
// compare equal on each run, which a real clock would not allow.
const base::TimePoint kNow = base::TimePoint(seconds(1767225600));

// A record time `age` before kNow; a negative age means unset.
clusterservice::Time Ago(base::Duration age) {
  // Without this branch kUnset would become a time one second after kNow, a valid time in the
  // future, and the rows meant to have no timestamp would test something else.
  if (age < base::Duration::zero()) return {};
  // The cast goes to nanoseconds because TimedOutTest relies on a single nanosecond; a coarser
  // unit would round that step away.
  return clusterservice::Time{std::chrono::time_point_cast<std::chrono::nanoseconds>(kNow - age)};
}
// Only the sign matters to Ago. Zero would not do as the marker, since an age of zero is a real
// time equal to kNow.
const base::Duration kUnset = seconds(-1);

// The rule under test is age > duration, with an unset time never counting as timed out. The
// attach and detach tables below show the same two edges at their own thresholds.
TEST(TimedOutTest, StrictlyLongerAndNeverWhenUnset) {
  EXPECT_FALSE(TimedOut(Ago(minutes(10)), minutes(10), kNow)) << "exactly the duration";
  // One nanosecond past ten minutes already counts, so the comparison must not be rounded to whole
  // seconds or minutes.
  EXPECT_TRUE(TimedOut(Ago(minutes(10) + std::chrono::nanoseconds(1)), minutes(10), kNow));
  EXPECT_FALSE(TimedOut(Ago(minutes(9)), minutes(10), kNow));
  // Zero and minus one hour are the telling cases: any real past time is older than both, so an
  // unset time treated as a very old one would fail here. The million hours covers the far end; it
  // is 3.6e18 nanoseconds, which still fits a signed 64-bit count.
  for (base::Duration d : {base::Duration(0), base::Duration(hours(-1)), base::Duration(hours(1000000))}) {
    EXPECT_FALSE(TimedOut(clusterservice::Time{}, d, kNow));
  }
}

// The rows fix the precedence. READY, ATTACH_COMPLETE and DETACHING are settled by phase alone,
// even when DISCONNECTED for hours. For the other phases the disconnection is judged first, then
// the empty link, then the phase itself, which is why a disconnected record with no phase is
// re-attached and not reported as missing its phase.
TEST(ManifestAttachTest, Table) {
  using S = ManifestStep;
  struct Row {
    const char* name;
    const char* phase;
    const char* health;
    // An empty link by itself changes the step only for PENDING; READY_TO_ATTACH installs with or
    // without one.
    bool linkEmpty;
    base::Duration updated, heartbeat;  // ages; kUnset for none
    // For kReattach the two flags give the causes: the first is a disconnection past the
    // threshold, the second an empty link. They are independent, so a PENDING record with both
    // causes expects both true.
    ManifestAttachDecision want;
  };
  // Five seconds is far below each threshold used with it, so a fresh timestamp can never be what
  // triggers a row.
  const base::Duration fresh = seconds(5);
  // One timestamp past the limit is enough. With a threshold of 30 minutes, an update 30 minutes
  // and 1 second old re-attaches although the heartbeat is 5 seconds old, while both at exactly 30
  // minutes still wait. With neither time set nothing can expire, so the step stays
  // kWaitForReconnect.
  const Row rows[] = {
      {"READY", "READY", "", false, fresh, fresh, {S::kAttached}},
      {"READY, disconnected long ago: no re-attach",
       "READY",
       "DISCONNECTED",
       false,
       hours(2),
       hours(2),
       {S::kAttached}},
      {"ATTACH_COMPLETE", "ATTACH_COMPLETE", "", false, fresh, fresh, {S::kAttachInProgress}},
      {"ATTACH_COMPLETE, disconnected long ago",
       "ATTACH_COMPLETE",
       "DISCONNECTED",
       false,
       hours(2),
       hours(2),
       {S::kAttachInProgress}},
      {"DETACHING", "DETACHING", "DISCONNECTED", true, hours(2), hours(2), {S::kDetach}},
      {"PENDING with a link", "PENDING", "", false, fresh, fresh, {S::kInstall}},
      {"READY_TO_ATTACH with a link", "READY_TO_ATTACH", "HEALTHY", false, fresh, fresh, {S::kInstall}},
      {"READY_TO_ATTACH without a link: no re-attach", "READY_TO_ATTACH", "", true, fresh, fresh, {S::kInstall}},
      {"PENDING without a link", "PENDING", "", true, fresh, fresh, {S::kReattach, false, true}},
      {"another phase", "SOMETHING_ELSE", "", true, fresh, fresh, {S::kNothing}},
      {"no phase", "", "", true, fresh, fresh, {S::kPhaseMissing}},
      {"disconnected briefly", "PENDING", "DISCONNECTED", false, minutes(10), minutes(10), {S::kWaitForReconnect}},
      {"disconnected briefly, link expired: still waiting",
       "PENDING",
       "DISCONNECTED",
       true,
       minutes(10),
       minutes(10),
       {S::kWaitForReconnect}},
      {"disconnected exactly the threshold",
       "PENDING",
       "DISCONNECTED",
       false,
       minutes(30),
       minutes(30),
       {S::kWaitForReconnect}},
      {"disconnected a second beyond, by the update time",
       "PENDING",
       "DISCONNECTED",
       false,
       minutes(30) + seconds(1),
       fresh,
       {S::kReattach, true, false}},
      {"disconnected beyond, by the heartbeat",
       "READY_TO_ATTACH",
       "DISCONNECTED",
       false,
       fresh,
       hours(1),
       {S::kReattach, true, false}},
      {"disconnected beyond and link expired",
       "PENDING",
       "DISCONNECTED",
       true,
       hours(1),
       hours(1),
       {S::kReattach, true, true}},
      {"disconnected beyond, no phase", "", "DISCONNECTED", false, hours(1), kUnset, {S::kReattach, true, false}},
      {"disconnected without any timestamp", "PENDING", "DISCONNECTED", false, kUnset, kUnset, {S::kWaitForReconnect}},
  };
  for (const Row& row : rows) {
    // Each row fails at the same source line, so the name attached here is what tells a reader
    // which row broke.
    SCOPED_TRACE(row.name);
    // The members are filled by position, and the update time and heartbeat have the same type, so
    // exchanging them would compile without a word.
    ManifestAttachFacts f{row.phase,          row.health,  row.linkEmpty, Ago(row.updated),
                          Ago(row.heartbeat), minutes(30), kNow};
    // EXPECT, not ASSERT, lets the remaining rows run after a mismatch, so one run shows every row
    // that a change has moved.
    EXPECT_EQ(DecideManifestAttach(f), row.want);
  }
}

// This function sees the phase alone, with no health, link or times, so it cannot answer with a
// wait or another re-attach.
TEST(ManifestAttachTest, StepForPhaseAfterReattach) {
  EXPECT_EQ(ManifestStepForPhase("PENDING"), ManifestStep::kInstall);
  EXPECT_EQ(ManifestStepForPhase("READY_TO_ATTACH"), ManifestStep::kInstall);
  // The full decision gives kAttached for the same phase, so the two functions must not be merged
  // or swapped without care.
  EXPECT_EQ(ManifestStepForPhase("READY"), ManifestStep::kNothing) << "READY is not looked at again";
  EXPECT_EQ(ManifestStepForPhase("pending"), ManifestStep::kNothing) << "exact, case-sensitive";
  // An empty phase is told apart from an unknown one: the first is kPhaseMissing, the second
  // kNothing.
  EXPECT_EQ(ManifestStepForPhase(""), ManifestStep::kPhaseMissing);
}

// The manifest is held back only while a bootstrapper job that has not failed belongs to this
// cluster or records no cluster at all. A failed job, another cluster's job or no job lets it be
// applied.
TEST(ShouldApplyManifestTest, BootstrapperJob) {
  struct Row {
    const char* name;
    // There are two levels of absence: the outer optional is empty when there is no job, the inner
    // one when the job exists but names no cluster. They lead to opposite answers for a running
    // job.
    std::optional<BootstrapperJobFacts> job;
    bool apply;
  };
  // The last row guards the difference between an empty string and no value. "" is a recorded UID
  // that differs from "uid-1", so it counts as another cluster's job and the manifest is applied,
  // whereas std::nullopt with a running job blocks it.
  const Row rows[] = {
      {"no bootstrapper", std::nullopt, true},
      {"this cluster's, running", BootstrapperJobFacts{"uid-1", false}, false},
      {"of no recorded cluster, running", BootstrapperJobFacts{std::nullopt, false}, false},
      {"this cluster's, failed", BootstrapperJobFacts{"uid-1", true}, true},
      {"of no recorded cluster, failed", BootstrapperJobFacts{std::nullopt, true}, true},
      {"another cluster's", BootstrapperJobFacts{"uid-0", false}, true},
      {"an empty UID is a UID", BootstrapperJobFacts{"", false}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // "uid-1" plays the current cluster in each row; only the job's side varies.
    EXPECT_EQ(ShouldApplyManifest(row.job, "uid-1"), row.apply);
  }
}

// The rules overlap, so their order is the contract. DETACHING and an ATTACH_COMPLETE that has not
// timed out win over a stale install; a stale install wins over a disconnection; the plain phase
// rules come last.
TEST(PackageAttachTest, Table) {
  using S = PackageStep;
  struct Row {
    const char* name;
    const char* phase;
    const char* health;
    // True stands for a missing or outdated install. It turns READY from kUpToDate into kInstall,
    // but does not interrupt an attach still within its six minutes.
    bool needCreateOrUpdate;
    base::Duration updated, heartbeat;
    // Of the three flags after the step, the first is true where ATTACH_COMPLETE has timed out,
    // the second where a disconnection was judged, and the third where either limit has been
    // passed. Thus a timed-out attach that is disconnected for only 7 minutes expects
    // kWaitForReconnect with all three true.
    PackageAttachDecision want;
  };
  const base::Duration fresh = seconds(5);
  // ATTACH_COMPLETE is timed by the update time alone: with that unset and a heartbeat two hours
  // old it is still in progress. The disconnection rows differ, since there either timestamp may
  // pass the limit.
  const Row rows[] = {
      // Row 1, and row 4 for READY with a stale or missing install.
      {"READY, install current", "READY", "", false, fresh, fresh, {S::kUpToDate}},
      {"READY and disconnected, install current", "READY", "DISCONNECTED", false, hours(2), hours(2), {S::kUpToDate}},
      {"READY, install stale", "READY", "", true, fresh, fresh, {S::kInstall}},
      // Row 2, whatever the install.
      {"DETACHING, install current", "DETACHING", "", false, fresh, fresh, {S::kDetach}},
      {"DETACHING, install stale", "DETACHING", "DISCONNECTED", true, hours(2), hours(2), {S::kDetach}},
      // Rows 3 and 7: six minutes since the record's last update.
      {"ATTACH_COMPLETE just updated, even without an install",
       "ATTACH_COMPLETE",
       "",
       true,
       fresh,
       fresh,
       {S::kAttachInProgress}},
      {"ATTACH_COMPLETE without an update time",
       "ATTACH_COMPLETE",
       "",
       false,
       kUnset,
       hours(2),
       {S::kAttachInProgress}},
      {"ATTACH_COMPLETE exactly six minutes old",
       "ATTACH_COMPLETE",
       "",
       false,
       minutes(6),
       fresh,
       {S::kAttachInProgress}},
      {"ATTACH_COMPLETE six minutes and a second old",
       "ATTACH_COMPLETE",
       "",
       false,
       minutes(6) + seconds(1),
       fresh,
       {S::kInstall, true, false, true}},
      {"ATTACH_COMPLETE timed out, disconnected within the threshold",
       "ATTACH_COMPLETE",
       "DISCONNECTED",
       false,
       minutes(7),
       minutes(7),
       {S::kWaitForReconnect, true, true, true}},
      {"ATTACH_COMPLETE timed out, disconnected beyond the threshold",
       "ATTACH_COMPLETE",
       "DISCONNECTED",
       false,
       hours(1),
       hours(1),
       {S::kInstall, true, true, true}},
      // Row 4 before rows 5 and 6: a stale install is installed, the disconnection not looked at.
      {"PENDING, install stale", "PENDING", "", true, fresh, fresh, {S::kInstall}},
      {"DISCONNECTED within the threshold, install missing",
       "PENDING",
       "DISCONNECTED",
       true,
       minutes(10),
       minutes(10),
       {S::kInstall}},
      {"another phase, install stale", "SOMETHING_ELSE", "", true, fresh, fresh, {S::kInstall}},
      {"no phase, install stale", "", "", true, fresh, fresh, {S::kInstall}},
      // Rows 5 and 6: the disconnection threshold (30 minutes) on either timestamp.
      {"DISCONNECTED within the threshold",
       "PENDING",
       "DISCONNECTED",
       false,
       minutes(10),
       minutes(10),
       {S::kWaitForReconnect, false, true, false}},
      {"DISCONNECTED exactly the threshold",
       "SOMETHING_ELSE",
       "DISCONNECTED",
       false,
       minutes(30),
       minutes(30),
       {S::kWaitForReconnect, false, true, false}},
      {"DISCONNECTED without timestamps",
       "",
       "DISCONNECTED",
       false,
       kUnset,
       kUnset,
       {S::kWaitForReconnect, false, true, false}},
      {"DISCONNECTED beyond, by the update time",
       "READY_TO_ATTACH",
       "DISCONNECTED",
       false,
       minutes(31),
       fresh,
       {S::kInstall, false, true, true}},
      {"DISCONNECTED beyond, by the heartbeat, another phase",
       "SOMETHING_ELSE",
       "DISCONNECTED",
       false,
       fresh,
       minutes(31),
       {S::kInstall, false, true, true}},
      // Row 8.
      {"PENDING, install current", "PENDING", "", false, fresh, fresh, {S::kCheckExisting}},
      {"READY_TO_ATTACH, install current",
       "READY_TO_ATTACH",
       "HEALTHY",
       false,
       hours(5),
       hours(5),
       {S::kCheckExisting}},
      // Rows 9 and 10.
      {"no phase", "", "", false, fresh, fresh, {S::kPhaseMissing}},
      {"another phase", "SOMETHING_ELSE", "", false, fresh, fresh, {S::kNothing}},
      {"phases are exact", "ready", "", false, fresh, fresh, {S::kNothing}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The two limits stand side by side and share a type, so their order matters: six minutes for
    // the attach, thirty for the disconnection. Exchanged, the ATTACH_COMPLETE row of 6 minutes
    // and 1 second would stay in progress, and the ten-minute DISCONNECTED row would install
    // instead of waiting.
    PackageAttachFacts f{
        row.phase,   row.health, Ago(row.updated), Ago(row.heartbeat), row.needCreateOrUpdate, minutes(6),
        minutes(30), kNow};
    EXPECT_EQ(DecidePackageAttach(f), row.want);
  }
}

// A missing install is reported before an empty repository URL, and an empty URL before any
// checksum is compared: the second row has matching checksums and still expects kRepoUrlEmpty.
TEST(InstallChecksumTest, Table) {
  using C = InstallChecksum;
  struct Row {
    const char* name;
    InstallChecksumFacts facts;
    C want;
    bool need;
  };
  // Checksums are compared exactly, so "Sum" against "sum" is a change. An annotation that is
  // present but empty also counts as changed, while an absent one has its own result,
  // kNoAnnotation.
  const Row rows[] = {
      {"no install", {false, true, std::nullopt, "sum"}, C::kInstallMissing, true},
      {"install, no repository URL", {true, true, "sum", "sum"}, C::kRepoUrlEmpty, true},
      {"install without the annotation", {true, false, std::nullopt, "sum"}, C::kNoAnnotation, true},
      {"install with the current checksum", {true, false, "sum", "sum"}, C::kUnchanged, false},
      {"install with another checksum", {true, false, "Sum", "sum"}, C::kChanged, true},
      {"install with an empty checksum", {true, false, "", "sum"}, C::kChanged, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DecideInstallChecksum(row.facts), row.want);
    // An empty URL is checked only as a result of DecideInstallChecksum; NeedCreateOrUpdate is not
    // called with it here.
    if (row.want != C::kRepoUrlEmpty) {
      EXPECT_EQ(NeedCreateOrUpdate(row.want), row.need);
    }
  }
}

// Existence is tested first, then deletion, then the verdict. A repository being deleted is
// therefore installed again even if its last verdict was success. Of those that stay, only a
// succeeded one is skipped; the others wait, failed ones included.
TEST(ExistingRepositoryTest, Table) {
  using R = ExistingRow;
  using O = ExistingOutcome;
  struct Row {
    const char* name;
    ExistingRepositoryFacts facts;
    // The decision carries the rule that matched as well as the outcome, so kMissing and
    // kBeingDeleted stay distinct although both install.
    ExistingDecision want;
  };
  const Row rows[] = {
      {"missing", {false, false, V::kNone}, {R::kMissing, O::kInstall}},
      {"succeeded", {true, false, V::kSucceeded}, {R::kSucceeded, O::kSkip}},
      {"reconciling", {true, false, V::kReconciling}, {R::kReconciling, O::kWait}},
      {"failed: wait", {true, false, V::kFailed}, {R::kFailed, O::kWait}},
      {"undecided: wait", {true, false, V::kNone}, {R::kUnknown, O::kWait}},
      {"being deleted comes first", {true, true, V::kSucceeded}, {R::kBeingDeleted, O::kInstall}},
      {"being deleted, failed", {true, true, V::kFailed}, {R::kBeingDeleted, O::kInstall}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DecideExistingRepository(row.facts), row.want);
  }
}

// Unlike a repository, an install has an age limit, tested right after existence and ahead of
// deletion and verdict. A recent install that failed or is undecided is installed again, where a
// repository in the same state would wait.
TEST(ExistingInstallTest, Table) {
  using R = ExistingRow;
  using O = ExistingOutcome;
  struct Row {
    const char* name;
    bool exists;
    base::Duration age;  // kUnset: no readable creation time
    bool deleting;
    V verdict;
    ExistingDecision want;
  };
  // Both edges are the reverse of TimedOut: an age of exactly one hour is already old, and an
  // unset creation time counts as old instead of never expiring. At 59 minutes and 59 seconds the
  // verdict still decides.
  const Row rows[] = {
      {"missing", false, kUnset, false, V::kNone, {R::kMissing, O::kInstall}},
      {"recent, succeeded", true, minutes(5), false, V::kSucceeded, {R::kSucceeded, O::kSkip}},
      {"recent, reconciling: wait", true, minutes(5), false, V::kReconciling, {R::kReconciling, O::kWait}},
      {"recent, failed: install again", true, minutes(5), false, V::kFailed, {R::kFailed, O::kInstall}},
      {"recent, undecided: install again", true, minutes(5), false, V::kNone, {R::kUnknown, O::kInstall}},
      {"recent, succeeded, being deleted", true, minutes(5), true, V::kSucceeded, {R::kBeingDeleted, O::kInstall}},
      {"created exactly an hour ago is old", true, hours(1), false, V::kSucceeded, {R::kOld, O::kInstall}},
      {"a second less than an hour is recent",
       true,
       hours(1) - seconds(1),
       false,
       V::kSucceeded,
       {R::kSucceeded, O::kSkip}},
      {"old comes before reconciling", true, hours(2), false, V::kReconciling, {R::kOld, O::kInstall}},
      {"old comes before being deleted", true, hours(2), true, V::kSucceeded, {R::kOld, O::kInstall}},
      {"no readable creation time is old", true, kUnset, false, V::kSucceeded, {R::kOld, O::kInstall}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExistingInstallFacts f{row.exists, Ago(row.age), row.deleting, row.verdict, hours(1), kNow};
    EXPECT_EQ(DecideExistingInstall(f), row.want);
  }
  // A creation time ahead of the clock (clocks disagree) is recent.
  ExistingInstallFacts ahead{true, clusterservice::Time{kNow + minutes(5)}, false, V::kSucceeded, hours(1), kNow};
  // The age here is minus five minutes, below the hour, so the verdict is used. The extra
  // parentheses are needed because the preprocessor would otherwise split the macro's arguments at
  // the comma inside the braces.
  EXPECT_EQ(DecideExistingInstall(ahead), (ExistingDecision{R::kSucceeded, O::kSkip}));
}

// A heartbeat past the limit makes the detach overdue in any phase, while the update time counts
// only in DETACHING. A READY record updated five hours ago with a fresh heartbeat is therefore not
// overdue.
TEST(ManifestDetachTest, Overdue) {
  struct Row {
    const char* name;
    const char* phase;
    base::Duration updated, heartbeat;
    bool overdue;
  };
  const Row rows[] = {
      {"fresh", "READY", seconds(5), seconds(5), false},
      {"heartbeat beyond, any phase", "READY", seconds(5), minutes(11), true},
      {"heartbeat beyond, no phase", "", kUnset, minutes(11), true},
      {"heartbeat exactly the threshold", "DETACHING", seconds(5), minutes(10), false},
      {"DETACHING, updated beyond", "DETACHING", minutes(11), seconds(5), true},
      {"DETACHING, updated exactly the threshold", "DETACHING", minutes(10), seconds(5), false},
      {"not DETACHING: the update time does not count", "READY", hours(5), seconds(5), false},
      {"DETACHING without timestamps is never overdue", "DETACHING", kUnset, kUnset, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The limit is ten minutes and must be exceeded: 11 minutes is overdue, exactly 10 is not.
    EXPECT_EQ(ManifestDetachOverdue({row.phase, Ago(row.updated), Ago(row.heartbeat), minutes(10), kNow}), row.overdue);
  }
}

// The Agent is looked at first: until its detach flag is set, the step is kSetDetach even for a
// record already DETACHING and an hour old. After that, or with no Agent, clean-up waits for
// DETACHING or for either timestamp to pass the limit.
TEST(PackageDetachTest, Table) {
  using S = PackageDetachStep;
  struct Row {
    const char* name;
    AgentCR agent;
    const char* phase;
    base::Duration updated, heartbeat;
    S want;
  };
  // With no timestamps and a phase other than DETACHING nothing can expire, so the step stays
  // kWaitForDetaching until the record changes.
  const Row rows[] = {
      {"detach not asked yet", AgentCR::kDetachUnset, "DETACHING", hours(1), hours(1), S::kSetDetach},
      {"asked, record not DETACHING, fresh", AgentCR::kDetachSet, "READY", seconds(5), seconds(5),
       S::kWaitForDetaching},
      {"no Agent: the same gate", AgentCR::kAbsent, "READY", seconds(5), seconds(5), S::kWaitForDetaching},
      {"DETACHING opens the gate whatever the times", AgentCR::kDetachSet, "DETACHING", seconds(5), seconds(5),
       S::kCleanup},
      {"no Agent, DETACHING", AgentCR::kAbsent, "DETACHING", kUnset, kUnset, S::kCleanup},
      {"updated exactly five minutes ago", AgentCR::kDetachSet, "READY", minutes(5), seconds(5), S::kWaitForDetaching},
      {"updated more than five minutes ago", AgentCR::kDetachSet, "READY", minutes(5) + seconds(1), seconds(5),
       S::kCleanup},
      {"heartbeat more than five minutes ago", AgentCR::kAbsent, "", kUnset, minutes(6), S::kCleanup},
      {"no timestamps, not DETACHING: waits", AgentCR::kDetachSet, "READY", kUnset, kUnset, S::kWaitForDetaching},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DecidePackageDetach({row.agent, row.phase, Ago(row.updated), Ago(row.heartbeat), minutes(5), kNow}),
              row.want);
  }
}

}  // namespace
}  // namespace clusterops::decide
