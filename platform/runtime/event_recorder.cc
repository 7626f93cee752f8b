#include "platform/runtime/event_recorder.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/base/status.h"
#include "platform/kube/errors.h"
#include "platform/kube/object.h"
#include "platform/net/encoding.h"
#include "platform/base/mutex.h"

namespace runtime {
namespace {

using json = nlohmann::json;

std::string Rfc3339(base::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Drops bytes that are not valid UTF-8: error texts may carry raw bytes from a peer, and an Event
// must encode as JSON.
std::string ValidUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      ++i;
    }
  }
  return out;
}

// The object an event is about, as the Event names it.
struct Involved {
  std::string api_version, kind, namespace_, name, uid, resource_version;
  json ToJson() const {
    return {{"apiVersion", api_version}, {"kind", kind},  {"namespace", namespace_},
            {"name", name},              {"uid", uid},    {"resourceVersion", resource_version}};
  }
  // The spam filter's key: the object, whatever its version.
  std::string ObjectKey() const { return fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}", api_version, kind, namespace_, name, uid); }
};

struct Pending {
  Involved object;
  std::string type, reason, message;
  base::TimePoint at;
};

// Tokens of one object's bucket.
struct Bucket {
  double tokens;
  base::TimePoint last;
};

// A key of the writer's bookkeeping by its digest: keys (the object, and for correlation the
// reason and message too) run to hundreds of bytes and are only ever compared, so thousands of
// them are held as 16 bytes each. A collision among the few thousand held is beyond any
// practical chance.
using KeyDigest = std::array<uint8_t, 16>;

KeyDigest DigestOf(std::string_view key) {
  auto full = net::Sha256(key);
  KeyDigest d;
  std::copy_n(full.begin(), d.size(), d.begin());
  return d;
}

struct DigestHash {
  size_t operator()(const KeyDigest& d) const {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// An Event already written, for raising its count.
struct Correlated {
  std::string name;  // the Event object's name
  int64_t count;
  base::TimePoint first;
  base::TimePoint last;
};

}  // namespace

std::string TruncateEventMessage(std::string message) {
  if (message.size() <= kMaxEventMessageBytes) return message;
  constexpr std::string_view kSuffix = " ...";
  size_t cut = kMaxEventMessageBytes - kSuffix.size();
  // Back off to the start of a UTF-8 character, so the cut never splits one.
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  message.resize(cut);
  message += kSuffix;
  return message;
}

struct ApiServerEventRecorder::Impl {
  Impl(kube::Client c, EventRecorderOptions o) : client(std::move(c)), options(std::move(o)) {
    if (!options.clock) options.clock = base::RealClock();
  }

  // ---- constant after construction ----
  const kube::Client client;
  EventRecorderOptions options;

  // ---- the queue, shared with callers ----
  base::Mutex mu;
  base::CondVar cv;
  std::deque<Pending> queue ABSL_GUARDED_BY(mu);
  bool running ABSL_GUARDED_BY(mu) = false;
  bool stopping ABSL_GUARDED_BY(mu) = false;
  uint64_t offered ABSL_GUARDED_BY(mu) = 0;  // events accepted into the queue
  uint64_t settled ABSL_GUARDED_BY(mu) = 0;  // of those, written or dropped by the writer
  EventRecorderStats stats ABSL_GUARDED_BY(mu);
  std::thread writer;
  std::pair<base::Context, base::CancelFunc> run = base::Context::WithCancel(base::Context::Background());

  // ---- the writer thread's own ----
  static constexpr size_t kFirstBucketSweep = 256;
  std::unordered_map<KeyDigest, Bucket, DigestHash> buckets;
  size_t bucket_sweep_at = kFirstBucketSweep;
  // Least recently used first.
  std::list<KeyDigest> lru;
  std::unordered_map<KeyDigest, std::pair<Correlated, std::list<KeyDigest>::iterator>, DigestHash> correlated;

  bool Allow(const KeyDigest& key, base::TimePoint now) {
    auto [it, fresh] = buckets.try_emplace(key, Bucket{static_cast<double>(options.burst), now});
    Bucket& b = it->second;
    if (!fresh && now > b.last) {
      double refill = std::chrono::duration<double>(now - b.last) / std::chrono::duration<double>(options.refill_interval);
      b.tokens = std::min<double>(options.burst, b.tokens + refill);
    }
    b.last = std::max(b.last, now);
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    // A bucket full again is the same as none: sweep those out whenever the map has doubled
    // since the last sweep, so it stays within twice the objects heard from lately at an
    // amortised constant cost per event.
    if (buckets.size() > bucket_sweep_at) {
      auto full_after = std::chrono::duration_cast<base::TimePoint::duration>(options.refill_interval * options.burst);
      std::erase_if(buckets, [&](const auto& e) { return now - e.second.last >= full_after; });
      bucket_sweep_at = std::max<size_t>(kFirstBucketSweep, 2 * buckets.size());
    }
    return true;
  }

