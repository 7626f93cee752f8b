#include "sim/cluster.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "platform/base/mutex.h"
#include "platform/base/status.h"
#include "platform/kube/selector.h"
#include "sim/rbac.h"
#include "sim/satoken.h"
#include "sim/scheduler.h"
#include "sim/util.h"

namespace sim {
namespace {

using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// ---- resources -------------------------------------------------------------------------------

struct ResourceInfo {
  std::string group, plural, singular, kind, list_kind;
  std::vector<std::string> versions;  // served, highest priority first
  bool namespaced = true;
  bool has_status = false;
  bool crd = false;
  bool review = false;  // create-only, answered and never stored
  std::vector<std::string> short_names, categories;

  std::string Key() const { return group + "/" + plural; }
  std::string GroupResource() const { return group.empty() ? plural : plural + "." + group; }
  std::string ApiVersion(const std::string& v) const { return group.empty() ? v : group + "/" + v; }
  bool Serves(const std::string& v) const { return std::find(versions.begin(), versions.end(), v) != versions.end(); }
};
using ResourcePtr = std::shared_ptr<const ResourceInfo>;

// Kubernetes version priority: GA before beta before alpha, higher major then higher minor
// first; anything else after, alphabetically.
struct VersionRank {
  int kind;  // 3 GA, 2 beta, 1 alpha, 0 other
  int major = 0, minor = 0;
  std::string text;
};
VersionRank Rank(const std::string& v) {
  VersionRank r{0, 0, 0, v};
  if (v.size() < 2 || v[0] != 'v' || !std::isdigit(static_cast<unsigned char>(v[1]))) return r;
  size_t i = 1;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
  int major = std::stoi(v.substr(1, i - 1));
  if (i == v.size()) return VersionRank{3, major, 0, v};
  std::string rest = v.substr(i);
  for (auto [word, kind] : {std::pair{"beta", 2}, std::pair{"alpha", 1}}) {
    size_t n = std::strlen(word);
    if (rest.compare(0, n, word) == 0 && rest.size() > n &&
        std::all_of(rest.begin() + n, rest.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return VersionRank{kind, major, std::stoi(rest.substr(n)), v};
    }
  }
  return r;
}
bool HigherPriority(const std::string& a, const std::string& b) {
  VersionRank x = Rank(a), y = Rank(b);
  if (x.kind != y.kind) return x.kind > y.kind;
  if (x.kind == 0) return x.text < y.text;
  if (x.major != y.major) return x.major > y.major;
  return x.minor > y.minor;
}

ResourcePtr Builtin(std::string group, std::string version, std::string plural, std::string kind, bool namespaced,
                    bool has_status, std::vector<std::string> short_names = {}) {
  auto r = std::make_shared<ResourceInfo>();
  r->group = std::move(group);
  r->versions = {std::move(version)};
  r->plural = std::move(plural);
  r->kind = std::move(kind);
  r->list_kind = r->kind + "List";
  r->singular = r->kind;
  std::transform(r->singular.begin(), r->singular.end(), r->singular.begin(), ::tolower);
  r->namespaced = namespaced;
  r->has_status = has_status;
  r->short_names = std::move(short_names);
  return r;
}

std::vector<ResourcePtr> BuiltinResources() {
  std::vector<ResourcePtr> v = {
      Builtin("", "v1", "namespaces", "Namespace", false, true, {"ns"}),
      Builtin("", "v1", "configmaps", "ConfigMap", true, false, {"cm"}),
      Builtin("", "v1", "secrets", "Secret", true, false),
      Builtin("", "v1", "services", "Service", true, true, {"svc"}),
      Builtin("", "v1", "pods", "Pod", true, true, {"po"}),
      Builtin("", "v1", "serviceaccounts", "ServiceAccount", true, false, {"sa"}),
      Builtin("", "v1", "events", "Event", true, false, {"ev"}),
      Builtin("", "v1", "endpoints", "Endpoints", true, false, {"ep"}),
      Builtin("", "v1", "persistentvolumeclaims", "PersistentVolumeClaim", true, true, {"pvc"}),
      Builtin("apps", "v1", "deployments", "Deployment", true, true, {"deploy"}),
      Builtin("apps", "v1", "daemonsets", "DaemonSet", true, true, {"ds"}),
      Builtin("apps", "v1", "statefulsets", "StatefulSet", true, true, {"sts"}),
      Builtin("apps", "v1", "replicasets", "ReplicaSet", true, true, {"rs"}),
      Builtin("batch", "v1", "jobs", "Job", true, true),
      Builtin("batch", "v1", "cronjobs", "CronJob", true, true, {"cj"}),
      Builtin("coordination.k8s.io", "v1", "leases", "Lease", true, false),
      Builtin("events.k8s.io", "v1", "events", "Event", true, false, {"ev"}),
      Builtin("networking.k8s.io", "v1", "networkpolicies", "NetworkPolicy", true, false, {"netpol"}),
      Builtin("policy", "v1", "poddisruptionbudgets", "PodDisruptionBudget", true, true, {"pdb"}),
      Builtin("rbac.authorization.k8s.io", "v1", "clusterroles", "ClusterRole", false, false),
      Builtin("rbac.authorization.k8s.io", "v1", "clusterrolebindings", "ClusterRoleBinding", false, false),
      Builtin("rbac.authorization.k8s.io", "v1", "roles", "Role", true, false),
      Builtin("rbac.authorization.k8s.io", "v1", "rolebindings", "RoleBinding", true, false),
      Builtin("apiextensions.k8s.io", "v1", "customresourcedefinitions", "CustomResourceDefinition", false, true,
              {"crd", "crds"}),
      Builtin("authentication.k8s.io", "v1", "tokenreviews", "TokenReview", false, false),
      Builtin("authorization.k8s.io", "v1", "subjectaccessreviews", "SubjectAccessReview", false, false),
      Builtin("authorization.k8s.io", "v1", "selfsubjectaccessreviews", "SelfSubjectAccessReview", false, false),
  };
  for (auto& r : v) {
    if (r->plural.find("reviews") != std::string::npos) const_cast<ResourceInfo&>(*r).review = true;
  }
  return v;
}

const std::vector<std::string> kAllVerbs = {"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"};

// ---- errors ----------------------------------------------------------------------------------

absl::Status ApiError(int code, std::string reason, std::string message) {
  return base::KubeError(base::KubeStatus{std::move(reason), code, std::move(message)});
}
absl::Status NotFound(const ResourceInfo& ri, const std::string& name) {
  return ApiError(404, "NotFound", fmt::format("{} \"{}\" not found", ri.GroupResource(), name));
}
absl::Status AlreadyExists(const ResourceInfo& ri, const std::string& name) {
  return ApiError(409, "AlreadyExists", fmt::format("{} \"{}\" already exists", ri.GroupResource(), name));
}
absl::Status Conflict(const ResourceInfo& ri, const std::string& name, std::string_view why) {
  return ApiError(409, "Conflict", fmt::format("Operation cannot be fulfilled on {} \"{}\": {}", ri.GroupResource(), name, why));
}
absl::Status Invalid(const ResourceInfo& ri, const std::string& name, std::string_view detail) {
  std::string qualified = ri.group.empty() ? ri.kind : ri.kind + "." + ri.group;
  return ApiError(422, "Invalid", fmt::format("{} \"{}\" is invalid: {}", qualified, name, detail));
}
absl::Status BadRequest(std::string message) { return ApiError(400, "BadRequest", std::move(message)); }
absl::Status MethodNotAllowed() {
  return ApiError(405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
}

std::string ReasonForCode(int code) {
  switch (code) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 409: return "Conflict";
    case 410: return "Expired";
    case 415: return "UnsupportedMediaType";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    default: return code >= 500 ? "InternalError" : "BadRequest";
  }
}

json StatusJson(const absl::Status& s, const std::string& name = "", const ResourceInfo* ri = nullptr) {
  auto ks = base::GetKubeStatus(s);
  int code = ks ? ks->code : 500;
  std::string reason = ks ? ks->reason : "InternalError";
  json st = {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()}, {"status", "Failure"},
             {"message", std::string(base::Message(s))}, {"reason", reason}, {"code", code}};
  if (ri != nullptr && !name.empty()) st["details"] = {{"name", name}, {"group", ri->group}, {"kind", ri->plural}};
  return st;
}

// ---- validation ------------------------------------------------------------------------------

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

// RBAC objects may be named anything a URL path segment can carry ("system:discovery").
std::string ValidatePathSegmentName(const std::string& name) {
  if (name.empty()) return "name or generateName is required";
  if (name == "." || name == "..") return fmt::format("may not be '{}'", name);
  if (name.find('/') != std::string::npos) return "may not contain '/'";
  if (name.find('%') != std::string::npos) return "may not contain '%'";
  return "";
}

// ---- patches ---------------------------------------------------------------------------------

// Strategic merge patch, approximated: a JSON merge patch in which "$"-directives are honoured
// where they matter for `kubectl apply` ("$patch": replace/delete, "$setElementOrder/<list>" marks
// a list merged element-wise by its key, "$deleteFromPrimitiveList/<list>") and otherwise dropped.
// Lists without "$setElementOrder" are replaced, as for lists without a merge strategy. Real
// servers take merge keys from the schema; we guess the key from the elements' fields.
json StrategicMerge(const json& target, const json& patch);

std::string GuessMergeKey(const json& elements) {
  for (const char* key : {"name", "containerPort", "mountPath", "devicePath", "port", "type", "ip", "key", "topologyKey"}) {
    bool all = !elements.empty();
    for (const auto& e : elements) {
      if (!e.is_object() || !e.contains(key)) {
        all = false;
        break;
      }
    }
    if (all) return key;
  }
  return "";
}

json StripDirectives(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [k, x] : v.items()) {
      if (!k.empty() && k[0] == '$') continue;
      out[k] = StripDirectives(x);
    }
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& x : v) out.push_back(StripDirectives(x));
    return out;
  }
  return v;
}

json MergeList(const json& current, const json& patch, const json& order) {
  json keys_src = json::array();
  for (const auto& e : patch) keys_src.push_back(e);
  for (const auto& e : order) keys_src.push_back(e);
  std::string key = GuessMergeKey(keys_src);
  if (key.empty() || !current.is_array()) return StripDirectives(patch);
  json result = current;
  for (const auto& e : patch) {
    auto it = std::find_if(result.begin(), result.end(), [&](const json& c) { return c.is_object() && c.value(key, json()) == e[key]; });
    if (e.value("$patch", "") == "delete") {
      if (it != result.end()) result.erase(it);
      continue;
    }
    if (it != result.end()) {
      *it = StrategicMerge(*it, e);
    } else {
      result.push_back(StripDirectives(e));
    }
  }
  if (order.is_array() && !order.empty()) {
    json ordered = json::array();
    std::vector<bool> used(result.size(), false);
    for (const auto& o : order) {
      for (size_t i = 0; i < result.size(); ++i) {
        if (!used[i] && result[i].is_object() && result[i].value(key, json()) == o.value(key, json())) {
          ordered.push_back(result[i]);
          used[i] = true;
          break;
        }
      }
    }
    for (size_t i = 0; i < result.size(); ++i) {
      if (!used[i]) ordered.push_back(result[i]);
    }
    result = std::move(ordered);
  }
  return result;
}

