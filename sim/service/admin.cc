/*
 * Turns an authenticated HTTP request under "/_sim/" into calls on ServiceControl and renders the
 * outcome as JSON. AdminRequest checks the token, cuts the operation out of the path, parses the
 * body and looks for the table row that matches both method and operation; that row's handler
 * receives the service, request and body bundled in a Call. Handlers keep no state of their own.
 * Those that check fields do so before they change the service, so a refused request leaves it as
 * it was, and a JSON exception thrown while a handler reads a field becomes a 400.
 */
#include "sim/service/admin.h"

#include <fmt/format.h>

#include <string_view>

#include "platform/base/status.h"
#include "sim/service/faults.h"
#include "sim/service/wire.h"

namespace simservice {
namespace {

// One admin request: the control face it drives and its body (a JSON object).
struct Call {
  // All three are references, so a Call is valid only while AdminRequest's locals and arguments
  // live; handlers must not keep it.
  ServiceControl& svc;
  const net::ServerRequest& req;
  const json& body;

  // body[k] when it is a string, else "".
  std::string Str(const char* k) const {
    // A value of the wrong type looks the same as a missing one: {"org": 5} reads as "". A handler
    // that has to refuse such input needs its own check, as SetAgent does for "name".
    return body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : "";
  }
  // body[k] when it is an integer, else 0.
  int64_t Num(const char* k) const {
    // A fraction such as 2.5 is not an integer to the JSON library, so it also reads as 0.
    return body.contains(k) && body[k].is_number_integer() ? body[k].get<int64_t>() : 0;
  }
};

net::ServerResponse Ok() { return JsonReply(200, json::object()); }

net::ServerResponse ListRecords(const Call& c) { return JsonReply(200, c.svc.Records()); }

// How many records are in each phase, {"PENDING": 3, "READY": 997}: what a driver polling for a
// fleet to attach needs, without rendering every record (megabytes at 10,000 clusters).
net::ServerResponse CountRecordPhases(const Call& c) { return JsonReply(200, json(c.svc.RecordPhases())); }

net::ServerResponse ProxyCounts(const Call& c) {
  return JsonReply(200, json{{"connections", c.svc.ProxyConnections()}, {"bytes", c.svc.ProxyBytes()}});
}

net::ServerResponse ListEvents(const Call& c) {
  json out = json::array();
  // Events() returns its own vector, which lives as long as the loop, so each event can be moved
  // out instead of copied. The token serves only to look up the organisation and does not reach
  // the reply.
  for (auto& e : c.svc.Events()) {
    auto org = c.svc.AgentTokenOrg(e.token);
    e.event["org"] = org ? json(*org) : json(nullptr);
    out.push_back(std::move(e.event));
  }
  return JsonReply(200, out);
}

net::ServerResponse ListRequests(const Call& c) {
  json out = json::array();
  for (const auto& r : c.svc.Requests()) {
    json h = r.headers;
    // Erasing by this exact key works because SeenRequest keeps header names in lower case. The
    // body is likewise blanked for endpoints with "token" in their name, such as "org-token",
    // whose requests may carry credentials.
    h.erase("authorization");  // tokens stay out of what the admin surface hands around
    out.push_back(json{{"endpoint", r.endpoint}, {"method", r.method}, {"target", r.target}, {"headers", h},
                       {"body", r.endpoint.find("token") != std::string::npos ? "" : r.body},
                       {"atMs", std::chrono::duration_cast<std::chrono::milliseconds>(r.at.time_since_epoch()).count()}});
  }
  return JsonReply(200, out);
}

net::ServerResponse SetFeatures(const Call& c) {
  std::vector<std::pair<std::string, std::string>> fs;
  // Without "features" the list is empty and is still passed on. An entry that is not an object,
  // or whose name or value is not a string, throws here, before SetFeatures is reached.
  for (const auto& f : c.body.value("features", json::array())) fs.emplace_back(f.value("name", ""), f.value("value", ""));
  c.svc.SetFeatures(c.Str("org"), fs);
  return Ok();
}

net::ServerResponse SetPhase(const Call& c) {
  c.svc.SetPhase(c.Str("org"), c.Str("namespace"), c.Str("name"), c.Str("phase"));
  return Ok();
}

net::ServerResponse Disconnect(const Call& c) {
  c.svc.Disconnect(c.Str("org"), c.Str("namespace"), c.Str("name"), std::chrono::seconds(c.Num("heartbeatAgeSeconds")));
  return Ok();
}

net::ServerResponse ExpireLinks(const Call& c) {
  c.svc.ExpireLinks();
  return Ok();
}

// Starts from the current settings and overwrites just the fields present, which is how absent
// fields keep their value. Each refusal returns or throws ahead of SetAgentSettings, so a good
// "unresponsive" next to a bad "delayMs" is not stored either.
net::ServerResponse SetAgent(const Call& c) {
  const json& body = c.body;
  if (c.Str("name").empty()) return ErrorReply(400, "name is required");
  AgentSettings a = c.svc.GetAgentSettings(c.Str("org"), c.Str("namespace"), c.Str("name"));
  if (body.contains("unresponsive")) a.unresponsive = body["unresponsive"].get<bool>();
  if (body.contains("delayMs")) {
    if (body["delayMs"].is_null()) {
      // Null removes the record's own delay, so the world's agent delay applies again; 0 is
      // different, an explicit delay of no time.
      a.delay.reset();
    } else if (!body["delayMs"].is_number_integer() || body["delayMs"].get<int64_t>() < 0) {
      return ErrorReply(400, "delayMs must be a non-negative integer or null");
    } else {
      a.delay = std::chrono::milliseconds(body["delayMs"].get<int64_t>());
    }
  }
  c.svc.SetAgentSettings(c.Str("org"), c.Str("namespace"), c.Str("name"), a);
  return JsonReply(200, json{{"unresponsive", a.unresponsive}, {"delayMs", a.delay ? json(a.delay->count()) : json(nullptr)}});
}

// Shared by setting and clearing: false with code 0 means no fault, which is what ClearIngestFault
// passes.
net::ServerResponse IngestFault(ServiceControl& svc, bool close_stream, int64_t code) {
  if (!svc.SetIngestFault(close_stream, static_cast<int>(code))) return ErrorReply(404, "no ingest side");
  return Ok();
}

// Checked whole: an unknown field, a code out of range or neither field changes nothing.
net::ServerResponse SetIngestFault(const Call& c) {
  const json& body = c.body;
  bool close_stream = false;
  int64_t code = 0;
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
    // 0 is refused because it stands for "no code" in the variable above. {"code": 14} passes and
    // reaches IngestFault as (false, 14); 17 gets a 400.
    if (!body["code"].is_number_integer() || body["code"].get<int64_t>() < 1 || body["code"].get<int64_t>() > 16) {
      return ErrorReply(400, "code must be a gRPC status code from 1 to 16");
    }
    code = body["code"].get<int64_t>();
  }
  // Catches {} and {"closeStream": false}, which would otherwise act as a clear.
  if (!close_stream && code == 0) return ErrorReply(400, "an ingest fault needs closeStream or code");
  return IngestFault(c.svc, close_stream, code);
}

net::ServerResponse ClearIngestFault(const Call& c) { return IngestFault(c.svc, false, 0); }

net::ServerResponse RevokeTokens(const Call& c) {
  c.svc.RevokeTokens();
  return Ok();
}

net::ServerResponse SetFault(const Call& c) {
  // The service's endpoint names go to the parser along with the body; a parse failure returns its
  // message and leaves the faults already set alone.
  auto f = ParseFault(c.body, c.svc.Endpoints());
  if (!f.ok()) return ErrorReply(400, base::Message(f.status()));
  c.svc.SetFault(c.Str("endpoint"), *f);
  return Ok();
}

net::ServerResponse ClearFaults(const Call& c) {
  c.svc.ClearFaults();
  return Ok();
}

struct AdminRoute {
  std::string_view method;
  std::string_view op;  // the path after "/_sim/", exactly
  net::ServerResponse (*handler)(const Call&);
};

// Both columns are compared exactly, so one operation can have a row per method, as "faults" does
// for POST and DELETE. A new operation needs a handler and a row here.
constexpr AdminRoute kAdminRoutes[] = {
    {"GET", "records", ListRecords},
    {"GET", "record-phases", CountRecordPhases},
    {"GET", "proxy", ProxyCounts},
    {"GET", "events", ListEvents},
    {"GET", "requests", ListRequests},
    {"POST", "features", SetFeatures},
    {"POST", "phase", SetPhase},
    {"POST", "disconnect", Disconnect},
    {"POST", "expire-links", ExpireLinks},
    {"POST", "agent", SetAgent},
    {"POST", "ingest-faults", SetIngestFault},
    {"DELETE", "ingest-faults", ClearIngestFault},
    {"POST", "revoke-tokens", RevokeTokens},
    {"POST", "faults", SetFault},
    {"DELETE", "faults", ClearFaults},
};

}  // namespace

net::ServerResponse AdminRequest(ServiceControl& svc, const std::string& admin_token, const net::ServerRequest& req) {
  // Comes first, so a caller without the token learns nothing about which operations exist or
  // whether its body parses.
  if (req.Header("X-Sim-Admin-Token") != admin_token) return ErrorReply(401, "admin token required");
  // The caller must pass only paths that begin with "/_sim/": the first six characters are dropped
  // unchecked, and "/_sim/records" becomes "records".
  std::string op = req.path.substr(std::string_view("/_sim/").size());
  // The final false turns parser exceptions off; malformed text yields a discarded value, tested
  // on the next line. An empty body counts as {}, so operations without fields need none.
  json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return ErrorReply(400, "body must be a JSON object");
  for (const AdminRoute& route : kAdminRoutes) {
    // A known operation with the wrong method matches no row and ends in the 404 below.
    if (route.method != req.method || route.op != op) continue;
    try {
      return route.handler(Call{svc, req, body});
    } catch (const json::exception& e) {
      return ErrorReply(400, e.what());
    }
  }
  return ErrorReply(404, "unknown admin operation");
}

}  // namespace simservice
