/*
 * Fills the service part of a status report from the management service's records.
 * ReadServiceRecords first builds a service context from the ConfigMap and the Secret, and a
 * failure there ends the whole read before a row is touched. After that, worker threads claim
 * eligible rows through a shared counter, and a failed read stays in its own row as shortened
 * text. The workers share the client, the fleet and the report without a lock.
 */
#include "internal/plugin/service_view.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "internal/controllers/config/config.h"
#include "pkg/autoattachctx/context.h"
#include "pkg/clients/clusterservice/client.h"
#include "platform/base/status.h"
#include "platform/kube/client.h"

namespace plugin {
namespace {

// A record read that never answers must not hold the command.
constexpr std::chrono::seconds kRecordTimeout{15};

absl::StatusOr<std::shared_ptr<autoattachctx::AutoAttachContext>> ServiceContext(const base::Context& ctx,
                                                                                 const kube::RestConfig& config,
                                                                                 const Fleet& fleet,
                                                                                 const std::string& controllerNamespace) {
  if (!fleet.configMap) return base::Error("the controller's ConfigMap does not exist");
  ASSIGN_OR_RETURN(std::string host, configcontroller::HostnameFromConfigMap(*fleet.configMap));
  ASSIGN_OR_RETURN(kube::Client client, kube::Client::New(config));
  nlohmann::json secret = {{"apiVersion", "v1"}, {"kind", "Secret"}};
  RETURN_IF_ERROR(base::Wrap(client.Get(ctx, {controllerNamespace, configcontroller::kSecretName}, &secret),
                             "read the controller's Secret"));
  ASSIGN_OR_RETURN(auto ca, configcontroller::SecretBytes(secret, "caCert"));
  if (!ca) return base::Error("missing caCert");
  ASSIGN_OR_RETURN(auto refresh, configcontroller::SecretBytes(secret, "refreshToken"));
  if (!refresh) return base::Error("missing refreshToken");

  // The service is reached at its host name directly: the in-cluster proxy the controller may go
  // through is an address inside the supervisor, not one the user's machine can dial.
  auto service = std::make_shared<autoattachctx::AutoAttachContext>(config::AutoAttachConfig{}, logging::Logger());
  service->SetHost(host);
  service->SetCACert(*ca);
  service->SetRefreshToken(*refresh);
  return service;
}

ServiceView ReadOne(const base::Context& parent, clusterservice::ClusterServiceClient& records,
                    const ClusterFacts& cluster, const std::string& org) {
  // The limit applies to each record, not to the whole run: with 20 eligible rows and 8 workers,
  // reads that all run to the limit take three rounds, about 45 seconds.
  auto [ctx, cancel] = base::Context::WithTimeout(parent, kRecordTimeout);
  auto record = records.GetCluster(ctx, cluster.name, cluster.namespace_, org);
  cancel();
  if (!record.ok()) {
    if (record.status().code() == absl::StatusCode::kNotFound) return {};  // no record
    return {"", "", ServiceErrorText(base::Message(record.status()))};
  }
  // A record without a status gives the same blank view as a missing record, so neither shows as
  // an error.
  if (!*record || !(*record)->status) return {};
  return {(*record)->status->phase, (*record)->status->health, ""};
}

}  // namespace

std::string ServiceErrorText(std::string_view message) {
  if (message.size() <= kMaxServiceErrorBytes) return std::string(message);
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to a first byte.
  // For a three-byte character at 511 to 513, it moves from 512 to 511 and drops that character
  // whole.
  size_t cut = kMaxServiceErrorBytes;
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  return std::string(message.substr(0, cut)) + "... [truncated, " + std::to_string(message.size()) + " bytes]";
}

absl::Status ReadServiceRecords(const base::Context& ctx, const kube::RestConfig& config, const Fleet& fleet,
                                const ServiceReadOptions& options, StatusReport& report) {
  ASSIGN_OR_RETURN(auto service, ServiceContext(ctx, config, fleet, options.controllerNamespace));
  auto records = clusterservice::NewClusterServiceClient(service);

  // These pointers stay valid because no row is added or removed before the workers are joined.
  std::vector<StatusRow*> eligible;
  for (StatusRow& row : report.rows) {
    if (row.eligibility.eligible) eligible.push_back(&row);
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to one worker only, so no two threads write the same row.
    for (size_t i; (i = next.fetch_add(1)) < eligible.size();) {
      StatusRow& row = *eligible[i];
      // Eligible means the namespace carries its organisation.
      auto ns = fleet.namespaces.find(row.cluster.namespace_);
      const std::string org = ns != fleet.namespaces.end() && ns->second.org ? *ns->second.org : "";
      row.service = ReadOne(ctx, *records, row.cluster, org);
    }
  };
  std::vector<std::thread> workers;
  // The calling thread counts as a worker: parallel 8 with 3 eligible rows starts two threads. A
  // zero or negative setting becomes 1 before the unsigned conversion.
  const size_t n = std::min<size_t>(std::max(options.parallel, 1), eligible.size());
  for (size_t i = 1; i < n; ++i) workers.emplace_back(work);
  work();
  // The workers hold references to this function's locals, so they must end before it returns.
  for (auto& t : workers) t.join();
  return absl::OkStatus();
}

}  // namespace plugin
