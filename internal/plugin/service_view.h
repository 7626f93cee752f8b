// What the management service holds for each eligible Cluster, read with the controller's own
// credentials (its Secret) when the user may read them. Only reads: the token exchanges and one
// GET per record; the service has no list of records, so this is the one place the plugin makes a
// request per Cluster, a few at a time.
#ifndef INTERNAL_PLUGIN_SERVICE_VIEW_H_
#define INTERNAL_PLUGIN_SERVICE_VIEW_H_

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "internal/plugin/fleet.h"
#include "internal/plugin/report.h"
#include "platform/base/context.h"
#include "platform/kube/rest.h"

namespace plugin {

struct ServiceReadOptions {
  std::string controllerNamespace = "auto-attach";
  int parallel = 8;  // records read at the same time
};

// Fills `service` on every eligible row of `report`. An error when the service cannot be reached
// at all (the Secret unreadable, the configuration incomplete); a record that cannot be read
// shows as that row's error.
absl::Status ReadServiceRecords(const base::Context& ctx, const kube::RestConfig& config, const Fleet& fleet,
                                const ServiceReadOptions& options, StatusReport& report);

// A row's error as the report keeps it: whole up to kMaxServiceErrorBytes, else its start, cut on
// a character boundary, and the full length. The text can carry a reply body of the service.
inline constexpr size_t kMaxServiceErrorBytes = 512;
std::string ServiceErrorText(std::string_view message);

}  // namespace plugin

#endif  // INTERNAL_PLUGIN_SERVICE_VIEW_H_
