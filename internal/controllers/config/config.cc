/*
 * Copies the connection settings and auto-attach rules held in Kubernetes objects into a shared
 * AutoAttachCtx, then signals the cluster controller to run again. SetupWithManager registers
 * filtered watches, and an event on a watched object leads to Reconcile, which rereads every
 * source instead of looking only at the object that changed. Its checks run in a fixed order and
 * stop at the first error, so values stored by earlier checks remain in the context when a later
 * one fails. The free functions parse and validate the raw object data before the checks store it.
 */
#include "internal/controllers/config/config.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <optional>

#include "internal/controllers/utils/utils.h"
#include "platform/base/status.h"
#include "platform/kube/errors.h"
#include "platform/kube/yaml.h"
#include "platform/net/encoding.h"
#include "platform/net/tls.h"

namespace configcontroller {
namespace {

// The group is empty because these three kinds belong to the core Kubernetes API.
const kube::GroupVersionKind kConfigMapGVK{"", "v1", "ConfigMap"};
const kube::GroupVersionKind kSecretGVK{"", "v1", "Secret"};
const kube::GroupVersionKind kServiceGVK{"", "v1", "Service"};

// Looks up obj[a][b] without throwing: the result is null when obj or obj[a] is not an object or a
// key is absent. A key that holds JSON null still gives a non-null pointer, so callers test the
// type as well. The pointer refers into obj and must not outlive it.
const nlohmann::json* Field(const nlohmann::json& obj, std::string_view a, std::string_view b) {
  if (!obj.is_object()) return nullptr;
  auto i = obj.find(a);
  if (i == obj.end() || !i->is_object()) return nullptr;
  auto j = i->find(b);
  return j == i->end() ? nullptr : &*j;
}

// The value of data[key] as text; nullopt when the key is absent.
std::optional<std::string> DataString(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = Field(obj, "data", key);
  if (v == nullptr) return std::nullopt;
  // A present value of another type becomes empty text, not nullopt. A numeric hostname is
  // therefore reported by ValidateHostname as empty, while an absent one is reported as missing.
  return v->is_string() ? v->get<std::string>() : std::string();
}


// One filter applied to the object of create/delete/generic events and the new object of updates.
runtime::Predicate ObjectFilter(std::function<bool(const nlohmann::json&)> keep) {
  runtime::Predicate p;
  // Each callback holds its own copy of keep, and an event without an object is dropped before
  // keep could dereference it.
  p.create = [keep](const runtime::CreateEvent& e) { return e.object && keep(*e.object); };
  p.update = [keep](const runtime::UpdateEvent& e) { return e.new_object && keep(*e.new_object); };
  p.delete_ = [keep](const runtime::DeleteEvent& e) { return e.object && keep(*e.object); };
  p.generic = [keep](const runtime::GenericEvent& e) { return e.object && keep(*e.object); };
  return p;
}

const nlohmann::json* Labels(const nlohmann::json& o) { return Field(o, "metadata", "labels"); }

// Absent, non-string and empty values all come back as "", so a filter comparing against a real
// name simply does not match them.
std::string MetaString(const nlohmann::json& o, std::string_view key) {
  const nlohmann::json* v = Field(o, "metadata", key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Plain range checks keep the answer independent of the locale and reject bytes above 0x7f, which
// may be negative as char and must not be passed to std::isalnum.
bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsIpLiteral(int family, std::string_view text) {
  // Sized for the larger IPv6 address, so the same buffer also holds an IPv4 one.
  unsigned char buf[sizeof(in6_addr)];
  // inet_pton needs a terminated string, hence the copy. It returns 1 only for a valid address; 0
  // (not an address) and -1 (unknown family) both count as no. A NUL byte would cut the text short
  // here, but ValidateHostname has already rejected it by its character check.
  return inet_pton(family, std::string(text).c_str(), buf) == 1;
}

// A DNS name as Go's resolver takes it: labels of 1-63 letters, digits, '_' and '-' (not at
// either end of a label), 253 characters at most without the optional final dot, and not all
// digits (that would be a mistyped IPv4 address). Returns why not, or "".
std::string_view WhyNotDnsName(std::string_view name) {
  // Just one final dot is removed: "a." is checked as "a", while "a.." is left as "a." and fails
  // on its empty last label.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return "no host name";
  if (name.size() > 253) return "longer than 253 characters";
  bool nonNumeric = false;
  size_t start = 0;
  // The bound includes name.size() so that a dot at the very end still produces one more, empty,
  // label. For "a." the second round starts at 2, equal to the size, and reports it; for "a" the
  // next start is 2, past the size of 1, and the loop ends.
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty()) return "empty label";
    if (label.size() > 63) return "label longer than 63 characters";
    if (label.front() == '-' || label.back() == '-') return "label starts or ends with '-'";
    for (char c : label) {
      if (!IsAsciiAlnum(c) && c != '-' && c != '_') return "not a DNS name or IP address";
      nonNumeric = nonNumeric || !(c >= '0' && c <= '9');
    }
    start = end + 1;
  }
  return nonNumeric ? "" : "not a DNS name or IP address";
}

}  // namespace

// Gives three distinct answers: an error for a value that is not a string or not valid base64, an
// OK nullopt for an absent key, and otherwise the decoded bytes. Callers must check both layers,
// because an absent key is not an error here.
absl::StatusOr<std::optional<std::string>> SecretBytes(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = Field(obj, "data", key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return base::Errorf("secret key {} is not a string", key);
  auto bytes = net::Base64Decode(v->get<std::string>());
  if (!bytes.ok()) return base::Wrapf(bytes.status(), "secret key {}", key);
  return std::optional<std::string>(*bytes);
}

// Accepts a DNS name, an IPv4 address or an IPv6 address in brackets, none of them with a port.
// Length and characters are checked first, so the later steps work on short text from a small
// alphabet.
absl::Status ValidateHostname(std::string_view value) {
  auto invalid = [](std::string_view why) { return base::Errorf("invalid hostname: {}", why); };
  // A name of 253 characters and its final dot, or a bracketed IPv6 literal (shorter).
  constexpr size_t kLongest = 254;
  if (value.empty()) return invalid("empty");
  if (value.size() > kLongest) return invalid(fmt::format("{} bytes, longer than any host name", value.size()));
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (!IsAsciiAlnum(c) && std::string_view("-._:[]").find(c) == std::string_view::npos) {
      return invalid(fmt::format("character {:#04x} at offset {} is not allowed", static_cast<unsigned char>(c), i));
    }
  }
  // The service is always reached on port 443: a host with a port of its own would be accepted
  // as a change, then fail every call's certificate check.
  constexpr std::string_view kNoPort = "a port is not allowed, the service is always reached on port 443";
  // For "[fd00::1]" the closing bracket is at index 8, so nothing follows it and the 7 characters
  // between the brackets are parsed. For "[fd00::1]:8443" the rest is ":8443", which is reported
  // as a port before the address is looked at.
  if (value.front() == '[') {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return invalid("missing ']' after the IPv6 address");
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) return invalid(rest.front() == ':' ? kNoPort : "unexpected text after ']'");
    if (!IsIpLiteral(AF_INET6, value.substr(1, close - 1))) return invalid("not an IPv6 address inside the brackets");
    return absl::OkStatus();
  }
  // No accepted unbracketed form contains a colon, so the count only selects the message: one, as
  // in "example.com:8443", means a port, and two or more, as in "fd00::1", mean an IPv6 address
  // without brackets.
  size_t colon = value.find(':');
  if (colon != std::string_view::npos) {
    if (value.find(':', colon + 1) != std::string_view::npos) return invalid("an IPv6 address must be in brackets");
    return invalid(kNoPort);
  }
  // IPv4 has to be tried first, because WhyNotDnsName refuses names made of digits alone. Brackets
  // that are not at the front get this far and are refused there as well.
  if (!IsIpLiteral(AF_INET, value)) {
    if (std::string_view why = WhyNotDnsName(value); !why.empty()) return invalid(why);
  }
  return absl::OkStatus();
}

