// The rendered manifest and the values document, read back the way the cluster and the agent
// read them.
#include <gtest/gtest.h>

#include "pkg/carvelhelpers/package_manager.h"
#include "platform/base/status.h"
#include "platform/kube/yaml.h"
#include "platform/net/encoding.h"

namespace carvelhelpers {
namespace {

using ordered_json = nlohmann::ordered_json;
using namespace std::string_literals;

// Baseline that the tests share and then alter one field at a time; the flag for workloads and the
// extensions are left at their defaults here.
AgentValues SampleValues() {
  AgentValues v;
  v.Namespace = "zandor-system-kelmar";
  v.Agent.ConnectionTimeout = "100s";
  v.Agent.AccessToken = "token-1";
  // Filled by position, so the texts must follow the field order: cluster UID, cluster name,
  // organisation ID, supervisor namespace, host, certificate. As all are texts, a swap would still
  // compile and show up only in the key-by-key comparison of KeysInOrderAndEmptyOnesLeftOut.
  v.StackConfig = {"uid-1", "wc-1", "org-1", "ns-1", "kelmar.example.com", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"};
  return v;
}

std::unique_ptr<PackageManager> Manager() {
  // No request is made: rendering needs no cluster.
  kube::RestConfig config;
  config.host = "https://127.0.0.1:1";
  auto pm = NewPackageManager(config, logging::Logger());
  // The gtest ASSERT macros work only in functions returning void, so helpers with a result record
  // a failure with EXPECT and go on.
  EXPECT_TRUE(pm.ok()) << pm.status();
  return std::move(*pm);
}

// Cuts at each separator line and parses every piece by itself. For "a: 1\n---\nb: 2" the
// separator is found at 4, the first piece is "a: 1", and the next search starts at 4 + 5 = 9, on
// "b: 2". The last piece is the one with no separator after it, so even an empty manifest gives
// one piece.
std::vector<ordered_json> SplitDocuments(const std::string& manifest) {
  std::vector<ordered_json> docs;
  size_t start = 0;
  while (true) {
    size_t sep = manifest.find("\n---\n", start);
    auto doc = kube::YamlToOrderedJson(manifest.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    EXPECT_TRUE(doc.ok()) << doc.status();
    // A piece that does not parse still takes its place as null, so the later documents keep their
    // positions and the callers' indexes stay right.
    docs.push_back(doc.ok() ? *doc : ordered_json());
    if (sep == std::string::npos) return docs;
    // Five is the length of the separator with both of its line breaks.
    start = sep + 5;
  }
}

// The values text the manifest's Secret carries, decoded.
std::string ValuesFromManifest(const std::string& manifest) {
  auto docs = SplitDocuments(manifest);
  EXPECT_EQ(docs.size(), 4u);
  // EXPECT does not end the function, so this return is what keeps docs[3] within the vector.
  if (docs.size() != 4) return "";
  const auto& data = docs[3]["data"];
  // The Secret carries one key only; a second one would reach the agent as another values file.
  EXPECT_EQ(data.size(), 1u);
  auto decoded = net::Base64Decode(data.value("values.yml", ""));
  EXPECT_TRUE(decoded.ok()) << decoded.status();
  return decoded.ok() ? *decoded : "";
}

TEST(GetManifestTest, FourDocumentsReadBackWithTheirKindsNamesAndStringLabels) {
  auto manifest = Manager()->GetManifest(SampleValues());
  ASSERT_TRUE(manifest.ok()) << manifest.status();
  // Separators stand only between documents: four documents, three separators, none at either end.
  EXPECT_FALSE(manifest->starts_with("---"));
  EXPECT_FALSE(manifest->ends_with("---"));
  auto docs = SplitDocuments(*manifest);
  ASSERT_EQ(docs.size(), 4u) << *manifest;

  const ordered_json& ns = docs[0];
  EXPECT_EQ(ns["apiVersion"], "v1");
  EXPECT_EQ(ns["kind"], "Namespace");
  EXPECT_EQ(ns["metadata"]["name"], "zandor-system-kelmar");
  // Every label value reads back as a text, in the order given ("true" and "1.0" included).
  const ordered_json want_labels = {{"component", "kelmar"},
                                    {"orvex-extension", "true"},
                                    {"controller-tools.k8s.io", "1.0"},
                                    {"pod-security.kubernetes.io/enforce", "privileged"},
                                    {"pod-security.kubernetes.io/enforce-version", "latest"},
                                    {"pod-security.kubernetes.io/audit", "privileged"},
                                    {"pod-security.kubernetes.io/audit-version", "latest"},
                                    {"pod-security.kubernetes.io/warn", "privileged"},
                                    {"pod-security.kubernetes.io/warn-version", "latest"}};
  // Kubernetes accepts only texts as label values. Written without quotes, true would read back as
  // a boolean and 1.0 as a number, and this comparison with texts would fail.
  EXPECT_EQ(ns["metadata"]["labels"], want_labels);

  const ordered_json& sa = docs[1];
  EXPECT_EQ(sa["kind"], "ServiceAccount");
  // The metadata is compared as a whole, so an added key fails the test as much as a missing one.
  EXPECT_EQ(sa["metadata"], (ordered_json{{"name", "qarn-agent-admin"},
                                          {"namespace", "zandor-system-kelmar"},
                                          {"labels", {{"component", "kelmar"}}}}));

  const ordered_json& crb = docs[2];
  EXPECT_EQ(crb["apiVersion"], "rbac.authorization.k8s.io/v1");
  EXPECT_EQ(crb["kind"], "ClusterRoleBinding");
  // A ClusterRoleBinding is not namespaced, so its metadata holds a name only; the namespace
  // belongs to the subject below.
  EXPECT_EQ(crb["metadata"], (ordered_json{{"name", "qarn-agent-admin"}}));
  // The subject has to repeat the name and namespace of the ServiceAccount document, or the role
  // would be bound to an account that does not exist.
  EXPECT_EQ(crb["subjects"], ordered_json::parse(R"([{"kind":"ServiceAccount","name":"qarn-agent-admin","namespace":"zandor-system-kelmar"}])"));
  EXPECT_EQ(crb["roleRef"], ordered_json::parse(R"({"apiGroup":"rbac.authorization.k8s.io","kind":"ClusterRole","name":"cluster-admin"})"));

  const ordered_json& secret = docs[3];
  EXPECT_EQ(secret["apiVersion"], "v1");
  EXPECT_EQ(secret["kind"], "Secret");
  EXPECT_EQ(secret["metadata"], (ordered_json{{"name", "qarn-agent-package-values"},
                                              {"namespace", "zandor-system-kelmar"},
                                              {"labels", {{"component", "kelmar"}}}}));
  EXPECT_EQ(ValuesFromManifest(*manifest), *AgentValuesYaml(SampleValues()));
}

TEST(GetManifestTest, Base64WithPlusAndSlashIsStoredUnchanged) {
  AgentValues v = SampleValues();
  // Bytes chosen so that the encoding holds both "+" and "/" whatever the alignment.
  v.Agent.AccessToken = "~~~" + std::string(3, '?') + "~~~" + std::string(3, '?') + ">>>";
  auto yaml = AgentValuesYaml(v);
  ASSERT_TRUE(yaml.ok());
  std::string encoded = net::Base64Encode(*yaml);
  // These two checks guard the premise of the test. In a run of three equal bytes one falls third
  // in its Base64 group, and its low six bits become a character of their own: "~" is 0x7E, giving
  // 62, which is "+"; "?" is 0x3F, giving 63, which is "/".
  ASSERT_NE(encoded.find('+'), std::string::npos);
  ASSERT_NE(encoded.find('/'), std::string::npos);

  auto manifest = Manager()->GetManifest(v);
  ASSERT_TRUE(manifest.ok()) << manifest.status();
  auto docs = SplitDocuments(*manifest);
  ASSERT_EQ(docs.size(), 4u);
  // The stored text itself is compared, not just its decoded form, so escaping or a URL-safe
  // alphabet on the way into the template would show.
  EXPECT_EQ(docs[3]["data"]["values.yml"], encoded);
  EXPECT_EQ(ValuesFromManifest(*manifest), *yaml);
}

TEST(AgentValuesTest, KeysInOrderAndEmptyOnesLeftOut) {
  AgentValues v = SampleValues();
  v.Agent.EnableWorkload = true;
  // By position: data protection first, policy second.
  v.Extensions = ExtensionsSection{Extension{true}, Extension{true}};
  auto yaml = AgentValuesYaml(v);
  ASSERT_TRUE(yaml.ok()) << yaml.status();
  auto doc = kube::YamlToOrderedJson(*yaml);
  ASSERT_TRUE(doc.ok()) << doc.status();
  // Compared as text so that key order counts.
  EXPECT_EQ(doc->dump(),
            R"({"namespace":"zandor-system-kelmar",)"
            R"("agent":{"connectTimeout":"100s","enableWorkload":true,"accessToken":"token-1"},)"
            R"("stackConfig":{"clusterUid":"uid-1","clusterName":"wc-1","orgId":"org-1","supervisorNamespace":"ns-1",)"
            R"("kelmarHost":"kelmar.example.com","tlsCert":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},)"
            R"("extensions":{"dataProtection":{"enabled":true},"policy":{"enabled":true}}})")
      << *yaml;

  // With nothing set the result is still a valid document holding an empty map, not an empty text.
  // In the next check a single set field brings in its own group and no other.
  EXPECT_EQ(*AgentValuesYaml(AgentValues{}), "{}\n");
  AgentValues only_stack;
  only_stack.StackConfig.OrgID = "org-1";
  EXPECT_EQ(*AgentValuesYaml(only_stack), "stackConfig:\n  orgId: org-1\n");
}

TEST(AgentValuesTest, Extensions) {
  struct Case {
    std::string name;
    std::optional<ExtensionsSection> extensions;
    ordered_json want;  // the "extensions" value; null: no key
  };
  // Presence and value are separate matters. A missing section and a section without members both
  // give no key at all, while a member that is present but false gives its key with an empty
  // group, because the false flag is itself left out.
  const Case cases[] = {
      {"none switched on", std::nullopt, nullptr},
      {"group present, no member", ExtensionsSection{}, nullptr},
      {"only data protection", ExtensionsSection{Extension{true}, std::nullopt},
       {{"dataProtection", {{"enabled", true}}}}},
      {"only policy", ExtensionsSection{std::nullopt, Extension{true}}, {{"policy", {{"enabled", true}}}}},
      {"both", ExtensionsSection{Extension{true}, Extension{true}},
       {{"dataProtection", {{"enabled", true}}}, {"policy", {{"enabled", true}}}}},
      {"present but off is written as an empty group", ExtensionsSection{Extension{false}, Extension{true}},
       {{"dataProtection", ordered_json::object()}, {"policy", {{"enabled", true}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentValues v = SampleValues();
    v.Extensions = c.extensions;
    auto yaml = AgentValuesYaml(v);
    ASSERT_TRUE(yaml.ok()) << yaml.status();
    auto doc = kube::YamlToOrderedJson(*yaml);
    ASSERT_TRUE(doc.ok()) << doc.status();
    // Absence is tested with contains(), since operator[] on a non-const JSON object would insert
    // the missing key as null.
    if (c.want.is_null()) {
      EXPECT_FALSE(doc->contains("extensions")) << *yaml;
    } else {
      EXPECT_EQ((*doc)["extensions"], c.want) << *yaml;
    }
  }
}

TEST(AgentValuesTest, SecretsAndCertificatesSurviveTheSecretExactly) {
  // A 64 KB CA bundle: PEM blocks of 64-character lines.
  std::string ca;
  // One block is 28 + 20 * 65 + 26 = 1354 bytes, so the loop stops after 49 blocks with 66346
  // bytes, just over 64 KB.
  while (ca.size() < 64 * 1024) {
    ca += "-----BEGIN CERTIFICATE-----\n";
    // 63 letters and a slash make the 64 characters of a line; the letters run from A to T, so a
    // lost or swapped line changes the text.
    for (int i = 0; i < 20; ++i) ca += std::string(63, static_cast<char>('A' + i)) + "/\n";
    ca += "-----END CERTIFICATE-----\n";
  }
  // Texts that a YAML reader would take for something else if written plainly: indicators, words
  // and numbers with a type of their own, line breaks, and document markers. Two spellings matter:
  // the s suffix on the NUL entry keeps the bytes after the NUL, which a plain literal would lose,
  // and the BOM literal is split because the "b" of "bom" would otherwise be read as a further hex
  // digit of the escape.
  const std::string tokens[] = {
      "key: value # not a comment",
      "line one\nline two",
      "ends with a line break\n",
      "two trailing breaks\n\n",
      "\"double\" and 'single' quotes",
      "  leading and trailing spaces  ",
      "- dash", "? question", "[flow]", "{map: 1}", "*alias", "&anchor", "!tag", "%directive", "@at", "`tick", "|", ">",
      "yes", "no", "on", "null", "~", "true", "0x1F", "1e3", "0o17", ".inf", "012",
      "tab\tinside", "carriage\r\nreturn", "back\\slash", "unicode \xc3\xa9 \xe2\x9c\x93", "\xef\xbb\xbf" "bom",
      "next\xc2\x85line", "line\xe2\x80\xa8separator", "nul\0byte"s,
      "---", "...", "#hash",
  };
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token);
    AgentValues v = SampleValues();
    v.Agent.AccessToken = token;
    v.StackConfig.TlsCert = ca;
    auto manifest = Manager()->GetManifest(v);
    ASSERT_TRUE(manifest.ok()) << manifest.status();
    // Goes the whole way back: manifest, Secret, Base64, YAML, JSON. A loss in any of these layers
    // shows up in the two comparisons below.
    auto doc = kube::YamlToJson(ValuesFromManifest(*manifest));
    ASSERT_TRUE(doc.ok()) << doc.status();
    EXPECT_EQ((*doc)["agent"]["accessToken"], token);
    EXPECT_EQ((*doc)["stackConfig"]["tlsCert"], ca);
  }
}

TEST(AgentValuesTest, TextThatCannotBeCarriedIsRefusedNotAltered) {
  AgentValues v = SampleValues();
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8.
  v.Agent.AccessToken = "not utf-8 \xff\xfe";
  auto yaml = AgentValuesYaml(v);
  ASSERT_FALSE(yaml.ok()) << *yaml;
  // The key is named, the text itself (a secret) is not.
  EXPECT_EQ(base::Message(yaml.status()), "values cannot be written as YAML: agent.accessToken is not valid UTF-8");
  // Rendering passes the refusal on instead of producing a manifest without the token.
  EXPECT_FALSE(Manager()->GetManifest(v).ok());
  // In order: 0xC0 0xAF spells "/" in two bytes instead of one, the second decodes to U+D800, the
  // third to U+110000, one past the last code point, the fourth lacks its third byte, and the last
  // has no lead byte.
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    v.Agent.AccessToken = bad;  // overlong, surrogate, beyond U+10FFFF, cut short, stray continuation
    EXPECT_FALSE(AgentValuesYaml(v).ok()) << net::HexEncode(bad);
  }
}

TEST(AppendYamlConfigTest, Table) {
  struct Case {
    std::vector<std::string> texts;
    std::string want;
  };
  // Each text loses one leading "---\n" and one trailing "\n---", and only then the line breaks at
  // its ends. So "---\nabc\n---\n" becomes "abc\n---\n", which does not end in "\n---", and
  // trimming leaves "abc\n---". Empty texts are not dropped: "", "x", "" are joined by two
  // separators.
  const Case cases[] = {
      {{}, ""},
      {{"---\nabc\n---"}, "abc"},
      {{"---\nabc\n---\n"}, "abc\n---"},  // the trailing "---" is kept when a line break follows it
      {{"a: 1\n", "---\nb: 2\n"}, "a: 1\n---\nb: 2"},
      {{"\n\na: 1\n\n", "b: 2"}, "a: 1\n---\nb: 2"},
      {{"---\n---\nabc"}, "---\nabc"},  // one leading separator goes, not two
      {{"----\nabc"}, "----\nabc"},
      {{"", "x", ""}, "\n---\nx\n---\n"},
      {{"---\n"}, ""},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& t : c.texts) trace += "[" + t + "]";
    SCOPED_TRACE(trace);
    EXPECT_EQ(appendYamlConfig(c.texts), c.want);
  }
}

TEST(TemplateTest, PlaceholdersAreReplacedAsPlainText) {
  // Blanks around the name are accepted. The value of B looks like a placeholder on purpose, to
  // show that replaced text is not scanned again.
  auto out = parse("t", "a: {{.A}}\nb: {{ .B }}{{.A}}\n", {{"A", "x: \"y\""}, {"B", "{{.A}}"}});
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ(*out, "a: x: \"y\"\nb: {{.A}}x: \"y\"\n");  // values are not expanded again

  // The number after the template name is the line of the placeholder: the first case has a line
  // break ahead of it and reports 2, the others 1.
  const std::pair<std::string, std::string> bad[] = {
      {"x\n{{.Missing}}", "template: t:2: executing \"t\" at <.Missing>: no value for Missing"},
      {"{{.A", "template: t:1: unclosed action"},
      {"{{A}}", "template: t:1: unexpected \"A\" in command"},
      {"{{.A B}}", "template: t:1: unexpected \".A B\" in command"},
  };
  for (const auto& [tmpl, want] : bad) {
    SCOPED_TRACE(tmpl);
    auto got = parse("t", tmpl, {{"A", "1"}});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(base::Message(got.status()), want);
  }
}

}  // namespace
}  // namespace carvelhelpers
