// The simulated ingest service: a gRPC TLS server for the client-streaming PutEvents that checks
// the bearer agent token and records every event, and its place behind the service's front.
//
// Thread safety: all methods are thread-safe.
#ifndef SIM_SERVICE_INGEST_H_
#define SIM_SERVICE_INGEST_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/status/statusor.h"
#include "platform/net/certs.h"

namespace simservice {

struct IngestEvent {
  std::string token;       // the agent token that sent it
  std::string serialized;  // the PutEventsRequest as it came off the wire
};

struct IngestFault {
  bool close_stream = false;  // end the call with OK after the first event
  int code = 0;               // end the call with this gRPC code at once
};

class Service;

class IngestServer {
 public:
  // Listens on ip:port (0: any) with the given certificate; valid_token decides who may send.
  static absl::StatusOr<std::unique_ptr<IngestServer>> Start(const std::string& ip, uint16_t port,
                                                            const net::CertKey& cert, const std::string& ca_pem,
                                                            std::function<bool(const std::string&)> valid_token);
  ~IngestServer();
  uint16_t Port() const;
  std::vector<IngestEvent> Events() const;
  void SetFault(IngestFault fault);
  void Stop();

  struct Impl;

 private:
  friend absl::StatusOr<std::unique_ptr<IngestServer>> StartIngestBehind(Service& service);
  explicit IngestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The JSON form of a recorded PutEventsRequest that the admin endpoint lists (see RecordedEvent
// in control.h); bytes that do not decode give {"error", "raw"}.
nlohmann::json DecodeEvent(const std::string& serialized);

// Starts the ingest server on the service's address with its certificate and agent tokens, and
// routes the service's gRPC (ALPN "h2") connections to it; its events become the service's
// event source (GET /_sim/events).
absl::StatusOr<std::unique_ptr<IngestServer>> StartIngestBehind(Service& service);

}  // namespace simservice

#endif  // SIM_SERVICE_INGEST_H_
