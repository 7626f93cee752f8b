// The management service's cluster record and its JSON form.
//
// Encoding writes every field of these records (empty strings as "", absent records as null, a
// zero time as "0001-01-01T00:00:00Z"); the embedded Kubernetes type and object metadata keep
// Kubernetes' own rules (their empty keys are left out). Decoding ignores unknown keys and
// leaves missing ones empty.
#ifndef PKG_CLIENTS_CLUSTERSERVICE_MODEL_H_
#define PKG_CLIENTS_CLUSTERSERVICE_MODEL_H_

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace clusterservice {

// A point in time; nullopt is the zero time (year 1), which Go writes as 0001-01-01T00:00:00Z.
struct Time {
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> value;
  bool IsZero() const { return !value.has_value(); }
  bool operator==(const Time&) const = default;
  static Time Now() { return Time{std::chrono::system_clock::now()}; }
};

// RFC 3339 with the shortest fraction (Go's RFC3339Nano), UTC written as "Z".
std::string FormatTime(const Time& t);
// Any RFC 3339 time (years 0000-9999, any fraction, "Z" or an offset). The zero instant in any
// spelling is the zero Time; an instant outside what a nanosecond clock holds (before 1677-09-21
// or after 2262-04-11) is held at that clock's nearest end, so it still compares as long ago or
// far ahead: the first whole second it holds (1677-09-21T00:12:44Z) or its last instant.
// FormatTime of a parsed time parses back to the same time.
absl::StatusOr<Time> ParseTime(std::string_view text);

struct Condition {
  std::string type;
  std::string status;
  int64_t observed_generation = 0;
  Time last_transition_time;
  std::string reason;
  std::string message;
  bool operator==(const Condition&) const = default;
};

struct Type {
  std::string kind;         // Kubernetes TypeMeta (left out when empty)
  std::string api_version;  // Kubernetes TypeMeta (left out when empty)
  std::string package;
  bool operator==(const Type&) const = default;
};

struct FullName {
  std::string name;
  std::string org_id;
  std::string supervisor_namespace;
  bool operator==(const FullName&) const = default;
};

struct Meta {
  std::string description;
  // Kubernetes ObjectMeta as Kubernetes encodes it ("name", "uid", "labels", ...); empty keys
  // are left out.
  nlohmann::json object_meta = nlohmann::json::object();
  Time update_time;
  std::string Uid() const;
  bool operator==(const Meta&) const = default;
};

struct Spec {
  std::string project_id;
  std::string proxy_name;
  bool operator==(const Spec&) const = default;
};

struct HealthDetails {
  std::string message;
  Time timestamp;
  bool operator==(const HealthDetails&) const = default;
};

struct Status {
  std::map<std::string, Condition> conditions;
  std::string installer_link;
  std::string phase;
  std::string health;
  std::optional<HealthDetails> health_details;
  bool operator==(const Status&) const = default;
};

struct Cluster {
  std::optional<Type> type;
  std::optional<FullName> full_name;  // required
  std::optional<Meta> meta;
  std::optional<Spec> spec;            // required
  std::optional<Status> status;

  // The status phase, or "" without a status.
  std::string GetPhase() const;
  // The required rules: FullName and its Name, Spec and its ProjectID. One line per failure:
  // "Key: 'Cluster.Spec.ProjectID' Error:Field validation for 'ProjectID' failed on the 'required' tag".
  absl::Status ValidatePayload() const;
  bool operator==(const Cluster&) const = default;
};

struct ClusterRequest {
  std::optional<Cluster> cluster;
};
struct ClusterResponse {
  std::optional<Cluster> cluster;
};

nlohmann::ordered_json ToJson(const Cluster& c);
nlohmann::ordered_json ToJson(const ClusterRequest& r);
// Decoding errors read like the JSON library's ("json: cannot unmarshal ...").
absl::StatusOr<Cluster> ClusterFromJson(const nlohmann::json& j);
// A null document is a response without a cluster.
absl::StatusOr<ClusterResponse> ClusterResponseFromJson(const nlohmann::json& j);

}  // namespace clusterservice

#endif  // PKG_CLIENTS_CLUSTERSERVICE_MODEL_H_
