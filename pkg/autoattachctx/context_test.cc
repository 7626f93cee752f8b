/*
 * Exercises the context against TLS and gRPC servers on local sockets, and against fake
 * connections where only caching matters. The service certificate names only service.test, so
 * tests that must reach a server go through a Forwarder set as the proxy. Identity plays both
 * token endpoints and numbers the tokens it issues, so an expected value such as org-a-3 also
 * tells which exchange produced it. Tests that depend on time share a FakeClock with the context
 * and step it to either side of a limit. Contexts are built per test, except in the test of the
 * process-wide one.
 */
#include "pkg/autoattachctx/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "extension-framework/pkg/pelagon/testing/grpc_server.h"
#include "pkg/autoattachctx/testing/forwarder.h"
#include "pkg/utils/utils.h"
#include "platform/base/status.h"
#include "platform/net/certs.h"
#include "platform/net/server.h"
#include "platform/net/url.h"

namespace autoattachctx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The second threshold is twice the first: Thresholds(3) gives 3 and 6 minutes. Different
// arguments make it possible to tell which configuration a context was built with.
config::AutoAttachConfig Thresholds(int minutes) {
  config::AutoAttachConfig c;
  c.ForceDetachThreshold = std::chrono::minutes(minutes);
  c.DisconnectThreshold = std::chrono::minutes(2 * minutes);
  return c;
}

// A CA and a server certificate that names only the service host (never the address dialled),
// so a handshake succeeds only when the client asks for the service host.
struct ServicePki {
  net::CertKey ca;
  net::CertKey server;
  // Signs no server here. A client that trusts only this CA has to refuse the service.
  net::CertKey other_ca;
  static const ServicePki& Get() {
    // Generated once and shared, so that servers and clients in all tests agree on the same CA.
    static const ServicePki p = [] {
      ServicePki p;
      p.ca = *net::GenerateCA("service-ca");
      p.server = *net::GenerateServerCert(p.ca, "service.test", {"service.test"}, {});
      p.other_ca = *net::GenerateCA("other-ca");
      return p;
    }();
    return p;
  }
};

// ---- filter, setters, readiness, checksum, text ---------------------------------------------

TEST(FilterTest, ShouldAttach) {
  const ConfigEntry ns1{"ns1", ""};
  const ConfigEntry ns1c1{"ns1", "c1"};
  struct Case {
    std::string name;
    std::vector<ConfigEntry> in, ex;
    std::string cluster, ns;
    AutoAttachFilter::Verdict want;
  };
  // The third and fourth cases put the same entry in both lists. Cluster c1 attaches although it
  // is excluded, and c2 is reported as not included rather than excluded, which shows that
  // exclusions are not read once an inclusion exists.
  const Case cases[] = {
      {"inclusion by namespace admits its clusters", {ns1}, {}, "any", "ns1", AutoAttachFilter::Verdict::kAttach},
      {"inclusion by namespace refuses other namespaces", {ns1}, {}, "any", "ns2", AutoAttachFilter::Verdict::kNotIncluded},
      {"exclusions ignored when inclusions exist", {ns1c1}, {ns1c1}, "c1", "ns1", AutoAttachFilter::Verdict::kAttach},
      {"inclusion of one cluster refuses its neighbour", {ns1c1}, {ns1c1}, "c2", "ns1", AutoAttachFilter::Verdict::kNotIncluded},
      {"exclusion by namespace", {}, {ns1}, "c1", "ns1", AutoAttachFilter::Verdict::kExcluded},
      {"exclusion leaves other namespaces", {}, {ns1}, "c1", "ns2", AutoAttachFilter::Verdict::kAttach},
      {"names are case-sensitive", {{"ns1", "C1"}}, {}, "c1", "ns1", AutoAttachFilter::Verdict::kNotIncluded},
      {"namespace is not a prefix match", {ns1}, {}, "c1", "ns10", AutoAttachFilter::Verdict::kNotIncluded},
      {"both lists empty", {}, {}, "c1", "ns1", AutoAttachFilter::Verdict::kAttach},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AutoAttachFilter f{c.in, c.ex};
    EXPECT_EQ(f.Judge(c.cluster, c.ns), c.want);
    // ShouldAttach has to agree with Judge in each case: true for kAttach and false for both kinds
    // of refusal.
    EXPECT_EQ(f.ShouldAttach(c.cluster, c.ns), c.want == AutoAttachFilter::Verdict::kAttach);
  }
  EXPECT_TRUE(ShouldAttach(nullptr, "c1", "ns1")) << "a filter never set attaches everything";
}

// The same entry moves from the inclusions to the exclusions. If the setter edited the filter in
// place, the pointer taken earlier would change its answer from true to false.
TEST(ContextTest, FilterIsImmutableOnceHandedOut) {
  aatesting::LogCapture logs;
  AutoAttachContext ctx(Thresholds(1), logs.logger());
  EXPECT_EQ(ctx.GetAutoAttachFilter(), nullptr);
  ctx.SetAutoAttachFilter({{"ns1", ""}}, {});
  auto first = ctx.GetAutoAttachFilter();
  ctx.SetAutoAttachFilter({}, {{"ns1", ""}});
  EXPECT_TRUE(first->ShouldAttach("c", "ns1"));
  EXPECT_FALSE(ctx.GetAutoAttachFilter()->ShouldAttach("c", "ns1"));
  EXPECT_THAT(logs.All(), HasSubstr("set inclusions/exclusions"));
  EXPECT_THAT(logs.All(), HasSubstr(R"("component":"auto-attach-context")"));
}

// Clients are compared by address. c1, c2 and c3 stay alive to the end of the test, so a rebuilt
// client cannot land on a freed address and pass for the old one.
TEST(ContextTest, SettersDropOnlyWhatDependsOnTheChangedValue) {
  const auto& pki = ServicePki::Get();
  AutoAttachContext ctx(Thresholds(1), {});
  ctx.SetHost("service.test");
  ctx.SetCACert(pki.ca.cert_pem);
  // The setters above dropped the plain client made by the constructor, so this one is built from
  // the host and the CA.
  auto c1 = *ctx.GetHttpClient();
  EXPECT_EQ(*ctx.GetHttpClient(), c1) << "cached client is shared";

  ctx.SetHost("service.test");
  EXPECT_EQ(*ctx.GetHttpClient(), c1) << "same host keeps the client";
  ctx.SetCACert(pki.ca.cert_pem);
  EXPECT_EQ(*ctx.GetHttpClient(), c1) << "identical CA keeps the client";
  ctx.SetRefreshToken("r1");
  EXPECT_EQ(*ctx.GetHttpClient(), c1) << "refresh token change keeps the client";

  ctx.SetProxyHostPort("10.0.0.1:443");
  auto c2 = *ctx.GetHttpClient();
  EXPECT_NE(c2, c1);
  ctx.SetHost("other.test");
  auto c3 = *ctx.GetHttpClient();
  EXPECT_NE(c3, c2);
  EXPECT_EQ(ctx.GetKelmarHost(), "https://other.test/kelmar");
  // Has to be real PEM, because the next GetHttpClient parses it; other text would give an error
  // instead of a new client.
  ctx.SetCACert(pki.other_ca.cert_pem);
  EXPECT_NE(*ctx.GetHttpClient(), c3);
}

