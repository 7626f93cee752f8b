/*
 * Applies a strategic merge patch to a JSON object by recursion and returns a new value, leaving
 * both inputs untouched. StrategicMerge walks the patch's fields and hands a list to MergeList
 * when a sibling "$setElementOrder/" entry exists; MergeList calls back into StrategicMerge for
 * each matched element. Patch content that is copied in rather than merged goes through
 * StripDirectives, so "$" keys do not reach the result. A second pass handles lists that are only
 * reordered.
 */
#include "sim/apiserver/strategic_merge.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace sim::apiserver {
namespace {

// The first candidate present in every element wins, so their sequence matters. With [{name,
// containerPort}, {containerPort}] "name" fails on the second element and "containerPort" is
// returned. An empty list or a non-object element gives no key.
std::string GuessMergeKey(const json& elements) {
  for (const char* key : {"name", "containerPort", "mountPath", "devicePath", "port", "type", "ip", "key", "topologyKey"}) {
    bool all = !elements.empty();
    for (const auto& e : elements) {
      if (!e.is_object() || !e.contains(key)) {
        all = false;
        break;
      }
    }
    if (all) return key;
  }
  return "";
}

json StripDirectives(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [k, x] : v.items()) {
      if (!k.empty() && k[0] == '$') continue;
      out[k] = StripDirectives(x);
    }
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& x : v) out.push_back(StripDirectives(x));
    return out;
  }
  return v;
}

json MergeList(const json& current, const json& patch, const json& order) {
  // Order entries take part in the guess because they may carry fewer fields than the patch
  // elements. They also supply the key when the patch is empty. Since the key is then in every
  // patch element, e[key] below is a valid lookup.
  json keys_src = json::array();
  for (const auto& e : patch) keys_src.push_back(e);
  for (const auto& e : order) keys_src.push_back(e);
  std::string key = GuessMergeKey(keys_src);
  if (key.empty() || !current.is_array()) return StripDirectives(patch);
  json result = current;
  for (const auto& e : patch) {
    auto it = std::find_if(result.begin(), result.end(), [&](const json& c) { return c.is_object() && c.value(key, json()) == e[key]; });
    if (e.value("$patch", "") == "delete") {
      if (it != result.end()) result.erase(it);
      continue;
    }
    if (it != result.end()) {
      *it = StrategicMerge(*it, e);
    } else {
      result.push_back(StripDirectives(e));
    }
  }
  // Listed elements come first in the given order, then unlisted ones in their existing sequence:
  // [a, b, c] with order [c, a] becomes [c, a, b].
  if (order.is_array() && !order.empty()) {
    json ordered = json::array();
    std::vector<bool> used(result.size(), false);
    for (const auto& o : order) {
      for (size_t i = 0; i < result.size(); ++i) {
        if (!used[i] && result[i].is_object() && result[i].value(key, json()) == o.value(key, json())) {
          ordered.push_back(result[i]);
          used[i] = true;
          break;
        }
      }
    }
    for (size_t i = 0; i < result.size(); ++i) {
      if (!used[i]) ordered.push_back(result[i]);
    }
    result = std::move(ordered);
  }
  return result;
}

}  // namespace

json StrategicMerge(const json& target, const json& patch) {
  if (!patch.is_object()) return StripDirectives(patch);
  std::string directive = patch.value("$patch", "");
  if (directive == "replace") return StripDirectives(patch);
  // A missing or non-object target starts as an empty object, so nested patches can create fields.
  json result = target.is_object() ? target : json::object();
  for (const auto& [k, v] : patch.items()) {
    if (k.rfind("$deleteFromPrimitiveList/", 0) == 0) {
      std::string field = k.substr(std::strlen("$deleteFromPrimitiveList/"));
      if (result.contains(field) && result[field].is_array() && v.is_array()) {
        json kept = json::array();
        for (const auto& x : result[field]) {
          if (std::find(v.begin(), v.end(), x) == v.end()) kept.push_back(x);
        }
        result[field] = kept;
      }
      continue;
    }
    if (!k.empty() && k[0] == '$') continue;
    if (v.is_null()) {
      result.erase(k);
      continue;
    }
    auto order_it = patch.find("$setElementOrder/" + k);
    if (v.is_array() && order_it != patch.end()) {
      result[k] = MergeList(result.value(k, json()), v, *order_it);
    } else if (v.is_object()) {
      if (v.value("$patch", "") == "delete") {
        result.erase(k);
        continue;
      }
      result[k] = StrategicMerge(result.value(k, json()), v);
    } else {
      result[k] = StripDirectives(v);
    }
  }
  // Lists whose only change is their order.
  for (const auto& [k, v] : patch.items()) {
    if (k.rfind("$setElementOrder/", 0) == 0) {
      std::string field = k.substr(std::strlen("$setElementOrder/"));
      // When the patch also holds the list, the loop above has already ordered it.
      if (!patch.contains(field) && result.contains(field) && result[field].is_array()) {
        result[field] = MergeList(result[field], json::array(), v);
      }
    }
  }
  return result;
}

}  // namespace sim::apiserver
