// Kubernetes label and field selectors over JSON objects (nlohmann::json), with the text syntax
// the API server accepts in ?labelSelector= and ?fieldSelector=.
//
// Label selectors: comma-separated requirements "k=v", "k==v", "k!=v", "k in (a,b)",
// "k notin (a,b)", "k" (exists) and "!k" (does not exist); keys are qualified names (an
// optional DNS-subdomain prefix and "/", then a name of at most 63 characters) and values are
// label values. Every requirement must hold; the empty selector matches everything.
// Field selectors: comma-separated "path=v", "path==v", "path!=v" over a dotted field path
// (e.g. "metadata.name", "spec.refName"); "\," "\=" and "\\" escape those characters in values.
//
// Thread safety: selectors are immutable values, safe to share.
#ifndef PLATFORM_KUBE_SELECTOR_H_
#define PLATFORM_KUBE_SELECTOR_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/status/statusor.h"

namespace kube {

enum class SelectorOp { kEquals, kDoubleEquals, kNotEquals, kIn, kNotIn, kExists, kDoesNotExist };

struct LabelRequirement {
  std::string key;
  SelectorOp op = SelectorOp::kExists;
  std::vector<std::string> values;  // sorted; one value for the equality operators

  // labels: a JSON object of strings (null or absent labels match as no labels).
  bool Matches(const nlohmann::json& labels) const;
  std::string String() const;
};

class LabelSelector {
 public:
  LabelSelector() = default;  // matches everything

  static absl::StatusOr<LabelSelector> Parse(std::string_view text);
  // From a metav1.LabelSelector object ({"matchLabels": {...}, "matchExpressions": [...]}) as
  // found in specs; null or {} matches everything.
  static absl::StatusOr<LabelSelector> FromJson(const nlohmann::json& selector);
  // Equality on every pair of `labels`.
  static LabelSelector FromLabels(const nlohmann::json& labels);

  bool Matches(const nlohmann::json& labels) const;
  // Matches the object's metadata.labels.
  bool MatchesObject(const nlohmann::json& object) const;
  bool Empty() const { return requirements_.empty(); }
  // Canonical text (requirements sorted by key), parseable again.
  std::string String() const;
  const std::vector<LabelRequirement>& requirements() const { return requirements_; }

 private:
  std::vector<LabelRequirement> requirements_;
};

struct FieldRequirement {
  std::string field;  // dotted path
  bool negate = false;
  std::string value;
};

class FieldSelector {
 public:
  FieldSelector() = default;  // matches everything

  static absl::StatusOr<FieldSelector> Parse(std::string_view text);

  bool Matches(const nlohmann::json& object) const;
  bool Empty() const { return requirements_.empty(); }
  std::string String() const;
  // The value an "=" term demands of `field`, if there is one (lets a store narrow a lookup).
  std::optional<std::string> RequiresExactMatch(std::string_view field) const;
  const std::vector<FieldRequirement>& requirements() const { return requirements_; }

 private:
  std::vector<FieldRequirement> requirements_;
};

// The text a field path reads in `object`: strings as they are, numbers and booleans in JSON
// form, and "" for a missing field, null, an object or an array.
std::string FieldValue(const nlohmann::json& object, std::string_view path);

// Validation of label keys and values, as the API server applies it. Return empty when valid,
// else the reason.
std::string ValidateLabelKey(std::string_view key);
std::string ValidateLabelValue(std::string_view value);

}  // namespace kube

#endif  // PLATFORM_KUBE_SELECTOR_H_
