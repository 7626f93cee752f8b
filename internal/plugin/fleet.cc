#include "internal/plugin/fleet.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "internal/controllers/cluster/cluster.h"
#include "internal/controllers/cluster/cluster_events.h"
#include "internal/controllers/config/config.h"
#include "internal/manager/setup.h"
#include "pkg/apis/names.h"
#include "platform/base/status.h"
#include "platform/kube/client.h"
#include "platform/kube/errors.h"
#include "platform/kube/object.h"

namespace plugin {
namespace {

std::optional<std::string> Label(const nlohmann::json& obj, const char* key) { return kube::GetLabel(obj, key); }

std::string StringAt(const nlohmann::json& obj, std::initializer_list<std::string_view> path) {
  return kube::NestedString(obj, path).value_or("");
}

// The moment an Event last happened: its last timestamp, else its event time, else its creation.
std::string EventTime(const nlohmann::json& e) {
  for (auto path : {std::initializer_list<std::string_view>{"lastTimestamp"}, {"eventTime"}, {"metadata", "creationTimestamp"}}) {
    std::string t = StringAt(e, path);
    if (!t.empty()) return t;
  }
  return "";
}

absl::Status ListEach(const base::Context& ctx, const kube::Client& client, const char* apiVersion, const char* kind,
                      const std::string& namespace_, const std::function<void(nlohmann::json&)>& each) {
  kube::ListOptions opts;
  opts.namespace_ = namespace_;
  opts.limit = 500;
  opts.each_item = each;
  nlohmann::json list = {{"apiVersion", apiVersion}, {"kind", std::string(kind) + "List"}};
  return client.List(ctx, &list, opts);
}

}  // namespace

absl::StatusOr<autoattachctx::AutoAttachFilter> FilterOf(const nlohmann::json& configMap) {
  RETURN_IF_ERROR(configcontroller::HostnameFromConfigMap(configMap).status());
  std::string failedKey;
  auto filter = configcontroller::FilterFromConfigMap(configMap, &failedKey);
  if (!filter.ok()) return base::Wrapf(filter.status(), "failed to unmarshal {} from config map", failedKey);
  return filter;
}

Eligibility Judge(const ClusterFacts& c, const NamespaceFacts* ns, const autoattachctx::AutoAttachFilter* filter) {
  // Without a usable configuration the controller asks nothing of any Cluster.
  if (filter == nullptr) return {false, "configuration incomplete"};
  if (ns == nullptr || !ns->org || !ns->project) return {false, "namespace without organisation/project labels"};
  if (c.deleting) return {false, "being deleted"};
  if (!c.ready) return {false, "not ready"};
  if (c.skip) return {false, "skip label"};
  switch (filter->Judge(c.name, c.namespace_)) {
    case autoattachctx::AutoAttachFilter::Verdict::kAttach:
      return {true, ""};
    case autoattachctx::AutoAttachFilter::Verdict::kNotIncluded:
      return {false, "not included"};
    case autoattachctx::AutoAttachFilter::Verdict::kExcluded:
      return {false, "excluded"};
  }
  return {false, "unknown"};
}

absl::StatusOr<Fleet> ReadFleet(const base::Context& ctx, const kube::RestConfig& config, const ReadOptions& options) {
  Fleet fleet;
  ASSIGN_OR_RETURN(kube::DiscoveryClient discovery, kube::DiscoveryClient::New(config));
  ASSIGN_OR_RETURN(fleet.clusterApiVersion, manager::DiscoverClusterAPIVersion(ctx, discovery, logging::Logger()));
  ASSIGN_OR_RETURN(kube::Client client, kube::Client::New(config));

  const std::string capi = "cluster.x-k8s.io/" + fleet.clusterApiVersion;
  RETURN_IF_ERROR(base::Wrap(
      ListEach(ctx, client, capi.c_str(), "Cluster", options.namespace_,
               [&](nlohmann::json& c) {
                 fleet.clusters.push_back({kube::GetNamespace(c), kube::GetName(c),
                                           clustercontroller::IsClusterReady(c, fleet.clusterApiVersion),
                                           clustercontroller::HasDeletionTimestamp(c),
                                           clustercontroller::HasLabelKey(c, clustercontroller::kSkipAttachLabel)});
               }),
      "list Clusters"));
  std::sort(fleet.clusters.begin(), fleet.clusters.end(), [](const ClusterFacts& a, const ClusterFacts& b) {
    return std::tie(a.namespace_, a.name) < std::tie(b.namespace_, b.name);
  });

  RETURN_IF_ERROR(base::Wrap(ListEach(ctx, client, "v1", "Namespace", "",
                                      [&](nlohmann::json& ns) {
                                        fleet.namespaces[kube::GetName(ns)] = {
                                            Label(ns, apis::kOrgIDLabel),
                                            Label(ns, apis::kProjectIDLabel)};
                                      }),
                             "list Namespaces"));

  nlohmann::json cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}};
  if (absl::Status st = client.Get(ctx, {options.controllerNamespace, configcontroller::kConfigMapName}, &cm); st.ok()) {
    fleet.configMap = std::move(cm);
  } else if (!kube::IsNotFound(st)) {
    return base::Wrap(st, "read the controller's ConfigMap");
  }

  nlohmann::json lease = {{"apiVersion", "coordination.k8s.io/v1"}, {"kind", "Lease"}};
  if (absl::Status st = client.Get(ctx, {options.controllerNamespace, manager::kLeaderLockName}, &lease); st.ok()) {
    fleet.lease = LeaseFacts{StringAt(lease, {"spec", "holderIdentity"}), StringAt(lease, {"spec", "renewTime"})};
  } else if (!kube::IsNotFound(st)) {
    return base::Wrap(st, "read the controller's Lease");
  }

  if (options.events) {
    // Only Events about a listed Cluster are kept: anyone who may create Events can name any
    // object, so what is held stays bounded by the Clusters, not by what others wrote.
    std::map<std::pair<std::string, std::string>, std::pair<LatestEvent, uint64_t>> newest;
    for (const ClusterFacts& c : fleet.clusters) newest.try_emplace({c.namespace_, c.name});
    RETURN_IF_ERROR(base::Wrap(
        ListEach(ctx, client, "v1", "Event", options.namespace_,
                 [&](nlohmann::json& e) {
                   if (StringAt(e, {"involvedObject", "kind"}) != "Cluster") return;
                   if (StringAt(e, {"source", "component"}) != clustercontroller::kEventComponent &&
                       StringAt(e, {"reportingComponent"}) != clustercontroller::kEventComponent) {
                     return;
                   }
                   LatestEvent latest{StringAt(e, {"type"}), StringAt(e, {"reason"}), StringAt(e, {"message"}),
                                      EventTime(e)};
                   // Timestamps have whole seconds: within one, the later write (the higher
                   // resourceVersion, where it reads as a number) is the later Event.
                   const std::string rv = kube::GetResourceVersion(e);
                   uint64_t order = 0;
                   std::from_chars(rv.data(), rv.data() + rv.size(), order);
                   auto key = std::make_pair(StringAt(e, {"involvedObject", "namespace"}),
                                             StringAt(e, {"involvedObject", "name"}));
                   auto it = newest.find(key);
                   if (it == newest.end()) return;
                   if (it->second.first.reason.empty() ||
                       std::tie(it->second.first.time, it->second.second) < std::tie(latest.time, order)) {
                     it->second = {std::move(latest), order};
                   }
                 }),
        "list Events"));
    for (auto& [key, event] : newest) {
      if (!event.first.reason.empty()) fleet.events[key] = std::move(event.first);
    }
  }
  return fleet;
}

}  // namespace plugin
