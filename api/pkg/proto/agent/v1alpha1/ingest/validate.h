// Validate / ValidateAll for the ingest protocol messages, shaped like the checks a
// protoc-gen-validate style generator emits for messages without field rules: nothing is checked
// on scalar fields, and each embedded message is checked with its own validator. A failure of an
// embedded check reads
//   "invalid Event.ResourceType: embedded message failed validation | caused by: <cause>".
// Validate stops at the first problem; ValidateAll collects every problem (texts joined by "; ").
//
// An unset embedded message is not checked (a generated validator accepts a null message).
// Timestamp and GroupVersionResource carry no rules of their own, so their checks accept
// everything unless a test installs its own with ScopedEmbeddedChecks.
//
// Thread safety: every function may run on any thread; ScopedEmbeddedChecks is for tests and
// swaps the checks for the whole process while it lives.
#ifndef API_PKG_PROTO_AGENT_V1ALPHA1_INGEST_VALIDATE_H_
#define API_PKG_PROTO_AGENT_V1ALPHA1_INGEST_VALIDATE_H_

#include <functional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "agent/v1alpha1/ingest/ingest.pb.h"

namespace kelmar::agent::v1alpha1::ingest {

using GroupVersionResource = ::k8s::io::apimachinery::pkg::apis::meta::v1::GroupVersionResource;
using Timestamp = ::google::protobuf::Timestamp;

// One failed check: the message and field it concerns, why, and what caused it.
struct ValidationError {
  std::string message;  // "Event", "PutEventsRequest"
  std::string field;    // Go-style field name: "ResourceType", "IngestReceivedTime", "Event"
  std::string reason;
  bool key = false;     // the problem is with a map key rather than its value
  absl::Status cause;   // OK when there is none

  // "invalid [key for ]<message>.<field>: <reason>[ | caused by: <cause>]"
  std::string Error() const;
  // A plain error (code Unknown, as errors that are not status errors are) with Error() as text.
  absl::Status ToStatus() const;
};

// Everything ValidateAll found, in field order.
class MultiError {
 public:
  MultiError() = default;
  explicit MultiError(std::vector<ValidationError> errors) : errors_(std::move(errors)) {}
  bool ok() const { return errors_.empty(); }
  const std::vector<ValidationError>& AllErrors() const { return errors_; }
  // The texts of all errors joined by "; ".
  std::string Error() const;
  // OK when nothing failed; else a plain error with Error() as text.
  absl::Status ToStatus() const;

 private:
  std::vector<ValidationError> errors_;
};

absl::Status Validate(const Event& m);
MultiError ValidateAll(const Event& m);
absl::Status Validate(const PutEventsRequest& m);
MultiError ValidateAll(const PutEventsRequest& m);
absl::Status Validate(const PutEventsResponse& m);
MultiError ValidateAll(const PutEventsResponse& m);
// The embedded messages' own checks (no rules: OK unless a test replaced them).
absl::Status Validate(const GroupVersionResource& m);
absl::Status ValidateAll(const GroupVersionResource& m);
absl::Status Validate(const Timestamp& m);
absl::Status ValidateAll(const Timestamp& m);

// Replaces the checks of the embedded messages while it lives (the previous ones come back on
// destruction). `all` tells whether the caller collects every problem. An empty function keeps
// the default (accept everything).
class ScopedEmbeddedChecks {
 public:
  using GvrCheck = std::function<absl::Status(const GroupVersionResource&, bool all)>;
  using TimestampCheck = std::function<absl::Status(const Timestamp&, bool all)>;
  ScopedEmbeddedChecks(GvrCheck gvr, TimestampCheck timestamp);
  ~ScopedEmbeddedChecks();
  ScopedEmbeddedChecks(const ScopedEmbeddedChecks&) = delete;
  ScopedEmbeddedChecks& operator=(const ScopedEmbeddedChecks&) = delete;

 private:
  GvrCheck prev_gvr_;
  TimestampCheck prev_timestamp_;
};

}  // namespace kelmar::agent::v1alpha1::ingest

#endif  // API_PKG_PROTO_AGENT_V1ALPHA1_INGEST_VALIDATE_H_
