// Asks the management service for the agent token of one workload cluster.
//
// Thread safety: stateless beyond the shared context; safe for concurrent use.
#ifndef PKG_CLIENTS_TOKENSERVICE_TOKENSERVICE_H_
#define PKG_CLIENTS_TOKENSERVICE_TOKENSERVICE_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "pkg/autoattachctx/autoattachctx.h"
#include "platform/base/context.h"

namespace tokenservice {

class TokenServiceClient {
 public:
  virtual ~TokenServiceClient() = default;
  virtual absl::StatusOr<std::string> GetToken(const base::Context& ctx, const std::string& org_id,
                                               const std::string& supervisor_namespace,
                                               const std::string& cluster_name) = 0;
};

std::unique_ptr<TokenServiceClient> NewTokenServiceClient(std::shared_ptr<autoattachctx::AutoAttachCtx> ctx);

}  // namespace tokenservice

#endif  // PKG_CLIENTS_TOKENSERVICE_TOKENSERVICE_H_
