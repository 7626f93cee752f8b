/*
 * Walks the embedded messages of the ingest protocol and turns each failed check into a
 * ValidationError. The public overloads differ only in the flag they give Walk: the same Check
 * function stops at its first problem for Validate and runs through every field for ValidateAll.
 * Checks for the resource type and timestamps come from one process-wide, mutex-guarded pair of
 * functions, which ScopedEmbeddedChecks swaps in and out. An empty function there counts as a
 * pass. A request hands its event to the event's own validator and keeps the outcome as a single
 * cause.
 */
#include "api/pkg/proto/agent/v1alpha1/ingest/validate.h"

#include <utility>

#include <fmt/format.h>

#include "platform/base/mutex.h"
#include "platform/base/status.h"

namespace kelmar::agent::v1alpha1::ingest {
namespace {

constexpr char kEmbeddedFailed[] = "embedded message failed validation";

struct EmbeddedChecks {
  base::Mutex mu;
  ScopedEmbeddedChecks::GvrCheck gvr ABSL_GUARDED_BY(mu);
  ScopedEmbeddedChecks::TimestampCheck timestamp ABSL_GUARDED_BY(mu);
};

// Allocated on first use and never deleted, so the mutex and functions stay usable even while
// other statics are being destroyed at exit.
EmbeddedChecks& Checks() {
  static auto* checks = new EmbeddedChecks();
  return *checks;
}

// Copies the function under the reader lock and calls it after release. A slow check therefore
// holds up no swap, and a swap during the call cannot destroy the function being run.
absl::Status CheckGvr(const GroupVersionResource& m, bool all) {
  ScopedEmbeddedChecks::GvrCheck fn;
  {
    base::ReaderMutexLock l(&Checks().mu);
    fn = Checks().gvr;
  }
  return fn ? fn(m, all) : absl::OkStatus();
}

absl::Status CheckTimestamp(const Timestamp& m, bool all) {
  ScopedEmbeddedChecks::TimestampCheck fn;
  {
    base::ReaderMutexLock l(&Checks().mu);
    fn = Checks().timestamp;
  }
  return fn ? fn(m, all) : absl::OkStatus();
}

// Runs the checks of one message. In "first" mode the first problem ends the walk.
class Walk {
 public:
  Walk(const char* message, bool all) : message_(message), all_(all) {}

  // Records a failed embedded check. Returns false when the walk must stop.
  bool Embedded(const char* field, const absl::Status& cause) {
    if (cause.ok()) return true;
    errors_.push_back(ValidationError{message_, field, kEmbeddedFailed, false, cause});
    // False in first mode, so the caller returns at once; true in all mode, so it goes on to the
    // next field.
    return all_;
  }

  bool all() const { return all_; }
  absl::Status First() const { return errors_.empty() ? absl::OkStatus() : errors_.front().ToStatus(); }
  // Moves the errors out, so it is called once, as the last use of the walk.
  MultiError Collected() { return MultiError(std::move(errors_)); }

 private:
  // Kept as a bare pointer, so the text must outlive the walk; the callers pass string literals.
  const char* message_;
  const bool all_;
  std::vector<ValidationError> errors_;
};

void CheckEvent(const Event& m, Walk& w) {
  // No rules for cluster_id, event_type, object_json or cluster_uid.
  if (m.has_resource_type() && !w.Embedded("ResourceType", CheckGvr(m.resource_type(), w.all()))) return;
  if (m.has_ingest_received_time() &&
      !w.Embedded("IngestReceivedTime", CheckTimestamp(m.ingest_received_time(), w.all()))) {
    return;
  }
  if (m.has_watch_received_time() &&
      !w.Embedded("WatchReceivedTime", CheckTimestamp(m.watch_received_time(), w.all()))) {
    return;
  }
  // The result is dropped because no field follows that a stop could skip.
  if (m.has_agent_sent_time()) w.Embedded("AgentSentTime", CheckTimestamp(m.agent_sent_time(), w.all()));
}

void CheckPutEventsRequest(const PutEventsRequest& m, Walk& w) {
  if (!m.has_event()) return;
  // The event is validated in the caller's mode. In all mode its errors are flattened into one
  // status, so three bad fields still give the request one error.
  absl::Status cause = w.all() ? ValidateAll(m.event()).ToStatus() : Validate(m.event());
  w.Embedded("Event", cause);
}

}  // namespace

std::string ValidationError::Error() const {
  std::string caused = cause.ok() ? "" : fmt::format(" | caused by: {}", cause);
  return fmt::format("invalid {}{}.{}: {}{}", key ? "key for " : "", message, field, reason, caused);
}

absl::Status ValidationError::ToStatus() const { return base::Error(Error()); }

std::string MultiError::Error() const {
  std::vector<std::string> texts;
  texts.reserve(errors_.size());
  for (const auto& e : errors_) texts.push_back(e.Error());
  return fmt::format("{}", fmt::join(texts, "; "));
}

absl::Status MultiError::ToStatus() const { return ok() ? absl::OkStatus() : base::Error(Error()); }

absl::Status Validate(const Event& m) {
  Walk w("Event", false);
  CheckEvent(m, w);
  return w.First();
}

MultiError ValidateAll(const Event& m) {
  Walk w("Event", true);
  CheckEvent(m, w);
  return w.Collected();
}

absl::Status Validate(const PutEventsRequest& m) {
  Walk w("PutEventsRequest", false);
  CheckPutEventsRequest(m, w);
  return w.First();
}

MultiError ValidateAll(const PutEventsRequest& m) {
  Walk w("PutEventsRequest", true);
  CheckPutEventsRequest(m, w);
  return w.Collected();
}

absl::Status Validate(const PutEventsResponse&) { return absl::OkStatus(); }
MultiError ValidateAll(const PutEventsResponse&) { return MultiError(); }

absl::Status Validate(const GroupVersionResource& m) { return CheckGvr(m, false); }
absl::Status ValidateAll(const GroupVersionResource& m) { return CheckGvr(m, true); }
absl::Status Validate(const Timestamp& m) { return CheckTimestamp(m, false); }
absl::Status ValidateAll(const Timestamp& m) { return CheckTimestamp(m, true); }

ScopedEmbeddedChecks::ScopedEmbeddedChecks(GvrCheck gvr, TimestampCheck timestamp) {
  // Both functions are swapped under one lock hold, so two scopes being built at once cannot
  // interleave and save a mixed pair.
  base::MutexLock l(&Checks().mu);
  prev_gvr_ = std::exchange(Checks().gvr, std::move(gvr));
  prev_timestamp_ = std::exchange(Checks().timestamp, std::move(timestamp));
}

// Puts back what this scope saved, so nested scopes must end in reverse order of creation.
ScopedEmbeddedChecks::~ScopedEmbeddedChecks() {
  base::MutexLock l(&Checks().mu);
  Checks().gvr = std::move(prev_gvr_);
  Checks().timestamp = std::move(prev_timestamp_);
}

}  // namespace kelmar::agent::v1alpha1::ingest
