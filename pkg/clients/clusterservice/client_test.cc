/*
 * Runs the cluster client against a simulated management service started for each test, checking
 * what the client returns and the exact requests the service recorded. The fixture starts the
 * service, builds a context from its address, certificate and refresh token, and creates the
 * client on top of that. Tests then call the client and read the request log back by endpoint
 * name, or first plant faults on an endpoint to provoke broken, refused or hanging replies.
 */
#include "pkg/clients/clusterservice/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/base/status.h"
#include "sim/service/service.h"
#include "pkg/autoattachctx/testing/testctx.h"
#include "test/util/wait.h"

namespace clusterservice {
namespace {

using simservice::Fault;

// GoogleTest builds a new fixture for each test, so request logs, records and faults start out
// empty and counts such as "one create request" hold whatever order the tests run in.
class ClusterClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simservice::Options o;
    // Port 0 asks for any free port, so tests must take the address from Host() and not assume a
    // number.
    o.port = 0;
    // How long a gracefully deleted record stays DETACHING. The lifecycle test needs it long
    // enough for one read to see that phase and short enough to wait out.
    o.detach_delay = std::chrono::milliseconds(100);
    o.proxy = true;
    auto s = simservice::Service::Start(o);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // svc.
    ASSERT_TRUE(s.ok()) << s.status();
    svc = std::move(*s);
    // Address, certificate and refresh token all come from the running service, so this has to
    // follow its start.
    ctx = std::make_shared<simservice::TestCtx>(svc->Host(), svc->CA().cert_pem, svc->RefreshToken());
    // No tracker is passed, so the client runs these tests with records_ null.
    client = NewClusterServiceClient(ctx);
  }

  // Builds a record that passes validation and belongs to the organisation the tests pass to the
  // calls. Tests of bad payloads start from it and spoil one field at a time.
  static Cluster Sample(const std::string& name) {
    Cluster c;
    c.full_name = FullName{name, "o1", "ns1"};
    c.spec = Spec{"p1", ""};
    c.meta = Meta{};
    return c;
  }

  // Requests the service saw for one endpoint.
  std::vector<simservice::SeenRequest> Seen(const std::string& endpoint) {
    std::vector<simservice::SeenRequest> out;
    for (auto& r : svc->Requests()) {
      // Token requests are logged under endpoint names of their own, so they do not count towards
      // an API endpoint.
      if (r.endpoint == endpoint) out.push_back(r);
    }
    return out;
  }

  // Has no deadline, so a call made with it is not cut short. The hanging-service case derives a
  // timed context from it.
  base::Context bg = base::Context::Background();
  // Members are destroyed in reverse order of declaration: the client goes first, then the
  // context, and the service they talk to last.
  std::unique_ptr<simservice::Service> svc;
  std::shared_ptr<simservice::TestCtx> ctx;
  std::unique_ptr<ClusterServiceClient> client;
};

