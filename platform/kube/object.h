// Kubernetes objects as JSON documents, with typed accessors.
//
// An object is a nlohmann::json with "apiVersion", "kind", "metadata" and whatever else its kind
// carries. The accessors read leniently (a missing or mistyped field reads as empty) and write
// by creating the sections they need. Lists are JSON objects with an "items" array.
//
// Thread safety: plain values; callers synchronise access to one object.
#ifndef PLATFORM_KUBE_OBJECT_H_
#define PLATFORM_KUBE_OBJECT_H_

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/status/statusor.h"

namespace kube {

using Object = nlohmann::json;

struct GroupVersion {
  std::string group;
  std::string version;
  // "v1" for the core group, else "group/version".
  std::string String() const;
  static GroupVersion Parse(std::string_view api_version);
  bool operator==(const GroupVersion&) const = default;
};

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;
  GroupVersion GV() const { return {group, version}; }
  std::string ApiVersion() const { return GV().String(); }
  // "group/version, Kind=kind" (the core group prints as "/v1, Kind=Secret").
  std::string String() const;
  bool operator==(const GroupVersionKind&) const = default;
  auto operator<=>(const GroupVersionKind&) const = default;
};

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;
  GroupVersion GV() const { return {group, version}; }
  std::string String() const;  // "group/version, Resource=resource"
  bool operator==(const GroupVersionResource&) const = default;
  auto operator<=>(const GroupVersionResource&) const = default;
};

// ---- type and identity ----
std::string GetApiVersion(const Object& o);
std::string GetKind(const Object& o);
GroupVersionKind GetGroupVersionKind(const Object& o);
void SetGroupVersionKind(Object& o, const GroupVersionKind& gvk);

std::string GetName(const Object& o);
void SetName(Object& o, std::string_view name);
std::string GetGenerateName(const Object& o);
std::string GetNamespace(const Object& o);
void SetNamespace(Object& o, std::string_view ns);
std::string GetUid(const Object& o);
std::string GetResourceVersion(const Object& o);
void SetResourceVersion(Object& o, std::string_view rv);
int64_t GetGeneration(const Object& o);
std::string GetCreationTimestamp(const Object& o);
// Set once deletion has been asked for while finalizers remain.
std::optional<std::string> GetDeletionTimestamp(const Object& o);
bool IsBeingDeleted(const Object& o);

// ---- labels and annotations (entries whose value is not a string are skipped) ----
std::map<std::string, std::string> GetLabels(const Object& o);
void SetLabels(Object& o, const std::map<std::string, std::string>& labels);
std::optional<std::string> GetLabel(const Object& o, std::string_view key);
void SetLabel(Object& o, std::string_view key, std::string_view value);
std::map<std::string, std::string> GetAnnotations(const Object& o);
void SetAnnotations(Object& o, const std::map<std::string, std::string>& annotations);
std::optional<std::string> GetAnnotation(const Object& o, std::string_view key);
void SetAnnotation(Object& o, std::string_view key, std::string_view value);

// ---- finalizers and owners ----
std::vector<std::string> GetFinalizers(const Object& o);
void SetFinalizers(Object& o, const std::vector<std::string>& finalizers);
// Return true when the list changed.
bool AddFinalizer(Object& o, std::string_view finalizer);
bool RemoveFinalizer(Object& o, std::string_view finalizer);
Object GetOwnerReferences(const Object& o);  // a JSON array (empty when none)
void ClearManagedFields(Object& o);

// ---- status conditions (status.conditions) ----
struct Condition {
  std::string type;
  std::string status;  // "True", "False", "Unknown"
  std::string reason;
  std::string message;
  std::string last_transition_time;
  int64_t observed_generation = 0;
};
std::vector<Condition> GetConditions(const Object& o);
std::optional<Condition> FindCondition(const Object& o, std::string_view type);
// True when the condition is present with status "True".
bool IsConditionTrue(const Object& o, std::string_view type);

// ---- nested fields by path ----
const Object* NestedField(const Object& o, std::initializer_list<std::string_view> path);
std::optional<std::string> NestedString(const Object& o, std::initializer_list<std::string_view> path);
std::optional<bool> NestedBool(const Object& o, std::initializer_list<std::string_view> path);
std::optional<int64_t> NestedInt(const Object& o, std::initializer_list<std::string_view> path);
// A map of strings; an error when the field exists but is not such a map.
absl::StatusOr<std::optional<std::map<std::string, std::string>>> NestedStringMap(
    const Object& o, std::initializer_list<std::string_view> path);
// Creates the intermediate objects (replacing non-objects on the way).
void SetNestedField(Object& o, Object value, std::initializer_list<std::string_view> path);
void RemoveNestedField(Object& o, std::initializer_list<std::string_view> path);

// ---- lists ----
// The items of a list object (an empty array when absent).
const Object& ListItems(const Object& list);
// metadata.continue and metadata.resourceVersion of a list.
std::string GetContinue(const Object& list);

}  // namespace kube

#endif  // PLATFORM_KUBE_OBJECT_H_
