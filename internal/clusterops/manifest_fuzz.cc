// libFuzzer target: an agent manifest cut into objects as the installer cuts it, and the YAML
// reader under it. Built only with -DAA_FUZZ=ON and clang (see internal/clusterops/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/clusterops/installer.h"
#include "platform/kube/object.h"
#include "platform/kube/yaml.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// What the API client does with an object before it is sent: a document that cannot be written
// out would only fail there, as an exception.
std::string Body(const nlohmann::json& object) {
  try {
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    std::abort();
  }
}

size_t Count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto docs = kube::YamlToJsonDocuments(in); docs.ok()) {
    for (const nlohmann::json& doc : *docs) (void)Body(doc);
  }

  absl::StatusOr<std::vector<kube::Object>> objects = clusterops::parseManifest(in);
  if (!objects.ok()) return 0;
  Check(objects->size() <= Count(in, clusterops::kManifestSeparator) + 1);
  bool bootstrapper = false;
  for (kube::Object& object : *objects) {
    Check(object.is_object() && !kube::GetKind(object).empty());
    bootstrapper = bootstrapper || clusterops::isOrvexBootstrapperJob(object);
    std::string body = Body(object);
    // The writer's promise: what it writes reads back as the same document.
    absl::StatusOr<nlohmann::json> back = kube::YamlToJson(kube::JsonToYaml(object));
    Check(back.ok() && Body(*back) == body);
    (void)kube::GetName(object);
    (void)kube::GetNamespace(object);
    (void)kube::GetGroupVersionKind(object).String();
    clusterops::setAnnotation(object, clusterops::kAgentUIDAnnotation, "uid");
    Check(kube::GetAnnotation(object, clusterops::kAgentUIDAnnotation) == "uid");
  }
  // The bootstrapper Job goes last so that it starts with everything it needs in place.
  if (bootstrapper) Check(clusterops::isOrvexBootstrapperJob(objects->back()));
  return 0;
}