// One record is taken through its whole life, so the steps depend on each other: the re-attach
// needs the created record, and the last delete needs the graceful one to have finished.
TEST_F(ClusterClientTest, LifecycleWithExactRequests) {
  Cluster c = Sample("c1");
  auto created = client->CreateCluster(bg, &c, "o1");
  ASSERT_TRUE(created.ok()) << created.status();
  ASSERT_TRUE(created->has_value());
  EXPECT_EQ((*created)->GetPhase(), "PENDING");
  ASSERT_TRUE((*created)->meta.has_value());
  EXPECT_FALSE((*created)->meta->Uid().empty());
  EXPECT_NE((*created)->status->installer_link.find("/installer/"), std::string::npos);

  auto create_req = Seen("create-cluster");
  ASSERT_EQ(create_req.size(), 1u);
  EXPECT_EQ(create_req[0].target, "/kelmar/v1alpha1/clusters");
  EXPECT_EQ(create_req[0].headers["content-type"], "application/json");
  auto body = nlohmann::json::parse(create_req[0].body);
  EXPECT_TRUE(body["cluster"]["type"].is_null());
  EXPECT_TRUE(body["cluster"]["status"].is_null());
  EXPECT_TRUE(body["cluster"].contains("type"));
  // Checked on the raw text because nlohmann::json sorts object keys when it parses, which would
  // lose the field order this line is about.
  EXPECT_EQ(create_req[0].body.find("{\"cluster\":{\"type\":null,\"fullName\":"), 0u) << create_req[0].body;

  auto got = client->GetCluster(bg, "c1", "ns1", "o1");
  ASSERT_TRUE(got.ok()) << got.status();
  // The same uid as at creation shows that the read found that very record and not a new one.
  EXPECT_EQ((*got)->meta->Uid(), (*created)->meta->Uid());
  EXPECT_EQ(Seen("get-cluster").at(0).target,
            "/kelmar/v1alpha1/clusters/c1?fullName.orgId=o1&fullName.supervisorNamespace=ns1");

  auto re = client->Reattach(bg, &c, "o1");
  ASSERT_TRUE(re.ok()) << re.status();
  // Re-attaching gives the record a new uid and a new installer link, so values remembered from
  // the creation no longer match.
  EXPECT_NE((*re)->meta->Uid(), (*created)->meta->Uid());
  EXPECT_NE((*re)->status->installer_link, (*created)->status->installer_link);
  auto re_req = Seen("reattach").at(0);
  EXPECT_EQ(re_req.target, "/kelmar/v1alpha1/clusters:reattach/c1");
  // c carries a spec and meta as well, yet both go out as null, because Reattach copies the full
  // name alone. The comparison also fixes the key order.
  EXPECT_EQ(re_req.body,
            R"({"type":null,"fullName":{"name":"c1","orgId":"o1","supervisorNamespace":"ns1"},"meta":null,"spec":null,"status":null})");

  // Graceful delete shows DETACHING until the service drops the record; then NotFound (code 5).
  auto del = client->DeleteCluster(bg, "c1", "ns1", false, "o1");
  ASSERT_TRUE(del.ok()) << del.status();
  EXPECT_TRUE(del->is_object());
  EXPECT_EQ(Seen("delete-cluster").at(0).target,
            "/kelmar/v1alpha1/clusters/c1?force=false&fullName.orgId=o1&fullName.supervisorNamespace=ns1");
  // This read has to arrive within the 100 ms detach delay from SetUp, otherwise the record is
  // already gone.
  got = client->GetCluster(bg, "c1", "ns1", "o1");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ((*got)->GetPhase(), "DETACHING");
  // The lambda assigns to the outer got, so if the wait runs out the failure message shows the
  // last status seen.
  EXPECT_TRUE(testutil::WaitUntil([&] {
    got = client->GetCluster(bg, "c1", "ns1", "o1");
    return base::GrpcCode(got.status()) == absl::StatusCode::kNotFound;
  })) << got.status();
  // Forcing the delete of a record that is already gone is still reported as NotFound and not
  // turned into success.
  del = client->DeleteCluster(bg, "c1", "ns1", true, "o1");
  EXPECT_EQ(base::GrpcCode(del.status()), absl::StatusCode::kNotFound) << del.status();
  EXPECT_EQ(static_cast<int>(base::GrpcCode(del.status())), 5);

  // Every call carried the bare organisation token.
  for (const auto& r : svc->Requests()) {
    // These endpoints hand out the tokens, so their own requests are left out of the check.
    if (r.endpoint == "provider-token" || r.endpoint == "org-token") continue;
    // rfind with position 0 is a prefix test. A value such as "Bearer org-..." gives npos and
    // fails, which is how a scheme word would be noticed.
    EXPECT_EQ(r.headers.at("authorization").rfind("org-", 0), 0u) << r.endpoint << " " << r.headers.at("authorization");
  }
}

