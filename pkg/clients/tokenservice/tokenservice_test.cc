/*
 * Drives the token client against a simulated service that the test starts itself. One exchange is
 * left to succeed, and both the token and the request the service recorded are checked; after
 * that, faults replace the service's replies and the resulting error texts are compared. The steps
 * share one client and one service, so a fault has to be set before the GetToken call it is meant
 * for.
 */
#include "pkg/clients/tokenservice/tokenservice.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/base/status.h"
#include "sim/service/service.h"
#include "pkg/autoattachctx/testing/testctx.h"

namespace tokenservice {
namespace {

TEST(TokenClientTest, AgainstService) {
  simservice::Options o;
  o.port = 0;
  auto svc = simservice::Service::Start(o);
  ASSERT_TRUE(svc.ok()) << svc.status();
  auto ctx = std::make_shared<simservice::TestCtx>((*svc)->Host(), (*svc)->CA().cert_pem, (*svc)->RefreshToken());
  auto client = NewTokenServiceClient(ctx);
  auto bg = base::Context::Background();

  auto token = client->GetToken(bg, "o1", "ns1", "c1");
  ASSERT_TRUE(token.ok()) << token.status();
  EXPECT_EQ(*token, (*svc)->AgentTokens().at("o1/ns1/c1"));
  for (const auto& r : (*svc)->Requests()) {
    // Requests to other endpoints are passed over. The body is compared as parsed JSON, so key
    // order and spacing do not matter, while a missing or extra field does.
    if (r.endpoint != "agent-token") continue;
    EXPECT_EQ(r.target, "/kelmar/v1alpha1/auth/token");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(r.body),
              (nlohmann::json{{"org_id", "o1"}, {"supervisor_namespace", "ns1"}, {"cluster_name", "c1"}}));
  }

  struct Case {
    simservice::Fault fault;
    std::string want;
  } cases[] = {
      {{.body = std::string(R"({"token":""})")}, "got empty agent token"},
      {{.body = std::string("{}")}, "got empty agent token"},
      {{.status = 403}, R"(rpc error: code = PermissionDenied desc = HTTP 403: {"code":403,"message":"injected fault"})"},
  };
  // An empty token and an absent one must read the same to the caller, although the HTTP exchange
  // itself succeeded. The 403 must arrive as PermissionDenied with the reply body kept in the
  // message.
  for (const auto& tc : cases) {
    (*svc)->SetFault("agent-token", tc.fault);
    EXPECT_EQ(base::Message(client->GetToken(bg, "o1", "ns1", "c1").status()), tc.want);
  }
  (*svc)->SetFault("agent-token", {.body = std::string(R"({"token":7})")});
  EXPECT_FALSE(client->GetToken(bg, "o1", "ns1", "c1").ok());
  // The body as it came, not the document written out again.
  (*svc)->SetFault("agent-token", {.body = std::string(R"({ "token" : 7 })")});
  EXPECT_EQ(base::Message(client->GetToken(bg, "o1", "ns1", "c1").status()),
            R"({ "token" : 7 }: json: cannot unmarshal number into Go struct field AgentTokenResponse.token of type string)");

  // A token endpoint that hangs is bounded by the caller's context.
  (*svc)->SetFault("org-token", {.hang = true});
  auto [tctx, cancel] = base::Context::WithTimeout(bg, std::chrono::milliseconds(200));
  EXPECT_FALSE(client->GetToken(tctx, "o1", "ns1", "c1").ok());
  cancel();
}

}  // namespace
}  // namespace tokenservice
