/*
 * Builds the column definitions and rows of a Kubernetes Table response. TableColumns and TableRow
 * each test for the Namespace kind, and their cells must agree in number and order because a cell
 * is tied to its column only by position. TableRow gets its last cell from HumanAge.
 */
#include "sim/apiserver/table.h"

#include <fmt/format.h>

namespace sim::apiserver {

std::string HumanAge(const std::string& timestamp, std::time_t now) {
  std::tm tm{};
  if (strptime(timestamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr) return "<unknown>";
  // timegm reads the fields as UTC, matching the literal Z in the format; mktime would shift the
  // age by the local zone.
  long s = static_cast<long>(now - timegm(&tm));
  if (s < 0) s = 0;
  if (s < 120) return fmt::format("{}s", s);
  // Integer division drops the remainder, and units get coarser with age: 125 s gives "2m5s",
  // 11000 s is 183 minutes and gives "3h3m", and 50 hours gives "2d".
  long m = s / 60;
  if (m < 10) return fmt::format("{}m{}s", m, s % 60);
  if (m < 180) return fmt::format("{}m", m);
  long h = m / 60;
  if (h < 8) return fmt::format("{}h{}m", h, m % 60);
  if (h < 48) return fmt::format("{}h", h);
  return fmt::format("{}d", h / 24);
}

json TableColumns(const ResourceInfo& ri) {
  json cols = json::array();
  cols.push_back({{"name", "Name"}, {"type", "string"}, {"format", "name"}, {"description", "Name of the object."}, {"priority", 0}});
  if (ri.kind == "Namespace") {
    cols.push_back({{"name", "Status"}, {"type", "string"}, {"format", ""}, {"description", "Phase of the namespace."}, {"priority", 0}});
  }
  cols.push_back({{"name", "Age"}, {"type", "string"}, {"format", ""}, {"description", "Time since creation."}, {"priority", 0}});
  return cols;
}

json TableRow(const ResourceInfo& ri, const json& obj, const std::string& include) {
  const json& md = obj.value("metadata", json::object());
  json cells = json::array({md.value("name", "")});
  if (ri.kind == "Namespace") cells.push_back(obj.value("status", json::object()).value("phase", ""));
  // A missing creationTimestamp fails to parse and so shows as "<unknown>".
  cells.push_back(HumanAge(md.value("creationTimestamp", "")));
  json row = {{"cells", cells}};
  if (include == "Object") {
    row["object"] = obj;
  } else if (include != "None") {
    row["object"] = {{"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", md}};
  }
  return row;
}

}  // namespace sim::apiserver
