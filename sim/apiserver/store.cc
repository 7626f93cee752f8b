/*
 * Keeps the objects in memory, one ordered bucket per resource, with the keys of a namespace next
 * to each other. A change builds a new snapshot from a copy, gives it the next rv, replaces the
 * entry and emits an event with the new and old snapshots; stored snapshots are not edited in
 * place. Deletion takes two steps when finalizers are set, and a removal can cascade to custom
 * resources, dependents and a terminating namespace. The methods share store, resources, uids and
 * rv with the router and expect mu to be held.
 */
#include "sim/apiserver/impl.h"

namespace sim {
namespace apiserver {

// A lowercase RFC 1123 subdomain (what most object names must be).
std::string ValidateObjectName(const std::string& name, bool dns_label) {
  const char* kMsg = dns_label
      ? "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start and end with an alphanumeric character"
      : "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start and end with an alphanumeric character";
  auto end_ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (name.empty()) return "name or generateName is required";
  if (name.size() > (dns_label ? 63u : 253u)) return fmt::format("must be no more than {} characters", dns_label ? 63 : 253);
  if (!end_ok(name.front()) || !end_ok(name.back())) return kMsg;
  for (char c : name) {
    if (!end_ok(c) && c != '-' && !(c == '.' && !dns_label)) return kMsg;
  }
  return "";
}

// The looser rule for RBAC objects, whose names may hold colons and capitals, as in "system:node".
// Only what would break a URL path segment is refused.
std::string ValidatePathSegmentName(const std::string& name) {
  if (name.empty()) return "name or generateName is required";
  if (name == "." || name == "..") return fmt::format("may not be '{}'", name);
  if (name.find('/') != std::string::npos) return "may not contain '/'";
  if (name.find('%') != std::string::npos) return "may not contain '%'";
  return "";
}

StoredPtr MakeStored(json obj) {
  auto s = std::make_shared<Stored>();
  // The text has to be taken before the move empties obj. Keeping both forms lets replies send raw
  // while filters and merges read obj.
  s->raw = obj.dump();
  s->obj = std::move(obj);
  return s;
}

// Gives an empty string when the metadata or the name is missing, so callers need no test of their
// own.
std::string ObjName(const json& o) { return o.value("metadata", json::object()).value("name", ""); }

std::string ObjNs(const json& o) { return o.value("metadata", json::object()).value("namespace", ""); }

}  // namespace apiserver

ResourcePtr ApiServerCluster::Impl::FindResource(const std::string& group, const std::string& version, const std::string& plural) {
  auto it = resources.find(group + "/" + plural);
  if (it == resources.end()) {
    // Short names and singular names are client-side conveniences; the REST path uses plurals.
    return nullptr;
  }
  // A known resource at a version it does not serve is treated like an unknown one.
  if (!it->second->Serves(version)) return nullptr;
  return it->second;
}

// Splits "apps/v1" into group apps and version v1, while plain "v1" means the core group. The
// version is written even when no kind matches and null is returned. The scan is linear because
// resources is keyed by plural, not by kind.
ResourcePtr ApiServerCluster::Impl::FindByKind(const std::string& api_version, const std::string& kind, std::string* version) {
  size_t slash = api_version.find('/');
  std::string group = slash == std::string::npos ? "" : api_version.substr(0, slash);
  *version = slash == std::string::npos ? api_version : api_version.substr(slash + 1);
  for (const auto& [k, r] : resources) {
    if (r->group == group && r->kind == kind && r->Serves(*version)) return r;
  }
  return nullptr;
}

// Makes a custom kind reachable, or refreshes it after an update. The required fields are read
// with at(), which throws if they are missing, so it must run on a definition that has passed
// ValidateCrd. A new ResourceInfo replaces the old one, and a holder of the earlier pointer keeps
// a consistent view.
absl::Status ApiServerCluster::Impl::RegisterCrd(const json& crd) {
  const json& spec = crd.at("spec");
  auto r = std::make_shared<ResourceInfo>();
  r->crd = true;
  r->group = spec.at("group").get<std::string>();
  const json& names = spec.at("names");
  r->plural = names.at("plural").get<std::string>();
  r->kind = names.at("kind").get<std::string>();
  r->singular = names.value("singular", "");
  if (r->singular.empty()) {
    r->singular = r->kind;
    std::transform(r->singular.begin(), r->singular.end(), r->singular.begin(), ::tolower);
  }
  r->list_kind = names.value("listKind", r->kind + "List");
  r->short_names = names.value("shortNames", std::vector<std::string>{});
  r->categories = names.value("categories", std::vector<std::string>{});
  r->namespaced = spec.value("scope", "Namespaced") == "Namespaced";
  for (const auto& v : spec.at("versions")) {
    if (!v.value("served", true)) continue;
    r->versions.push_back(v.at("name").get<std::string>());
    // One flag covers the kind: a status subresource on any served version turns it on for all of
    // them.
    if (v.contains("subresources") && v["subresources"].contains("status")) r->has_status = true;
  }
  // The served list is meant to start with the preferred version, whatever the order in the
  // definition.
  std::sort(r->versions.begin(), r->versions.end(), HigherPriority);
  if (r->versions.empty()) {
    // With no served version the kind leaves the resource map, so its paths give 404; its stored
    // objects are not touched here.
    resources.erase(r->Key());
  } else {
    resources[r->Key()] = r;
  }
  return absl::OkStatus();
}

// Returns a shared snapshot, or null when the kind has no bucket yet or the key is absent. The
// snapshot stays valid after the entry is replaced or erased, which the update and delete code
// relies on.
StoredPtr ApiServerCluster::Impl::Lookup(const ResourceInfo& ri, const std::string& ns, const std::string& name) {
  auto b = store.find(ri.Key());
  if (b == store.end()) return nullptr;
  auto it = b->second.find(StoreKey(ri, ns, name));
  return it == b->second.end() ? nullptr : it->second;
}

// Checks the complete object about to be stored, so callers must already have made metadata an
// object. It changes nothing and stops at the first problem, and callers run it before advancing
// rv, so a refused write uses up no version.
absl::Status ApiServerCluster::Impl::ValidateMeta(const ResourceInfo& ri, const json& obj) {
  const json& md = obj["metadata"];
  std::string name = md.value("name", "");
  // Namespace names are held to the stricter label rule, other kinds outside RBAC to the subdomain
  // rule.
  std::string why = ri.group == "rbac.authorization.k8s.io" ? ValidatePathSegmentName(name)
                                                            : ValidateObjectName(name, ri.kind == "Namespace");
  if (!why.empty()) return Invalid(ri, name, fmt::format("metadata.name: Invalid value: \"{}\": {}", name, why));
  if (md.contains("labels") && !md["labels"].is_null()) {
    if (!md["labels"].is_object()) return Invalid(ri, name, "metadata.labels: Invalid value: must be an object");
    for (const auto& [k, v] : md["labels"].items()) {
      if (!v.is_string()) return Invalid(ri, name, fmt::format("metadata.labels: Invalid value: \"{}\": must be a string", k));
      if (std::string e = kube::ValidateLabelKey(k); !e.empty()) {
        return Invalid(ri, name, fmt::format("metadata.labels: Invalid value: \"{}\": {}", k, e));
      }
      if (std::string e = kube::ValidateLabelValue(v.get<std::string>()); !e.empty()) {
        return Invalid(ri, name, fmt::format("metadata.labels: Invalid value: \"{}\": {}", v.get<std::string>(), e));
      }
    }
  }
  if (md.contains("annotations") && !md["annotations"].is_null()) {
    if (!md["annotations"].is_object()) return Invalid(ri, name, "metadata.annotations: Invalid value: must be an object");
    for (const auto& [k, v] : md["annotations"].items()) {
      if (!v.is_string()) return Invalid(ri, name, fmt::format("metadata.annotations: Invalid value: \"{}\": must be a string", k));
    }
  }
  if (md.contains("finalizers") && !md["finalizers"].is_null() && !md["finalizers"].is_array()) {
    return Invalid(ri, name, "metadata.finalizers: Invalid value: must be a list");
  }
  if (ri.kind == "Secret") {
    if (obj.contains("data") && !obj["data"].is_null()) {
      if (!obj["data"].is_object()) return Invalid(ri, name, "data: Invalid value: must be an object");
      std::string decoded;
      for (const auto& [k, v] : obj["data"].items()) {
        // The decoded bytes are thrown away; only whether the value decodes matters.
        if (!v.is_string() || !Base64Decode(v.get<std::string>(), decoded)) {
          return Invalid(ri, name, fmt::format("data[{}]: Invalid value: must be base64", k));
        }
      }
    }
  }
  if (ri.kind == "ConfigMap" && obj.contains("data") && !obj["data"].is_null()) {
    for (const auto& [k, v] : obj["data"].items()) {
      if (!v.is_string()) return Invalid(ri, name, fmt::format("data[{}]: Invalid value: must be a string", k));
    }
  }
  if (ri.kind == "CustomResourceDefinition") RETURN_IF_ERROR(ValidateCrd(ri, obj));
  return absl::OkStatus();
}

// Guarantees what RegisterCrd and SetCrdStatus read without checks: group, plural, kind and a
// non-empty list of named versions. The object's name must join plural and group, so plural
// widgets in group example.com is called widgets.example.com and two definitions cannot claim the
// same pair.
absl::Status ApiServerCluster::Impl::ValidateCrd(const ResourceInfo& ri, const json& crd) {
  std::string name = ObjName(crd);
  const json spec = crd.value("spec", json::object());
  std::string group = spec.value("group", "");
  const json names = spec.value("names", json::object());
  std::string plural = names.value("plural", "");
  if (group.empty()) return Invalid(ri, name, "spec.group: Required value");
  if (plural.empty()) return Invalid(ri, name, "spec.names.plural: Required value");
  if (names.value("kind", "").empty()) return Invalid(ri, name, "spec.names.kind: Required value");
  if (name != plural + "." + group) {
    return Invalid(ri, name, fmt::format("metadata.name: Invalid value: \"{}\": must be spec.names.plural+\".\"+spec.group", name));
  }
  std::string scope = spec.value("scope", "");
  if (scope != "Namespaced" && scope != "Cluster") {
    return Invalid(ri, name, fmt::format("spec.scope: Unsupported value: \"{}\": supported values: \"Cluster\", \"Namespaced\"", scope));
  }
  if (!spec.contains("versions") || !spec["versions"].is_array() || spec["versions"].empty()) {
    return Invalid(ri, name, "spec.versions: Invalid value: must have exactly one version marked as storage version");
  }
  // Exactly one version must be marked: none leaves nothing to record as stored, and two would be
  // ambiguous.
  int storage = 0;
  for (const auto& v : spec["versions"]) {
    if (!v.is_object() || v.value("name", "").empty()) return Invalid(ri, name, "spec.versions[].name: Required value");
    if (v.value("storage", false)) ++storage;
  }
  if (storage != 1) return Invalid(ri, name, "spec.versions: Invalid value: must have exactly one version marked as storage version");
  return absl::OkStatus();
}

// Moves the write-only plain strings of a Secret into data. stringData {"k": "hi"} becomes data
// {"k": "aGk="} and replaces a value already there under k. The field is removed even when it is
// not an object, so plain text never stays under that name.
void ApiServerCluster::Impl::FoldStringData(json& obj) {
  if (!obj.contains("stringData")) return;
  if (obj["stringData"].is_object()) {
    for (const auto& [k, v] : obj["stringData"].items()) {
      if (v.is_string()) obj["data"][k] = Base64Encode(v.get<std::string>());
    }
  }
  obj.erase("stringData");
}

// Fills in the status that clients wait for after creating a definition. Both conditions are True
// at once, so a kind is reported as established as soon as it is stored. Missing singular and list
// names are derived here just as RegisterCrd derives them.
void ApiServerCluster::Impl::SetCrdStatus(json& crd) {
  const json& spec = crd["spec"];
  json accepted = spec["names"];
  if (!accepted.contains("singular")) {
    std::string s = accepted.value("kind", "");
    std::transform(s.begin(), s.end(), s.begin(), ::tolower);
    accepted["singular"] = s;
  }
  if (!accepted.contains("listKind")) accepted["listKind"] = accepted.value("kind", "") + "List";
  std::string stored;
  for (const auto& v : spec["versions"]) {
    if (v.value("storage", false)) stored = v.value("name", "");
  }
  // Using the creation time keeps the transition times the same when a later update rebuilds the
  // status. The creation time must therefore be set before this is called.
  std::string now = crd["metadata"].value("creationTimestamp", Rfc3339Now());
  crd["status"] = {
      {"acceptedNames", accepted},
      {"storedVersions", json::array({stored})},
      {"conditions",
       json::array({{{"type", "NamesAccepted"}, {"status", "True"}, {"reason", "NoConflicts"},
                     {"message", "no conflicts found"}, {"lastTransitionTime", now}},
                    {{"type", "Established"}, {"status", "True"}, {"reason", "InitialNamesAccepted"},
                     {"message", "the initial names have been accepted"}, {"lastTransitionTime", now}}})}};
}

// Shapes random hex as a version 4 UUID. The digit 4 at index 12 opens the third group and marks
// the version; the a at index 16 opens the fourth and sets the variant bits. Groups are 8, 4, 4, 4
// and 12 digits long.
std::string ApiServerCluster::Impl::NewUid() {
  std::string h = RandomHex(16);
  h[12] = '4';
  h[16] = 'a';
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Settles identity and namespace, validates, checks for conflicts, then fills in the fields the
// server owns. Nothing in the store changes until all those checks have passed.
absl::StatusOr<StoredPtr> ApiServerCluster::Impl::CreateLocked(const ResourcePtr& ri, const std::string& version, const std::string& ns,
                                       json obj) {
  if (!obj.is_object()) return BadRequest("the body of the request was in an unknown format");
  std::string want_av = ri->ApiVersion(version);
  if (obj.contains("kind") && obj["kind"] != ri->kind) {
    return BadRequest(fmt::format("the API version in the data ({}) does not match the expected API version ({})",
                                  obj.value("apiVersion", ""), want_av));
  }
  if (obj.contains("apiVersion") && obj["apiVersion"] != want_av) {
    return BadRequest(fmt::format("the API version in the data ({}) does not match the expected API version ({})",
                                  obj.value("apiVersion", ""), want_av));
  }
  // An omitted kind or apiVersion is filled in from the path; one that was sent has already been
  // found equal.
  obj["apiVersion"] = want_av;
  obj["kind"] = ri->kind;
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) obj["metadata"] = json::object();
  json& md = obj["metadata"];
  if (ri->namespaced) {
    std::string body_ns = md.value("namespace", "");
    if (!body_ns.empty() && body_ns != ns) {
      return BadRequest("the namespace of the provided object does not match the namespace sent on the request");
    }
    md["namespace"] = ns;
  } else {
    md.erase("namespace");
  }
  if (md.value("name", "").empty() && !md.value("generateName", "").empty()) {
    static const char* kAlphabet = "bcdfghjklmnpqrstvwxz2456789";
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string suffix;
      std::string rnd = RandomHex(5);
      // Two hex digits pick one of 27 characters: "ff" is 255, and 255 % 27 is 12, which is q. The
      // alphabet has no vowels, so suffixes do not spell words.
      for (size_t i = 0; i < rnd.size(); i += 2) suffix += kAlphabet[std::stoi(rnd.substr(i, 2), nullptr, 16) % 27];
      std::string candidate = md["generateName"].get<std::string>() + suffix;
      // A suffix already in use is drawn again, up to eight times. If all collide the name stays
      // empty and ValidateMeta refuses the object.
      if (!Lookup(*ri, ns, candidate)) {
        md["name"] = candidate;
        break;
      }
    }
  }
  RETURN_IF_ERROR(ValidateMeta(*ri, obj));
  std::string name = md["name"];
  if (ri->namespaced) {
    auto ns_obj = Lookup(*NamespaceResource(), "", ns);
    if (!ns_obj) return NotFound(*NamespaceResource(), ns);
    // A terminating namespace accepts nothing new, otherwise it might never become empty and
    // finish.
    if (ns_obj->obj["metadata"].contains("deletionTimestamp")) {
      return ApiError(403, "Forbidden",
                      fmt::format("{} \"{}\" is forbidden: unable to create new content in namespace {} because it is being terminated",
                                  ri->GroupResource(), name, ns));
    }
  }
  if (Lookup(*ri, ns, name)) return AlreadyExists(*ri, name);

