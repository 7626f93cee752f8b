/*
 * Turns the load balancer address of the labelled proxy Service into a host:port string.
 * FetchIPAndPort lists the Services through the manager's client and hands them to
 * IPAndPortFromServices, which makes the whole decision without any I/O. No Service is a success
 * with an empty string, while a second Service or a missing address or port is an error.
 */
#include "internal/controllers/utils/utils.h"

#include <fmt/format.h>

#include "platform/base/status.h"
#include "platform/kube/object.h"

namespace controllerutils {

absl::StatusOr<std::string> IPAndPortFromServices(const std::vector<runtime::Object>& services) {
  if (services.empty()) return std::string();
  if (services.size() > 1) return base::Errorf("multiple {} service found", kProxyServiceLabel);
  const nlohmann::json& svc = *services[0];
  const nlohmann::json* ingress = nullptr;
  // Each level is type-checked before it is entered, so a Service whose status is absent or half
  // filled ends in the error below instead of a JSON exception.
  if (auto st = svc.find("status"); st != svc.end() && st->is_object()) {
    if (auto lb = st->find("loadBalancer"); lb != st->end() && lb->is_object()) {
      if (auto in = lb->find("ingress"); in != lb->end() && in->is_array()) ingress = &*in;
    }
  }
  if (ingress == nullptr || ingress->empty()) return base::Errorf("no ingress found in service {}", kProxyServiceLabel);
  const nlohmann::json& first = (*ingress)[0];
  std::string ip;
  // Just the first ingress entry counts: if it has no ip, a later entry that has one is not tried.
  if (first.is_object() && first.contains("ip") && first["ip"].is_string()) ip = first["ip"].get<std::string>();
  if (ip.empty()) return base::Errorf("no IP found in service {}", kProxyServiceLabel);
  if (auto spec = svc.find("spec"); spec != svc.end() && spec->is_object()) {
    if (auto ports = spec->find("ports"); ports != spec->end() && ports->is_array()) {
      for (const auto& p : *ports) {
        if (kube::NestedString(p, {"name"}) != kProxyPortName) continue;
        // A matching name with an unusable port ends the search and falls through to the final
        // error.
        if (!p.contains("port") || !p["port"].is_number_integer()) break;
        // An IPv6 ingress address needs brackets to stay a valid host:port.
        std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
        return fmt::format("{}:{}", host, p["port"].get<int64_t>());
      }
    }
  }
  return base::Errorf("no port found with name {} in service {}", kProxyPortName, kProxyServiceLabel);
}

absl::StatusOr<std::string> FetchIPAndPort(const base::Context& ctx, const runtime::CachedClient& client) {
  runtime::CacheListOptions opts;
  // A bare key as selector matches on the label's presence, whatever its value.
  opts.label_selector = kProxyServiceLabel;
  auto list = client.List(ctx, {"", "v1", "Service"}, opts);
  if (!list.ok()) return list.status();
  return IPAndPortFromServices(*list);
}

}  // namespace controllerutils
