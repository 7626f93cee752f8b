// The simulated world: one HTTPS endpoint on 127.0.0.1 serving the supervisor cluster's API at
// "/" and each workload cluster's API under "/clusters/wc-<i>", with a CA, server certificate and
// credentials generated at start.
//
// Thread safety: all methods are thread-safe. Ownership: the World owns its clusters, server and
// timer; Stop() (or the destructor) ends them.
#ifndef SIM_WORLD_H_
#define SIM_WORLD_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "platform/net/certs.h"
#include "sim/cluster.h"
#include "sim/satoken.h"

namespace sim {

struct WorldOptions {
  std::string dir;  // when set: kubeconfig files and "ready" are written here
  int workload_clusters = 0;
  std::string capi_version = "v1beta2";  // v1beta1, v1beta2, both, none
  size_t watch_history = 10000;
  std::chrono::milliseconds bookmark_interval{5000};  // how often watches that allow bookmarks get one
  // When false, Start leaves "ready" out and the owner calls MarkReady once what it runs beside the
  // world (the simulated agents) has started too.
  bool mark_ready = true;
  // The supervisor's authorisation: "AlwaysAllow" or "RBAC" (ClusterOptions::authorization).
  // Workload clusters always allow their admin everything.
  std::string authorization = "AlwaysAllow";
};

class World {
 public:
  static absl::StatusOr<std::unique_ptr<World>> Start(const WorldOptions& options);
  ~World();

  // Kubeconfig YAML (server URL, CA data, credentials). The supervisor's authenticates with a
  // client certificate (user "supervisor-admin", group system:masters); each workload cluster's
  // with a bearer token of its own admin user.
  std::string SupervisorKubeconfig() const;
  std::string WorkloadKubeconfig(int index) const;

  ApiServerCluster& Supervisor();
  ApiServerCluster& Workload(int index);
  int WorkloadCount() const;

  // Adds one more workload cluster; returns its index.
  int AddWorkloadCluster();

  // "https://127.0.0.1:PORT" (the supervisor's server URL).
  std::string BaseUrl() const;
  const net::CertKey& CA() const;
  // TLS handshakes completed by the endpoint so far (every cluster's clients together).
  uint64_t TlsHandshakes() const;

  // A bearer token of the supervisor's service account NS/NAME (authenticates while the account
  // exists). With a directory, `attach-sim token --dir DIR` mints the same from DIR/sa-signing.key.
  std::string ServiceAccountToken(const std::string& ns, const std::string& name) const;

  // Writes DIR/ready (the server URL): everything is served.
  absl::Status MarkReady();

  void Stop();

  struct Impl;

 private:
  explicit World(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim

#endif  // SIM_WORLD_H_
