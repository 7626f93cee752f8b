// Structured logging.
//
// A Logger is a cheap value (a shared core plus a name and pre-encoded pairs). The JSON core
// writes one zap-compatible object per line:
//   {"level":"info","time":"2026-03-05T14:03:07Z","logger":"a.b","msg":"...",<logger pairs>,
//    <entry pairs>,"error":"...","stacktrace":"..."}
// The text core writes logfmt-style lines (time="..." level=info msg="..." k=v).
//
// Pairs are alternating keys (strings) and values. Values may be strings, numbers, bools,
// std::chrono durations (seconds as a float), time points, absl::Status (its text),
// base::NamespacedName ({"name","namespace"}), nlohmann::json, vectors of strings; anything else
// can be logged by giving it a `void AppendLogValue(logging::Encoder&, std::string_view key,
// const T&)` overload found by argument-dependent lookup.
//
// A value (an error text and a message included) longer than kMaxLogValueBytes is cut there on a
// character boundary and ends with kLogTruncationMarker and its full length:
//   "value":"aaaa... [truncated, 1048576 bytes]"
// A JSON document or list too long to keep whole is written as such a cut string.
//
// Thread safety: loggers and cores may be used from any number of threads at once.
#ifndef PLATFORM_LOG_LOGGER_H_
#define PLATFORM_LOG_LOGGER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "absl/status/status.h"
#include "platform/base/clock.h"
#include "platform/base/namespaced_name.h"

namespace logging {

inline constexpr size_t kMaxLogValueBytes = 4096;
inline constexpr char kLogTruncationMarker[] = "... [truncated, ";

// zap's levels; logr's V(n) maps to level -n.
enum class Level : int { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2, kDPanic = 3, kPanic = 4, kFatal = 5 };

// Receives the fields of one entry in order. Implemented by each output format.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual void AddString(std::string_view key, std::string_view value) = 0;
  virtual void AddInt(std::string_view key, int64_t value) = 0;
  virtual void AddUint(std::string_view key, uint64_t value) = 0;
  virtual void AddDouble(std::string_view key, double value) = 0;
  virtual void AddBool(std::string_view key, bool value) = 0;
  virtual void AddNull(std::string_view key) = 0;
  virtual void AddTime(std::string_view key, base::TimePoint value) = 0;
  virtual void AddJson(std::string_view key, const nlohmann::json& value) = 0;
  virtual void AddNamespacedName(std::string_view key, const base::NamespacedName& value) = 0;
  virtual void AddStrings(std::string_view key, const std::vector<std::string>& values) = 0;
};

// Where encoded lines go. The default writes to standard error, one write per line.
using Writer = std::function<void(std::string_view line)>;

struct Options {
  Level min_level = Level::kInfo;
  Writer writer;                          // empty: standard error
  std::shared_ptr<base::Clock> clock;     // empty: the real clock
  bool sampling = true;                   // first 100 then every 100th per second, level and message
};

// The shared part of a family of loggers: format, level, sampling and output.
class Core {
 public:
  virtual ~Core() = default;
  virtual bool Enabled(Level level) const = 0;
  // False when the sampler drops this entry.
  virtual bool Sample(Level level, std::string_view msg) = 0;
  // Encodes pairs for WithValues, once, in this core's format.
  virtual std::string EncodePairs(const std::function<void(Encoder&)>& add) const = 0;
  virtual void Write(Level level, std::string_view name, std::string_view msg, std::string_view prebound,
                     const std::function<void(Encoder&)>& add, const absl::Status* error) = 0;
};

std::shared_ptr<Core> NewJsonCore(Options options = {});
std::shared_ptr<Core> NewTextCore(Options options = {});

// ---- value encoding -----------------------------------------------------------------------------

inline void AppendLogValue(Encoder& e, std::string_view k, std::string_view v) { e.AddString(k, v); }
inline void AppendLogValue(Encoder& e, std::string_view k, const char* v) {
  if (v == nullptr) {
    e.AddNull(k);
  } else {
    e.AddString(k, v);
  }
}
inline void AppendLogValue(Encoder& e, std::string_view k, const std::string& v) { e.AddString(k, v); }
inline void AppendLogValue(Encoder& e, std::string_view k, bool v) { e.AddBool(k, v); }
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void AppendLogValue(Encoder& e, std::string_view k, T v) {
  if constexpr (std::is_signed_v<T>) {
    e.AddInt(k, static_cast<int64_t>(v));
  } else {
    e.AddUint(k, static_cast<uint64_t>(v));
  }
}
template <typename T>
  requires std::is_floating_point_v<T>
