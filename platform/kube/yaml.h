// YAML <-> JSON conversion for Kubernetes documents.
//
// Reading follows the YAML 1.2 core schema (as Kubernetes tooling does for manifests): plain
// scalars become null, booleans, integers or floats when they read as one, everything else is a
// string; quoted scalars and `!!str` are always strings. Mapping keys become JSON object keys (a
// scalar key is taken as text); a collection as a key and a repeated key are errors. Merge keys
// ("<<") are applied. Documents whose alias expansion would be far larger than their text (the
// "billion laughs" attack) are refused, as is nesting deeper than 1,000 levels.
//
// Writing quotes every string that a YAML reader would take as another type ("true", "1.0",
// "null", "0x1f") and the YAML 1.1 words (yes/no/on/off/y/n), so any reader gets the text back.
//
// All functions are thread-safe (no shared state).
#ifndef PLATFORM_KUBE_YAML_H_
#define PLATFORM_KUBE_YAML_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/status/statusor.h"

namespace kube {

// One YAML document to JSON. An empty document gives null. A stream with several documents is an
// error (use YamlToJsonDocuments).
absl::StatusOr<nlohmann::json> YamlToJson(std::string_view yaml);
absl::StatusOr<nlohmann::ordered_json> YamlToOrderedJson(std::string_view yaml);

// Every document of a multi-document stream ("---" separated), in order. Empty documents are
// kept as null so that positions match the text; callers applying manifests skip them.
absl::StatusOr<std::vector<nlohmann::json>> YamlToJsonDocuments(std::string_view yaml);

// JSON to YAML block style, ending with a newline. Object keys come out in the JSON value's order.
std::string JsonToYaml(const nlohmann::json& value);
std::string JsonToYaml(const nlohmann::ordered_json& value);

// True when a plain (unquoted) YAML scalar with this text would read as something other than
// the same string; the writer quotes such strings.
bool YamlPlainScalarIsNotString(std::string_view text);

}  // namespace kube

#endif  // PLATFORM_KUBE_YAML_H_
