// Helpers for structured log fields.
#ifndef SERVICE_FRAMEWORK_PKG_CTXLOG_CTXLOG_H_
#define SERVICE_FRAMEWORK_PKG_CTXLOG_CTXLOG_H_

#include <map>
#include <string>
#include <vector>

namespace ctxlog {

// A flat key, value, key, value... list as a map; a key without a value maps to "". A repeated
// key keeps its last value.
std::map<std::string, std::string> LoggingFieldsToMap(const std::vector<std::string>& fields);

}  // namespace ctxlog

#endif  // SERVICE_FRAMEWORK_PKG_CTXLOG_CTXLOG_H_
