/*
 * Builds the agent's Kubernetes objects as JSON and joins them into one YAML text. Small builders
 * make the metadata, CRDs and pod specs; Fixed() renders the documents that are the same for every
 * record once and keeps the text, while AgentManifest renders the ConfigMap, Job and Secret on
 * each call and places them between the two kept halves. AgentCrds returns the same CRDs as JSON,
 * from the builder the manifest uses, so the two cannot drift apart.
 */
#include "sim/service/agent_manifest.h"

#include <openssl/rand.h>

#include "platform/kube/yaml.h"
#include "platform/net/encoding.h"

namespace simservice {
namespace {

using ojson = nlohmann::ordered_json;

// Pass false for cluster-scoped kinds (Namespace, CustomResourceDefinition, ClusterRoleBinding),
// which carry no namespace. The ordered JSON type keeps keys in the order they are added here.
ojson Meta(const std::string& name, bool namespaced) {
  ojson md = {{"name", name}};
  if (namespaced) md["namespace"] = kAgentNamespace;
  md["labels"] = {{"app.kubernetes.io/name", "kelmar-agent"}, {"app.kubernetes.io/part-of", "kelmar"}};
  return md;
}

ojson Crd(const std::string& kind, const std::string& plural, bool status) {
  std::string singular = kind;
  // The cast to unsigned char matters because tolower is undefined for negative char values.
  // "ExtensionResourceOwner" becomes "extensionresourceowner".
  for (char& c : singular) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ojson version = {{"name", "v1alpha1"}, {"served", true}, {"storage", true}};
  // With this subresource the API server takes status changes through the /status path and ignores
  // them in ordinary updates of the object.
  if (status) version["subresources"] = {{"status", ojson::object()}};
  // A v1 CRD must have a schema. This one accepts any object, and the preserve flag stops the API
  // server from pruning the fields it does not describe.
  version["schema"] = {{"openAPIV3Schema", {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}};
  // Kubernetes requires a CRD's name to be its plural, a dot and its group, so metadata.name must
  // be built from the same values as the spec.
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata", Meta(plural + "." + kAgentGroup, false)},
          {"spec",
           {{"group", kAgentGroup},
            {"names", {{"kind", kind}, {"listKind", kind + "List"}, {"plural", plural}, {"singular", singular}}},
            {"scope", "Namespaced"},
            {"versions", ojson::array({version})}}}};
}

std::vector<ojson> CrdDocuments() {
  return {Crd("Agent", "agents", true), Crd("Extension", "extensions", true),
          Crd("ExtensionResourceOwner", "extensionresourceowners", false)};
}

// The 24 random bytes become 48 hexadecimal characters. The string is built with an explicit
// length, so a zero byte does not cut it short.
std::string RandomToken() {
  unsigned char raw[24];
  RAND_bytes(raw, sizeof raw);
  return net::HexEncode(std::string(reinterpret_cast<char*>(raw), sizeof raw));
}

// envFrom turns each key of the ConfigMap's data into an environment variable of the container, so
// the ConfigMap's name here must match the one AgentManifest writes. A null restart leaves the
// policy at the cluster's default, Always, which a Deployment requires; Job pods must name
// OnFailure or Never.
ojson PodSpec(const std::string& container, const std::string& image, ojson args, const char* restart) {
  ojson c = {{"name", container}, {"image", image}, {"args", std::move(args)},
             {"envFrom", ojson::array({{{"configMapRef", {{"name", "kelmar-agent-config"}}}}})}};
  ojson spec = {{"serviceAccountName", "kelmar-agent"}, {"containers", ojson::array({c})}};
  if (restart != nullptr) spec["restartPolicy"] = restart;
  return spec;
}

// The documents that do not depend on the record, as YAML, rendered once: emitting YAML is the
// dearest step of provisioning a record, and eight of the eleven documents never change.
struct FixedDocuments {
  std::string head;  // Namespace, the CRDs, ServiceAccount, ClusterRoleBinding
  std::string tail;  // Deployment, CronJob
};

const FixedDocuments& Fixed() {
  // The static is initialised once even when several threads arrive together. The object is never
  // deleted, so the returned reference stays valid until the process ends.
  static const FixedDocuments* fixed = [] {
    std::vector<ojson> head;
    // The Namespace leads so that a client applying the documents in order has it before the
    // objects that live in it.
    head.push_back({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", Meta(kAgentNamespace, false)}});
    for (auto& crd : CrdDocuments()) head.push_back(std::move(crd));
    head.push_back({{"apiVersion", "v1"}, {"kind", "ServiceAccount"}, {"metadata", Meta("kelmar-agent", true)}});
    head.push_back({{"apiVersion", "rbac.authorization.k8s.io/v1"},
                    {"kind", "ClusterRoleBinding"},
                    {"metadata", Meta("kelmar-agent", false)},
                    {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "ClusterRole"}, {"name", "cluster-admin"}}},
                    {"subjects", ojson::array({{{"kind", "ServiceAccount"}, {"name", "kelmar-agent"}, {"namespace", kAgentNamespace}}})}});
    // The selector must match the pod template's labels below, or the API server rejects the
    // Deployment. Both use "app", which is not among the labels Meta adds.
    ojson selector = {{"matchLabels", {{"app", "kelmar-agent"}}}};
    std::vector<ojson> tail;
    tail.push_back({{"apiVersion", "apps/v1"},
                    {"kind", "Deployment"},
                    {"metadata", Meta("kelmar-agent", true)},
                    {"spec",
                     {{"replicas", 1},
                      {"selector", selector},
                      {"template",
                       {{"metadata", {{"labels", {{"app", "kelmar-agent"}}}}},
                        {"spec", PodSpec("agent", "registry.kelmar.example/kelmar-agent:1.0.0", ojson::array({"run"}), nullptr)}}}}}});
    // Runs every ten minutes; Forbid skips a run while the previous one is still going.
    tail.push_back({{"apiVersion", "batch/v1"},
                    {"kind", "CronJob"},
                    {"metadata", Meta("kelmar-agent-inventory", true)},
                    {"spec",
                     {{"schedule", "*/10 * * * *"},
                      {"concurrencyPolicy", "Forbid"},
                      {"jobTemplate",
                       {{"spec",
                         {{"template",
                           {{"spec", PodSpec("inventory", "registry.kelmar.example/kelmar-agent:1.0.0",
                                             ojson::array({"inventory"}), "OnFailure")}}}}}}}}}});
    auto* f = new FixedDocuments;
    // Head documents end with a separator and tail documents begin with one, so other documents
    // can be put between the halves without a doubled or missing "---".
    for (const auto& d : head) f->head += kube::JsonToYaml(d) + "---\n";
    for (const auto& d : tail) f->tail += "---\n" + kube::JsonToYaml(d);
    return f;
  }();
  return *fixed;
}

}  // namespace

std::vector<nlohmann::json> AgentCrds() {
  // Built once: every agent start installs them.
  static const std::vector<nlohmann::json>* crds = [] {
    auto* out = new std::vector<nlohmann::json>;
    // Dumping and parsing converts from the ordered JSON type to the plain one that callers use.
    for (const auto& d : CrdDocuments()) out->push_back(nlohmann::json::parse(d.dump()));
    return out;
  }();
  return *crds;
}

std::string AgentManifest(const ManifestValues& v) {
  const FixedDocuments& fixed = Fixed();
  ojson config_map = {{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", Meta("kelmar-agent-config", true)},
                      {"data",
                       {{"clusterId", v.cluster_uid}, {"clusterName", v.cluster_name}, {"orgId", v.org_id},
                        {"serviceHost", v.service_host}}}};
  ojson job = {{"apiVersion", "batch/v1"},
               {"kind", "Job"},
               {"metadata", Meta(kBootstrapperJob, true)},
               {"spec",
                {{"backoffLimit", 4},
                 {"template",
                  {{"metadata", {{"labels", {{"app.kubernetes.io/name", kBootstrapperJob}}}}},
                   {"spec", PodSpec("bootstrapper", "registry.kelmar.example/orvex-bootstrapper:1.0.0",
                                    ojson::array({"--cluster-id", v.cluster_uid}), "OnFailure")}}}}}};
  // The token is drawn anew on each call, so two manifests for the same record differ here. Values
  // under a Secret's "data" must be Base64, hence the encoding on top of the hexadecimal text.
  ojson secret = {{"apiVersion", "v1"},
                  {"kind", "Secret"},
                  {"metadata", Meta("kelmar-agent-bootstrap", true)},
                  {"type", "Opaque"},
                  {"data", {{"bootstrap-token", net::Base64Encode(RandomToken())}}}};
  // Separators add up to ten for eleven documents: six at the end of head's documents, two written
  // here and two at the start of tail's.
  std::string out = fixed.head;
  out += kube::JsonToYaml(config_map);
  out += "---\n";
  out += kube::JsonToYaml(job);
  out += "---\n";
  out += kube::JsonToYaml(secret);
  out += fixed.tail;
  return out;
}

}  // namespace simservice
