/*
 * Receives event streams over gRPC, keeps each message as serialized bytes, and connects that
 * record to the service. PutEvents checks the token, takes a snapshot of the callback and the
 * fault, then appends each message to the shared log before passing it on. StartIngestBehind
 * installs the callback, makes the server the HTTP/2 backend, and gives the service closures over
 * the log. Those closures share ownership of the log and so work after the server is gone, while
 * the callbacks held by the server refer to the service, which must outlive it.
 */
#include "sim/service/ingest.h"

#include <grpcpp/grpcpp.h>

#include <mutex>

#include "agent/v1alpha1/ingest/ingest.grpc.pb.h"
#include "platform/base/status.h"
#include "platform/net/encoding.h"
#include "sim/service/service.h"
#include "platform/base/mutex.h"

namespace simservice {

namespace ingestpb = ::kelmar::agent::v1alpha1::ingest;

// The events received and the fault to apply. Shared with the service's admin endpoint, which
// may outlive the server.
struct EventLog {
  mutable base::Mutex mu;
  std::vector<IngestEvent> events ABSL_GUARDED_BY(mu);
  IngestFault fault ABSL_GUARDED_BY(mu);
};

struct IngestServer::Impl : ingestpb::Ingest::Service {
  std::function<bool(const std::string&)> valid_token;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  mutable base::Mutex mu;
  std::function<void(const IngestEvent&)> on_event ABSL_GUARDED_BY(mu);  // told of every event recorded
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  grpc::Status PutEvents(grpc::ServerContext* context, grpc::ServerReader<ingestpb::PutEventsRequest>* reader,
                         ingestpb::PutEventsResponse*) override {
    std::string token;
    auto md = context->client_metadata();
    auto it = md.find("authorization");
    if (it != md.end()) {
      // Metadata values are not null-terminated, so the copy takes an explicit size.
      std::string v(it->second.data(), it->second.size());
      if (v.rfind("Bearer ", 0) == 0) token = v.substr(7);
    }
    // The token is checked once, before any fault applies: a caller with a bad token gets
    // UNAUTHENTICATED even while a fault is set. One that becomes invalid during the stream does
    // not end it.
    if (token.empty() || !valid_token(token)) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid agent token");
    }
    // Both are copied under their own locks and used after release, so a stream keeps the fault
    // and callback it started with, and changes reach only later calls.
    IngestFault f;
    std::function<void(const IngestEvent&)> told;
    {
      base::MutexLock l(&mu);
      told = on_event;
    }
    {
      base::MutexLock l(&log->mu);
      f = log->fault;
    }
    // Code 0 is gRPC's OK and stands for no fault here; another code ends the call before a
    // message is read.
    if (f.code != 0) return grpc::Status(static_cast<grpc::StatusCode>(f.code), "injected fault");
    ingestpb::PutEventsRequest req;
    while (reader->Read(&req)) {
      IngestEvent event{token, req.SerializeAsString()};
      {
        base::MutexLock l(&log->mu);
        log->events.push_back(event);
      }
      // Called with neither lock held, so the callback may take locks of its own or read the log,
      // which already contains this event.
      if (told) told(event);
      if (f.close_stream) return grpc::Status::OK;
    }
    return grpc::Status::OK;
  }
};

IngestServer::IngestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IngestServer::~IngestServer() { Stop(); }