// The record as the cluster operations build it: the organisation travels in the token only, so
// the record's own organisation is empty.
TEST_F(ClusterClientTest, RecordAsTheControllerBuildsIt) {
  Cluster c;
  c.full_name = FullName{"c9", "", "ns1"};
  c.spec = Spec{"p1", ""};
  c.meta = Meta{};
  c.meta->object_meta["annotations"] = {{"a", "b"}};
  auto created = client->CreateCluster(bg, &c, "o1");
  ASSERT_TRUE(created.ok()) << created.status();
  ASSERT_TRUE(created->has_value());
  // The read names organisation o1 in its query although the record was sent with an empty one.
  // Finding the same uid shows that the service filed it under the token's organisation.
  auto got = client->GetCluster(bg, "c9", "ns1", "o1");
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->meta->Uid(), (*created)->meta->Uid());
  auto again = client->Reattach(bg, &c, "o1");
  ASSERT_TRUE(again.ok()) << again.status();
  // back() is the latest re-attach request. The empty organisation must be sent as "" and not be
  // dropped or become null.
  EXPECT_EQ(nlohmann::json::parse(Seen("reattach").back().body)["fullName"],
            (nlohmann::json{{"name", "c9"}, {"orgId", ""}, {"supervisorNamespace", "ns1"}}));
  auto del = client->DeleteCluster(bg, "c9", "ns1", true, "o1");
  EXPECT_TRUE(del.ok()) << del.status();
}

TEST_F(ClusterClientTest, ForcedDeleteAndPackageBasedCreate) {
  // Must precede the create. With this feature the new record is READY_TO_ATTACH and has no
  // installer link, where the lifecycle test gets PENDING and a link.
  svc->SetFeatures("o1", {{"kelmar.agent.package", "enabled"}});
  Cluster c = Sample("c2");
  auto created = client->CreateCluster(bg, &c, "o1");
  ASSERT_TRUE(created.ok()) << created.status();
  EXPECT_EQ((*created)->GetPhase(), "READY_TO_ATTACH");
  EXPECT_EQ((*created)->status->installer_link, "");
  // The agent stopping its reports shows as DISCONNECTED with the last heartbeat.
  svc->Disconnect("o1", "ns1", "c2", std::chrono::seconds(600));
  auto got = client->GetCluster(bg, "c2", "ns1", "o1");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ((*got)->status->health, "DISCONNECTED");
  ASSERT_TRUE((*got)->status->health_details.has_value());
  auto age = std::chrono::system_clock::now() - *(*got)->status->health_details->timestamp.value;
  // The agent was made silent as of 600 seconds ago. The bounds of 590 and 620 leave room for the
  // time the test itself takes.
  EXPECT_GT(age, std::chrono::seconds(590));
  EXPECT_LT(age, std::chrono::seconds(620));
  auto dup = client->CreateCluster(bg, &c, "o1");
  EXPECT_EQ(base::GrpcCode(dup.status()), absl::StatusCode::kAlreadyExists);
  // Compares the start of the message, up to the HTTP status. The gRPC code is checked apart,
  // since the added prefix must not hide it.
  EXPECT_EQ(base::Message(dup.status()).rfind("failed to process response rpc error: code = AlreadyExists desc = HTTP 409", 0), 0u) << dup.status();
  auto del = client->DeleteCluster(bg, "c2", "ns1", true, "o1");
  ASSERT_TRUE(del.ok()) << del.status();
  // The path up to and including "?" is 29 characters, so "force=true&" must begin at index 29,
  // which makes it the first query parameter.
  EXPECT_EQ(Seen("delete-cluster").at(0).target.find("force=true&"), std::string("/kelmar/v1alpha1/clusters/c2?").size());
  // Looks into the service's own store. A forced delete has no DETACHING stage, so the record is
  // gone without waiting.
  EXPECT_FALSE(svc->GetRecord("o1", "ns1", "c2").has_value());
}

