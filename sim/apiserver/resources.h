// The kinds an emulated API server serves: what the REST paths, discovery and the store know of each,
// Kubernetes' version priority, and the built-in kinds.
//
// Thread safety: immutable values and pure functions.
#ifndef SIM_APISERVER_RESOURCES_H_
#define SIM_APISERVER_RESOURCES_H_

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace sim::apiserver {

struct ResourceInfo {
  std::string group, plural, singular, kind, list_kind;
  std::vector<std::string> versions;  // served, highest priority first
  bool namespaced = true;
  bool has_status = false;
  bool crd = false;
  bool review = false;  // create-only, answered and never stored
  std::vector<std::string> short_names, categories;

  std::string Key() const { return group + "/" + plural; }
  std::string GroupResource() const { return group.empty() ? plural : plural + "." + group; }
  std::string ApiVersion(const std::string& v) const { return group.empty() ? v : group + "/" + v; }
  bool Serves(const std::string& v) const { return std::find(versions.begin(), versions.end(), v) != versions.end(); }
};

using ResourcePtr = std::shared_ptr<const ResourceInfo>;

// Kubernetes version priority: GA before beta before alpha, higher major then higher minor
// first; anything else after, alphabetically.
struct VersionRank {
  int kind;  // 3 GA, 2 beta, 1 alpha, 0 other
  int major = 0, minor = 0;
  std::string text;
};

VersionRank Rank(const std::string& v);

bool HigherPriority(const std::string& a, const std::string& b);

ResourcePtr Builtin(std::string group, std::string version, std::string plural, std::string kind, bool namespaced,
                    bool has_status, std::vector<std::string> short_names = {});

std::vector<ResourcePtr> BuiltinResources();

extern const std::vector<std::string> kAllVerbs;

}  // namespace sim::apiserver

#endif  // SIM_APISERVER_RESOURCES_H_
