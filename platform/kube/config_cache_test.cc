#include "platform/kube/config_cache.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "platform/base/status.h"
#include "platform/kube/testing/pem_bytes.h"

namespace kube {
namespace {

std::string Unpadded(std::string b64) {
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

// A kubeconfig with two contexts over one cluster and user; bodies as YAML.
std::string Doc(const std::string& cluster, const std::string& user) {
  return "apiVersion: v1\nkind: Config\ncurrent-context: c\n"
         "clusters:\n- name: k\n  cluster:\n" + cluster +
         "users:\n- name: u\n  user:\n" + user +
         "contexts:\n- name: c\n  context:\n    cluster: k\n    user: u\n    namespace: team-a\n"
         "- name: d\n  context:\n    cluster: k\n    user: u\n    namespace: team-b\n";
}

// A workload cluster's kubeconfig as a fleet has them: its own CA, client certificate and key
// (about 4 KB of PEM between them).
std::string ClusterDoc(int i) {
  return Doc(absl::StrCat("    server: https://10.0.", i / 250, ".", i % 250, ":6443/k8s/clusters/c-", i,
                          "\n    certificate-authority-data: ", absl::Base64Escape(kubetest::NonRepeatingBytes(1200, 3 * i)), "\n"),
             absl::StrCat("    client-certificate-data: ", absl::Base64Escape(kubetest::NonRepeatingBytes(1100, 3 * i + 1)), "\n",
                          "    client-key-data: ", absl::Base64Escape(kubetest::NonRepeatingBytes(1700, 3 * i + 2)), "\n"));
}

// RestConfigFromKubeconfigBytes's builder, counting its calls.
struct Builder {
  int calls = 0;
  absl::StatusOr<RestConfig> operator()(std::string_view doc, std::string_view context) {
    ++calls;
    ASSIGN_OR_RETURN(Kubeconfig cfg, ParseKubeconfig(doc));
    return RestConfigFromKubeconfig(cfg, context, FileAccess::kRefused);
  }
};

absl::StatusOr<RestConfig> Lookup(KubeconfigCache& cache, Builder& builder, std::string_view doc,
                                  std::string_view context = "") {
  return cache.GetOrBuild(doc, context, [&] { return builder(doc, context); });
}

// Whatever form an entry keeps a value in (inline, a place in the document, base64 there), a hit
// gives back exactly what the parse gave.
TEST(KubeconfigCache, HitGivesWhatTheParseGave) {
  const std::string jwt = "eyJhbGciOiJSUzI1NiJ9." + absl::WebSafeBase64Escape(kubetest::NonRepeatingBytes(600, 7)) + ".sig";
  struct Case {
    std::string name, doc, context;
  } cases[] = {
      {"fleet kubeconfig", ClusterDoc(42), ""},
      {"second context", ClusterDoc(42), "d"},
      {"long token, short values inline",
       Doc("    server: h.example:6443\n    tls-server-name: api.internal\n    proxy-url: http://p:3128\n"
           "    certificate-authority-data: " + absl::Base64Escape("short CA") + "\n",
           "    token: " + jwt + "\n"),
       ""},
      // Base64 without padding decodes, but its canonical form is not in the document.
      {"unpadded base64",
       Doc("    server: https://h\n    certificate-authority-data: " +
               Unpadded(absl::Base64Escape(kubetest::NonRepeatingBytes(400, 9))) + "\n",
           "    token: t\n"),
       ""},
      // Escapes: the value is nowhere in the document as it is.
      {"escaped token",
       Doc("    server: https://h\n", "    token: \"" + std::string(60, 'x') + "\\u0041\"\n"), ""},
      {"insecure, basic auth",
       Doc("    server: http://h:8080/\n    insecure-skip-tls-verify: true\n",
           "    username: admin\n    password: " + std::string(70, 'p') + "\n"),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KubeconfigCache cache(1 << 20);
    Builder builder;
    auto built = Lookup(cache, builder, c.doc, c.context);
    ASSERT_TRUE(built.ok()) << built.status();
    auto hit = Lookup(cache, builder, c.doc, c.context);
    ASSERT_TRUE(hit.ok()) << hit.status();
    EXPECT_EQ(builder.calls, 1);
    EXPECT_EQ(*hit, *built);
  }
}

TEST(KubeconfigCache, KeyedByTheWholeDocumentAndTheContext) {
  KubeconfigCache cache(1 << 20);
  Builder builder;
  std::string doc = Doc("    server: https://h\n", "    token: " + std::string(64, 'a') + "\n");
  ASSERT_EQ(Lookup(cache, builder, doc)->bearer_token, std::string(64, 'a'));
  // A rotated token: one byte changed, read afresh at once.
  std::string rotated = doc;
  rotated[rotated.find(std::string(64, 'a')) + 63] = 'b';
  EXPECT_EQ(Lookup(cache, builder, rotated)->bearer_token, std::string(63, 'a') + "b");
  EXPECT_EQ(builder.calls, 2);
  // The same document under another context is other settings.
  EXPECT_EQ(Lookup(cache, builder, doc, "d")->default_namespace, "team-b");
  EXPECT_EQ(Lookup(cache, builder, doc)->default_namespace, "team-a");
  EXPECT_EQ(builder.calls, 3);
}

TEST(KubeconfigCache, FailuresAreNotKept) {
  KubeconfigCache cache(1 << 20);
  Builder builder;
  for (const std::string& doc : {std::string("clusters: [\n"), Doc("    server: https://h\n", "    tokenFile: /t\n")}) {
    auto first = Lookup(cache, builder, doc);
    auto second = Lookup(cache, builder, doc);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(second.status(), first.status());
  }
  EXPECT_EQ(builder.calls, 4);
  EXPECT_EQ(cache.stats().entries, 0u);
}

// A resync visits every cluster in turn. Past the bound an LRU would miss on every lookup (and
// replacing a random entry on every miss would hit about exp(-fleet/capacity) of the time); the
// cache keeps hitting near capacity/fleet, and the bound holds.
TEST(KubeconfigCache, ScanLargerThanTheBoundStillHits) {
  constexpr int kFleet = 400;
  std::vector<std::string> docs;
  for (int i = 0; i < kFleet; ++i) docs.push_back(ClusterDoc(i));
  const size_t bound = 160 * (KubeconfigCache::kEntryOverhead + 50);
  KubeconfigCache cache(bound);
  Builder builder;
  for (int pass = 0; pass < 5; ++pass)
    for (const std::string& doc : docs) ASSERT_TRUE(Lookup(cache, builder, doc).ok());
  KubeconfigCache::Stats s = cache.stats();
  EXPECT_LE(s.bytes, bound);
  EXPECT_GE(s.entries, 120u);  // the bound in use, not a few entries
  // Four passes after the first, the cache holding over a third of the fleet.
  EXPECT_GT(s.hits, 4u * kFleet / 4) << s.hits << " hits";
  EXPECT_EQ(s.hits + s.misses, 5u * kFleet);
}

// What makes holding a whole fleet affordable: an entry's cost does not follow the size of the
// document's TLS material (4 KB of PEM per cluster here).
TEST(KubeconfigCache, EntryCostDoesNotFollowThePem) {
  KubeconfigCache cache(64 << 20);
  Builder builder;
  constexpr int kFleet = 200;
  for (int i = 0; i < kFleet; ++i) ASSERT_TRUE(Lookup(cache, builder, ClusterDoc(i)).ok());
  KubeconfigCache::Stats s = cache.stats();
  EXPECT_EQ(s.entries, static_cast<size_t>(kFleet));
  EXPECT_LT(s.bytes / kFleet, KubeconfigCache::kEntryOverhead + 100);
}

}  // namespace
}  // namespace kube
