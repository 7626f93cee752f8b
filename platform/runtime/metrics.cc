/*
 * Holds metric values in memory and renders them as text on request. A Registry maps a name to a
 * Family, a Family maps label values to a series, and a series owns one counter, gauge or
 * histogram that callers update through the returned reference. Expose first runs the collectors,
 * which bring in outside figures through Add, and then walks the families. Locks nest in one
 * direction, registry, then family, then histogram; counters and gauges are atomics, so updating
 * one through a held reference takes no lock.
 */
#include "platform/runtime/metrics.h"
#include "platform/base/mutex.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

namespace runtime::metrics {
namespace {

// A failed exchange reloads current with what another thread stored, so the next round adds v to
// that and no increment is lost. Relaxed order is enough because the number publishes no other
// data.
void AtomicAdd(std::atomic<double>& target, double v) {
  double current = target.load(std::memory_order_relaxed);
  while (!target.compare_exchange_weak(current, current + v, std::memory_order_relaxed)) {
  }
}

// NaN and the infinities need the exposition format's spellings, which to_chars does not produce.
// Finite values get the shortest digits that read back to the same double, so 0.1 prints as 0.1.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, end);
}

// A raw quote or newline would end the value or the sample line early, and a raw backslash would
// read as the start of an escape.
void AppendEscapedLabel(std::string& out, const std::string& v) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// The extra pair carries a histogram's le label: name code with value 200 and le 0.5 gives
// {code="200",le="0.5"}. The extra value is written unescaped, so it must hold no quote, backslash
// or newline.
std::string LabelText(const std::vector<std::string>& names, const Labels& values, const std::string& extra_name = "",
                      const std::string& extra_value = "") {
  if (names.empty() && extra_name.empty()) return "";
  std::string out = "{";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
    out += "=\"";
    // Missing trailing values print as empty strings; surplus values are ignored.
    AppendEscapedLabel(out, i < values.size() ? values[i] : "");
    out += '"';
  }
  if (!extra_name.empty()) {
    if (!names.empty()) out += ',';
    out += extra_name + "=\"" + extra_value + "\"";
  }
  out += '}';
  return out;
}

}  // namespace

void Counter::Inc(double v) { AtomicAdd(value_, v); }
double Counter::Value() const { return value_.load(std::memory_order_relaxed); }
void Gauge::Set(double v) { value_.store(v, std::memory_order_relaxed); }
void Gauge::Add(double v) { AtomicAdd(value_, v); }
double Gauge::Value() const { return value_.load(std::memory_order_relaxed); }

// The additional slot counts observations above the last bound. Bounds must ascend, because
// Observe stops at the first one that fits.
Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), counts_(bounds_.size() + 1, 0) {}

// Bounds are inclusive upper limits: with the default buckets, 0.025 lands in slot 2 and 11 in
// slot 11, the +Inf one. The search can run before locking because bounds_ does not change after
// construction.
void Histogram::Observe(double v) {
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  base::MutexLock lock(&mu_);
  ++counts_[i];
  sum_ += v;
  ++count_;
}

Histogram::Snapshot Histogram::Snap() const {
  base::MutexLock lock(&mu_);
  Snapshot s;
  s.bounds = bounds_;
  // Slots {2, 0, 1} become {2, 2, 3}. Counts and total are copied under one lock, so the last
  // entry equals count.
  uint64_t running = 0;
  for (uint64_t c : counts_) {
    running += c;
    s.cumulative.push_back(running);
  }
  s.sum = sum_;
  s.count = count_;
  return s;
}

// A start of 1, factor 2 and count 4 give 1, 2, 4, 8. A count of zero or less gives an empty list,
// which a histogram Family replaces with the default buckets.
std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(start);
    start *= factor;
  }
  return out;
}

std::vector<double> DefaultBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