json StrategicMerge(const json& target, const json& patch) {
  if (!patch.is_object()) return StripDirectives(patch);
  std::string directive = patch.value("$patch", "");
  if (directive == "replace") return StripDirectives(patch);
  json result = target.is_object() ? target : json::object();
  for (const auto& [k, v] : patch.items()) {
    if (k.rfind("$deleteFromPrimitiveList/", 0) == 0) {
      std::string field = k.substr(std::strlen("$deleteFromPrimitiveList/"));
      if (result.contains(field) && result[field].is_array() && v.is_array()) {
        json kept = json::array();
        for (const auto& x : result[field]) {
          if (std::find(v.begin(), v.end(), x) == v.end()) kept.push_back(x);
        }
        result[field] = kept;
      }
      continue;
    }
    if (!k.empty() && k[0] == '$') continue;
    if (v.is_null()) {
      result.erase(k);
      continue;
    }
    auto order_it = patch.find("$setElementOrder/" + k);
    if (v.is_array() && order_it != patch.end()) {
      result[k] = MergeList(result.value(k, json()), v, *order_it);
    } else if (v.is_object()) {
      if (v.value("$patch", "") == "delete") {
        result.erase(k);
        continue;
      }
      result[k] = StrategicMerge(result.value(k, json()), v);
    } else {
      result[k] = StripDirectives(v);
    }
  }
  // Lists whose only change is their order.
  for (const auto& [k, v] : patch.items()) {
    if (k.rfind("$setElementOrder/", 0) == 0) {
      std::string field = k.substr(std::strlen("$setElementOrder/"));
      if (!patch.contains(field) && result.contains(field) && result[field].is_array()) {
        result[field] = MergeList(result[field], json::array(), v);
      }
    }
  }
  return result;
}

// ---- tables (kubectl's human-readable output) --------------------------------------------------

