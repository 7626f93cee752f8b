// libFuzzer target: a reply body read into the cluster record as the client reads it (the JSON
// decode, then the record with its times), and the time reader on its own. Built only with
// -DAA_FUZZ=ON and clang (see pkg/clients/clusterservice/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/clients/clusterservice/model.h"
#include "pkg/utils/utils.h"

namespace {

using clusterservice::Cluster;
using clusterservice::ClusterFromJson;
using clusterservice::ClusterResponseFromJson;
using clusterservice::FormatTime;
using clusterservice::ParseTime;
using clusterservice::Time;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The record as the service would see it posted back, read again: the client's own wire path.
absl::StatusOr<Cluster> ThroughWire(const Cluster& c) {
  nlohmann::json doc;
  absl::Status s = utils::DecodeJsonInto(clusterservice::ToJson(c).dump(), &doc);
  Check(s.ok());
  return ClusterFromJson(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (absl::StatusOr<Time> t = ParseTime(in); t.ok()) {
    std::string text = FormatTime(*t);
    absl::StatusOr<Time> again = ParseTime(text);
    Check(again.ok() && *again == *t && FormatTime(*again) == text);
  }

  nlohmann::json doc;
  if (!utils::DecodeJsonInto(in, &doc).ok()) return 0;
  absl::StatusOr<clusterservice::ClusterResponse> r = ClusterResponseFromJson(doc);
  if (!r.ok() || !r->cluster) return 0;
  const Cluster& c = *r->cluster;
  (void)c.ValidatePayload();
  (void)c.GetPhase();
  if (c.meta) (void)c.meta->Uid();

  // Writing drops what the service would not keep (fractions of condition times, empty metadata
  // keys), so the first pass may differ from the reply; from then on the record is a fixed point.
  absl::StatusOr<Cluster> once = ThroughWire(c);
  Check(once.ok());
  Check(once->GetPhase() == c.GetPhase() && once->full_name == c.full_name && once->spec == c.spec);
  absl::StatusOr<Cluster> twice = ThroughWire(*once);
  Check(twice.ok() && *twice == *once);
  return 0;
}