// Parses all or nothing: one malformed entry fails the whole list. A document that converts to
// null is an empty list, but any other value that is not a list is an error.
absl::StatusOr<std::vector<autoattachctx::ConfigEntry>> ParseConfigEntries(const std::string& yaml) {
  auto doc = kube::YamlToJson(yaml);
  if (!doc.ok()) return doc.status();
  std::vector<autoattachctx::ConfigEntry> out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) return base::Errorf("cannot unmarshal {} into a list of entries", doc->type_name());
  for (const auto& item : *doc) {
    if (!item.is_object()) return base::Errorf("cannot unmarshal {} into an entry", item.type_name());
    autoattachctx::ConfigEntry e;
    for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{{"namespace", &e.Namespace},
                                                                                         {"clusterName", &e.ClusterName}}) {
      auto it = item.find(key);
      // An absent or null field leaves the entry's string empty, and unknown keys are ignored. A
      // value the conversion made a number or boolean is an error, not turned into text.
      if (it == item.end() || it->is_null()) continue;
      if (!it->is_string()) return base::Errorf("cannot unmarshal {} into entry field {}", it->type_name(), key);
      *field = it->get<std::string>();
    }
    out.push_back(std::move(e));
  }
  return out;
}

ConfigReconciler::ConfigReconciler(std::shared_ptr<autoattachctx::AutoAttachCtx> ctx, runtime::CachedClient client,
                                   kube::DynamicClient dynamic, std::string pod_namespace,
                                   std::shared_ptr<base::Channel<runtime::GenericEvent>> events, logging::Logger log)
    : ForwardingClient(std::move(client)),
      autoAttachCtx_(std::move(ctx)),
      dynamicClient_(std::move(dynamic)),
      podNamespace_(std::move(pod_namespace)),
      eventChan_(std::move(events)),
      log_(std::move(log)) {}

