// Captures a logger's JSON lines for tests that check what was logged.
//
// Thread safety: lines may be written from any thread; readers get copies.
#ifndef TEST_UTIL_LOGS_H_
#define TEST_UTIL_LOGS_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/log/logger.h"

namespace testutil {

struct LogCaptureOptions {
  bool text = false;  // the text (logfmt-style) format instead of JSON lines
  logging::Level min_level = logging::Level::kInfo;
};

class LogCapture {
 public:
  explicit LogCapture(LogCaptureOptions options = {}) {
    logging::Options o;
    o.sampling = false;
    o.min_level = options.min_level;
    o.writer = [this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    };
    logger_ = logging::Logger(options.text ? logging::NewTextCore(o) : logging::NewJsonCore(o));
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const logging::Logger& logger() const { return logger_; }

  // Every entry so far, decoded (JSON lines only).
  std::vector<nlohmann::json> Entries() const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& line : lines_) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }
  // The messages so far, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : Entries()) out.push_back(e.is_object() ? e.value("msg", "") : "");
    return out;
  }
  // The entries with this message, in order.
  std::vector<nlohmann::json> With(std::string_view msg) const {
    std::vector<nlohmann::json> out;
    for (auto& e : Entries()) {
      if (e.is_object() && e.value("msg", "") == msg) out.push_back(e);
    }
    return out;
  }
  // The first entry with this message (null when none).
  nlohmann::json Find(std::string_view msg) const {
    for (auto& e : Entries()) {
      if (e.is_object() && e.value("msg", "") == msg) return e;
    }
    return nullptr;
  }
  bool Has(std::string_view msg) const { return !Find(msg).is_null(); }
  // How many lines hold `needle` anywhere (message, keys or values).
  int Count(std::string_view needle) const {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& line : lines_) n += line.find(needle) != std::string::npos;
    return n;
  }
  // Every line so far, as written.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  std::string Text() const {
    std::lock_guard<std::mutex> l(mu_);
    std::string out;
    for (const auto& line : lines_) out += line + "\n";
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }

 private:
  logging::Logger logger_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testutil

#endif  // TEST_UTIL_LOGS_H_
