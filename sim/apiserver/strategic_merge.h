// Strategic merge patch, approximated: a JSON merge patch in which "$"-directives are honoured
// where they matter for `kubectl apply` ("$patch": replace/delete, "$setElementOrder/<list>" marks
// a list merged element-wise by its key, "$deleteFromPrimitiveList/<list>") and otherwise dropped.
// Lists without "$setElementOrder" are replaced, as for lists without a merge strategy. Real
// servers take merge keys from the schema; the key is guessed from the elements' fields.
//
// Thread safety: pure functions.
#ifndef SIM_APISERVER_STRATEGIC_MERGE_H_
#define SIM_APISERVER_STRATEGIC_MERGE_H_

#include <nlohmann/json.hpp>

namespace sim::apiserver {

using json = nlohmann::json;

json StrategicMerge(const json& target, const json& patch);

}  // namespace sim::apiserver

#endif  // SIM_APISERVER_STRATEGIC_MERGE_H_
