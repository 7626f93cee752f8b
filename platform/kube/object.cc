/*
 * Reads and edits Kubernetes objects held as plain JSON. Most reads go through NestedField, which
 * walks a path of keys and gives null as soon as a step is missing or is not an object; typed
 * wrappers then check the type of the value found. Writes to metadata go through Metadata, which
 * turns whatever stands in the way into an object first, so setters work on an empty or null
 * document. Nothing is cached: getters return copies, except NestedField and ListItems, which
 * point into the caller's document.
 */
#include "platform/kube/object.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/base/status.h"

namespace kube {
namespace {

// Absent, null and mistyped values all come back as "", so a caller cannot tell them from a stored
// empty string. NestedString keeps the two apart.
std::string StringAt(const Object& o, std::string_view section, std::string_view key) {
  if (!o.is_object()) return "";
  auto s = o.find(section);
  if (s == o.end() || !s->is_object()) return "";
  auto v = s->find(key);
  if (v == s->end() || !v->is_string()) return "";
  return v->get<std::string>();
}

std::string TopString(const Object& o, std::string_view key) {
  if (!o.is_object()) return "";
  auto v = o.find(key);
  if (v == o.end() || !v->is_string()) return "";
  return v->get<std::string>();
}

// Replaces a non-object document or metadata with an empty object, discarding what was there. The
// reference points into o, so it must not be used after o or its metadata is reassigned.
Object& Metadata(Object& o) {
  if (!o.is_object()) o = Object::object();
  Object& m = o["metadata"];
  if (!m.is_object()) m = Object::object();
  return m;
}

std::map<std::string, std::string> StringMapAt(const Object& o, std::string_view key) {
  std::map<std::string, std::string> out;
  const Object* m = NestedField(o, {"metadata", key});
  if (!m || !m->is_object()) return out;
  for (auto it = m->begin(); it != m->end(); ++it)
    if (it->is_string()) out.emplace(it.key(), it->get<std::string>());
  return out;
}

// An empty map removes the key instead of storing {}. Otherwise the whole section is replaced, so
// keys absent from values disappear; SetStringEntry is the one that keeps the neighbours.
void SetStringMap(Object& o, std::string_view key, const std::map<std::string, std::string>& values) {
  Object& m = Metadata(o);
  if (values.empty()) {
    m.erase(std::string(key));
    return;
  }
  Object j = Object::object();
  for (const auto& [k, v] : values) j[k] = v;
  m[std::string(key)] = std::move(j);
}

// Changes one entry and keeps the others. A section that is absent or not an object starts again
// as an empty one.
void SetStringEntry(Object& o, std::string_view section, std::string_view key, std::string_view value) {
  Object& m = Metadata(o);
  Object& s = m[std::string(section)];
  if (!s.is_object()) s = Object::object();
  s[std::string(key)] = value;
}

}  // namespace

std::string GroupVersion::String() const { return group.empty() ? version : group + "/" + version; }

// Splits at the first slash: "apps/v1" gives group "apps" and version "v1", while "v1" has no
// slash and gives an empty group. An empty string gives two empty fields rather than an error.
GroupVersion GroupVersion::Parse(std::string_view api_version) {
  auto slash = api_version.find('/');
  if (slash == std::string_view::npos) return {"", std::string(api_version)};
  return {std::string(api_version.substr(0, slash)), std::string(api_version.substr(slash + 1))};
}

std::string GroupVersionKind::String() const { return fmt::format("{}/{}, Kind={}", group, version, kind); }
std::string GroupVersionResource::String() const {
  return fmt::format("{}/{}, Resource={}", group, version, resource);
}

std::string GetApiVersion(const Object& o) { return TopString(o, "apiVersion"); }
std::string GetKind(const Object& o) { return TopString(o, "kind"); }

GroupVersionKind GetGroupVersionKind(const Object& o) {
  GroupVersion gv = GroupVersion::Parse(GetApiVersion(o));
  return {gv.group, gv.version, GetKind(o)};
}

void SetGroupVersionKind(Object& o, const GroupVersionKind& gvk) {
  if (!o.is_object()) o = Object::object();
  o["apiVersion"] = gvk.ApiVersion();
  o["kind"] = gvk.kind;
}

std::string GetName(const Object& o) { return StringAt(o, "metadata", "name"); }
// An empty name is stored as "", unlike an empty namespace or resource version, which removes the
// key.
void SetName(Object& o, std::string_view name) { Metadata(o)["name"] = name; }
std::string GetGenerateName(const Object& o) { return StringAt(o, "metadata", "generateName"); }
std::string GetNamespace(const Object& o) { return StringAt(o, "metadata", "namespace"); }
// An empty namespace erases the key, so the written object has no "namespace" rather than an empty
// one. Metadata is created even then.
void SetNamespace(Object& o, std::string_view ns) {
  if (ns.empty())
    Metadata(o).erase("namespace");
  else
    Metadata(o)["namespace"] = ns;
}
std::string GetUid(const Object& o) { return StringAt(o, "metadata", "uid"); }
std::string GetResourceVersion(const Object& o) { return StringAt(o, "metadata", "resourceVersion"); }
void SetResourceVersion(Object& o, std::string_view rv) {
  if (rv.empty())
    Metadata(o).erase("resourceVersion");
  else
    Metadata(o)["resourceVersion"] = rv;
}
// A missing generation, or one that is not a JSON integer, reads as 0.
int64_t GetGeneration(const Object& o) { return NestedInt(o, {"metadata", "generation"}).value_or(0); }
std::string GetCreationTimestamp(const Object& o) { return StringAt(o, "metadata", "creationTimestamp"); }
std::optional<std::string> GetDeletionTimestamp(const Object& o) {
  return NestedString(o, {"metadata", "deletionTimestamp"});
}
// Presence of a string is what counts: an empty timestamp still means being deleted, while a JSON
// null does not.
bool IsBeingDeleted(const Object& o) { return GetDeletionTimestamp(o).has_value(); }

std::map<std::string, std::string> GetLabels(const Object& o) { return StringMapAt(o, "labels"); }
void SetLabels(Object& o, const std::map<std::string, std::string>& labels) { SetStringMap(o, "labels", labels); }
// Returns nullopt for a missing label and "" for one set to an empty value. The key is a path
// element of its own, so dots and slashes in it, as in "app.kubernetes.io/name", need no escaping.
std::optional<std::string> GetLabel(const Object& o, std::string_view key) {
  return NestedString(o, {"metadata", "labels", key});
}
void SetLabel(Object& o, std::string_view key, std::string_view value) { SetStringEntry(o, "labels", key, value); }
std::map<std::string, std::string> GetAnnotations(const Object& o) { return StringMapAt(o, "annotations"); }
void SetAnnotations(Object& o, const std::map<std::string, std::string>& annotations) {
  SetStringMap(o, "annotations", annotations);
}
std::optional<std::string> GetAnnotation(const Object& o, std::string_view key) {
  return NestedString(o, {"metadata", "annotations", key});
}
void SetAnnotation(Object& o, std::string_view key, std::string_view value) {
  SetStringEntry(o, "annotations", key, value);
}

std::vector<std::string> GetFinalizers(const Object& o) {
  std::vector<std::string> out;
  const Object* f = NestedField(o, {"metadata", "finalizers"});
  if (!f || !f->is_array()) return out;
  for (const auto& v : *f)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

void SetFinalizers(Object& o, const std::vector<std::string>& finalizers) {
  if (finalizers.empty())
    Metadata(o).erase("finalizers");
  else
    Metadata(o)["finalizers"] = finalizers;
}

// When the finalizer is already there, o is left untouched. Otherwise the list is rebuilt from
// GetFinalizers, so entries that are not strings are dropped in the rewrite.
bool AddFinalizer(Object& o, std::string_view finalizer) {
  auto f = GetFinalizers(o);
  if (std::find(f.begin(), f.end(), finalizer) != f.end()) return false;
  f.emplace_back(finalizer);
  SetFinalizers(o, f);
  return true;
}

// Removes every copy: taking "a" from ["a","b","a"] leaves ["b"]. When nothing remains,
// SetFinalizers erases the key itself.
bool RemoveFinalizer(Object& o, std::string_view finalizer) {
  auto f = GetFinalizers(o);
  auto n = std::erase(f, std::string(finalizer));
  if (n == 0) return false;
  SetFinalizers(o, f);
  return true;
}

Object GetOwnerReferences(const Object& o) {
  const Object* r = NestedField(o, {"metadata", "ownerReferences"});
  return r && r->is_array() ? *r : Object::array();
}

// The checks come first because operator[] on a non-const object would insert a null "metadata"
// where there was none.
void ClearManagedFields(Object& o) {
  if (o.is_object() && o.contains("metadata") && o["metadata"].is_object()) o["metadata"].erase("managedFields");
}

// Entries that are not objects are skipped, and missing fields stay empty or 0, so one malformed
// condition does not hide the rest. The order of the array is kept.
std::vector<Condition> GetConditions(const Object& o) {
  std::vector<Condition> out;
  const Object* cs = NestedField(o, {"status", "conditions"});
  if (!cs || !cs->is_array()) return out;
  for (const auto& c : *cs) {
    if (!c.is_object()) continue;
    Condition x;
    x.type = TopString(c, "type");
    x.status = TopString(c, "status");
    x.reason = TopString(c, "reason");
    x.message = TopString(c, "message");
    x.last_transition_time = TopString(c, "lastTransitionTime");
    if (auto g = c.find("observedGeneration"); g != c.end() && g->is_number_integer())
      x.observed_generation = g->get<int64_t>();
    out.push_back(std::move(x));
  }
  return out;
}

// The first match wins if a type occurs twice. The condition is a copy, so changing it does not
// affect o.
std::optional<Condition> FindCondition(const Object& o, std::string_view type) {
  for (auto& c : GetConditions(o))
    if (c.type == type) return c;
  return std::nullopt;
}

// An absent condition counts as not true, just like "False" or "Unknown". The comparison is
// case-sensitive.
bool IsConditionTrue(const Object& o, std::string_view type) {
  auto c = FindCondition(o, type);
  return c && c->status == "True";
}

// The pointer refers into o and lives no longer than the value it points at. An empty path gives o
// itself, and a key holding JSON null gives a pointer to that null rather than nullptr. Arrays
// cannot be entered, since each step needs an object.
const Object* NestedField(const Object& o, std::initializer_list<std::string_view> path) {
  const Object* cur = &o;
  for (std::string_view key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::optional<std::string> NestedString(const Object& o, std::initializer_list<std::string_view> path) {
  const Object* v = NestedField(o, path);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> NestedBool(const Object& o, std::initializer_list<std::string_view> path) {
  const Object* v = NestedField(o, path);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// A number written as 1.0 is a float to nlohmann and gives nullopt, as does a quoted "1".
std::optional<int64_t> NestedInt(const Object& o, std::initializer_list<std::string_view> path) {
  const Object* v = NestedField(o, path);
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<int64_t>();
}

// Three outcomes: an absent or null field gives nullopt, an empty object gives an empty map, and a
// wrong type gives an error naming the path. Unlike StringMapAt, a single non-string value fails
// the whole call instead of being skipped.
absl::StatusOr<std::optional<std::map<std::string, std::string>>> NestedStringMap(
    const Object& o, std::initializer_list<std::string_view> path) {
  const Object* v = NestedField(o, path);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_object()) return base::Errorf("{} accessor error: {} is of the type {}, expected map[string]string",
                                           fmt::join(path, "."), v->dump(), v->type_name());
  std::map<std::string, std::string> out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_string())
      return base::Errorf("{} accessor error: contains non-string value in the map under key \"{}\": {} is of the type {}",
                          fmt::join(path, "."), it.key(), it->dump(), it->type_name());
    out.emplace(it.key(), it->get<std::string>());
  }
  return out;
}

// Value is taken by value, so a caller may pass a part of o itself: it is copied before the path
// is changed. An empty path replaces the whole document.
void SetNestedField(Object& o, Object value, std::initializer_list<std::string_view> path) {
  Object* cur = &o;
  for (std::string_view key : path) {
    if (!cur->is_object()) *cur = Object::object();
    cur = &(*cur)[std::string(key)];
  }
  *cur = std::move(value);
}

// Never creates anything: a missing or non-object step ends the call. Parents left empty stay, so
// removing spec.a from {"spec":{"a":1}} leaves {"spec":{}}.
void RemoveNestedField(Object& o, std::initializer_list<std::string_view> path) {
  if (path.size() == 0) return;
  Object* cur = &o;
  // Needs a non-empty path, which the check above ensures.
  auto last = path.end() - 1;
  for (auto it = path.begin(); it != last; ++it) {
    if (!cur->is_object()) return;
    auto f = cur->find(*it);
    if (f == cur->end()) return;
    cur = &*f;
  }
  if (cur->is_object()) cur->erase(std::string(*last));
}

// The reference points into list or at a shared empty array, so list must outlive it; do not pass
// a temporary and keep the result.
const Object& ListItems(const Object& list) {
  static const Object kEmpty = Object::array();
  if (!list.is_object()) return kEmpty;
  auto it = list.find("items");
  return it != list.end() && it->is_array() ? *it : kEmpty;
}

std::string GetContinue(const Object& list) { return StringAt(list, "metadata", "continue"); }

}  // namespace kube
