#include "platform/kube/config_cache.h"

#include <cstring>

#include "absl/strings/escaping.h"
#include "platform/net/encoding.h"

namespace kube {
namespace {

// The settings an entry keeps, in this order, each as one of the forms below.
constexpr std::string RestConfig::*kStringFields[] = {
    &RestConfig::host,         &RestConfig::api_path,          &RestConfig::ca_data,
    &RestConfig::cert_data,    &RestConfig::key_data,          &RestConfig::server_name,
    &RestConfig::bearer_token, &RestConfig::bearer_token_file, &RestConfig::username,
    &RestConfig::password,     &RestConfig::proxy_url,         &RestConfig::user_agent,
    &RestConfig::default_namespace,
};

enum Form : uint8_t {
  kEmpty = 0,
  kInline = 1,          // length, bytes
  kInDocument = 2,      // offset, length: the value is these bytes of the document
  kBase64InDocument = 3,  // offset, length: the value is these bytes of the document, decoded
};

// When full, the share of newcomers that replace an entry.
constexpr uint32_t kAdmitOneIn = 16;

// Shorter values are kept inline: a reference would save little and a search would cost more.
constexpr size_t kMinReference = 48;

// Flags after the strings.
constexpr uint8_t kInsecure = 1;
constexpr uint8_t kLimits = 2;  // qps, burst and timeout follow (only when not the defaults)

void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

bool GetVarint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    uint8_t b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    v |= uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

template <typename T>
void PutRaw(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <typename T>
bool GetRaw(std::string_view& in, T& v) {
  if (in.size() < sizeof v) return false;
  std::memcpy(&v, in.data(), sizeof v);
  in.remove_prefix(sizeof v);
  return true;
}

std::string Encode(const RestConfig& rc, std::string_view doc) {
  std::string out;
  for (auto field : kStringFields) {
    const std::string& v = rc.*field;
    if (v.empty()) {
      out.push_back(kEmpty);
      continue;
    }
    if (v.size() >= kMinReference) {
      if (size_t at = doc.find(v); at != std::string_view::npos) {
        out.push_back(kInDocument);
        PutVarint(out, at);
        PutVarint(out, v.size());
        continue;
      }
      // The *-data fields are base64 in the document; a canonical encoding is found as it is.
      std::string text = absl::Base64Escape(v);
      if (size_t at = doc.find(text); at != std::string_view::npos) {
        out.push_back(kBase64InDocument);
        PutVarint(out, at);
        PutVarint(out, text.size());
        continue;
      }
    }
    out.push_back(kInline);
    PutVarint(out, v.size());
    out += v;
  }
  const RestConfig defaults;
  bool limits = rc.qps != defaults.qps || rc.burst != defaults.burst || rc.timeout != defaults.timeout;
  out.push_back(static_cast<char>((rc.insecure_skip_tls_verify ? kInsecure : 0) | (limits ? kLimits : 0)));
  if (limits) {
    PutRaw(out, rc.qps);
    PutRaw(out, rc.burst);
    PutRaw(out, rc.timeout.count());
  }
  out.shrink_to_fit();
  return out;
}

// False if the encoding does not fit the document (which a matching digest rules out).
bool Decode(std::string_view in, std::string_view doc, RestConfig& rc) {
  for (auto field : kStringFields) {
    std::string& v = rc.*field;
    if (in.empty()) return false;
    uint8_t form = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    uint64_t a = 0, b = 0;
    switch (form) {
      case kEmpty:
        break;
      case kInline:
        if (!GetVarint(in, a) || a > in.size()) return false;
        v.assign(in.substr(0, a));
        in.remove_prefix(a);
        break;
      case kInDocument:
      case kBase64InDocument:
        if (!GetVarint(in, a) || !GetVarint(in, b) || a > doc.size() || b > doc.size() - a) return false;
        if (form == kInDocument) {
          v.assign(doc.substr(a, b));
        } else if (!absl::Base64Unescape(absl::string_view(doc.data() + a, b), &v)) {
          return false;
        }
        break;
      default:
        return false;
    }
  }
  if (in.empty()) return false;
  uint8_t flags = static_cast<uint8_t>(in.front());
  in.remove_prefix(1);
  rc.insecure_skip_tls_verify = flags & kInsecure;
  if (flags & kLimits) {
    std::chrono::nanoseconds::rep timeout = 0;
    if (!GetRaw(in, rc.qps) || !GetRaw(in, rc.burst) || !GetRaw(in, timeout)) return false;
    rc.timeout = std::chrono::nanoseconds(timeout);
  }
  return in.empty();
}

}  // namespace

KubeconfigCache::KubeconfigCache(size_t max_bytes, uint64_t seed)
    : max_bytes_(max_bytes), rng_(static_cast<std::minstd_rand::result_type>(seed)) {}

absl::StatusOr<RestConfig> KubeconfigCache::GetOrBuild(std::string_view data, std::string_view context,
                                                       absl::FunctionRef<absl::StatusOr<RestConfig>()> build) {
  Digest key = net::Sha256(data);
  if (!context.empty()) {
    std::string keyed(key.begin(), key.end());
    keyed += context;
    key = net::Sha256(keyed);
  }
  std::string kept;
  {
    base::MutexLock lock(&mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      kept = entries_[it->second].settings;
      ++hits_;
    } else {
      ++misses_;
    }
  }
  if (!kept.empty()) {
    RestConfig rc;
    if (Decode(kept, data, rc)) return rc;
  }
  absl::StatusOr<RestConfig> built = build();
  if (built.ok()) Put(key, Encode(*built, data));
  return built;
}

void KubeconfigCache::Put(const Digest& key, std::string settings) {
  const size_t cost = settings.size() + kEntryOverhead;
  if (cost > max_bytes_) return;
  base::MutexLock lock(&mu_);
  if (index_.contains(key)) return;  // built by another caller meanwhile
  // Full: one newcomer in kAdmitOneIn replaces an entry. Admitting every one would turn the
  // entries over once per scan, each evicted before its next visit (about exp(-fleet/capacity)
  // hits); admitting few keeps the cache's share of the fleet, about capacity/fleet.
  if (bytes_ + cost > max_bytes_ && rng_() % kAdmitOneIn != 0) return;
  while (bytes_ + cost > max_bytes_ && !entries_.empty()) {
    size_t victim = std::uniform_int_distribution<size_t>(0, entries_.size() - 1)(rng_);
    bytes_ -= entries_[victim].settings.size() + kEntryOverhead;
    index_.erase(entries_[victim].key);
    if (victim != entries_.size() - 1) {
      entries_[victim] = std::move(entries_.back());
      index_[entries_[victim].key] = static_cast<uint32_t>(victim);
    }
    entries_.pop_back();
  }
  index_.emplace(key, static_cast<uint32_t>(entries_.size()));
  entries_.push_back(Entry{key, std::move(settings)});
  bytes_ += cost;
}

KubeconfigCache::Stats KubeconfigCache::stats() const {
  base::MutexLock lock(&mu_);
  return Stats{hits_, misses_, entries_.size(), bytes_};
}

KubeconfigCache& SharedKubeconfigCache() {
  static auto* cache = new KubeconfigCache(8 << 20);
  return *cache;
}

}  // namespace kube
