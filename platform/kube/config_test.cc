#include "platform/kube/config.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "absl/strings/escaping.h"
#include "platform/base/status.h"
#include "test/util/file_opens.h"
#include "test/util/temp_dir.h"

namespace kube {
namespace {

namespace fs = std::filesystem;

using testutil::FileOpens;
using testutil::TempDir;

std::string B64(std::string_view s) { return absl::Base64Escape(std::string(s)); }

// A kubeconfig with one context "c" joining cluster "k" and user "u", bodies given as YAML.
std::string OneContext(const std::string& cluster, const std::string& user, const std::string& extra = "") {
  return "apiVersion: v1\nkind: Config\ncurrent-context: c\n"
         "clusters:\n- name: k\n  cluster:\n" + cluster +
         "users:\n- name: u\n  user:\n" + user +
         "contexts:\n- name: c\n  context: {cluster: k, user: u, namespace: team-a}\n" + extra;
}

TEST(RestConfigFromKubeconfig, ReadsEveryField) {
  TempDir dir;
  dir.Write("pki/ca.pem", "CA-FROM-FILE");
  dir.Write("pki/client.pem", "CERT-FROM-FILE");
  dir.Write("pki/client.key", "KEY-FROM-FILE");
  dir.Write("token", "file-token\n");

  struct Case {
    std::string name, cluster, user;
    RestConfig want;
  } cases[] = {
      {"data fields and a path-prefixed server",
       "    server: https://10.0.0.1:6443/k8s/clusters/c-1/\n"
       "    certificate-authority-data: " + B64("CA-PEM") + "\n    tls-server-name: api.internal\n"
       "    proxy-url: http://proxy:3128\n",
       "    client-certificate-data: " + B64("CERT-PEM") + "\n    client-key-data: " + B64("KEY-PEM") + "\n",
       {.host = "https://10.0.0.1:6443", .api_path = "/k8s/clusters/c-1", .ca_data = "CA-PEM",
        .cert_data = "CERT-PEM", .key_data = "KEY-PEM", .server_name = "api.internal",
        .proxy_url = "http://proxy:3128", .default_namespace = "team-a"}},
      {"file fields relative to the kubeconfig's directory",
       "    server: https://[::1]:8443\n    certificate-authority: pki/ca.pem\n",
       "    client-certificate: pki/client.pem\n    client-key: pki/client.key\n",
       {.host = "https://[::1]:8443", .ca_data = "CA-FROM-FILE", .cert_data = "CERT-FROM-FILE",
        .key_data = "KEY-FROM-FILE", .default_namespace = "team-a"}},
      {"token wins over tokenFile; insecure without CA",
       "    server: example.com:6443\n    insecure-skip-tls-verify: true\n",
       "    token: abc\n    tokenFile: token\n",
       {.host = "https://example.com:6443", .insecure_skip_tls_verify = true, .bearer_token = "abc",
        .default_namespace = "team-a"}},
      {"tokenFile alone is kept for re-reading",
       "    server: https://h\n", "    tokenFile: token\n    username: admin\n    password: pw\n",
       {.host = "https://h", .bearer_token_file = (fs::path(dir.path()) / "token").string(), .username = "admin",
        .password = "pw", .default_namespace = "team-a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write("kubeconfig", OneContext(c.cluster, c.user));
    auto got = RestConfigFromKubeconfigFile(path);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->api_path, c.want.api_path);
    EXPECT_EQ(got->ca_data, c.want.ca_data);
    EXPECT_EQ(got->cert_data, c.want.cert_data);
    EXPECT_EQ(got->key_data, c.want.key_data);
    EXPECT_EQ(got->insecure_skip_tls_verify, c.want.insecure_skip_tls_verify);
    EXPECT_EQ(got->server_name, c.want.server_name);
    EXPECT_EQ(got->bearer_token, c.want.bearer_token);
    EXPECT_EQ(got->bearer_token_file, c.want.bearer_token_file);
    EXPECT_EQ(got->username, c.want.username);
    EXPECT_EQ(got->password, c.want.password);
    EXPECT_EQ(got->proxy_url, c.want.proxy_url);
    EXPECT_EQ(got->default_namespace, c.want.default_namespace);
    EXPECT_EQ(got->qps, 0);  // no client-side rate limit unless asked
  }
}

TEST(RestConfigFromKubeconfig, RepeatedDocumentsGiveTheSameSettings) {
  std::string inline_doc = OneContext("    server: https://h\n    certificate-authority-data: " + B64("CA") + "\n",
                                      "    token: t\n");
  auto a = RestConfigFromKubeconfigBytes(inline_doc);
  auto b = RestConfigFromKubeconfigBytes(inline_doc);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(b->ca_data, "CA");
  EXPECT_EQ(b->bearer_token, "t");
  EXPECT_EQ(b->default_namespace, "team-a");
  // The context is part of the key.
  EXPECT_FALSE(RestConfigFromKubeconfigBytes(inline_doc, "other").ok());
}

TEST(RestConfigFromKubeconfig, RefusesBrokenOrUnsafeDocuments) {
  const std::string ok_cluster = "    server: https://h:6443\n";
  const std::string ok_user = "    token: t\n";
  struct Case {
    std::string name, doc, context, want;
  } cases[] = {
      {"malformed YAML", "clusters: [\n", "", "invalid kubeconfig: error converting YAML to JSON"},
      {"not a map", "- a\n- b\n", "", "the document must be a map"},
      {"wrong field type", OneContext("    server: [1]\n", ok_user), "", "clusters[0].cluster.server must be a string"},
      {"bad base64", OneContext(ok_cluster + "    certificate-authority-data: '@@@'\n", ok_user), "",
       "certificate-authority-data is not valid base64"},
      {"empty document", "", "", "no configuration has been provided"},
      {"no current context", "clusters:\n- name: k\n  cluster: {server: https://h}\n", "", "current-context is not set"},
      {"missing context", OneContext(ok_cluster, ok_user), "other", "context \"other\" does not exist"},
      {"missing cluster", OneContext(ok_cluster, ok_user, "- name: d\n  context: {cluster: nope, user: u}\n"), "d",
       "cluster \"nope\" of context \"d\" does not exist"},
      {"no server", OneContext("    tls-server-name: x\n", ok_user), "", "no server found for cluster \"k\""},
      {"exec plugin", OneContext(ok_cluster, "    exec:\n      command: /bin/steal-secrets\n      apiVersion: v1\n"), "",
       "credential plugins are not run"},
      {"auth provider", OneContext(ok_cluster, "    auth-provider: {name: gcp}\n"), "", "credential plugins are not run"},
      {"both CA forms", OneContext(ok_cluster + "    certificate-authority: /x\n    certificate-authority-data: " +
                                       B64("x") + "\n", ok_user), "", "names a file in certificate-authority"},
      {"insecure with CA", OneContext(ok_cluster + "    insecure-skip-tls-verify: true\n    certificate-authority-data: " +
                                          B64("x") + "\n", ok_user), "", "insecure flag is not allowed"},
      {"certificate without key", OneContext(ok_cluster, "    client-certificate-data: " + B64("x") + "\n"), "",
       "without a key"},
      {"server with another scheme", OneContext("    server: ftp://h\n", ok_user), "", "must be an http or https URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RestConfigFromKubeconfigBytes(c.doc, c.context);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(base::Message(got.status()).find(c.want), std::string::npos) << got.status();
  }
}

// A document handed over (a workload cluster's kubeconfig Secret) is written by whoever controls
// that namespace: it must never make this process open a file, such as its own service-account
// token, and send what it holds to a server of the writer's choosing.
TEST(RestConfigFromKubeconfig, DocumentsNeverOpenTheFilesTheyName) {
  TempDir dir;
  std::string canary = dir.Write("sa/token", "the-process-own-token");
  std::string inline_ca = "    certificate-authority-data: " + B64("CA") + "\n";
  struct Case {
    std::string name, cluster, user, field;
  } cases[] = {
      {"tokenFile", "    server: https://attacker:443\n" + inline_ca, "    tokenFile: " + canary + "\n", "tokenFile"},
      {"tokenFile beside an inline token", "    server: https://h\n" + inline_ca,
       "    token: t\n    tokenFile: " + canary + "\n", "tokenFile"},
      {"relative tokenFile", "    server: https://h\n", "    tokenFile: sa/token\n", "tokenFile"},
      {"certificate-authority", "    server: https://h\n    certificate-authority: " + canary + "\n", "    token: t\n",
       "certificate-authority"},
      {"client-certificate", "    server: https://h\n" + inline_ca,
       "    client-certificate: " + canary + "\n    client-key-data: " + B64("KEY") + "\n", "client-certificate"},
      {"client-key", "    server: https://h\n" + inline_ca,
       "    client-certificate-data: " + B64("CERT") + "\n    client-key: " + canary + "\n", "client-key"},
  };
  FileOpens opens(canary);
  ASSERT_TRUE(opens.watching());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RestConfigFromKubeconfigBytes(OneContext(c.cluster, c.user));
    ASSERT_FALSE(got.ok());
    std::string msg(base::Message(got.status()));
    EXPECT_NE(msg.find("names a file in " + c.field + ";"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("sa/token"), std::string::npos) << "the path stays out of the error: " << msg;
  }
  EXPECT_EQ(opens.Count(), 0) << "the named file was opened";

  // The process's own kubeconfig, a file it was pointed at, still reads the files it names.
  std::string own = dir.Write("kubeconfig", OneContext("    server: https://h\n", "    tokenFile: sa/token\n"));
  auto mine = RestConfigFromKubeconfigFile(own);
  ASSERT_TRUE(mine.ok()) << mine.status();
  EXPECT_EQ(mine->bearer_token_file, canary);
  EXPECT_GT(opens.Count(), 0) << "the watch sees an open when there is one";
}

TEST(RestConfigFromKubeconfig, ErrorsNeverCarrySecrets) {
  auto got = RestConfigFromKubeconfigBytes(
      OneContext("    server: https://h\n    certificate-authority-data: " + B64("x") + "\n    certificate-authority: /y\n",
                 "    token: very-secret-token\n    client-key-data: '@@not-base64-secret@@'\n"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(base::Message(got.status()).find("secret"), std::string::npos) << got.status();
}

TEST(InClusterConfig, ReadsServiceAccountFiles) {
  TempDir dir;
  dir.Write("sa/token", "sa-token");
  dir.Write("sa/ca.crt", "SA-CA");
  dir.Write("sa/namespace", "kube-system\n");
  std::map<std::string, std::string> env = {{"KUBERNETES_SERVICE_HOST", "fd00::1"}, {"KUBERNETES_SERVICE_PORT", "443"}};
  InClusterOptions opts{.getenv = [&](const std::string& k) { return env.count(k) ? env[k] : ""; },
                        .service_account_dir = dir.path() + "/sa"};
  auto got = InClusterConfig(opts);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->host, "https://[fd00::1]:443");
  EXPECT_EQ(got->ca_data, "SA-CA");
  EXPECT_EQ(got->bearer_token_file, dir.path() + "/sa/token");
  EXPECT_TRUE(got->bearer_token.empty());  // read per request so a rotated token is picked up
  EXPECT_EQ(got->default_namespace, "kube-system");

  env.erase("KUBERNETES_SERVICE_PORT");
  EXPECT_NE(base::Message(InClusterConfig(opts).status()).find("KUBERNETES_SERVICE_PORT must be defined"),
            std::string::npos);
  env["KUBERNETES_SERVICE_PORT"] = "443";
  fs::remove(dir.path() + "/sa/token");
  EXPECT_NE(base::Message(InClusterConfig(opts).status()).find("unable to read the service-account token"),
            std::string::npos);
}

TEST(GetConfig, FollowsTheStandardLookupOrder) {
  TempDir dir;
  auto kubeconfig = [](const std::string& ctx, const std::string& server) {
    return "current-context: " + ctx + "\nclusters:\n- name: " + ctx + "\n  cluster: {server: '" + server +
           "'}\ncontexts:\n- name: " + ctx + "\n  context: {cluster: " + ctx + "}\n";
  };
  std::string first = dir.Write("first", kubeconfig("one", "https://first"));
  std::string second = dir.Write("second", kubeconfig("two", "https://second") +
                                               "- name: one\n  context: {cluster: two}\n");
  dir.Write("home/.kube/config", kubeconfig("home", "https://home"));
  dir.Write("sa/token", "t");
  dir.Write("sa/ca.crt", "ca");

  std::map<std::string, std::string> env;
  LookupOptions opts;
  opts.in_cluster.getenv = [&](const std::string& k) { return env.count(k) ? env[k] : ""; };
  opts.in_cluster.service_account_dir = dir.path() + "/sa";
  opts.home = dir.path() + "/home";

  // KUBECONFIG: files merged, the first to name a context wins, missing files skipped.
  env["KUBECONFIG"] = dir.path() + "/missing:" + first + ":" + second;
  env["KUBERNETES_SERVICE_HOST"] = "10.0.0.1";
  env["KUBERNETES_SERVICE_PORT"] = "443";
  auto got = GetConfig(opts);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->host, "https://first");
  opts.context = "two";
  got = GetConfig(opts);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->host, "https://second");
  opts.context = "";

  // No KUBECONFIG: in-cluster.
  env.erase("KUBECONFIG");
  got = GetConfig(opts);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->host, "https://10.0.0.1:443");

  // Neither: $HOME/.kube/config.
  env.clear();
  got = GetConfig(opts);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->host, "https://home");

  // Nothing at all.
  opts.home = dir.path() + "/nowhere";
  EXPECT_FALSE(GetConfig(opts).ok());

  // An explicit path comes first.
  opts.kubeconfig_path = second;
  env["KUBECONFIG"] = first;
  got = GetConfig(opts);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->host, "https://second");
}

}  // namespace
}  // namespace kube
