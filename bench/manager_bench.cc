// The figures operators compare for the manager's cache on a large supervisor cluster:
//   - resident memory after the caches synced, against the JSON size of what they hold;
//   - time from process start to all caches synced, against kubectl listing the same;
//   - latency from a watched change to the start of its reconcile (p50, p99).
//
// Usage: manager_bench [--quick] [--sim PATH-TO-attach-sim]
// It starts attach-sim, seeds the fixture (100 namespaces, 1,000 Clusters, 1,000 kubeconfig
// Secrets of ~5 KB, 9,000 other Secrets of ~1 KB, 100 ConfigMaps), then runs itself again as a
// fresh process ("--child") that builds the manager's cache exactly as the manager does.
#include <signal.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "internal/manager/setup.h"
#include "pkg/apis/apis.h"
#include "platform/base/status.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/runtime/cache.h"
#include "platform/runtime/controller.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "RssAnon", "RssFile", ...).
long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon in the match stops a name from matching a longer field that begins with it. For a
    // line like "VmRSS:   1234 kB", stol skips the padding and stops at the unit, giving 1234.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  // A field that is absent reads as 0 and is not reported as an error.
  return 0;
}
long RssKiB() { return StatusKiB("VmRSS"); }
// Resident memory split into what the process wrote (heap, stacks, relocated library data) and
// pages of mapped files (library code), so a change in one is not hidden by the other.
std::string RssSplit() {
  // Threads is a plain count with no unit, but the same parser reads it.
  return fmt::format("anon {} KiB, file {} KiB, threads {}", StatusKiB("RssAnon"), StatusKiB("RssFile"),
                     StatusKiB("Threads"));
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Steady-clock time, not wall time. The child both writes this value into a ConfigMap and
// subtracts it again in its reconciler, so the two readings share one clock.
int64_t MonoNanos() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Creates the fixture one object at a time and ends the process on the first failed create, so a
// returned count means everything exists. The full fixture is 100 + 100 + 2 * 1000 + 9000 = 11200
// objects, the quick one 1120.
int Seed(const kube::Client& c, bool quick) {
  auto ctx = base::Context::Background();
  int namespaces = quick ? 10 : 100, clusters = quick ? 100 : 1000, others = quick ? 900 : 9000;
  // Both lengths are multiples of four and the letters belong to the base64 alphabet, so the
  // strings are valid Secret data as they stand. They decode to 3750 and 750 bytes.
  std::string blob5k(5000, 'k'), blob1k(1000, 'o');
  auto create = [&](json o) {
    absl::Status s = c.Create(ctx, &o);
    if (!s.ok()) {
      std::cerr << "seed: " << s << "\n";
      std::exit(1);
    }
  };
  for (int i = 0; i < namespaces; ++i) {
    create({{"apiVersion", "v1"}, {"kind", "Namespace"},
            {"metadata", {{"name", fmt::format("ns-{}", i)}, {"labels", {{"orgID", "org-1"}, {"projectID", "p-1"}}}}}});
    // The "0" marks a ConfigMap that has not been patched yet; the reconciler in Child takes no
    // latency sample from it.
    create({{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "cm"}, {"namespace", fmt::format("ns-{}", i)}}},
            {"data", {{"t", "0"}}}});
  }
  for (int i = 0; i < clusters; ++i) {
    // Spreads clusters evenly: with 100 namespaces, c-250 and its kubeconfig Secret both land in
    // ns-50.
    std::string ns = fmt::format("ns-{}", i % namespaces);
    create({{"apiVersion", "cluster.x-k8s.io/v1beta2"}, {"kind", "Cluster"},
            {"metadata", {{"name", fmt::format("c-{}", i)}, {"namespace", ns}, {"labels", {{"env", "bench"}}}}},
            {"spec", {{"controlPlaneEndpoint", {{"host", "10.0.0.1"}, {"port", 6443}}}}},
            {"status", {{"conditions", {{{"type", "Available"}, {"status", "True"}, {"reason", "Ready"},
                                          {"lastTransitionTime", "2026-01-01T00:00:00Z"}}}}}}});
    create({{"apiVersion", "v1"}, {"kind", "Secret"},
            {"metadata", {{"name", fmt::format("c-{}-kubeconfig", i)}, {"namespace", ns}}},
            {"data", {{"value", blob5k}}}});
  }
  for (int i = 0; i < others; ++i) {
    create({{"apiVersion", "v1"}, {"kind", "Secret"},
            {"metadata", {{"name", fmt::format("s-{}", i)}, {"namespace", fmt::format("ns-{}", i % namespaces)}}},
            {"data", {{"value", blob1k}}}});
  }
  return namespaces + namespaces + 2 * clusters + others;
}

