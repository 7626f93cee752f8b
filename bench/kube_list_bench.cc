// Kubernetes client benchmark, side by side in one run:
//   1. list 10,000 Secrets of 5 KB from the emulator: our client (the kube_list tool, process
//      start included) against `kubectl get secrets -A -o json > /dev/null`; wall time and peak
//      resident memory of each process, and the size of the list as JSON;
//   2. the same list in-process (no process start);
//   3. the cost of building a client from a kubeconfig document (a workload cluster's Secret).
//
//   kube_list_bench [--secrets N] [--runs R]
// Prints a Markdown table. kube_list must sit next to this binary.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_util.h"
#include "platform/base/context.h"
#include "platform/base/status.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/kube/rest.h"
#include "platform/net/encoding.h"

using benchutil::Clock;
using benchutil::Median;
using benchutil::Run;
using benchutil::RunResult;

int main(int argc, char** argv) {
  int secrets = 10000, runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--secrets") secrets = std::stoi(argv[i + 1]);
    if (a == "--runs") runs = std::stoi(argv[i + 1]);
  }
  namespace fs = std::filesystem;
  std::string self_dir = fs::canonical("/proc/self/exe").parent_path().string();
  // The emulator in its own process, as an API server would be.
  benchutil::SimProcess sim(AA_ATTACH_SIM, "kube-bench", {"--capi-version", "none"});
  const std::string& dir = sim.dir();
  std::string kubeconfig = dir + "/supervisor.kubeconfig";
  auto cfg = kube::RestConfigFromKubeconfigFile(kubeconfig);
  if (!cfg.ok()) {
    std::fprintf(stderr, "emulator: %s\n", std::string(base::Message(cfg.status())).c_str());
    return 1;
  }
  auto client = kube::Client::New(*cfg);
  auto dyn = kube::DynamicClient::New(*cfg);
  if (!client.ok() || !dyn.ok()) return 1;
  auto ctx = base::Context::Background();

  const int kNamespaces = 10;
  for (int n = 0; n < kNamespaces; ++n) {
    kube::Object ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "ns-" + std::to_string(n)}}}};
    (void)client->Create(ctx, &ns);
  }
  // 5 KB of data per Secret (base64 on the wire, as the API carries Secret data).
  std::string payload = net::Base64Encode(std::string(5 * 1024, 'x'));
  std::vector<std::thread> seeders;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    seeders.emplace_back([&, t] {
      for (int i = t; i < secrets; i += 4) {
        kube::Object s = {{"apiVersion", "v1"},
                          {"kind", "Secret"},
                          {"metadata", {{"name", "secret-" + std::to_string(i)},
                                        {"namespace", "ns-" + std::to_string(i % kNamespaces)},
                                        {"labels", {{"app", "bench"}}}}},
                          {"type", "Opaque"},
                          {"data", {{"payload", payload}}}};
        auto st = client->Create(ctx, &s);
        if (!st.ok() && failures++ == 0) std::fprintf(stderr, "create: %s\n", std::string(base::Message(st)).c_str());
      }
    });
  }
  for (auto& t : seeders) t.join();
  if (failures > 0) {
    std::fprintf(stderr, "seeding: %d creates failed\n", failures.load());
    return 1;
  }
  size_t json_bytes = 0, items = 0;
  std::vector<double> inproc;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    auto list = dyn->Resource({"", "v1", "secrets"}).List(ctx);
    inproc.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!list.ok()) {
      std::fprintf(stderr, "list: %s\n", std::string(base::Message(list.status())).c_str());
      return 1;
    }
    items = kube::ListItems(*list).size();
    json_bytes = list->dump().size();
  }

  // The same reply read as bytes only: what the server and the connection cost without decoding.
  std::vector<double> raw;
  for (int r = 0; r < runs; ++r) {
    auto start = Clock::now();
    auto resp = client->rest()->Stream(ctx, {.path = "/api/v1/secrets", .verb = "list", .resource = "secrets"});
    if (!resp.ok()) return 1;
    auto body = (*resp)->ReadAll(size_t{1} << 30);
    (*resp)->Close();
    if (!body.ok()) return 1;
    raw.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }

  std::vector<double> ours_t, kubectl_t;
  long ours_rss = 0, kubectl_rss = 0;
  for (int r = 0; r < runs; ++r) {
    RunResult o = Run({self_dir + "/kube_list", "--kubeconfig", kubeconfig, "--resource", "secrets"});
    RunResult k = Run({"kubectl", "--kubeconfig", kubeconfig, "get", "secrets", "-A", "-o", "json"});
    if (o.status != 0 || k.status != 0) {
      std::fprintf(stderr, "a run failed: kube_list status %d, kubectl status %d\n", o.status, k.status);
      return 1;
    }
    ours_t.push_back(o.seconds);
    kubectl_t.push_back(k.seconds);
    ours_rss = std::max(ours_rss, o.max_rss_kb);
    kubectl_rss = std::max(kubectl_rss, k.max_rss_kb);
  }

  // Building a client from a kubeconfig document (what every workload-cluster call does).
  std::ifstream doc_in(kubeconfig);
  std::string doc((std::istreambuf_iterator<char>(doc_in)), {});
  const int kBuilds = 20000;
  (void)kube::Client::New(*kube::RestConfigFromKubeconfigBytes(doc));  // first build makes the transport
  auto start = Clock::now();
  for (int i = 0; i < kBuilds; ++i) {
    auto c = kube::RestConfigFromKubeconfigBytes(doc);
    auto client = kube::Client::New(*c);
    if (!client.ok()) return 1;
  }
  double build_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kBuilds;
  start = Clock::now();
  for (int i = 0; i < kBuilds; ++i) (void)kube::RestConfigFromKubeconfigBytes(doc);
  double parse_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kBuilds;

  double mib = json_bytes / (1024.0 * 1024.0);
  std::printf("list of %zu Secrets, %.1f MiB of JSON, median of %d runs\n\n", items, mib, runs);
  std::printf("| measure | our client (kube_list) | kubectl get -A -o json | ratio |\n|---|---|---|---|\n");
  std::printf("| wall time, process start included | %.3f s | %.3f s | %.1fx faster |\n", Median(ours_t),
              Median(kubectl_t), Median(kubectl_t) / Median(ours_t));
  std::printf("| peak resident memory | %.1f MiB (%.2fx the JSON) | %.1f MiB (%.2fx the JSON) | |\n", ours_rss / 1024.0,
              ours_rss / 1024.0 / mib, kubectl_rss / 1024.0, kubectl_rss / 1024.0 / mib);
  std::printf("| in-process list (no process start) | %.3f s | | |\n", Median(inproc));
  std::printf("| of which the reply's bytes alone (server, TLS, no decoding) | %.3f s | | |\n", Median(raw));
  start = Clock::now();
  const int kFresh = 2000;
  for (int i = 0; i < kFresh; ++i) {  // documents never seen before: the YAML is parsed
    auto c = kube::RestConfigFromKubeconfigBytes(doc + "# " + std::to_string(i) + "\n");
    if (!c.ok() || !kube::Client::New(*c).ok()) return 1;
  }
  double fresh_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kFresh;
  std::printf("\n| building a client from a kubeconfig document (%zu bytes) | time |\n|---|---|\n", doc.size());
  std::printf("| a document seen for the first time (YAML parse + build, transport cached) | %.1f us |\n", fresh_us);
  std::printf("| the same document again (parse cached + build client) | %.1f us |\n", build_us);
  std::printf("| the same document again, settings only | %.1f us |\n", parse_us);
  return 0;
}
