// What one reconcile of a Cluster did, as a value: the step it took, how that went, and the phase
// of the cluster's record before and after. The reconciler decides and acts; metrics and Events
// are derived from the outcome afterwards, at the edge, so the choice of an Event is a pure
// function that a table can test.
#ifndef INTERNAL_CONTROLLERS_CLUSTER_OUTCOME_H_
#define INTERNAL_CONTROLLERS_CLUSTER_OUTCOME_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace clustercontroller {

struct Outcome {
  enum class Step {
    kNone,              // nothing was asked of the service (not ready, no labels, gone, ...)
    kFlagsUnavailable,  // the feature flags could not be read: nothing else was done
    kForcedDelete,      // the Cluster is being deleted: its record removed by force
    kNotAttached,       // not eligible and the service has no record: nothing to detach
    kDetach,            // not eligible: detached gracefully
    kAttach,            // eligible: the next attach step
  };
  Step step = Step::kNone;
  // The step's result (for kFlagsUnavailable, the flag fetch's error). base::IsRetry: under way.
  absl::Status result;
  // The record phase this process saw for the cluster before the pass and after it ("": none).
  std::string phaseBefore;
  std::string phaseAfter;
  // The Cluster object is gone from the cache (deleted without a detach, or after one).
  bool clusterGone = false;
};

// The operation label of a step for the operations counter ("" for steps that are not one).
std::string_view OperationOf(Outcome::Step step);

// The record is gone from the service after this outcome (the last-seen phase is to be dropped).
bool RecordGone(const Outcome& outcome);

struct EventNote {
  std::string type;  // runtime::kEventTypeNormal or kEventTypeWarning
  std::string reason;
  std::string message;
};

// The Events an outcome is worth: changes and failures, never a pass that changed nothing.
// Error texts are redacted of token-like values.
std::vector<EventNote> EventsFor(const Outcome& outcome);

}  // namespace clustercontroller

#endif  // INTERNAL_CONTROLLERS_CLUSTER_OUTCOME_H_
