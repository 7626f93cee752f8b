// Names this controller shares with the clusters it works on: the labels that tie a supervisor
// Namespace to the management service, the agent's namespace on a workload cluster, and
// kapp-controller's API. One definition each for the whole product.
#ifndef PKG_APIS_NAMES_H_
#define PKG_APIS_NAMES_H_

namespace apis {

// Labels of a supervisor Namespace: the organisation and project its clusters belong to in the
// management service.
inline constexpr char kOrgIDLabel[] = "zandor-system-nolvar/organization-id";
inline constexpr char kProjectIDLabel[] = "zandor-system-nolvar/project-id";

// The management service's agent lives in this namespace on every workload cluster, whether it
// was installed from a manifest or as a kapp-controller package.
inline constexpr char kAgentNamespace[] = "zandor-system-kelmar";

// kapp-controller: PackageRepository and PackageInstall, and the Packages a repository offers.
inline constexpr char kPackagingGroup[] = "packaging.carvel.dev";
inline constexpr char kPackagingVersion[] = "v1alpha1";
inline constexpr char kPackagingApiVersion[] = "packaging.carvel.dev/v1alpha1";
inline constexpr char kDataPackagingApiVersion[] = "data.packaging.carvel.dev/v1alpha1";

}  // namespace apis

#endif  // PKG_APIS_NAMES_H_