std::string HumanAge(const std::string& timestamp) {
  std::tm tm{};
  if (strptime(timestamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr) return "<unknown>";
  long s = static_cast<long>(std::time(nullptr) - timegm(&tm));
  if (s < 0) s = 0;
  if (s < 120) return fmt::format("{}s", s);
  long m = s / 60;
  if (m < 10) return fmt::format("{}m{}s", m, s % 60);
  if (m < 180) return fmt::format("{}m", m);
  long h = m / 60;
  if (h < 8) return fmt::format("{}h{}m", h, m % 60);
  if (h < 48) return fmt::format("{}h", h);
  return fmt::format("{}d", h / 24);
}

json TableColumns(const ResourceInfo& ri) {
  json cols = json::array();
  cols.push_back({{"name", "Name"}, {"type", "string"}, {"format", "name"}, {"description", "Name of the object."}, {"priority", 0}});
  if (ri.kind == "Namespace") {
    cols.push_back({{"name", "Status"}, {"type", "string"}, {"format", ""}, {"description", "Phase of the namespace."}, {"priority", 0}});
  }
  cols.push_back({{"name", "Age"}, {"type", "string"}, {"format", ""}, {"description", "Time since creation."}, {"priority", 0}});
  return cols;
}

json TableRow(const ResourceInfo& ri, const json& obj, const std::string& include) {
  const json& md = obj.value("metadata", json::object());
  json cells = json::array({md.value("name", "")});
  if (ri.kind == "Namespace") cells.push_back(obj.value("status", json::object()).value("phase", ""));
  cells.push_back(HumanAge(md.value("creationTimestamp", "")));
  json row = {{"cells", cells}};
  if (include == "Object") {
    row["object"] = obj;
  } else if (include != "None") {
    row["object"] = {{"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", md}};
  }
  return row;
}

// ---- store types -----------------------------------------------------------------------------

struct Stored {
  json obj;
  std::string raw;  // obj serialised once, reused by every list and watch
};
using StoredPtr = std::shared_ptr<const Stored>;

StoredPtr MakeStored(json obj) {
  auto s = std::make_shared<Stored>();
  s->raw = obj.dump();
  s->obj = std::move(obj);
  return s;
}

std::string ObjName(const json& o) { return o.value("metadata", json::object()).value("name", ""); }
std::string ObjNs(const json& o) { return o.value("metadata", json::object()).value("namespace", ""); }

struct Event {
  int64_t rv;
  std::string type;
  std::string key;  // resource key
  StoredPtr obj;
  StoredPtr old;  // previous state for MODIFIED
};

struct Watcher {
  uint64_t id;
  ResourcePtr ri;
  std::string version;
  std::string ns;  // empty: all namespaces
  kube::LabelSelector labels;
  kube::FieldSelector fields;
  bool bookmarks = false;
  bool table = false;
  std::string include_object;
  std::shared_ptr<net::ResponseStream> stream;
  std::optional<SteadyClock::time_point> deadline;
  SteadyClock::time_point last_bookmark;
  std::shared_ptr<std::atomic<bool>> dead = std::make_shared<std::atomic<bool>>(false);

  bool Matches(const json& obj) const {
    if (!ns.empty() && ObjNs(obj) != ns) return false;
    return labels.MatchesObject(obj) && fields.Matches(obj);
  }
};

struct User {
  std::string name;
  std::vector<std::string> groups;
  std::string token;
};

struct Rule {
  std::string subject, verb, resource;
};

struct Fault {
  int remaining = 0;
  int code = 500;
};

struct Identity {
  std::string user;
  std::vector<std::string> groups;
  bool Master() const { return std::find(groups.begin(), groups.end(), "system:masters") != groups.end(); }
};

// A parsed resource path.
struct Target {
  ResourcePtr ri;
  std::string version;
  std::string ns;
  std::string name;
  std::string sub;
};

std::string MediaType(const std::string& content_type) {
  std::string t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// A POST to /sim/v1/faults, checked whole before any of it applies.
struct FaultRequest {
  bool drop_watches = false;
  std::optional<std::pair<std::string, Fault>> fail_next;
  std::optional<std::chrono::milliseconds> latency;
  std::optional<std::pair<std::chrono::milliseconds, bool>> outage;  // duration, expire history
};

absl::StatusOr<FaultRequest> ParseFaultRequest(const std::string& text) {
  json body = json::parse(text, nullptr, false);
  if (!body.is_object()) return base::Error("fault request must be a JSON object");
  auto integer = [](const json& o, const char* field, int64_t min, int64_t max, int64_t fallback) -> absl::StatusOr<int64_t> {
    if (!o.contains(field)) return fallback;
    const json& v = o[field];
    if (!v.is_number_integer() || v.get<int64_t>() < min || v.get<int64_t>() > max) {
      return base::Errorf("{} must be an integer from {} to {}", field, min, max);
    }
    return v.get<int64_t>();
  };
  auto only = [](const json& o, std::string_view what, std::initializer_list<std::string_view> known) -> absl::Status {
    for (const auto& [k, v] : o.items()) {
      if (std::find(known.begin(), known.end(), k) == known.end()) {
        std::string names;
        for (auto n : known) names += (names.empty() ? "" : ", ") + std::string(n);
        return base::Errorf("unknown field {:?} in {} (known: {})", k, what, names);
      }
    }
    return absl::OkStatus();
  };
  RETURN_IF_ERROR(only(body, "the fault request", {"dropWatches", "failNext", "latencyMs", "outage"}));
  FaultRequest out;
  if (body.contains("dropWatches")) {
    if (!body["dropWatches"].is_boolean()) return base::Error("dropWatches must be true or false");
    out.drop_watches = body["dropWatches"].get<bool>();
  }
  if (body.contains("failNext")) {
    const json& f = body["failNext"];
    if (!f.is_object()) return base::Error("failNext must be an object with resource, count and code");
    RETURN_IF_ERROR(only(f, "failNext", {"resource", "count", "code"}));
    if (!f.contains("resource") || !f["resource"].is_string() || f["resource"].get<std::string>().empty()) {
      return base::Error("failNext.resource must be a resource plural, \"*\" or \"<verb> <plural>\"");
    }
    std::string resource = f["resource"].get<std::string>();
    if (size_t space = resource.find(' '); space != std::string::npos) {
      std::string verb = resource.substr(0, space);
      if (verb == "watch" || std::find(kAllVerbs.begin(), kAllVerbs.end(), verb) == kAllVerbs.end()) {
        return base::Errorf("failNext.resource {:?}: unknown verb {:?} (known: get, list, create, update, patch, delete, deletecollection)",
                            resource, verb);
      }
    }
    ASSIGN_OR_RETURN(int64_t count, integer(f, "count", 0, 1000000, 1));
    ASSIGN_OR_RETURN(int64_t code, integer(f, "code", 400, 599, 500));
    out.fail_next = std::pair{resource, Fault{static_cast<int>(count), static_cast<int>(code)}};
  }
  if (body.contains("latencyMs")) {
    ASSIGN_OR_RETURN(int64_t ms, integer(body, "latencyMs", 0, 600000, 0));
    out.latency = std::chrono::milliseconds(ms);
  }
  if (body.contains("outage")) {
    const json& o = body["outage"];
    if (!o.is_object()) return base::Error("outage must be an object with seconds and expireWatchHistory");
    RETURN_IF_ERROR(only(o, "outage", {"seconds", "expireWatchHistory"}));
    if (!o.contains("seconds") || !o["seconds"].is_number() || o["seconds"].get<double>() < 0 || o["seconds"].get<double>() > 3600) {
      return base::Error("outage.seconds must be a number from 0 to 3600");
    }
    bool expire = false;
    if (o.contains("expireWatchHistory")) {
      if (!o["expireWatchHistory"].is_boolean()) return base::Error("outage.expireWatchHistory must be true or false");
      expire = o["expireWatchHistory"].get<bool>();
    }
    out.outage = std::pair{std::chrono::milliseconds(static_cast<int64_t>(o["seconds"].get<double>() * 1000)), expire};
  }
  return out;
}

// Booleans in query parameters, as Go's strconv.ParseBool reads them.
bool ParseBool(const std::string& v) { return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True"; }

bool WantsTable(const net::ServerRequest& r) { return r.Header("Accept").find("as=Table") != std::string::npos; }

}  // namespace

// ---- the cluster -----------------------------------------------------------------------------

struct ApiServerCluster::Impl {
  const ClusterOptions opts;
  Scheduler* const scheduler;

  mutable base::Mutex mu;
  std::map<std::string, ResourcePtr> resources ABSL_GUARDED_BY(mu);  // by Key()
  std::vector<std::string> builtin_groups ABSL_GUARDED_BY(mu);       // discovery order
  std::map<std::string, std::map<std::string, StoredPtr>> store ABSL_GUARDED_BY(mu);
  std::unordered_set<std::string> uids ABSL_GUARDED_BY(mu);
  bool any_owner_refs ABSL_GUARDED_BY(mu) = false;
  int64_t rv ABSL_GUARDED_BY(mu) = 0;
  std::deque<Event> history ABSL_GUARDED_BY(mu);
  int64_t compacted_rv ABSL_GUARDED_BY(mu) = 0;  // events up to this one are forgotten
  std::map<uint64_t, std::shared_ptr<Watcher>> watchers ABSL_GUARDED_BY(mu);
  uint64_t next_watcher ABSL_GUARDED_BY(mu) = 1;
  std::map<std::string, User> users_by_name ABSL_GUARDED_BY(mu);
  std::map<std::string, std::string> users_by_token ABSL_GUARDED_BY(mu);
  std::vector<Rule> rules ABSL_GUARDED_BY(mu);
  std::map<std::string, Fault> faults ABSL_GUARDED_BY(mu);
  uint64_t requests_served ABSL_GUARDED_BY(mu) = 0;
  std::map<std::string, uint64_t> resource_requests ABSL_GUARDED_BY(mu);  // by "<verb> <plural>"
  std::chrono::milliseconds latency ABSL_GUARDED_BY(mu){0};
  SteadyClock::time_point outage_until ABSL_GUARDED_BY(mu);
  bool shut_down ABSL_GUARDED_BY(mu) = false;
  std::map<uint64_t, Subscriber> subscribers ABSL_GUARDED_BY(mu);
  uint64_t next_subscriber ABSL_GUARDED_BY(mu) = 1;
  std::map<std::string, ControlHandler> controls ABSL_GUARDED_BY(mu);

  Impl(ClusterOptions o, Scheduler* s) : opts(std::move(o)), scheduler(s) {}

  // ---- registry ----

  ResourcePtr FindResource(const std::string& group, const std::string& version, const std::string& plural)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = resources.find(group + "/" + plural);
    if (it == resources.end()) {
      // Short names and singular names are client-side conveniences; the REST path uses plurals.
      return nullptr;
    }
    if (!it->second->Serves(version)) return nullptr;
    return it->second;
  }

  ResourcePtr FindByKind(const std::string& api_version, const std::string& kind, std::string* version)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    size_t slash = api_version.find('/');
    std::string group = slash == std::string::npos ? "" : api_version.substr(0, slash);
    *version = slash == std::string::npos ? api_version : api_version.substr(slash + 1);
    for (const auto& [k, r] : resources) {
      if (r->group == group && r->kind == kind && r->Serves(*version)) return r;
    }
    return nullptr;
  }

  absl::Status RegisterCrd(const json& crd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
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
      if (v.contains("subresources") && v["subresources"].contains("status")) r->has_status = true;
    }
    std::sort(r->versions.begin(), r->versions.end(), HigherPriority);
    if (r->versions.empty()) {
      resources.erase(r->Key());
    } else {
      resources[r->Key()] = r;
    }
    return absl::OkStatus();
  }

  // ---- events ----

  void Emit(const std::string& type, const ResourcePtr& ri, StoredPtr obj, StoredPtr old)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    history.push_back(Event{rv, type, ri->Key(), obj, old});
    while (history.size() > opts.watch_history) {
      compacted_rv = history.front().rv;
      history.pop_front();
    }
    Fanout(history.back());
    if (!subscribers.empty()) {
      StoreEvent se{type, ri->group, ri->kind, obj->obj};
      for (const auto& [id, fn] : subscribers) fn(se);
    }
  }

  std::string EventLine(const Watcher& w, const std::string& type, const Stored& s) {
    if (w.table) {
      json obj = s.obj;
      obj["apiVersion"] = w.ri->ApiVersion(w.version);
      json table = {{"kind", "Table"},
                    {"apiVersion", "meta.k8s.io/v1"},
                    {"metadata", {{"resourceVersion", obj["metadata"].value("resourceVersion", "")}}},
                    {"columnDefinitions", TableColumns(*w.ri)},
                    {"rows", json::array({TableRow(*w.ri, obj, w.include_object)})}};
      return json{{"type", type}, {"object", table}}.dump() + "\n";
    }
    return "{\"type\":\"" + type + "\",\"object\":" + RawFor(s, w.ri->ApiVersion(w.version)) + "}\n";
  }

  static std::string RawFor(const Stored& s, const std::string& api_version) {
    if (s.obj.value("apiVersion", "") == api_version) return s.raw;
    json copy = s.obj;
    copy["apiVersion"] = api_version;
    return copy.dump();
  }

  void Fanout(const Event& ev) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::map<std::string, std::shared_ptr<const std::string>> lines;  // shared by watchers alike
    for (auto it = watchers.begin(); it != watchers.end();) {
      Watcher& w = *it->second;
      if (w.dead->load()) {
        it = watchers.erase(it);
        continue;
      }
      if (w.ri->Key() != ev.key) {
        ++it;
        continue;
      }
      std::string type = ev.type;
      if (type == "MODIFIED") {
        bool now = w.Matches(ev.obj->obj);
        bool before = ev.old && w.Matches(ev.old->obj);
        if (!now && !before) {
          ++it;
          continue;
        }
        if (now && !before) type = "ADDED";
        if (!now && before) type = "DELETED";
      } else if (!w.Matches(ev.obj->obj)) {
        ++it;
        continue;
      }
      bool ok;
      if (w.table) {
        ok = w.stream->Write(EventLine(w, type, *ev.obj));
      } else {
        std::string cache_key = type + "|" + w.version;
        auto& line = lines[cache_key];
        if (!line) line = std::make_shared<const std::string>(EventLine(w, type, *ev.obj));
        ok = w.stream->Write(line);
      }
      if (!ok) {
        it = watchers.erase(it);
        continue;
      }
      ++it;
    }
  }

  // ---- object life cycle ----

  static std::string StoreKey(const ResourceInfo& ri, const std::string& ns, const std::string& name) {
    return ri.namespaced ? ns + "/" + name : name;
  }

  StoredPtr Lookup(const ResourceInfo& ri, const std::string& ns, const std::string& name)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto b = store.find(ri.Key());
    if (b == store.end()) return nullptr;
    auto it = b->second.find(StoreKey(ri, ns, name));
    return it == b->second.end() ? nullptr : it->second;
  }

  ResourcePtr NamespaceResource() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return resources.at("/namespaces"); }

  absl::Status ValidateMeta(const ResourceInfo& ri, const json& obj) {
    const json& md = obj["metadata"];
    std::string name = md.value("name", "");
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

  absl::Status ValidateCrd(const ResourceInfo& ri, const json& crd) {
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
    int storage = 0;
    for (const auto& v : spec["versions"]) {
      if (!v.is_object() || v.value("name", "").empty()) return Invalid(ri, name, "spec.versions[].name: Required value");
      if (v.value("storage", false)) ++storage;
    }
    if (storage != 1) return Invalid(ri, name, "spec.versions: Invalid value: must have exactly one version marked as storage version");
    return absl::OkStatus();
  }

  // Turns stringData into data, as the API server does for Secrets.
  static void FoldStringData(json& obj) {
    if (!obj.contains("stringData")) return;
    if (obj["stringData"].is_object()) {
      for (const auto& [k, v] : obj["stringData"].items()) {
        if (v.is_string()) obj["data"][k] = Base64Encode(v.get<std::string>());
      }
    }
    obj.erase("stringData");
  }

  void SetCrdStatus(json& crd) {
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

  std::string NewUid() {
    std::string h = RandomHex(16);
    h[12] = '4';
    h[16] = 'a';
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
  }

  absl::StatusOr<StoredPtr> CreateLocked(const ResourcePtr& ri, const std::string& version, const std::string& ns,
                                         json obj) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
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
        for (size_t i = 0; i < rnd.size(); i += 2) suffix += kAlphabet[std::stoi(rnd.substr(i, 2), nullptr, 16) % 27];
        std::string candidate = md["generateName"].get<std::string>() + suffix;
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
      if (ns_obj->obj["metadata"].contains("deletionTimestamp")) {
        return ApiError(403, "Forbidden",
                        fmt::format("{} \"{}\" is forbidden: unable to create new content in namespace {} because it is being terminated",
                                    ri->GroupResource(), name, ns));
      }
    }
    if (Lookup(*ri, ns, name)) return AlreadyExists(*ri, name);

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
      obj["spec"] = {{"finalizers", json::array({"kubernetes"})}};
      obj["status"] = {{"phase", "Active"}};
    } else if (ri->has_status) {
      obj.erase("status");  // status is written through the status subresource only
    }
    if (ri->kind == "CustomResourceDefinition") SetCrdStatus(obj);
    md["resourceVersion"] = std::to_string(++rv);
    if (md.contains("ownerReferences")) any_owner_refs = true;
    auto stored = MakeStored(std::move(obj));
    store[ri->Key()][StoreKey(*ri, ns, name)] = stored;
    uids.insert(stored->obj["metadata"]["uid"].get<std::string>());
    Emit("ADDED", ri, stored, nullptr);
    if (ri->kind == "CustomResourceDefinition") RETURN_IF_ERROR(RegisterCrd(stored->obj));
    return stored;
  }

  enum class UpdateMode { kMain, kStatus };

  static json WithoutVolatile(json o) {
    if (o.contains("metadata")) {
      o["metadata"].erase("resourceVersion");
      o["metadata"].erase("managedFields");
      o["metadata"].erase("generation");
    }
    return o;
  }

  static json SpecPart(json o) {
    o.erase("metadata");
    o.erase("status");
    o.erase("apiVersion");
    return o;
  }

  absl::StatusOr<StoredPtr> UpdateLocked(const ResourcePtr& ri, const std::string& version, const std::string& ns,
                                         const std::string& name, json obj, UpdateMode mode)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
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
    if (!want_rv.empty() && want_rv != cmd.value("resourceVersion", "")) {
      return Conflict(*ri, name, "the object has been modified; please apply your changes to the latest version and try again");
    }
    json next;
    if (mode == UpdateMode::kStatus) {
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
      for (const char* keep : {"uid", "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds"}) {
        if (cmd.contains(keep)) {
          nmd[keep] = cmd[keep];
        } else {
          nmd.erase(keep);
        }
      }
      nmd.erase("managedFields");
      nmd.erase("selfLink");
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
    if (SpecPart(next) != SpecPart(cur->obj)) ++generation;
    next["metadata"]["generation"] = generation;
    next["metadata"]["resourceVersion"] = cmd.value("resourceVersion", "");
    if (WithoutVolatile(next) == WithoutVolatile(cur->obj)) return cur;  // nothing changed: no new version

    if (ri->kind == "CustomResourceDefinition" && mode == UpdateMode::kMain) SetCrdStatus(next);
    next["metadata"]["resourceVersion"] = std::to_string(++rv);
    if (next["metadata"].contains("ownerReferences")) any_owner_refs = true;
    auto stored = MakeStored(std::move(next));
    const json& smd = stored->obj["metadata"];
    if (smd.contains("deletionTimestamp") && smd.value("finalizers", json::array()).empty()) {
      RemoveLocked(ri, StoreKey(*ri, ns, name), stored, cur);
      return stored;
    }
    store[ri->Key()][StoreKey(*ri, ns, name)] = stored;
    Emit("MODIFIED", ri, stored, cur);
    if (ri->kind == "CustomResourceDefinition") RETURN_IF_ERROR(RegisterCrd(stored->obj));
    return stored;
  }

  // Removes an object for good. `last` is its final state (its resourceVersion is new).
  void RemoveLocked(const ResourcePtr& ri, const std::string& key, StoredPtr last, StoredPtr prev)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    store[ri->Key()].erase(key);
    std::string uid = last->obj["metadata"].value("uid", "");
    uids.erase(uid);
    Emit("DELETED", ri, last, prev);
    if (ri->kind == "CustomResourceDefinition") {
      // Its custom resources go with it.
      const json& spec = last->obj["spec"];
      DropResourceLocked(spec.value("group", "") + "/" + spec["names"].value("plural", ""));
    }
    if (ri->namespaced) MaybeFinishNamespace(ObjNs(last->obj));
    if (any_owner_refs && !uid.empty()) CollectDependents(uid);
  }

  // Stops serving a resource; its objects are removed (watchers see them deleted).
  void DropResourceLocked(const std::string& rkey) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto rit = resources.find(rkey);
    if (rit == resources.end()) return;
    ResourcePtr r = rit->second;
    auto items = store[rkey];
    for (auto& [k, s] : items) ForceRemoveLocked(r, k, s);
    store.erase(rkey);
    resources.erase(rkey);
  }

  void ForceRemoveLocked(const ResourcePtr& ri, const std::string& key, const StoredPtr& cur)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    json last = cur->obj;
    last["metadata"]["resourceVersion"] = std::to_string(++rv);
    auto stored = MakeStored(std::move(last));
    store[ri->Key()].erase(key);
    uids.erase(stored->obj["metadata"].value("uid", ""));
    Emit("DELETED", ri, stored, cur);
  }

  // Garbage collection: objects all of whose owners are gone are deleted in the background.
  void CollectDependents(const std::string& owner_uid) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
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
    for (auto& [ri, s] : doomed) {
      (void)DeleteLocked(ri, ObjNs(s->obj), ObjName(s->obj), json::object());
    }
  }

  void MaybeFinishNamespace(const std::string& ns) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (ns.empty()) return;
    ResourcePtr nri = NamespaceResource();
    StoredPtr nso = Lookup(*nri, "", ns);
    if (!nso || !nso->obj["metadata"].contains("deletionTimestamp")) return;
    std::string prefix = ns + "/";
    for (const auto& [rkey, bucket] : store) {
      auto it = bucket.lower_bound(prefix);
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

  absl::StatusOr<StoredPtr> DeleteLocked(const ResourcePtr& ri, const std::string& ns, const std::string& name,
                                         const json& options) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    StoredPtr cur = Lookup(*ri, ns, name);
    if (!cur) return NotFound(*ri, name);
    const json& cmd = cur->obj["metadata"];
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
      next["metadata"]["deletionTimestamp"] = Rfc3339Now();
      next["metadata"]["deletionGracePeriodSeconds"] = 0;
      next["status"]["phase"] = "Terminating";
      next["metadata"]["resourceVersion"] = std::to_string(++rv);
      auto stored = MakeStored(std::move(next));
      store[ri->Key()][key] = stored;
      Emit("MODIFIED", ri, stored, cur);
      // Delete everything in it; objects with finalizers stay until their finalizers go.
      std::string prefix = ns.empty() ? name + "/" : ns + "/";
      std::vector<std::pair<ResourcePtr, std::string>> victims;
      for (const auto& [rkey, bucket] : store) {
        auto rit = resources.find(rkey);
        if (rit == resources.end() || !rit->second->namespaced) continue;
        for (auto it = bucket.lower_bound(prefix); it != bucket.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
          victims.emplace_back(rit->second, ObjName(it->second->obj));
        }
      }
      for (auto& [vri, vname] : victims) (void)DeleteLocked(vri, name, vname, json::object());
      MaybeFinishNamespace(name);
      StoredPtr after = Lookup(*ri, "", name);
      return after ? after : stored;
    }
    bool orphan = options.is_object() && options.value("propagationPolicy", "") == "Orphan";
    if (!cmd.value("finalizers", json::array()).empty()) {
      if (cmd.contains("deletionTimestamp")) return cur;
      json next = cur->obj;
      next["metadata"]["deletionTimestamp"] = Rfc3339Now();
      next["metadata"]["deletionGracePeriodSeconds"] = 0;
      next["metadata"]["resourceVersion"] = std::to_string(++rv);
      auto stored = MakeStored(std::move(next));
      store[ri->Key()][key] = stored;
      Emit("MODIFIED", ri, stored, cur);
      return stored;
    }
    json last = cur->obj;
    last["metadata"]["resourceVersion"] = std::to_string(++rv);
    auto stored = MakeStored(std::move(last));
    bool saved = any_owner_refs;
    if (orphan) any_owner_refs = false;
    RemoveLocked(ri, key, stored, cur);
    if (orphan) any_owner_refs = saved;
    return stored;
  }

  // ---- authentication and authorisation ----

  std::optional<Identity> Authenticate(const net::ServerRequest& r) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::string auth = r.Header("Authorization");
    if (auth.size() > 7 && strncasecmp(auth.c_str(), "Bearer ", 7) == 0) {
      std::string token = auth.substr(7);
      auto it = users_by_token.find(token);
      if (it == users_by_token.end()) return ServiceAccountIdentity(token);  // a bad token is not replaced by the certificate
      const User& u = users_by_name.at(it->second);
      return Identity{u.name, u.groups};
    }
    if (r.peer) {
      auto it = users_by_name.find(r.peer->common_name);
      if (it != users_by_name.end()) return Identity{r.peer->common_name, r.peer->organizations};
    }
    return std::nullopt;
  }

  // A token of an existing service account: once the account is gone its tokens stop
  // authenticating, as Kubernetes checks a token's account on every request.
  std::optional<Identity> ServiceAccountIdentity(const std::string& token) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (opts.service_account_key.empty()) return std::nullopt;
    auto ref = VerifyServiceAccountToken(opts.service_account_key, token);
    if (!ref) return std::nullopt;
    if (!Lookup(*resources.at("/serviceaccounts"), ref->ns, ref->name)) return std::nullopt;
    return Identity{rbac::ServiceAccountUser(ref->ns, ref->name), rbac::ServiceAccountGroups(ref->ns)};
  }

  bool Rbac() const { return opts.authorization == "RBAC"; }

  // Under RBAC: the rules in the store, then the allow list.
  rbac::Decision Decide(rbac::Attributes a) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    rbac::Policy policy;
    for (const char* plural : {"clusterroles", "clusterrolebindings", "roles", "rolebindings"}) {
      auto b = store.find(std::string("rbac.authorization.k8s.io/") + plural);
      if (b == store.end()) continue;
      for (const auto& [k, stored] : b->second) policy.Add(stored->obj);
    }
    rbac::Decision d = rbac::Authorize(a, policy);
    if (!d.allowed && Allowed(a.user, a.groups, a.verb, a.resource_request ? a.resource : a.path)) d = rbac::Decision{true, ""};
    return d;
  }

  // The caller's groups as authorisers see them: every authenticated user is in
  // system:authenticated.
  static rbac::Attributes WithCaller(rbac::Attributes a, const Identity& who) {
    a.user = who.user;
    a.groups = who.groups;
    if (std::find(a.groups.begin(), a.groups.end(), "system:authenticated") == a.groups.end()) {
      a.groups.push_back("system:authenticated");
    }
    return a;
  }

  // Answers 403 and returns false when RBAC refuses the request.
  bool Authorize(const net::ServerRequest& r, const std::string& path, const Identity& who, const net::Responder& w)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (!Rbac() || who.Master()) return true;
    rbac::Attributes a = WithCaller(rbac::RequestAttributes(r.method, path, r.QueryParams()), who);
    rbac::Decision d = Decide(a);
    if (d.allowed) return true;
    json st = {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()}, {"status", "Failure"},
               {"message", rbac::ForbiddenMessage(a, d.reason)}, {"reason", "Forbidden"},
               {"details", rbac::ForbiddenDetails(a)}, {"code", 403}};
    Reply(w, 403, st);
    return false;
  }

  bool Allowed(const std::string& user, const std::vector<std::string>& groups, const std::string& verb,
               const std::string& resource) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (std::find(groups.begin(), groups.end(), "system:masters") != groups.end()) return true;
    for (const auto& rule : rules) {
      bool subject = rule.subject == "*" || rule.subject == user ||
                     std::find(groups.begin(), groups.end(), rule.subject) != groups.end();
      if (subject && (rule.verb == "*" || rule.verb == verb) && (rule.resource == "*" || rule.resource == resource)) {
        return true;
      }
    }
    return false;
  }

  absl::StatusOr<json> Review(const ResourceInfo& ri, const Identity& caller, json obj) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (!obj.is_object()) return BadRequest("the body of the request was in an unknown format");
    json spec = obj.value("spec", json::object());
    obj["apiVersion"] = ri.ApiVersion(ri.versions[0]);
    obj["kind"] = ri.kind;
    if (!obj.contains("metadata")) obj["metadata"] = json::object();
    obj["metadata"]["creationTimestamp"] = nullptr;
    if (ri.kind == "TokenReview") {
      std::string token = spec.contains("token") && spec["token"].is_string() ? spec["token"].get<std::string>() : "";
      auto it = users_by_token.find(token);
      std::optional<Identity> sa;
      if (!token.empty() && it == users_by_token.end()) sa = ServiceAccountIdentity(token);
      if (sa) {
        auto ref = VerifyServiceAccountToken(opts.service_account_key, token);
        StoredPtr account = Lookup(*resources.at("/serviceaccounts"), ref->ns, ref->name);
        obj["status"] = {{"authenticated", true},
                         {"user", {{"username", sa->user}, {"uid", account->obj["metadata"].value("uid", "")}, {"groups", sa->groups}}},
                         {"audiences", spec.value("audiences", json::array())}};
      } else if (token.empty() || it == users_by_token.end()) {
        obj["status"] = {{"authenticated", false}, {"user", json::object()}};
      } else {
        const User& u = users_by_name.at(it->second);
        obj["status"] = {{"authenticated", true},
                         {"user", {{"username", u.name}, {"uid", u.name}, {"groups", u.groups}}},
                         {"audiences", spec.value("audiences", json::array())}};
      }
      return obj;
    }
    if (ri.kind == "SelfSubjectAccessReview") {
      if (!Rbac()) {
        obj["status"] = {{"allowed", true}};
        return obj;
      }
      auto a = ReviewAttributes(ri, spec);
      if (!a.ok()) return a.status();
      rbac::Decision d = Decide(WithCaller(*a, caller));
      obj["status"] = {{"allowed", d.allowed}};
      if (!d.reason.empty()) obj["status"]["reason"] = d.reason;
      return obj;
    }
    if (Rbac()) {
      auto a = ReviewAttributes(ri, spec);
      if (!a.ok()) return a.status();
      a->user = spec.contains("user") && spec["user"].is_string() ? spec["user"].get<std::string>() : "";
      if (spec.contains("groups") && spec["groups"].is_array()) {
        for (const auto& g : spec["groups"]) {
          if (g.is_string()) a->groups.push_back(g.get<std::string>());
        }
      }
      rbac::Decision d = Decide(*a);
      obj["status"] = {{"allowed", d.allowed}};
      if (!d.reason.empty()) obj["status"]["reason"] = d.reason;
      return obj;
    }
    std::string user = spec.value("user", "");
    std::vector<std::string> groups;
    if (spec.contains("groups") && spec["groups"].is_array()) {
      for (const auto& g : spec["groups"]) {
        if (g.is_string()) groups.push_back(g.get<std::string>());
      }
    }
    std::string verb, resource;
    if (spec.contains("resourceAttributes")) {
      verb = spec["resourceAttributes"].value("verb", "");
      resource = spec["resourceAttributes"].value("resource", "");
    } else if (spec.contains("nonResourceAttributes")) {
      verb = spec["nonResourceAttributes"].value("verb", "");
      resource = spec["nonResourceAttributes"].value("path", "");
    } else {
      return Invalid(ri, "", "spec.resourceAttributes: Invalid value: exactly one of nonResourceAttributes or resourceAttributes must be specified");
    }
    bool allowed = Allowed(user, groups, verb, resource);
    obj["status"] = {{"allowed", allowed}};
    if (!allowed) obj["status"]["reason"] = "no rule of the emulator allows it";
    return obj;
  }

  // What a SubjectAccessReview (or a self review) asks about, without its subject.
  absl::StatusOr<rbac::Attributes> ReviewAttributes(const ResourceInfo& ri, const json& spec) {
    auto field = [](const json& o, const char* k) {
      return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
    };
    rbac::Attributes a;
    bool has_res = spec.contains("resourceAttributes") && spec["resourceAttributes"].is_object();
    bool has_path = spec.contains("nonResourceAttributes") && spec["nonResourceAttributes"].is_object();
    if (has_res == has_path) {
      return Invalid(ri, "", "spec.resourceAttributes: Invalid value: exactly one of nonResourceAttributes or resourceAttributes must be specified");
    }
    if (has_res) {
      const json& ra = spec["resourceAttributes"];
      a.verb = field(ra, "verb");
      a.api_group = field(ra, "group");
      a.resource = field(ra, "resource");
      a.subresource = field(ra, "subresource");
      a.ns = field(ra, "namespace");
      a.name = field(ra, "name");
    } else {
      const json& na = spec["nonResourceAttributes"];
      a.resource_request = false;
      a.verb = field(na, "verb");
      a.path = field(na, "path");
    }
    return a;
  }

  // ---- HTTP ----

  void Reply(const net::Responder& w, int code, const json& body) {
    w.Send(net::ServerResponse{code, "application/json", body.dump(), {}});
  }
  void ReplyRaw(const net::Responder& w, int code, std::string body) {
    w.Send(net::ServerResponse{code, "application/json", std::move(body), {}});
  }
  void ReplyError(const net::Responder& w, const absl::Status& s, const std::string& name = "",
                  const ResourceInfo* ri = nullptr) {
    json st = StatusJson(s, name, ri);
    Reply(w, st["code"].get<int>(), st);
  }

  json VersionInfo() {
    return {{"major", "1"}, {"minor", "31"}, {"gitVersion", "v1.31.0"}, {"gitCommit", "attach-sim"},
            {"gitTreeState", "clean"}, {"buildDate", "2024-08-13T00:00:00Z"}, {"goVersion", "go1.22.5"},
            {"compiler", "gc"}, {"platform", "linux/amd64"}};
  }

  // Group name -> versions served (highest priority first), for discovery.
  std::vector<std::pair<std::string, std::vector<std::string>>> Groups() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    std::map<std::string, std::set<std::string>> versions;
    for (const auto& [k, r] : resources) {
      if (r->group.empty()) continue;
      for (const auto& v : r->versions) versions[r->group].insert(v);
    }
    auto add = [&](const std::string& g) {
      auto it = versions.find(g);
      if (it == versions.end()) return;
      std::vector<std::string> vs(it->second.begin(), it->second.end());
      std::sort(vs.begin(), vs.end(), HigherPriority);
      out.emplace_back(g, vs);
      versions.erase(it);
    };
    for (const auto& g : builtin_groups) add(g);
    std::vector<std::string> rest;
    for (const auto& [g, v] : versions) rest.push_back(g);
    for (const auto& g : rest) add(g);
    return out;
  }

  json GroupJson(const std::string& g, const std::vector<std::string>& vs) {
    json versions = json::array();
    for (const auto& v : vs) versions.push_back({{"groupVersion", g + "/" + v}, {"version", v}});
    return {{"name", g}, {"versions", versions}, {"preferredVersion", versions[0]}};
  }

  json ResourceList(const std::string& group, const std::string& version) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    json list = json::array();
    for (const auto& [k, r] : resources) {
      if (r->group != group || !r->Serves(version)) continue;
      json e = {{"name", r->plural}, {"singularName", r->singular}, {"namespaced", r->namespaced}, {"kind", r->kind}};
      e["verbs"] = r->review ? json::array({"create"}) : json(kAllVerbs);
      if (!r->short_names.empty()) e["shortNames"] = r->short_names;
      if (!r->categories.empty()) e["categories"] = r->categories;
      list.push_back(e);
      if (r->has_status) {
        list.push_back({{"name", r->plural + "/status"}, {"singularName", ""}, {"namespaced", r->namespaced},
                        {"kind", r->kind}, {"verbs", {"get", "patch", "update"}}});
      }
    }
    return {{"kind", "APIResourceList"}, {"apiVersion", "v1"}, {"groupVersion", group.empty() ? version : group + "/" + version},
            {"resources", list}};
  }

  void ServeNow(const net::ServerRequest& r, std::string path, const net::Responder& w) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == "/healthz" || path == "/livez" || path == "/readyz") {
      w.Send(net::ServerResponse{200, "text/plain; charset=utf-8", "ok", {}});
      return;
    }
    static constexpr std::string_view kControl = "/sim/v1/";
    if (path.rfind(kControl, 0) == 0 && path != "/sim/v1/faults") return ServeControl(r, path.substr(kControl.size()), w);
    base::MutexLock lock(&mu);
    if (shut_down) {
      ReplyError(w, ApiError(503, "ServiceUnavailable", "the server is shutting down"));
      return;
    }
    auto who = Authenticate(r);
    if (!who) {
      ReplyError(w, ApiError(401, "Unauthorized", "Unauthorized"));
      return;
    }
    if (path != "/sim/v1/faults" && !Authorize(r, path, *who, w)) return;
    ++requests_served;
    if (path == "/version") return Reply(w, 200, VersionInfo());
    if (path == "/sim/v1/faults") return AdminFaults(r, *who, w);
    if (path.rfind("/openapi/v3", 0) == 0) return OpenApiV3(path, w);
    if (path.rfind("/openapi", 0) == 0) return NotFoundPath(w);
    if (path == "/api") {
      return Reply(w, 200, {{"kind", "APIVersions"}, {"versions", {"v1"}},
                            {"serverAddressByClientCIDRs", {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", opts.server_address}}}}});
    }
    if (path == "/apis") {
      json groups = json::array();
      for (const auto& [g, vs] : Groups()) groups.push_back(GroupJson(g, vs));
      return Reply(w, 200, {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}});
    }
    std::vector<std::string> seg;
    for (size_t i = 1; i <= path.size();) {
      size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      seg.push_back(path.substr(i, j - i));
      i = j + 1;
    }
    std::string group, version;
    size_t rest;
    if (seg.size() >= 2 && seg[0] == "api") {
      version = seg[1];
      rest = 2;
      if (version != "v1") return NotFoundPath(w);
    } else if (seg.size() >= 2 && seg[0] == "apis") {
      group = seg[1];
      if (seg.size() == 2) {
        for (const auto& [g, vs] : Groups()) {
          if (g == group) {
            json gj = GroupJson(g, vs);
            gj["kind"] = "APIGroup";
            gj["apiVersion"] = "v1";
            return Reply(w, 200, gj);
          }
        }
        return NotFoundPath(w);
      }
      version = seg[2];
      rest = 3;
    } else {
      return NotFoundPath(w);
    }
    if (seg.size() == rest) {
      json list = ResourceList(group, version);
      if (list["resources"].empty()) return NotFoundPath(w);
      return Reply(w, 200, list);
    }
    Target t;
    t.version = version;
    std::vector<std::string> tail(seg.begin() + rest, seg.end());
    if (tail.size() >= 3 && tail[0] == "namespaces" && tail[2] != "status" && tail[2] != "finalize") {
      t.ns = tail[1];
      tail.erase(tail.begin(), tail.begin() + 2);
    }
    t.ri = FindResource(group, version, tail[0]);
    if (!t.ri || tail.size() > 3) return NotFoundPath(w);
    if (!t.ns.empty() && !t.ri->namespaced) return NotFoundPath(w);
    if (tail.size() >= 2) t.name = tail[1];
    if (tail.size() == 3) {
      t.sub = tail[2];
      if (t.sub != "status" || !t.ri->has_status) {
        if (!(t.ri->kind == "Namespace" && t.sub == "finalize")) return NotFoundPath(w);
      }
    }
    ++resource_requests[RequestVerb(r.method, t) + " " + t.ri->plural];
    if (CheckFault(RequestVerb(r.method, t), t.ri->plural, w)) return;
    ServeResource(r, *who, t, w);
  }

  // A minimal OpenAPI v3 index: per group-version, each kind's PATCH operation and the query
  // parameters it takes. Clients (kubectl) read it to learn that the server validates fields
  // itself; no schemas are published, so clients fall back to their built-in knowledge of kinds.
  void OpenApiV3(const std::string& path, const net::Responder& w) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::map<std::string, std::vector<ResourcePtr>> by_gv;  // "api/v1", "apis/g/v"
    for (const auto& [k, r] : resources) {
      if (r->review) continue;
      for (const auto& v : r->versions) by_gv[r->group.empty() ? "api/" + v : "apis/" + r->group + "/" + v].push_back(r);
    }
    if (path == "/openapi/v3") {
      json paths = json::object();
      for (const auto& [gv, rs] : by_gv) {
        paths[gv] = {{"serverRelativeURL", "/openapi/v3/" + gv + "?hash=" + std::to_string(rv)}};
      }
      return Reply(w, 200, {{"paths", paths}});
    }
    std::string gv = path.substr(std::string("/openapi/v3/").size());
    auto it = by_gv.find(gv);
    if (it == by_gv.end()) return NotFoundPath(w);
    std::string version = gv.substr(gv.rfind('/') + 1);
    json paths = json::object();
    json params = json::array();
    for (const char* q : {"dryRun", "fieldManager", "fieldValidation", "force"}) {
      params.push_back({{"name", q}, {"in", "query"}, {"schema", {{"type", "string"}}}, {"uniqueItems", true}});
    }
    for (const auto& r : it->second) {
      std::string p = "/" + gv + (r->namespaced ? "/namespaces/{namespace}/" : "/") + r->plural + "/{name}";
      paths[p] = {{"patch",
                   {{"x-kubernetes-group-version-kind", {{"group", r->group}, {"version", version}, {"kind", r->kind}}},
                    {"parameters", params},
                    {"responses", {{"200", {{"description", "OK"}}}}}}}};
    }
    Reply(w, 200, {{"openapi", "3.0.0"}, {"info", {{"title", "Kubernetes"}, {"version", "v1.31.0"}}}, {"paths", paths},
                   {"components", {{"schemas", json::object()}}}});
  }

  void NotFoundPath(const net::Responder& w) {
    ReplyError(w, ApiError(404, "NotFound", "the server could not find the requested resource"));
  }

  // The API verb of a resource request ("create", "update", "delete", ...).
  static std::string RequestVerb(const std::string& method, const Target& t) {
    if (method == "POST") return "create";
    if (method == "PUT") return "update";
    if (method == "PATCH") return "patch";
    if (method == "DELETE") return t.name.empty() ? "deletecollection" : "delete";
    return t.name.empty() ? "list" : "get";
  }

  // A fault keyed "<verb> <plural>" (e.g. "update jobs") takes only that verb; one keyed by the
  // plural alone (or "*") takes any request of it.
  bool CheckFault(const std::string& verb, const std::string& plural, const net::Responder& w)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (const std::string& key : {verb + " " + plural, plural, std::string("*")}) {
      auto it = faults.find(key);
      if (it != faults.end() && it->second.remaining > 0) {
        int code = it->second.code;
        if (--it->second.remaining == 0) faults.erase(it);
        ReplyError(w, ApiError(code, ReasonForCode(code), fmt::format("injected failure ({})", code)));
        return true;
      }
    }
    return false;
  }

  void AdminFaults(const net::ServerRequest& r, const Identity& who, const net::Responder& w) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (!who.Master()) return ReplyError(w, ApiError(403, "Forbidden", "fault injection needs system:masters"));
    if (r.method != "POST") return ReplyError(w, MethodNotAllowed());
    auto request = ParseFaultRequest(r.body);
    if (!request.ok()) return ReplyError(w, BadRequest(std::string(base::Message(request.status()))));
    if (request->drop_watches) DropWatchesLocked();
    if (request->fail_next) faults[request->fail_next->first] = request->fail_next->second;
    if (request->latency) latency = *request->latency;
    if (request->outage) StartOutageLocked(request->outage->first, request->outage->second);
    Reply(w, 200, {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()}, {"status", "Success"}, {"code", 200}});
  }

  void StartOutageLocked(std::chrono::milliseconds duration, bool expire_history) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    outage_until = SteadyClock::now() + duration;
    if (duration.count() <= 0) return;
    DropWatchesLocked();
    if (expire_history) {
      // As if the store had been compacted up to now: the next version is the oldest one known.
      history.clear();
      compacted_rv = ++rv;
    }
  }

  // A control endpoint of whoever drives this cluster's simulated software. The handler runs
  // without the lock: it may act on the cluster itself.
  void ServeControl(const net::ServerRequest& r, const std::string& name, const net::Responder& w) {
    ControlHandler handler;
    {
      base::MutexLock lock(&mu);
      if (shut_down) return ReplyError(w, ApiError(503, "ServiceUnavailable", "the server is shutting down"));
      auto who = Authenticate(r);
      if (!who) return ReplyError(w, ApiError(401, "Unauthorized", "Unauthorized"));
      auto it = controls.find(name);
      if (it == controls.end()) return NotFoundPath(w);
      if (!who->Master()) return ReplyError(w, ApiError(403, "Forbidden", "simulation control needs system:masters"));
      handler = it->second;
    }
    if (r.method != "GET" && r.method != "POST") return ReplyError(w, MethodNotAllowed());
    json body = json::object();
    if (r.method == "POST") {
      body = json::parse(r.body, nullptr, false);
      if (!body.is_object()) return ReplyError(w, BadRequest("the request body must be a JSON object"));
    }
    auto out = handler(r.method, body);
    if (!out.ok()) {
      absl::Status s = out.status();
      if (!base::GetKubeStatus(s)) s = BadRequest(std::string(base::Message(s)));
      return ReplyError(w, s);
    }
    Reply(w, 200, *out);
  }

  void DropWatchesLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    for (auto& [id, wt] : watchers) wt->stream->Close();
    watchers.clear();
  }

  absl::StatusOr<json> ParseBody(const net::ServerRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded()) return BadRequest("the body of the request was in an unknown format - accepted media types include: application/json");
    return body;
  }

  void ServeResource(const net::ServerRequest& r, const Identity& who, const Target& t, const net::Responder& w)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    const ResourceInfo& ri = *t.ri;
    auto params = r.QueryParams();
    if (params.count("dryRun")) return ReplyError(w, BadRequest("dryRun is not supported by this server"));
    if (ri.review) {
      if (r.method != "POST" || !t.name.empty()) return ReplyError(w, MethodNotAllowed());
      auto body = ParseBody(r);
      if (!body.ok()) return ReplyError(w, body.status());
      auto out = Review(ri, who, *body);
      if (!out.ok()) return ReplyError(w, out.status());
      return Reply(w, 201, *out);
    }
    bool table = WantsTable(r);
    std::string include = params.count("includeObject") ? params["includeObject"] : "Metadata";
    auto send_obj = [&](int code, const StoredPtr& s) {
      if (table && r.method == "GET") {
        json obj = s->obj;
        obj["apiVersion"] = ri.ApiVersion(t.version);
        return Reply(w, code, {{"kind", "Table"}, {"apiVersion", "meta.k8s.io/v1"},
                               {"metadata", {{"resourceVersion", obj["metadata"].value("resourceVersion", "")}}},
                               {"columnDefinitions", TableColumns(ri)},
                               {"rows", json::array({TableRow(ri, obj, include)})}});
      }
      ReplyRaw(w, code, RawFor(*s, ri.ApiVersion(t.version)));
    };
    auto fail = [&](const absl::Status& s) { ReplyError(w, s, t.name, &ri); };

    if (t.name.empty()) {
      if (r.method == "GET") {
        std::string watch = params.count("watch") ? params["watch"] : "";
        if (ParseBool(watch)) return StartWatch(r, t, params, table, include, w);
        return ListObjects(t, params, table, include, w);
      }
      if (r.method == "POST") {
        auto body = ParseBody(r);
        if (!body.ok()) return fail(body.status());
        auto created = CreateLocked(t.ri, t.version, t.ns, std::move(*body));
        if (!created.ok()) return ReplyError(w, created.status(), "", &ri);
        return send_obj(201, *created);
      }
      if (r.method == "DELETE") return DeleteCollection(t, params, r, w);
      return ReplyError(w, MethodNotAllowed());
    }
    if (ri.namespaced && t.ns.empty()) return NotFoundPath(w);
    if (r.method == "GET") {
      StoredPtr s = Lookup(ri, t.ns, t.name);
      if (!s) return fail(NotFound(ri, t.name));
      return send_obj(200, s);
    }
    UpdateMode mode = t.sub == "status" ? UpdateMode::kStatus : UpdateMode::kMain;
    if (r.method == "PUT") {
      auto body = ParseBody(r);
      if (!body.ok()) return fail(body.status());
      if (t.sub == "finalize") {
        // Namespace finalize: only spec.finalizers changes.
        StoredPtr cur = Lookup(ri, t.ns, t.name);
        if (!cur) return fail(NotFound(ri, t.name));
        json next = cur->obj;
        next["spec"]["finalizers"] = body->value("spec", json::object()).value("finalizers", json::array());
        auto out = UpdateLocked(t.ri, t.version, t.ns, t.name, next, UpdateMode::kMain);
        if (!out.ok()) return fail(out.status());
        return send_obj(200, *out);
      }
      auto out = UpdateLocked(t.ri, t.version, t.ns, t.name, std::move(*body), mode);
      if (!out.ok()) return fail(out.status());
      return send_obj(200, *out);
    }
    if (r.method == "PATCH") {
      StoredPtr cur = Lookup(ri, t.ns, t.name);
      if (!cur) return fail(NotFound(ri, t.name));
      auto body = ParseBody(r);
      if (!body.ok()) return fail(body.status());
      std::string type = MediaType(r.Header("Content-Type"));
      json next;
      try {
        if (type == "application/merge-patch+json") {
          next = cur->obj;
          next.merge_patch(*body);
        } else if (type == "application/json-patch+json") {
          if (!body->is_array()) return fail(BadRequest("a JSON patch must be a list of operations"));
          next = cur->obj.patch(*body);
        } else if (type == "application/strategic-merge-patch+json") {
          if (!body->is_object()) return fail(BadRequest("a strategic merge patch must be an object"));
          next = StrategicMerge(cur->obj, *body);
        } else {
          return fail(ApiError(415, "UnsupportedMediaType",
                               fmt::format("the body of the request was in an unknown format - accepted media types include: "
                                           "application/json-patch+json, application/merge-patch+json, "
                                           "application/strategic-merge-patch+json (got {:?})", type)));
        }
      } catch (const json::exception& e) {
        return fail(Invalid(ri, t.name, fmt::format("the patch could not be applied: {}", e.what())));
      }
      if (!next.is_object()) return fail(BadRequest("the patch did not produce an object"));
      // A patch carries the current version unless it names one itself.
      if (!next.contains("metadata") || !next["metadata"].is_object()) next["metadata"] = json::object();
      if (next["metadata"].value("resourceVersion", "") == cur->obj["metadata"].value("resourceVersion", "") ||
          !(body->is_object() && body->contains("metadata") && (*body)["metadata"].is_object() &&
            (*body)["metadata"].contains("resourceVersion"))) {
        next["metadata"]["resourceVersion"] = cur->obj["metadata"]["resourceVersion"];
      }
      auto out = UpdateLocked(t.ri, t.version, t.ns, t.name, std::move(next), mode);
      if (!out.ok()) return fail(out.status());
      return send_obj(200, *out);
    }
    if (r.method == "DELETE" && t.sub.empty()) {
      json options = json::object();
      if (!r.body.empty()) {
        options = json::parse(r.body, nullptr, false);
        if (!options.is_object()) return fail(BadRequest("the body of the request was in an unknown format"));
      }
      if (params.count("propagationPolicy")) options["propagationPolicy"] = params["propagationPolicy"];
      auto out = DeleteLocked(t.ri, t.ns, t.name, options);
      if (!out.ok()) return fail(out.status());
      return send_obj(200, *out);
    }
    ReplyError(w, MethodNotAllowed());
  }

  absl::Status ParseSelectors(std::map<std::string, std::string>& params, kube::LabelSelector& ls,
                              kube::FieldSelector& fs) {
    if (params.count("labelSelector")) {
      auto l = kube::LabelSelector::Parse(params["labelSelector"]);
      if (!l.ok()) return BadRequest(std::string(base::Message(l.status())));
      ls = *l;
    }
    if (params.count("fieldSelector")) {
      auto f = kube::FieldSelector::Parse(params["fieldSelector"]);
      if (!f.ok()) return BadRequest(std::string(base::Message(f.status())));
      fs = *f;
    }
    return absl::OkStatus();
  }

  void ListObjects(const Target& t, std::map<std::string, std::string>& params, bool table, const std::string& include,
                   const net::Responder& w) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    const ResourceInfo& ri = *t.ri;
    kube::LabelSelector ls;
    kube::FieldSelector fs;
    if (auto s = ParseSelectors(params, ls, fs); !s.ok()) return ReplyError(w, s);
    int64_t limit = 0;
    if (params.count("limit")) {
      limit = std::atoll(params["limit"].c_str());
      if (limit < 0) limit = 0;
    }
    std::string start;
    if (params.count("continue") && !params["continue"].empty()) {
      std::string decoded;
      json token;
      if (Base64Decode(params["continue"], decoded)) token = json::parse(decoded, nullptr, false);
      if (!token.is_object() || !token.contains("start") || !token.contains("rv")) {
        return ReplyError(w, BadRequest("continue key is not valid: incorrect encoded start resourceVersion"));
      }
      if (token["rv"].get<int64_t>() < compacted_rv) {
        return ReplyError(w, ApiError(410, "Expired",
                                      "The provided continue parameter is too old to display a consistent list result. "
                                      "You can start a new list without the continue parameter."));
      }
      start = token["start"].get<std::string>();
    }
    std::string prefix = t.ns.empty() ? "" : t.ns + "/";
    std::string api_version = ri.ApiVersion(t.version);
    // Matching objects are gathered first so that the reply is built in one allocation: fresh
    // memory is costly to fault in, and lists of many large objects are the common case.
    std::vector<const Stored*> matched;
    json rows = json::array();
    int64_t count = 0;
    std::string next_key;
    auto bucket = store.find(ri.Key());
    if (bucket != store.end()) {
      auto it = start.empty() ? bucket->second.lower_bound(prefix) : bucket->second.lower_bound(start);
      for (; it != bucket->second.end(); ++it) {
        if (!prefix.empty() && it->first.compare(0, prefix.size(), prefix) != 0) break;
        const Stored& s = *it->second;
        if (!ls.MatchesObject(s.obj) || !fs.Matches(s.obj)) continue;
        if (limit > 0 && count == limit) {
          next_key = it->first;
          break;
        }
        ++count;
        if (table) {
          json obj = s.obj;
          obj["apiVersion"] = api_version;
          rows.push_back(TableRow(ri, obj, include));
        } else {
          matched.push_back(&s);
        }
      }
    }
    json meta = {{"resourceVersion", std::to_string(rv)}};
    if (!next_key.empty()) meta["continue"] = Base64Encode(json{{"rv", rv}, {"start", next_key}}.dump());
    if (table) {
      return Reply(w, 200, {{"kind", "Table"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", meta},
                            {"columnDefinitions", TableColumns(ri)}, {"rows", rows}});
    }
    std::string head = "{\"kind\":\"" + ri.list_kind + "\",\"apiVersion\":\"" + api_version + "\",\"metadata\":" +
                       meta.dump() + ",\"items\":[";
    size_t total = head.size() + 2;
    for (const Stored* s : matched) total += s->raw.size() + 1;
    std::string body;
    body.reserve(total + 64 * matched.size());  // room for apiVersion rewrites
    body += head;
    for (size_t i = 0; i < matched.size(); ++i) {
      if (i > 0) body += ',';
      if (matched[i]->obj.value("apiVersion", "") == api_version) {
        body += matched[i]->raw;
      } else {
        body += RawFor(*matched[i], api_version);
      }
    }
    body += "]}";
    ReplyRaw(w, 200, std::move(body));
  }

  void DeleteCollection(const Target& t, std::map<std::string, std::string>& params, const net::ServerRequest& r,
                        const net::Responder& w) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    const ResourceInfo& ri = *t.ri;
    kube::LabelSelector ls;
    kube::FieldSelector fs;
    if (auto s = ParseSelectors(params, ls, fs); !s.ok()) return ReplyError(w, s);
    json options = json::object();
    if (!r.body.empty()) {
      options = json::parse(r.body, nullptr, false);
      if (!options.is_object()) return ReplyError(w, BadRequest("the body of the request was in an unknown format"));
    }
    if (params.count("propagationPolicy")) options["propagationPolicy"] = params["propagationPolicy"];
    std::vector<std::pair<std::string, std::string>> victims;
    auto bucket = store.find(ri.Key());
    std::string prefix = t.ns.empty() ? "" : t.ns + "/";
    if (bucket != store.end()) {
      for (auto it = bucket->second.lower_bound(prefix); it != bucket->second.end(); ++it) {
        if (!prefix.empty() && it->first.compare(0, prefix.size(), prefix) != 0) break;
        if (ls.MatchesObject(it->second->obj) && fs.Matches(it->second->obj)) {
          victims.emplace_back(ObjNs(it->second->obj), ObjName(it->second->obj));
        }
      }
    }
    std::string items;
    std::string api_version = ri.ApiVersion(t.version);
    for (auto& [ns, name] : victims) {
      auto out = DeleteLocked(t.ri, ns, name, options);
      if (!out.ok()) continue;  // gone meanwhile (namespace or owner deletion)
      if (!items.empty()) items += ',';
      items += RawFor(**out, api_version);
    }
    ReplyRaw(w, 200, "{\"kind\":\"" + ri.list_kind + "\",\"apiVersion\":\"" + api_version +
                         "\",\"metadata\":{\"resourceVersion\":\"" + std::to_string(rv) + "\"},\"items\":[" + items + "]}");
  }

  void StartWatch(const net::ServerRequest& r, const Target& t, std::map<std::string, std::string>& params, bool table,
                  const std::string& include, const net::Responder& w) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto wt = std::make_shared<Watcher>();
    if (auto s = ParseSelectors(params, wt->labels, wt->fields); !s.ok()) return ReplyError(w, s);
    std::string from = params.count("resourceVersion") ? params["resourceVersion"] : "";
    int64_t from_rv = 0;
    if (!from.empty() && from != "0") {
      char* end = nullptr;
      from_rv = std::strtoll(from.c_str(), &end, 10);
      if (end == from.c_str() || *end != '\0' || from_rv < 0) {
        return ReplyError(w, BadRequest(fmt::format("invalid resource version: {:?}", from)));
      }
    }
    wt->id = next_watcher++;
    wt->ri = t.ri;
    wt->version = t.version;
    wt->ns = t.ns;
    wt->bookmarks = params.count("allowWatchBookmarks") && ParseBool(params["allowWatchBookmarks"]);
    wt->table = table;
    wt->include_object = include;
    wt->last_bookmark = SteadyClock::now();
    if (params.count("timeoutSeconds")) {
      long secs = std::atol(params["timeoutSeconds"].c_str());
      if (secs > 0) wt->deadline = SteadyClock::now() + std::chrono::seconds(secs);
    }
    wt->stream = w.Stream(200, table ? "application/json;as=Table;v=v1;g=meta.k8s.io" : "application/json");
    if (!wt->stream) return;
    if (from_rv > 0 && from_rv < compacted_rv) {
      json st = StatusJson(ApiError(410, "Expired", fmt::format("too old resource version: {} ({})", from_rv, compacted_rv + 1)));
      wt->stream->Write(json{{"type", "ERROR"}, {"object", st}}.dump() + "\n");
      wt->stream->Close();
      return;
    }
    bool initial_events = params.count("sendInitialEvents") && ParseBool(params["sendInitialEvents"]);
    if (from_rv > 0 && !initial_events) {
      // Resume: replay what happened after `from_rv`.
      for (const Event& ev : history) {
        if (ev.rv <= from_rv || ev.key != t.ri->Key()) continue;
        std::string type = ev.type;
        if (type == "MODIFIED") {
          bool now = wt->Matches(ev.obj->obj), before = ev.old && wt->Matches(ev.old->obj);
          if (!now && !before) continue;
          if (now && !before) type = "ADDED";
          if (!now && before) type = "DELETED";
        } else if (!wt->Matches(ev.obj->obj)) {
          continue;
        }
        wt->stream->Write(EventLine(*wt, type, *ev.obj));
      }
    } else {
      // From now: the current state first, as synthetic ADDED events.
      auto bucket = store.find(t.ri->Key());
      if (bucket != store.end()) {
        std::string prefix = t.ns.empty() ? "" : t.ns + "/";
        for (auto it = bucket->second.lower_bound(prefix); it != bucket->second.end(); ++it) {
          if (!prefix.empty() && it->first.compare(0, prefix.size(), prefix) != 0) break;
          if (wt->Matches(it->second->obj)) wt->stream->Write(EventLine(*wt, "ADDED", *it->second));
        }
      }
      if (initial_events) {
        // Streaming lists: a bookmark marks the end of the initial state.
        json bm = {{"type", "BOOKMARK"},
                   {"object", {{"kind", t.ri->kind}, {"apiVersion", t.ri->ApiVersion(t.version)},
                               {"metadata", {{"resourceVersion", std::to_string(rv)},
                                             {"annotations", {{"k8s.io/initial-events-end", "true"}}}}}}}};
        wt->stream->Write(bm.dump() + "\n");
      }
    }
    auto dead = wt->dead;
    wt->stream->OnClose([dead] { dead->store(true); });
    watchers[wt->id] = wt;
  }

  // The roles every Kubernetes cluster starts with that an ordinary client relies on: discovery
  // and health for every authenticated user, self reviews (`kubectl auth can-i`), the
  // auth-delegator role that servers checking tokens bind to, and cluster-admin for
  // system:masters.
  void CreateBootstrapPolicy() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    const json meta_extra = {{"labels", {{"kubernetes.io/bootstrapping", "rbac-defaults"}}},
                             {"annotations", {{"rbac.authorization.kubernetes.io/autoupdate", "true"}}}};
    auto role = [&](const std::string& name, json rules) {
      json md = meta_extra;
      md["name"] = name;
      (void)CreateLocked(resources.at("rbac.authorization.k8s.io/clusterroles"), "v1", "",
                         json{{"metadata", md}, {"rules", std::move(rules)}});
    };
    auto bind = [&](const std::string& name, const std::string& role_name, std::vector<std::string> groups) {
      json md = meta_extra;
      md["name"] = name;
      json subjects = json::array();
      for (const auto& g : groups) subjects.push_back({{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "Group"}, {"name", g}});
      (void)CreateLocked(resources.at("rbac.authorization.k8s.io/clusterrolebindings"), "v1", "",
                         json{{"metadata", md},
                              {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "ClusterRole"}, {"name", role_name}}},
                              {"subjects", subjects}});
    };
    role("cluster-admin", json::array({{{"apiGroups", {"*"}}, {"resources", {"*"}}, {"verbs", {"*"}}},
                                       {{"nonResourceURLs", {"*"}}, {"verbs", {"*"}}}}));
    role("system:discovery", json::array({{{"nonResourceURLs", {"/api", "/api/*", "/apis", "/apis/*", "/healthz", "/livez",
                                                                "/openapi", "/openapi/*", "/readyz", "/version", "/version/"}},
                                           {"verbs", {"get"}}}}));
    role("system:public-info-viewer",
         json::array({{{"nonResourceURLs", {"/healthz", "/livez", "/readyz", "/version", "/version/"}}, {"verbs", {"get"}}}}));
    role("system:basic-user", json::array({{{"apiGroups", {"authorization.k8s.io"}},
                                            {"resources", {"selfsubjectaccessreviews", "selfsubjectrulesreviews"}},
                                            {"verbs", {"create"}}}}));
    role("system:auth-delegator",
         json::array({{{"apiGroups", {"authentication.k8s.io"}}, {"resources", {"tokenreviews"}}, {"verbs", {"create"}}},
                      {{"apiGroups", {"authorization.k8s.io"}}, {"resources", {"subjectaccessreviews"}}, {"verbs", {"create"}}}}));
    bind("cluster-admin", "cluster-admin", {"system:masters"});
    bind("system:discovery", "system:discovery", {"system:authenticated"});
    bind("system:public-info-viewer", "system:public-info-viewer", {"system:authenticated", "system:unauthenticated"});
    bind("system:basic-user", "system:basic-user", {"system:authenticated"});
  }

  void TickLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto now = SteadyClock::now();
    for (auto it = watchers.begin(); it != watchers.end();) {
      Watcher& wt = *it->second;
      if (wt.dead->load() || wt.stream->Closed()) {
        it = watchers.erase(it);
        continue;
      }
      if (wt.deadline && now >= *wt.deadline) {
        wt.stream->Close();
        it = watchers.erase(it);
        continue;
      }
      if (wt.bookmarks && now - wt.last_bookmark >= opts.bookmark_interval) {
        wt.last_bookmark = now;
        json bm = {{"type", "BOOKMARK"},
                   {"object", {{"kind", wt.ri->kind}, {"apiVersion", wt.ri->ApiVersion(wt.version)},
                               {"metadata", {{"resourceVersion", std::to_string(rv)}}}}}};
        wt.stream->Write(bm.dump() + "\n");
      }
      ++it;
    }
  }
};

