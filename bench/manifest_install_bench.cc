// Agent manifest installation, side by side in one run:
//   1. one installation of a realistic agent manifest (11 objects: namespace, three CRDs,
//      service account, cluster role binding, bootstrapper Job, ConfigMap, Secret, Deployment,
//      CronJob) on an emulated workload cluster: the controller's installer (the manifest_install
//      tool, process start included) against `kubectl apply -f` of the same file, each on a
//      cleaned cluster and again over the installed objects;
//   2. the same installation in-process (no process start);
//   3. TLS handshakes at the emulator per 100 GetClusterClient + request cycles on one kubeconfig.
//
//   manifest_install_bench [--runs R]
// Prints Markdown tables. manifest_install must sit next to this binary; kubectl must be on PATH.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/process_util.h"
#include "internal/clusterops/clusterops.h"
#include "internal/clusterops/installer.h"
#include "platform/base/context.h"
#include "platform/base/status.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/kube/errors.h"
#include "platform/net/encoding.h"
#include "pkg/autoattachctx/testing/testctx.h"
#include "sim/world.h"

namespace {

using benchutil::Clock;
using benchutil::Median;
using benchutil::Run;

constexpr char kAgentNamespace[] = "zandor-system-kelmar";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Removes what the manifest creates (namespace deletion takes its contents with it).
bool Clean(const kube::Client& client) {
  base::Context ctx = base::Context::Background();
  std::vector<kube::Object> doomed = {
      {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kAgentNamespace}}}},
      {{"apiVersion", "rbac.authorization.k8s.io/v1"}, {"kind", "ClusterRoleBinding"}, {"metadata", {{"name", "kelmar-agent"}}}},
  };
  for (const char* crd : {"agents", "extensions", "extensionresourceowners"}) {
    doomed.push_back({{"apiVersion", "apiextensions.k8s.io/v1"},
                      {"kind", "CustomResourceDefinition"},
                      {"metadata", {{"name", std::string(crd) + ".clusters.kelmar.pellion.com"}}}});
  }
  for (const auto& obj : doomed) {
    absl::Status err = client.Delete(ctx, obj);
    if (!err.ok() && !kube::IsNotFound(err)) {
      std::fprintf(stderr, "clean: %s\n", std::string(base::Message(err)).c_str());
      return false;
    }
  }
  return true;
}

// The last objects of the manifest are there.
bool Installed(const kube::Client& client) {
  base::Context ctx = base::Context::Background();
  for (auto [api, kind, name] : {std::tuple{"batch/v1", "Job", "orvex-bootstrapper"},
                                 std::tuple{"batch/v1", "CronJob", "kelmar-agent-collector"},
                                 std::tuple{"apps/v1", "Deployment", "kelmar-agent"}}) {
    kube::Object obj = {{"apiVersion", api}, {"kind", kind}};
    if (!client.Get(ctx, {kAgentNamespace, name}, &obj).ok()) return false;
  }
  return true;
}

