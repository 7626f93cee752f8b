#include "sim/service/service.h"

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <openssl/rand.h>

#include <ctime>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/base/status.h"
#include "platform/net/encoding.h"
#include "platform/net/server.h"
#include "platform/net/url.h"
#include "sim/service/agent_manifest.h"
#include "sim/service/proxy.h"
#include "platform/base/mutex.h"

namespace simservice {
namespace {

using Clock = std::chrono::system_clock;
using json = nlohmann::json;

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return net::HexEncode(raw);
}

std::string NewUid() {
  std::string h = RandomHex(16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string FormatRfc3339(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// With milliseconds and the shortest fraction, as Go writes time.Time: heartbeats come more often
// than once a second.
std::string FormatRfc3339Nano(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::string s = FormatRfc3339(t);
  if (ms == 0) return s;
  std::string frac = fmt::format(".{:03d}", ms);
  while (frac.back() == '0') frac.pop_back();
  return s.substr(0, s.size() - 1) + frac + "Z";
}

net::ServerResponse JsonReply(int status, const json& body) {
  net::ServerResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = body.dump();
  return r;
}

net::ServerResponse ErrorReply(int status, std::string_view message) {
  return JsonReply(status, json{{"code", status}, {"message", message}});
}

std::string Key(const std::string& org, const std::string& ns, const std::string& name) {
  return org + "/" + ns + "/" + name;
}


}  // namespace

// Thread safety: the members above mu are set by Start before it serves and then only read; the
// rest is guarded by mu. The record listener, event source and fault sink run outside mu.
struct Service::Impl : std::enable_shared_from_this<Service::Impl> {
  Options options;
  net::CertKey ca;
  net::CertKey server_cert;
  std::string refresh_token;
  std::string admin_token;
  std::unique_ptr<net::Server> server;
  std::unique_ptr<SniProxy> front;  // the public port: routes by ALPN
  std::unique_ptr<SniProxy> proxy;  // the in-cluster reverse proxy stand-in
  std::set<std::string> endpoints;  // the names faults may name; filled by Route before Start serves

  struct IssuedOrgToken {
    std::string org;
    Clock::time_point expires;
  };
  struct Record {
    json cluster;
    std::optional<Clock::time_point> remove_at;
    // A simulated agent runs for this record: a graceful delete waits for it to detach.
    bool agent_running = false;
  };
  struct Link {
    std::string key;
    Clock::time_point expires;
    std::string manifest;
  };

  mutable base::Mutex mu;
  std::string h2_backend ABSL_GUARDED_BY(mu);
  std::map<std::string, Clock::time_point> provider_tokens ABSL_GUARDED_BY(mu);
  std::map<std::string, IssuedOrgToken> org_tokens ABSL_GUARDED_BY(mu);
  std::map<std::string, Record> records ABSL_GUARDED_BY(mu);
  std::optional<Clock::time_point> next_removal ABSL_GUARDED_BY(mu);  // the earliest remove_at (or earlier)
  std::optional<Clock::time_point> next_link_expiry ABSL_GUARDED_BY(mu);  // the earliest link expiry (or earlier)
  std::map<std::string, std::string> record_by_uid ABSL_GUARDED_BY(mu);  // meta.uid -> key of records
  std::map<std::string, AgentSettings> agent_settings ABSL_GUARDED_BY(mu);  // by key
  std::set<std::string> attach_complete_uids ABSL_GUARDED_BY(mu);  // uids an ATTACH_COMPLETE event was received for
  std::function<void(const std::string&)> record_listener ABSL_GUARDED_BY(mu);
  std::vector<std::string> changed_uids ABSL_GUARDED_BY(mu);  // to announce to the listener once mu is released
  std::map<std::string, Link> links ABSL_GUARDED_BY(mu);
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> features ABSL_GUARDED_BY(mu);
  std::map<std::string, std::string> agent_tokens ABSL_GUARDED_BY(mu);
  std::map<std::string, std::string> agent_token_orgs ABSL_GUARDED_BY(mu);  // token -> organisation
  std::function<std::vector<RecordedEvent>()> event_source ABSL_GUARDED_BY(mu);
  std::function<void(bool, int)> ingest_fault_sink ABSL_GUARDED_BY(mu);
  std::map<std::string, Fault> faults ABSL_GUARDED_BY(mu);
  std::vector<SeenRequest> requests ABSL_GUARDED_BY(mu);
  std::vector<net::Responder> hung ABSL_GUARDED_BY(mu);

  std::string HostValue() const {
    uint16_t port = front ? front->Port() : options.port;
    return port == 443 ? options.ip : options.ip + ":" + std::to_string(port);
  }

  static std::string UidOf(const json& cluster) {
    const json* meta = cluster.contains("meta") && cluster["meta"].is_object() ? &cluster["meta"] : nullptr;
    return meta != nullptr ? Str(*meta, "uid") : "";
  }

  // The record index by uid follows every insertion and removal.
  void PutRecord(const std::string& key, Record record) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto old = records.find(key);
    if (old != records.end()) record_by_uid.erase(UidOf(old->second.cluster));
    std::string uid = UidOf(record.cluster);
    records[key] = std::move(record);
    if (!uid.empty()) record_by_uid[uid] = key;
    Changed(uid);
  }
  std::map<std::string, Record>::iterator EraseRecord(std::map<std::string, Record>::iterator it)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::string uid = UidOf(it->second.cluster);
    record_by_uid.erase(uid);
    Changed(uid);
    return records.erase(it);
  }
  Record* RecordByUid(const std::string& uid) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto k = record_by_uid.find(uid);
    if (k == record_by_uid.end()) return nullptr;
    auto it = records.find(k->second);
    return it == records.end() ? nullptr : &it->second;
  }

