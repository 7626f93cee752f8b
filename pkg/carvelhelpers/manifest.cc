// The manifest that prepares a workload cluster for the agent package, and the package's values.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "pkg/carvelhelpers/package_manager.h"
#include "platform/base/status.h"
#include "platform/base/utf8.h"
#include "platform/kube/yaml.h"
#include "platform/net/encoding.h"

namespace carvelhelpers {
namespace {

using ordered_json = nlohmann::ordered_json;

// Serves only as the prefix of parse's errors. Both templates share it, and the line number that
// follows counts within whichever one was being rendered.
constexpr std::string_view kTemplateName = "agentv1alpha1definition";

// Label values are quoted: "true" and "1.0" would otherwise read as a boolean and a number, and
// the API server accepts only strings.
constexpr std::string_view kManifestTemplate = R"(---
apiVersion: v1
kind: Namespace
metadata:
  name: {{.Namespace}}
  labels:
    component: "kelmar"
    orvex-extension: "true"
    controller-tools.k8s.io: "1.0"
    pod-security.kubernetes.io/enforce: "privileged"
    pod-security.kubernetes.io/enforce-version: "latest"
    pod-security.kubernetes.io/audit: "privileged"
    pod-security.kubernetes.io/audit-version: "latest"
    pod-security.kubernetes.io/warn: "privileged"
    pod-security.kubernetes.io/warn-version: "latest"
---
apiVersion: v1
kind: ServiceAccount
metadata:
  name: {{.ServiceAccountName}}
  namespace: {{.Namespace}}
  labels:
    component: "kelmar"
---
apiVersion: rbac.authorization.k8s.io/v1
kind: ClusterRoleBinding
metadata:
  name: {{.ClusterRoleBindingName}}
subjects:
- kind: ServiceAccount
  name: {{.ServiceAccountName}}
  namespace: {{.Namespace}}
roleRef:
  apiGroup: rbac.authorization.k8s.io
  kind: ClusterRole
  name: cluster-admin
)";

// The Base64 alphabet holds no quote or backslash, so the quoted value is always the plain text;
// quoting keeps a text of digits from reading as a number.
constexpr std::string_view kSecretTemplate = R"(---
apiVersion: v1
kind: Secret
metadata:
  name: {{.SecretName}}
  namespace: {{.Namespace}}
  labels:
    component: "kelmar"
data:
  values.yml: "{{.Values}}"
)";

// Builds the values as ordered JSON, where insertion order is the key order of the YAML; a plain
// nlohmann::json would sort the keys. Moving a line here changes the rendered text. With only
// Namespace "ns" and OrgID "o1" set, the result is
// {"namespace":"ns","stackConfig":{"orgId":"o1"}}, with no agent group.
ordered_json ValuesDocument(const AgentValues& v) {
  ordered_json doc = ordered_json::object();
  auto put = [](ordered_json& m, const char* key, const std::string& s) {
    if (!s.empty()) m[key] = s;
  };
  put(doc, "namespace", v.Namespace);

  ordered_json agent = ordered_json::object();
  put(agent, "connectTimeout", v.Agent.ConnectionTimeout);
  if (v.Agent.EnableWorkload) agent["enableWorkload"] = true;
  put(agent, "accessToken", v.Agent.AccessToken);
  if (!agent.empty()) doc["agent"] = std::move(agent);

  ordered_json stack = ordered_json::object();
  put(stack, "clusterUid", v.StackConfig.ClusterUid);
  put(stack, "clusterName", v.StackConfig.ClusterName);
  put(stack, "orgId", v.StackConfig.OrgID);
  put(stack, "supervisorNamespace", v.StackConfig.SupervisorNamespace);
  put(stack, "kelmarHost", v.StackConfig.KelmarHost);
  put(stack, "tlsCert", v.StackConfig.TlsCert);
  if (!stack.empty()) doc["stackConfig"] = std::move(stack);

  if (v.Extensions) {
    // A present extension is written even when off: the package tells "off" from "not set".
    auto extension = [](const Extension& e) {
      // Starts as an object because a default-made JSON value is null, and a disabled extension
      // has to come out as {}.
      ordered_json x = ordered_json::object();
      if (e.Enabled) x["enabled"] = true;
      return x;
    };
    ordered_json ext = ordered_json::object();
    if (v.Extensions->DataProtection) ext["dataProtection"] = extension(*v.Extensions->DataProtection);
    if (v.Extensions->Policy) ext["policy"] = extension(*v.Extensions->Policy);
    // A Policy that is present but off makes ext {"policy":{}}, which is not empty and is written.
    // With neither member present, the whole "extensions" key is left out.
    if (!ext.empty()) doc["extensions"] = std::move(ext);
  }
  return doc;
}

// The dotted path of the first text that is not valid UTF-8, or "".
std::string FirstInvalidText(const ordered_json& v, const std::string& path) {
  if (v.is_string()) return base::ValidUtf8(v.get_ref<const std::string&>()) ? "" : path;
  // Booleans hold no text to check, and ValuesDocument makes no arrays, so objects are all that
  // needs descending into.
  if (!v.is_object()) return "";
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Builds the path on the way down: a bad cluster name is reported as
    // "stackConfig.clusterName". The empty path at the top adds no leading dot.
    if (std::string bad = FirstInvalidText(it.value(), path.empty() ? it.key() : path + "." + it.key()); !bad.empty()) {
      return bad;
    }
  }
  return "";
}