// The reconciler must be owned by a shared_ptr, as it is here, because SetupWithManager hands
// itself to the builder through shared_from_this.
std::shared_ptr<ConfigReconciler> NewConfigReconciler(std::shared_ptr<autoattachctx::AutoAttachCtx> ctx,
                                                      runtime::ControllerManager& mgr, kube::DynamicClient dynamic,
                                                      std::string pod_namespace,
                                                      std::shared_ptr<base::Channel<runtime::GenericEvent>> events) {
  return std::make_shared<ConfigReconciler>(std::move(ctx), mgr.GetClient(), std::move(dynamic), std::move(pod_namespace),
                                            std::move(events), mgr.GetLogger());
}

// Every failure, from a missing config to a failed discovery call, is logged and answered with
// false, so an unreachable discovery API looks the same to the caller as an absent CRD and does
// not stop setup.
bool checkCRDExists(const base::Context& ctx, const kube::RestConfig* config, const std::string& group,
                    const std::string& version, const std::string& resource, const logging::Logger& log) {
  if (config == nullptr) {
    log.Info("manager config is nil, skipping CRD check", "resource", resource);
    return false;
  }
  auto discovery = kube::DiscoveryClient::New(*config);
  if (!discovery.ok()) {
    log.Error(discovery.status(), "failed to create discovery client, skipping CRD check", "resource", resource);
    return false;
  }
  kube::DiscoveryResult result;
  if (absl::Status st = discovery->ServerGroupsAndResources(ctx, &result); !st.ok()) {
    log.Error(st, "failed to discover server resources, skipping CRD check", "resource", resource);
    return false;
  }
  std::string gv = fmt::format("{}/{}", group, version);
  for (const auto& list : result.resources) {
    if (list.group_version != gv) continue;
    for (const auto& r : list.resources) {
      if (r.name == resource) {
        log.Info("CRD found, will watch for changes", "resource", resource, "groupVersion", gv);
        return true;
      }
    }
  }
  log.Info("CRD not found, controller will work without it", "resource", resource, "groupVersion", gv);
  return false;
}

