// Faults injected on the service's endpoints: the table of faults by endpoint name, the requests
// a hang holds, and the admin surface's reading of a fault (POST /_sim/faults).
//
// Thread safety: FaultTable has none of its own; the service's lock guards it
// (Service::Impl::faults). ParseFault is a pure function.
#ifndef SIM_SERVICE_FAULTS_H_
#define SIM_SERVICE_FAULTS_H_

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "platform/net/server.h"
#include "sim/service/control.h"
#include "sim/service/wire.h"

namespace simservice {

class FaultTable {
 public:
  void Set(const std::string& endpoint, Fault fault) { faults_[endpoint] = std::move(fault); }
  // The fault that applies to the next request of `endpoint`, counted against its `times`.
  std::optional<Fault> Take(const std::string& endpoint);
  // Keeps the responder of a hung request (unanswered until Release).
  void Hold(net::Responder responder) { hung_.push_back(std::move(responder)); }
  // Lets go of the hung requests: their connections end without a reply.
  void Release() { hung_.clear(); }
  void Clear() {
    faults_.clear();
    Release();
  }

 private:
  std::map<std::string, Fault> faults_;
  std::vector<net::Responder> hung_;
};

// A fault as POST /_sim/faults gives it ({"endpoint", "status", "latencyMs", "hang", "reset",
// "body", "times"}), checked whole: a field the simulator does not know, or one of the wrong type,
// would otherwise leave a test running against no fault at all. `endpoints` are the names known.
absl::StatusOr<Fault> ParseFault(const json& body, const std::set<std::string>& endpoints);

}  // namespace simservice

#endif  // SIM_SERVICE_FAULTS_H_
