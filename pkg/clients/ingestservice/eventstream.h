// One client stream of ingest events over the shared gRPC connection of the auto-attach context,
// authenticated with an agent token. Made open or not at all; after a failed Send the shared
// connection is closed (the context builds a new one) and the stream is useless.
//
// Thread safety: one EventStream is used by one caller at a time.
#ifndef PKG_CLIENTS_INGESTSERVICE_EVENTSTREAM_H_
#define PKG_CLIENTS_INGESTSERVICE_EVENTSTREAM_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "agent/v1alpha1/ingest/ingest.grpc.pb.h"
#include "pkg/autoattachctx/autoattachctx.h"
#include "platform/base/context.h"
#include "platform/log/logger.h"

namespace ingestservice {

namespace ingestpb = ::kelmar::agent::v1alpha1::ingest;

// Makes the Ingest client from a connection; a seam for tests.
class IngestClientFactory {
 public:
  virtual ~IngestClientFactory() = default;
  virtual std::unique_ptr<ingestpb::Ingest::StubInterface> NewIngestClient(
      const std::shared_ptr<autoattachctx::GrpcClientConn>& conn) = 0;
};
std::shared_ptr<IngestClientFactory> DefaultIngestClientFactory();

class EventStream {
 public:
  ~EventStream();
  absl::Status Send(const ingestpb::PutEventsRequest& request);
  // Half-closes and waits for the reply; a failure is only logged.
  void Close();

 private:
  friend absl::StatusOr<std::unique_ptr<EventStream>> NewEventStream(const base::Context&,
                                                                    std::shared_ptr<autoattachctx::AutoAttachCtx>,
                                                                    const logging::Logger&, const void*,
                                                                    const std::string&,
                                                                    std::shared_ptr<IngestClientFactory>);
  EventStream() = default;
  absl::Status streamInit();

  std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx;
  logging::Logger log;
  std::shared_ptr<autoattachctx::GrpcClientConn> grpcConn;
  std::unique_ptr<ingestpb::Ingest::StubInterface> client;
  std::unique_ptr<grpc::ClientContext> callCtx;
  base::CancelRegistration cancelReg;  // after callCtx: deregistered before it goes
  ingestpb::PutEventsResponse response;
  std::unique_ptr<grpc::ClientWriterInterface<ingestpb::PutEventsRequest>> stream;
  base::Context ctx = base::Context::Background();
  std::string token;
  std::shared_ptr<IngestClientFactory> clientFactory;
  bool closed = false;
};

// kube_client is accepted for the callers' convenience and not used. A null factory means the
// default one.
absl::StatusOr<std::unique_ptr<EventStream>> NewEventStream(
    const base::Context& ctx, std::shared_ptr<autoattachctx::AutoAttachCtx> autoAttachCtx,
    const logging::Logger& log, const void* kube_client, const std::string& token,
    std::shared_ptr<IngestClientFactory> factory = nullptr);

}  // namespace ingestservice

#endif  // PKG_CLIENTS_INGESTSERVICE_EVENTSTREAM_H_