  // Clients often send an object they read earlier. These fields describe that older life of the
  // object and must not carry over to the new one.
  md.erase("resourceVersion");
  md.erase("deletionTimestamp");
  md.erase("deletionGracePeriodSeconds");
  md.erase("managedFields");
  md.erase("selfLink");
  md["uid"] = NewUid();
  md["creationTimestamp"] = Rfc3339Now();
  md["generation"] = 1;
  if (ri->kind == "Secret") {
    FoldStringData(obj);
    if (!obj.contains("type")) obj["type"] = "Opaque";
  }
  if (ri->kind == "Namespace") {
    md["labels"]["kubernetes.io/metadata.name"] = name;
    // Replaces whatever spec was sent. A new namespace is Active at once, as no controller has to
    // approve it.
    obj["spec"] = {{"finalizers", json::array({"kubernetes"})}};
    obj["status"] = {{"phase", "Active"}};
  } else if (ri->has_status) {
    obj.erase("status");  // status is written through the status subresource only
  }
  if (ri->kind == "CustomResourceDefinition") SetCrdStatus(obj);
  // Taken after the last check that can refuse the request, so each new version number belongs to
  // a stored change.
  md["resourceVersion"] = std::to_string(++rv);
  // Once set it stays set, apart from the brief pause for orphan deletion. Until then removals
  // skip the search for dependents, which walks the entire store.
  if (md.contains("ownerReferences")) any_owner_refs = true;
  auto stored = MakeStored(std::move(obj));
  store[ri->Key()][StoreKey(*ri, ns, name)] = stored;
  // uids lists the objects that are alive; CollectDependents uses it to tell whether another owner
  // still exists.
  uids.insert(stored->obj["metadata"]["uid"].get<std::string>());
  Emit("ADDED", ri, stored, nullptr);
  // The definition is stored and announced before its kind becomes reachable.
  if (ri->kind == "CustomResourceDefinition") RETURN_IF_ERROR(RegisterCrd(stored->obj));
  return stored;
}

