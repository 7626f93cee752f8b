// Reads the features enabled for an organisation and condenses them into the few switches that
// decide how the agent is installed.
//
// Thread safety: stateless beyond the shared context; safe for concurrent use.
#ifndef PKG_CLIENTS_FEATUREFLAGSERVICE_FEATUREFLAGSERVICE_H_
#define PKG_CLIENTS_FEATUREFLAGSERVICE_FEATUREFLAGSERVICE_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "pkg/autoattachctx/autoattachctx.h"
#include "platform/base/context.h"

namespace featureflagservice {

inline constexpr char kAgentConsolidation[] = "kelmar.agent.consolidation";
inline constexpr char kPackageBasedAgent[] = "kelmar.agent.package";
inline constexpr char kPolicyWithAgent[] = "kelmar.policy.with-new-agent";
inline constexpr char kDataProtectionWithAgent[] = "kelmar.data-protection.with-new-agent";
inline constexpr char kPackageRepo[] = "kelmar.pellion.com/qarn-agent/repo";
inline constexpr char kPackageRepoForNembra[] = "kelmar.pellion.com/qarn-agent/repo-for-nembra";

struct Feature {
  std::string name;
  std::string value;
};

struct AgentFeatureFlags {
  bool AgentConsolidation = false;
  bool PackageBasedAgent = false;
  bool PolicyWithAgent = false;
  bool DataProtectionWithAgent = false;
  std::string PackageRepoUrl;
  bool operator==(const AgentFeatureFlags&) const = default;
};

// 64 hex digits over the four flags (as "true"/"false") and the URL; "" for absent flags.
std::string GetChecksum(const AgentFeatureFlags* flags);

// The last feature of a name wins; a flag is set only by the exact value "enabled".
AgentFeatureFlags Condense(const std::vector<Feature>& features, bool nembra_present);

class FeatureFlagServiceClient {
 public:
  virtual ~FeatureFlagServiceClient() = default;
  virtual absl::StatusOr<AgentFeatureFlags> Features(const base::Context& ctx, const std::string& org_id) = 0;
};

std::unique_ptr<FeatureFlagServiceClient> NewFeatureFlagServiceClient(
    std::shared_ptr<autoattachctx::AutoAttachCtx> ctx);

}  // namespace featureflagservice

#endif  // PKG_CLIENTS_FEATUREFLAGSERVICE_FEATUREFLAGSERVICE_H_
