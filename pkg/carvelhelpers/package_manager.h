// The implementation of PackageManager and the pieces its operations are made of. Only this
// folder and its tests include this header; everyone else goes through carvelhelpers.h.
//
// Thread safety: packageManager is immutable after construction (clients are thread-safe
// handles); the free functions are pure apart from logging.
#ifndef PKG_CARVELHELPERS_PACKAGE_MANAGER_H_
#define PKG_CARVELHELPERS_PACKAGE_MANAGER_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/apis/names.h"
#include "pkg/carvelhelpers/carvelhelpers.h"
#include "platform/kube/client.h"
#include "platform/kube/object.h"
#include "platform/log/logger.h"

namespace carvelhelpers {

class packageManager : public PackageManager {
 public:
  packageManager(kube::Client core_client, kube::Client kapp_client, logging::Logger log)
      : coreClient_(std::move(core_client)), kappClient_(std::move(kapp_client)), log_(std::move(log)) {}

  absl::StatusOr<std::string> GetManifest(const AgentValues& values) const override;
  absl::Status InstallAgentPackage(const base::Context& ctx, std::string_view install_name,
                                   std::string_view package_name, std::string_view ns,
                                   const std::map<std::string, std::string>& annotations) override;
  absl::Status InstallPackageRepository(const base::Context& ctx, std::string_view name, std::string_view ns,
                                        std::string_view url) override;

  // The newest version of the Packages named `package_name` in `ns` (see PickVersion); the list
  // is narrowed by the API server with the field selector spec.refName.
  absl::StatusOr<std::string> pickAgentPackageVersion(const base::Context& ctx, std::string_view package_name,
                                                      std::string_view ns) const;
  // Brings the install, as read, up to `version` and `annotations` when it differs from them or
  // is paused. The update carries the resourceVersion read, so a change made since fails it.
  absl::Status updateAgentPackage(const base::Context& ctx, const kube::Object& install, std::string_view version,
                                  const std::map<std::string, std::string>& annotations) const;
  // Points the repository, as read, at `url` with an update carrying the resourceVersion read.
  absl::Status updateRepositoryURL(const base::Context& ctx, const logging::Logger& log, kube::Object repo,
                                   std::string_view url) const;

 private:
  absl::Status installPackage(const base::Context& ctx, std::string_view name, std::string_view package_name,
                              std::string_view ns, std::string_view version,
                              const std::map<std::string, std::string>& annotations) const;
  absl::Status addPackageRepository(const base::Context& ctx, const logging::Logger& log, std::string_view name,
                                    std::string_view ns, std::string_view url) const;

  kube::Client coreClient_;
  kube::Client kappClient_;
  logging::Logger log_;
};

// ---- manifest pieces ----

// Expands the {{.Name}} placeholders of a template with the values as plain text (no escaping).
// A placeholder without a value, or a malformed one, is an error naming the template and line.
absl::StatusOr<std::string> parse(std::string_view name, std::string_view tmpl,
                                  const std::map<std::string, std::string>& values);
// The Namespace, ServiceAccount and ClusterRoleBinding documents.
absl::StatusOr<std::string> getManifest(std::string_view ns, std::string_view service_account_name,
                                        std::string_view cluster_role_binding_name);
// The values Secret: AgentValuesYaml(values) in standard Base64 under "values.yml".
absl::StatusOr<std::string> getSecret(std::string_view ns, const AgentValues& values);
// Joins YAML texts into one stream: each is cleaned (a leading "---\n" and a trailing "\n---"
// removed, then line breaks at both ends trimmed) and they are joined by "\n---\n".
std::string appendYamlConfig(const std::vector<std::string>& texts);

// ---- decisions over objects as read ----

// The version to install among the candidates, in list order: one is returned as it is; of
// several, each is read tolerantly (the first unreadable one fails the pick) and the greatest by
// precedence wins, the first of equals, as written in the list. None: "no candidate version".
absl::StatusOr<std::string> PickVersion(const std::vector<std::string>& candidates);

// The repository's state from its status conditions: the first condition with status "True"
// among the types ReconcileSucceeded (OK), Reconciling (ErrRetry) and ReconcileFailed
// ("package repository reconcile failed: <usefulErrorMessage>. <friendlyDescription>")
// decides; none decides: OK.
absl::Status checkRepositoryStatus(const kube::Object& repo, const logging::Logger& log);

// The install as it should be sent back, or nullopt when it is current (same version text, not
// paused, every wanted annotation equal). The copy keeps everything as read (resourceVersion
// included) apart from spec.paused (false), the version constraint and the wanted annotations.
std::optional<kube::Object> DesiredInstallUpdate(const kube::Object& install, std::string_view version,
                                                 const std::map<std::string, std::string>& annotations,
                                                 const logging::Logger& log);

}  // namespace carvelhelpers

#endif  // PKG_CARVELHELPERS_PACKAGE_MANAGER_H_