// Strips what changes by bookkeeping alone, so two states can be compared for a real difference.
// apiVersion stays, so writing the same content through another served version still counts as a
// change.
json ApiServerCluster::Impl::WithoutVolatile(json o) {
  if (o.contains("metadata")) {
    o["metadata"].erase("resourceVersion");
    o["metadata"].erase("managedFields");
    o["metadata"].erase("generation");
  }
  return o;
}

// The part whose change advances generation. It is everything outside metadata, status and
// apiVersion, so the data of a ConfigMap counts as well as a spec.
json ApiServerCluster::Impl::SpecPart(json o) {
  o.erase("metadata");
  o.erase("status");
  o.erase("apiVersion");
  return o;
}

// Replaces an object or only its status. The result is assembled from the request and the stored
// object, validated, and compared with the stored one before a version is spent. It may end in no
// change, a new version, or the removal of an object whose last finalizer is gone.
absl::StatusOr<StoredPtr> ApiServerCluster::Impl::UpdateLocked(const ResourcePtr& ri, const std::string& version, const std::string& ns,
                                       const std::string& name, json obj, UpdateMode mode) {
  if (!obj.is_object()) return BadRequest("the body of the request was in an unknown format");
  StoredPtr cur = Lookup(*ri, ns, name);
  if (!cur) return NotFound(*ri, name);
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) obj["metadata"] = json::object();
  json& md = obj["metadata"];
  std::string body_name = md.value("name", "");
  if (!body_name.empty() && body_name != name) {
    return BadRequest(fmt::format("the name of the object ({}) does not match the name on the URL ({})", body_name, name));
  }
  if (ri->namespaced) {
    std::string body_ns = md.value("namespace", "");
    if (!body_ns.empty() && body_ns != ns) {
      return BadRequest("the namespace of the provided object does not match the namespace sent on the request");
    }
  }
  const json& cmd = cur->obj["metadata"];
  std::string want_rv = md.value("resourceVersion", "");
  // Optimistic locking: a client that read version 5 is refused once the object is at 7. A request
  // without a version overwrites unconditionally.
  if (!want_rv.empty() && want_rv != cmd.value("resourceVersion", "")) {
    return Conflict(*ri, name, "the object has been modified; please apply your changes to the latest version and try again");
  }
  json next;
  if (mode == UpdateMode::kStatus) {
    // Starts from the stored object, so spec and metadata changes sent to the status endpoint are
    // ignored.
    next = cur->obj;
    if (obj.contains("status")) {
      next["status"] = obj["status"];
    } else {
      next.erase("status");
    }
  } else {
    next = std::move(obj);
    json& nmd = next["metadata"];
    nmd["name"] = name;
    if (ri->namespaced) nmd["namespace"] = ns;
    // Identity and deletion state belong to the server. A field missing from the stored object is
    // erased from the request too, so an update cannot mark an object as deleted or take the mark
    // away.
    for (const char* keep : {"uid", "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds"}) {
      if (cmd.contains(keep)) {
        nmd[keep] = cmd[keep];
      } else {
        nmd.erase(keep);
      }
    }
    nmd.erase("managedFields");
    nmd.erase("selfLink");
    // The counterpart of the status branch: where status has its own endpoint, a main update keeps
    // the stored one.
    if (ri->has_status) {
      if (cur->obj.contains("status")) {
        next["status"] = cur->obj["status"];
      } else {
        next.erase("status");
      }
    }
    if (ri->kind == "Secret") {
      FoldStringData(next);
      if (!next.contains("type")) next["type"] = cur->obj.value("type", "Opaque");
    }
    if (ri->kind == "Namespace") {
      nmd["labels"]["kubernetes.io/metadata.name"] = name;
      next["spec"] = cur->obj.value("spec", json::object());
    }
  }
  next["apiVersion"] = ri->ApiVersion(version);
  next["kind"] = ri->kind;
  RETURN_IF_ERROR(ValidateMeta(*ri, next));
  if (cmd.contains("deletionTimestamp")) {
    // While an object is being deleted, finalizers may only be removed.
    std::set<std::string> before, after;
    for (const auto& f : cmd.value("finalizers", json::array())) before.insert(f.get<std::string>());
    for (const auto& f : next["metadata"].value("finalizers", json::array())) after.insert(f.get<std::string>());
    for (const auto& f : after) {
      if (!before.count(f)) {
        return Invalid(*ri, name, "metadata.finalizers: Forbidden: no new finalizers can be added if the object is being deleted");
      }
    }
  }
  int64_t generation = cmd.value("generation", int64_t{1});
  // A change to labels or status alone leaves generation as it is, so a controller can tell that
  // the desired state has not moved.
  if (SpecPart(next) != SpecPart(cur->obj)) ++generation;
  next["metadata"]["generation"] = generation;
  next["metadata"]["resourceVersion"] = cmd.value("resourceVersion", "");
  if (WithoutVolatile(next) == WithoutVolatile(cur->obj)) return cur;  // nothing changed: no new version

  if (ri->kind == "CustomResourceDefinition" && mode == UpdateMode::kMain) SetCrdStatus(next);
  next["metadata"]["resourceVersion"] = std::to_string(++rv);
  if (next["metadata"].contains("ownerReferences")) any_owner_refs = true;
  auto stored = MakeStored(std::move(next));
  const json& smd = stored->obj["metadata"];
  // Second step of a deletion: the object was marked earlier and kept for its finalizers, and this
  // update removed the last one. It goes away with a new version and a DELETED event instead of
  // being stored.
  if (smd.contains("deletionTimestamp") && smd.value("finalizers", json::array()).empty()) {
    RemoveLocked(ri, StoreKey(*ri, ns, name), stored, cur);
    return stored;
  }
  store[ri->Key()][StoreKey(*ri, ns, name)] = stored;
  Emit("MODIFIED", ri, stored, cur);
  if (ri->kind == "CustomResourceDefinition") RETURN_IF_ERROR(RegisterCrd(stored->obj));
  return stored;
}

