/*
 * Turns cluster records into JSON and back, and checks the fields a cluster must have before it is
 * sent. Decoding walks the document record by record: small readers skip absent or null keys,
 * reject wrong types with a path to the field, and the first error ends the whole decode. Encoding
 * builds ordered JSON, so the order of assignments is the order of keys on the wire. Times pass
 * through one parser and one formatter that agree on the zero time and on the limits of a
 * nanosecond clock, so text that was written reads back as the same instant.
 */
#include "pkg/clients/clusterservice/model.h"

#include <vector>

#include <fmt/format.h>

#include "platform/base/status.h"

namespace clusterservice {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// FormatTime writes this for a zero Time, and ParseTime maps the same instant back to a zero Time,
// so the two must keep agreeing.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

std::string JsonTypeName(const json& j) {
  switch (j.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::null: return "null";
    // Signed, unsigned and floating values are separate kinds in the library and all end here.
    default: return "number";
  }
}

absl::Status TypeError(const json& j, std::string_view path, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into Go struct field {} of type {}", JsonTypeName(j), path, want);
}

// Reads key into out when present and not null.
absl::Status ReadString(const json& obj, const char* key, std::string_view path, std::string& out) {
  auto it = obj.find(key);
  // Leaving out untouched means the caller's default stands, so null and a missing key decode
  // alike.
  if (it == obj.end() || it->is_null()) return absl::OkStatus();
  if (!it->is_string()) return TypeError(*it, fmt::format("{}.{}", path, key), "string");
  out = it->get<std::string>();
  return absl::OkStatus();
}

// Works as ReadString does, but the string must also parse as a time. An empty string is therefore
// an error, while null or a missing key leaves the zero time.
absl::Status ReadTime(const json& obj, const char* key, std::string_view path, Time& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return absl::OkStatus();
  if (!it->is_string()) return TypeError(*it, fmt::format("{}.{}", path, key), "time.Time");
  ASSIGN_OR_RETURN(out, ParseTime(it->get<std::string>()));
  return absl::OkStatus();
}

// The object at key: nullptr when absent or null; an error when not an object.
absl::StatusOr<const json*> ReadObject(const json& obj, const char* key, std::string_view path) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return TypeError(*it, fmt::format("{}.{}", path, key), "object");
  // This points into obj and copies nothing, so the parsed document must stay alive and unchanged
  // while the caller reads from the result.
  return &*it;
}

using Nanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// The ends of a nanosecond clock in whole seconds: the earliest whole second that it holds and
// the last one.
const std::chrono::sys_seconds kFirstSecond = std::chrono::ceil<std::chrono::seconds>(Nanos::min());
// The clock ends 0.854775807 s into this second, so the second is only partly usable. ParseTime
// therefore treats it as already past the range.
const std::chrono::sys_seconds kLastSecond = std::chrono::floor<std::chrono::seconds>(Nanos::max());

// Kubernetes times have whole seconds. Rounding down from before the clock's first whole second
// would leave the clock, so such a time is held there.
Time WholeSeconds(const Time& t) {
  if (t.IsZero()) return t;
  // The clock's first instant is 00:12:43.145224192; rounding that down gives 00:12:43, which is
  // below the minimum and would overflow. It becomes 00:12:44 instead.
  if (*t.value < Nanos(kFirstSecond)) return Time{Nanos(kFirstSecond)};
  return Time{std::chrono::floor<std::chrono::seconds>(*t.value)};
}

// Conditions follow other rules than the rest of the record: a zero generation is left out, and a
// zero transition time is null instead of the year 1 text. ConditionFromJson reads both back as
// the defaults, so nothing changes on a round trip.
ojson ConditionJson(const Condition& c) {
  ojson j = ojson::object();
  j["type"] = c.type;
  j["status"] = c.status;
  if (c.observed_generation != 0) j["observedGeneration"] = c.observed_generation;
  if (c.last_transition_time.IsZero()) {
    j["lastTransitionTime"] = nullptr;
  } else {
    // The fraction is dropped here, so a condition time with one does not compare equal after
    // being written and read again.
    j["lastTransitionTime"] = FormatTime(WholeSeconds(c.last_transition_time));
  }
  j["reason"] = c.reason;
  j["message"] = c.message;
  return j;
}