  // Remembers a record change for the listener.
  void Changed(const std::string& uid) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (!uid.empty() && record_listener) changed_uids.push_back(uid);
  }
  // Tells the listener about the changes noted so far.
  void Announce() ABSL_LOCKS_EXCLUDED(mu) {
    std::vector<std::string> uids;
    std::function<void(const std::string&)> listener;
    {
      base::MutexLock l(&mu);
      uids.swap(changed_uids);
      listener = record_listener;
    }
    if (!listener) return;
    for (const auto& uid : uids) listener(uid);
  }

  // Drops records whose graceful delete has run its course. Every read purges,
  // so the walk over all records only happens when a removal is due.
  void Purge() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto now = Clock::now();
    if (next_link_expiry && *next_link_expiry <= now) DropExpiredLinks(now);
    if (!next_removal || *next_removal > now) return;
    next_removal.reset();
    for (auto it = records.begin(); it != records.end();) {
      if (it->second.remove_at && *it->second.remove_at <= now) {
        it = EraseRecord(it);
        continue;
      }
      if (it->second.remove_at && (!next_removal || *it->second.remove_at < *next_removal)) {
        next_removal = it->second.remove_at;
      }
      ++it;
    }
  }

  // An expired link is gone from its record too: a PENDING record without a link is how the
  // controller learns that it must ask for a re-attach.
  void DropExpiredLinks(Clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    next_link_expiry.reset();
    for (auto it = links.begin(); it != links.end();) {
      if (it->second.expires > now) {
        if (!next_link_expiry || it->second.expires < *next_link_expiry) next_link_expiry = it->second.expires;
        ++it;
        continue;
      }
      auto rec = records.find(it->second.key);
      if (rec != records.end()) {
        json& st = rec->second.cluster["status"];
        if (st.is_object() && Str(st, "installerLink").find("/installer/" + it->first + "/") != std::string::npos) {
          st["installerLink"] = "";
          Changed(UidOf(rec->second.cluster));
        }
      }
      it = links.erase(it);
    }
  }

  bool PackageBased(const std::string& org) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = features.find(org);
    if (it == features.end()) return false;
    std::string value;
    for (const auto& [n, v] : it->second) {
      if (n == "kelmar.agent.package") value = v;
    }
    return value == "enabled";
  }

  // A fresh uid, phase and (for manifest-based attach) installer link.
  void Provision(json& cluster) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    const std::string org = cluster["fullName"].value("orgId", "");
    const std::string ns = cluster["fullName"].value("supervisorNamespace", "");
    const std::string name = cluster["fullName"].value("name", "");
    std::string uid = NewUid();
    json meta = cluster.contains("meta") && cluster["meta"].is_object() ? cluster["meta"] : json::object();
    if (!meta.contains("description")) meta["description"] = "";
    meta["name"] = name;
    meta["uid"] = uid;
    meta["updateTime"] = FormatRfc3339(Clock::now());
    cluster["meta"] = meta;
    if (!cluster.contains("type")) cluster["type"] = nullptr;
    std::string link;
    std::string phase = "READY_TO_ATTACH";
    if (!PackageBased(org)) {
      phase = "PENDING";
      std::string id = RandomHex(16);
      std::string manifest = AgentManifest(ManifestValues{uid, name, org, HostValue()});
      auto expires = Clock::now() + options.link_lifetime;
      links[id] = Link{Key(org, ns, name), expires, std::move(manifest)};
      if (!next_link_expiry || expires < *next_link_expiry) next_link_expiry = expires;
      link = "https://" + HostValue() + "/installer/" + id + "/manifest.yaml";
    }
    cluster["status"] = json{{"conditions", json::object()}, {"installerLink", link}, {"phase", phase},
                             {"health", "HEALTHY"}, {"healthDetails", nullptr}};
  }

  // The organisation of a valid organisation token, or nullopt.
  std::optional<std::string> OrgOf(const net::ServerRequest& req) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = org_tokens.find(req.Header("Authorization"));
    if (it == org_tokens.end() || it->second.expires <= Clock::now()) return std::nullopt;
    return it->second.org;
  }

  // Records the request and applies a fault. Returns true when the fault answered (or hung).
  bool Intercept(const std::string& endpoint, const net::ServerRequest& req, net::Responder& responder,
                 std::optional<std::string>* body_override) ABSL_LOCKS_EXCLUDED(mu) {
    std::optional<Fault> fault;
    {
      base::MutexLock l(&mu);
      SeenRequest seen{endpoint, req.method, req.target, {}, req.body, Clock::now()};
      for (const auto& [k, v] : req.headers) {
        std::string lower = k;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        seen.headers[lower] = v;
      }
      requests.push_back(std::move(seen));
      auto it = faults.find(endpoint);
      if (it != faults.end() && it->second.times != 0) {
        fault = it->second;
        if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
      }
    }
    if (!fault) return false;
    if (fault->latency.count() > 0) std::this_thread::sleep_for(fault->latency);
    if (fault->hang) {
      base::MutexLock l(&mu);
      hung.push_back(responder);
      return true;
    }
    if (fault->reset) {
      net::ServerResponse r;
      r.abort_connection = true;
      responder.Send(std::move(r));
      return true;
    }
    if (fault->status != 0) {
      net::ServerResponse r = ErrorReply(fault->status, "injected fault");
      if (fault->body) r.body = *fault->body;
      responder.Send(std::move(r));
      return true;
    }
    *body_override = fault->body;
    return false;
  }

  using Fn = net::ServerResponse (Impl::*)(const net::ServerRequest&);
  net::Handler Route(std::string endpoint, Fn fn) {
    endpoints.insert(endpoint);
    std::weak_ptr<Impl> weak = weak_from_this();
    return [weak, endpoint, fn](const net::ServerRequest& req, net::Responder responder) {
      auto self = weak.lock();
      if (!self) return;
      std::optional<std::string> body_override;
      if (self->Intercept(endpoint, req, responder, &body_override)) return;
      net::ServerResponse r = ((*self).*fn)(req);
      if (body_override) r.body = *body_override;
      responder.Send(std::move(r));
      self->Announce();
    };
  }

  // ---- identity ----

  net::ServerResponse ProviderToken(const net::ServerRequest& req) {
    if (req.method != "POST") return ErrorReply(405, "method not allowed");
    auto form = net::ParseQuery(req.body);
    if (!form.ok()) return JsonReply(400, json{{"error", "invalid_request"}});
    base::MutexLock l(&mu);
    if (form->Get("grant_type") != "refresh_token" || form->Get("refresh_token") != refresh_token) {
      return JsonReply(401, json{{"error", "invalid_grant"}});
    }
    std::string token = "prv-" + RandomHex(24);
    provider_tokens[token] = Clock::now() + options.token_lifetime;
    return JsonReply(200, json{{"access_token", token}, {"expires_in", options.token_lifetime.count()},
                               {"token_type", "bearer"}});
  }

  net::ServerResponse OrgToken(const net::ServerRequest& req) {
    if (req.method != "POST") return ErrorReply(405, "method not allowed");
    auto form = net::ParseQuery(req.body);
    if (!form.ok()) return JsonReply(400, json{{"error", "invalid_request"}});
    std::string org = req.Header("x-zandor-ambrel-tenant-context");
    base::MutexLock l(&mu);
    auto it = provider_tokens.find(form->Get("assertion"));
    if (form->Get("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer" || it == provider_tokens.end() ||
        it->second <= Clock::now() || org.empty()) {
      return JsonReply(401, json{{"error", "invalid_grant"}});
    }
    std::string token = "org-" + RandomHex(24);
    org_tokens[token] = IssuedOrgToken{org, Clock::now() + options.token_lifetime};
    return JsonReply(200, json{{"access_token", token}, {"expires_in", options.token_lifetime.count()},
                               {"token_type", "bearer"}});
  }

  // ---- clusters ----

  static std::optional<json> ParseBody(const std::string& body) {
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
  }

  static std::string Str(const json& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
  }

  // Callers name the organisation through their token; a record may leave fullName.orgId empty
  // (the controller's records do), and only an organisation that differs from the token's is
  // refused.
  static bool SameOrg(const std::string& token_org, const json& full_name) {
    std::string named = Str(full_name, "orgId");
    return named.empty() || named == token_org;
  }

  net::ServerResponse CreateCluster(const net::ServerRequest& req) {
    auto body = ParseBody(req.body);
    if (!body || !(*body)["cluster"].is_object()) return ErrorReply(400, "body must hold a cluster");
    json cluster = (*body)["cluster"];
    const json& fn = cluster["fullName"];
    std::string name = Str(fn, "name");
    if (name.empty() || Str(cluster["spec"], "projectId").empty()) {
      return ErrorReply(400, "fullName.name and spec.projectId are required");
    }
    base::MutexLock l(&mu);
    auto org = OrgOf(req);
    if (!org || !SameOrg(*org, fn)) return ErrorReply(401, "unauthorized");
    Purge();
    std::string key = Key(*org, Str(fn, "supervisorNamespace"), name);
    if (records.count(key)) return ErrorReply(409, "cluster already exists");
    cluster["fullName"]["orgId"] = *org;
    Provision(cluster);
    PutRecord(key, Record{cluster, std::nullopt});
    return JsonReply(200, json{{"cluster", cluster}});
  }

  // GET and DELETE of "/kelmar/v1alpha1/clusters/NAME".
  net::ServerResponse ClusterByName(const net::ServerRequest& req) {
    auto name = net::PathUnescape(req.path.substr(std::string_view("/kelmar/v1alpha1/clusters/").size()));
    if (!name.ok() || name->empty()) return ErrorReply(404, "not found");
    auto q = req.QueryParams();
    base::MutexLock l(&mu);
    auto org = OrgOf(req);
    if (!org || *org != q["fullName.orgId"]) return ErrorReply(401, "unauthorized");
    Purge();
    std::string key = Key(*org, q["fullName.supervisorNamespace"], *name);
    auto it = records.find(key);
    if (it == records.end()) return ErrorReply(404, "cluster not found");
    if (req.method == "GET") return JsonReply(200, json{{"cluster", it->second.cluster}});
    if (req.method != "DELETE") return ErrorReply(405, "method not allowed");
    if (q["force"] == "true") {
      EraseRecord(it);
      return JsonReply(200, json{{"message", "deleted"}});
    }
    Record& rec = it->second;
    if (!rec.remove_at && rec.cluster["status"].value("phase", "") != "DETACHING") {
      rec.cluster["status"]["phase"] = "DETACHING";
      rec.cluster["meta"]["updateTime"] = FormatRfc3339(Clock::now());
      // Without an agent nobody else would finish the detach; with one, the agent does.
      if (!rec.agent_running) {
        rec.remove_at = Clock::now() + options.detach_delay;
        if (!next_removal || *rec.remove_at < *next_removal) next_removal = rec.remove_at;
      }
      Changed(UidOf(rec.cluster));
    }
    return JsonReply(200, json{{"message", "detaching"}});
  }

  net::ServerResponse Reattach(const net::ServerRequest& req) {
    auto name = net::PathUnescape(req.path.substr(std::string_view("/kelmar/v1alpha1/clusters:reattach/").size()));
    auto body = ParseBody(req.body);
    if (!name.ok() || !body) return ErrorReply(400, "body must hold a cluster");
    const json& fn = (*body)["fullName"];
    if (Str(fn, "name") != *name) return ErrorReply(400, "name in path and body differ");
    base::MutexLock l(&mu);
    auto org = OrgOf(req);
    if (!org || !SameOrg(*org, fn)) return ErrorReply(401, "unauthorized");
    Purge();
    auto it = records.find(Key(*org, Str(fn, "supervisorNamespace"), *name));
    if (it == records.end()) return ErrorReply(404, "cluster not found");
    json cluster = it->second.cluster;
    cluster.erase("status");
    Provision(cluster);
    PutRecord(it->first, Record{cluster, std::nullopt});
    return JsonReply(200, json{{"cluster", cluster}});
  }

  net::ServerResponse Features(const net::ServerRequest& req) {
    base::MutexLock l(&mu);
    auto org = OrgOf(req);
    if (!org) return ErrorReply(401, "unauthorized");
    json list = json::array();
    for (const auto& [n, v] : features[*org]) list.push_back(json{{"fullName", {{"name", n}}}, {"spec", {{"value", v}}}});
    return JsonReply(200, json{{"features", list}});
  }

  net::ServerResponse AgentToken(const net::ServerRequest& req) {
    auto body = ParseBody(req.body);
    if (!body) return ErrorReply(400, "body must be a JSON object");
    std::string org_id = Str(*body, "org_id"), ns = Str(*body, "supervisor_namespace"), name = Str(*body, "cluster_name");
    if (org_id.empty() || ns.empty() || name.empty()) return ErrorReply(400, "org_id, supervisor_namespace and cluster_name are required");
    base::MutexLock l(&mu);
    auto org = OrgOf(req);
    if (!org || *org != org_id) return ErrorReply(401, "unauthorized");
    std::string token = "agt-" + RandomHex(24);
    agent_tokens[Key(org_id, ns, name)] = token;
    agent_token_orgs[token] = org_id;
    return JsonReply(200, json{{"token", token}});
  }

  net::ServerResponse Installer(const net::ServerRequest& req) {
    std::string rest = req.path.substr(std::string_view("/installer/").size());
    std::string id = rest.substr(0, rest.find('/'));
    base::MutexLock l(&mu);
    auto it = links.find(id);
    if (it == links.end() || it->second.expires <= Clock::now()) return ErrorReply(404, "installer link expired");
    net::ServerResponse r;
    r.content_type = "application/x-yaml";
    r.body = it->second.manifest;
    return r;
  }
};

