// Metrics in the Prometheus text exposition format (version 0.0.4).
//
// Families are registered once on a Registry and looked up by label values. Names and label
// sets follow the conventions dashboards for Kubernetes controllers expect.
//
// Thread safety: every operation may be called from any thread.
#ifndef PLATFORM_RUNTIME_METRICS_H_
#define PLATFORM_RUNTIME_METRICS_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/mutex.h"

namespace runtime::metrics {

using Labels = std::vector<std::string>;  // label values, in the family's label-name order

class Counter {
 public:
  void Inc(double v = 1);
  // For collectors that mirror a counter kept elsewhere (CPU seconds from /proc).
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  double Value() const;

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v);
  void Add(double v);
  double Value() const;

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);
  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Snap() const;

 private:
  mutable base::Mutex mu_;
  std::vector<double> bounds_;
  std::vector<uint64_t> counts_ ABSL_GUARDED_BY(mu_);  // per bucket (not cumulative), last is +Inf
  double sum_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t count_ ABSL_GUARDED_BY(mu_) = 0;
};

// Exponential buckets: start, start*factor, ... (count of them).
std::vector<double> ExponentialBuckets(double start, double factor, int count);
// The default latency buckets used by client libraries.
std::vector<double> DefaultBuckets();

class Family {
 public:
  enum class Kind { kCounter, kGauge, kHistogram };
  Family(std::string name, std::string help, Kind kind, std::vector<std::string> label_names,
         std::vector<double> bounds = {});

  Counter& CounterFor(const Labels& values);
  Gauge& GaugeFor(const Labels& values);
  Histogram& HistogramFor(const Labels& values);
  // Makes the series of a gauge family exactly `values`: a series not named there is dropped, so
  // a collector can mirror a set that shrinks (the series of an item gone vanishes rather than
  // staying at its last value). References from GaugeFor to dropped series dangle: use it only on
  // a family that one collector alone writes.
  void ReplaceGauges(const std::map<Labels, double>& values);
  void AppendText(std::string& out) const;
  const std::string& name() const { return name_; }

 private:
  struct Series {
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
  };
  Series& SeriesFor(const Labels& values);

  std::string name_;
  std::string help_;
  Kind kind_;
  std::vector<std::string> label_names_;
  std::vector<double> bounds_;
  mutable base::Mutex mu_;
  std::map<Labels, Series> series_ ABSL_GUARDED_BY(mu_);
};

class Registry {
 public:
  // Registers a family, or returns the one already registered under that name.
  Family& Add(const std::string& name, const std::string& help, Family::Kind kind,
              std::vector<std::string> label_names, std::vector<double> bounds = {});
  // Collectors run before each exposition (process figures, for example).
  void AddCollector(std::function<void(Registry&)> collector);
  // The whole registry in the text format, families sorted by name.
  std::string Expose();

 private:
  base::Mutex mu_;
  std::map<std::string, std::unique_ptr<Family>> families_ ABSL_GUARDED_BY(mu_);
  std::vector<std::function<void(Registry&)>> collectors_ ABSL_GUARDED_BY(mu_);
};

// The process-wide registry the framework records into.
Registry& Global();

// Registers the process_* figures (CPU seconds, resident and virtual memory, open and max fds,
// start time) read from /proc at each exposition.
void RegisterProcessCollector(Registry& registry);

}  // namespace runtime::metrics

#endif  // PLATFORM_RUNTIME_METRICS_H_
