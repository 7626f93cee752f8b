#include "platform/log/logger.h"

#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

#include <nlohmann/json.hpp>

#include "platform/base/status.h"
#include "platform/base/mutex.h"

namespace logging {
namespace {

// ---- output ---------------------------------------------------------------------------------------

void WriteToStderr(std::string_view line) {
  // One mutex for the whole process so that lines from different loggers never interleave.
  static base::Mutex* mu = new base::Mutex();
  base::MutexLock lock(mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kDPanic: return "dpanic";
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
  }
  return "info";
}

// ---- JSON escaping ----------------------------------------------------------------------------------

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t need;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    need = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    need = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    need = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + need > s.size()) return 0;
  for (size_t k = 1; k < need; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((need == 2 && cp < 0x80) || (need == 3 && cp < 0x800) || (need == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return need;
}

// Escapes as zap does: quotes, backslashes and control characters escaped; invalid UTF-8 becomes
// U+FFFD, so that no value can end a line or a string early.
void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '\\' && c != '"' && c < 0x80) {
      size_t start = i;
      while (i < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[i]);
        if (d < 0x20 || d == '\\' || d == '"' || d >= 0x80) break;
        ++i;
      }
      out.append(s.data() + start, i - start);
      continue;
    }
    if (c < 0x80) {
      out += '\\';
      switch (c) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\n': out += 'n'; break;
        case '\r': out += 'r'; break;
        case '\t': out += 't'; break;
        default:
          out += "u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  AppendEscaped(out, s);
  out += '"';
}

// A value past kMaxLogValueBytes keeps its start, cut on a character boundary, and says how long
// it was, so that an outside value (a list in a ConfigMap, a reply body in an error) cannot turn
// every pass into a megabyte of log.
void AppendCapped(std::string& out, std::string_view s) {
  if (s.size() <= kMaxLogValueBytes) {
    AppendEscaped(out, s);
    return;
  }
  size_t cut = kMaxLogValueBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  AppendEscaped(out, s.substr(0, cut));
  out += kLogTruncationMarker;
  out += std::to_string(s.size());
  out += " bytes]";
}

void AppendQuotedCapped(std::string& out, std::string_view s) {
  out += '"';
  AppendCapped(out, s);
  out += '"';
}

void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  // Shortest text that reads back to the same value, never in exponent form (Go's 'f', -1).
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  out.append(buf, end);
}

// Invalid UTF-8 inside the document is replaced rather than thrown on.
std::string DumpForLog(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- time -----------------------------------------------------------------------------------------

std::string FormatSeconds(time_t seconds) {
  struct tm local;
  localtime_r(&seconds, &local);
  char buf[32];
  size_t n = strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &local);
  return std::string(buf, n);
}

// Per-thread scratch: the line being built and the current second's text (most entries of a busy
// second share it). Held through a trivially destructible pointer, so that an entry written
// while the process exits (a destructor of a static logging) never touches a buffer that the
// thread's exit has already destroyed: it then builds in temporaries instead.
struct ThreadBuffers {
  std::string line;
  time_t second = -1;
  std::string second_text;
};
thread_local ThreadBuffers* tl_buffers = nullptr;
thread_local bool tl_buffers_gone = false;
struct ThreadBuffersOwner {
  ~ThreadBuffersOwner() {
    delete tl_buffers;
    tl_buffers = nullptr;
    tl_buffers_gone = true;
  }
};
thread_local ThreadBuffersOwner tl_buffers_owner;

// nullptr once this thread's buffers are gone.
ThreadBuffers* Buffers() {
  if (tl_buffers == nullptr && !tl_buffers_gone) {
    (void)&tl_buffers_owner;  // constructed on first use, destroyed at thread exit
    tl_buffers = new ThreadBuffers();
  }
  return tl_buffers;
}

std::string CachedTime(base::TimePoint t) {
  time_t second = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  ThreadBuffers* b = Buffers();
  if (b == nullptr) return FormatSeconds(second);
  if (second != b->second) {
    b->second = second;
    b->second_text = FormatSeconds(second);
  }
  return b->second_text;
}

// ---- sampling -------------------------------------------------------------------------------------

// zap's production sampler: per level, messages hash into 4096 counters reset every second; the
// first 100 entries of a tick are written, then every 100th.
class Sampler {
 public:
  static constexpr int kFirst = 100;
  static constexpr int kThereafter = 100;
  static constexpr size_t kCounters = 4096;
  static constexpr int kLevels = 7;

  bool Check(Level level, std::string_view msg, base::TimePoint now) {
    int li = static_cast<int>(level) + 1;
    if (li < 0 || li >= kLevels) return true;
    uint32_t h = 2166136261u;  // FNV-1a, as zap
    for (unsigned char c : msg) {
      h ^= c;
      h *= 16777619u;
    }
    Counter& slot = counters_.get()[li * kCounters + h % kCounters];
    std::atomic_ref<int64_t> reset_after_ref(slot.reset_after);
    std::atomic_ref<uint64_t> count(slot.count);
    int64_t tick = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    int64_t reset_after = reset_after_ref.load(std::memory_order_relaxed);
    uint64_t n;
    if (tick > reset_after) {
      int64_t next = tick + 1000000000LL;
      if (reset_after_ref.compare_exchange_strong(reset_after, next)) {
        count.store(1);
        n = 1;
      } else {
        n = count.fetch_add(1) + 1;
      }
    } else {
      n = count.fetch_add(1) + 1;
    }
    return n <= kFirst || (n - kFirst) % kThereafter == 0;
  }