Service::Service(std::shared_ptr<Impl> impl, bool owner) : impl_(std::move(impl)), owner_(owner) {}
Service::~Service() {
  if (owner_) Stop();
}

namespace {

// A fault as POST /_sim/faults gives it, checked whole: a field the simulator does not know, or one
// of the wrong type, would otherwise leave a test running against no fault at all.
absl::StatusOr<Fault> ParseFault(const json& body, const std::set<std::string>& endpoints) {
  static const std::set<std::string> kFields = {"endpoint", "status", "latencyMs", "hang", "reset", "body", "times"};
  for (const auto& [k, v] : body.items()) {
    if (!kFields.count(k)) {
      return base::Errorf("unknown field {:?} (known: body, endpoint, hang, latencyMs, reset, status, times)", k);
    }
  }
  if (!body.contains("endpoint") || !body["endpoint"].is_string() || !endpoints.count(body["endpoint"].get<std::string>())) {
    std::string names;
    for (const auto& e : endpoints) names += (names.empty() ? "" : ", ") + e;
    return base::Errorf("endpoint must be one of: {}", names);
  }
  auto integer = [&](const char* k, int64_t min, int64_t max, int64_t fallback) -> absl::StatusOr<int64_t> {
    if (!body.contains(k)) return fallback;
    if (!body[k].is_number_integer() || body[k].get<int64_t>() < min || body[k].get<int64_t>() > max) {
      return base::Errorf("{} must be an integer from {} to {}", k, min, max);
    }
    return body[k].get<int64_t>();
  };
  auto boolean = [&](const char* k) -> absl::StatusOr<bool> {
    if (!body.contains(k)) return false;
    if (!body[k].is_boolean()) return base::Errorf("{} must be true or false", k);
    return body[k].get<bool>();
  };
  Fault f;
  ASSIGN_OR_RETURN(int64_t status, integer("status", 0, 599, 0));
  if (status != 0 && status < 100) return base::Error("status must be an integer from 100 to 599 (or 0: the real reply)");
  f.status = static_cast<int>(status);
  ASSIGN_OR_RETURN(int64_t latency, integer("latencyMs", 0, 600000, 0));
  f.latency = std::chrono::milliseconds(latency);
  ASSIGN_OR_RETURN(f.hang, boolean("hang"));
  ASSIGN_OR_RETURN(f.reset, boolean("reset"));
  if (body.contains("body")) {
    if (!body["body"].is_string()) return base::Error("body must be a string (the reply body as sent)");
    f.body = body["body"].get<std::string>();
  }
  ASSIGN_OR_RETURN(int64_t times, integer("times", -1, 1000000, -1));
  if (times == 0) return base::Error("times must be -1 (until cleared) or at least 1");
  f.times = static_cast<int>(times);
  return f;
}

net::ServerResponse AdminRequest(Service& svc, const std::string& admin_token, const net::ServerRequest& req) {
  if (req.Header("X-Sim-Admin-Token") != admin_token) return ErrorReply(401, "admin token required");
  std::string op = req.path.substr(std::string_view("/_sim/").size());
  json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return ErrorReply(400, "body must be a JSON object");
  auto str = [&](const char* k) { return body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : ""; };
  auto num = [&](const char* k) { return body.contains(k) && body[k].is_number_integer() ? body[k].get<int64_t>() : 0; };
  try {
    if (req.method == "GET" && op == "records") return JsonReply(200, svc.Records());
    if (req.method == "GET" && op == "proxy") {
      return JsonReply(200, json{{"connections", svc.ProxyConnections()}, {"bytes", svc.ProxyBytes()}});
    }
    if (req.method == "GET" && op == "events") {
      json out = json::array();
      for (auto& e : svc.Events()) {
        auto org = svc.AgentTokenOrg(e.token);
        e.event["org"] = org ? json(*org) : json(nullptr);
        out.push_back(std::move(e.event));
      }
      return JsonReply(200, out);
    }
    if (req.method == "GET" && op == "requests") {
      json out = json::array();
      for (const auto& r : svc.Requests()) {
        json h = r.headers;
        h.erase("authorization");  // tokens stay out of what the admin surface hands around
        out.push_back(json{{"endpoint", r.endpoint}, {"method", r.method}, {"target", r.target}, {"headers", h},
                           {"body", r.endpoint.find("token") != std::string::npos ? "" : r.body},
                           {"atMs", std::chrono::duration_cast<std::chrono::milliseconds>(r.at.time_since_epoch()).count()}});
      }
      return JsonReply(200, out);
    }
    if (req.method == "POST" && op == "features") {
      std::vector<std::pair<std::string, std::string>> fs;
      for (const auto& f : body.value("features", json::array())) fs.emplace_back(f.value("name", ""), f.value("value", ""));
      svc.SetFeatures(str("org"), fs);
      return JsonReply(200, json::object());
    }
    if (req.method == "POST" && op == "phase") {
      svc.SetPhase(str("org"), str("namespace"), str("name"), str("phase"));
      return JsonReply(200, json::object());
    }
    if (req.method == "POST" && op == "disconnect") {
      svc.Disconnect(str("org"), str("namespace"), str("name"), std::chrono::seconds(num("heartbeatAgeSeconds")));
      return JsonReply(200, json::object());
    }
    if (req.method == "POST" && op == "expire-links") {
      svc.ExpireLinks();
      return JsonReply(200, json::object());
    }
    if (req.method == "POST" && op == "agent") {
      if (str("name").empty()) return ErrorReply(400, "name is required");
      AgentSettings a = svc.GetAgentSettings(str("org"), str("namespace"), str("name"));
      if (body.contains("unresponsive")) a.unresponsive = body["unresponsive"].get<bool>();
      if (body.contains("delayMs")) {
        if (body["delayMs"].is_null()) {
          a.delay.reset();
        } else if (!body["delayMs"].is_number_integer() || body["delayMs"].get<int64_t>() < 0) {
          return ErrorReply(400, "delayMs must be a non-negative integer or null");
        } else {
          a.delay = std::chrono::milliseconds(body["delayMs"].get<int64_t>());
        }
      }
      svc.SetAgentSettings(str("org"), str("namespace"), str("name"), a);
      return JsonReply(200, json{{"unresponsive", a.unresponsive},
                                 {"delayMs", a.delay ? json(a.delay->count()) : json(nullptr)}});
    }
    if (op == "ingest-faults" && (req.method == "POST" || req.method == "DELETE")) {
      bool close_stream = false;
      int64_t code = 0;
      if (req.method == "POST") {
        for (const auto& [k, v] : body.items()) {
          if (k != "closeStream" && k != "code") {
            return ErrorReply(400, fmt::format("unknown field \"{}\" (known: closeStream, code)", k));
          }
        }
        if (body.contains("closeStream")) {
          if (!body["closeStream"].is_boolean()) return ErrorReply(400, "closeStream must be true or false");
          close_stream = body["closeStream"].get<bool>();
        }
        if (body.contains("code")) {
          if (!body["code"].is_number_integer() || body["code"].get<int64_t>() < 1 || body["code"].get<int64_t>() > 16) {
            return ErrorReply(400, "code must be a gRPC status code from 1 to 16");
          }
          code = body["code"].get<int64_t>();
        }
        if (!close_stream && code == 0) return ErrorReply(400, "an ingest fault needs closeStream or code");
      }
      if (!svc.SetIngestFault(close_stream, static_cast<int>(code))) return ErrorReply(404, "no ingest side");
      return JsonReply(200, json::object());
    }
    if (req.method == "POST" && op == "revoke-tokens") {
      svc.RevokeTokens();
      return JsonReply(200, json::object());
    }
    if (op == "faults" && req.method == "DELETE") {
      svc.ClearFaults();
      return JsonReply(200, json::object());
    }
    if (op == "faults" && req.method == "POST") {
      auto f = ParseFault(body, svc.Endpoints());
      if (!f.ok()) return ErrorReply(400, base::Message(f.status()));
      svc.SetFault(str("endpoint"), *f);
      return JsonReply(200, json::object());
    }
  } catch (const json::exception& e) {
    return ErrorReply(400, e.what());
  }
  return ErrorReply(404, "unknown admin operation");
}

}  // namespace

