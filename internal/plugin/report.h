// The plugin's two reports, built from a Fleet as values and rendered as a kubectl-style table,
// JSON or YAML. Time comes in as `now`; nothing here reads a clock or the network.
#ifndef INTERNAL_PLUGIN_REPORT_H_
#define INTERNAL_PLUGIN_REPORT_H_

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/status/statusor.h"
#include "internal/plugin/fleet.h"

namespace plugin {

enum class Format { kTable, kJson, kYaml };
absl::StatusOr<Format> ParseFormat(const std::string& text);

// ---- status ----

struct ServiceView {
  std::string phase;   // the record's phase ("" none)
  std::string health;  // its health ("" none)
  std::string error;   // why it could not be read
};

struct StatusRow {
  ClusterFacts cluster;
  Eligibility eligibility;
  std::optional<LatestEvent> event;
  std::optional<ServiceView> service;
};

struct StatusReport {
  std::optional<LeaseFacts> lease;
  std::string configuration;  // "complete", or what the configuration pass would fail with
  // Whether the service's records were asked for (--service) and, when they could not be read at
  // all, why ("" read).
  std::optional<std::string> serviceError;
  std::vector<StatusRow> rows;
};

StatusReport BuildStatus(const Fleet& fleet);
// `width`: the terminal's columns; the message column is cut to fit (0: never cut).
std::string RenderStatus(const StatusReport& report, Format format, std::chrono::system_clock::time_point now,
                         size_t width);

// ---- plan ----

enum class Change { kUnchanged, kAttach, kDetach };

struct PlanRow {
  ClusterFacts cluster;
  Eligibility now;
  Eligibility after;
  Change change = Change::kUnchanged;
};

struct PlanReport {
  std::string configurationNow;  // "complete" or why the ConfigMap in the cluster fails
  std::vector<PlanRow> rows;
  size_t attach = 0;
  size_t detach = 0;
};

// Checks `configMap` (a ConfigMap manifest, as the user would apply it) exactly as the
// configuration pass would, and compares every Cluster's eligibility under the ConfigMap in the
// cluster and under this one. An error: the manifest is not the controller's ConfigMap, or the
// pass would refuse it.
absl::StatusOr<PlanReport> BuildPlan(const Fleet& fleet, const nlohmann::json& configMap,
                                     const std::string& controllerNamespace);
std::string RenderPlan(const PlanReport& plan, Format format);
// The one-line summary: "2 clusters would be detached: team-a/web, team-a/db" and the like.
std::string PlanSummary(const PlanReport& plan);
// As diff tools do: 0 when nothing would change, 2 when something would.
int PlanExitCode(const PlanReport& plan);

}  // namespace plugin

#endif  // INTERNAL_PLUGIN_REPORT_H_
