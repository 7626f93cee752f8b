// The API kinds this controller registers on top of the built-in ones.
#ifndef PKG_APIS_APIS_H_
#define PKG_APIS_APIS_H_

#include <vector>

#include "absl/status/status.h"
#include "platform/kube/scheme.h"

namespace apis {

// The registration functions, in order: Cluster API v1beta1, then v1beta2.
const std::vector<kube::AddToSchemeFunc>& AddToSchemes();

// Applies AddToSchemes in order; the first error stops the rest and is returned.
absl::Status AddToScheme(kube::Scheme& scheme);

}  // namespace apis

#endif  // PKG_APIS_APIS_H_