// Lines count from 1, plus one for each newline before pos: in "a\nb\nc", pos 4 is the "c" and
// gives 3.
size_t LineOf(std::string_view text, size_t pos) {
  size_t line = 1;
  for (size_t i = 0; i < pos && i < text.size(); ++i) line += text[i] == '\n';
  return line;
}

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

absl::StatusOr<std::string> AgentValuesYaml(const AgentValues& values) {
  ordered_json doc = ValuesDocument(values);
  // YAML is Unicode text: bytes that are not UTF-8 would make the whole document unreadable to
  // the agent (or reach it altered), so such a value is refused here. Only its key is named: the
  // values are secrets.
  if (std::string bad = FirstInvalidText(doc, ""); !bad.empty()) {
    return base::Errorf("values cannot be written as YAML: {} is not valid UTF-8", bad);
  }
  return kube::JsonToYaml(doc);
}

// Replaces each {{.Name}} in a single pass from left to right. Inserted values go straight to the
// output and are not scanned again, so a value containing "{{" comes out as it is. Nothing is
// quoted or escaped for YAML, so the caller must pass text that fits its place in the template. An
// error returns no partial output.
absl::StatusOr<std::string> parse(std::string_view name, std::string_view tmpl,
                                  const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(tmpl.size());
  size_t pos = 0;
  while (true) {
    size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      return out;
    }
    out.append(tmpl.substr(pos, open - pos));
    size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return base::Errorf("template: {}:{}: unclosed action", name, LineOf(tmpl, open));
    }
    // For "name: {{.A}}\n", open is 6 and close is 10, so the action is the two characters ".A".
    // The key looked up is "A", and scanning resumes at 12 with the newline.
    std::string_view action = tmpl.substr(open + 2, close - open - 2);
    while (!action.empty() && action.front() == ' ') action.remove_prefix(1);
    while (!action.empty() && action.back() == ' ') action.remove_suffix(1);
    // The length test comes first, so an empty action is never indexed and a lone dot is refused.
    // "{{ .Name }}" passes once trimmed, while "{{Name}}" and "{{.A.B}}" do not.
    bool well_formed = action.size() > 1 && action[0] == '.';
    for (size_t i = 1; well_formed && i < action.size(); ++i) well_formed = IsIdentifierChar(action[i]);
    if (!well_formed) {
      return base::Errorf("template: {}:{}: unexpected \"{}\" in command", name, LineOf(tmpl, open), action);
    }
    auto it = values.find(std::string(action.substr(1)));
    // A name without an entry is an error and not a blank, so a mistyped placeholder cannot leave
    // a hole in the manifest. An entry whose value is empty is still accepted.
    if (it == values.end()) {
      return base::Errorf("template: {}:{}: executing \"{}\" at <{}>: no value for {}", name, LineOf(tmpl, open), name,
                          action, action.substr(1));
    }
    out.append(it->second);
    pos = close + 2;
  }
}

absl::StatusOr<std::string> getManifest(std::string_view ns, std::string_view service_account_name,
                                        std::string_view cluster_role_binding_name) {
  return parse(kTemplateName, kManifestTemplate,
               {{"Namespace", std::string(ns)},
                {"ServiceAccountName", std::string(service_account_name)},
                {"ClusterRoleBindingName", std::string(cluster_role_binding_name)}});
}

// Renders the YAML first and then encodes it, because a Secret's data field takes Base64. The
// Secret's name is the one installPackage puts in its secretRef. The key under data is spelled out
// in the template, so changing kValuesSecretKey alone does not alter it.
absl::StatusOr<std::string> getSecret(std::string_view ns, const AgentValues& values) {
  ASSIGN_OR_RETURN(std::string yaml, AgentValuesYaml(values));
  return parse(kTemplateName, kSecretTemplate,
               {{"SecretName", std::string(kValuesSecretName)},
                {"Namespace", std::string(ns)},
                {"Values", net::Base64Encode(yaml)}});
}

// Joins texts so that one separator stands between neighbours, whether or not they bring their
// own. Each loses one leading and one trailing "---" line, then its outer newlines; separators
// inside a text stay. "---\na\n" and "---\nb\n" become "a\n---\nb", with no newline at the end.
std::string appendYamlConfig(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string_view t = texts[i];
    if (t.starts_with("---\n")) t.remove_prefix(4);
    if (t.ends_with("\n---")) t.remove_suffix(4);
    while (!t.empty() && t.front() == '\n') t.remove_prefix(1);
    while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
    if (i > 0) out += "\n---\n";
    out.append(t);
  }
  return out;
}

// Renders both parts before joining them, so a failure in either returns its error and no half
// manifest.
absl::StatusOr<std::string> packageManager::GetManifest(const AgentValues& values) const {
  auto manifest = getManifest(apis::kAgentNamespace, kServiceAccountName, kClusterRoleBindingName);
  if (!manifest.ok()) {
    log_.Error(manifest.status(), "templating manifest");
    return manifest.status();
  }
  auto secret = getSecret(apis::kAgentNamespace, values);
  if (!secret.ok()) {
    log_.Error(secret.status(), "templating values secret");
    return secret.status();
  }
  // The order matters: the Namespace document leads the first part, so applying the text from top
  // to bottom creates the namespace before the ServiceAccount and the Secret that live in it.
  return appendYamlConfig({*manifest, *secret});
}

}  // namespace carvelhelpers
