// The custom resources the management service's agent serves on a workload cluster: Agent,
// Extension and ExtensionResourceOwner (group clusters.kelmar.pellion.com, version v1alpha1).
//
// The controller never serves these kinds; it reads and writes them through a workload client,
// deletes them during a forced detach and carries an Agent, as JSON, in ingest events.
//
// JSON form: fields marked "omitted when empty" below are left out when zero, false, "", an
// absent optional record or an empty list or map. Nested records are always written ({} when
// empty), and so are times (RFC 3339 or null) and quantities ("0" when zero), whatever their
// mark: the agent's own encoder behaves that way and the service reads what it writes.
//
// Deep copies: every type is a plain value (lists, maps and optional records held by value), so
// copying an object copies everything; DeepCopy() says so at the call site.
//
// Thread safety: plain values; callers synchronise access to one object.
#ifndef EXTENSIONS_PKG_APIS_CLUSTERS_V1ALPHA1_TYPES_H_
#define EXTENSIONS_PKG_APIS_CLUSTERS_V1ALPHA1_TYPES_H_

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/status/statusor.h"
#include "platform/kube/object.h"
#include "platform/kube/scheme.h"

namespace clustersv1alpha1 {

inline constexpr char kGroup[] = "clusters.kelmar.pellion.com";
inline constexpr char kVersion[] = "v1alpha1";
inline constexpr char kApiVersion[] = "clusters.kelmar.pellion.com/v1alpha1";

inline constexpr char kAgentKind[] = "Agent";
inline constexpr char kExtensionKind[] = "Extension";
inline constexpr char kExtensionResourceOwnerKind[] = "ExtensionResourceOwner";
inline constexpr char kAgentResource[] = "agents";
inline constexpr char kExtensionResource[] = "extensions";
inline constexpr char kExtensionResourceOwnerResource[] = "extensionresourceowners";

kube::GroupVersion SchemeGroupVersion();

// ---- enumerations: written as bare numbers or texts ----

// The agent phase; only the three the controller reports have names here.
enum class ResourceStatus : int32_t {
  kUnspecified = 0,
  kDetaching = 8,
  kReadyToAttach = 9,
  kAttachComplete = 10,
};
enum class ResourceHealth : int32_t {};
enum class ExtensionState : int32_t {};
enum class ExtensionHealth : int32_t {};
enum class CloudProviderClusterMetadata : int32_t {};
enum class KubernetesProviderType : int32_t {};
using DeploymentType = std::string;
using ApplicationConditionType = std::string;
using ApplicationConditionSeverity = std::string;

// ---- shared value types ----

// A Kubernetes time at whole seconds; unset is written as null.
struct Time {
  std::optional<std::chrono::sys_seconds> value;
  bool IsZero() const { return !value.has_value(); }
  bool operator==(const Time&) const = default;
};

// A Kubernetes quantity, kept as its text ("100m", "2Gi"); empty means zero and is written "0".
struct Quantity {
  std::string text;
  bool operator==(const Quantity&) const = default;
};

// The identity and standard accessors every kind carries. `metadata` is object metadata as
// Kubernetes encodes it ("name", "namespace", "labels", "resourceVersion", ...).
struct ObjectBase {
  std::string apiVersion;
  std::string kind;
  kube::Object metadata = kube::Object::object();