absl::StatusOr<std::unique_ptr<Service>> Service::Start(const Options& options) {
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  ASSIGN_OR_RETURN(impl->ca, net::GenerateCA("kelmar-sim-ca"));
  ASSIGN_OR_RETURN(impl->server_cert, net::GenerateServerCert(impl->ca, options.ip, {"localhost"}, {options.ip}));
  impl->refresh_token = "rt-" + RandomHex(24);
  impl->admin_token = "adm-" + RandomHex(24);

  net::ServerOptions so;
  so.host = options.ip;
  so.port = 0;  // behind the front
  so.worker_threads = 16;
  so.tls = net::ServerTls{impl->server_cert.cert_pem + impl->ca.cert_pem, impl->server_cert.key_pem};
  impl->server = std::make_unique<net::Server>(so);
  auto& s = *impl->server;
  s.Handle("", "/oauth/provider/token", impl->Route("provider-token", &Impl::ProviderToken));
  s.Handle("", "/oidc/oauth2/token", impl->Route("org-token", &Impl::OrgToken));
  s.Handle("POST", "/kelmar/v1alpha1/clusters", impl->Route("create-cluster", &Impl::CreateCluster));
  s.HandlePrefix("GET", "/kelmar/v1alpha1/clusters/", impl->Route("get-cluster", &Impl::ClusterByName));
  s.HandlePrefix("DELETE", "/kelmar/v1alpha1/clusters/", impl->Route("delete-cluster", &Impl::ClusterByName));
  s.HandlePrefix("POST", "/kelmar/v1alpha1/clusters:reattach/", impl->Route("reattach", &Impl::Reattach));
  s.Handle("GET", "/kelmar/v1alpha1/iam/currentuser/features", impl->Route("features", &Impl::Features));
  s.Handle("POST", "/kelmar/v1alpha1/auth/token", impl->Route("agent-token", &Impl::AgentToken));
  s.HandlePrefix("GET", "/installer/", impl->Route("installer", &Impl::Installer));
  s.HandlePrefix("", "/_sim/", [weak = std::weak_ptr<Impl>(impl)](const net::ServerRequest& req, net::Responder r) {
    auto self = weak.lock();
    if (!self) return;
    Service view(self, false);
    r.Send(AdminRequest(view, self->admin_token, req));
  });
  RETURN_IF_ERROR(s.Start());
  std::string rest = options.ip + ":" + std::to_string(s.Port());
  std::weak_ptr<Impl> weak = impl;
  ASSIGN_OR_RETURN(impl->front, SniProxy::Start(options.ip, options.port, [weak, rest](const ClientHello& h) {
    // gRPC offers only h2; browsers and curl offer http/1.1 as well and speak it when asked.
    bool h2 = false, http11 = false;
    for (const auto& p : h.alpn) {
      h2 |= p == "h2";
      http11 |= p == "http/1.1";
    }
    auto self = weak.lock();
    if (!self) return std::string();
    base::MutexLock l(&self->mu);
    if (h2 && !http11) return self->h2_backend;
    return rest;
  }));
  if (options.proxy) {
    std::string front = options.ip + ":" + std::to_string(impl->front->Port());
    std::string ip = options.ip;
    ASSIGN_OR_RETURN(impl->proxy, SniProxy::Start("127.0.0.1", options.proxy_port, [front, ip](const ClientHello& h) {
      // Passes through what names the service (IP literals carry no SNI).
      return h.server_name.empty() || h.server_name == ip ? front : std::string();
    }));
  }
  return std::unique_ptr<Service>(new Service(std::move(impl), true));
}

