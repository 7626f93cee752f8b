// The admin endpoint: the control face (ServiceControl) over HTTP at "/_sim/OP" on the service's
// own listener, for callers presenting the admin token (header "X-Sim-Admin-Token"):
//   GET  /_sim/records, /_sim/requests (each with "atMs": arrival, Unix milliseconds),
//        /_sim/record-phases (how many records in each phase)
//   GET  /_sim/proxy       {"connections", "bytes"} the proxy listener forwarded
//   POST /_sim/features    {"org": "o1", "features": [{"name": "...", "value": "..."}]}
//   POST /_sim/phase       {"org", "namespace", "name", "phase"}
//   POST /_sim/disconnect  {"org", "namespace", "name", "heartbeatAgeSeconds"}
//   POST /_sim/expire-links
//   POST /_sim/faults      {"endpoint", "status", "latencyMs", "hang", "reset", "body", "times"}; DELETE clears
//   GET  /_sim/events      the ingest events received, oldest first (see RecordedEvent)
//   POST /_sim/ingest-faults {"closeStream": bool, "code": gRPC code 1..16}; DELETE clears
//   POST /_sim/revoke-tokens
//   POST /_sim/agent       {"org", "namespace", "name", "unresponsive": bool, "delayMs": int}
//                          (absent fields keep their value; the reply is the resulting settings)
// Every body is a JSON object (or empty); errors are the service's {"code", "message"}: 401
// without the admin token, 400 for a body or field it refuses, 404 for an unknown operation.
//
// Thread safety: as the control face it drives.
#ifndef SIM_SERVICE_ADMIN_H_
#define SIM_SERVICE_ADMIN_H_

#include <string>

#include "platform/net/server.h"
#include "sim/service/control.h"

namespace simservice {

net::ServerResponse AdminRequest(ServiceControl& svc, const std::string& admin_token, const net::ServerRequest& req);

}  // namespace simservice

#endif  // SIM_SERVICE_ADMIN_H_