absl::Status ConfigReconciler::SetupWithManager(runtime::ControllerManager& mgr) {
  logging::Logger log = mgr.GetLogger().WithName("config-controller-setup");
  // The filters capture this copy by value, so they do not depend on the reconciler's own field.
  std::string ns = podNamespace_;
  auto configMapFilter = ObjectFilter([ns](const nlohmann::json& o) {
    return MetaString(o, "namespace") == ns && MetaString(o, "name") == kConfigMapName;
  });
  auto secretFilter = ObjectFilter([ns](const nlohmann::json& o) {
    return MetaString(o, "namespace") == ns && MetaString(o, "name") == kSecretName;
  });
  auto proxyFilter = ObjectFilter([](const nlohmann::json& o) {
    const nlohmann::json* l = Labels(o);
    return l != nullptr && l->is_object() && l->contains(controllerutils::kProxyServiceLabel);
  });
  auto registryFilter = ObjectFilter([](const nlohmann::json& o) {
    const nlohmann::json* l = Labels(o);
    if (l == nullptr || !l->is_object()) return false;
    auto it = l->find(kRegistryLabel);
    return it != l->end() && it->is_string() && it->get<std::string>() == kRegistryLabelValue;
  });

  // Null when the direct client has no REST client; checkCRDExists then answers false without a
  // request.
  const kube::RestConfig* rest = mgr.GetDirectClient().rest() ? &mgr.GetDirectClient().rest()->config() : nullptr;
  // Setup receives no context of its own, so discovery gets a background one limited to 30
  // seconds, which keeps a silent API server from holding up startup indefinitely.
  auto [dctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  bool crd = checkCRDExists(dctx, rest, ClusterDomainResolutionEntryGVR.group, ClusterDomainResolutionEntryGVR.version,
                            ClusterDomainResolutionEntryGVR.resource, log);
  cancel();

  runtime::Builder b(mgr, "service");
  b.For(kServiceGVK, {proxyFilter});
  b.Watches(kConfigMapGVK, runtime::EnqueueRequestForObject(), {configMapFilter});
  b.Watches(kSecretGVK, runtime::EnqueueRequestForObject(), {secretFilter});
  // This is decided once, at setup. A CRD installed later is not watched by this registration, but
  // checkClusterDomainResolutionEntries lists the entries on every pass that reaches it, so passes
  // triggered by the other objects can still notice them.
  if (crd) b.Watches(ClusterDomainResolutionEntryGVK, runtime::EnqueueRequestForObject(), {registryFilter});
  return b.Complete(shared_from_this()).status();
}

// The request is used only for logging. Each pass works from the current state of all sources, so
// repeated or merged events need no special handling.
absl::StatusOr<runtime::Result> ConfigReconciler::Reconcile(const base::Context& ctx, const runtime::Request& request) {
  logging::Logger log = log_.WithValues("controller", "config-controller", "object", request);
  bool changed = false;
  // The order matters: checkConfigMap may put a placeholder in the proxy address, and checkProxy
  // must run after it to replace that. An error ends the pass before the event is sent.
  for (auto check : {&ConfigReconciler::checkConfigMap, &ConfigReconciler::checkSecret, &ConfigReconciler::checkProxy,
                     &ConfigReconciler::checkAutoAttachConfigMap,
                     &ConfigReconciler::checkClusterDomainResolutionEntries}) {
    auto c = (this->*check)(ctx, log);
    if (!c.ok()) return c.status();
    changed = changed || *c;
  }
  (void)changed;  // checkAutoAttachConfigMap always reports a change: every successful pass triggers.
  log.Info("update configmap and secret information and start reconciling clusters again");
  // Sending on every successful pass also covers changes stored by a failed one. If a pass stores
  // a new hostname and then fails on the Secret, the next pass finds the hostname equal and
  // reports no change for it, yet clusters are still triggered. A failed send fails the pass.
  RETURN_IF_ERROR(eventChan_->Send(ctx, runtime::GenericEvent{}));
  log.Info("send event to trigger cluster controller");
  return runtime::Result::Done();
}

absl::StatusOr<runtime::Object> ConfigReconciler::getConfigMap(const base::Context& ctx) const {
  return Get(ctx, kConfigMapGVK, podNamespace_, kConfigMapName);
}

absl::StatusOr<std::string> HostnameFromConfigMap(const nlohmann::json& configMap) {
  auto host = DataString(configMap, "hostname");
  if (!host) return base::Error("missing hostname");
  // Validation comes before the value is returned, so checkConfigMap cannot store a malformed
  // host.
  RETURN_IF_ERROR(ValidateHostname(*host));
  return *host;
}

// An absent key leaves its list empty and is not an error. failedKey may be null and is written
// only when a list does not parse; exclusions are read first, so that key is named when both are
// bad.
absl::StatusOr<autoattachctx::AutoAttachFilter> FilterFromConfigMap(const nlohmann::json& configMap,
                                                                    std::string* failedKey) {
  autoattachctx::AutoAttachFilter filter;
  for (auto [key, entries] : {std::pair{"exclusions", &filter.exclusions}, std::pair{"inclusions", &filter.inclusions}}) {
    auto value = DataString(configMap, key);
    if (!value) continue;
    auto parsed = ParseConfigEntries(*value);
    if (!parsed.ok()) {
      if (failedKey != nullptr) *failedKey = key;
      return parsed.status();
    }
    *entries = std::move(*parsed);
  }
  return filter;
}

absl::StatusOr<bool> ConfigReconciler::checkConfigMap(const base::Context& ctx, const logging::Logger& log) {
  auto cm = getConfigMap(ctx);
  if (!cm.ok()) return cm.status();
  // A missing or invalid hostname returns here, before the context is touched, and the previous
  // host stays in use.
  ASSIGN_OR_RETURN(std::string host, HostnameFromConfigMap(**cm));
  if (host == autoAttachCtx_->GetHost()) return false;
  autoAttachCtx_->SetHost(host);
  // A placeholder that checkProxy replaces in this same pass; it also drops the transports.
  autoAttachCtx_->SetProxyHostPort(autoAttachCtx_->GetHost());
  log.Info("hostname has changed");
  return true;
}

// The CA is handled before the token, so a CA without a usable certificate ends the check before a
// new refresh token is read or stored.
absl::StatusOr<bool> ConfigReconciler::checkSecret(const base::Context& ctx, const logging::Logger& log) {
  auto secret = Get(ctx, kSecretGVK, podNamespace_, kSecretName);
  if (!secret.ok()) return secret.status();
  ASSIGN_OR_RETURN(auto ca, SecretBytes(**secret, "caCert"));
  if (!ca) return base::Error("missing caCert");
  // The bytes are stored even when they hold no certificate, but such a CA fails every pass, not
  // only the one that saw it change: a pass that succeeded would trigger every cluster with a CA
  // no connection can be made with.
  const bool caChanged = *ca != autoAttachCtx_->GetCACert();
  if (caChanged) autoAttachCtx_->SetCACert(*ca);
  // This pool only tests the bytes and is then discarded. A single certificate that can be
  // appended is enough, since only a count of zero is refused.
  net::CertPool pool;
  if (pool.AppendCertsFromPem(*ca) == 0) return base::Error("failed to append cert");
  bool changed = false;
  if (caChanged) {
    log.Info("caCert has changed");
    changed = true;
  }
  ASSIGN_OR_RETURN(auto refresh, SecretBytes(**secret, "refreshToken"));
  if (!refresh) return base::Error("missing refreshToken");
  // Returns changed rather than false: with a new CA and an unchanged token, the CA's change must
  // still be reported.
  if (*refresh == autoAttachCtx_->GetRefreshToken()) return changed;
  autoAttachCtx_->SetRefreshToken(*refresh);
  log.Info("refreshToken has changed");
  return true;
}

absl::StatusOr<bool> ConfigReconciler::checkProxy(const base::Context& ctx, const logging::Logger& log) {
  auto hp = controllerutils::FetchIPAndPort(ctx, client());
  if (!hp.ok()) return base::Wrap(hp.status(), "failed to fetch IP and port for proxy config");
  // After a hostname change the stored value is the placeholder from checkConfigMap, so the
  // fetched address normally differs from it and is stored even if the proxy itself did not move.
  if (*hp == autoAttachCtx_->GetProxyHostPort()) return false;
  autoAttachCtx_->SetProxyHostPort(*hp);
  log.Info("proxy URL has changed", "proxyHostPort", *hp);
  return true;
}

absl::StatusOr<bool> ConfigReconciler::checkAutoAttachConfigMap(const base::Context& ctx, const logging::Logger& log) {
  auto cm = getConfigMap(ctx);
  if (!cm.ok()) {
    log.Error(cm.status(), "failed to get config map, skipping cluster auto attach");
    return cm.status();
  }
  std::string failedKey;
  auto filter = FilterFromConfigMap(**cm, &failedKey);
  if (!filter.ok()) {
    log.Error(filter.status(), fmt::format("failed to unmarshal {} from config map", failedKey));
    return filter.status();
  }
  // Both lists have parsed by now, so a bad one leaves the previous filter whole. Inclusions come
  // first here although they are parsed second; the two have the same type, so the compiler would
  // not catch a swap. Nothing is compared with the old filter, hence the unconditional true.
  autoAttachCtx_->SetAutoAttachFilter(std::move(filter->inclusions), std::move(filter->exclusions));
  return true;
}

// Reduces the labelled entries to one flag, whether at least one exists, and reports a change only
// when that flag flips. The selector uses the same label and value as registryFilter, so the watch
// and the list agree on which entries count.
absl::StatusOr<bool> ConfigReconciler::checkClusterDomainResolutionEntries(const base::Context& ctx,
                                                                           const logging::Logger& log) {
  kube::ListOptions opts;
  opts.label_selector = fmt::format("{}={}", kRegistryLabel, kRegistryLabelValue);
  auto list = dynamicClient_.Resource(ClusterDomainResolutionEntryGVR).List(ctx, opts);
  if (!list.ok()) {
    // A missing resource type counts as having no entries, since the CRD is optional. Other errors
    // fail the pass and leave the flag as it was, so a temporary API failure is not taken for
    // absence.
    if (kube::IsNoMatchError(list.status()) || kube::IsNotFound(list.status())) {
      if (!autoAttachCtx_->GetNembraServicePresent()) return false;
      log.Info("ClusterDomainResolutionEntries not found or resource type not available");
      autoAttachCtx_->SetNembraServicePresent(false);
      return true;
    }
    return base::Wrap(list.status(), "failed to list ClusterDomainResolutionEntries");
  }
  size_t count = 0;
  // A reply without an items array counts as zero entries.
  if (auto items = list->find("items"); items != list->end() && items->is_array()) count = items->size();
  bool present = count > 0;
  // Going from two entries to one keeps present true and reports nothing; going from one to none
  // flips it.
  if (present == autoAttachCtx_->GetNembraServicePresent()) return false;
  if (present) {
    log.Info("ClusterDomainResolutionEntries found", "count", count);
  } else {
    log.Info("No ClusterDomainResolutionEntries found");
  }
  autoAttachCtx_->SetNembraServicePresent(present);
  return true;
}

}  // namespace configcontroller
