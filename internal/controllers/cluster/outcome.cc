#include "internal/controllers/cluster/outcome.h"

#include "internal/controllers/cluster/cluster_events.h"
#include "pkg/apis/event_reasons.h"
#include "platform/base/status.h"
#include "platform/runtime/event_recorder.h"

namespace clustercontroller {
namespace {

constexpr char kReadyPhase[] = "READY";
constexpr char kDetachingPhase[] = "DETACHING";

EventNote Normal(const char* reason, std::string message) {
  return {runtime::kEventTypeNormal, reason, std::move(message)};
}
EventNote Failure(const char* reason, const absl::Status& error) {
  return {runtime::kEventTypeWarning, reason, RedactSecrets(base::Message(error))};
}

}  // namespace

std::string_view OperationOf(Outcome::Step step) {
  switch (step) {
    case Outcome::Step::kForcedDelete:
      return "forced_delete";
    case Outcome::Step::kDetach:
      return "detach";
    case Outcome::Step::kAttach:
      return "attach";
    default:
      return "";
  }
}

bool RecordGone(const Outcome& o) {
  if (o.clusterGone || o.step == Outcome::Step::kNotAttached) return true;
  return (o.step == Outcome::Step::kForcedDelete || o.step == Outcome::Step::kDetach) && o.result.ok();
}

std::vector<EventNote> EventsFor(const Outcome& o) {
  const bool done = o.result.ok();
  const bool underWay = base::IsRetry(o.result);
  switch (o.step) {
    case Outcome::Step::kNone:
      return {};
    case Outcome::Step::kFlagsUnavailable:
      return {Failure(apis::kReasonFeatureFlagsUnavailable, o.result)};
    case Outcome::Step::kForcedDelete:
      // The service accepting the forced delete is reported as "need to retry": the designed
      // first half of every forced delete, not a failure. The pass that finds the record gone
      // records ForcedDelete.
      if (done) {
        return {Normal(apis::kReasonForcedDelete, "The Cluster is being deleted: removed it from the management service by force")};
      }
      if (underWay) return {};
      return {Failure(apis::kReasonForcedDeleteFailed, o.result)};
    case Outcome::Step::kNotAttached:
      // The record this process saw last is gone: the agent finished the detach.
      if (!o.phaseBefore.empty()) return {Normal(apis::kReasonDetached, "Detached from the management service")};
      return {};
    case Outcome::Step::kDetach:
      if (done) return {Normal(apis::kReasonDetached, "Detached from the management service")};
      if (underWay) {
        if (o.phaseBefore == kDetachingPhase) return {};
        return {Normal(apis::kReasonDetaching,
                       "The cluster is not eligible for auto attach: detaching it from the management service")};
      }
      return {Failure(apis::kReasonDetachFailed, o.result)};
    case Outcome::Step::kAttach:
      // Seen moving to READY by this process: a restart does not announce every attached cluster
      // again.
      if (done) {
        if (!o.phaseBefore.empty() && o.phaseBefore != kReadyPhase && o.phaseAfter == kReadyPhase) {
          return {Normal(apis::kReasonAttached, "Attached to the management service: its agent reports READY")};
        }
        return {};
      }
      if (underWay) return {};
      return {Failure(apis::kReasonAttachFailed, o.result)};
  }
  return {};
}

}  // namespace clustercontroller
