// Cost of logging: a disabled debug call, and info lines of increasing richness, encoded in full
// and handed to a writer that discards them (the encoding is what the caller pays for; the
// write(2) to standard error is measured separately against /dev/null).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "platform/log/logger.h"

namespace {

using namespace std::chrono_literals;

logging::Logger Discarding(bool sampling = false) {
  logging::Options options;
  options.sampling = sampling;
  options.writer = [](std::string_view line) { benchmark::DoNotOptimize(line.data()); };
  return logging::Logger(logging::NewJsonCore(options));
}

void BM_DisabledDebug(benchmark::State& state) {
  logging::Logger log = Discarding().WithName("cluster-controller");
  for (auto _ : state) log.V(1).Info("debug detail", "cluster", "c1", "attempt", 3);
}
BENCHMARK(BM_DisabledDebug);

void BM_InfoFivePairs(benchmark::State& state) {
  logging::Logger log = Discarding().WithName("cluster-controller");
  base::NamespacedName cluster{"ns-17", "cluster-42"};
  for (auto _ : state) {
    log.Info("attach cluster", "cluster", cluster, "orgID", "org-1234", "apiVersion", "v1beta2", "requeueAfter", 30s,
             "ready", true);
  }
}
BENCHMARK(BM_InfoFivePairs);

void BM_InfoFivePairsWithLoggerValues(benchmark::State& state) {
  logging::Logger log = Discarding().WithName("cluster-controller").WithValues("component", "cluster-reconciler",
                                                                                "reconcileID", "7f1c");
  for (auto _ : state) {
    log.Info("attach cluster", "cluster", "cluster-42", "orgID", "org-1234", "apiVersion", "v1beta2", "phase",
             "PENDING", "attempt", 4);
  }
}
BENCHMARK(BM_InfoFivePairsWithLoggerValues);

void BM_InfoSampledAway(benchmark::State& state) {
  // A hot message past its first 100 in a second: dropped by the sampler before encoding.
  logging::Logger log = Discarding(/*sampling=*/true);
  for (int i = 0; i < 200; ++i) log.Info("hot path");
  for (auto _ : state) log.Info("hot path", "k", 1);
}
BENCHMARK(BM_InfoSampledAway);

void BM_InfoToDevNull(benchmark::State& state) {
  int fd = open("/dev/null", O_WRONLY);
  logging::Options options;
  options.sampling = false;
  options.writer = [fd](std::string_view line) { benchmark::DoNotOptimize(write(fd, line.data(), line.size())); };
  logging::Logger log(logging::NewJsonCore(options));
  for (auto _ : state) {
    log.Info("attach cluster", "cluster", "cluster-42", "orgID", "org-1234", "apiVersion", "v1beta2", "phase",
             "PENDING", "attempt", 4);
  }
  close(fd);
}
BENCHMARK(BM_InfoToDevNull);

void BM_InfoParallel(benchmark::State& state) {
  static logging::Logger log = Discarding();
  for (auto _ : state) log.Info("attach cluster", "cluster", "cluster-42", "attempt", 4);
}
BENCHMARK(BM_InfoParallel)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
