/*
 * Pins the exact text a metrics registry exposes for counters, gauges and histograms, and checks
 * that the process collector adds real samples to the same output.
 */
#include "platform/runtime/metrics.h"

#include <gtest/gtest.h>

namespace runtime::metrics {
namespace {

TEST(MetricsTest, TextExposition) {
  Registry r;
  r.Add("b_total", "Things done.", Family::Kind::kCounter, {"controller", "result"})
      .CounterFor({"config", "success"})
      .Inc(2);
  // Registered second but expected first, since families come out sorted by name; the quote in the
  // label value must come out escaped.
  r.Add("a_depth", "Depth.", Family::Kind::kGauge, {"name"}).GaugeFor({"q\"1"}).Set(3);
  auto& h = r.Add("c_seconds", "Latency.", Family::Kind::kHistogram, {}, {0.1, 1});
  // Bucket counts are cumulative: 0.05 falls under 0.1, 0.5 under 1, and 7 only under +Inf, which
  // gives 1, 2, 3.
  h.HistogramFor({}).Observe(0.05);
  h.HistogramFor({}).Observe(0.5);
  h.HistogramFor({}).Observe(7);
  // A family with no samples must leave out even its HELP and TYPE lines.
  r.Add("d_unused", "Never set.", Family::Kind::kCounter, {"x"});
  EXPECT_EQ(r.Expose(),
            "# HELP a_depth Depth.\n# TYPE a_depth gauge\na_depth{name=\"q\\\"1\"} 3\n"
            "# HELP b_total Things done.\n# TYPE b_total counter\nb_total{controller=\"config\",result=\"success\"} 2\n"
            "# HELP c_seconds Latency.\n# TYPE c_seconds histogram\n"
            "c_seconds_bucket{le=\"0.1\"} 1\nc_seconds_bucket{le=\"1\"} 2\nc_seconds_bucket{le=\"+Inf\"} 3\n"
            "c_seconds_sum 7.55\nc_seconds_count 3\n");
}

TEST(MetricsTest, ProcessCollector) {
  Registry r;
  RegisterProcessCollector(r);
  std::string text = r.Expose();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                           "process_start_time_seconds", "process_max_fds", "process_virtual_memory_bytes"}) {
    // The newline before the name matches only a sample line, as HELP and TYPE lines have a space
    // there.
    EXPECT_NE(text.find(std::string("\n") + name + " "), std::string::npos) << name;
  }
  EXPECT_EQ(text.find("process_resident_memory_bytes 0\n"), std::string::npos);
}

}  // namespace
}  // namespace runtime::metrics
