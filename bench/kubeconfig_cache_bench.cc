// Workload kubeconfigs through RestConfigFromKubeconfigBytes as a resync meets them: every
// cluster in turn, each with its own CA, client certificate and key (~4 KB of PEM). Prints the
// time per call on the first pass (a parse) and on the next (the cache), and the heap the cache
// keeps per cluster (malloc's count of bytes in use, before and after).
//   build/bench/kubeconfig_cache_bench [CLUSTERS=10000]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "platform/kube/config.h"
#include "platform/kube/config_cache.h"
#include "platform/kube/testing/pem_bytes.h"

namespace {

// As Cluster API writes them (server with a path prefix, inline CA, client certificate and key).
std::string ClusterDoc(int i) {
  return absl::StrCat("apiVersion: v1\nkind: Config\nclusters:\n- name: wc-", i, "\n  cluster:\n",
                      "    server: https://10.", i / 65536, ".", (i / 256) % 256, ".", i % 256, ":6443\n",
                      "    certificate-authority-data: ", absl::Base64Escape(kubetest::NonRepeatingBytes(1150, 3 * i)), "\n",
                      "contexts:\n- name: wc-", i, "-admin@wc-", i, "\n  context:\n    cluster: wc-", i,
                      "\n    user: wc-", i, "-admin\ncurrent-context: wc-", i, "-admin@wc-", i,
                      "\npreferences: {}\nusers:\n- name: wc-", i, "-admin\n  user:\n",
                      "    client-certificate-data: ", absl::Base64Escape(kubetest::NonRepeatingBytes(1150, 3 * i + 1)), "\n",
                      "    client-key-data: ", absl::Base64Escape(kubetest::NonRepeatingBytes(1700, 3 * i + 2)), "\n");
}

// Bytes in use, small blocks and mmapped large ones (the entry list and index are large).
size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

double Pass(const std::vector<std::string>& docs) {
  auto t0 = std::chrono::steady_clock::now();
  for (const std::string& doc : docs) {
    auto rc = kube::RestConfigFromKubeconfigBytes(doc);
    if (!rc.ok() || rc->key_data.size() != 1700) {
      std::fprintf(stderr, "unexpected settings for a document: %s\n",
                   rc.ok() ? "wrong key" : std::string(rc.status().message()).c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / docs.size();
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::vector<std::string> docs;
  for (int i = 0; i < n; ++i) docs.push_back(ClusterDoc(i));
  malloc_trim(0);
  size_t heap0 = HeapInUse();
  double first = Pass(docs);
  malloc_trim(0);
  size_t heap1 = HeapInUse();
  double second = Pass(docs);
  double third = Pass(docs);
  auto s = kube::SharedKubeconfigCache().stats();
  std::printf("| clusters | first pass, us/call | next passes, us/call | heap kept per cluster | charged per entry |\n");
  std::printf("|---|---|---|---|---|\n");
  std::printf("| %d | %.1f | %.1f, %.1f | %.0f B | %.0f B |\n", n, first, second, third,
              static_cast<double>(heap1 - heap0) / n, static_cast<double>(s.bytes) / s.entries);
  return 0;
}