absl::StatusOr<std::unique_ptr<IngestServer>> IngestServer::Start(const std::string& ip, uint16_t port,
                                                                  const net::CertKey& cert, const std::string& ca_pem,
                                                                  std::function<bool(const std::string&)> valid_token) {
  auto impl = std::make_unique<Impl>();
  // Set before the server starts, because calls can arrive as soon as it listens and PutEvents
  // reads this without a lock.
  impl->valid_token = std::move(valid_token);
  grpc::SslServerCredentialsOptions opts;
  // The private key comes first, then the chain with the server's own certificate ahead of the
  // CA's.
  opts.pem_key_cert_pairs.push_back({cert.key_pem, cert.cert_pem + ca_pem});
  grpc::ServerBuilder builder;
  // gRPC writes the bound port to impl->port, which is how a request for port 0 learns its real
  // number; it stays 0 when binding fails.
  builder.AddListeningPort(ip + ":" + std::to_string(port), grpc::SslServerCredentials(opts), &impl->port);
  // The builder keeps a bare pointer, so Impl must live as long as the server it owns.
  builder.RegisterService(impl.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0) return base::Errorf("ingest server could not listen on {}:{}", ip, port);
  return std::unique_ptr<IngestServer>(new IngestServer(std::move(impl)));
}

uint16_t IngestServer::Port() const { return static_cast<uint16_t>(impl_->port); }

std::vector<IngestEvent> IngestServer::Events() const {
  base::MutexLock l(&impl_->log->mu);
  return impl_->log->events;
}

void IngestServer::SetFault(IngestFault fault) {
  base::MutexLock l(&impl_->log->mu);
  impl_->log->fault = fault;
}

void IngestServer::Stop() {
  if (impl_ && impl_->server) {
    // Calls still running after 200 ms are cancelled, so an open stream cannot hold up the stop
    // for long. The reset makes a second Stop, such as the destructor's, do nothing.
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    impl_->server.reset();
  }
}

nlohmann::json DecodeEvent(const std::string& serialized) {
  nlohmann::json out;
  ingestpb::PutEventsRequest req;
  if (!req.ParseFromString(serialized)) {
    out["error"] = "not a PutEventsRequest";
  } else {
    const auto& e = req.event();
    out["clusterId"] = e.cluster_id();
    out["clusterUid"] = e.cluster_uid();
    out["resourceType"] = {{"group", e.resource_type().group()},
                           {"version", e.resource_type().version()},
                           {"resource", e.resource_type().resource()}};
    // The number is given beside the name because a value the schema does not know has an empty
    // name.
    out["eventType"] = {{"name", ingestpb::EventType_Name(e.event_type())}, {"number", static_cast<int>(e.event_type())}};
    // Parsing without exceptions yields a discarded value for malformed JSON; the text is then
    // kept as a plain string.
    nlohmann::json object = nlohmann::json::parse(e.object_json(), nullptr, false);
    out["objectJson"] = object.is_discarded() ? nlohmann::json(e.object_json()) : object;
  }
  out["raw"] = net::Base64Encode(serialized);
  return out;
}

absl::StatusOr<std::unique_ptr<IngestServer>> StartIngestBehind(Service& service) {
  ASSIGN_OR_RETURN(auto server, IngestServer::Start(service.Ip(), 0, service.ServerCert(), service.CA().cert_pem,
                                                    [&service](const std::string& t) { return service.ValidAgentToken(t); }));
  {
    // The server is already listening, so the callback is set under the lock PutEvents takes to
    // copy it. This comes before SetH2Backend, so calls routed by the service find it in place.
    base::MutexLock l(&server->impl_->mu);
    // The service reads what its agents report (phases of the records they speak for).
    server->impl_->on_event = [&service](const IngestEvent& e) {
      service.NoteIngestEvent(RecordedEvent{e.token, DecodeEvent(e.serialized)});
    };
  }
  service.SetH2Backend(service.Ip() + ":" + std::to_string(server->Port()));
  service.SetEventSource([log = server->impl_->log] {
    std::vector<RecordedEvent> out;
    base::MutexLock l(&log->mu);
    for (const auto& e : log->events) out.push_back(RecordedEvent{e.token, DecodeEvent(e.serialized)});
    return out;
  });
  service.SetIngestFaultSink([log = server->impl_->log](bool close_stream, int code) {
    base::MutexLock l(&log->mu);
    log->fault = IngestFault{close_stream, code};
  });
  return server;
}

}  // namespace simservice
