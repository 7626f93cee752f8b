// The Kubernetes Events the cluster controller records on `Cluster` objects, for operators
// reading `kubectl describe cluster`.
#ifndef INTERNAL_CONTROLLERS_CLUSTER_CLUSTER_EVENTS_H_
#define INTERNAL_CONTROLLERS_CLUSTER_CLUSTER_EVENTS_H_

#include <string>
#include <string_view>

namespace clustercontroller {

inline constexpr char kEventComponent[] = "auto-attach-controller";

// The reasons are in pkg/apis/event_reasons.h, with those the cluster operations record.

// Error texts can quote a reply body of the service (a token reply that did not decode, say),
// and Events are readable by anyone who may list events in the namespace, far more people than
// read the controller's log. Values of token-like fields are replaced by "[redacted]": JSON
// members whose name holds "token", "assertion", "secret", "password" or "authorization"
// (quoted values, closed or cut off), the same names in form encoding (name=value), and the word
// after "Bearer".
std::string RedactSecrets(std::string_view text);

}  // namespace clustercontroller

#endif  // INTERNAL_CONTROLLERS_CLUSTER_CLUSTER_EVENTS_H_
