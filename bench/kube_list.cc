// kube_list: lists one resource with our client and prints what it got, the way
// `kubectl get <resource> -A -o json > /dev/null` is used in the benchmark next to it.
//
//   kube_list --kubeconfig FILE [--group G] [--version V] --resource R [--namespace NS] [--limit N]
//
// Prints "items=<n> bytes=<size of the list as JSON>" so the driver can check both did the same work.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/context.h"
#include "platform/base/status.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"

int main(int argc, char** argv) {
  std::string kubeconfig, group, version = "v1", resource, ns;
  int64_t limit = 0;
  bool dump_size = false;
  for (int i = 1; i + 1 < argc || (i < argc && std::strcmp(argv[i], "--size") == 0); ++i) {
    std::string a = argv[i];
    if (a == "--size") {
      dump_size = true;
      continue;
    }
    std::string v = argv[++i];
    if (a == "--kubeconfig") kubeconfig = v;
    else if (a == "--group") group = v;
    else if (a == "--version") version = v;
    else if (a == "--resource") resource = v;
    else if (a == "--namespace") ns = v;
    else if (a == "--limit") limit = std::stoll(v);
  }
  if (kubeconfig.empty() || resource.empty()) {
    std::fprintf(stderr, "usage: kube_list --kubeconfig FILE --resource R [--group G] [--version V] [--namespace NS]\n");
    return 2;
  }
  auto cfg = kube::RestConfigFromKubeconfigFile(kubeconfig);
  if (!cfg.ok()) {
    std::fprintf(stderr, "%s\n", std::string(base::Message(cfg.status())).c_str());
    return 1;
  }
  auto client = kube::DynamicClient::New(*cfg);
  if (!client.ok()) {
    std::fprintf(stderr, "%s\n", std::string(base::Message(client.status())).c_str());
    return 1;
  }
  auto list = client->Resource({group, version, resource}, ns).List(base::Context::Background(), {.limit = limit});
  if (!list.ok()) {
    std::fprintf(stderr, "%s\n", std::string(base::Message(list.status())).c_str());
    return 1;
  }
  size_t bytes = dump_size ? list->dump().size() : 0;
  std::printf("items=%zu bytes=%zu\n", kube::ListItems(*list).size(), bytes);
  return 0;
}