absl::Status Service::WriteFiles(const std::string& dir) const {
  ::mkdir(dir.c_str(), 0700);
  auto write = [&](const std::string& name, const std::string& data, mode_t mode) -> absl::Status {
    std::string path = dir + "/" + name;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
    f.close();
    if (!f) return base::Errorf("writing {} failed", path);
    ::chmod(path.c_str(), mode);
    return absl::OkStatus();
  };
  RETURN_IF_ERROR(write("ca.pem", impl_->ca.cert_pem, 0644));
  RETURN_IF_ERROR(write("refresh-token", impl_->refresh_token, 0600));
  RETURN_IF_ERROR(write("admin-token", impl_->admin_token, 0600));
  // Written last: its presence says the others are complete.
  return write("host", Host(), 0644);
}

uint16_t Service::ProxyPort() const { return impl_->proxy ? impl_->proxy->Port() : 0; }
uint64_t Service::ProxyConnections() const { return impl_->proxy ? impl_->proxy->Connections() : 0; }
uint64_t Service::ProxyBytes() const { return impl_->proxy ? impl_->proxy->Bytes() : 0; }

std::string Service::Host() const { return impl_->HostValue(); }
uint16_t Service::Port() const { return impl_->front->Port(); }
std::string Service::Ip() const { return impl_->options.ip; }
const net::CertKey& Service::ServerCert() const { return impl_->server_cert; }
void Service::SetH2Backend(const std::string& address) {
  base::MutexLock l(&impl_->mu);
  impl_->h2_backend = address;
}
const net::CertKey& Service::CA() const { return impl_->ca; }

