// The inside of one simulated service (Service::Impl), shared by the files that implement it by
// seam: service.cc (listeners, start and stop, the admin endpoint's mount), routes.cc (the route
// table of the identity and REST endpoints, and what every route does first: record the request,
// apply a fault), control.cc and agent_side.cc (the two faces of Service). The state itself lives in rooms of
// its own (records.h, identity.h, faults.h); one lock, `mu`, guards all of it.
//
// Private to the service: include only from sim/service/*.cc.
#ifndef SIM_SERVICE_IMPL_H_
#define SIM_SERVICE_IMPL_H_

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/net/certs.h"
#include "platform/net/server.h"
#include "sim/service/faults.h"
#include "sim/service/identity.h"
#include "sim/service/proxy.h"
#include "sim/service/records.h"
#include "sim/service/service.h"
#include "sim/service/wire.h"

namespace simservice {

// Thread safety: the members above mu are set by Start before it serves and then only read; the
// rest is guarded by mu. The record listener, event source and fault sink run outside mu.
struct Service::Impl : std::enable_shared_from_this<Service::Impl> {
  Impl(const Options& o, std::string refresh_token, std::string admin)
      : options(o), admin_token(std::move(admin)),
        identity(std::move(refresh_token), o.token_lifetime),
        records(o.detach_delay, o.link_lifetime) {}

  // ---- constant once Start serves ----
  const Options options;
  const std::string admin_token;
  net::CertKey ca;
  net::CertKey server_cert;
  std::unique_ptr<net::Server> server;
  std::unique_ptr<SniProxy> front;  // the public port: routes by ALPN
  std::unique_ptr<SniProxy> proxy;  // the in-cluster reverse proxy stand-in
  std::set<std::string> endpoints;  // the names faults may name; filled by AddRoutes

  // ---- guarded by mu ----
  mutable base::Mutex mu;
  Identity identity ABSL_GUARDED_BY(mu);
  RecordTable records ABSL_GUARDED_BY(mu);
  FaultTable faults ABSL_GUARDED_BY(mu);
  std::vector<SeenRequest> requests ABSL_GUARDED_BY(mu);
  std::string h2_backend ABSL_GUARDED_BY(mu);
  std::function<std::vector<RecordedEvent>()> event_source ABSL_GUARDED_BY(mu);
  std::function<void(bool, int)> ingest_fault_sink ABSL_GUARDED_BY(mu);

  // "IP" for port 443, else "IP:PORT".
  std::string HostValue() const {
    uint16_t port = front ? front->Port() : options.port;
    return port == 443 ? options.ip : options.ip + ":" + std::to_string(port);
  }

  // Tells the record listener about the changes noted so far.
  void Announce() ABSL_LOCKS_EXCLUDED(mu);

  // ---- routes (routes.cc) ----
  // Registers every REST and identity route on `server`, each under its fault endpoint name.
  void AddRoutes();
  // Records the request and applies a fault. Returns true when the fault answered (or hung).
  bool Intercept(const std::string& endpoint, const net::ServerRequest& req, net::Responder& responder,
                 std::optional<std::string>* body_override) ABSL_LOCKS_EXCLUDED(mu);
  net::ServerResponse CreateCluster(const net::ServerRequest& req) ABSL_LOCKS_EXCLUDED(mu);
  // GET and DELETE of "/kelmar/v1alpha1/clusters/NAME".
  net::ServerResponse ClusterByName(const net::ServerRequest& req) ABSL_LOCKS_EXCLUDED(mu);
  net::ServerResponse Reattach(const net::ServerRequest& req) ABSL_LOCKS_EXCLUDED(mu);
  net::ServerResponse Features(const net::ServerRequest& req) ABSL_LOCKS_EXCLUDED(mu);
  net::ServerResponse AgentToken(const net::ServerRequest& req) ABSL_LOCKS_EXCLUDED(mu);
  net::ServerResponse Installer(const net::ServerRequest& req) ABSL_LOCKS_EXCLUDED(mu);
  net::ServerResponse ProviderToken(const net::ServerRequest& req) ABSL_LOCKS_EXCLUDED(mu);
  net::ServerResponse OrgToken(const net::ServerRequest& req) ABSL_LOCKS_EXCLUDED(mu);
};

}  // namespace simservice

#endif  // SIM_SERVICE_IMPL_H_
