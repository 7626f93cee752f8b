// manifest_install: applies an agent manifest to a cluster with the controller's installer (the
// way the manifest-based attach does for a newly created record), standing next to
// `kubectl apply -f` in the benchmark.
//
//   manifest_install --kubeconfig FILE --manifest FILE [--uid UID]
#include <cstdio>
#include <fstream>
#include <string>

#include "internal/clusterops/installer.h"
#include "platform/base/context.h"
#include "platform/base/status.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/kube/scheme.h"

int main(int argc, char** argv) {
  std::string kubeconfig, manifest_path, uid = "bench-uid";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--kubeconfig") kubeconfig = v;
    else if (a == "--manifest") manifest_path = v;
    else if (a == "--uid") uid = v;
  }
  if (kubeconfig.empty() || manifest_path.empty()) {
    std::fprintf(stderr, "usage: manifest_install --kubeconfig FILE --manifest FILE [--uid UID]\n");
    return 2;
  }
  std::ifstream in(manifest_path);
  std::string manifest((std::istreambuf_iterator<char>(in)), {});
  auto fail = [](const absl::Status& s) {
    std::fprintf(stderr, "%s\n", std::string(base::Message(s)).c_str());
    return 1;
  };
  auto cfg = kube::RestConfigFromKubeconfigFile(kubeconfig);
  if (!cfg.ok()) return fail(cfg.status());
  // The workload client's kinds, as the cluster operations build it.
  auto scheme = kube::NewScheme({kube::AddCoreV1, kube::AddBatchV1, kube::AddRbacV1, kube::AddPackagingV1alpha1,
                                 kube::AddDataPackagingV1alpha1});
  if (!scheme.ok()) return fail(scheme.status());
  auto client = kube::Client::New(*cfg, kube::ClientOptions{*scheme});
  if (!client.ok()) return fail(client.status());
  auto installer = clusterops::NewInstaller(manifest, uid, logging::Logger());
  if (!installer.ok()) return fail(installer.status());
  absl::Status done = installer->Install(base::Context::Background(), *client, true);
  if (!base::IsRetry(done)) return fail(done);
  std::printf("objects=%zu\n", installer->objects().size());
  return 0;
}