void Service::SetEventSource(std::function<std::vector<RecordedEvent>()> source) {
  base::MutexLock l(&impl_->mu);
  impl_->event_source = std::move(source);
}

std::vector<RecordedEvent> Service::Events() const {
  std::function<std::vector<RecordedEvent>()> source;
  {
    base::MutexLock l(&impl_->mu);
    source = impl_->event_source;
  }
  return source ? source() : std::vector<RecordedEvent>();
}

std::optional<std::string> Service::AgentTokenOrg(const std::string& token) const {
  base::MutexLock l(&impl_->mu);
  auto it = impl_->agent_token_orgs.find(token);
  if (it == impl_->agent_token_orgs.end()) return std::nullopt;
  return it->second;
}
std::string Service::RefreshToken() const { return impl_->refresh_token; }
std::string Service::AdminToken() const { return impl_->admin_token; }

void Service::SetFeatures(const std::string& org, const std::vector<std::pair<std::string, std::string>>& features) {
  base::MutexLock l(&impl_->mu);
  impl_->features[org] = features;
}

std::optional<nlohmann::json> Service::GetRecord(const std::string& org, const std::string& ns,
                                                 const std::string& name) const {
  std::optional<nlohmann::json> out;
  {
    base::MutexLock l(&impl_->mu);
    impl_->Purge();
    auto it = impl_->records.find(Key(org, ns, name));
    if (it != impl_->records.end()) out = it->second.cluster;
  }
  impl_->Announce();
  return out;
}