TEST_F(ClusterClientTest, NamesCannotReshapeTheRequest) {
  // A name holding URL syntax stays one path segment (Kubernetes names are unchanged by this).
  auto got = client->GetCluster(bg, "x?fullName.orgId=o2&a=/../b", "ns1", "o1");
  // NotFound means the odd text was looked up as a record name, not read as a path or query of its
  // own.
  EXPECT_EQ(base::GrpcCode(got.status()), absl::StatusCode::kNotFound) << got.status();
  auto del = client->DeleteCluster(bg, "../clusters", "ns1", true, "o1");
  EXPECT_EQ(base::GrpcCode(del.status()), absl::StatusCode::kNotFound) << del.status();
  auto seen = svc->Requests();
  std::vector<std::string> targets;
  for (const auto& r : seen) {
    if (r.endpoint == "get-cluster" || r.endpoint == "delete-cluster") targets.push_back(r.target);
  }
  // "?" becomes %3F and "/" becomes %2F, while "=" and "&" may stand in a path segment and stay.
  // ".." stays too, but with its slash escaped it is just part of a name, so "..%2Fclusters" does
  // not step up a level. The real query follows the first bare "?".
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "/kelmar/v1alpha1/clusters/x%3FfullName.orgId=o2&a=%2F..%2Fb?fullName.orgId=o1&fullName.supervisorNamespace=ns1",
                         "/kelmar/v1alpha1/clusters/..%2Fclusters?force=true&fullName.orgId=o1&fullName.supervisorNamespace=ns1"}));
}

TEST_F(ClusterClientTest, ThroughProxyListener) {
  auto proxied = std::make_shared<simservice::TestCtx>(svc->Host(), svc->CA().cert_pem, svc->RefreshToken());
  proxied->SetProxyHostPort("127.0.0.1:" + std::to_string(svc->ProxyPort()));
  auto pc = NewClusterServiceClient(proxied);
  Cluster c = Sample("c5");
  auto created = pc->CreateCluster(bg, &c, "o1");
  ASSERT_TRUE(created.ok()) << created.status();
  auto got = pc->GetCluster(bg, "c5", "ns1", "o1");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ((*got)->meta->Uid(), (*created)->meta->Uid());
  // Without these two counters the test would also pass for a client that ignored the proxy and
  // connected directly.
  EXPECT_GE(svc->ProxyConnections(), 1u);
  EXPECT_GT(svc->ProxyBytes(), 1000u);
  // Host names the service, not the proxy.
  EXPECT_EQ(Seen("get-cluster").at(0).headers.at("host"), svc->Host());
}

// Each record lacks one required thing, and the expected text names the field by its path, such as
// Cluster.Spec.ProjectID for an empty project.
TEST_F(ClusterClientTest, InvalidPayloadsSendNothing) {
  Cluster no_spec = Sample("c3");
  no_spec.spec.reset();
  Cluster empty_project = Sample("c3");
  empty_project.spec->project_id = "";
  Cluster no_name = Sample("c3");
  no_name.full_name.reset();
  struct Case {
    const char* what;
    bool reattach;
    const Cluster* cluster;
    std::string want;
  } cases[] = {
      {"nil", false, nullptr, "invalid payload"},
      {"no spec", false, &no_spec, "Key: 'Cluster.Spec' Error:Field validation for 'Spec' failed on the 'required' tag"},
      {"empty project", false, &empty_project,
       "Key: 'Cluster.Spec.ProjectID' Error:Field validation for 'ProjectID' failed on the 'required' tag"},
      {"reattach without full name", true, &no_name,
       "Key: 'Cluster.FullName' Error:Field validation for 'FullName' failed on the 'required' tag"},
  };
  for (const auto& tc : cases) {
    auto r = tc.reattach ? client->Reattach(bg, tc.cluster, "o1") : client->CreateCluster(bg, tc.cluster, "o1");
    EXPECT_EQ(base::Message(r.status()), tc.want) << tc.what;
  }
  // The log also holds token requests, so an empty one shows that validation ran before a token
  // was fetched.
  EXPECT_TRUE(svc->Requests().empty()) << "validation failures must send nothing";
}