// ---- public surface ------------------------------------------------------------------------------

ApiServerCluster::ApiServerCluster(ClusterOptions options, Scheduler* scheduler)
    : impl_(std::make_unique<Impl>(std::move(options), scheduler)) {
  Impl& im = *impl_;
  base::MutexLock lock(&im.mu);
  im.rv = im.compacted_rv = im.opts.initial_resource_version;
  for (auto& r : BuiltinResources()) {
    im.resources[r->Key()] = r;
    if (!r->group.empty() &&
        std::find(im.builtin_groups.begin(), im.builtin_groups.end(), r->group) == im.builtin_groups.end()) {
      im.builtin_groups.push_back(r->group);
    }
  }
  ResourcePtr ns = im.NamespaceResource();
  for (const char* n : {"default", "kube-system", "kube-public", "kube-node-lease"}) {
    (void)im.CreateLocked(ns, "v1", "", json{{"metadata", {{"name", n}}}});
  }
  if (im.Rbac()) im.CreateBootstrapPolicy();
  const std::string& capi = im.opts.capi_version;
  if (capi == "v1beta1" || capi == "v1beta2" || capi == "both") {
    json versions = json::array();
    auto version = [](const std::string& v, bool storage) {
      return json{{"name", v},
                  {"served", true},
                  {"storage", storage},
                  {"subresources", {{"status", json::object()}}},
                  {"schema", {{"openAPIV3Schema", {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}}};
    };
    if (capi == "v1beta1" || capi == "both") versions.push_back(version("v1beta1", capi == "v1beta1"));
    if (capi == "v1beta2" || capi == "both") versions.push_back(version("v1beta2", true));
    json crd = {{"apiVersion", "apiextensions.k8s.io/v1"},
                {"kind", "CustomResourceDefinition"},
                {"metadata", {{"name", "clusters.cluster.x-k8s.io"}}},
                {"spec",
                 {{"group", "cluster.x-k8s.io"},
                  {"names", {{"kind", "Cluster"}, {"listKind", "ClusterList"}, {"plural", "clusters"}, {"singular", "cluster"},
                             {"shortNames", {"cl"}}, {"categories", {"cluster-api"}}}},
                  {"scope", "Namespaced"},
                  {"versions", versions}}}};
    (void)im.CreateLocked(im.resources.at("apiextensions.k8s.io/customresourcedefinitions"), "v1", "", crd);
  }
}

ApiServerCluster::~ApiServerCluster() { Shutdown(); }

const std::string& ApiServerCluster::name() const { return impl_->opts.name; }

void ApiServerCluster::Serve(const net::ServerRequest& request, std::string_view path, net::Responder responder) {
  std::chrono::milliseconds delay;
  {
    base::MutexLock lock(&impl_->mu);
    if (SteadyClock::now() < impl_->outage_until && path != "/sim/v1/faults") {
      net::ServerResponse reset;
      reset.abort_connection = true;
      responder.Send(std::move(reset));
      return;
    }
    delay = impl_->latency;
  }
  if (delay.count() > 0 && impl_->scheduler != nullptr) {
    impl_->scheduler->After(delay, [this, request, p = std::string(path), responder] { impl_->ServeNow(request, p, responder); });
    return;
  }
  impl_->ServeNow(request, std::string(path), responder);
}

std::string ApiServerCluster::AddUser(const std::string& name, const std::vector<std::string>& groups,
                                      const std::string& given_token) {
  Impl& im = *impl_;
  base::MutexLock lock(&im.mu);
  auto old = im.users_by_name.find(name);
  if (old != im.users_by_name.end()) im.users_by_token.erase(old->second.token);
  std::string token = given_token.empty() ? RandomHex(24) : given_token;
  im.users_by_name[name] = User{name, groups, token};
  im.users_by_token[token] = name;
  return token;
}

void ApiServerCluster::Allow(const std::string& subject, const std::string& verb, const std::string& resource) {
  base::MutexLock lock(&impl_->mu);
  impl_->rules.push_back(Rule{subject, verb, resource});
}

absl::StatusOr<json> ApiServerCluster::Create(const json& object) {
  Impl& im = *impl_;
  base::MutexLock lock(&im.mu);
  std::string version;
  ResourcePtr ri = im.FindByKind(object.value("apiVersion", ""), object.value("kind", ""), &version);
  if (!ri || ri->review) return ApiError(404, "NotFound", "the server could not find the requested resource");
  auto out = im.CreateLocked(ri, version, ri->namespaced ? ObjNs(object) : "", object);
  if (!out.ok()) return out.status();
  return (*out)->obj;
}

absl::StatusOr<json> ApiServerCluster::Get(const std::string& api_version, const std::string& kind,
                                           const std::string& ns, const std::string& name) {
  Impl& im = *impl_;
  base::MutexLock lock(&im.mu);
  std::string version;
  ResourcePtr ri = im.FindByKind(api_version, kind, &version);
  if (!ri) return ApiError(404, "NotFound", "the server could not find the requested resource");
  StoredPtr s = im.Lookup(*ri, ns, name);
  if (!s) return NotFound(*ri, name);
  json out = s->obj;
  out["apiVersion"] = api_version;
  return out;
}

absl::StatusOr<json> ApiServerCluster::Update(const json& object) {
  Impl& im = *impl_;
  base::MutexLock lock(&im.mu);
  std::string version;
  ResourcePtr ri = im.FindByKind(object.value("apiVersion", ""), object.value("kind", ""), &version);
  if (!ri) return ApiError(404, "NotFound", "the server could not find the requested resource");
  auto out = im.UpdateLocked(ri, version, ri->namespaced ? ObjNs(object) : "", ObjName(object), object, Impl::UpdateMode::kMain);
  if (!out.ok()) return out.status();
  return (*out)->obj;
}

absl::StatusOr<json> ApiServerCluster::UpdateStatus(const json& object) {
  Impl& im = *impl_;
  base::MutexLock lock(&im.mu);
  std::string version;
  ResourcePtr ri = im.FindByKind(object.value("apiVersion", ""), object.value("kind", ""), &version);
  if (!ri) return ApiError(404, "NotFound", "the server could not find the requested resource");
  auto out = im.UpdateLocked(ri, version, ri->namespaced ? ObjNs(object) : "", ObjName(object), object,
                             ri->has_status ? Impl::UpdateMode::kStatus : Impl::UpdateMode::kMain);
  if (!out.ok()) return out.status();
  return (*out)->obj;
}

absl::StatusOr<json> ApiServerCluster::Delete(const std::string& api_version, const std::string& kind,
                                              const std::string& ns, const std::string& name) {
  Impl& im = *impl_;
  base::MutexLock lock(&im.mu);
  std::string version;
  ResourcePtr ri = im.FindByKind(api_version, kind, &version);
  if (!ri) return ApiError(404, "NotFound", "the server could not find the requested resource");
  auto out = im.DeleteLocked(ri, ns, name, json::object());
  if (!out.ok()) return out.status();
  return (*out)->obj;
}

absl::StatusOr<std::vector<json>> ApiServerCluster::List(const std::string& api_version, const std::string& kind,
                                                         const std::string& ns) {
  Impl& im = *impl_;
  base::MutexLock lock(&im.mu);
  std::string version;
  ResourcePtr ri = im.FindByKind(api_version, kind, &version);
  if (!ri) return ApiError(404, "NotFound", "the server could not find the requested resource");
  std::vector<json> out;
  auto bucket = im.store.find(ri->Key());
  if (bucket == im.store.end()) return out;
  for (const auto& [k, s] : bucket->second) {
    if (!ns.empty() && ObjNs(s->obj) != ns) continue;
    out.push_back(s->obj);
    out.back()["apiVersion"] = api_version;
  }
  return out;
}

int64_t ApiServerCluster::ResourceVersion() const {
  base::MutexLock lock(&impl_->mu);
  return impl_->rv;
}

void ApiServerCluster::DropWatches() {
  base::MutexLock lock(&impl_->mu);
  impl_->DropWatchesLocked();
}

void ApiServerCluster::FailNext(const std::string& resource, int count, int code) {
  base::MutexLock lock(&impl_->mu);
  if (count <= 0) {
    impl_->faults.erase(resource);
  } else {
    impl_->faults[resource] = Fault{count, code};
  }
}

void ApiServerCluster::SetLatency(std::chrono::milliseconds latency) {
  base::MutexLock lock(&impl_->mu);
  impl_->latency = latency;
}

void ApiServerCluster::StartOutage(std::chrono::milliseconds duration, bool expire_watch_history) {
  base::MutexLock lock(&impl_->mu);
  impl_->StartOutageLocked(duration, expire_watch_history);
}

bool ApiServerCluster::InOutage() const {
  base::MutexLock lock(&impl_->mu);
  return SteadyClock::now() < impl_->outage_until;
}

uint64_t ApiServerCluster::RequestCount() const {
  base::MutexLock lock(&impl_->mu);
  return impl_->requests_served;
}

std::map<std::string, uint64_t> ApiServerCluster::ResourceRequestCounts() const {
  base::MutexLock lock(&impl_->mu);
  return impl_->resource_requests;
}

size_t ApiServerCluster::WatchCount() const {
  base::MutexLock lock(&impl_->mu);
  size_t n = 0;
  for (const auto& [id, w] : impl_->watchers) {
    if (!w->dead->load() && !w->stream->Closed()) ++n;
  }
  return n;
}

void ApiServerCluster::Tick() {
  base::MutexLock lock(&impl_->mu);
  impl_->TickLocked();
}

uint64_t ApiServerCluster::Subscribe(Subscriber subscriber) {
  base::MutexLock lock(&impl_->mu);
  uint64_t id = impl_->next_subscriber++;
  impl_->subscribers[id] = std::move(subscriber);
  return id;
}

void ApiServerCluster::Unsubscribe(uint64_t id) {
  base::MutexLock lock(&impl_->mu);
  impl_->subscribers.erase(id);
}

void ApiServerCluster::SetControl(const std::string& name, ControlHandler handler) {
  base::MutexLock lock(&impl_->mu);
  if (handler) {
    impl_->controls[name] = std::move(handler);
  } else {
    impl_->controls.erase(name);
  }
}

void ApiServerCluster::ServeAggregated(const AggregatedResource& resource) {
  auto r = std::make_shared<ResourceInfo>();
  r->group = resource.group;
  r->versions = {resource.version};
  r->plural = resource.plural;
  r->kind = resource.kind;
  r->list_kind = resource.kind + "List";
  r->singular = resource.kind;
  std::transform(r->singular.begin(), r->singular.end(), r->singular.begin(), ::tolower);
  r->namespaced = resource.namespaced;
  base::MutexLock lock(&impl_->mu);
  impl_->resources[r->Key()] = r;
}

void ApiServerCluster::StopServing(const std::string& group, const std::string& plural) {
  base::MutexLock lock(&impl_->mu);
  impl_->DropResourceLocked(group + "/" + plural);
}

void ApiServerCluster::Shutdown() {
  base::MutexLock lock(&impl_->mu);
  impl_->shut_down = true;
  impl_->DropWatchesLocked();
}

}  // namespace sim
