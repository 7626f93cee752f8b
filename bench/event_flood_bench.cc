// Kubernetes Events for a fleet retried every 30 seconds for one hour: what reaches the API
// server (Event objects, creates, patches) with the recorder's correlation and per-object rate
// limit, against the in-process API server emulator. Time is a fake clock advanced 30 s per pass,
// so the hour takes as long as the writes do.
//
//   event_flood_bench [clusters=1000] [minutes=60]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/kube/config.h"
#include "platform/runtime/event_recorder.h"
#include "sim/world.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// What one run produced. The seconds are real elapsed time from a steady clock, not the simulated
// time.
struct Figures {
  runtime::EventRecorderStats stats;
  size_t objects = 0;
  double seconds = 0;
};

// One pass per 30 s: every cluster records `message(cluster, pass)` as a Warning.
Figures Run(sim::World& world, const kube::Client& client, int clusters, int passes, const std::string& ns,
            const std::function<std::string(int, int)>& message) {
  // Shared with the recorder, so advancing it here moves the time that the recorder sees.
  auto clock = std::make_shared<base::FakeClock>();
  // The queue has room for one event from every cluster plus one, so a whole pass fits even if
  // nothing is drained while it is being recorded.
  runtime::ApiServerEventRecorder rec(client, {.component = "auto-attach-controller", .host = "bench",
                                               .queue_size = static_cast<size_t>(clusters) + 1, .clock = clock});
  rec.Start();
  auto start = std::chrono::steady_clock::now();
  for (int pass = 0; pass < passes; ++pass) {
    for (int i = 0; i < clusters; ++i) {
      // Only a description for the event to refer to; no such Cluster is created on the server.
      // Name and uid stay the same over the passes, so repeats concern the same object.
      json cluster = {{"apiVersion", "cluster.x-k8s.io/v1beta2"},
                      {"kind", "Cluster"},
                      {"metadata",
                       {{"name", "wc-" + std::to_string(i)},
                        {"namespace", ns},
                        {"uid", "uid-" + std::to_string(i)},
                        {"resourceVersion", "1"}}}};
      rec.Event(cluster, runtime::kEventTypeWarning, "FeatureFlagsUnavailable", message(i, pass));
    }
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 600s);
    // Flushed before the clock moves, so the events of a pass are handled at that pass's time and
    // the queue starts the next one drained.
    rec.Flush(ctx);
    clock->Advance(30s);
  }
  Figures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.stats = rec.Stats();
  rec.Stop();
  // Counts what the server really holds in this run's namespace, independently of the recorder's
  // own figures.
  f.objects = world.Supervisor().List("v1", "Event", ns)->size();
  return f;
}

void Print(const char* what, int clusters, int passes, const Figures& f) {
  // Creates and patches are the calls that got through; rate-limited, dropped and failed events
  // are printed apart. With the defaults, offered is 1,000 * 120 = 120,000.
  uint64_t writes = f.stats.created + f.stats.patched;
  std::printf("%-34s offered %7d  Event objects %6zu  API writes %6llu (create %llu, patch %llu)  "
              "rate-limited %llu  dropped %llu  failed %llu  %.1f s\n",
              what, clusters * passes, f.objects, static_cast<unsigned long long>(writes),
              static_cast<unsigned long long>(f.stats.created), static_cast<unsigned long long>(f.stats.patched),
              static_cast<unsigned long long>(f.stats.rate_limited),
              static_cast<unsigned long long>(f.stats.queue_full), static_cast<unsigned long long>(f.stats.failed),
              f.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  int clusters = argc > 1 ? std::atoi(argv[1]) : 1000;
  int minutes = argc > 2 ? std::atoi(argv[2]) : 60;
  // Two passes of 30 s make a minute, so 60 minutes give 120 passes.
  int passes = minutes * 2;
  auto world = sim::World::Start({});
  if (!world.ok()) {
    std::fprintf(stderr, "%s\n", std::string(world.status().message()).c_str());
    return 1;
  }
  auto cfg = kube::RestConfigFromKubeconfigBytes((*world)->SupervisorKubeconfig());
  auto client = kube::Client::New(*cfg);
  // A namespace for each run keeps the events of the first out of the second's object count.
  for (const char* ns : {"same", "varying"}) {
    (void)(*world)->Supervisor().Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
  }
  std::printf("%d clusters, one pass every 30 s for %d minutes (%d passes)\n", clusters, minutes, passes);
  Print("same failure every pass", clusters, passes,
        Run(**world, *client, clusters, passes, "same", [](int, int) { return "service unavailable"; }));
  // The text changes with the pass but not with the cluster, so each cluster never repeats a
  // message. The run has a new recorder and clock, so no correlation state carries over from the
  // first.
  Print("a different message every pass", clusters, passes,
        Run(**world, *client, clusters, passes, "varying",
            [](int, int pass) { return "service unavailable (attempt " + std::to_string(pass) + ")"; }));
  return 0;
}