// Takes an object out for good and sets off what depends on that. The caller supplies the final
// snapshot, already with a new version, so the event can be placed in order after the previous
// state.
void ApiServerCluster::Impl::RemoveLocked(const ResourcePtr& ri, const std::string& key, StoredPtr last, StoredPtr prev) {
  store[ri->Key()].erase(key);
  std::string uid = last->obj["metadata"].value("uid", "");
  // Must happen before dependents are collected, so that this object no longer counts as a living
  // owner.
  uids.erase(uid);
  Emit("DELETED", ri, last, prev);
  if (ri->kind == "CustomResourceDefinition") {
    // Its custom resources go with it.
    const json& spec = last->obj["spec"];
    DropResourceLocked(spec.value("group", "") + "/" + spec["names"].value("plural", ""));
  }
  // This may have been the last object that a terminating namespace was waiting for.
  if (ri->namespaced) MaybeFinishNamespace(ObjNs(last->obj));
  if (any_owner_refs && !uid.empty()) CollectDependents(uid);
}

// Removes a kind with all its objects when its definition is deleted. The kind is unregistered
// last, after a DELETED event has gone out for each object.
void ApiServerCluster::Impl::DropResourceLocked(const std::string& rkey) {
  auto rit = resources.find(rkey);
  if (rit == resources.end()) return;
  ResourcePtr r = rit->second;
  // A copy, because ForceRemoveLocked erases from the real bucket during the loop.
  auto items = store[rkey];
  for (auto& [k, s] : items) ForceRemoveLocked(r, k, s);
  store.erase(rkey);
  resources.erase(rkey);
}

