#include "platform/log/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/base/status.h"

namespace logging {
namespace {

using namespace std::chrono_literals;

// Captures lines and fixes the time zone so local time is predictable.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  Logger NewLogger(bool sampling = false, Level min = Level::kInfo) {
    Options options;
    options.min_level = min;
    options.sampling = sampling;
    options.clock = clock_;
    options.writer = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    return Logger(NewJsonCore(options));
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(
      base::TimePoint(std::chrono::seconds(1772719387)) + 520ms);  // 2026-03-05T14:03:07.52Z
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LoggerTest, KeyOrderAndValueForms) {
  Logger log = NewLogger().WithName("config-controller-setup").WithValues("component", "cfg", "attempt", 3);
  log.Error(base::Errorf("boom"), "failed to do it", "wait", 30s, "half", 1500ms,
            "cluster", base::NamespacedName{"ns1", "c1"}, "nested", nlohmann::json{{"a", {1, 2}}}, "ok", true,
            "ratio", 0.25, "neg", -7);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "{\"level\":\"error\",\"time\":\"2026-03-05T14:03:07Z\",\"logger\":\"config-controller-setup\","
            "\"msg\":\"failed to do it\",\"component\":\"cfg\",\"attempt\":3,\"wait\":30,\"half\":1.5,"
            "\"cluster\":{\"name\":\"c1\",\"namespace\":\"ns1\"},\"nested\":{\"a\":[1,2]},\"ok\":true,"
            "\"ratio\":0.25,\"neg\":-7,\"error\":\"boom\"}\n");
}

TEST_F(LoggerTest, InfoWithoutNameOrError) {
  Logger log = NewLogger();
  log.Info("Starting the manager");
  log.Error(absl::OkStatus(), "no error key");
  log.V(1).Info("debug is dropped");
  EXPECT_FALSE(log.V(1).Enabled());
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"level\":\"info\",\"time\":\"2026-03-05T14:03:07Z\",\"msg\":\"Starting the manager\"}\n");
  EXPECT_EQ(lines[1], "{\"level\":\"error\",\"time\":\"2026-03-05T14:03:07Z\",\"msg\":\"no error key\"}\n");
}

TEST_F(LoggerTest, HostileValuesStayOneValidLine) {
  Logger log = NewLogger();
  std::string binary("a\0b\x01\xff\xc3\x28\"\\\n\r\t}{", 15);
  log.Info("msg \"with\" quotes\nand newline", "value", binary, "k\"ey", "x", "utf8", "caf\xc3\xa9");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["msg"], "msg \"with\" quotes\nand newline");
  EXPECT_EQ(parsed["value"], std::string("a\0b\x01\xef\xbf\xbd\xef\xbf\xbd(\"\\\n\r\t}{", 19));
  EXPECT_EQ(parsed["k\"ey"], "x");
  EXPECT_EQ(parsed["utf8"], "caf\xc3\xa9");
}

TEST_F(LoggerTest, LongValuesAreCutWithAMarker) {
  const std::string big(1 << 20, 'x');
  // Two-byte characters placed so that the cut falls inside one: it moves back to a whole one.
  const std::string accents = "a" + [] {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += "\xc3\xa9";
    return s;
  }();
  nlohmann::json entries = nlohmann::json::array();
  for (int i = 0; i < 50000; ++i) entries.push_back({{"namespace", "ns-" + std::to_string(i)}});
  Logger log = NewLogger().WithValues("bound", big);
  log.Error(base::Error(big), big, "value", big, "accents", accents, "entries", entries, "names",
            std::vector<std::string>(3000, "name"), "small", nlohmann::json{{"a", 1}});
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 8u * 5000) << "each value bounded";
  auto parsed = nlohmann::json::parse(lines[0]);
  const std::string marked = big.substr(0, kMaxLogValueBytes) + "... [truncated, 1048576 bytes]";
  for (const char* key : {"msg", "bound", "value", "error"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(parsed[key], marked);
  }
  const std::string cut = parsed["accents"];
  EXPECT_EQ(cut, accents.substr(0, kMaxLogValueBytes - 1) + "... [truncated, 6001 bytes]");
  ASSERT_TRUE(parsed["entries"].is_string()) << "a document too long is written as its cut text";
  EXPECT_TRUE(parsed["entries"].get<std::string>().starts_with(R"([{"namespace":"ns-0"},{"namespace":"ns-1"})"));
  EXPECT_NE(parsed["entries"].get<std::string>().find("... [truncated, "), std::string::npos);
  EXPECT_TRUE(parsed["names"].is_string());
  EXPECT_EQ(parsed["small"], (nlohmann::json{{"a", 1}})) << "short documents stay documents";

  // A value of exactly the limit is kept whole; the text format cuts alike.
  std::vector<std::string> text;
  Options options;
  options.writer = [&](std::string_view l) { text.emplace_back(l); };
  Logger(NewTextCore(options)).Info("m", "edge", std::string(kMaxLogValueBytes, 'y'), "long", big);
  ASSERT_EQ(text.size(), 1u);
  EXPECT_NE(text[0].find(" edge=" + std::string(kMaxLogValueBytes, 'y') + " "), std::string::npos);
  EXPECT_NE(text[0].find(" long=\"" + marked + "\""), std::string::npos);
  EXPECT_LT(text[0].size(), 3u * 5000);
}

