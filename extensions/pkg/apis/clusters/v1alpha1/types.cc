/*
 * Converts the cluster API types to and from JSON and registers their kinds with a scheme.
 * Encoders build an object through PutOmitEmpty and PutBase, and decoders read it back key by key
 * through Get and GetBase, with nested types going through their own to_json and from_json. A key
 * must therefore be spelled alike in both directions of a type. Decoding reports errors by
 * throwing, whereas registration returns a status. DeepCopyObject runs the same encoders and then
 * fills in a missing apiVersion or kind, so a change to an encoder also changes what the copies
 * hold.
 */
#include "extensions/pkg/apis/clusters/v1alpha1/types.h"

#include <stdexcept>
#include <type_traits>

#include "pkg/clients/clusterservice/model.h"

namespace clustersv1alpha1 {
namespace {

using json = nlohmann::json;

// Empty in the sense of an "omitted when empty" mark.
template <typename T>
bool IsEmpty(const T& v) {
  // An enum has no empty(), so its enumerator with value 0 counts as empty. For arithmetic types 0
  // and false do, and anything else must offer empty(), or the call does not compile.
  if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else {
    return v.empty();
  }
}

template <typename T>
void PutOmitEmpty(json& j, const char* key, const T& v) {
  if (!IsEmpty(v)) j[key] = v;
}

// For an optional, presence decides and not the value: an optional int holding 0 is written as 0,
// while a plain int of 0 is dropped by the overload above.
template <typename T>
void PutOmitEmpty(json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// Missing and null keys leave the field as it is; a mistyped value throws.
template <typename T>
void Get(const json& j, const char* key, T& out) {
  // find() on a JSON value that is not an object simply reports no match, so without this check a
  // string or an array would decode as if all its keys were missing.
  if (!j.is_object()) throw std::invalid_argument(std::string("json: cannot unmarshal ") + j.type_name() + " into an object");
  auto it = j.find(key);
  // Because the field keeps its old value, decoding into an object already in use merges: a plain
  // int holding 3 is still 3 after reading {}. Start from a fresh value when the result must
  // mirror the input alone.
  if (it == j.end() || it->is_null()) return;
  try {
    it->get_to(out);
  } catch (const json::exception& e) {
    // Adds the key, which the library's own message may lack. An invalid_argument thrown by a
    // nested from_json is not a json::exception and passes through unchanged, so the message names
    // the innermost field and not the path to it.
    throw std::invalid_argument(std::string("json: cannot unmarshal field \"") + key + "\": " + e.what());
  }
}

// Unlike the plain overload, a missing or null key clears the field, so an old value does not
// survive decoding.
template <typename T>
void Get(const json& j, const char* key, std::optional<T>& out) {
  if (!j.is_object()) throw std::invalid_argument(std::string("json: cannot unmarshal ") + j.type_name() + " into an object");
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.reset();
    return;
  }
  // Decoding into a new T keeps parts of an earlier value from mixing in, and leaves out untouched
  // if get_to throws.
  T v;
  it->get_to(v);
  out = std::move(v);
}

// Writes the part that objects and lists share. Callers pass object_meta as true for single
// objects and false for lists, which controls only the creationTimestamp placeholder.
void PutBase(json& j, const std::string& api_version, const std::string& kind, const kube::Object& metadata,
             bool object_meta) {
  PutOmitEmpty(j, "apiVersion", api_version);
  PutOmitEmpty(j, "kind", kind);
  // Works on a copy, so the placeholder added below never reaches the caller's metadata. Metadata
  // that is not an object, such as null, is written as {}.
  json md = metadata.is_object() ? metadata : json::object();
  // Object metadata always carries its creation time, null while unset, as the API's own encoder
  // writes it; list metadata has none.
  if (object_meta && !md.contains("creationTimestamp")) md["creationTimestamp"] = nullptr;
  j["metadata"] = std::move(md);
}

void GetBase(const json& j, std::string& api_version, std::string& kind, kube::Object& metadata) {
  // This call also rejects a j that is not an object, so the direct find() further down runs on an
  // object.
  Get(j, "apiVersion", api_version);
  Get(j, "kind", kind);
  auto it = j.find("metadata");
  if (it == j.end() || it->is_null()) {
    // Missing metadata is reset to an empty object here and does not keep its earlier content, as
    // a plain field would under Get.
    metadata = json::object();
    return;
  }
  if (!it->is_object()) throw std::invalid_argument("json: cannot unmarshal " + std::string(it->type_name()) + " into metadata");
  metadata = *it;
  // The encoder's own placeholder is not information.
  if (auto ts = metadata.find("creationTimestamp"); ts != metadata.end() && ts->is_null()) metadata.erase(ts);
}

// Encodes a whole list and fills in its own apiVersion and kind where they are empty. The entries
// under items are left as their encoder wrote them, so an entry without a kind still has none.
template <typename List>
kube::Object ListObject(const List& list, const char* list_kind) {
  json j = list;
  if (j.value("apiVersion", "").empty()) j["apiVersion"] = kApiVersion;
  if (j.value("kind", "").empty()) j["kind"] = list_kind;
  return j;
}

// The single-object counterpart of ListObject, for input that is already encoded. A kind or
// apiVersion that is set wins over the default; only an absent or empty one is replaced.
kube::Object KindObject(const json& encoded, const char* kind) {
  json j = encoded;
  if (j.value("apiVersion", "").empty()) j["apiVersion"] = kApiVersion;
  if (j.value("kind", "").empty()) j["kind"] = kind;
  return j;
}

absl::Status AddKind(kube::Scheme& scheme, const char* kind, const char* resource) {
  // Group and version are the same constants that SchemeGroupVersion returns, so the registered
  // kinds cannot drift apart from it.
  return scheme.AddKind(kube::KindInfo{{kGroup, kVersion, kind}, resource, true});
}

}  // namespace

kube::GroupVersion SchemeGroupVersion() { return {kGroup, kVersion}; }

// ---- ObjectBase ----

std::string ObjectBase::GetName() const { return kube::GetName(json{{"metadata", metadata}}); }
// The setters write straight into the metadata JSON. Indexing by key turns a null value into an
// object first, but throws if metadata holds another type such as an array.
void ObjectBase::SetName(const std::string& name) { metadata["name"] = name; }
// The kube helpers look for metadata inside a complete object, so the getters wrap it under that
// key. Each call copies the metadata to do so, which matters in tight loops.
std::string ObjectBase::GetNamespace() const { return kube::GetNamespace(json{{"metadata", metadata}}); }
void ObjectBase::SetNamespace(const std::string& ns) { metadata["namespace"] = ns; }
std::string ObjectBase::GetUID() const { return kube::GetUid(json{{"metadata", metadata}}); }
std::string ObjectBase::GetResourceVersion() const { return kube::GetResourceVersion(json{{"metadata", metadata}}); }
void ObjectBase::SetResourceVersion(const std::string& rv) { metadata["resourceVersion"] = rv; }
std::map<std::string, std::string> ObjectBase::GetLabels() const { return kube::GetLabels(json{{"metadata", metadata}}); }
// Replaces the whole label map and does not merge: with labels a and b stored, setting only a
// removes b. To add one label, read the map with GetLabels, change it and set it again.
void ObjectBase::SetLabels(const std::map<std::string, std::string>& labels) { metadata["labels"] = labels; }
std::map<std::string, std::string> ObjectBase::GetAnnotations() const {
  return kube::GetAnnotations(json{{"metadata", metadata}});
}
// Replaces all annotations at once, in the same way as SetLabels.
void ObjectBase::SetAnnotations(const std::map<std::string, std::string>& annotations) {
  metadata["annotations"] = annotations;
}
kube::GroupVersionKind ObjectBase::GroupVersionKind() const {
  // Uses the stored apiVersion, not this package's constants. An object whose apiVersion or kind
  // was never set gets no default here, although DeepCopyObject would put one into its result.
  kube::GroupVersion gv = kube::GroupVersion::Parse(apiVersion);
  return {gv.group, gv.version, kind};
}

// ---- value types ----

void to_json(json& j, const Time& v) {
  // An unset time is encoded as null and not left out, so a key whose encoder writes it
  // unconditionally stays present.
  j = v.IsZero() ? json(nullptr) : json(clusterservice::FormatTime(clusterservice::Time{*v.value}));
}
void from_json(const json& j, Time& v) {
  // Both Get overloads handle null themselves before calling here, so this branch serves direct
  // conversions from a null value.
  if (j.is_null()) {
    v.value.reset();
    return;
  }
  if (!j.is_string()) throw std::invalid_argument(std::string("json: cannot unmarshal ") + j.type_name() + " into Time");
  absl::StatusOr<clusterservice::Time> t = clusterservice::ParseTime(j.get<std::string>());
  // A from_json has no return value to carry a status, so the parse error is turned into an
  // exception.
  if (!t.ok()) throw std::invalid_argument(std::string(t.status().message()));
  // A parsed zero time is stored as unset, which makes it encode as null again.
  if (t->IsZero()) {
    v.value.reset();
  } else {
    // Drops the fraction, so 12:00:05.9 is stored as 12:00:05. floor rounds towards the earlier
    // second for times before the epoch too, where a plain cast would round towards it.
    v.value = std::chrono::floor<std::chrono::seconds>(*t->value);
  }
}

// Empty text stands for zero and is written as "0", the reverse of the clearing done when
// decoding.
void to_json(json& j, const Quantity& v) { j = v.text.empty() ? std::string("0") : v.text; }
void from_json(const json& j, Quantity& v) {
  if (j.is_string()) {
    v.text = j.get<std::string>();
  } else if (j.is_number()) {
    // Accepts bare numbers as well as strings by keeping their JSON text: 2 becomes "2". A bare 0
    // becomes "0" and is then cleared below.
    v.text = j.dump();
  } else {
    throw std::invalid_argument(std::string("json: cannot unmarshal ") + j.type_name() + " into Quantity");
  }
  // Zero has one form, so that a decoded zero equals an unset one.
  if (v.text == "0") v.text.clear();
}

void to_json(json& j, const AgentTimestamp& v) { j = json{{"seconds", v.Seconds}, {"nanos", v.Nanos}}; }
void from_json(const json& j, AgentTimestamp& v) {
  Get(j, "seconds", v.Seconds);
  Get(j, "nanos", v.Nanos);
}

void to_json(json& j, const KubernetesProvider& v) {
  // Starting from an object matters when both fields are omitted: the result is then {} and not
  // null, which from_json would reject through Get.
  j = json::object();
  PutOmitEmpty(j, "type", v.Type);
  PutOmitEmpty(j, "version", v.Version);
}
void from_json(const json& j, KubernetesProvider& v) {
  Get(j, "type", v.Type);
  Get(j, "version", v.Version);
}

void to_json(json& j, const ResourceAllocation& v) {
  // These keys are written even when their values are zero. Note that Requested travels under the
  // key "requests".
  j = json{{"requests", v.Requested},
           {"allocatable", v.Allocatable},
           {"allocatedPercentage", v.AllocatedPercentage},
           {"units", v.Units},
           {"capacity", v.Capacity}};
}
void from_json(const json& j, ResourceAllocation& v) {
  Get(j, "requests", v.Requested);
  Get(j, "allocatable", v.Allocatable);
  Get(j, "allocatedPercentage", v.AllocatedPercentage);
  Get(j, "units", v.Units);
  Get(j, "capacity", v.Capacity);
}

void to_json(json& j, const ClusterMetadata& v) {
  j = json::object();
  PutOmitEmpty(j, "kubeServerVersion", v.KubeServerVersion);
  PutOmitEmpty(j, "masterNodeCount", v.MasterNodeCount);
  PutOmitEmpty(j, "workerNodeCount", v.WorkerNodeCount);
  PutOmitEmpty(j, "namespacesCount", v.NamespacesCount);
  PutOmitEmpty(j, "podCount", v.PodCount);
  PutOmitEmpty(j, "vcpuCount", v.VcpuCount);
  PutOmitEmpty(j, "physicalMemory", v.PhysicalMemory);
  PutOmitEmpty(j, "region", v.Region);
  PutOmitEmpty(j, "cloudProvider", v.CloudProvider);
  // Written unconditionally, like clusterCPU and clusterMemory below, so a reader finds these
  // nested objects even when nothing in them is set.
  j["kubernetesProvider"] = v.KubernetesProvider;
  PutOmitEmpty(j, "lastUpdate", v.LastUpdate);
  j["clusterCPU"] = v.CPU;
  j["clusterMemory"] = v.Memory;
  PutOmitEmpty(j, "defaultStorageClasses", v.DefaultStorageClasses);
}
void from_json(const json& j, ClusterMetadata& v) {
  Get(j, "kubeServerVersion", v.KubeServerVersion);
  Get(j, "masterNodeCount", v.MasterNodeCount);
  Get(j, "workerNodeCount", v.WorkerNodeCount);
  Get(j, "namespacesCount", v.NamespacesCount);
  Get(j, "podCount", v.PodCount);
  Get(j, "vcpuCount", v.VcpuCount);
  Get(j, "physicalMemory", v.PhysicalMemory);
  Get(j, "region", v.Region);
  Get(j, "cloudProvider", v.CloudProvider);
  Get(j, "kubernetesProvider", v.KubernetesProvider);
  Get(j, "lastUpdate", v.LastUpdate);
  Get(j, "clusterCPU", v.CPU);
  Get(j, "clusterMemory", v.Memory);
  Get(j, "defaultStorageClasses", v.DefaultStorageClasses);
}

void to_json(json& j, const ComponentHealth& v) {
  j = json{{"name", v.Name}};
  PutOmitEmpty(j, "health", v.Health);
  PutOmitEmpty(j, "message", v.Message);
}
void from_json(const json& j, ComponentHealth& v) {
  Get(j, "name", v.Name);
  Get(j, "health", v.Health);
  Get(j, "message", v.Message);
}

void to_json(json& j, const AggregatedClusterHealth& v) {
  j = json::object();
  PutOmitEmpty(j, "message", v.Message);
  PutOmitEmpty(j, "etcdHealth", v.ETCDHealth);
  // The scheduler and controller manager entries are present even when unset, while etcdHealth is
  // left out when empty.
  j["schedulerHealth"] = v.SchedulerHealth;
  j["controllerManagerHealth"] = v.ControllerManagerHealth;
  PutOmitEmpty(j, "timestamp", v.Timestamp);
}
void from_json(const json& j, AggregatedClusterHealth& v) {
  Get(j, "message", v.Message);
  Get(j, "etcdHealth", v.ETCDHealth);
  Get(j, "schedulerHealth", v.SchedulerHealth);
  Get(j, "controllerManagerHealth", v.ControllerManagerHealth);
  Get(j, "timestamp", v.Timestamp);
}

void to_json(json& j, const ApplicationCondition& v) {
  // Type, status and transition time appear in the output whatever they hold; the remaining three
  // are dropped when empty.
  j = json{{"type", v.Type}, {"status", v.Status}, {"lastTransitionTime", v.LastTransitionTime}};
  PutOmitEmpty(j, "severity", v.Severity);
  PutOmitEmpty(j, "reason", v.Reason);
  PutOmitEmpty(j, "message", v.Message);
}
void from_json(const json& j, ApplicationCondition& v) {
  Get(j, "type", v.Type);
  Get(j, "status", v.Status);
  Get(j, "severity", v.Severity);
  Get(j, "lastTransitionTime", v.LastTransitionTime);
  Get(j, "reason", v.Reason);
  Get(j, "message", v.Message);
}

void to_json(json& j, const AgentSpec& v) {
  j = json::object();
  PutOmitEmpty(j, "extensions", v.Extensions);
  PutOmitEmpty(j, "namespace", v.Namespace);
  PutOmitEmpty(j, "detach", v.Detach);
}
void from_json(const json& j, AgentSpec& v) {
  Get(j, "extensions", v.Extensions);
  Get(j, "namespace", v.Namespace);
  Get(j, "detach", v.Detach);
}

void to_json(json& j, const AgentStatus& v) {
  j = json::object();
  PutOmitEmpty(j, "status", v.Status);
  PutOmitEmpty(j, "health", v.Health);
  PutOmitEmpty(j, "deploymentLink", v.DeploymentLink);
  // The nested metadata describes the cluster and is unrelated to the object metadata that PutBase
  // writes one level up.
  j["metadata"] = v.Metadata;
  PutOmitEmpty(j, "extensions", v.Extensions);
  j["clusterHealth"] = v.ClusterHealth;
  PutOmitEmpty(j, "conditions", v.Conditions);
}
void from_json(const json& j, AgentStatus& v) {
  Get(j, "status", v.Status);
  Get(j, "health", v.Health);
  Get(j, "deploymentLink", v.DeploymentLink);
  Get(j, "metadata", v.Metadata);
  Get(j, "extensions", v.Extensions);
  Get(j, "clusterHealth", v.ClusterHealth);
  Get(j, "conditions", v.Conditions);
}

void to_json(json& j, const Agent& v) {
  j = json::object();
  PutBase(j, v.apiVersion, v.kind, v.metadata, true);
  j["spec"] = v.Spec;
  j["status"] = v.Status;
}
void from_json(const json& j, Agent& v) {
  GetBase(j, v.apiVersion, v.kind, v.metadata);
  Get(j, "spec", v.Spec);
  Get(j, "status", v.Status);
}

void to_json(json& j, const AgentList& v) {
  j = json::object();
  // Passing false keeps the null creationTimestamp out of list metadata.
  PutBase(j, v.apiVersion, v.kind, v.metadata, false);
  j["items"] = v.Items;
}
void from_json(const json& j, AgentList& v) {
  GetBase(j, v.apiVersion, v.kind, v.metadata);
  Get(j, "items", v.Items);
}

void to_json(json& j, const DeploymentStrategy& v) {
  j = json{{"type", v.Type}};
  PutOmitEmpty(j, "extensionLifecycleOwner", v.ExtensionLifecycleOwner);
  PutOmitEmpty(j, "processingTimeout", v.ProcessingTimeout);
  // The key and the field have different names: RollbackMonitorPeriod is stored as
  // "overlapTimePeriod". Renaming the key on one side only would lose the value on a round trip.
  PutOmitEmpty(j, "overlapTimePeriod", v.RollbackMonitorPeriod);
}
void from_json(const json& j, DeploymentStrategy& v) {
  Get(j, "type", v.Type);
  Get(j, "extensionLifecycleOwner", v.ExtensionLifecycleOwner);
  Get(j, "processingTimeout", v.ProcessingTimeout);
  Get(j, "overlapTimePeriod", v.RollbackMonitorPeriod);
}

void to_json(json& j, const ExtensionSpec& v) {
  // These four keys are written even when empty; only description and imageRegistry can be absent.
  j = json{{"version", v.Version}, {"name", v.Name}, {"objects", v.Objects}, {"deploymentStrategy", v.DeploymentStrategy}};
  PutOmitEmpty(j, "description", v.Description);
  PutOmitEmpty(j, "imageRegistry", v.ImageRegistry);
}
void from_json(const json& j, ExtensionSpec& v) {
  Get(j, "version", v.Version);
  Get(j, "name", v.Name);
  Get(j, "description", v.Description);
  Get(j, "objects", v.Objects);
  Get(j, "deploymentStrategy", v.DeploymentStrategy);
  Get(j, "imageRegistry", v.ImageRegistry);
}

void to_json(json& j, const ApplicationStatus& v) {
  j = json{{"version", v.Version}};
  PutOmitEmpty(j, "conditions", v.Conditions);
}
void from_json(const json& j, ApplicationStatus& v) {
  Get(j, "version", v.Version);
  Get(j, "conditions", v.Conditions);
}

void to_json(json& j, const ExtensionStatus& v) {
  j = json::object();
  PutOmitEmpty(j, "status", v.Status);
  PutOmitEmpty(j, "version", v.Version);
  PutOmitEmpty(j, "state", v.State);
  PutOmitEmpty(j, "health", v.Health);
  PutOmitEmpty(j, "previousVersion", v.PreviousVersion);
  // Present even with nothing set, since ApplicationStatus writes its own version key
  // unconditionally.
  j["applicationStatus"] = v.ApplicationStatus;
}
void from_json(const json& j, ExtensionStatus& v) {
  Get(j, "status", v.Status);
  Get(j, "version", v.Version);
  Get(j, "state", v.State);
  Get(j, "health", v.Health);
  Get(j, "previousVersion", v.PreviousVersion);
  Get(j, "applicationStatus", v.ApplicationStatus);
}

void to_json(json& j, const Extension& v) {
  j = json::object();
  PutBase(j, v.apiVersion, v.kind, v.metadata, true);
  j["spec"] = v.Spec;
  j["status"] = v.Status;
}
void from_json(const json& j, Extension& v) {
  GetBase(j, v.apiVersion, v.kind, v.metadata);
  Get(j, "spec", v.Spec);
  Get(j, "status", v.Status);
}

void to_json(json& j, const ExtensionList& v) {
  j = json::object();
  PutBase(j, v.apiVersion, v.kind, v.metadata, false);
  j["items"] = v.Items;
}
void from_json(const json& j, ExtensionList& v) {
  GetBase(j, v.apiVersion, v.kind, v.metadata);
  Get(j, "items", v.Items);
}

void to_json(json& j, const ExtensionResourceOwnerSpec&) { j = json::object(); }
void from_json(const json& j, ExtensionResourceOwnerSpec&) {
  // There are no fields to read, so no Get call makes this check. It keeps a string or an array
  // from being accepted as an empty spec.
  if (!j.is_object()) throw std::invalid_argument(std::string("json: cannot unmarshal ") + j.type_name() + " into an object");
}
void to_json(json& j, const ExtensionResourceOwnerStatus&) { j = json::object(); }
void from_json(const json& j, ExtensionResourceOwnerStatus&) {
  if (!j.is_object()) throw std::invalid_argument(std::string("json: cannot unmarshal ") + j.type_name() + " into an object");
}

void to_json(json& j, const ExtensionResourceOwner& v) {
  j = json::object();
  PutBase(j, v.apiVersion, v.kind, v.metadata, true);
  j["spec"] = v.Spec;
  j["status"] = v.Status;
}
void from_json(const json& j, ExtensionResourceOwner& v) {
  GetBase(j, v.apiVersion, v.kind, v.metadata);
  Get(j, "spec", v.Spec);
  Get(j, "status", v.Status);
}

void to_json(json& j, const ExtensionResourceOwnerList& v) {
  j = json::object();
  PutBase(j, v.apiVersion, v.kind, v.metadata, false);
  j["items"] = v.Items;
}
void from_json(const json& j, ExtensionResourceOwnerList& v) {
  GetBase(j, v.apiVersion, v.kind, v.metadata);
  Get(j, "items", v.Items);
}

// ---- generic forms ----

kube::Object Agent::DeepCopyObject() const { return KindObject(json(*this), kAgentKind); }
// The copy is made by encoding to JSON, so it shares no state with the list and omits whatever the
// encoders omit. The list kinds are given as literals, and SchemeBuilder has no entry of its own
// for them.
kube::Object AgentList::DeepCopyObject() const { return ListObject(*this, "AgentList"); }
kube::Object Extension::DeepCopyObject() const { return KindObject(json(*this), kExtensionKind); }
kube::Object ExtensionList::DeepCopyObject() const { return ListObject(*this, "ExtensionList"); }
kube::Object ExtensionResourceOwner::DeepCopyObject() const {
  return KindObject(json(*this), kExtensionResourceOwnerKind);
}
kube::Object ExtensionResourceOwnerList::DeepCopyObject() const {
  return ListObject(*this, "ExtensionResourceOwnerList");
}

// ---- registration ----

const kube::SchemeBuilder& SchemeBuilder() {
  // Built once on the first call, which the language makes thread-safe for a local static. The
  // builder is never deleted, so the returned reference stays valid even while other statics are
  // destroyed at exit. A new kind needs its own entry here.
  static const auto* builder = new kube::SchemeBuilder{
      [](kube::Scheme& s) { return AddKind(s, kAgentKind, kAgentResource); },
      [](kube::Scheme& s) { return AddKind(s, kExtensionKind, kExtensionResource); },
      [](kube::Scheme& s) { return AddKind(s, kExtensionResourceOwnerKind, kExtensionResourceOwnerResource); },
  };
  return *builder;
}

// Hands the builder's status back to the caller, who has to check it to learn whether registration
// failed.
absl::Status AddToScheme(kube::Scheme& scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace clustersv1alpha1