// Removes without looking at finalizers: once the definition is gone, no request could reach the
// object to clear them.
void ApiServerCluster::Impl::ForceRemoveLocked(const ResourcePtr& ri, const std::string& key, const StoredPtr& cur) {
  json last = cur->obj;
  last["metadata"]["resourceVersion"] = std::to_string(++rv);
  auto stored = MakeStored(std::move(last));
  store[ri->Key()].erase(key);
  uids.erase(stored->obj["metadata"].value("uid", ""));
  Emit("DELETED", ri, stored, cur);
}

// Garbage collection by owner. An object goes only if it names the removed owner and none of its
// other owners is alive: owned by A and B, it survives the removal of A and goes with B. Each
// deletion passes through RemoveLocked and comes back here, so grandchildren follow.
void ApiServerCluster::Impl::CollectDependents(const std::string& owner_uid) {
  // Gathered first because the deletions below change the buckets being walked.
  std::vector<std::pair<ResourcePtr, StoredPtr>> doomed;
  for (const auto& [rkey, bucket] : store) {
    auto rit = resources.find(rkey);
    if (rit == resources.end()) continue;
    for (const auto& [k, s] : bucket) {
      const json& md = s->obj["metadata"];
      if (!md.contains("ownerReferences") || !md["ownerReferences"].is_array()) continue;
      bool owned = false, other_alive = false;
      for (const auto& ref : md["ownerReferences"]) {
        std::string u = ref.value("uid", "");
        if (u == owner_uid) owned = true;
        else if (uids.count(u)) other_alive = true;
      }
      if (owned && !other_alive) doomed.emplace_back(rit->second, s);
    }
  }
  // The result is dropped on purpose: an earlier deletion in this loop may already have taken the
  // object along.
  for (auto& [ri, s] : doomed) {
    (void)DeleteLocked(ri, ObjNs(s->obj), ObjName(s->obj), json::object());
  }
}

