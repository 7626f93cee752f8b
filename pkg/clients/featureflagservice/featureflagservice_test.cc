/*
 * Checks the flag rules directly on literal values and then the whole client against a simulated
 * service. The service test sets the features and faults that the next requests will meet, so its
 * steps depend on their order. Results are compared as whole AgentFeatureFlags values, which also
 * catches a field set by mistake.
 */
#include "pkg/clients/featureflagservice/featureflagservice.h"

#include <gtest/gtest.h>

#include "pkg/utils/utils.h"
#include "platform/base/status.h"
#include "sim/service/service.h"
#include "pkg/autoattachctx/testing/testctx.h"

namespace featureflagservice {
namespace {

// Fields not named in want keep their defaults, so each case also asserts that the other flags
// stay false. "Enabled" with a capital leaves PolicyWithAgent off.
TEST(CondenseTest, Rules) {
  const std::string repo = kPackageRepo, nembra = kPackageRepoForNembra;
  struct Case {
    const char* what;
    std::vector<Feature> features;
    bool nembra_present;
    AgentFeatureFlags want;
  } cases[] = {
      {"exact enabled only", {{kPackageBasedAgent, "enabled"}, {kPolicyWithAgent, "Enabled"}}, false,
       {.PackageBasedAgent = true}},
      {"last one wins", {{kAgentConsolidation, "enabled"}, {kAgentConsolidation, "disabled"}}, false, {}},
      {"nembra repo when present", {{repo, "r1"}, {nembra, "r2"}}, true, {.PackageRepoUrl = "r2"}},
      {"ordinary repo without nembra", {{repo, "r1"}, {nembra, "r2"}}, false, {.PackageRepoUrl = "r1"}},
      {"empty nembra repo keeps ordinary", {{repo, "r1"}, {nembra, ""}}, true, {.PackageRepoUrl = "r1"}},
      {"no repo", {{kDataProtectionWithAgent, "enabled"}}, true, {.DataProtectionWithAgent = true}},
  };
  for (const auto& tc : cases) EXPECT_EQ(Condense(tc.features, tc.nembra_present), tc.want) << tc.what;
}

TEST(ChecksumTest, CoversEveryFieldAndWords) {
  EXPECT_EQ(GetChecksum(nullptr), "");
  AgentFeatureFlags base_flags{.PackageRepoUrl = "u"};
  // sha256("falsefalsefalsefalseu")
  EXPECT_EQ(GetChecksum(&base_flags), utils::Sha256sum("falsefalsefalsefalseu"));
  // Each variant differs from base_flags in exactly one field; a field left out of the hash would
  // give an equal checksum and fail the loop.
  std::vector<AgentFeatureFlags> variants(5, base_flags);
  variants[0].AgentConsolidation = true;
  variants[1].PackageBasedAgent = true;
  variants[2].PolicyWithAgent = true;
  variants[3].DataProtectionWithAgent = true;
  variants[4].PackageRepoUrl = "v";
  for (auto& v : variants) EXPECT_NE(GetChecksum(&v), GetChecksum(&base_flags));
  // Pins the order of the words too: PackageBasedAgent is the second.
  EXPECT_EQ(GetChecksum(&variants[1]), utils::Sha256sum("falsetruefalsefalseu"));
}

TEST(FeaturesClientTest, AgainstService) {
  simservice::Options o;
  o.port = 0;
  auto svc = simservice::Service::Start(o);
  ASSERT_TRUE(svc.ok()) << svc.status();
  auto ctx = std::make_shared<simservice::TestCtx>((*svc)->Host(), (*svc)->CA().cert_pem, (*svc)->RefreshToken());
  // With Nembra present and both repos set, "r2" must win over "r1"; the feature "other" matches
  // no key and changes nothing.
  ctx->SetNembraServicePresent(true);
  (*svc)->SetFeatures("o1", {{kPackageBasedAgent, "enabled"}, {kPackageRepo, "r1"}, {kPackageRepoForNembra, "r2"}, {"other", "x"}});
  auto client = NewFeatureFlagServiceClient(ctx);
  auto bg = base::Context::Background();
  auto flags = client->Features(bg, "o1");
  ASSERT_TRUE(flags.ok()) << flags.status();
  EXPECT_EQ(*flags, (AgentFeatureFlags{.PackageBasedAgent = true, .PackageRepoUrl = "r2"}));
  // No features were set for "o2", which must give default flags, not an error.
  EXPECT_EQ(*client->Features(bg, "o2"), AgentFeatureFlags{});

  (*svc)->SetFault("features", simservice::Fault{.status = 401});
  auto refused = client->Features(bg, "o1");
  EXPECT_EQ(base::GrpcCode(refused.status()), absl::StatusCode::kUnauthenticated) << refused.status();

  // An empty object and a null list count as no features. A string for the list, a number for a
  // name and cut-off JSON are errors. Each fault is set for one request, matching the single call
  // per case.
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {{"{}", true}, {R"({"features":null})", true}, {R"({"features":"x"})", false},
               {R"({"features":[{"fullName":{"name":1}}]})", false}, {"[", false}};
  for (const auto& tc : cases) {
    (*svc)->SetFault("features", simservice::Fault{.body = std::string(tc.body), .times = 1});
    auto r = client->Features(bg, "o1");
    EXPECT_EQ(r.ok(), tc.ok) << tc.body << " " << r.status();
    if (r.ok()) {
      EXPECT_EQ(*r, AgentFeatureFlags{});
    }
  }
  // The body as it came, not the document written out again.
  (*svc)->SetFault("features", simservice::Fault{.body = std::string(R"({ "features" : "x" })"), .times = 1});
  // The spaces inside the braces matter: nlohmann's compact dump would drop them.
  EXPECT_EQ(base::Message(client->Features(bg, "o1").status()),
            R"({ "features" : "x" }: json: cannot unmarshal string into FeatureResponse)");
}

}  // namespace
}  // namespace featureflagservice