  Correlated* Find(const KeyDigest& key, base::TimePoint now) {
    auto it = correlated.find(key);
    if (it == correlated.end()) return nullptr;
    if (now - it->second.first.last > options.aggregation_window) {
      lru.erase(it->second.second);
      correlated.erase(it);
      return nullptr;
    }
    lru.splice(lru.end(), lru, it->second.second);
    return &it->second.first;
  }

  void Remember(const KeyDigest& key, Correlated c) {
    // Least recently used first, and a use moves an entry to the back with its time: entries
    // past the aggregation window sit at the front and could only ever be dropped by Find.
    while (!lru.empty()) {
      auto oldest = correlated.find(lru.front());
      if (oldest == correlated.end() || c.last - oldest->second.first.last <= options.aggregation_window) break;
      lru.pop_front();
      correlated.erase(oldest);
    }
    if (auto it = correlated.find(key); it != correlated.end()) {
      it->second.first = std::move(c);
      lru.splice(lru.end(), lru, it->second.second);
      return;
    }
    while (correlated.size() >= options.correlation_cache_size && !lru.empty()) {
      auto victim = correlated.find(lru.front());
      lru.pop_front();
      correlated.erase(victim);
    }
    auto [it, inserted] = correlated.emplace(key, std::make_pair(std::move(c), lru.end()));
    lru.push_back(key);
    it->second.second = std::prev(lru.end());
  }

  // Runs fn until it succeeds, fails for good, the attempts run out or the recorder stops.
  absl::Status Write(const std::function<absl::Status(const base::Context&)>& fn) {
    absl::Status s;
    for (int attempt = 0; attempt < std::max(1, options.write_attempts); ++attempt) {
      if (attempt > 0) {
        base::MutexLock lock(&mu);
        if (cv.WaitFor(&mu, options.retry_delay, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return stopping; })) return s;
      }
      auto [ctx, cancel] = base::Context::WithTimeout(run.first, options.write_timeout);
      s = fn(ctx);
      cancel();
      if (s.ok() || kube::IsNotFound(s) || kube::IsAlreadyExists(s) || kube::IsInvalid(s) || kube::IsForbidden(s)) {
        return s;
      }
    }
    return s;
  }

  void Settle(uint64_t EventRecorderStats::*field) {
    base::MutexLock lock(&mu);
    ++(stats.*field);
    stats.correlated_held = correlated.size();
    stats.buckets_held = buckets.size();
    ++settled;
    cv.SignalAll();
  }

  void Process(const Pending& e) {
    base::TimePoint now = e.at;
    if (!Allow(DigestOf(e.object.ObjectKey()), now)) {
      Settle(&EventRecorderStats::rate_limited);
      return;
    }
    const KeyDigest key =
        DigestOf(fmt::format("{}\x1f{}\x1f{}\x1f{}", e.object.ObjectKey(), e.type, e.reason, e.message));
    if (Correlated* seen = Find(key, now)) {
      Correlated next = *seen;
      ++next.count;
      next.last = now;
      json patch = {{"count", next.count}, {"lastTimestamp", Rfc3339(now)}, {"message", e.message}};
      json target = {{"apiVersion", "v1"},
                     {"kind", "Event"},
                     {"metadata", {{"namespace", e.object.namespace_}, {"name", next.name}}}};
      absl::Status s = Write([&](const base::Context& ctx) {
        json t = target;
        return client.Patch(ctx, &t, kube::PatchType::kMerge, patch.dump(-1, ' ', false, json::error_handler_t::replace));
      });
      if (s.ok()) {
        Remember(key, next);
        Settle(&EventRecorderStats::patched);
        return;
      }
      if (!kube::IsNotFound(s)) {
        Failed();
        return;
      }
      // Gone already (expired or deleted): start a new object carrying the count so far.
      Create(e, key, next.count, next.first, now);
      return;
    }
    Create(e, key, 1, now, now);
  }

