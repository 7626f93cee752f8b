// Kubernetes API errors (a status with reason and HTTP code) and the Status body that carries one.
//
// Thread safety: pure functions.
#ifndef SIM_APISERVER_ERRORS_H_
#define SIM_APISERVER_ERRORS_H_

#include <string>

#include <nlohmann/json.hpp>

#include "absl/status/status.h"
#include "sim/apiserver/resources.h"

namespace sim::apiserver {

using json = nlohmann::json;

absl::Status ApiError(int code, std::string reason, std::string message);

absl::Status NotFound(const ResourceInfo& ri, const std::string& name);

absl::Status AlreadyExists(const ResourceInfo& ri, const std::string& name);

absl::Status Conflict(const ResourceInfo& ri, const std::string& name, std::string_view why);

absl::Status Invalid(const ResourceInfo& ri, const std::string& name, std::string_view detail);

absl::Status BadRequest(std::string message);

absl::Status MethodNotAllowed();

std::string ReasonForCode(int code);

json StatusJson(const absl::Status& s, const std::string& name = "", const ResourceInfo* ri = nullptr);

}  // namespace sim::apiserver

#endif  // SIM_APISERVER_ERRORS_H_