absl::StatusOr<Condition> ConditionFromJson(const json& j, std::string_view path) {
  if (!j.is_object()) return TypeError(j, path, "v1.Condition");
  Condition c;
  RETURN_IF_ERROR(ReadString(j, "type", path, c.type));
  RETURN_IF_ERROR(ReadString(j, "status", path, c.status));
  if (auto it = j.find("observedGeneration"); it != j.end() && !it->is_null()) {
    // Any number stored as floating point is refused, even 1.0, because only integer kinds pass
    // this test.
    if (!it->is_number_integer()) return TypeError(*it, fmt::format("{}.observedGeneration", path), "int64");
    c.observed_generation = it->get<int64_t>();
  }
  RETURN_IF_ERROR(ReadTime(j, "lastTransitionTime", path, c.last_transition_time));
  RETURN_IF_ERROR(ReadString(j, "reason", path, c.reason));
  RETURN_IF_ERROR(ReadString(j, "message", path, c.message));
  return c;
}

}  // namespace

// Splits the nanosecond count into whole seconds and a fraction from 0 to 999999999, then formats
// the calendar date, the time of day and the fraction without its trailing zeros.
std::string FormatTime(const Time& t) {
  if (t.IsZero()) return kZeroTime;
  // Split in integers: the whole second below the clock's first instant is not a nanosecond
  // time, so the chrono difference would overflow there.
  const int64_t count = t.value->time_since_epoch().count();
  int64_t whole = count / 1'000'000'000;
  int64_t nanos = count % 1'000'000'000;
  // Integer division truncates toward zero, so times before 1970 leave a negative remainder. A
  // count of -1 gives whole 0 and nanos -1, corrected to -1 and 999999999, which is
  // 1969-12-31T23:59:59.999999999Z.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --whole;
  }
  const std::chrono::sys_seconds secs{std::chrono::seconds(whole)};
  // Rounding down, not toward zero, keeps the time of day non-negative for dates before 1970.
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<std::chrono::seconds> hms{secs - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (nanos > 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000" and then ".005".
    // Without the padding it would read as half a second.
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

// Reads the fixed 19-character date and time by position, then an optional fraction, then a zone
// that must use up the rest. The fields are range checked, moved to UTC in whole seconds, and only
// then fitted to the nanosecond clock.
absl::StatusOr<Time> ParseTime(std::string_view text) {
  auto bad = [&] { return base::Errorf("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": cannot parse", text); };
  // Exactly n decimal digits at pos.
  auto number = [&](size_t pos, size_t n, int* out) {
    // The length is checked before any character is read, so short text fails here instead of
    // being read past its end.
    if (pos + n > text.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      // Accepting digits alone rules out signs and spaces that a general number parser might take,
      // as in "-001" or " 026".
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  auto at = [&](size_t pos, char c) { return pos < text.size() && text[pos] == c; };
  int y, mo, d, h, mi, s;
  if (!number(0, 4, &y) || !at(4, '-') || !number(5, 2, &mo) || !at(7, '-') || !number(8, 2, &d) || !at(10, 'T') ||
      !number(11, 2, &h) || !at(13, ':') || !number(14, 2, &mi) || !at(16, ':') || !number(17, 2, &s)) {
    return bad();
  }
  // The checks above have matched digits at positions 17 and 18, so the text has at least 19
  // characters and substr cannot throw.
  std::string_view rest = text.substr(19);
  int64_t nanos = 0;
  if (!rest.empty() && rest[0] == '.') {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') {
      // Digits after the ninth are consumed but ignored. The fraction is cut, not rounded, and
      // nanos stays below one second.
      if (digits < 9) {
        nanos = nanos * 10 + (rest[0] - '0');
        ++digits;
      }
      rest.remove_prefix(1);
    }
    // A point with no digit after it is an error.
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: ".52" leaves nanos at 52 with two digits, and seven
    // multiplications make it 520000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (rest == "Z") {
    // UTC
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    // The number helper indexes text, not rest. The offset is the last six characters, so its sign
    // stands at this position.
    const size_t base = text.size() - 6;
    if (!number(base + 1, 2, &oh) || !number(base + 4, 2, &om) || oh > 23 || om > 59) return bad();
    // The offset is subtracted from the minutes below, so "-02:00" gives -120 and moves the time
    // two hours later in UTC.
    offset_minutes = (oh * 60 + om) * (rest[0] == '-' ? -1 : 1);
  } else {
    // Reached when the zone is missing, malformed or followed by further characters.
    return bad();
  }
  // Second 60 is accepted for leap seconds and carries over in the sum below: 23:59:60 becomes
  // 00:00:00 of the next day.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Catches days that the month lacks, such as February 30, which pass the plain range check.
  if (!ymd.ok()) return bad();
  // Whole seconds first: their range covers every year RFC 3339 can write.
  const std::chrono::sys_seconds secs = std::chrono::sys_days(ymd) + std::chrono::hours(h) +
                                         std::chrono::minutes(mi - offset_minutes) + std::chrono::seconds(s);
  static const std::chrono::sys_seconds kZero = std::chrono::sys_days(std::chrono::year(1) / 1 / 1);
  // This must come before the limits below, or year 1 would be moved to 1677 and stop being zero.
  // With a fraction the instant is not zero: 0001-01-01T00:00:00.5Z goes on to the lower limit.
  if (secs == kZero && nanos == 0) return Time{};
  // Held at the first whole second rather than the clock's first instant, so that the time reads
  // back the same from its text and stays a nanosecond time when rounded down to a second.
  if (secs < kFirstSecond) return Time{Nanos(kFirstSecond)};
  // The comparison includes the last second itself, because adding a fraction above 0.854775807 to
  // it would overflow.
  if (secs >= kLastSecond) return Time{Nanos::max()};
  // Here secs is at least the first whole second and below the last one, so neither the conversion
  // nor the sum can overflow.
  return Time{Nanos(secs) + std::chrono::nanoseconds(nanos)};
}

// A uid that is missing and one that is not a string both give "", since metadata values are
// stored without type checks.
std::string Meta::Uid() const {
  auto it = object_meta.find("uid");
  return it != object_meta.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string Cluster::GetPhase() const { return status ? status->phase : ""; }

absl::Status Cluster::ValidatePayload() const {
  std::vector<std::string> lines;
  auto fail = [&](const std::string& path, const std::string& field) {
    lines.push_back(fmt::format("Key: '{}' Error:Field validation for '{}' failed on the 'required' tag", path, field));
  };
  // A missing record reports only itself, not the field inside it, so each record adds at most one
  // line.
  if (!full_name) {
    fail("Cluster.FullName", "FullName");
  } else if (full_name->name.empty()) {
    fail("Cluster.FullName.Name", "Name");
  }
  if (!spec) {
    fail("Cluster.Spec", "Spec");
  } else if (spec->project_id.empty()) {
    fail("Cluster.Spec.ProjectID", "ProjectID");
  }
  if (lines.empty()) return absl::OkStatus();
  std::string text;
  // Newlines go between the failures and not after the last one.
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return base::Error(text);
}

ojson ToJson(const Cluster& c) {
  ojson j = ojson::object();
  if (c.type) {
    ojson t = ojson::object();
    // The two Kubernetes fields are dropped when empty, while package is written even when it is
    // "".
    if (!c.type->kind.empty()) t["kind"] = c.type->kind;
    if (!c.type->api_version.empty()) t["apiVersion"] = c.type->api_version;
    t["package"] = c.type->package;
    j["type"] = t;
  } else {
    j["type"] = nullptr;
  }
  if (c.full_name) {
    j["fullName"] = {{"name", c.full_name->name}, {"orgId", c.full_name->org_id},
                     {"supervisorNamespace", c.full_name->supervisor_namespace}};
  } else {
    j["fullName"] = nullptr;
  }
  if (c.meta) {
    ojson m = ojson::object();
    m["description"] = c.meta->description;
    // The metadata object sorts its keys, so they come out in alphabetical order between
    // description and updateTime.
    for (const auto& [k, v] : c.meta->object_meta.items()) {
      // Kubernetes leaves empty metadata keys out.
      if (v.is_null() || (v.is_string() && v.get<std::string>().empty()) || (v.is_object() && v.empty()) ||
          (v.is_array() && v.empty()) || (v.is_number_integer() && v.get<int64_t>() == 0)) {
        // Only top-level values are tested. An empty string nested inside labels is kept, and so
        // is a top-level false.
        continue;
      }
      m[k] = v;
    }
    m["updateTime"] = FormatTime(c.meta->update_time);
    j["meta"] = m;
  } else {
    j["meta"] = nullptr;
  }
  if (c.spec) {
    j["spec"] = {{"projectId", c.spec->project_id}, {"proxyName", c.spec->proxy_name}};
  } else {
    j["spec"] = nullptr;
  }
  if (c.status) {
    ojson s = ojson::object();
    ojson conds = ojson::object();
    // The map is ordered by key, which makes the output stable. Without conditions the result is
    // {} and not null.
    for (const auto& [k, v] : c.status->conditions) conds[k] = ConditionJson(v);
    s["conditions"] = conds;
    s["installerLink"] = c.status->installer_link;
    s["phase"] = c.status->phase;
    s["health"] = c.status->health;
    if (c.status->health_details) {
      // Unlike a condition's time, this timestamp keeps its fraction.
      s["healthDetails"] = {{"message", c.status->health_details->message},
                            {"timestamp", FormatTime(c.status->health_details->timestamp)}};
    } else {
      s["healthDetails"] = nullptr;
    }
    j["status"] = s;
  } else {
    j["status"] = nullptr;
  }
  return j;
}

ojson ToJson(const ClusterRequest& r) {
  ojson j = ojson::object();
  j["cluster"] = r.cluster ? ToJson(*r.cluster) : ojson(nullptr);
  return j;
}

// Fills each record in a local value and stores it only after all its fields were read. A record
// given as {} is present with empty fields, while null or a missing key leaves it absent, and
// ValidatePayload and ToJson tell the two apart.
absl::StatusOr<Cluster> ClusterFromJson(const json& j) {
  if (!j.is_object()) return TypeError(j, "Cluster", "clusterservice.Cluster");
  Cluster c;
  ASSIGN_OR_RETURN(const json* type, ReadObject(j, "type", "Cluster"));
  if (type) {
    Type t;
    RETURN_IF_ERROR(ReadString(*type, "kind", "Cluster.type", t.kind));
    RETURN_IF_ERROR(ReadString(*type, "apiVersion", "Cluster.type", t.api_version));
    RETURN_IF_ERROR(ReadString(*type, "package", "Cluster.type", t.package));
    c.type = t;
  }
  ASSIGN_OR_RETURN(const json* full_name, ReadObject(j, "fullName", "Cluster"));
  if (full_name) {
    FullName f;
    RETURN_IF_ERROR(ReadString(*full_name, "name", "Cluster.fullName", f.name));
    RETURN_IF_ERROR(ReadString(*full_name, "orgId", "Cluster.fullName", f.org_id));
    RETURN_IF_ERROR(ReadString(*full_name, "supervisorNamespace", "Cluster.fullName", f.supervisor_namespace));
    c.full_name = f;
  }
  ASSIGN_OR_RETURN(const json* meta, ReadObject(j, "meta", "Cluster"));
  if (meta) {
    Meta m;
    RETURN_IF_ERROR(ReadString(*meta, "description", "Cluster.meta", m.description));
    RETURN_IF_ERROR(ReadTime(*meta, "updateTime", "Cluster.meta", m.update_time));
    for (const auto& [k, v] : meta->items()) {
      // These two keys have fields of their own. Other keys are kept with whatever type they have,
      // so metadata unknown to this code survives a round trip.
      if (k != "description" && k != "updateTime") m.object_meta[k] = v;
    }
    c.meta = m;
  }
  ASSIGN_OR_RETURN(const json* spec, ReadObject(j, "spec", "Cluster"));
  if (spec) {
    Spec s;
    RETURN_IF_ERROR(ReadString(*spec, "projectId", "Cluster.spec", s.project_id));
    RETURN_IF_ERROR(ReadString(*spec, "proxyName", "Cluster.spec", s.proxy_name));
    c.spec = s;
  }
  ASSIGN_OR_RETURN(const json* status, ReadObject(j, "status", "Cluster"));
  if (status) {
    Status s;
    ASSIGN_OR_RETURN(const json* conds, ReadObject(*status, "conditions", "Cluster.status"));
    if (conds) {
      for (const auto& [k, v] : conds->items()) {
        // Null is not skipped here as it is for other records: a condition must be an object, so
        // {"Ready":null} fails the decode. The map key does not appear in the error path.
        ASSIGN_OR_RETURN(s.conditions[k], ConditionFromJson(v, "Cluster.status.conditions"));
      }
    }
    RETURN_IF_ERROR(ReadString(*status, "installerLink", "Cluster.status", s.installer_link));
    RETURN_IF_ERROR(ReadString(*status, "phase", "Cluster.status", s.phase));
    RETURN_IF_ERROR(ReadString(*status, "health", "Cluster.status", s.health));
    ASSIGN_OR_RETURN(const json* hd, ReadObject(*status, "healthDetails", "Cluster.status"));
    if (hd) {
      HealthDetails h;
      RETURN_IF_ERROR(ReadString(*hd, "message", "Cluster.status.healthDetails", h.message));
      RETURN_IF_ERROR(ReadTime(*hd, "timestamp", "Cluster.status.healthDetails", h.timestamp));
      s.health_details = h;
    }
    c.status = s;
  }
  return c;
}

absl::StatusOr<ClusterResponse> ClusterResponseFromJson(const json& j) {
  ClusterResponse r;
  if (j.is_null()) return r;  // as Go decodes a null document: nothing set
  if (!j.is_object()) return TypeError(j, "ClusterResponse", "clusterservice.ClusterResponse");
  ASSIGN_OR_RETURN(const json* cluster, ReadObject(j, "cluster", "ClusterResponse"));
  // A reply without a cluster, or with a null one, is a success with an empty response, so callers
  // must check the optional before using it.
  if (cluster) {
    ASSIGN_OR_RETURN(r.cluster, ClusterFromJson(*cluster));
  }
  return r;
}

}  // namespace clusterservice
