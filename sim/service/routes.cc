// The service's HTTP routes: the identity endpoints, the REST API under "/kelmar" and the
// installer links, as one table of {method, path, fault endpoint name, handler}.
#include <cctype>
#include <string_view>
#include <thread>

#include "platform/net/url.h"
#include "sim/service/impl.h"

namespace simservice {
namespace {

using Handler = net::ServerResponse (Service::Impl::*)(const net::ServerRequest&);

// One row of the table that AddRoutes registers; the handler is a member function, called on the
// Impl that is alive when the request arrives.
struct Route {
  const char* method;  // "": any method (the handler answers 405 itself)
  const char* path;
  bool prefix;           // the path is a prefix (the rest names the object)
  const char* endpoint;  // the name faults and the request log use
  Handler handler;
};

// GET and DELETE of a cluster share a handler but have their own endpoint names, so a fault can
// hit one and spare the other. The reattach path has ":" where the cluster prefix has "/", so
// neither prefix matches the other's requests.
const Route kRoutes[] = {
    {"", "/oauth/provider/token", false, "provider-token", &Service::Impl::ProviderToken},
    {"", "/oidc/oauth2/token", false, "org-token", &Service::Impl::OrgToken},
    {"POST", "/kelmar/v1alpha1/clusters", false, "create-cluster", &Service::Impl::CreateCluster},
    {"GET", "/kelmar/v1alpha1/clusters/", true, "get-cluster", &Service::Impl::ClusterByName},
    {"DELETE", "/kelmar/v1alpha1/clusters/", true, "delete-cluster", &Service::Impl::ClusterByName},
    {"POST", "/kelmar/v1alpha1/clusters:reattach/", true, "reattach", &Service::Impl::Reattach},
    {"GET", "/kelmar/v1alpha1/iam/currentuser/features", false, "features", &Service::Impl::Features},
    {"POST", "/kelmar/v1alpha1/auth/token", false, "agent-token", &Service::Impl::AgentToken},
    {"GET", "/installer/", true, "installer", &Service::Impl::Installer},
};

std::optional<json> ParseBody(const std::string& body) {
  // The last argument turns exceptions off, so bad JSON yields a discarded value. Valid JSON that
  // is no object, such as [1] or 5, is refused as well.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Callers name the organisation through their token; a record may leave fullName.orgId empty
// (the controller's records do), and only an organisation that differs from the token's is
// refused.
bool SameOrg(const std::string& token_org, const json& full_name) {
  std::string named = Str(full_name, "orgId");
  return named.empty() || named == token_org;
}

}  // namespace

void Service::Impl::AddRoutes() {
  for (const Route& route : kRoutes) {
    std::string endpoint = route.endpoint;
    endpoints.insert(endpoint);
    // The server belongs to the Impl and holds these handlers, so a strong pointer in them would
    // form a cycle and neither would be freed. weak_from_this needs an Impl already owned by a
    // shared_ptr, as in Service::Start. The locked pointer keeps the Impl alive for the whole
    // request.
    net::Handler handler = [weak = weak_from_this(), endpoint, fn = route.handler](const net::ServerRequest& req,
                                                                                   net::Responder responder) {
      auto self = weak.lock();
      if (!self) return;
      std::optional<std::string> body_override;
      // True means the request was answered or is being held, so the handler must neither run nor
      // send.
      if (self->Intercept(endpoint, req, responder, &body_override)) return;
      net::ServerResponse r = ((*self).*fn)(req);
      // The handler has done its work by now. A fault with only a body on create-cluster still
      // stores the record and keeps the handler's status; just the body differs.
      if (body_override) r.body = *body_override;
      responder.Send(std::move(r));
      // The handler has released mu by now, which Announce needs because it takes mu itself.
      // Listeners run after the reply was sent.
      self->Announce();
    };
    if (route.prefix) {
      server->HandlePrefix(route.method, route.path, std::move(handler));
    } else {
      server->Handle(route.method, route.path, std::move(handler));
    }
  }
}

// Records the request, then applies the fault queued for the endpoint, if there is one. Latency
// comes first and combines with the rest; after it hang, reset and status are tried in that order
// and the first one set wins. A fault with 200 ms and status 503 waits and then answers 503, while
// one with latency alone waits and lets the handler run.
bool Service::Impl::Intercept(const std::string& endpoint, const net::ServerRequest& req, net::Responder& responder,
                              std::optional<std::string>* body_override) {
  std::optional<Fault> fault;
  {
    base::MutexLock l(&mu);
    SeenRequest seen{endpoint, req.method, req.target, {}, req.body, Clock::now()};
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      // Names are stored in lower case, so lookups need not know how the client wrote them; if two
      // differ only in case, the later value stays. The cast matters because tolower is undefined
      // for negative char values.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[lower] = v;
    }
    requests.push_back(std::move(seen));
    fault = faults.Take(endpoint);
  }
  if (!fault) return false;
  // mu was released above, so other requests carry on during the wait.
  if (fault->latency.count() > 0) std::this_thread::sleep_for(fault->latency);
  if (fault->hang) {
    // No answer is sent. The responder goes to faults, on which Service::Stop calls Release at the
    // end.
    base::MutexLock l(&mu);
    faults.Hold(responder);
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
    // Replaces only the text; the other fields of the error reply stay.
    if (fault->body) r.body = *fault->body;
    responder.Send(std::move(r));
    return true;
  }
  *body_override = fault->body;
  return false;
}

// ---- identity ----

net::ServerResponse Service::Impl::ProviderToken(const net::ServerRequest& req) {
  // The route is registered for any method, so the refusal has to come from here.
  if (req.method != "POST") return ErrorReply(405, "method not allowed");
  auto form = net::ParseQuery(req.body);
  if (!form.ok()) return JsonReply(400, json{{"error", "invalid_request"}});
  base::MutexLock l(&mu);
  auto token = identity.GrantProviderToken(form->Get("grant_type"), form->Get("refresh_token"));
  if (!token) return JsonReply(401, json{{"error", "invalid_grant"}});
  return JsonReply(200, json{{"access_token", *token}, {"expires_in", identity.TokenLifetime().count()},
                             {"token_type", "bearer"}});
}

net::ServerResponse Service::Impl::OrgToken(const net::ServerRequest& req) {
  if (req.method != "POST") return ErrorReply(405, "method not allowed");
  auto form = net::ParseQuery(req.body);
  if (!form.ok()) return JsonReply(400, json{{"error", "invalid_request"}});
  std::string org = req.Header("x-zandor-ambrel-tenant-context");
  // identity is shared between requests, so mu covers the grant and the reading of the token
  // lifetime; the parsing above needs no lock.
  base::MutexLock l(&mu);
  auto token = identity.GrantOrgToken(form->Get("grant_type"), form->Get("assertion"), org);
  if (!token) return JsonReply(401, json{{"error", "invalid_grant"}});
  return JsonReply(200, json{{"access_token", *token}, {"expires_in", identity.TokenLifetime().count()},
                             {"token_type", "bearer"}});
}

net::ServerResponse Service::Impl::AgentToken(const net::ServerRequest& req) {
  auto body = ParseBody(req.body);
  if (!body) return ErrorReply(400, "body must be a JSON object");
  std::string org_id = Str(*body, "org_id"), ns = Str(*body, "supervisor_namespace"), name = Str(*body, "cluster_name");
  if (org_id.empty() || ns.empty() || name.empty()) return ErrorReply(400, "org_id, supervisor_namespace and cluster_name are required");
  base::MutexLock l(&mu);
  auto org = identity.OrgOf(req.Header("Authorization"));
  // The body must name exactly the organisation of the bearer token. An empty one was refused
  // above, so the leniency of SameOrg has no place here.
  if (!org || *org != org_id) return ErrorReply(401, "unauthorized");
  return JsonReply(200, json{{"token", identity.IssueAgentToken(org_id, ns, name)}});
}

// ---- clusters ----

net::ServerResponse Service::Impl::CreateCluster(const net::ServerRequest& req) {
  auto body = ParseBody(req.body);
  // On a mutable json, operator[] adds a null for a missing key, so a body without "cluster" also
  // fails the is_object test and gets 400.
  if (!body || !(*body)["cluster"].is_object()) return ErrorReply(400, "body must hold a cluster");
  json cluster = (*body)["cluster"];
  const json& fn = cluster["fullName"];
  std::string name = Str(fn, "name");
  if (name.empty() || Str(cluster["spec"], "projectId").empty()) {
    return ErrorReply(400, "fullName.name and spec.projectId are required");
  }
  base::MutexLock l(&mu);
  auto org = identity.OrgOf(req.Header("Authorization"));
  if (!org || !SameOrg(*org, fn)) return ErrorReply(401, "unauthorized");
  // Must precede the Contains test, or a record whose detach delay has passed would still cause a
  // 409.
  records.Purge();
  std::string key = Key(*org, Str(fn, "supervisorNamespace"), name);
  if (records.Contains(key)) return ErrorReply(409, "cluster already exists");
  // Provision builds the link's key from this field. If it stayed empty, that key would differ
  // from the one used in Put and the expired link would never be cleared from the record.
  cluster["fullName"]["orgId"] = *org;
  records.Provision(cluster, HostValue());
  records.Put(key, Record{cluster, std::nullopt});
  return JsonReply(200, json{{"cluster", cluster}});
}

net::ServerResponse Service::Impl::ClusterByName(const net::ServerRequest& req) {
  // Cuts off the route prefix and unescapes the rest, so ".../clusters/a%20b" names the cluster "a
  // b".
  auto name = net::PathUnescape(req.path.substr(std::string_view("/kelmar/v1alpha1/clusters/").size()));
  if (!name.ok() || name->empty()) return ErrorReply(404, "not found");
  auto q = req.QueryParams();
  base::MutexLock l(&mu);
  auto org = identity.OrgOf(req.Header("Authorization"));
  // The query must match the token's organisation exactly; here an empty name is not let through
  // as SameOrg would.
  if (!org || *org != q["fullName.orgId"]) return ErrorReply(401, "unauthorized");
  records.Purge();
  std::string key = Key(*org, q["fullName.supervisorNamespace"], *name);
  // Points into the table and is valid only until the record is erased, so the forced delete below
  // doesn't touch it after Erase.
  Record* rec = records.Find(key);
  if (rec == nullptr) return ErrorReply(404, "cluster not found");
  if (req.method == "GET") return JsonReply(200, json{{"cluster", rec->cluster}});
  if (req.method != "DELETE") return ErrorReply(405, "method not allowed");
  // A forced delete removes the record at once. Otherwise it stays readable as DETACHING until its
  // delay passes or its agent finishes.
  if (q["force"] == "true") {
    records.Erase(key);
    return JsonReply(200, json{{"message", "deleted"}});
  }
  records.BeginDetach(*rec);
  return JsonReply(200, json{{"message", "detaching"}});
}

net::ServerResponse Service::Impl::Reattach(const net::ServerRequest& req) {
  auto name = net::PathUnescape(req.path.substr(std::string_view("/kelmar/v1alpha1/clusters:reattach/").size()));
  auto body = ParseBody(req.body);
  if (!name.ok() || !body) return ErrorReply(400, "body must hold a cluster");
  const json& fn = (*body)["fullName"];
  if (Str(fn, "name") != *name) return ErrorReply(400, "name in path and body differ");
  base::MutexLock l(&mu);
  auto org = identity.OrgOf(req.Header("Authorization"));
  if (!org || !SameOrg(*org, fn)) return ErrorReply(401, "unauthorized");
  records.Purge();
  std::string key = Key(*org, Str(fn, "supervisorNamespace"), *name);
  Record* rec = records.Find(key);
  if (rec == nullptr) return ErrorReply(404, "cluster not found");
  // Works on a copy, since Put replaces the entry that rec points to. The new Record has no
  // removal time and no running agent, so a delete under way is cancelled. The uid is new too, and
  // calls that still use the old one find nothing.
  json cluster = rec->cluster;
  cluster.erase("status");
  records.Provision(cluster, HostValue());
  records.Put(key, Record{cluster, std::nullopt});
  return JsonReply(200, json{{"cluster", cluster}});
}

net::ServerResponse Service::Impl::Features(const net::ServerRequest& req) {
  base::MutexLock l(&mu);
  auto org = identity.OrgOf(req.Header("Authorization"));
  if (!org) return ErrorReply(401, "unauthorized");
  // Starts as an array so that an organisation without features gets [] and not null.
  json list = json::array();
  for (const auto& [n, v] : records.Features(*org)) list.push_back(json{{"fullName", {{"name", n}}}, {"spec", {{"value", v}}}});
  return JsonReply(200, json{{"features", list}});
}

net::ServerResponse Service::Impl::Installer(const net::ServerRequest& req) {
  std::string rest = req.path.substr(std::string_view("/installer/").size());
  // Takes the id up to the first slash: "ab12/manifest.yaml" gives "ab12". Without a slash, find
  // returns npos and the whole rest is the id.
  std::string id = rest.substr(0, rest.find('/'));
  base::MutexLock l(&mu);
  auto manifest = records.Manifest(id);
  if (!manifest) return ErrorReply(404, "installer link expired");
  net::ServerResponse r;
  r.content_type = "application/x-yaml";
  r.body = std::move(*manifest);
  return r;
}

}  // namespace simservice
