/*
 * Folds a flat field list into a map, two entries per step, with later pairs overwriting earlier
 * ones.
 */
#include "service-framework/pkg/ctxlog/ctxlog.h"

namespace ctxlog {

std::map<std::string, std::string> LoggingFieldsToMap(const std::vector<std::string>& fields) {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < fields.size(); i += 2) out[fields[i]] = i + 1 < fields.size() ? fields[i + 1] : "";
  return out;
}

}  // namespace ctxlog