// The child: a fresh process building the manager's cache.
int Child(const std::string& kubeconfig, int changes) {
  // Runs before the baseline is read and the client is built, so the later allocations happen
  // under the tuned settings. Setting the variable to any value, even an empty one, keeps the
  // default allocator.
  if (!std::getenv("BENCH_DEFAULT_ALLOCATOR")) manager::TuneAllocator();  // as the manager's main does
  auto start = Clock::now();
  long baseline_rss = RssKiB();
  std::cout << fmt::format("child: baseline {}\n", RssSplit());
  auto cfg = kube::RestConfigFromKubeconfigFile(kubeconfig);
  if (!cfg.ok()) return 1;
  (void)apis::AddToScheme(*kube::DefaultScheme());
  auto client = kube::Client::New(*cfg);
  if (!client.ok()) return 1;
  runtime::CacheOptions options;
  options.default_transform = manager::transformStripManagedFields;
  // ns-0 is also the namespace whose ConfigMap is patched below and the one the parent's kubectl
  // lists ConfigMaps from, so the three must change together.
  options.by_object = manager::defaultByObjectCacheOption("ns-0");
  auto cache = std::make_shared<runtime::Cache>(*client, options);
  // The order matters: the controller below picks the ConfigMap informer by its position, index 3.
  const std::vector<kube::GroupVersionKind> kinds = {{"", "v1", "Namespace"}, {"cluster.x-k8s.io", "v1beta2", "Cluster"},
                                                     {"", "v1", "Secret"}, {"", "v1", "ConfigMap"}, {"", "v1", "Service"}};
  auto ctx = base::Context::Background();
  std::vector<std::shared_ptr<runtime::Informer>> informers;
  for (const auto& k : kinds) informers.push_back(*cache->GetInformer(ctx, k));

  // Latency: a controller on ConfigMaps; each change carries its write time.
  std::vector<double> latencies;
  std::mutex mu;
  // Holds references to the local vector and mutex in Child, so the controller thread must be
  // joined before those go out of scope.
  class Recorder : public runtime::Reconciler {
   public:
    Recorder(std::shared_ptr<runtime::Cache> c, std::vector<double>& l, std::mutex& m) : cache_(c), lat_(l), mu_(m) {}
    absl::StatusOr<runtime::Result> Reconcile(const base::Context& ctx, const runtime::Request& r) override {
      // Taken before the cache read, so the sample ends at the start of the reconcile and leaves
      // out the lookup.
      int64_t now = MonoNanos();
      auto o = cache_->Get(ctx, {"", "v1", "ConfigMap"}, r.namespace_, r.name);
      if (o.ok()) {
        int64_t t = std::stoll((**o)["data"].value("t", "0"));
        if (t > 0) {
          std::lock_guard l(mu_);
          // Nanoseconds to milliseconds: a difference of 2,500,000 is stored as 2.5.
          lat_.push_back(static_cast<double>(now - t) / 1e6);
        }
      }
      return runtime::Result::Done();
    }
    std::shared_ptr<runtime::Cache> cache_;
    std::vector<double>& lat_;
    std::mutex& mu_;
  };
  runtime::Controller controller("bench", std::make_shared<Recorder>(cache, latencies, mu), {});
  controller.Watch(runtime::KindSource(informers[3], runtime::EnqueueRequestForObject()));

  auto [run, stop] = base::Context::WithCancel(ctx);
  // Start gets its own thread because this one goes on to wait for the sync. The context is copied
  // into the lambda, and calling stop later cancels it.
  std::thread cache_thread([&, c = run] { cache->Start(c); });
  cache->WaitForCacheSync(run);
  double sync_s = Seconds(Clock::now() - start);
  // Read before the lists are serialized below, since those temporary strings would add to the
  // figure. This value, from before malloc_trim, is the one in the summary line.
  long rss = RssKiB();
  std::cout << fmt::format("child: after sync {}\n", RssSplit());
  struct mallinfo2 mi = mallinfo2();
  std::cout << fmt::format("child: heap in use {} KiB, arena {} KiB, mmapped {} KiB\n", mi.uordblks / 1024,
                           mi.arena / 1024, mi.hblkhd / 1024);
  malloc_trim(0);
  std::cout << fmt::format("child: rss after malloc_trim {} KiB\n", RssKiB());
  size_t bytes = 0, objects = 0;
  for (auto& i : informers) {
    for (auto& o : i->List()) {
      bytes += o->dump().size();
      ++objects;
    }
  }
  // The controller starts only after the sync and memory figures are taken, so its work does not
  // affect them. The pause lets the reconciles of existing objects pass before the timed changes
  // begin.
  std::thread ctrl_thread([&, c = run] { (void)controller.Start(c); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < changes; ++i) {
    json cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "cm"}, {"namespace", "ns-0"}}}};
    // The timestamp is taken just before the patch is sent, so each latency includes the API
    // request as well as the watch delivery and the queue.
    std::string patch = json{{"data", {{"t", std::to_string(MonoNanos())}}}}.dump();
    (void)client->Patch(ctx, &cm, kube::PatchType::kMerge, patch);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  // Gives the last changes time to reach the reconciler before the context is cancelled.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop();
  ctrl_thread.join();
  cache_thread.join();
  // Needs no lock: both threads have been joined, so nothing appends to the vector now.
  std::sort(latencies.begin(), latencies.end());
  // Picks a sample by index without interpolation: with 1000 samples, p99 is index 990 of the
  // sorted list. The clamp keeps the index in range, and the empty check comes first because
  // size() - 1 would wrap around.
  auto pct = [&](double p) { return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, size_t(p * latencies.size()))]; };
  std::cout << fmt::format("child: objects={} cached_json_bytes={} baseline_rss_kib={} rss_kib={} sync_seconds={:.3f} changes={} reconciles={} p50_ms={:.2f} p99_ms={:.2f}\n",
                           objects, bytes, baseline_rss, rss, sync_s, changes, latencies.size(), pct(0.5), pct(0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Flushes after every write, so the lines of this process and of the child it starts appear in
  // the order they were produced.
  std::cout << std::unitbuf;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Checked before anything else, so the re-executed process never starts an emulator or seeds
  // objects.
  if (args.size() >= 3 && args[0] == "--child") return Child(args[1], std::stoi(args[2]));
  bool quick = std::find(args.begin(), args.end(), "--quick") != args.end();
  // Goes up two levels from the binary: build/bench/manager_bench gives build/sim/attach-sim.
  std::string sim = (fs::path(argv[0]).parent_path().parent_path() / "sim" / "attach-sim").string();
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--sim") sim = args[i + 1];
  }
  fs::path dir = fs::temp_directory_path() / fmt::format("manager-bench-{}", getpid());
  fs::create_directories(dir);
  pid_t sim_pid = fork();
  if (sim_pid == 0) {
    execl(sim.c_str(), sim.c_str(), "serve", "--dir", dir.c_str(), "--capi-version", "v1beta2", nullptr);
    // Reached only if execl fails. _exit skips the exit handlers and stream flushing inherited
    // from the parent.
    _exit(127);
  }
  // Polls for the ready file for at most 500 * 20 ms, about 10 seconds.
  for (int i = 0; i < 500 && !fs::exists(dir / "ready"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string kubeconfig = (dir / "supervisor.kubeconfig").string();
  auto cfg = kube::RestConfigFromKubeconfigFile(kubeconfig);
  if (!cfg.ok()) {
    std::cerr << cfg.status() << "\n";
    return 1;
  }
  (void)apis::AddToScheme(*kube::DefaultScheme());
  auto seed_start = Clock::now();
  int seeded = Seed(*kube::Client::New(*cfg), quick);
  std::cout << fmt::format("seeded {} objects in {:.1f} s\n", seeded, Seconds(Clock::now() - seed_start));

  // kubectl listing what the cache holds, right before.
  auto k_start = Clock::now();
  // These lists mirror the five kinds in Child; a kind added there needs an entry here for the
  // comparison to hold.
  for (const char* what : {"namespaces", "clusters.cluster.x-k8s.io -A", "secrets -A", "configmaps -n ns-0",
                           "services -A -l mgmt-proxy.kelmar.pellion.com"}) {
    std::string cmd = fmt::format("kubectl --kubeconfig {} get {} -o json > /dev/null", kubeconfig, what);
    if (std::system(cmd.c_str()) != 0) std::cerr << "kubectl failed: " << what << "\n";
  }
  std::cout << fmt::format("kubectl get of the same lists (5 processes, sequential): {:.3f} s\n", Seconds(Clock::now() - k_start));

  std::string self = fs::read_symlink("/proc/self/exe").string();
  const char* wrap = std::getenv("BENCH_CHILD_WRAPPER");  // e.g. "heaptrack -o /tmp/h"
  std::string cmd = fmt::format("{} {} --child {} {}", wrap ? wrap : "", self, kubeconfig, quick ? 100 : 1000);
  // Blocks until the child ends, so the emulator stays up for the whole measurement.
  int rc = std::system(cmd.c_str());
  kill(sim_pid, SIGTERM);
  // Reaps the emulator before its directory is removed, so it is no longer using the files.
  waitpid(sim_pid, nullptr, 0);
  fs::remove_all(dir);
  // system returns a wait status, not an exit code: a child exiting with 1 typically yields 256,
  // which would be cut to 0 if returned directly.
  return rc == 0 ? 0 : 1;
}