TEST_F(ClusterClientTest, TokenForAnotherOrganisationIsRefused) {
  // The service checks that the token's organisation is the one the request names.
  class WrongOrg : public simservice::TestCtx {
   public:
    using TestCtx::TestCtx;
    // Ignores the organisation asked for and fetches a token for another one, while the request's
    // query still names o1. The two then disagree at the service.
    absl::StatusOr<std::string> GetOrgAccessToken(const base::Context& ctx, const std::string&) override {
      return TestCtx::GetOrgAccessToken(ctx, "someone-else");
    }
  };
  auto wrong = std::make_shared<WrongOrg>(svc->Host(), svc->CA().cert_pem, svc->RefreshToken());
  auto got = NewClusterServiceClient(wrong)->GetCluster(bg, "c1", "ns1", "o1");
  EXPECT_EQ(base::GrpcCode(got.status()), absl::StatusCode::kUnauthenticated) << got.status();

  // Here the refusal comes from the token exchange, so the cluster request is never sent. Both
  // cases end in Unauthenticated, and the count at the end is what tells them apart.
  auto bad_refresh = std::make_shared<simservice::TestCtx>(svc->Host(), svc->CA().cert_pem, "not-the-token");
  got = NewClusterServiceClient(bad_refresh)->GetCluster(bg, "c1", "ns1", "o1");
  EXPECT_EQ(base::GrpcCode(got.status()), absl::StatusCode::kUnauthenticated) << got.status();
  EXPECT_TRUE(Seen("get-cluster").size() == 1u) << "only the wrong-organisation call reached the API";
}

TEST_F(ClusterClientTest, ConnectionResetIsAnErrorAndTheNextCallRecovers) {
  Cluster c = Sample("c6");
  // Besides storing the record, this call leaves an open connection in the pool for the later read
  // to use.
  ASSERT_TRUE(client->CreateCluster(bg, &c, "o1").ok());
  // Set through the admin endpoint, as a process-level test would.
  auto http = ctx->GetHttpClient();
  ASSERT_TRUE(http.ok()) << http.status();
  auto req = net::Request::New("POST", "https://" + svc->Host() + "/_sim/faults",
                               R"({"endpoint":"get-cluster","reset":true,"times":1})");
  ASSERT_TRUE(req.ok());
  // The admin endpoint is authorised by this header and not by the organisation token the client
  // sends.
  req->header.Set("X-Sim-Admin-Token", svc->AdminToken());
  auto set = (*http)->DoAndRead(bg, std::move(*req));
  ASSERT_TRUE(set.ok()) << set.status();
  ASSERT_EQ(set->status_code, 200) << set->body;

  // The request goes out on a pooled connection that the service then resets unanswered.
  auto start = std::chrono::steady_clock::now();
  auto got = client->GetCluster(bg, "c6", "ns1", "o1");
  ASSERT_FALSE(got.ok());
  // The background context has no deadline, so this bound shows that the reset itself ended the
  // call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(base::GrpcCode(got.status()), absl::StatusCode::kUnknown) << "a transport failure, not a service reply";
  EXPECT_NE(base::Message(got.status()).find("/kelmar/v1alpha1/clusters/c6"), std::string::npos) << got.status();

  got = client->GetCluster(bg, "c6", "ns1", "o1");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ((*got)->full_name->name, "c6");
  // One request for the reset call and one for the next. A hidden retry would have used up the
  // single planned reset and let the first call succeed.
  EXPECT_EQ(Seen("get-cluster").size(), 2u) << "the reset request was not silently repeated";
}

