// Tables for kubectl's human-readable output (Accept: application/json;as=Table).
//
// Thread safety: pure functions.
#ifndef SIM_APISERVER_TABLE_H_
#define SIM_APISERVER_TABLE_H_

#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/apiserver/resources.h"

namespace sim::apiserver {

using json = nlohmann::json;

// The age of an RFC 3339 timestamp at `now` as kubectl prints it ("45s", "5m3s", "3h", "2d");
// "<unknown>" when it does not parse.
std::string HumanAge(const std::string& timestamp, std::time_t now = std::time(nullptr));

json TableColumns(const ResourceInfo& ri);

// A row: the name (and a namespace's phase) and the age; "object" is the object itself for
// includeObject=Object, nothing for None, else its metadata as PartialObjectMetadata.
json TableRow(const ResourceInfo& ri, const json& obj, const std::string& include);

}  // namespace sim::apiserver

#endif  // SIM_APISERVER_TABLE_H_