std::vector<nlohmann::json> Service::Records() const {
  std::vector<nlohmann::json> out;
  {
    base::MutexLock l(&impl_->mu);
    impl_->Purge();
    for (const auto& [k, r] : impl_->records) out.push_back(r.cluster);
  }
  impl_->Announce();
  return out;
}

void Service::SetPhase(const std::string& org, const std::string& ns, const std::string& name,
                       const std::string& phase) {
  {
    base::MutexLock l(&impl_->mu);
    auto it = impl_->records.find(Key(org, ns, name));
    if (it == impl_->records.end()) return;
    it->second.cluster["status"]["phase"] = phase;
    it->second.cluster["meta"]["updateTime"] = FormatRfc3339(Clock::now());
    impl_->Changed(Impl::UidOf(it->second.cluster));
  }
  impl_->Announce();
}

void Service::Disconnect(const std::string& org, const std::string& ns, const std::string& name,
                         std::chrono::seconds heartbeat_age) {
  {
    base::MutexLock l(&impl_->mu);
    auto it = impl_->records.find(Key(org, ns, name));
    if (it == impl_->records.end()) return;
    auto& c = it->second.cluster;
    c["status"]["health"] = "DISCONNECTED";
    c["status"]["healthDetails"] = json{{"message", "agent stopped reporting"},
                                        {"timestamp", FormatRfc3339(Clock::now() - heartbeat_age)}};
    c["meta"]["updateTime"] = FormatRfc3339(Clock::now());
    impl_->Changed(Impl::UidOf(c));
  }
  impl_->Announce();
}

void Service::SetAgentSettings(const std::string& org, const std::string& ns, const std::string& name,
                               AgentSettings settings) {
  {
    base::MutexLock l(&impl_->mu);
    std::string key = Key(org, ns, name);
    impl_->agent_settings[key] = settings;
    auto it = impl_->records.find(key);
    if (it != impl_->records.end()) impl_->Changed(Impl::UidOf(it->second.cluster));
  }
  impl_->Announce();
}

AgentSettings Service::GetAgentSettings(const std::string& org, const std::string& ns, const std::string& name) const {
  base::MutexLock l(&impl_->mu);
  auto it = impl_->agent_settings.find(Key(org, ns, name));
  return it == impl_->agent_settings.end() ? AgentSettings{} : it->second;
}

std::optional<nlohmann::json> Service::RecordByUid(const std::string& uid) const {
  std::optional<nlohmann::json> out;
  {
    base::MutexLock l(&impl_->mu);
    impl_->Purge();
    if (auto* r = impl_->RecordByUid(uid)) out = r->cluster;
  }
  impl_->Announce();
  return out;
}

bool Service::AgentStarted(const std::string& uid) {
  base::MutexLock l(&impl_->mu);
  auto* r = impl_->RecordByUid(uid);
  if (r == nullptr) return false;
  r->agent_running = true;
  // A graceful delete that is already under way now waits for the agent too.
  r->remove_at.reset();
  return true;
}

bool Service::MovePhase(const std::string& uid, const std::vector<std::string>& from, const std::string& to) {
  {
    base::MutexLock l(&impl_->mu);
    auto* r = impl_->RecordByUid(uid);
    if (r == nullptr) return false;
    json& c = r->cluster;
    std::string phase = c["status"].value("phase", "");
    if (!from.empty() && std::find(from.begin(), from.end(), phase) == from.end()) return false;
    c["status"]["phase"] = to;
    if (to == "READY") {
      c["status"]["health"] = "HEALTHY";
      c["status"]["healthDetails"] = json{{"message", "agent is reporting"}, {"timestamp", FormatRfc3339Nano(Clock::now())}};
    }
    c["meta"]["updateTime"] = FormatRfc3339(Clock::now());
    impl_->Changed(uid);
  }
  impl_->Announce();
  return true;
}

