/*
 * Builds the list of scheme registration functions once, on first use, and hands that same list to
 * AddToScheme.
 */
#include "pkg/apis/apis.h"

namespace apis {

const std::vector<kube::AddToSchemeFunc>& AddToSchemes() {
  static const auto* funcs = new std::vector<kube::AddToSchemeFunc>{kube::AddClusterApiV1beta1, kube::AddClusterApiV1beta2};
  return *funcs;
}

absl::Status AddToScheme(kube::Scheme& scheme) { return kube::AddToSchemes(scheme, AddToSchemes()); }

}  // namespace apis
