// The service's listeners and life: the REST server (its routes come from routes.cc, the admin
// endpoint from admin.cc), the public front that routes by ALPN, the reverse-proxy stand-in, and
// what Start writes for other processes.
#include "sim/service/service.h"

#include <sys/stat.h>

#include <fstream>
#include <utility>

#include "platform/base/status.h"
#include "sim/service/admin.h"
#include "sim/service/impl.h"

namespace simservice {

// Takes the queued uids under mu but calls the listener without it, so a listener may call Service
// methods that lock mu. Each batch goes to one caller only. A uid can appear twice in it, and may
// belong to a record that has since been erased.
void Service::Impl::Announce() {
  std::pair<std::vector<std::string>, std::function<void(const std::string&)>> changes;
  {
    base::MutexLock l(&mu);
    changes = records.TakeChanges();
  }
  auto& [uids, listener] = changes;
  if (!listener) return;
  for (const auto& uid : uids) listener(uid);
}

Service::Service(std::shared_ptr<Impl> impl, bool owner) : impl_(std::move(impl)), owner_(owner) {}

Service::~Service() {
  // Only the Service that Start returns stops the listeners. The views made for admin requests
  // share the Impl and come and go with each request.
  if (owner_) Stop();
}

// Builds from the inside out, because each outer listener needs the port of the one behind it:
// first the REST server, then the front that forwards to it, then the optional proxy that forwards
// to the front. Routes are added before the server starts.
absl::StatusOr<std::unique_ptr<Service>> Service::Start(const Options& options) {
  auto impl = std::make_shared<Impl>(options, "rt-" + RandomHex(24), "adm-" + RandomHex(24));
  ASSIGN_OR_RETURN(impl->ca, net::GenerateCA("kelmar-sim-ca"));
  ASSIGN_OR_RETURN(impl->server_cert, net::GenerateServerCert(impl->ca, options.ip, {"localhost"}, {options.ip}));

  net::ServerOptions so;
  so.host = options.ip;
  so.port = 0;  // behind the front
  so.worker_threads = 16;
  // The server's own certificate must come first in the chain, followed by the CA that signed it.
  so.tls = net::ServerTls{impl->server_cert.cert_pem + impl->ca.cert_pem, impl->server_cert.key_pem};
  impl->server = std::make_unique<net::Server>(so);
  impl->AddRoutes();
  impl->server->HandlePrefix("", "/_sim/", [weak = std::weak_ptr<Impl>(impl)](const net::ServerRequest& req,
                                                                              net::Responder r) {
    auto self = weak.lock();
    if (!self) return;
    Service view(self, false);
    r.Send(AdminRequest(view, self->admin_token, req));
  });
  RETURN_IF_ERROR(impl->server->Start());
  // The server was given port 0, so its real port is known only after Start.
  std::string rest = options.ip + ":" + std::to_string(impl->server->Port());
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
    // An offer of h2 alone goes to the h2 backend; h2 with http/1.1, or no ALPN at all, goes to
    // the REST server. The backend is read for each connection, so SetH2Backend takes effect after
    // the start as well.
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

// Stops the listeners from the outside in, so no new connections are forwarded to a server that is
// closing. mu is taken only after the server has stopped, since handlers still at work need it to
// finish.
void Service::Stop() {
  if (!impl_ || !impl_->server) return;
  if (impl_->proxy) impl_->proxy->Stop();
  impl_->front->Stop();
  impl_->server->Stop(std::chrono::milliseconds(200));
  base::MutexLock l(&impl_->mu);
  impl_->faults.Release();
}

absl::Status Service::WriteFiles(const std::string& dir) const {
  ::mkdir(dir.c_str(), 0700);
  auto write = [&](const std::string& name, const std::string& data, mode_t mode) -> absl::Status {
    std::string path = dir + "/" + name;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
    // Closing before the test flushes the data, so a full disk is reported as an error too.
    f.close();
    if (!f) return base::Errorf("writing {} failed", path);
    ::chmod(path.c_str(), mode);
    return absl::OkStatus();
  };
  RETURN_IF_ERROR(write("ca.pem", impl_->ca.cert_pem, 0644));
  RETURN_IF_ERROR(write("refresh-token", RefreshToken(), 0600));
  RETURN_IF_ERROR(write("admin-token", impl_->admin_token, 0600));
  // Written last: its presence says the others are complete.
  return write("host", Host(), 0644);
}

std::string Service::Host() const { return impl_->HostValue(); }
// This is the front's port, the one clients use, not that of the REST server behind it.
uint16_t Service::Port() const { return impl_->front->Port(); }
std::string Service::Ip() const { return impl_->options.ip; }
const net::CertKey& Service::CA() const { return impl_->ca; }
const net::CertKey& Service::ServerCert() const { return impl_->server_cert; }
std::string Service::AdminToken() const { return impl_->admin_token; }

std::string Service::RefreshToken() const {
  base::MutexLock l(&impl_->mu);
  return impl_->identity.RefreshToken();
}

// Zero stands for no proxy, as in the two counters below.
uint16_t Service::ProxyPort() const { return impl_->proxy ? impl_->proxy->Port() : 0; }
uint64_t Service::ProxyConnections() const { return impl_->proxy ? impl_->proxy->Connections() : 0; }
uint64_t Service::ProxyBytes() const { return impl_->proxy ? impl_->proxy->Bytes() : 0; }

// ---- the ingest side's wiring ----

void Service::SetH2Backend(const std::string& address) {
  base::MutexLock l(&impl_->mu);
  impl_->h2_backend = address;
}

void Service::SetEventSource(std::function<std::vector<RecordedEvent>()> source) {
  base::MutexLock l(&impl_->mu);
  impl_->event_source = std::move(source);
}

void Service::SetIngestFaultSink(std::function<void(bool, int)> sink) {
  base::MutexLock l(&impl_->mu);
  impl_->ingest_fault_sink = std::move(sink);
}

void Service::NoteIngestEvent(const RecordedEvent& event) {
  const json& e = event.event;
  // An event without a string clusterId can't be tied to a record and is dropped.
  if (!e.is_object() || !e.contains("clusterId") || !e["clusterId"].is_string()) return;
  std::string uid = e["clusterId"].get<std::string>();
  const json& obj = e.value("objectJson", json());
  // Stays 0 unless objectJson.status.status is an integer: {"status":{"status":10}} gives 10,
  // while "10" as a string gives 0. A 0 moves no phase, but a record of the same organisation is
  // still announced as changed.
  int64_t status = 0;
  if (obj.is_object() && obj.contains("status") && obj["status"].is_object() && obj["status"].contains("status") &&
      obj["status"]["status"].is_number_integer()) {
    status = obj["status"]["status"].get<int64_t>();
  }
  {
    base::MutexLock l(&impl_->mu);
    // The organisation comes from the event's token and not from its content; an event whose token
    // yields none is ignored.
    auto org = impl_->identity.AgentTokenOrg(event.token);
    if (!org) return;
    impl_->records.NoteAgentStatus(uid, *org, status);
  }
  // Stands outside the block above because Announce locks mu itself.
  impl_->Announce();
}

}  // namespace simservice