bool Service::Heartbeat(const std::string& uid) {
  base::MutexLock l(&impl_->mu);
  auto* r = impl_->RecordByUid(uid);
  if (r == nullptr) return false;
  json& st = r->cluster["status"];
  if (st.value("phase", "") != "READY" || st.value("health", "") != "HEALTHY") return false;
  if (!st["healthDetails"].is_object()) st["healthDetails"] = json{{"message", "agent is reporting"}};
  st["healthDetails"]["timestamp"] = FormatRfc3339Nano(Clock::now());
  return true;
}

bool Service::RemoveRecord(const std::string& uid) {
  {
    base::MutexLock l(&impl_->mu);
    auto k = impl_->record_by_uid.find(uid);
    if (k == impl_->record_by_uid.end()) return false;
    auto it = impl_->records.find(k->second);
    if (it == impl_->records.end()) return false;
    impl_->EraseRecord(it);
  }
  impl_->Announce();
  return true;
}

bool Service::AttachCompleteReceived(const std::string& uid) const {
  base::MutexLock l(&impl_->mu);
  return impl_->attach_complete_uids.count(uid) > 0;
}

void Service::SetRecordListener(std::function<void(const std::string& uid)> listener) {
  base::MutexLock l(&impl_->mu);
  impl_->record_listener = std::move(listener);
}

void Service::NoteIngestEvent(const RecordedEvent& event) {
  const json& e = event.event;
  if (!e.is_object() || !e.contains("clusterId") || !e["clusterId"].is_string()) return;
  std::string uid = e["clusterId"].get<std::string>();
  const json& obj = e.value("objectJson", json());
  int64_t status = 0;
  if (obj.is_object() && obj.contains("status") && obj["status"].is_object() && obj["status"].contains("status") &&
      obj["status"]["status"].is_number_integer()) {
    status = obj["status"]["status"].get<int64_t>();
  }
  {
    base::MutexLock l(&impl_->mu);
    auto org = impl_->agent_token_orgs.find(event.token);
    auto* r = impl_->RecordByUid(uid);
    // Only the organisation's own agents speak for its records.
    if (r == nullptr || org == impl_->agent_token_orgs.end() ||
        Impl::Str(r->cluster["fullName"], "orgId") != org->second) {
      return;
    }
    json& c = r->cluster;
    std::string phase = c["status"].value("phase", "");
    std::string next;
    if (status == 10) {
      impl_->attach_complete_uids.insert(uid);
      if (phase == "PENDING" || phase == "READY_TO_ATTACH") next = "ATTACH_COMPLETE";
    } else if (status == 9 && phase == "PENDING") {
      next = "READY_TO_ATTACH";
    }
    if (!next.empty()) {
      c["status"]["phase"] = next;
      c["meta"]["updateTime"] = FormatRfc3339(Clock::now());
    }
    impl_->Changed(uid);
  }
  impl_->Announce();
}

void Service::ExpireLinks() {
  {
    base::MutexLock l(&impl_->mu);
    impl_->DropExpiredLinks(Clock::time_point::max());
  }
  impl_->Announce();
}

void Service::SetFault(const std::string& endpoint, Fault fault) {
  base::MutexLock l(&impl_->mu);
  impl_->faults[endpoint] = std::move(fault);
}

std::set<std::string> Service::Endpoints() const { return impl_->endpoints; }

void Service::SetIngestFaultSink(std::function<void(bool, int)> sink) {
  base::MutexLock l(&impl_->mu);
  impl_->ingest_fault_sink = std::move(sink);
}

bool Service::SetIngestFault(bool close_stream, int code) {
  std::function<void(bool, int)> sink;
  {
    base::MutexLock l(&impl_->mu);
    sink = impl_->ingest_fault_sink;
  }
  if (!sink) return false;
  sink(close_stream, code);
  return true;
}

void Service::ClearFaults() {
  base::MutexLock l(&impl_->mu);
  impl_->faults.clear();
  impl_->hung.clear();
}

void Service::RevokeTokens() {
  base::MutexLock l(&impl_->mu);
  impl_->provider_tokens.clear();
  impl_->org_tokens.clear();
}

bool Service::ValidAgentToken(const std::string& token) const {
  base::MutexLock l(&impl_->mu);
  for (const auto& [k, t] : impl_->agent_tokens) {
    if (t == token) return true;
  }
  return false;
}

std::map<std::string, std::string> Service::AgentTokens() const {
  base::MutexLock l(&impl_->mu);
  return impl_->agent_tokens;
}

std::vector<SeenRequest> Service::Requests() const {
  base::MutexLock l(&impl_->mu);
  return impl_->requests;
}

void Service::ClearRequests() {
  base::MutexLock l(&impl_->mu);
  impl_->requests.clear();
}

void Service::Stop() {
  if (!impl_ || !impl_->server) return;
  if (impl_->proxy) impl_->proxy->Stop();
  impl_->front->Stop();
  impl_->server->Stop(std::chrono::milliseconds(200));
  base::MutexLock l(&impl_->mu);
  impl_->hung.clear();
}

}  // namespace simservice
