// The namespace-and-name key of a Kubernetes object.
#ifndef PLATFORM_BASE_NAMESPACED_NAME_H_
#define PLATFORM_BASE_NAMESPACED_NAME_H_

#include <compare>
#include <functional>
#include <string>
#include <string_view>

namespace base {

struct NamespacedName {
  std::string namespace_;
  std::string name;

  // "namespace/name", or just "name" for cluster-scoped objects.
  std::string String() const { return namespace_.empty() ? name : namespace_ + "/" + name; }
  // The inverse of String(): names and namespaces hold no slash.
  static NamespacedName FromString(std::string_view key) {
    size_t slash = key.find('/');
    if (slash == std::string_view::npos) return {"", std::string(key)};
    return {std::string(key.substr(0, slash)), std::string(key.substr(slash + 1))};
  }
  auto operator<=>(const NamespacedName&) const = default;
};

}  // namespace base

template <>
struct std::hash<base::NamespacedName> {
  size_t operator()(const base::NamespacedName& n) const noexcept {
    size_t h = std::hash<std::string>()(n.namespace_);
    return h ^ (std::hash<std::string>()(n.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

#endif  // PLATFORM_BASE_NAMESPACED_NAME_H_