TEST_F(LoggerTest, TimeIsCutNotRounded) {
  struct Case {
    base::TimePoint t;
    std::string want;
  };
  // 2026-12-31T23:59:59.999 local (UTC here).
  const Case cases[] = {
      {base::TimePoint(std::chrono::seconds(1798761599)) + 999ms, "2026-12-31T23:59:59Z"},
      {base::TimePoint(std::chrono::seconds(1798761600)), "2027-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogTime(c.t), c.want);
  }
  // Local time, not UTC, with a literal Z.
  setenv("TZ", "Etc/GMT-2", 1);  // two hours east of UTC
  tzset();
  EXPECT_EQ(FormatLogTime(base::TimePoint(std::chrono::seconds(1798761599))), "2027-01-01T01:59:59Z");
}

TEST_F(LoggerTest, SamplingPerSecondLevelAndMessage) {
  Logger log = NewLogger(/*sampling=*/true);
  for (int i = 0; i < 350; ++i) log.Info("hot");
  for (int i = 0; i < 5; ++i) log.Info("other");
  for (int i = 0; i < 150; ++i) log.Error(base::Error("x"), "hot");
  auto count = [&](const std::string& level, const std::string& msg) {
    int n = 0;
    for (const auto& l : Lines()) {
      auto j = nlohmann::json::parse(l);
      if (j["level"] == level && j["msg"] == msg) ++n;
    }
    return n;
  };
  EXPECT_EQ(count("info", "hot"), 100 + 2);  // first 100, then the 200th and 300th
  EXPECT_EQ(count("info", "other"), 5);
  EXPECT_EQ(count("error", "hot"), 100);
  // A new second starts a new count.
  clock_->Advance(1001ms);
  for (int i = 0; i < 10; ++i) log.Info("hot");
  EXPECT_EQ(count("info", "hot"), 112);
}

TEST_F(LoggerTest, OddPairsKeepTheDanglingValue) {
  Logger log = NewLogger();
  log.Info("m", "a", 1, "dangling");
  EXPECT_EQ(nlohmann::json::parse(Lines()[0])["ignored key"], "dangling");
}

TEST_F(LoggerTest, TextLogger) {
  std::vector<std::string> lines;
  Options options;
  options.clock = clock_;
  options.writer = [&](std::string_view l) { lines.emplace_back(l); };
  Logger log = Logger(NewTextCore(options)).WithValues("component", "HTTPTunnel");
  log.Info("dialing proxy", "addr", "127.0.0.1:3128", "note", "two words");
  log.Error(base::Error("refused"), "failed");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "time=2026-03-05T14:03:07Z level=info msg=\"dialing proxy\" component=HTTPTunnel addr=127.0.0.1:3128 "
            "note=\"two words\"\n");
  EXPECT_EQ(lines[1], "time=2026-03-05T14:03:07Z level=error msg=failed component=HTTPTunnel error=refused\n");
}

TEST_F(LoggerTest, DefaultLoggerWritesNothing) {
  Logger empty;
  empty.Info("nothing");
  EXPECT_FALSE(empty.Enabled());
}

}  // namespace
}  // namespace logging