 private:
  // Plain integers used through atomic_ref, so that the table can come zeroed from calloc: its
  // 448 KiB are mapped fresh and a page becomes resident only when a message hashes into it
  // (a process logs a few dozen distinct messages, mostly at two levels).
  struct Counter {
    int64_t reset_after;
    uint64_t count;
  };
  static_assert(std::atomic_ref<int64_t>::required_alignment <= alignof(std::max_align_t));
  static_assert(std::atomic_ref<uint64_t>::required_alignment <= alignof(std::max_align_t));
  struct Free {
    void operator()(Counter* c) const { std::free(c); }
  };
  static Counter* Zeroed() {
    void* block = std::calloc(kLevels * kCounters, sizeof(Counter));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<Counter*>(block);
  }
  std::unique_ptr<Counter, Free> counters_{Zeroed()};
};

std::string Stacktrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && symbols != nullptr; ++i) {
    if (i > 0) out += '\n';
    out += symbols[i];
  }
  free(symbols);
  return out;
}

// ---- encoders -----------------------------------------------------------------------------------

class JsonEncoder : public Encoder {
 public:
  explicit JsonEncoder(std::string& out) : out_(out) {}
  void Key(std::string_view key) {
    out_ += ',';
    AppendQuoted(out_, key);
    out_ += ':';
  }
  void AddString(std::string_view key, std::string_view value) override {
    Key(key);
    AppendQuotedCapped(out_, value);
  }
  // Written whole: the process is about to end and the trace is what tells why.
  void AddStacktrace(std::string_view value) {
    Key("stacktrace");
    AppendQuoted(out_, value);
  }
  void AddInt(std::string_view key, int64_t value) override {
    Key(key);
    out_ += std::to_string(value);
  }
  void AddUint(std::string_view key, uint64_t value) override {
    Key(key);
    out_ += std::to_string(value);
  }
  void AddDouble(std::string_view key, double value) override {
    Key(key);
    AppendDouble(out_, value);
  }
  void AddBool(std::string_view key, bool value) override {
    Key(key);
    out_ += value ? "true" : "false";
  }
  void AddNull(std::string_view key) override {
    Key(key);
    out_ += "null";
  }
  void AddTime(std::string_view key, base::TimePoint value) override {
    Key(key);
    AppendQuoted(out_, FormatLogTime(value));
  }
  void AddJson(std::string_view key, const nlohmann::json& value) override {
    Key(key);
    AddComposite(DumpForLog(value));
  }
  void AddNamespacedName(std::string_view key, const base::NamespacedName& value) override {
    Key(key);
    out_ += "{\"name\":";
    AppendQuotedCapped(out_, value.name);
    out_ += ",\"namespace\":";
    AppendQuotedCapped(out_, value.namespace_);
    out_ += '}';
  }
  void AddStrings(std::string_view key, const std::vector<std::string>& values) override {
    Key(key);
    AddComposite(DumpForLog(nlohmann::json(values)));
  }

 private:
  // A document too long to keep whole is written as its cut text: a string, so the line stays
  // one valid JSON object.
  void AddComposite(const std::string& text) {
    if (text.size() <= kMaxLogValueBytes) {
      out_ += text;
    } else {
      AppendQuotedCapped(out_, text);
    }
  }

  std::string& out_;
};

// logfmt-style: bare values when they are plain, quoted and escaped otherwise.
class TextEncoder : public Encoder {
 public:
  explicit TextEncoder(std::string& out) : out_(out) {}
  void Key(std::string_view key) {
    if (!out_.empty()) out_ += ' ';
    AppendValue(key);
    out_ += '=';
  }
  void AppendValue(std::string_view value) {
    bool plain = !value.empty();
    for (unsigned char c : value) {
      if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c >= 0x7f) {
        plain = false;
        break;
      }
    }
    if (plain && value.size() <= kMaxLogValueBytes) {
      out_ += value;
    } else {
      AppendQuotedCapped(out_, value);
    }
  }
  void AddString(std::string_view key, std::string_view value) override {
    Key(key);
    AppendValue(value);
  }
  void AddInt(std::string_view key, int64_t value) override {
    Key(key);
    out_ += std::to_string(value);
  }
  void AddUint(std::string_view key, uint64_t value) override {
    Key(key);
    out_ += std::to_string(value);
  }
  void AddDouble(std::string_view key, double value) override {
    Key(key);
    std::string text;
    AppendDouble(text, value);
    out_ += text;
  }
  void AddBool(std::string_view key, bool value) override {
    Key(key);
    out_ += value ? "true" : "false";
  }
  void AddNull(std::string_view key) override {
    Key(key);
    out_ += "<nil>";
  }
  void AddTime(std::string_view key, base::TimePoint value) override {
    Key(key);
    AppendValue(FormatLogTime(value));
  }
  void AddJson(std::string_view key, const nlohmann::json& value) override {
    Key(key);
    AppendValue(DumpForLog(value));
  }
  void AddNamespacedName(std::string_view key, const base::NamespacedName& value) override {
    Key(key);
    AppendValue(value.String());
  }
  void AddStrings(std::string_view key, const std::vector<std::string>& values) override {
    Key(key);
    AppendValue(DumpForLog(nlohmann::json(values)));
  }

 private:
  std::string& out_;
};