TEST(ContextTest, Readiness) {
  AutoAttachContext ctx(Thresholds(1), {});
  EXPECT_FALSE(ctx.IsAutoAttachContextReady());
  ctx.SetHost("h");
  ctx.SetRefreshToken("r");
  EXPECT_FALSE(ctx.IsAutoAttachContextReady()) << "no CA yet";
  ctx.SetCACert("x");
  EXPECT_TRUE(ctx.IsAutoAttachContextReady()) << "one CA byte is enough; proxy and filter play no part";
  // Readiness is worked out on each call and not latched, so taking a value away makes the context
  // unready again.
  ctx.SetCACert("");
  EXPECT_FALSE(ctx.IsAutoAttachContextReady());
  ctx.SetCACert("x");
  ctx.SetHost("");
  EXPECT_FALSE(ctx.IsAutoAttachContextReady());
  // The derived URL is not empty although the host is, so the refusal just above can only come
  // from the check of the host itself.
  EXPECT_EQ(ctx.GetKelmarHost(), "https:///kelmar");
  ctx.SetHost("h");
  ctx.SetRefreshToken("");
  EXPECT_FALSE(ctx.IsAutoAttachContextReady());
}

TEST(ContextTest, ChecksumAndText) {
  AutoAttachContext ctx(Thresholds(1), {});
  ctx.SetHost("h");
  ctx.SetCACert("ca");
  // Pins the input of the hash: host and CA joined with nothing between them. The 64 characters
  // are the 32 bytes of a SHA-256 in hexadecimal.
  EXPECT_EQ(ctx.GetChecksum(), utils::Sha256sum("hca"));
  EXPECT_EQ(ctx.GetChecksum().size(), 64u);
  std::string before = ctx.GetChecksum();
  ctx.SetCACert("cb");
  EXPECT_NE(ctx.GetChecksum(), before);
  ctx.SetHost("i");
  EXPECT_EQ(ctx.GetChecksum(), utils::Sha256sum("icb"));
  EXPECT_EQ(GetChecksum(nullptr), "");

  ctx.SetRefreshToken("super-secret-refresh");
  ctx.SetProxyHostPort("1.2.3.4:5");
  // The whole text is compared, tabs and line breaks included, so any change to the format in
  // String() has to be repeated here.
  EXPECT_EQ(ctx.String(),
            "AutoAttachContext{\n\t\thost: i,\n\t\tkelmarHost: https://i/kelmar,\n\t\tproxyHostPort: 1.2.3.4:5,\n\t\trefreshToken: " +
                std::string(kRefreshTokenMask) + ",\n\t\tcaCert: cb\n\t}");
  EXPECT_THAT(ctx.String(), Not(HasSubstr("super-secret-refresh")));
}

TEST(ContextTest, ProcessWideContextIsBuiltOnce) {
  // Builds the single instance with 3 minutes. It lives as long as the process, so another test
  // that called GetAutoAttachContext earlier would fix other thresholds and break the last check.
  auto a = GetAutoAttachContext(Thresholds(3), {});
  std::vector<std::thread> ts;
  std::vector<std::shared_ptr<AutoAttachContext>> got(8);
  // Each thread writes only its own element of a vector sized beforehand, so no lock is needed.
  // Their 9 minutes must be ignored.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { got[i] = GetAutoAttachContext(Thresholds(9), {}); });
  for (auto& t : ts) t.join();
  for (auto& g : got) EXPECT_EQ(g, a);
  EXPECT_EQ(a->GetAutoAttachConfig().ForceDetachThreshold, std::chrono::minutes(3));
}

TEST(ContextTest, HttpClientErrors) {
  AutoAttachContext ctx(Thresholds(1), {});
  ctx.SetProxyHostPort("x:1");  // drops the initial plain client
  auto st = ctx.GetHttpClient().status();
  EXPECT_EQ(base::Message(st), "[autoAttachCtx:GetHttpClient] caCert is empty") << "CA is checked before host";
  // Not empty, so it passes the first check, and the missing host is reported before anyone tries
  // to parse the CA.
  ctx.SetCACert("not pem");
  EXPECT_EQ(base::Message(ctx.GetHttpClient().status()), "[autoAttachCtx:GetHttpClient] host is empty");
  ctx.SetHost("h");
  // With host and CA both present the PEM is finally parsed, and this text yields no certificate.
  EXPECT_EQ(base::Message(ctx.GetHttpClient().status()), "[autoAttachCtx:GetHttpClient] failed to append cert");
  // Nothing half-built was cached: a good CA now works.
  ctx.SetCACert(ServicePki::Get().ca.cert_pem);
  EXPECT_TRUE(ctx.GetHttpClient().ok());
}

// ---- transports over real sockets -----------------------------------------------------------

struct Seen {
  // Handlers add requests while the test's thread reads them. Get returns a copy, so a test can
  // examine the list without holding the lock.
  std::mutex mu;
  std::vector<net::ServerRequest> requests;
  void Add(const net::ServerRequest& r) {
    std::lock_guard l(mu);
    requests.push_back(r);
  }
  std::vector<net::ServerRequest> Get() {
    std::lock_guard l(mu);
    return requests;
  }
};