// Completes a namespace deletion once nothing is left inside. It is called after every removal
// from a namespace and does nothing unless that namespace is marked for deletion, so it is cheap
// to call too often.
void ApiServerCluster::Impl::MaybeFinishNamespace(const std::string& ns) {
  if (ns.empty()) return;
  ResourcePtr nri = NamespaceResource();
  StoredPtr nso = Lookup(*nri, "", ns);
  if (!nso || !nso->obj["metadata"].contains("deletionTimestamp")) return;
  std::string prefix = ns + "/";
  for (const auto& [rkey, bucket] : store) {
    auto it = bucket.lower_bound(prefix);
    // The first key at or after the prefix decides for the whole bucket, since the keys are
    // sorted. One remaining namespaced object is enough to wait.
    if (it != bucket.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
      auto rit = resources.find(rkey);
      if (rit != resources.end() && rit->second->namespaced) return;
    }
  }
  json last = nso->obj;
  last["metadata"]["resourceVersion"] = std::to_string(++rv);
  last["spec"]["finalizers"] = json::array();
  RemoveLocked(nri, ns, MakeStored(std::move(last)), nso);
}

// Ends in one of three ways: a namespace is marked and emptied, an object with finalizers is
// marked and kept, and anything else is removed at once. Repeating the call on an object already
// marked returns it unchanged, without a new version or event.
absl::StatusOr<StoredPtr> ApiServerCluster::Impl::DeleteLocked(const ResourcePtr& ri, const std::string& ns, const std::string& name,
                                       const json& options) {
  StoredPtr cur = Lookup(*ri, ns, name);
  if (!cur) return NotFound(*ri, name);
  const json& cmd = cur->obj["metadata"];
  // Lets a client delete exactly the object it has seen, and not a newer one created under the
  // same name.
  if (options.is_object() && options.contains("preconditions") && options["preconditions"].is_object()) {
    const json& pre = options["preconditions"];
    if (pre.contains("uid") && pre["uid"].is_string() && pre["uid"] != cmd.value("uid", "")) {
      return Conflict(*ri, name, fmt::format("Precondition failed: UID in precondition: {}, UID in object meta: {}",
                                             pre["uid"].get<std::string>(), cmd.value("uid", "")));
    }
    if (pre.contains("resourceVersion") && pre["resourceVersion"].is_string() &&
        pre["resourceVersion"] != cmd.value("resourceVersion", "")) {
      return Conflict(*ri, name, fmt::format("Precondition failed: ResourceVersion in precondition: {}, ResourceVersion in object meta: {}",
                                             pre["resourceVersion"].get<std::string>(), cmd.value("resourceVersion", "")));
    }
  }
  std::string key = StoreKey(*ri, ns, name);
  if (ri->kind == "Namespace") {
    if (cmd.contains("deletionTimestamp")) return cur;
    json next = cur->obj;
    // The mark has to be stored before the contents are deleted. It stops new objects from being
    // created, and MaybeFinishNamespace ignores a namespace without it.
    next["metadata"]["deletionTimestamp"] = Rfc3339Now();
    next["metadata"]["deletionGracePeriodSeconds"] = 0;
    next["status"]["phase"] = "Terminating";
    next["metadata"]["resourceVersion"] = std::to_string(++rv);
    auto stored = MakeStored(std::move(next));
    store[ri->Key()][key] = stored;
    Emit("MODIFIED", ri, stored, cur);
    // Delete everything in it; objects with finalizers stay until their finalizers go.
    std::string prefix = ns.empty() ? name + "/" : ns + "/";
    // Collected up front, since the deletions change the buckets and can cascade to other victims.
    // Those are then not found, and that result is ignored.
    std::vector<std::pair<ResourcePtr, std::string>> victims;
    for (const auto& [rkey, bucket] : store) {
      auto rit = resources.find(rkey);
      if (rit == resources.end() || !rit->second->namespaced) continue;
      for (auto it = bucket.lower_bound(prefix); it != bucket.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        victims.emplace_back(rit->second, ObjName(it->second->obj));
      }
    }
    for (auto& [vri, vname] : victims) (void)DeleteLocked(vri, name, vname, json::object());
    // Needed for a namespace that was empty to begin with, because no removal has triggered the
    // check. If the last victim already finished the namespace, it is not found and nothing
    // happens.
    MaybeFinishNamespace(name);
    StoredPtr after = Lookup(*ri, "", name);
    // A namespace that is already gone is answered with its Terminating snapshot; otherwise the
    // caller gets the stored state.
    return after ? after : stored;
  }
  bool orphan = options.is_object() && options.value("propagationPolicy", "") == "Orphan";
  if (!cmd.value("finalizers", json::array()).empty()) {
    if (cmd.contains("deletionTimestamp")) return cur;
    json next = cur->obj;
    // First step only: the object stays readable and updatable until UpdateLocked sees its
    // finalizers empty.
    next["metadata"]["deletionTimestamp"] = Rfc3339Now();
    next["metadata"]["deletionGracePeriodSeconds"] = 0;
    next["metadata"]["resourceVersion"] = std::to_string(++rv);
    auto stored = MakeStored(std::move(next));
    store[ri->Key()][key] = stored;
    Emit("MODIFIED", ri, stored, cur);
    return stored;
  }
  json last = cur->obj;
  // Even a removal takes a new version, so the DELETED event has its own place in the sequence.
  last["metadata"]["resourceVersion"] = std::to_string(++rv);
  auto stored = MakeStored(std::move(last));
  bool saved = any_owner_refs;
  // Switching the flag off makes RemoveLocked skip the search for dependents, which leaves them in
  // place. It is restored right after, or later deletions would stop cascading.
  if (orphan) any_owner_refs = false;
  RemoveLocked(ri, key, stored, cur);
  if (orphan) any_owner_refs = saved;
  return stored;
}

}  // namespace sim
