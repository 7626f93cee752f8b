// Lookups shared by the controllers.
#ifndef INTERNAL_CONTROLLERS_UTILS_UTILS_H_
#define INTERNAL_CONTROLLERS_UTILS_UTILS_H_

#include <string>

#include "absl/status/statusor.h"
#include "platform/base/context.h"
#include "platform/runtime/cache.h"

namespace controllerutils {

// The label that marks the in-cluster proxy Service, and the port through which workload
// clusters reach the service.
inline constexpr char kProxyServiceLabel[] = "mgmt-proxy.kelmar.pellion.com";
inline constexpr char kProxyPortName[] = "workload-cluster-kelmar";

// "<ingress ip>:<port>" of the one proxy Service, or "" when there is none.
absl::StatusOr<std::string> FetchIPAndPort(const base::Context& ctx, const runtime::CachedClient& client);

// The same decision on an already listed set of Services (for callers without a cache).
absl::StatusOr<std::string> IPAndPortFromServices(const std::vector<runtime::Object>& services);

}  // namespace controllerutils

#endif  // INTERNAL_CONTROLLERS_UTILS_UTILS_H_
