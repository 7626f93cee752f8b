// Client of the management service's cluster API: register, read, delete and re-attach a
// cluster record. Every call carries the organisation's access token (bare, no scheme word) and
// the caller's context, which bounds it in time.
//
// Thread safety: stateless beyond the shared context; safe for concurrent use.
#ifndef PKG_CLIENTS_CLUSTERSERVICE_CLIENT_H_
#define PKG_CLIENTS_CLUSTERSERVICE_CLIENT_H_

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "absl/status/statusor.h"
#include "pkg/autoattachctx/autoattachctx.h"
#include "pkg/clients/clusterservice/model.h"
#include "pkg/domainmetrics/domainmetrics.h"
#include "platform/base/context.h"

namespace clusterservice {

class ClusterServiceClient {
 public:
  virtual ~ClusterServiceClient() = default;
  // A null cluster pointer fails with "invalid payload"; nullopt: the reply had no "cluster".
  virtual absl::StatusOr<std::optional<Cluster>> CreateCluster(const base::Context& ctx, const Cluster* cluster,
                                                               const std::string& org_id) = 0;
  // Service refusals come back unchanged (NotFound: the record is gone).
  virtual absl::StatusOr<nlohmann::json> DeleteCluster(const base::Context& ctx, const std::string& name,
                                                       const std::string& supervisor_namespace, bool force,
                                                       const std::string& org_id) = 0;
  virtual absl::StatusOr<std::optional<Cluster>> GetCluster(const base::Context& ctx, const std::string& name,
                                                            const std::string& supervisor_namespace,
                                                            const std::string& org_id) = 0;
  virtual absl::StatusOr<std::optional<Cluster>> Reattach(const base::Context& ctx, const Cluster* cluster,
                                                          const std::string& org_id) = 0;
};

// `records`, when given, is told the phase and health of every record a reply shows, and that a
// record is gone when the service says so (a NotFound, a forced delete).
std::unique_ptr<ClusterServiceClient> NewClusterServiceClient(std::shared_ptr<autoattachctx::AutoAttachCtx> ctx,
                                                              std::shared_ptr<domainmetrics::RecordTracker> records = nullptr);

}  // namespace clusterservice

#endif  // PKG_CLIENTS_CLUSTERSERVICE_CLIENT_H_