void AppendLogValue(Encoder& e, std::string_view k, T v) {
  e.AddDouble(k, static_cast<double>(v));
}
template <typename Rep, typename Period>
void AppendLogValue(Encoder& e, std::string_view k, std::chrono::duration<Rep, Period> d) {
  e.AddDouble(k, std::chrono::duration<double>(d).count());
}
inline void AppendLogValue(Encoder& e, std::string_view k, base::TimePoint t) { e.AddTime(k, t); }
void AppendLogValue(Encoder& e, std::string_view k, const absl::Status& s);
void AppendLogValue(Encoder& e, std::string_view k, const base::NamespacedName& n);
void AppendLogValue(Encoder& e, std::string_view k, const nlohmann::json& j);
inline void AppendLogValue(Encoder& e, std::string_view k, const std::vector<std::string>& v) { e.AddStrings(k, v); }

namespace detail {

inline void AddPairs(Encoder&) {}

template <typename V>
void AddPairs(Encoder& e, const V& dangling) {
  // An odd pair count: keep the value rather than lose it, under the key zapr uses.
  AppendLogValue(e, "ignored key", dangling);
}

template <typename K, typename V, typename... Rest>
void AddPairs(Encoder& e, const K& key, const V& value, const Rest&... rest) {
  static_assert(std::is_convertible_v<const K&, std::string_view>, "log keys must be strings");
  AppendLogValue(e, std::string_view(key), value);
  AddPairs(e, rest...);
}

}  // namespace detail

class Logger {
 public:
  // A logger that writes nothing.
  Logger() = default;
  explicit Logger(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // Appends a name element ("parent.child").
  Logger WithName(std::string_view name) const;

  template <typename... KV>
  Logger WithValues(const KV&... kv) const {
    if (!core_) return *this;
    Logger copy = *this;
    copy.prebound_ += core_->EncodePairs([&](Encoder& e) { detail::AddPairs(e, kv...); });
    return copy;
  }

  // A view that logs at level -n: V(0) is info, V(1) and above are debug (dropped at the default
  // level). It borrows this logger: use it in the same expression (log.V(1).Info(...)).
  class Verbose {
   public:
    Verbose(const Logger& logger, Level level) : logger_(logger), level_(level) {}
    bool Enabled() const { return logger_.core_ && logger_.core_->Enabled(level_); }
    template <typename... KV>
    void Info(std::string_view msg, const KV&... kv) const {
      logger_.Log(level_, msg, nullptr, kv...);
    }

   private:
    const Logger& logger_;
    Level level_;
  };
  Verbose V(int verbosity) const { return Verbose(*this, static_cast<Level>(verbosity > 1 ? -1 : -verbosity)); }

  bool Enabled() const { return core_ && core_->Enabled(Level::kInfo); }

  template <typename... KV>
  void Info(std::string_view msg, const KV&... kv) const {
    Log(Level::kInfo, msg, nullptr, kv...);
  }

  // An OK status adds no "error" key.
  template <typename... KV>
  void Error(const absl::Status& error, std::string_view msg, const KV&... kv) const {
    Log(Level::kError, msg, error.ok() ? nullptr : &error, kv...);
  }

  template <typename... KV>
  void Log(Level level, std::string_view msg, const absl::Status* error, const KV&... kv) const {
    if (!core_ || !core_->Enabled(level) || !core_->Sample(level, msg)) return;
    core_->Write(level, name_, msg, prebound_, [&](Encoder& e) { detail::AddPairs(e, kv...); }, error);
  }

  const std::string& name() const { return name_; }

 private:
  std::shared_ptr<Core> core_;
  std::string name_;
  std::string prebound_;
};

// The process-wide logger that the controller framework and every component take theirs from.
// Before SetGlobal it writes JSON lines to standard error.
Logger Global();
void SetGlobal(Logger logger);

// A new text-format logger writing to standard error at level info.
Logger NewTextLogger();

// Formats t in local time as 2006-01-02T15:04:05Z (fraction cut, "Z" a fixed letter).
std::string FormatLogTime(base::TimePoint t);

}  // namespace logging

#endif  // PLATFORM_LOG_LOGGER_H_