  std::string GetName() const;
  void SetName(const std::string& name);
  std::string GetNamespace() const;
  void SetNamespace(const std::string& ns);
  std::string GetUID() const;
  std::string GetResourceVersion() const;
  void SetResourceVersion(const std::string& rv);
  std::map<std::string, std::string> GetLabels() const;
  void SetLabels(const std::map<std::string, std::string>& labels);
  std::map<std::string, std::string> GetAnnotations() const;
  void SetAnnotations(const std::map<std::string, std::string>& annotations);
  kube::GroupVersionKind GroupVersionKind() const;
  bool operator==(const ObjectBase&) const = default;
};

// List metadata ("resourceVersion", "continue", ...) as Kubernetes encodes it.
struct ListBase {
  std::string apiVersion;
  std::string kind;
  kube::Object metadata = kube::Object::object();
  bool operator==(const ListBase&) const = default;
};

// ---- Agent ----

struct AgentTimestamp {
  int64_t Seconds = 0;
  int32_t Nanos = 0;
  bool operator==(const AgentTimestamp&) const = default;
};

struct KubernetesProvider {
  KubernetesProviderType Type{};  // omitted when empty
  std::string Version;            // omitted when empty
  bool operator==(const KubernetesProvider&) const = default;
};

struct ResourceAllocation {
  Quantity Requested;            // "requests"
  Quantity Allocatable;          // "allocatable"
  Quantity AllocatedPercentage;  // "allocatedPercentage"
  std::string Units;             // "units", always written
  Quantity Capacity;             // "capacity"
  bool operator==(const ResourceAllocation&) const = default;
};

struct ClusterMetadata {
  std::string KubeServerVersion;
  int64_t MasterNodeCount = 0;
  int64_t WorkerNodeCount = 0;
  int64_t NamespacesCount = 0;
  int64_t PodCount = 0;
  int64_t VcpuCount = 0;
  int64_t PhysicalMemory = 0;
  std::string Region;
  CloudProviderClusterMetadata CloudProvider{};
  ::clustersv1alpha1::KubernetesProvider KubernetesProvider;
  std::optional<AgentTimestamp> LastUpdate;
  ResourceAllocation CPU;     // "clusterCPU"
  ResourceAllocation Memory;  // "clusterMemory"
  std::vector<std::string> DefaultStorageClasses;
  bool operator==(const ClusterMetadata&) const = default;
};

struct ComponentHealth {
  std::string Name;  // always written
  ResourceHealth Health{};
  std::string Message;
  bool operator==(const ComponentHealth&) const = default;
};

struct AggregatedClusterHealth {
  std::string Message;
  std::vector<ComponentHealth> ETCDHealth;  // "etcdHealth"
  ComponentHealth SchedulerHealth;
  ComponentHealth ControllerManagerHealth;
  std::optional<AgentTimestamp> Timestamp;
  bool operator==(const AggregatedClusterHealth&) const = default;
};

struct ApplicationCondition {
  ApplicationConditionType Type;  // always written
  std::string Status;             // "True", "False" or "Unknown"; always written
  ApplicationConditionSeverity Severity;
  Time LastTransitionTime;
  std::string Reason;
  std::string Message;
  bool operator==(const ApplicationCondition&) const = default;
};

struct AgentSpec {
  std::vector<std::string> Extensions;
  std::string Namespace;
  // Set by the controller to ask the agent to detach.
  bool Detach = false;
  bool operator==(const AgentSpec&) const = default;
};

struct AgentStatus {
  ResourceStatus Status{};  // the agent phase number
  ResourceHealth Health{};
  std::string DeploymentLink;
  ClusterMetadata Metadata;
  std::vector<std::string> Extensions;
  AggregatedClusterHealth ClusterHealth;
  std::map<std::string, ApplicationCondition> Conditions;
  bool operator==(const AgentStatus&) const = default;
  AgentStatus DeepCopy() const { return *this; }
};

struct Agent : ObjectBase {
  AgentSpec Spec;
  AgentStatus Status;
  bool operator==(const Agent&) const = default;
  Agent DeepCopy() const { return *this; }
  // The generic (JSON) form, with apiVersion and kind filled in.
  kube::Object DeepCopyObject() const;
};

struct AgentList : ListBase {
  std::vector<Agent> Items;
  bool operator==(const AgentList&) const = default;
  AgentList DeepCopy() const { return *this; }
  kube::Object DeepCopyObject() const;
};

// ---- Extension ----

struct DeploymentStrategy {
  DeploymentType Type;  // always written
  std::string ExtensionLifecycleOwner;
  int64_t ProcessingTimeout = 0;
  int64_t RollbackMonitorPeriod = 0;  // "overlapTimePeriod"
  bool operator==(const DeploymentStrategy&) const = default;
};

struct ExtensionSpec {
  std::string Version;  // always written
  std::string Name;     // always written
  std::string Description;
  std::string Objects;  // always written
  ::clustersv1alpha1::DeploymentStrategy DeploymentStrategy;
  std::string ImageRegistry;
  bool operator==(const ExtensionSpec&) const = default;
};

struct ApplicationStatus {
  std::string Version;  // always written
  std::vector<ApplicationCondition> Conditions;
  bool operator==(const ApplicationStatus&) const = default;
};

struct ExtensionStatus {
  ResourceStatus Status{};
  std::string Version;
  ExtensionState State{};
  ExtensionHealth Health{};
  std::string PreviousVersion;
  ::clustersv1alpha1::ApplicationStatus ApplicationStatus;  // nested under "applicationStatus"
  bool operator==(const ExtensionStatus&) const = default;
};

struct Extension : ObjectBase {
  ExtensionSpec Spec;
  ExtensionStatus Status;
  bool operator==(const Extension&) const = default;
  Extension DeepCopy() const { return *this; }
  kube::Object DeepCopyObject() const;
};

struct ExtensionList : ListBase {
  std::vector<Extension> Items;
  bool operator==(const ExtensionList&) const = default;
  ExtensionList DeepCopy() const { return *this; }
  kube::Object DeepCopyObject() const;
};

// ---- ExtensionResourceOwner: only an owner of other resources; its metadata says it all ----

struct ExtensionResourceOwnerSpec {
  bool operator==(const ExtensionResourceOwnerSpec&) const = default;
};
struct ExtensionResourceOwnerStatus {
  bool operator==(const ExtensionResourceOwnerStatus&) const = default;
};

struct ExtensionResourceOwner : ObjectBase {
  ExtensionResourceOwnerSpec Spec;
  ExtensionResourceOwnerStatus Status;
  bool operator==(const ExtensionResourceOwner&) const = default;
  ExtensionResourceOwner DeepCopy() const { return *this; }
  kube::Object DeepCopyObject() const;
};

struct ExtensionResourceOwnerList : ListBase {
  std::vector<ExtensionResourceOwner> Items;
  bool operator==(const ExtensionResourceOwnerList&) const = default;
  ExtensionResourceOwnerList DeepCopy() const { return *this; }
  kube::Object DeepCopyObject() const;
};

// ---- JSON ----
// Encoding never fails. Decoding accepts missing keys (left empty) and ignores unknown ones; a
// value of the wrong type is an error naming it, as the Go decoder's would.

#define CLUSTERSV1ALPHA1_JSON(T)                 \
  void to_json(nlohmann::json& j, const T& v);   \
  void from_json(const nlohmann::json& j, T& v);
CLUSTERSV1ALPHA1_JSON(Time)
CLUSTERSV1ALPHA1_JSON(Quantity)
CLUSTERSV1ALPHA1_JSON(AgentTimestamp)
CLUSTERSV1ALPHA1_JSON(KubernetesProvider)
CLUSTERSV1ALPHA1_JSON(ResourceAllocation)
CLUSTERSV1ALPHA1_JSON(ClusterMetadata)
CLUSTERSV1ALPHA1_JSON(ComponentHealth)
CLUSTERSV1ALPHA1_JSON(AggregatedClusterHealth)
CLUSTERSV1ALPHA1_JSON(ApplicationCondition)
CLUSTERSV1ALPHA1_JSON(AgentSpec)
CLUSTERSV1ALPHA1_JSON(AgentStatus)
CLUSTERSV1ALPHA1_JSON(Agent)
CLUSTERSV1ALPHA1_JSON(AgentList)
CLUSTERSV1ALPHA1_JSON(DeploymentStrategy)
CLUSTERSV1ALPHA1_JSON(ExtensionSpec)
CLUSTERSV1ALPHA1_JSON(ApplicationStatus)
CLUSTERSV1ALPHA1_JSON(ExtensionStatus)
CLUSTERSV1ALPHA1_JSON(Extension)
CLUSTERSV1ALPHA1_JSON(ExtensionList)
CLUSTERSV1ALPHA1_JSON(ExtensionResourceOwnerSpec)
CLUSTERSV1ALPHA1_JSON(ExtensionResourceOwnerStatus)
CLUSTERSV1ALPHA1_JSON(ExtensionResourceOwner)
CLUSTERSV1ALPHA1_JSON(ExtensionResourceOwnerList)
#undef CLUSTERSV1ALPHA1_JSON

// Decodes a value from its JSON form; a value of the wrong type or a time that does not parse is
// an error with the decoder's text.
template <typename T>
absl::StatusOr<T> FromJson(const nlohmann::json& j) {
  try {
    return j.get<T>();
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
}

// ---- registration ----

// Three registrations, in order: Agent (and AgentList), Extension (and ExtensionList),
// ExtensionResourceOwner (and its list), all namespaced.
const kube::SchemeBuilder& SchemeBuilder();
absl::Status AddToScheme(kube::Scheme& scheme);

}  // namespace clustersv1alpha1

#endif  // EXTENSIONS_PKG_APIS_CLUSTERS_V1ALPHA1_TYPES_H_
