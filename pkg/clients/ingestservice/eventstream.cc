#include "pkg/clients/ingestservice/eventstream.h"

#include <grpcpp/grpcpp.h>

#include "platform/base/status.h"
#include "platform/net/conn.h"

namespace ingestservice {
namespace {

class defaultIngestClientFactory : public IngestClientFactory {
 public:
  std::unique_ptr<ingestpb::Ingest::StubInterface> NewIngestClient(
      const std::shared_ptr<autoattachctx::GrpcClientConn>& conn) override {
    auto channel = conn->Channel();
    return channel.ok() ? ingestpb::Ingest::NewStub(*channel) : nullptr;
  }
};

}  // namespace

std::shared_ptr<IngestClientFactory> DefaultIngestClientFactory() {
  static auto factory = std::make_shared<defaultIngestClientFactory>();
  return factory;
}

absl::StatusOr<std::unique_ptr<EventStream>> NewEventStream(
    const base::Context& ctx, std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx,
    const logging::Logger& log, const void* /*kube_client*/, const std::string& token,
    std::shared_ptr<IngestClientFactory> factory) {
  std::unique_ptr<EventStream> s(new EventStream());
  s->ctx = ctx;
  s->autoAttachCtx = std::move(autoAttachCtx);
  s->token = token;
  s->log = log.WithValues("sub-component", "event-stream");
  s->clientFactory = factory ? std::move(factory) : DefaultIngestClientFactory();
  RETURN_IF_ERROR(s->streamInit());
  return s;
}

absl::Status EventStream::streamInit() {
  if (!autoAttachCtx) return base::Error("autoAttachCtx is nil");
  auto conn = autoAttachCtx->GetGrpcConnection();
  if (!conn.ok()) {
    log.Error(conn.status(), "init connection");
    return base::WrapAround(conn.status(), "error initializing connection, ", "");
  }
  grpcConn = *conn;
  // Another holder may have closed the shared connection since it was handed out.
  if (auto channel = grpcConn->Channel(); !channel.ok()) {
    return base::WrapAround(channel.status(), "error initializing connection, ", "");
  }
  // gRPC ends the process on a header value it cannot carry: a token holding a control or
  // non-ASCII character (it comes from the service) fails this stream instead. The token itself
  // stays out of the error.
  for (char c : token) {
    if (c < 0x20 || c > 0x7e) {
      return base::Error("error starting streaming client, the agent token holds a character a request header cannot carry");
    }
  }
  // A fresh call context: nothing from the caller's metadata travels, only the bearer token.
  callCtx = std::make_unique<grpc::ClientContext>();
  callCtx->AddMetadata("authorization", "Bearer " + token);
  client = clientFactory->NewIngestClient(grpcConn);
  stream = client ? client->PutEvents(callCtx.get(), &response) : nullptr;
  if (!stream) return base::Error("error starting streaming client, stream could not be opened");
  // Cancelling the caller's context (or its deadline) ends the call.
  cancelReg = ctx.OnCancel([c = callCtx.get()] { c->TryCancel(); });
  return absl::OkStatus();
}

EventStream::~EventStream() {
  if (stream && !closed && callCtx) {
    callCtx->TryCancel();
    stream->Finish();
  }
}

absl::Status EventStream::Send(const ingestpb::PutEventsRequest& request) {
  if (!stream || closed) return base::Error("stream is nil");
  if (stream->Write(request)) return absl::OkStatus();
  // The C++ stream reports only that the call is over; the caller's context tells a cancel from
  // the server having ended the stream.
  absl::Status done = ctx.Err();
  absl::Status err = done.ok() ? net::EofError() : base::StatusError(done.code(), base::Message(done));
  if (grpcConn) (void)grpcConn->Close();
  if (net::IsEof(err)) {
    log.Error(err, "received EOF error while sending event");
  } else if (base::GrpcCode(err) == absl::StatusCode::kCancelled) {
    log.Error(err, "received canceled while sending event");
  } else {
    log.Error(err, "error while sending event");
  }
  return base::WrapAround(err, "error sending event, ", "");
}

void EventStream::Close() {
  if (!stream || closed) return;
  closed = true;
  stream->WritesDone();
  grpc::Status st = stream->Finish();
  if (!st.ok()) {
    log.Error(base::StatusError(static_cast<absl::StatusCode>(st.error_code()), st.error_message()),
              "error from response");
  }
}

}  // namespace ingestservice