class CoreBase : public Core {
 public:
  explicit CoreBase(Options options) : options_(std::move(options)) {
    if (!options_.writer) options_.writer = WriteToStderr;
    if (!options_.clock) options_.clock = base::RealClock();
  }
  bool Enabled(Level level) const override { return level >= options_.min_level; }
  bool Sample(Level level, std::string_view msg) override {
    return !options_.sampling || sampler_.Check(level, msg, options_.clock->Now());
  }

 protected:
  Options options_;
  Sampler sampler_;
};

class JsonCore : public CoreBase {
 public:
  using CoreBase::CoreBase;

  std::string EncodePairs(const std::function<void(Encoder&)>& add) const override {
    std::string out;
    JsonEncoder e(out);
    add(e);
    return out;
  }

  void Write(Level level, std::string_view name, std::string_view msg, std::string_view prebound,
             const std::function<void(Encoder&)>& add, const absl::Status* error) override {
    ThreadBuffers* buffers = Buffers();
    std::string fallback;
    std::string& line = buffers != nullptr ? buffers->line : fallback;
    line.clear();
    line += "{\"level\":\"";
    line += LevelName(level);
    line += "\",\"time\":\"";
    line += CachedTime(options_.clock->Now());
    line += '"';
    if (!name.empty()) {
      line += ",\"logger\":";
      AppendQuoted(line, name);
    }
    line += ",\"msg\":";
    AppendQuotedCapped(line, msg);
    line += prebound;
    JsonEncoder e(line);
    add(e);
    if (error != nullptr) e.AddString("error", base::Message(*error));
    if (level >= Level::kPanic) e.AddStacktrace(Stacktrace());
    line += "}\n";
    options_.writer(line);
    if (line.capacity() > 64 * 1024) std::string().swap(line);  // don't keep a huge buffer per thread
  }
};

class TextCore : public CoreBase {
 public:
  using CoreBase::CoreBase;

  std::string EncodePairs(const std::function<void(Encoder&)>& add) const override {
    std::string out = "x";  // non-empty so the encoder separates the first pair
    TextEncoder e(out);
    add(e);
    return out.substr(1);
  }

  void Write(Level level, std::string_view name, std::string_view msg, std::string_view prebound,
             const std::function<void(Encoder&)>& add, const absl::Status* error) override {
    std::string line;
    TextEncoder e(line);
    e.AddString("time", CachedTime(options_.clock->Now()));
    e.AddString("level", LevelName(level));
    if (!name.empty()) e.AddString("logger", name);
    e.AddString("msg", msg);
    line += prebound;
    add(e);
    if (error != nullptr) e.AddString("error", base::Message(*error));
    line += '\n';
    options_.writer(line);
  }
};

base::Mutex& GlobalMutex() {
  static base::Mutex* mu = new base::Mutex();
  return *mu;
}

Logger& GlobalLogger() {
  static Logger* logger = new Logger(NewJsonCore());
  return *logger;
}

}  // namespace

void AppendLogValue(Encoder& e, std::string_view k, const absl::Status& s) {
  if (s.ok()) {
    e.AddNull(k);
  } else {
    e.AddString(k, base::Message(s));
  }
}

void AppendLogValue(Encoder& e, std::string_view k, const base::NamespacedName& n) { e.AddNamespacedName(k, n); }

void AppendLogValue(Encoder& e, std::string_view k, const nlohmann::json& j) { e.AddJson(k, j); }

std::shared_ptr<Core> NewJsonCore(Options options) { return std::make_shared<JsonCore>(std::move(options)); }
std::shared_ptr<Core> NewTextCore(Options options) { return std::make_shared<TextCore>(std::move(options)); }

Logger Logger::WithName(std::string_view name) const {
  Logger copy = *this;
  if (copy.name_.empty()) {
    copy.name_ = name;
  } else {
    copy.name_ += '.';
    copy.name_ += name;
  }
  return copy;
}

Logger Global() {
  base::MutexLock lock(&GlobalMutex());
  return GlobalLogger();
}

void SetGlobal(Logger logger) {
  base::MutexLock lock(&GlobalMutex());
  GlobalLogger() = std::move(logger);
}

Logger NewTextLogger() { return Logger(NewTextCore()); }

std::string FormatLogTime(base::TimePoint t) {
  return FormatSeconds(std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t)));
}

}  // namespace logging
