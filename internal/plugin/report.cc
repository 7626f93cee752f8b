#include "internal/plugin/report.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/controllers/config/config.h"
#include "pkg/clients/clusterservice/model.h"
#include "platform/base/status.h"
#include "platform/base/utf8.h"
#include "platform/kube/object.h"
#include "platform/kube/yaml.h"

namespace plugin {
namespace {

using ordered_json = nlohmann::ordered_json;

// kubectl's way of writing an age: seconds under two minutes, minutes under three hours, hours
// under two days, days after.
std::string Age(const std::string& rfc3339, std::chrono::system_clock::time_point now) {
  auto t = clusterservice::ParseTime(rfc3339);
  if (!t.ok() || t->IsZero()) return "<unknown>";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *t->value).count();
  if (secs < 0) secs = 0;
  if (secs < 120) return fmt::format("{}s", secs);
  if (secs < 3 * 3600) return fmt::format("{}m", secs / 60);
  if (secs < 48 * 3600) return fmt::format("{}h", secs / 3600);
  return fmt::format("{}d", secs / 86400);
}

// Text as a terminal may show it: Event messages, names and the Lease holder are written by
// whoever may write those objects, and an escape sequence in them must not reach the reader's
// terminal. Line breaks and tabs become spaces; every other C0 or C1 control character and DEL
// becomes '?'.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == '\t') {
      out += ' ';
    } else if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += '?';  // U+0080..U+009F, CSI among them
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Cut to at most `max` bytes on a character boundary, with "..." when cut.
std::string Cut(std::string text, size_t max) {
  if (max == 0 || text.size() <= max) return text;
  if (max <= 3) return std::string(max, '.');
  size_t end = max - 3;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

// Columns separated by three spaces, as kubectl prints them; the last column is never padded.
std::string Table(std::vector<std::vector<std::string>> rows, size_t width) {
  if (rows.empty()) return "";
  for (auto& r : rows) {
    for (auto& cell : r) cell = Printable(cell);
  }
  std::vector<size_t> w(rows[0].size(), 0);
  for (const auto& r : rows) {
    for (size_t i = 0; i + 1 < r.size(); ++i) w[i] = std::max(w[i], r[i].size());
  }
  size_t before_last = 0;
  for (size_t i = 0; i + 1 < w.size(); ++i) before_last += w[i] + 3;
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      if (i + 1 < r.size()) {
        line += r[i] + std::string(w[i] - r[i].size() + 3, ' ');
      } else {
        // The width, when known, cuts the last column.
        line += Cut(r[i], width > before_last + 10 ? width - before_last : 0);
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string Render(const ordered_json& doc, Format format) {
  if (format == Format::kYaml) return kube::JsonToYaml(doc);
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string Configuration(const std::optional<nlohmann::json>& configMap,
                          std::optional<autoattachctx::AutoAttachFilter>* filter) {
  if (!configMap) return "incomplete: no ConfigMap";
  auto f = FilterOf(*configMap);
  if (!f.ok()) return "incomplete: " + std::string(base::Message(f.status()));
  *filter = std::move(*f);
  return "complete";
}

const char* ChangeName(Change c) {
  switch (c) {
    case Change::kAttach:
      return "attach";
    case Change::kDetach:
      return "detach";
    case Change::kUnchanged:
      break;
  }
  return "unchanged";
}

ordered_json EligibilityJson(const Eligibility& e) {
  ordered_json j = {{"eligible", e.eligible}};
  if (!e.eligible) j["why"] = e.why;
  return j;
}

}  // namespace

absl::StatusOr<Format> ParseFormat(const std::string& text) {
  if (text.empty() || text == "table" || text == "wide") return Format::kTable;
  if (text == "json") return Format::kJson;
  if (text == "yaml") return Format::kYaml;
  return base::Errorf("unable to match a printer suitable for the output format \"{}\", allowed formats are: json,table,yaml",
                      text);
}

StatusReport BuildStatus(const Fleet& fleet) {
  StatusReport report;
  report.lease = fleet.lease;
  std::optional<autoattachctx::AutoAttachFilter> filter;
  report.configuration = Configuration(fleet.configMap, &filter);
  for (const ClusterFacts& c : fleet.clusters) {
    StatusRow row{c, {}, std::nullopt, std::nullopt};
    auto ns = fleet.namespaces.find(c.namespace_);
    row.eligibility = Judge(c, ns == fleet.namespaces.end() ? nullptr : &ns->second, filter ? &*filter : nullptr);
    if (auto e = fleet.events.find({c.namespace_, c.name}); e != fleet.events.end()) row.event = e->second;
    report.rows.push_back(std::move(row));
  }
  return report;
}

std::string RenderStatus(const StatusReport& report, Format format, std::chrono::system_clock::time_point now,
                         size_t width) {
  const bool service = report.serviceError.has_value() && report.serviceError->empty();
  if (format != Format::kTable) {
    ordered_json doc = {{"configuration", report.configuration}};
    if (report.serviceError && !report.serviceError->empty()) doc["serviceError"] = *report.serviceError;
    if (report.lease) {
      doc["lease"] = {{"holder", report.lease->holder}, {"renewTime", report.lease->renewTime}};
    } else {
      doc["lease"] = nullptr;
    }
    doc["clusters"] = ordered_json::array();
    for (const auto& r : report.rows) {
      ordered_json c = {{"namespace", r.cluster.namespace_}, {"name", r.cluster.name}, {"ready", r.cluster.ready}};
      c.update(EligibilityJson(r.eligibility));
      if (r.event) {
        c["lastEvent"] = {{"type", r.event->type}, {"reason", r.event->reason}, {"message", r.event->message},
                          {"time", r.event->time}};
      }
      if (r.service) {
        c["service"] = {{"phase", r.service->phase}, {"health", r.service->health}};
        if (!r.service->error.empty()) c["service"]["error"] = r.service->error;
      }
      doc["clusters"].push_back(std::move(c));
    }
    return Render(doc, format);
  }
  std::string out;
  if (report.lease && !report.lease->holder.empty()) {
    out += fmt::format("Lease holder: {} (renewed {} ago)\n", Printable(report.lease->holder),
                       Age(report.lease->renewTime, now));
  } else {
    out += "Lease holder: none (no replica holds the lease)\n";
  }
  out += "Configuration: " + Printable(report.configuration) + "\n";
  if (report.serviceError && !report.serviceError->empty()) {
    out += "Service records: not shown: " + Printable(*report.serviceError) + "\n";
  }
  if (report.rows.empty()) return out + "No Clusters found.\n";
  out += "\n";
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> header = {"NAMESPACE", "NAME", "READY", "ELIGIBLE"};
  if (service) header.insert(header.end(), {"PHASE", "HEALTH"});
  header.insert(header.end(), {"LAST EVENT", "AGE", "MESSAGE"});
  rows.push_back(header);
  for (const auto& r : report.rows) {
    std::vector<std::string> row = {r.cluster.namespace_, r.cluster.name, r.cluster.ready ? "True" : "False",
                                    r.eligibility.eligible ? "yes" : "no (" + r.eligibility.why + ")"};
    if (service) {
      if (r.service && r.service->error.empty()) {
        row.push_back(r.service->phase.empty() ? "<none>" : r.service->phase);
        row.push_back(r.service->health.empty() ? "<none>" : r.service->health);
      } else {
        row.push_back(r.service ? "<error>" : "");
        row.push_back("");
      }
    }
    if (r.event) {
      row.insert(row.end(), {r.event->reason, Age(r.event->time, now), r.event->message});
    } else {
      row.insert(row.end(), {"<none>", "", ""});
    }
    rows.push_back(std::move(row));
  }
  return out + Table(rows, width);
}

absl::StatusOr<PlanReport> BuildPlan(const Fleet& fleet, const nlohmann::json& configMap,
                                     const std::string& controllerNamespace) {
  if (!configMap.is_object() || configMap.value("kind", "") != "ConfigMap" || configMap.value("apiVersion", "") != "v1") {
    return base::Error("the manifest is not a v1 ConfigMap");
  }
  const std::string name = kube::GetName(configMap);
  if (name != configcontroller::kConfigMapName) {
    return base::Errorf("the ConfigMap is named \"{}\"; the controller reads \"{}\"", name,
                        configcontroller::kConfigMapName);
  }
  const std::string ns = kube::GetNamespace(configMap);
  if (!ns.empty() && ns != controllerNamespace) {
    return base::Errorf("the ConfigMap is in namespace \"{}\"; the controller reads namespace \"{}\"", ns,
                        controllerNamespace);
  }
  ASSIGN_OR_RETURN(autoattachctx::AutoAttachFilter after, FilterOf(configMap));

  PlanReport plan;
  std::optional<autoattachctx::AutoAttachFilter> before;
  plan.configurationNow = Configuration(fleet.configMap, &before);
  for (const ClusterFacts& c : fleet.clusters) {
    auto it = fleet.namespaces.find(c.namespace_);
    const NamespaceFacts* facts = it == fleet.namespaces.end() ? nullptr : &it->second;
    PlanRow row{c, Judge(c, facts, before ? &*before : nullptr), Judge(c, facts, &after), Change::kUnchanged};
    if (row.now.eligible && !row.after.eligible) {
      row.change = Change::kDetach;
      ++plan.detach;
    } else if (!row.now.eligible && row.after.eligible) {
      row.change = Change::kAttach;
      ++plan.attach;
    }
    plan.rows.push_back(std::move(row));
  }
  return plan;
}

std::string PlanSummary(const PlanReport& plan) {
  auto names = [&](Change which) {
    std::string out;
    for (const auto& r : plan.rows) {
      if (r.change != which) continue;
      if (!out.empty()) out += ", ";
      out += r.cluster.namespace_ + "/" + r.cluster.name;
    }
    return out;
  };
  auto count = [](size_t n) { return fmt::format("{} cluster{}", n, n == 1 ? "" : "s"); };
  std::string out;
  if (plan.detach > 0) out += fmt::format("{} would be detached: {}\n", count(plan.detach), names(Change::kDetach));
  if (plan.attach > 0) out += fmt::format("{} would be attached: {}\n", count(plan.attach), names(Change::kAttach));
  if (out.empty()) out = "No cluster would change.\n";
  return out;
}

int PlanExitCode(const PlanReport& plan) { return plan.attach + plan.detach > 0 ? 2 : 0; }

std::string RenderPlan(const PlanReport& plan, Format format) {
  if (format != Format::kTable) {
    ordered_json doc = {{"configurationNow", plan.configurationNow}, {"attach", plan.attach}, {"detach", plan.detach}};
    doc["clusters"] = ordered_json::array();
    for (const auto& r : plan.rows) {
      doc["clusters"].push_back({{"namespace", r.cluster.namespace_},
                                 {"name", r.cluster.name},
                                 {"change", ChangeName(r.change)},
                                 {"now", EligibilityJson(r.now)},
                                 {"after", EligibilityJson(r.after)}});
    }
    doc["summary"] = PlanSummary(plan).substr(0, PlanSummary(plan).size() - 1);
    return Render(doc, format);
  }
  std::string out = "Configuration now: " + Printable(plan.configurationNow) + "\n\n";
  std::vector<std::vector<std::string>> rows = {{"NAMESPACE", "NAME", "NOW", "AFTER", "CHANGE"}};
  auto cell = [](const Eligibility& e) { return e.eligible ? std::string("eligible") : "not eligible (" + e.why + ")"; };
  for (const auto& r : plan.rows) {
    const char* change = r.change == Change::kDetach   ? "would detach gracefully"
                         : r.change == Change::kAttach ? "would attach"
                                                       : "unchanged";
    rows.push_back({r.cluster.namespace_, r.cluster.name, cell(r.now), cell(r.after), change});
  }
  if (!plan.rows.empty()) out += Table(rows, 0) + "\n";
  return out + PlanSummary(plan);
}

}  // namespace plugin
