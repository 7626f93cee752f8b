// What each outcome of a reconcile is worth, as a table: Events and whether the record is gone.
#include "internal/controllers/cluster/outcome.h"

#include <gtest/gtest.h>

#include "internal/controllers/cluster/cluster.h"
#include "platform/base/status.h"

namespace clustercontroller {
namespace {

using Step = Outcome::Step;

// Each note is flattened to "type reason message", so one vector comparison in the table checks
// all three fields plus the number and order of Events.
std::vector<std::string> Lines(const Outcome& o) {
  std::vector<std::string> out;
  for (const auto& e : EventsFor(o)) out.push_back(e.type + " " + e.reason + " " + e.message);
  return out;
}

TEST(OutcomeTest, EventsMarkChangesAndFailuresOnly) {
  const absl::Status ok = absl::OkStatus();
  // The retry sentinel is wrapped here, so the rows that use it also depend on base::IsRetry
  // seeing through the wrapping. If it did not, they would fall through to the Failure branch of
  // EventsFor and yield a Warning.
  const absl::Status retry = base::Wrap(base::ErrRetry(), "step under way");
  // The error text carries a token-like value, so each failure row also checks redaction: the key
  // and the surrounding text survive, and the value becomes [redacted].
  const absl::Status boom = base::Error(R"(bad reply {"access_token":"eyJ.secret"})");
  const std::string attached = "Normal Attached Attached to the management service: its agent reports READY";
  const std::string detached = "Normal Detached Detached from the management service";
  const std::string detaching =
      "Normal Detaching The cluster is not eligible for auto attach: detaching it from the management service";
  struct Case {
    const char* name;
    Outcome outcome;
    std::vector<std::string> want;
    bool recordGone;
  };
  // Outcome is filled by position: step, result, phaseBefore, phaseAfter, then clusterGone, which
  // stays false where it is left out. Reordering the struct's two phase fields would still compile
  // and silently swap their meaning in these rows.
  const Case cases[] = {
      {"nothing asked", {Step::kNone, ok, "READY", "READY"}, {}, false},
      {"cluster gone without a detach", {Step::kNone, ok, "READY", "READY", /*clusterGone=*/true}, {}, true},
      {"flags unavailable", {Step::kFlagsUnavailable, boom, "READY", "READY"},
       {R"(Warning FeatureFlagsUnavailable bad reply {"access_token":"[redacted]"})"}, false},

      {"attach seen reaching READY", {Step::kAttach, ok, "ATTACH_COMPLETE", "READY"}, {attached}, false},
      {"attached, quiet resync", {Step::kAttach, ok, "READY", "READY"}, {}, false},
      {"attached, first sighting after a restart", {Step::kAttach, ok, "", "READY"}, {}, false},
      {"attach step done, not READY yet", {Step::kAttach, ok, "PENDING", "ATTACH_COMPLETE"}, {}, false},
      {"attach under way", {Step::kAttach, retry, "PENDING", "PENDING"}, {}, false},
      {"attach fails", {Step::kAttach, boom, "PENDING", "PENDING"},
       {R"(Warning AttachFailed bad reply {"access_token":"[redacted]"})"}, false},

      {"detach starts", {Step::kDetach, retry, "READY", "DETACHING"}, {detaching}, false},
      {"detach under way", {Step::kDetach, retry, "DETACHING", "DETACHING"}, {}, false},
      {"detach done", {Step::kDetach, ok, "DETACHING", ""}, {detached}, true},
      {"detach fails", {Step::kDetach, boom, "READY", "READY"},
       {R"(Warning DetachFailed bad reply {"access_token":"[redacted]"})"}, false},
      {"record gone after a detach this process saw", {Step::kNotAttached, ok, "DETACHING", ""}, {detached}, true},
      {"never attached", {Step::kNotAttached, ok, "", ""}, {}, true},

      {"forced delete accepted", {Step::kForcedDelete, retry, "READY", "READY"}, {}, false},
      {"forced delete done",
       {Step::kForcedDelete, ok, "READY", ""},
       {"Normal ForcedDelete The Cluster is being deleted: removed it from the management service by force"},
       true},
      {"forced delete fails", {Step::kForcedDelete, boom, "READY", "READY"},
       {R"(Warning ForcedDeleteFailed bad reply {"access_token":"[redacted]"})"}, false},
  };
  for (const auto& c : cases) {
    // The row's name is attached to both expectations below, since a failure inside the loop would
    // otherwise not say which case it belongs to.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lines(c.outcome), c.want);
    EXPECT_EQ(RecordGone(c.outcome), c.recordGone);
  }
}

TEST(OutcomeTest, OnlyTheThreeOperationsAreCounted) {
  EXPECT_EQ(OperationOf(Step::kAttach), "attach");
  EXPECT_EQ(OperationOf(Step::kDetach), "detach");
  EXPECT_EQ(OperationOf(Step::kForcedDelete), "forced_delete");
  // These steps have no operation label; the empty result is how a caller tells them from the
  // three operations above.
  for (Step s : {Step::kNone, Step::kFlagsUnavailable, Step::kNotAttached}) EXPECT_EQ(OperationOf(s), "");
}

// A zero deletion timestamp, in any spelling a writer uses for Go's zero time, is no deletion.
TEST(ClusterRulesTest, DeletionTimestamp) {
  struct Case {
    nlohmann::json metadata;
    bool want;
  };
  // The first row has no timestamp key at all and the second has it empty. The next two spell the
  // zero time with and without fractional seconds, so matching a single literal would not satisfy
  // both.
  const Case cases[] = {
      {{{"name", "c"}}, false},
      {{{"deletionTimestamp", ""}}, false},
      {{{"deletionTimestamp", "0001-01-01T00:00:00Z"}}, false},
      {{{"deletionTimestamp", "0001-01-01T00:00:00.000Z"}}, false},
      {{{"deletionTimestamp", "2026-12-18T10:00:00Z"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata.dump());
    // The helper takes a whole object rather than its metadata, so each row is wrapped under
    // "metadata" first.
    EXPECT_EQ(HasDeletionTimestamp({{"metadata", c.metadata}}), c.want);
  }
}

}  // namespace
}  // namespace clustercontroller
