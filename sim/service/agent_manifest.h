// What the simulated service hands out for its agent: the manifest behind an installer link and
// the agent's custom resource definitions (which the agent also installs itself when kapp-controller
// deploys it as a package).
//
// Thread safety: pure functions.
#ifndef SIM_SERVICE_AGENT_MANIFEST_H_
#define SIM_SERVICE_AGENT_MANIFEST_H_

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace simservice {

inline constexpr char kAgentNamespace[] = "zandor-system-kelmar";
inline constexpr char kAgentGroup[] = "clusters.kelmar.pellion.com";
inline constexpr char kAgentApiVersion[] = "clusters.kelmar.pellion.com/v1alpha1";
inline constexpr char kAgentName[] = "cluster-agent";
inline constexpr char kBootstrapperJob[] = "orvex-bootstrapper";
inline constexpr char kAgentUidAnnotation[] = "run.drovik.zandor.com/agent-uid";

struct ManifestValues {
  std::string cluster_uid;
  std::string cluster_name;
  std::string org_id;
  std::string service_host;  // the ConfigMap's host value
};

// The agent manifest: a multi-document YAML text of eleven objects: the Namespace, the three agent
// CRDs, ServiceAccount, ClusterRoleBinding, ConfigMap, the bootstrapper Job (in the middle, as the
// real service places it), Secret, Deployment and CronJob. Every namespaced object is in the agent
// namespace; values are written as YAML strings whatever they hold.
std::string AgentManifest(const ManifestValues& values);

// The CustomResourceDefinitions of Agent, Extension and ExtensionResourceOwner (v1alpha1,
// namespaced, Agent and Extension with a status subresource), in that order.
std::vector<nlohmann::json> AgentCrds();

}  // namespace simservice

#endif  // SIM_SERVICE_AGENT_MANIFEST_H_