  void Create(const Pending& e, const KeyDigest& key, int64_t count, base::TimePoint first, base::TimePoint now) {
    // Unique per object and moment, as the Go recorder names them.
    std::string name = fmt::format("{}.{:x}", e.object.name,
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() +
                                       static_cast<int64_t>(created_names++));
    json event = {{"apiVersion", "v1"},
                  {"kind", "Event"},
                  {"metadata", {{"name", name}, {"namespace", e.object.namespace_}}},
                  {"involvedObject", e.object.ToJson()},
                  {"reason", e.reason},
                  {"message", e.message},
                  {"type", e.type},
                  {"source", {{"component", options.component}, {"host", options.host}}},
                  {"firstTimestamp", Rfc3339(first)},
                  {"lastTimestamp", Rfc3339(now)},
                  {"count", count},
                  {"reportingComponent", options.component},
                  {"reportingInstance", options.host}};
    if (options.host.empty()) event["source"].erase("host");
    absl::Status s = Write([&](const base::Context& ctx) {
      json copy = event;
      return client.Create(ctx, &copy);
    });
    if (!s.ok()) {
      Failed();
      return;
    }
    Remember(key, Correlated{name, count, first, now});
    Settle(&EventRecorderStats::created);
  }

  // Counted, not logged: the controller's log lines stay those of its reconciles.
  void Failed() { Settle(&EventRecorderStats::failed); }

  void Loop() {
    for (;;) {
      Pending next;
      {
        base::MutexLock lock(&mu);
        while (!(stopping || !queue.empty())) cv.Wait(&mu);
        if (stopping) return;
        next = std::move(queue.front());
        queue.pop_front();
      }
      Process(next);
    }
  }

  uint64_t created_names = 0;
};

ApiServerEventRecorder::ApiServerEventRecorder(kube::Client client, EventRecorderOptions options)
    : impl_(std::make_shared<Impl>(std::move(client), std::move(options))) {}

ApiServerEventRecorder::~ApiServerEventRecorder() { Stop(); }

void ApiServerEventRecorder::Event(const nlohmann::json& object, const std::string& type, const std::string& reason,
                                   const std::string& message) {
  Pending p;
  p.object = Involved{kube::GetApiVersion(object), kube::GetKind(object),  kube::GetNamespace(object),
                      kube::GetName(object),       kube::GetUid(object),   kube::GetResourceVersion(object)};
  p.type = type;
  p.reason = reason;
  p.message = TruncateEventMessage(ValidUtf8(message));
  p.at = impl_->options.clock->Now();
  base::MutexLock lock(&impl_->mu);
  if (impl_->stopping) return;
  if (impl_->queue.size() >= impl_->options.queue_size) {
    ++impl_->stats.queue_full;
    return;
  }
  impl_->queue.push_back(std::move(p));
  ++impl_->offered;
  impl_->cv.SignalAll();
}

void ApiServerEventRecorder::Start() {
  base::MutexLock lock(&impl_->mu);
  if (impl_->running || impl_->stopping) return;
  impl_->running = true;
  Impl* impl = impl_.get();
  impl_->writer = std::thread([impl] { impl->Loop(); });
}

void ApiServerEventRecorder::Stop() {
  {
    base::MutexLock lock(&impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    impl_->settled += impl_->queue.size();
    impl_->queue.clear();
  }
  impl_->run.second();
  impl_->cv.SignalAll();
  if (impl_->writer.joinable()) impl_->writer.join();
}

bool ApiServerEventRecorder::Flush(const base::Context& ctx) {
  base::MutexLock lock(&impl_->mu);
  uint64_t target = impl_->offered;
  while (impl_->settled < target && !impl_->stopping) {
    if (ctx.Done()) return false;
    impl_->cv.WaitFor(&impl_->mu, std::chrono::milliseconds(20));
  }
  return impl_->settled >= target;
}

EventRecorderStats ApiServerEventRecorder::Stats() const {
  base::MutexLock lock(&impl_->mu);
  return impl_->stats;
}

void FakeEventRecorder::Event(const nlohmann::json& object, const std::string& type, const std::string& reason,
                              const std::string& message) {
  base::MutexLock lock(&mu_);
  events_.push_back({object, type, reason, message});
}

std::vector<FakeEventRecorder::Recorded> FakeEventRecorder::Events() const {
  base::MutexLock lock(&mu_);
  return events_;
}

std::vector<std::string> FakeEventRecorder::Lines() const {
  std::vector<std::string> out;
  for (const auto& e : Events()) out.push_back(e.type + " " + e.reason + " " + e.message);
  return out;
}

}  // namespace runtime