// Starts a TLS server that records each request reaching its catch-all route and echoes the path.
// The optional handler takes over the two token paths, and those requests then bypass the
// catch-all, which is why Identity records them itself. The server keeps the raw pointer, so seen
// has to outlive it.
std::unique_ptr<net::Server> StartService(Seen* seen, net::Handler extra_token_handler = nullptr) {
  const auto& pki = ServicePki::Get();
  net::ServerOptions o;
  o.tls = net::ServerTls{pki.server.cert_pem, pki.server.key_pem};
  auto s = std::make_unique<net::Server>(o);
  s->HandlePrefix("", "/", [seen](const net::ServerRequest& r, net::Responder resp) {
    seen->Add(r);
    resp.Send({200, "text/plain", "path=" + r.path});
  });
  if (extra_token_handler) {
    s->Handle("POST", "/oauth/provider/token", extra_token_handler);
    s->Handle("POST", "/oidc/oauth2/token", extra_token_handler);
  }
  // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be used
  // in a function that returns one.
  EXPECT_TRUE(s->Start().ok());
  return s;
}

// The name service.test never has to resolve: the connection goes to the Forwarder, which passes
// it to the server's port. The handshake succeeds only because the client still asks for
// service.test, the one name in the certificate.
TEST(HttpClientTest, ProxyReceivesTheConnectionWhileTlsAndHostNameTheService) {
  Seen seen;
  auto service = StartService(&seen);
  aatesting::Forwarder proxy(service->Port());
  aatesting::LogCapture logs;
  AutoAttachContext ctx(Thresholds(1), logs.logger());
  ctx.SetHost("service.test");
  ctx.SetCACert(ServicePki::Get().ca.cert_pem);
  ctx.SetProxyHostPort(proxy.HostPort());
  auto client = *ctx.GetHttpClient();
  EXPECT_THAT(logs.All(), HasSubstr("using proxy " + proxy.HostPort()));

  auto req = *net::Request::New("GET", ctx.GetKelmarHost() + "/v1/clusters?x=1");
  auto res = client->DoAndRead(base::Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.status();
  // The body holds the path as the server saw it: the /kelmar prefix from GetKelmarHost is kept,
  // and the query arrives separately.
  EXPECT_EQ(res->body, "path=/kelmar/v1/clusters");
  EXPECT_GE(proxy.accepted(), 1);
  auto got = seen.Get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Host"), "service.test");
  EXPECT_EQ(got[0].query, "x=1");
  EXPECT_EQ(req.url.host, "service.test") << "the caller's request is unchanged";

  // A second request reuses the shared client and its pooled connection.
  ASSERT_TRUE(client->DoAndRead(base::Context::Background(), req).ok());
  EXPECT_EQ(proxy.accepted(), 1);
}

TEST(HttpClientTest, WithoutProxyTheUrlHostIsDialledAndCheckedAgainstTheServiceCa) {
  Seen seen;
  auto service = StartService(&seen);
  const auto& pki = ServicePki::Get();
  aatesting::LogCapture logs;
  AutoAttachContext ctx(Thresholds(1), logs.logger());
  // The service certificate names service.test only; the direct dial to 127.0.0.1 with server
  // name 127.0.0.1 must therefore be refused, proving the name and roots are enforced.
  ctx.SetHost("127.0.0.1");
  ctx.SetCACert(pki.ca.cert_pem);
  auto client = *ctx.GetHttpClient();
  EXPECT_THAT(logs.All(), HasSubstr("proxyHostPort is empty, not using the proxy"));
  // The port is written into the URL because the server listens on one of its own choosing, not on
  // 443.
  auto url = "https://127.0.0.1:" + std::to_string(service->Port()) + "/kelmar/x";
  auto res = client->DoAndRead(base::Context::Background(), *net::Request::New("GET", url));
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(base::Message(res.status()), HasSubstr("x509"));

  // A CA that did not sign the service certificate is refused through the proxy as well.
  aatesting::Forwarder proxy(service->Port());
  ctx.SetHost("service.test");
  // With this host and proxy the name matches the certificate, which leaves the wrong CA as the
  // only reason for the refusal below.
  ctx.SetProxyHostPort(proxy.HostPort());
  ctx.SetCACert(pki.other_ca.cert_pem);
  auto res2 = (*ctx.GetHttpClient())->DoAndRead(base::Context::Background(), *net::Request::New("GET", "https://service.test/kelmar"));
  ASSERT_FALSE(res2.ok());
  // Covers both attempts: each failed in the handshake, so no request was ever sent.
  EXPECT_TRUE(seen.Get().empty());
}

// ---- token exchange ---------------------------------------------------------------------------

// An identity endpoint: answers both token paths, records every request and can be told what
// to answer.
struct Identity {
  // Declared ahead of the server whose handlers write to it, so it is destroyed after the server.
  // The same holds for the counters and switches below.
  Seen seen;
  std::atomic<int> provider_calls{0}, org_calls{0};
  // Anything but 200 is answered on both token paths, before assertions or bodies are looked at.
  std::atomic<int> status{200};
  std::atomic<int> expires_in{3600};
  // Assertions by provider tokens issued before this call number are refused with 401, as
  // after a revocation.
  std::atomic<int> assertions_valid_from{0};
  // A plain string, unlike the atomics around it, so a test may change it only while no request is
  // being served.
  std::string body_override;
  std::unique_ptr<net::Server> server;
  std::unique_ptr<aatesting::Forwarder> proxy;

  Identity() {
    server = StartService(&seen, [this](const net::ServerRequest& r, net::Responder resp) {
      seen.Add(r);
      bool provider = r.path == "/oauth/provider/token";
      // The two paths have separate counters, and refused calls count too. The organisation
      // counter is common to all organisations: a first call for org-a and a second for org-b give
      // the numbers 1 and 2.
      int n = provider ? ++provider_calls : ++org_calls;
      if (status != 200) return resp.Send({status.load(), "application/json", R"({"error":"invalid_grant"})"});
      if (!provider) {
        auto form = net::ParseQuery(r.body);
        std::string assertion = form.ok() ? form->Get("assertion") : "";
        // "provider-" is nine characters long, so provider-12 yields 12. Any other assertion
        // counts as 0, which passes while assertions_valid_from is 0.
        int issued = assertion.starts_with("provider-") ? std::stoi(assertion.substr(9)) : 0;
        if (issued < assertions_valid_from) {
          return resp.Send({401, "application/json", R"({"error":"invalid_grant"})"});
        }
      }
      if (!body_override.empty()) return resp.Send({200, "application/json", body_override});
      // The tenant header is copied into the token, which proves the id was sent: organisation
      // org-a gets org-org-a-1 on the first exchange.
      std::string tok = provider ? "provider-" + std::to_string(n) : "org-" + r.Header("x-zandor-ambrel-tenant-context") + "-" + std::to_string(n);
      // Carries fields the client has no use for, so decoding must cope with them.
      resp.Send({200, "application/json",
                 R"({"access_token":")" + tok + R"(","refresh_token":"ignored","expires_in":)" + std::to_string(expires_in.load()) +
                     R"(,"token_type":"bearer","extra":1})"});
    });
    proxy = std::make_unique<aatesting::Forwarder>(server->Port());
  }
  // The default refresh token contains +, / and =, characters that have to be percent-encoded in a
  // form body.
  void Configure(AutoAttachContext& ctx, const std::string& refresh = "refresh+token/with=chars") {
    ctx.SetHost("service.test");
    ctx.SetCACert(ServicePki::Get().ca.cert_pem);
    ctx.SetProxyHostPort(proxy->HostPort());
    ctx.SetRefreshToken(refresh);
  }
};

TEST(TokenTest, TwoOrganisationsShareOneProviderExchangeAndCacheForHalfTheLifetime) {
  Identity id;
  auto clock = std::make_shared<base::FakeClock>();
  aatesting::LogCapture logs;
  AutoAttachContext ctx(Thresholds(1), logs.logger(), {.clock = clock});
  id.Configure(ctx);
  auto bg = base::Context::Background();

  // The first call makes two exchanges, provider-1 and then org-a. The call for org-b reuses
  // provider-1 and makes only its own. The third is answered from the cache, which leaves one
  // provider and two organisation exchanges.
  EXPECT_EQ(*ctx.GetOrgAccessToken(bg, "org-a"), "org-org-a-1");
  EXPECT_EQ(*ctx.GetOrgAccessToken(bg, "org-b"), "org-org-b-2");
  EXPECT_EQ(*ctx.GetOrgAccessToken(bg, "org-a"), "org-org-a-1");
  EXPECT_EQ(id.provider_calls, 1);
  EXPECT_EQ(id.org_calls, 2);

  auto reqs = id.seen.Get();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/oauth/provider/token");
  // Shows the encoding of the awkward characters: + becomes %2B, / becomes %2F and = becomes %3D.
  EXPECT_EQ(reqs[0].body, "grant_type=refresh_token&refresh_token=refresh%2Btoken%2Fwith%3Dchars");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  // The refresh token travels in the body only; no Authorization header goes with it.
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
  EXPECT_EQ(reqs[0].Header("Host"), "service.test");
  EXPECT_EQ(reqs[1].path, "/oidc/oauth2/token");
  EXPECT_EQ(reqs[1].body, "assertion=provider-1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer");
  EXPECT_EQ(reqs[1].Header("x-zandor-ambrel-tenant-context"), "org-a");
  EXPECT_EQ(*ctx.GetProviderTokenEndpoint(), "https://service.test/oauth/provider/token");
  EXPECT_EQ(*ctx.GetOrgTokenEndpoint(), "https://service.test/oidc/oauth2/token");

  // expires_in 3600: reused up to (not at) 1800 s.
  clock->Advance(std::chrono::seconds(1799));
  // The clock stood still during the exchanges, so all three tokens run out at exactly 1800 s, and
  // at 1799 s the cached one is still served.
  EXPECT_EQ(*ctx.GetOrgAccessToken(bg, "org-b"), "org-org-b-2");
  EXPECT_EQ(id.org_calls, 2);
  clock->Advance(std::chrono::seconds(1));
  // Provider stale and org-a stale: the provider is renewed, which empties the org cache.
  EXPECT_EQ(*ctx.GetOrgAccessToken(bg, "org-a"), "org-org-a-3");
  EXPECT_EQ(id.provider_calls, 2);
  EXPECT_EQ(*ctx.GetOrgAccessToken(bg, "org-b"), "org-org-b-4") << "renewal emptied the cache";
  EXPECT_EQ(id.provider_calls, 2);

  // Secrets never reach the log.
  EXPECT_THAT(logs.All(), Not(HasSubstr("refresh+token")));
  EXPECT_THAT(logs.All(), Not(HasSubstr("provider-1")));
}

TEST(TokenTest, StaleProviderDoesNotDisturbAFreshOrganisationToken) {
  Identity id;
  auto clock = std::make_shared<base::FakeClock>();
  AutoAttachContext ctx(Thresholds(1), {}, {.clock = clock});
  id.Configure(ctx);
  auto bg = base::Context::Background();
  // Timeline in seconds: the provider token is stored at 0 and lasts to 50. Organisation a is
  // exchanged at 40 with that token and lasts to 1840. At 60 the provider token is stale while a
  // is still fresh.
  id.expires_in = 100;
  ASSERT_TRUE(ctx.GetProviderAccessToken(bg).ok());  // provider: fresh for 50 s
  clock->Advance(std::chrono::seconds(40));
  id.expires_in = 3600;
  ASSERT_EQ(*ctx.GetOrgAccessToken(bg, "a"), "org-a-1");  // org a: fresh for 1800 s
  clock->Advance(std::chrono::seconds(20));             // provider now stale
  EXPECT_EQ(*ctx.GetOrgAccessToken(bg, "a"), "org-a-1");
  EXPECT_EQ(id.provider_calls, 1);
  // Organisation b has no token, so this call needs a provider token and renews the stale one. The
  // renewal empties the organisation cache, which is why a is exchanged again below.
  EXPECT_EQ(*ctx.GetOrgAccessToken(bg, "b"), "org-b-2");
  EXPECT_EQ(id.provider_calls, 2);
  EXPECT_EQ(*ctx.GetOrgAccessToken(bg, "a"), "org-a-3") << "provider renewal sent a back to none";

  // expires_in 0: cached with an expiry of now, so the next request renews.
  id.expires_in = 0;
  ctx.SetRefreshToken("new");  // drops both caches
  ASSERT_TRUE(ctx.GetOrgAccessToken(bg, "a").ok());
  // Both tokens of the call above were stored already expired. The next call finds the
  // organisation entry stale, then the provider token too, and so makes exactly one more provider
  // exchange.
  int before = id.provider_calls;
  ASSERT_TRUE(ctx.GetOrgAccessToken(bg, "a").ok());
  EXPECT_EQ(id.provider_calls, before + 1);
}

TEST(TokenTest, RefreshTokenChangeForcesBothExchanges) {
  Identity id;
  // Runs on the real clock: tokens of 3600 s stay fresh for half an hour, so none can run out
  // during the test.
  AutoAttachContext ctx(Thresholds(1), {});
  id.Configure(ctx);
  auto bg = base::Context::Background();
  ASSERT_TRUE(ctx.GetOrgAccessToken(bg, "a").ok());
  ctx.SetRefreshToken("refresh+token/with=chars");  // same value: nothing dropped
  ASSERT_TRUE(ctx.GetOrgAccessToken(bg, "a").ok());
  // One exchange of each kind so far. The second GetOrgAccessToken was served from the cache,
  // since setting an equal refresh token drops nothing.
  EXPECT_EQ(id.provider_calls + id.org_calls, 2);
  ctx.SetRefreshToken("other");
  ASSERT_TRUE(ctx.GetOrgAccessToken(bg, "a").ok());
  EXPECT_EQ(id.provider_calls, 2);
  EXPECT_EQ(id.org_calls, 2);
}

TEST(TokenTest, Failures) {
  Identity id;
  auto bg = base::Context::Background();
  {
    AutoAttachContext ctx(Thresholds(1), {});
    id.Configure(ctx, "");
    auto st = ctx.GetOrgAccessToken(bg, "a").status();
    // The whole chain is compared: each layer puts its own text in front, so the message reads
    // from the outer call to the cause.
    EXPECT_EQ(base::Message(st),
              "[autoAttachCtx:GetOrgAccessToken] failed to get provider access token: "
              "[autoAttachCtx:GetProviderAccessToken] Refresh token is empty");
  }
  {
    AutoAttachContext ctx(Thresholds(1), {});
    // Only the refresh token is set, so the check for it passes and the missing host is the first
    // thing to fail.
    ctx.SetRefreshToken("r");
    auto st = ctx.GetProviderAccessToken(bg).status();
    EXPECT_EQ(base::Message(st),
              "[autoAttachCtx:GetProviderAccessToken] failed to get provider token endpoint: "
              "[autoAttachCtx:GetProviderTokenEndpoint] host is empty");
  }
  EXPECT_EQ(id.seen.Get().size(), 0u) << "no request for missing settings";

  AutoAttachContext ctx(Thresholds(1), {});
  id.Configure(ctx);
  id.status = 401;
  auto st = ctx.GetOrgAccessToken(bg, "a").status();
  // The status code has to survive the wrapping, because GetOrgAccessToken decides by this very
  // code whether a provider token was refused.
  EXPECT_EQ(base::GrpcCode(st), absl::StatusCode::kUnauthenticated);
  EXPECT_THAT(base::Message(st), HasSubstr("[autoAttachCtx:GetOrgAccessToken] failed to get provider access token: "
                                           "[autoAttachCtx:GetProviderAccessToken] failed to decode token response: "));
  EXPECT_THAT(base::Message(st), HasSubstr("HTTP 401: "));

  id.status = 503;
  EXPECT_EQ(base::GrpcCode(ctx.GetProviderAccessToken(bg).status()), absl::StatusCode::kUnavailable);

  id.status = 200;
  id.body_override = "<html>junk</html>";
  EXPECT_THAT(base::Message(ctx.GetProviderAccessToken(bg).status()),
              HasSubstr("[autoAttachCtx:GetProviderAccessToken] failed to decode token response"));
  // Valid JSON, but the token is a number: a well-formed body alone must not be accepted.
  id.body_override = R"({"access_token": 5})";
  EXPECT_FALSE(ctx.GetProviderAccessToken(bg).ok());
  id.body_override.clear();

  // A failed organisation exchange leaves the organisation uncached.
  ASSERT_TRUE(ctx.GetProviderAccessToken(bg).ok());
  // The provider token was cached by the line above, so the 500 can only hit the organisation
  // exchange.
  id.status = 500;
  EXPECT_THAT(base::Message(ctx.GetOrgAccessToken(bg, "a").status()),
              HasSubstr("[autoAttachCtx:GetOrgAccessToken] failed to decode token response: "));
  id.status = 200;
  EXPECT_TRUE(ctx.GetOrgAccessToken(bg, "a").ok());

  // An organisation id that would split the header is refused before anything is sent.
  int sent = id.seen.Get().size();
  // CR LF would end the header value and begin another header line. The id is checked before any
  // exchange, so the number of requests seen by the server stays the same.
  EXPECT_THAT(base::Message(ctx.GetOrgAccessToken(bg, "a\r\nX-Evil: 1").status()), HasSubstr("not a valid header value"));
  EXPECT_EQ(static_cast<int>(id.seen.Get().size()), sent);
}

TEST(TokenTest, HangingEndpointIsBoundedByTheCallerAndReleasesTheLock) {
  const auto& pki = ServicePki::Get();
  net::ServerOptions o;
  o.tls = net::ServerTls{pki.server.cert_pem, pki.server.key_pem};
  net::Server server(o);
  std::mutex held_mu;
  // Keeping the responders leaves every request open without an answer, so only the caller's
  // deadline can end the wait.
  std::vector<net::Responder> held;  // never answered
  server.HandlePrefix("", "/", [&](const net::ServerRequest&, net::Responder r) {
    std::lock_guard l(held_mu);
    held.push_back(r);
  });
  ASSERT_TRUE(server.Start().ok());
  aatesting::Forwarder proxy(server.Port());
  AutoAttachContext ctx(Thresholds(1), {});
  ctx.SetHost("service.test");
  ctx.SetCACert(pki.ca.cert_pem);
  ctx.SetProxyHostPort(proxy.HostPort());
  ctx.SetRefreshToken("r");
  // The deadline is passed down to the HTTP request of the provider exchange, the first step that
  // needs the network. Its expiry shows up as a failure to send.
  auto [tctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto st = ctx.GetOrgAccessToken(tctx, "a").status();
  EXPECT_THAT(base::Message(st), HasSubstr("failed to send token refresh request"));
  // The token lock is free again: SetRefreshToken does not block.
  ctx.SetRefreshToken("r2");
  EXPECT_EQ(ctx.GetRefreshToken(), "r2");
  // The handler uses held and held_mu, which are declared after the server and therefore destroyed
  // before it. Stopping the server first keeps a late request from reaching them.
  server.Stop(std::chrono::milliseconds(10));
}

// ---- tokens the service refused ----------------------------------------------------------------

// A token the service refused (a 401 to a request that carried it) is dropped so that the next
// request exchanges anew: once a minute at most per organisation, and only while it is still the
// cached one.
TEST(RefusedTokenTest, DroppedAtMostOnceAMinutePerOrganisationAndOnlyWhileStillCached) {
  Identity id;
  auto clock = std::make_shared<base::FakeClock>();
  aatesting::LogCapture logs;
  AutoAttachContext ctx(Thresholds(1), logs.logger(), {.clock = clock});
  id.Configure(ctx);
  auto bg = base::Context::Background();
  // value() stops the test if an exchange fails, so the comparisons below always look at real
  // tokens.
  auto org = [&](const std::string& o) { return ctx.GetOrgAccessToken(bg, o).value(); };

  const std::string a1 = org("a");
  const std::string b1 = org("b");
  // Neither of these two refusals matches a cached token, so neither starts a window. Otherwise
  // the drop of a1 further down would be turned away.
  EXPECT_FALSE(ctx.InvalidateOrgAccessToken("a", "some-other-token"));
  EXPECT_FALSE(ctx.InvalidateOrgAccessToken("c", a1)) << "nothing cached for c";
  EXPECT_EQ(org("a"), a1);

  EXPECT_TRUE(ctx.InvalidateOrgAccessToken("a", a1));
  const std::string a2 = org("a");
  EXPECT_NE(a2, a1);
  EXPECT_EQ(org("b"), b1) << "other organisations keep theirs";
  EXPECT_EQ(id.provider_calls, 1) << "the provider token was not refused: no renewal";
  // Three organisation exchanges: a, b, and a again after the drop.
  EXPECT_EQ(id.org_calls, 3);

  // Within the minute a refusal of the new token keeps it (a service refusing everything is not
  // asked again on every call); another organisation has a minute of its own.
  EXPECT_FALSE(ctx.InvalidateOrgAccessToken("a", a2));
  EXPECT_TRUE(ctx.InvalidateOrgAccessToken("b", b1));
  // The window of a began at 0 s. At 59 s its entry is still present, so a2 stays; one second
  // later the age equals the window and the entry is pruned.
  clock->Advance(std::chrono::seconds(59));
  EXPECT_FALSE(ctx.InvalidateOrgAccessToken("a", a2));
  EXPECT_EQ(org("a"), a2);
  EXPECT_EQ(id.org_calls, 3);

  // A minute on: the late answer to a request made with a1 does not drop a2, which replaced it;
  // a refusal of a2 does.
  clock->Advance(std::chrono::seconds(1));
  EXPECT_FALSE(ctx.InvalidateOrgAccessToken("a", a1));
  EXPECT_EQ(org("a"), a2);
  EXPECT_TRUE(ctx.InvalidateOrgAccessToken("a", a2));
  EXPECT_NE(org("a"), a2);

  // The minute follows the context's time scale, as the other fixed windows do.
  AutoAttachContext halved(Thresholds(1), logs.logger(), {.clock = clock, .timeScale = config::TimeScale(0.5)});
  id.Configure(halved);
  const std::string a3 = halved.GetOrgAccessToken(bg, "a").value();
  EXPECT_TRUE(halved.InvalidateOrgAccessToken("a", a3));
  const std::string a4 = halved.GetOrgAccessToken(bg, "a").value();
  clock->Advance(std::chrono::seconds(29));
  EXPECT_FALSE(halved.InvalidateOrgAccessToken("a", a4));
  clock->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(halved.InvalidateOrgAccessToken("a", a4)) << "half a minute is the scaled window";

  // One line for each successful drop: a1, b1, a2, a3 and a4. Calls that returned false log
  // nothing.
  EXPECT_EQ(logs.Count("the service refused the organisation access token, the next request exchanges a new one"), 5);
  EXPECT_THAT(logs.All(), HasSubstr(R"("orgID":"a")"));
  for (const std::string& t : {a1, a2, a3, a4, b1}) EXPECT_THAT(logs.All(), Not(HasSubstr(t)));
}

// The service revokes provider and organisation tokens together: the organisation exchange that
// follows a refusal then finds the cached provider token refused as an assertion, drops it too
// and exchanges the refresh token anew within the same call, at most once a minute.
TEST(RefusedTokenTest, ARevokedProviderTokenIsRenewedWithinTheCallAtMostOnceAMinute) {
  Identity id;
  auto clock = std::make_shared<base::FakeClock>();
  aatesting::LogCapture logs;
  AutoAttachContext ctx(Thresholds(1), logs.logger(), {.clock = clock});
  id.Configure(ctx);
  auto bg = base::Context::Background();
  const std::string a1 = ctx.GetOrgAccessToken(bg, "a").value();
  ASSERT_EQ(id.provider_calls, 1);

  id.assertions_valid_from = 2;  // provider-1 revoked
  // Empties the cache entry of a, so the next call has to present the provider token to the
  // endpoint.
  ASSERT_TRUE(ctx.InvalidateOrgAccessToken("a", a1));
  // Inside this one call provider-1 is refused, since 1 is below 2. The refresh token then buys
  // provider-2, and the repeated exchange succeeds. Together with the exchange at the start that
  // makes three organisation calls.
  auto a2 = ctx.GetOrgAccessToken(bg, "a");
  ASSERT_TRUE(a2.ok()) << a2.status();
  EXPECT_NE(*a2, a1);
  EXPECT_EQ(id.provider_calls, 2);
  EXPECT_EQ(id.org_calls, 3) << "refused once, then exchanged with the new provider token";
  EXPECT_EQ(logs.Count("the service refused the provider access token, exchanging the refresh token anew"), 1);
  EXPECT_EQ(*ctx.GetOrgAccessToken(bg, "a"), *a2) << "cached again";

  // An identity endpoint that refuses every assertion: one renewal a minute, not one a call.
  id.assertions_valid_from = 1 << 30;
  for (const char* o : {"b", "c", "d"}) {
    SCOPED_TRACE(o);
    auto refused = ctx.GetOrgAccessToken(bg, o);
    EXPECT_EQ(base::GrpcCode(refused.status()), absl::StatusCode::kUnauthenticated);
    EXPECT_THAT(base::Message(refused.status()),
                HasSubstr("[autoAttachCtx:GetOrgAccessToken] failed to decode token response: "));
  }
  // Each of the three calls presented the cached provider-2 and was refused, but the clock has not
  // moved since the renewal above, so the window stops another one.
  EXPECT_EQ(id.provider_calls, 2) << "the last renewal was less than a minute ago";
  // The provider token itself is still fresh after a minute, so the next call again starts from a
  // cached token and the window alone decides. It renews once to provider-3, is refused again, and
  // the call after that falls into the new window.
  clock->Advance(std::chrono::minutes(1));
  EXPECT_FALSE(ctx.GetOrgAccessToken(bg, "b").ok());
  EXPECT_EQ(id.provider_calls, 3);
  EXPECT_FALSE(ctx.GetOrgAccessToken(bg, "b").ok());
  EXPECT_EQ(id.provider_calls, 3);

  // A provider token just exchanged and refused at once is not renewed again in the same call.
  AutoAttachContext fresh(Thresholds(1), {}, {.clock = clock});
  id.Configure(fresh);
  const int before = id.provider_calls;
  // This context has never renewed anything, so its window would allow a retry. None happens
  // because the provider token did not come from the cache: one provider exchange, one refusal,
  // and the error is returned.
  EXPECT_FALSE(fresh.GetOrgAccessToken(bg, "a").ok());
  EXPECT_EQ(id.provider_calls, before + 1);
  EXPECT_THAT(logs.All(), Not(HasSubstr("provider-")));
}

// The client a service client sends its request with reports a 401 to the request that carried
// the token, and nothing else: other failures, and a 401 from a host a redirect led to (the token
// was not sent there), keep the token.
TEST(RefusedTokenTest, TheAuthorizedClientReportsOnlyARefusalOfTheTokenItCarried) {
  // Answers set per path: /kelmar/<status> answers that status; /kelmar/away redirects to a
  // host the token is not sent to, which refuses.
  const auto& pki = ServicePki::Get();
  net::ServerOptions o;
  o.tls = net::ServerTls{pki.server.cert_pem, pki.server.key_pem};
  net::Server api(o);
  Seen seen;
  api.HandlePrefix("", "/", [&](const net::ServerRequest& r, net::Responder resp) {
    seen.Add(r);
    if (r.path == "/oauth/provider/token" || r.path == "/oidc/oauth2/token") {
      // The number of requests seen so far goes into the token, so each exchange gives a different
      // one and the comparison of tokens below can detect a renewal.
      return resp.Send({200, "application/json", R"({"access_token":"tok-)" + std::to_string(seen.Get().size()) +
                                                     R"(","expires_in":3600})"});
    }
    if (r.path == "/kelmar/away") {
      net::ServerResponse away{302, "text/plain", ""};
      // The path makes the answer after the redirect a 401, but one that comes from a host other
      // than the one the token was meant for.
      away.headers.emplace_back("Location", "https://other.test/kelmar/401");
      return resp.Send(away);
    }
    // "/kelmar/" is eight characters long, so /kelmar/403 is answered with status 403.
    resp.Send({std::stoi(r.path.substr(8)), "text/plain", "answer"});
  });
  ASSERT_TRUE(api.Start().ok());
  aatesting::Forwarder proxy(api.Port());
  AutoAttachContext ctx(Thresholds(1), {});
  ctx.SetHost("service.test");
  ctx.SetCACert(pki.ca.cert_pem);
  ctx.SetProxyHostPort(proxy.HostPort());
  ctx.SetRefreshToken("r");
  auto bg = base::Context::Background();

  struct Case {
    std::string path;
    bool dropped;
  };
  // The dropping case has to stay last. A drop opens the one-minute window for this organisation,
  // and a wrongly reported refusal in a later case would be turned away by it and go unnoticed.
  const Case cases[] = {{"403", false}, {"500", false}, {"away", false}, {"401", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string before = ctx.GetOrgAccessToken(bg, "a").value();
    auto req = net::Request::New("GET", ctx.GetKelmarHost() + "/" + c.path);
    ASSERT_TRUE(req.ok());
    // Puts the organisation token on the request it is given, which is why the header can be
    // checked before anything is sent.
    auto client = AuthorizedClient(ctx, bg, "a", *req);
    ASSERT_TRUE(client.ok()) << client.status();
    EXPECT_EQ(req->header.Get("Authorization"), before);
    auto resp = (*client)->Do(bg, std::move(*req));
    ASSERT_TRUE(resp.ok()) << resp.status();
    (*resp)->Close();
    // Asking again is how the drop is seen: a kept token comes back unchanged from the cache, a
    // dropped one is replaced by a new exchange.
    EXPECT_EQ(ctx.GetOrgAccessToken(bg, "a").value() != before, c.dropped);
  }
  api.Stop(std::chrono::milliseconds(10));
}

// ---- gRPC connection cache (the connection library is replaced by a seam here) ----------------

struct FakeConn : pelagon::GrpcClientConn {
  // Counts calls of Close, not connections: one closed by a user and once more by the wrapper's
  // destructor adds two. The counter belongs to the test and must outlive the connection.
  std::atomic<int>* closes;
  explicit FakeConn(std::atomic<int>* c) : closes(c) {}
  absl::Status Close() override {
    ++*closes;
    return absl::OkStatus();
  }
  absl::StatusOr<std::shared_ptr<grpc::Channel>> Channel() const override {
    // Never connected: gRPC channels dial lazily.
    static const auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
    return channel;
  }
};

struct FakePelagon : pelagon::PelagonContext {
  // Has to be set before GetConnection is called, which simply forwards to it. The other overrides
  // exist only to make the class complete.
  std::function<absl::StatusOr<std::shared_ptr<pelagon::GrpcClientConn>>()> dial;
  void Close() override {}
  void Exit() override {}
  bool ShouldExit() const override { return false; }
  absl::StatusOr<std::string> GetFeatureFlag(const kube::Client&, const std::string&) override { return std::string(); }
  absl::StatusOr<std::shared_ptr<net::Client>> GetHTTPClient() override { return absl::UnimplementedError("fake"); }
  void Poll(const pelagon::PollFunc&) override {}
  absl::StatusOr<std::shared_ptr<pelagon::GrpcClientConn>> GetConnection(const base::Context&) override { return dial(); }
};

TEST(GrpcConnectionTest, CachedUntilClosedOrSettingsChangeAndClosedByTheLastHolder) {
  // Declared before the context and the connections, and so destroyed after them: wrappers
  // released at the end of the test still count into closes.
  std::atomic<int> closes{0}, dials{0};
  std::vector<pelagon::PelagonConfig> configs;
  std::vector<std::shared_ptr<proxy::ProxyConnConfig>> proxies;
  // Starts as OK. The dial function reads it by reference, so assigning an error later makes the
  // following connection attempts fail.
  absl::Status fail;
  aatesting::LogCapture logs;
  AutoAttachContext::Options opts;
  opts.pelagonCtxFactory = [&](pelagon::PelagonConfig c, std::shared_ptr<proxy::ProxyConnConfig> p, logging::Logger)
      -> absl::StatusOr<std::shared_ptr<pelagon::PelagonContext>> {
    configs.push_back(c);
    proxies.push_back(p);
    auto f = std::make_shared<FakePelagon>();
    f->dial = [&]() -> absl::StatusOr<std::shared_ptr<pelagon::GrpcClientConn>> {
      if (!fail.ok()) return fail;
      ++dials;
      return std::make_shared<FakeConn>(&closes);
    };
    return f;
  };
  AutoAttachContext ctx(Thresholds(1), logs.logger(), opts);
  EXPECT_EQ(base::Message(ctx.GetGrpcConnection().status()), "[autoAttachCtx:GetGrpcConnection] caCert is empty");
  ctx.SetCACert("pem");
  EXPECT_EQ(base::Message(ctx.GetGrpcConnection().status()), "[autoAttachCtx:GetGrpcConnection] host is empty");
  ctx.SetHost("service.test");

  auto c1 = *ctx.GetGrpcConnection();
  // Served from the cache. A second connection would have another address, as c1 keeps the first
  // one alive.
  EXPECT_EQ(*ctx.GetGrpcConnection(), c1);
  EXPECT_EQ(configs.back().ServerURL, "service.test:443");
  EXPECT_EQ(configs.back().ServerName, "service.test");
  EXPECT_EQ(configs.back().CABundleData, "pem");
  ASSERT_NE(proxies.back(), nullptr) << "proxy settings are always handed on";
  EXPECT_EQ(proxies.back()->URL, nullptr);

  // A user closes it: the next caller gets a new one; the old one is closed again (harmlessly)
  // when its last holder lets go.
  auto other_holder = c1;
  ASSERT_NE(other_holder->Channel().value(), nullptr);
  ASSERT_TRUE(c1->Close().ok());
  EXPECT_TRUE(c1->IsClosed());
  // Every other holder of the wrapper is told so, instead of being handed a null channel.
  auto closed = other_holder->Channel();
  EXPECT_EQ(base::GrpcCode(closed.status()), absl::StatusCode::kCancelled);
  EXPECT_EQ(base::Message(closed.status()), "rpc error: code = Canceled desc = grpc: the client connection is closing");
  other_holder.reset();
  auto c2 = *ctx.GetGrpcConnection();
  EXPECT_NE(c2, c1);
  // Only the explicit Close so far. The context gave up its reference when it replaced the
  // connection, but c1 still holds the wrapper.
  EXPECT_EQ(closes, 1);
  // Releases the last reference, so the destructor runs and closes the connection a second time.
  c1.reset();
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(logs.Count("grpc connection is being freed by the GC, close it"), 1);

  // A proxy change drops the cache without closing what a holder still uses.
  ctx.SetProxyHostPort("10.1.2.3:8443");
  auto c3 = *ctx.GetGrpcConnection();
  EXPECT_NE(c3, c2);
  // The setter emptied the cache, but c2 is still held here, so its connection stays open until
  // the reset below. That one brings the count to 3, as nobody had closed it before.
  EXPECT_EQ(closes, 2);
  ASSERT_NE(proxies.back()->URL, nullptr);
  EXPECT_EQ(proxies.back()->URL->scheme, "https");
  EXPECT_EQ(proxies.back()->URL->host, "10.1.2.3:8443");
  EXPECT_EQ(configs.back().ServerURL, "service.test:443") << "the authority keeps port 443 whatever the proxy port";
  c2.reset();
  EXPECT_EQ(closes, 3);

  // Failures leave nothing cached.
  ctx.SetProxyHostPort("bad host:1");
  auto st = ctx.GetGrpcConnection().status();
  EXPECT_THAT(base::Message(st), HasSubstr("[autoAttachCtx:GetGrpcConnection] failed to get grpc connection: "
                                           "[autoAttachCtx:getGrpcConnection] failed to parse proxy host port: "));
  // Going back to no proxy gets past the parsing step, so the next failure comes from the
  // connection attempt itself.
  ctx.SetProxyHostPort("");
  fail = base::Error("boom");
  EXPECT_EQ(base::Message(ctx.GetGrpcConnection().status()),
            "[autoAttachCtx:GetGrpcConnection] failed to get grpc connection: "
            "[autoAttachCtx:getGrpcConnection] failed to get pelagon connection: boom");
  fail = absl::OkStatus();
  EXPECT_TRUE(ctx.GetGrpcConnection().ok());
}

TEST(GrpcConnectionTest, RealConnectionThroughTheReverseProxyNamesTheServiceAsAuthority) {
  const auto& pki = ServicePki::Get();
  pelagontesting::TlsGrpcServer server(pki.server.cert_pem, pki.server.key_pem);
  aatesting::Forwarder proxy(server.port());
  // gRPC may still run a certificate check on its own threads after the channel is gone: the
  // logger it was given lives until the process ends.
  static auto* logs_holder = new aatesting::LogCapture();
  auto& logs = *logs_holder;
  AutoAttachContext ctx(Thresholds(1), logs.logger(), {.connectionLogger = [&] { return logs.logger(); }});
  ctx.SetHost("service.test");
  ctx.SetCACert(pki.ca.cert_pem);
  ctx.SetProxyHostPort(proxy.HostPort());
  auto conn = ctx.GetGrpcConnection();
  ASSERT_TRUE(conn.ok()) << conn.status();
  // UNIMPLEMENTED is the answer of a gRPC server that does not know the method, so the call made
  // it through the proxy and the TLS handshake.
  EXPECT_EQ(pelagontesting::GenericCall((*conn)->Channel().value()).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // The authority carries the service name and port 443, although the server and the Forwarder
  // listen on other ports.
  EXPECT_EQ(server.service.Authorities().back(), "service.test:443");
  EXPECT_GE(proxy.accepted(), 1);
  EXPECT_THAT(logs.All(), HasSubstr(R"("sub-component":"orvex-context")"));

  // A CA that did not sign the service certificate: refused, nothing cached.
  ctx.SetCACert(pki.other_ca.cert_pem);
  // The new CA emptied the cache, so this call has to connect afresh. The bad certificate is
  // reported here already, not on the first call made over the channel.
  auto bad = ctx.GetGrpcConnection();
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(base::Message(bad.status()), HasSubstr("[autoAttachCtx:GetGrpcConnection] failed to get grpc connection: "
                                                     "[autoAttachCtx:getGrpcConnection] failed to get pelagon connection: "
                                                     "could not connect to KELMAR endpoint: verify TLS connection"));
}

}  // namespace
}  // namespace autoattachctx
