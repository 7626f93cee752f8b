/*
 * Serves the two probe paths from one net::Server held behind Impl. The constructor only stores
 * the options and the check, so nothing listens before Start. Start parses the address, registers
 * both handlers and then starts the server, keeping it in impl_ only if that succeeded. Stop and
 * Port work on that kept server; without one, Stop does nothing and Port returns 0.
 */
#include "platform/runtime/health_server.h"

#include "platform/base/status.h"
#include "platform/net/server.h"
#include "platform/runtime/bind_address.h"

namespace runtime {

struct HealthProbeServer::Impl {
  HealthProbeOptions options;
  ReadinessCheck ready;
  std::unique_ptr<net::Server> server;
};

HealthProbeServer::HealthProbeServer(HealthProbeOptions options, ReadinessCheck ready)
    : impl_(std::make_unique<Impl>(Impl{std::move(options), std::move(ready), nullptr})) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
HealthProbeServer::~HealthProbeServer() { Stop(); }

absl::Status HealthProbeServer::Start() {
  net::ServerOptions so;
  RETURN_IF_ERROR(ParseBindAddress("health probe", impl_->options.bind_address, &so.host, &so.port));
  // Probes have no body and a short head.
  so.max_header_bytes = 8 * 1024;
  so.max_body_bytes = 1024;
  so.worker_threads = 1;
  so.handshake_timeout = impl_->options.request_timeout;
  so.request_timeout = impl_->options.request_timeout;
  so.idle_timeout = impl_->options.idle_timeout;
  so.max_connections = impl_->options.max_connections;
  auto server = std::make_unique<net::Server>(so);
  auto text = [](int status, std::string body) {
    return net::ServerResponse{status, "text/plain; charset=utf-8", std::move(body), {}};
  };
  server->Handle("GET", "/healthz", [text](const net::ServerRequest&, net::Responder w) { w.Send(text(200, "ok")); });
  // Copied so that the handler owns its check and does not reach into impl_ from a server worker.
  ReadinessCheck ready = impl_->ready;
  server->Handle("GET", "/readyz", [text, ready](const net::ServerRequest&, net::Responder w) {
    // An empty check counts as ready.
    absl::Status s = ready ? ready() : absl::OkStatus();
    w.Send(s.ok() ? text(200, "ok") : text(500, std::string(s.message()) + "\n"));
  });
  RETURN_IF_ERROR(base::Wrap(server->Start(), "failed to start health probe server"));
  impl_->server = std::move(server);
  return absl::OkStatus();
}

void HealthProbeServer::Stop() {
  if (impl_ && impl_->server) impl_->server->Stop();
}

uint16_t HealthProbeServer::Port() const { return impl_->server ? impl_->server->Port() : 0; }

}  // namespace runtime