// Figure 3: an in-process world (its handshake counter is in-process) and the real operations.
int Handshakes() {
  auto world = sim::World::Start(sim::WorldOptions{.workload_clusters = 1});
  if (!world.ok()) return 1;
  auto cfg = kube::RestConfigFromKubeconfigBytes((*world)->SupervisorKubeconfig());
  auto supervisor = kube::Client::New(*cfg);
  if (!supervisor.ok()) return 1;
  base::Context ctx = base::Context::Background();
  kube::Object ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "ns1"}}}};
  kube::Object secret = {{"apiVersion", "v1"},
                         {"kind", "Secret"},
                         {"metadata", {{"name", "c1-kubeconfig"}, {"namespace", "ns1"}}},
                         {"data", {{"value", net::Base64Encode((*world)->WorkloadKubeconfig(0))}}}};
  if (!supervisor->Create(ctx, &ns).ok() || !supervisor->Create(ctx, &secret).ok()) return 1;
  // The service is never reached by GetClusterClient.
  auto service = std::make_shared<simservice::TestCtx>("127.0.0.1:1", "", "");
  auto ops = clusterops::newClusterOperations(service, *supervisor, logging::Logger());
  auto cycle = [&] {
    auto client = ops->GetClusterClient(ctx, "c1", "ns1");
    if (!client.ok()) return false;
    kube::Object def = {{"apiVersion", "v1"}, {"kind", "Namespace"}};
    return client->Get(ctx, {"", "default"}, &def).ok();
  };
  uint64_t start = (*world)->TlsHandshakes();
  if (!cycle()) return 1;
  uint64_t first = (*world)->TlsHandshakes() - start;
  uint64_t before = (*world)->TlsHandshakes();
  auto t0 = Clock::now();
  for (int i = 0; i < 100; ++i) {
    if (!cycle()) return 1;
  }
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / 100;
  uint64_t after = (*world)->TlsHandshakes();
  std::printf("\n| GetClusterClient + one GET, same kubeconfig Secret | result |\n|---|---|\n");
  std::printf("| TLS handshakes at the emulator, first cycle (the workload connection; the supervisor one was open) | %llu |\n",
              static_cast<unsigned long long>(first));
  std::printf("| TLS handshakes at the emulator, next 100 cycles | %llu |\n",
              static_cast<unsigned long long>(after - before));
  std::printf("| time per cycle (Secret read, client build, GET) | %.0f us |\n", us);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") runs = std::stoi(argv[i + 1]);
  }
  namespace fs = std::filesystem;
  const std::string self_dir = fs::canonical("/proc/self/exe").parent_path().string();
  benchutil::SimProcess sim(AA_ATTACH_SIM, "manifest-bench", {"--workload-clusters", "1", "--capi-version", "none"});
  if (!sim.ready()) {
    std::fprintf(stderr, "attach-sim did not start\n");
    return 1;
  }
  const std::string kubeconfig = sim.dir() + "/wc-0.kubeconfig";
  const std::string manifest = AA_AGENT_MANIFEST;
  auto cfg = kube::RestConfigFromKubeconfigFile(kubeconfig);
  if (!cfg.ok()) return 1;
  auto client = kube::Client::New(*cfg);
  if (!client.ok()) return 1;

  const std::vector<std::string> ours_cmd = {self_dir + "/manifest_install", "--kubeconfig", kubeconfig, "--manifest",
                                             manifest};
  const std::vector<std::string> kubectl_cmd = {"kubectl", "--kubeconfig", kubeconfig, "apply", "-f", manifest};
  // A first kubectl run fills its discovery cache, as on any operator's machine.
  if (Run(kubectl_cmd).status != 0 || !Clean(*client)) {
    std::fprintf(stderr, "kubectl apply failed\n");
    return 1;
  }

  std::vector<double> ours_fresh, kubectl_fresh, ours_again, kubectl_again;
  for (int r = 0; r < runs; ++r) {
    for (auto [cmd, fresh, again] : {std::tuple{&ours_cmd, &ours_fresh, &ours_again},
                                     std::tuple{&kubectl_cmd, &kubectl_fresh, &kubectl_again}}) {
      if (!Clean(*client)) return 1;
      benchutil::RunResult first = Run(*cmd);
      benchutil::RunResult second = Run(*cmd);
      if (first.status != 0 || second.status != 0 || !Installed(*client)) {
        std::fprintf(stderr, "%s failed (status %d, %d)\n", (*cmd)[0].c_str(), first.status, second.status);
        return 1;
      }
      fresh->push_back(first.seconds);
      again->push_back(second.seconds);
    }
  }

  // In-process: parse once, install on a cleaned cluster.
  auto scheme = kube::NewScheme({kube::AddCoreV1, kube::AddBatchV1, kube::AddRbacV1, kube::AddPackagingV1alpha1,
                                 kube::AddDataPackagingV1alpha1});
  auto workload = kube::Client::New(*cfg, kube::ClientOptions{*scheme});
  auto installer = clusterops::NewInstaller(ReadFile(manifest), "bench-uid", logging::Logger());
  if (!workload.ok() || !installer.ok()) return 1;
  std::vector<double> inproc;
  for (int r = 0; r < runs; ++r) {
    if (!Clean(*client)) return 1;
    auto t0 = Clock::now();
    if (!base::IsRetry(installer->Install(base::Context::Background(), *workload, true))) return 1;
    inproc.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }

  std::printf("agent manifest of %zu objects, median of %d runs\n\n", installer->objects().size(), runs);
  std::printf("| measure | ours (manifest_install) | kubectl apply -f | ratio |\n|---|---|---|---|\n");
  std::printf("| install on a clean cluster, process start included | %.1f ms | %.1f ms | %.1fx faster |\n",
              Median(ours_fresh) * 1e3, Median(kubectl_fresh) * 1e3, Median(kubectl_fresh) / Median(ours_fresh));
  std::printf("| install over the installed objects, process start included | %.1f ms | %.1f ms | %.1fx faster |\n",
              Median(ours_again) * 1e3, Median(kubectl_again) * 1e3, Median(kubectl_again) / Median(ours_again));
  std::printf("| install on a clean cluster, in-process | %.2f ms | | |\n", Median(inproc));
  return Handshakes();
}