Family::Family(std::string name, std::string help, Kind kind, std::vector<std::string> label_names,
               std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      kind_(kind),
      label_names_(std::move(label_names)),
      bounds_(std::move(bounds)) {
  if (kind_ == Kind::kHistogram && bounds_.empty()) bounds_ = DefaultBuckets();
}

// Creates the series on first use. The reference outlives the lock because map nodes do not move;
// it stays valid until ReplaceGauges erases that entry.
Family::Series& Family::SeriesFor(const Labels& values) {
  base::MutexLock lock(&mu_);
  Series& s = series_[values];
  if (!s.counter && !s.gauge && !s.histogram) {
    switch (kind_) {
      case Kind::kCounter: s.counter = std::make_unique<Counter>(); break;
      case Kind::kGauge: s.gauge = std::make_unique<Gauge>(); break;
      case Kind::kHistogram: s.histogram = std::make_unique<Histogram>(bounds_); break;
    }
  }
  return s;
}

// The accessor must match the family's kind: SeriesFor fills only the pointer for that kind, and
// the other two stay null.
Counter& Family::CounterFor(const Labels& values) { return *SeriesFor(values).counter; }
Gauge& Family::GaugeFor(const Labels& values) { return *SeriesFor(values).gauge; }
Histogram& Family::HistogramFor(const Labels& values) { return *SeriesFor(values).histogram; }

// One lock spans the erase and the updates, so AppendText cannot show a half-replaced set. Labels
// that remain keep their Gauge object.
void Family::ReplaceGauges(const std::map<Labels, double>& values) {
  base::MutexLock lock(&mu_);
  std::erase_if(series_, [&](const auto& entry) { return !values.contains(entry.first); });
  for (const auto& [labels, value] : values) {
    Series& s = series_[labels];
    if (!s.gauge) s.gauge = std::make_unique<Gauge>();
    s.gauge->Set(value);
  }
}

void Family::AppendText(std::string& out) const {
  base::MutexLock lock(&mu_);
  // A family without series prints nothing, not even its HELP and TYPE lines.
  if (series_.empty()) return;
  out += "# HELP " + name_ + " " + help_ + "\n";
  out += "# TYPE " + name_ + " ";
  out += kind_ == Kind::kCounter ? "counter" : kind_ == Kind::kGauge ? "gauge" : "histogram";
  out += '\n';
  for (const auto& [labels, series] : series_) {
    if (series.counter) {
      out += name_ + LabelText(label_names_, labels) + " " + FormatValue(series.counter->Value()) + "\n";
    } else if (series.gauge) {
      out += name_ + LabelText(label_names_, labels) + " " + FormatValue(series.gauge->Value()) + "\n";
    } else if (series.histogram) {
      Histogram::Snapshot snap = series.histogram->Snap();
      // Runs one step past the bounds to write the +Inf bucket, which is the last entry of
      // cumulative.
      for (size_t i = 0; i <= snap.bounds.size(); ++i) {
        std::string le = i < snap.bounds.size() ? FormatValue(snap.bounds[i]) : "+Inf";
        out += name_ + "_bucket" + LabelText(label_names_, labels, "le", le) + " " +
               std::to_string(snap.cumulative[i]) + "\n";
      }
      out += name_ + "_sum" + LabelText(label_names_, labels) + " " + FormatValue(snap.sum) + "\n";
      out += name_ + "_count" + LabelText(label_names_, labels) + " " + std::to_string(snap.count) + "\n";
    }
  }
}

Family& Registry::Add(const std::string& name, const std::string& help, Family::Kind kind,
                      std::vector<std::string> label_names, std::vector<double> bounds) {
  base::MutexLock lock(&mu_);
  auto& slot = families_[name];
  // For a name already present, the stored family wins and the new help, kind, labels and bounds
  // are ignored. Owning it by pointer keeps its address fixed for callers that hold the reference.
  if (!slot) slot = std::make_unique<Family>(name, help, kind, std::move(label_names), std::move(bounds));
  return *slot;
}

void Registry::AddCollector(std::function<void(Registry&)> collector) {
  base::MutexLock lock(&mu_);
  collectors_.push_back(std::move(collector));
}

std::string Registry::Expose() {
  // Collectors call Add, which takes mu_ itself, so they are copied out and run with the lock
  // released.
  std::vector<std::function<void(Registry&)>> collectors;
  {
    base::MutexLock lock(&mu_);
    collectors = collectors_;
  }
  for (auto& c : collectors) c(*this);
  std::string out;
  base::MutexLock lock(&mu_);
  for (const auto& [name, family] : families_) family->AppendText(out);
  return out;
}

Registry& Global() {
  // Built once on first use and never deleted, so references to it hold until the process exits.
  static Registry* registry = [] {
    auto* r = new Registry();
    RegisterProcessCollector(*r);
    return r;
  }();
  return *registry;
}

void RegisterProcessCollector(Registry& registry) {
  // Computed once, since the start time is fixed. With the clock at 5000, an uptime of 1000 s puts
  // boot at 4000; 30000 ticks at 100 per second then give 4300.
  static const double start_time = [] {
    std::ifstream stat("/proc/self/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::ifstream uptime_file("/proc/uptime");
    double uptime = 0;
    uptime_file >> uptime;
    // Field 22 (starttime, in clock ticks since boot) follows the command in parentheses.
    size_t close = content.rfind(')');
    // The command may itself contain spaces or parentheses, so parsing starts after the last ')'
    // and the space behind it.
    std::istringstream rest(close == std::string::npos ? "" : content.substr(close + 2));
    std::string field;
    double start_ticks = 0;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
      if (i == 22) start_ticks = std::stod(field);
    }
    double boot = static_cast<double>(time(nullptr)) - uptime;
    return boot + start_ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }();
  registry.AddCollector([](Registry& r) {
    std::ifstream stat("/proc/self/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = content.rfind(')');
    std::istringstream rest(close == std::string::npos ? "" : content.substr(close + 2));
    // Field n sits at index n - 3, so at(14) reads fields[11]; a field that is absent counts as 0.
    std::vector<std::string> fields;
    std::string field;
    while (rest >> field) fields.push_back(field);
    // fields[0] is field 3 (state): utime 14, stime 15, vsize 23, rss 24.
    auto at = [&](int n) { return n - 3 < static_cast<int>(fields.size()) ? std::stod(fields[n - 3]) : 0.0; };
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    // The kernel reports a running total in ticks, so the counter is overwritten at each
    // exposition rather than incremented.
    r.Add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", Family::Kind::kCounter, {})
        .CounterFor({})
        .Set((at(14) + at(15)) / ticks);
    r.Add("process_virtual_memory_bytes", "Virtual memory size in bytes.", Family::Kind::kGauge, {})
        .GaugeFor({})
        .Set(at(23));
    // The kernel gives rss in pages, hence the page size factor; vsize is already in bytes.
    r.Add("process_resident_memory_bytes", "Resident memory size in bytes.", Family::Kind::kGauge, {})
        .GaugeFor({})
        .Set(at(24) * static_cast<double>(sysconf(_SC_PAGESIZE)));
    int fds = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d)) {
        // Skips the "." and ".." entries.
        if (e->d_name[0] != '.') ++fds;
      }
      closedir(d);
      --fds;  // the directory stream itself
    }
    r.Add("process_open_fds", "Number of open file descriptors.", Family::Kind::kGauge, {}).GaugeFor({}).Set(fds);
    // Zeroed first, so a failed getrlimit reports 0. The figure exported is the soft limit.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    r.Add("process_max_fds", "Maximum number of open file descriptors.", Family::Kind::kGauge, {})
        .GaugeFor({})
        .Set(static_cast<double>(lim.rlim_cur));
    r.Add("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
          Family::Kind::kGauge, {})
        .GaugeFor({})
        .Set(start_time);
  });
}

}  // namespace runtime::metrics