// Covers replies that are cut off, of the wrong type, refused, oversized, null or never sent. An
// empty want_prefix matches any message, so those rows require failure and nothing about the text.
TEST_F(ClusterClientTest, BadRepliesGiveErrorsNotCrashes) {
  Cluster c = Sample("c4");
  ASSERT_TRUE(client->CreateCluster(bg, &c, "o1").ok());
  struct Case {
    const char* what;
    Fault fault;
    std::string want_prefix;
  } cases[] = {
      {"not json", Fault{.body = std::string("<html>oops</html>")}, "<html>oops</html>: "},
      {"truncated", Fault{.body = std::string(R"({"cluster":{"fullName":)")}, R"({"cluster":{"fullName":: )"},
      {"wrong type", Fault{.body = std::string(R"({"cluster":{"fullName":"x"}})")}, ""},
      {"wrong type, body as sent", Fault{.body = std::string(R"({ "cluster" : { "fullName" : "x" } })")},
       R"({ "cluster" : { "fullName" : "x" } }: json: cannot unmarshal string into Go struct field Cluster.fullName of type object)"},
      {"server error", Fault{.status = 503}, "rpc error: code = Unavailable desc = HTTP 503: "},
      {"enormous", Fault{.body = "{\"cluster\":\"" + std::string(70u << 20, 'a') + "\"}"}, ""},
  };
  for (auto& tc : cases) {
    // The fault replaces the reply for this endpoint alone, so the token requests before it still
    // work.
    svc->SetFault("get-cluster", tc.fault);
    auto got = client->GetCluster(bg, "c4", "ns1", "o1");
    EXPECT_FALSE(got.ok()) << tc.what;
    // The message may quote the body, which is 70 MiB in the last row, so the failure output is
    // cut to 200 characters.
    EXPECT_EQ(base::Message(got.status()).rfind(tc.want_prefix, 0), 0u) << tc.what << ": " << got.status().message().substr(0, 200);
  }
  // Removes what the loop planted, so the steps below meet only the faults they set themselves.
  svc->ClearFaults();

  // Delete replies: any object is handed back; null is an empty object; anything else fails.
  struct DelCase {
    std::string body;
    bool ok;
  } del_cases[] = {{R"({"a":[1]})", true}, {"null", true}, {"[1]", false}, {"\"x\"", false}};
  for (const auto& tc : del_cases) {
    svc->SetFault("delete-cluster", Fault{.body = tc.body, .times = 1});
    auto del = client->DeleteCluster(bg, "c4", "ns1", false, "o1");
    EXPECT_EQ(del.ok(), tc.ok) << tc.body << " " << del.status();
    if (del.ok()) {
      EXPECT_TRUE(del->is_object()) << tc.body;
    }
  }
  svc->SetFault("delete-cluster", Fault{.body = std::string("[ 1 ]"), .times = 1});
  // The blanks inside "[ 1 ]" must survive, which shows that the error quotes the body as received
  // and not a re-encoded copy.
  EXPECT_TRUE(base::Message(client->DeleteCluster(bg, "c4", "ns1", false, "o1").status())
                  .starts_with("[ 1 ]: json: cannot unmarshal array"));

  // A null reply is an absent record for every call, as it is for a delete.
  for (const char* endpoint : {"get-cluster", "create-cluster", "reattach"}) {
    SCOPED_TRACE(endpoint);
    svc->SetFault(endpoint, Fault{.status = 200, .body = std::string("null"), .times = 1});
    Cluster again = Sample("c4");
    absl::StatusOr<std::optional<Cluster>> got = std::string_view(endpoint) == "get-cluster"
                                                      ? client->GetCluster(bg, "c4", "ns1", "o1")
                                                  : std::string_view(endpoint) == "reattach"
                                                      ? client->Reattach(bg, &again, "o1")
                                                      : client->CreateCluster(bg, &again, "o1");
    ASSERT_TRUE(got.ok()) << got.status();
    // Success without a value is different from NotFound: the call worked, but the reply held no
    // record.
    EXPECT_FALSE(got->has_value());
  }

  // A hanging service is bounded by the caller's context.
  svc->SetFault("get-cluster", Fault{.hang = true});
  // The planted fault never answers, so this 300 ms limit is what ends the call. The 5 second
  // bound below leaves slack for a slow machine.
  auto [tctx, cancel] = base::Context::WithTimeout(bg, std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto got = client->GetCluster(tctx, "c4", "ns1", "o1");
  EXPECT_FALSE(got.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Called after the read, since cancelling earlier would end the call for another reason than the
  // timeout.
  cancel();
}

}  // namespace
}  // namespace clusterservice
