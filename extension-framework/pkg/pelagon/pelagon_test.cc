#include "extension-framework/pkg/pelagon/pelagon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <deque>
#include <fstream>

#include "extension-framework/pkg/pelagon/testing/grpc_server.h"
#include "extension-framework/pkg/pelagon/verify.h"
#include "platform/base/status.h"
#include "test/util/logs.h"
#include "platform/kube/errors.h"
#include "platform/net/certs.h"
#include "platform/net/server.h"
#include "sim/cluster.h"
#include "sim/world.h"
#include "platform/kube/config.h"
#include "platform/net/encoding.h"

namespace pelagon {
namespace {

using ::testing::HasSubstr;

// The server certificate is signed by ca and names service.test and localhost; other_ca is a valid
// authority that did not sign it, for the rejection cases. The set is generated on the first Get
// and then shared, so tests must not change it.
struct Pki {
  net::CertKey ca, server, other_ca;
  static const Pki& Get() {
    static const Pki p = [] {
      Pki p;
      p.ca = *net::GenerateCA("service-ca");
      p.server = *net::GenerateServerCert(p.ca, "service.test", {"service.test", "localhost"}, {});
      p.other_ca = *net::GenerateCA("other-ca");
      return p;
    }();
    return p;
  }
};

// Connection logs are in the text format.
struct Logs : testutil::LogCapture {
  explicit Logs(logging::Level min = logging::Level::kInfo) : LogCapture({.text = true, .min_level = min}) {}
  std::string All() const { return Text(); }
};

// gRPC may still run a handshake's certificate check on its own threads after a channel is
// gone, so loggers handed to a connection live until the process ends.
Logs& NewLogs(logging::Level min = logging::Level::kInfo) {
  // A deque keeps references to its elements valid when more are added at the end, which the
  // returned Logs& relies on; a vector could move them. The container is never deleted, so the
  // loggers outlast the tests.
  static auto* all = new std::deque<Logs>();
  static std::mutex mu;
  std::lock_guard g(mu);
  return all->emplace_back(min);
}

// ServerName stays service.test whatever server_url says. The certificate cases below pass a
// different host in server_url and expect a rejection, which shows that the check follows the
// URL's host and not this field.
PelagonConfig Config(const std::string& server_url, const std::string& ca) {
  PelagonConfig c = DefaultPelagonConfig();
  c.ServerURL = server_url;
  c.ServerName = "service.test";
  c.CABundleData = ca;
  c.ConnectTimeout = std::chrono::seconds(5);
  return c;
}

// Proxy settings that redirect the dial to a local port. The test servers listening there speak
// TLS at once and know no CONNECT, so this works only as a reverse proxy, not as a tunnel.
std::shared_ptr<proxy::ProxyConnConfig> ReverseProxy(int port) {
  auto p = std::make_shared<proxy::ProxyConnConfig>();
  p->URL = std::make_shared<net::Url>(*net::ParseUrl("https://127.0.0.1:" + std::to_string(port)));
  return p;
}

TEST(GetConnectionTest, SettingsAreCheckedInOrderBeforeAnyTraffic) {
  struct Case {
    std::string url, ca, name, want;
  };
  // Each row supplies one more setting than the row before and expects the next missing one to be
  // named. The text "pem" is no certificate, yet the third row expects the server name error, so
  // the bundle's content must not be judged before the name is checked.
  const Case cases[] = {
      {"", "", "", "no KELMAR endpoint provided"},
      {"h:1", "", "", "empty CA bundle"},
      {"h:1", "pem", "", "server name is not provided"},
  };
  for (const auto& c : cases) {
    PelagonConfig cfg = DefaultPelagonConfig();
    // The default ServerURL is not empty, so the first row has to overwrite it to reach the
    // endpoint error.
    cfg.ServerURL = c.url;
    cfg.CABundleData = c.ca;
    cfg.ServerName = c.name;
    auto conn = NewPelagonContext(cfg, nullptr, {})->GetConnection(base::Context::Background());
    EXPECT_EQ(base::Message(conn.status()), c.want);
  }
}

TEST(GetConnectionTest, DirectConnectionChainsToTheServiceCa) {
  const auto& pki = Pki::Get();
  pelagontesting::TlsGrpcServer server(pki.server.cert_pem, pki.server.key_pem);
  Logs& logs = NewLogs();
  // The proxy settings are present but carry no URL, which is the case logged as a transparent
  // proxy. The dial goes straight to localhost, a name the server certificate holds.
  auto pctx = NewPelagonContext(Config("localhost:" + std::to_string(server.port()), pki.ca.cert_pem),
                                std::make_shared<proxy::ProxyConnConfig>(), logs.logger());
  auto conn = pctx->GetConnection(base::Context::Background());
  ASSERT_TRUE(conn.ok()) << conn.status();
  EXPECT_THAT(logs.All(), HasSubstr("using transparent proxy for KELMAR communication"));
  // The test server answers UNIMPLEMENTED to the method called here, so this code proves that the
  // call went through the channel and came back; a broken channel would give another code.
  EXPECT_EQ(pelagontesting::GenericCall((*conn)->Channel().value()).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(server.service.Authorities().back(), "localhost:" + std::to_string(server.port()));
}

TEST(GetConnectionTest, ReverseProxyKeepsTheServiceAsAuthority) {
  const auto& pki = Pki::Get();
  pelagontesting::TlsGrpcServer server(pki.server.cert_pem, pki.server.key_pem);
  Logs& logs = NewLogs();
  // The settings name service.test:443 but the bytes go to the local server's port. The handshake
  // succeeds because the certificate is checked against service.test and not against 127.0.0.1.
  auto pctx = NewPelagonContext(Config("service.test:443", pki.ca.cert_pem), ReverseProxy(server.port()), logs.logger());
  auto conn = pctx->GetConnection(base::Context::Background());
  ASSERT_TRUE(conn.ok()) << conn.status();
  EXPECT_THAT(logs.All(), HasSubstr("using reverse proxy URL 127.0.0.1:" + std::to_string(server.port())));
  EXPECT_THAT(logs.All(), HasSubstr("using reverse proxy authority service.test:443 for KELMAR communication"));
  EXPECT_EQ(pelagontesting::GenericCall((*conn)->Channel().value()).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(server.service.Authorities().back(), "service.test:443");
  // The context closes the connection while the test still holds its shared pointer, so the object
  // outlives the close and can report it.
  pctx->Close();
  // Whoever still holds the connection learns that it is closed, instead of getting no channel.
  EXPECT_EQ(base::Message((*conn)->Channel().status()), "rpc error: code = Canceled desc = grpc: the client connection is closing");
}

TEST(GetConnectionTest, CertificateCheck) {
  const auto& pki = Pki::Get();
  pelagontesting::TlsGrpcServer server(pki.server.cert_pem, pki.server.key_pem);
  // One row is one handshake with the same server, whose certificate comes from Pki's ca. A row
  // with other_ca as service CA can therefore pass only if the proxy's CA is trusted as well.
  struct Case {
    std::string name;
    std::string service_ca;
    std::string proxy_ca;   // raw proxy CA
    bool proxy_roots;       // the proxy TLS settings carry a root pool
    std::string server_url;
    std::string want;  // "" accepted, else a piece of the error
  };
  const Case cases[] = {
      {"wrong service CA", pki.other_ca.cert_pem, "", false, "service.test:443", "verify TLS connection: x509"},
      {"proxy CA with a root pool", pki.other_ca.cert_pem, pki.ca.cert_pem, true, "service.test:443", ""},
      {"proxy CA without a root pool is ignored", pki.other_ca.cert_pem, pki.ca.cert_pem, false, "service.test:443",
       "verify TLS connection"},
      {"name not in the certificate", pki.ca.cert_pem, "", false, "other.test:443", "verify TLS connection"},
      {"service CA not PEM", "junk", "", false, "service.test:443", "invalid KELMAR TLS config"},
      {"proxy CA not PEM", pki.ca.cert_pem, "junk", true, "service.test:443", "invalid proxy config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are built anew for each row because the lines below change them; a shared
    // object would carry one row's CA into the next.
    auto proxy = ReverseProxy(server.port());
    if (!c.proxy_ca.empty()) {
      auto raw = std::make_shared<proxy::RawConfig>();
      raw->CACert = c.proxy_ca;
      proxy->rawConfig = raw;
    }
    // An empty pool is enough: its presence makes the proxy's raw CA count. Without it the third
    // row, which has the same CAs as the second, must fail.
    if (c.proxy_roots) proxy->TLS.roots = std::make_shared<net::CertPool>();
    Logs& logs = NewLogs();
    auto conn = NewPelagonContext(Config(c.server_url, c.service_ca), proxy, logs.logger())->GetConnection(base::Context::Background());
    if (c.want.empty()) {
      EXPECT_TRUE(conn.ok()) << conn.status();
      EXPECT_THAT(logs.All(), HasSubstr("adding proxy custom root ca into cert pool"));
    } else {
      ASSERT_FALSE(conn.ok());
      // The prefix is expected for bad settings and failed handshakes alike; the row's own text
      // then tells the causes apart.
      EXPECT_THAT(base::Message(conn.status()), HasSubstr("could not connect to KELMAR endpoint: "));
      EXPECT_THAT(base::Message(conn.status()), HasSubstr(c.want));
    }
  }
}

TEST(GetConnectionTest, UnreachableServiceFailsWithinTheConnectTimeout) {
  const auto& pki = Pki::Get();
  PelagonConfig cfg = Config("service.test:443", pki.ca.cert_pem);
  auto proxy = ReverseProxy(1);  // nothing listens on port 1
  auto start = std::chrono::steady_clock::now();
  auto conn = NewPelagonContext(cfg, proxy, {})->GetConnection(base::Context::Background());
  ASSERT_FALSE(conn.ok());
  EXPECT_THAT(base::Message(conn.status()), HasSubstr("could not connect to KELMAR endpoint"));
  // A refused connection should be reported without using up the timeout: the bound is the same 5
  // seconds that Config sets as ConnectTimeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A service that takes the connection and never answers the handshake: the wait for the channel
// ends when the connect timeout has passed on the context's clock, here a fake one that the test
// moves past an hour-long timeout.
TEST(GetConnectionTest, SilentServiceFailsWhenTheConnectTimeoutPassesOnItsClock) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // Zeroing the address leaves the port at 0, so the kernel picks a free one; getsockname below
  // reads it back into addr for the proxy URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The kernel completes the TCP connection from the listen backlog without an accept, so the
  // client gets past connecting and waits in the TLS handshake.
  ASSERT_EQ(::listen(listener, 16), 0);  // never accepted: the handshake gets no reply
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  const auto& pki = Pki::Get();
  PelagonConfig cfg = Config("service.test:443", pki.ca.cert_pem);
  // An hour of real time cannot pass during the test, so a timeout can come only from the fake
  // clock.
  cfg.ConnectTimeout = std::chrono::hours(1);
  auto clock = std::make_shared<base::FakeClock>();
  auto pctx = NewPelagonContext(cfg, ReverseProxy(ntohs(addr.sin_port)), {}, {.clock = clock});
  // GetConnection blocks until the clock has moved, so it runs on another thread while this one
  // advances the clock.
  auto conn = std::async(std::launch::async, [&] { return pctx->GetConnection(base::Context::Background()); });
  // The deadline is set once the call has begun: keep moving the clock until it has passed.
  while (conn.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) clock->Advance(std::chrono::hours(1));
  auto got = conn.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(base::Message(got.status()), "could not connect to KELMAR endpoint: context deadline exceeded");
  ::close(listener);
}

TEST(GetConnectionTest, PayloadsAreLoggedOnlyWhenAskedAndOnlyAtDebugLevel) {
  const auto& pki = Pki::Get();
  pelagontesting::TlsGrpcServer server(pki.server.cert_pem, pki.server.key_pem);
  for (bool unsafe : {false, true}) {
    SCOPED_TRACE(unsafe);
    // The debug level is captured here so that a payload line would show up if it were written;
    // the default of NewLogs is the info level.
    Logs& logs = NewLogs(logging::Level::kDebug);
    PelagonConfig cfg = Config("service.test:443", pki.ca.cert_pem);
    cfg.UnsafeLogPayloads = unsafe;
    auto conn = NewPelagonContext(cfg, ReverseProxy(server.port()), logs.logger())
                    ->GetConnection(base::Context::Background());
    ASSERT_TRUE(conn.ok()) << conn.status();
    // The call fails (UNIMPLEMENTED): a request payload line at most, never a response one.
    EXPECT_EQ(pelagontesting::GenericCall((*conn)->Channel().value()).error_code(), grpc::StatusCode::UNIMPLEMENTED);
    // This line is expected in both rounds, which shows that the log is being captured even when
    // no payload line is found.
    EXPECT_THAT(logs.All(), HasSubstr("finished call"));
    // The comparison works both ways: the request payload must be present when unsafe is true and
    // absent when it is false.
    EXPECT_EQ(logs.All().find("gRPC client request payload") != std::string::npos, unsafe);
    EXPECT_EQ(logs.All().find("gRPC client response payload"), std::string::npos);
  }
}

TEST(HttpClientTest, ReverseProxyDialerAndCertificateCheck) {
  const auto& pki = Pki::Get();
  net::ServerOptions so;
  so.tls = net::ServerTls{pki.server.cert_pem, pki.server.key_pem};
  net::Server server(so);
  std::string host_seen;
  server.HandlePrefix("", "/", [&](const net::ServerRequest& r, net::Responder resp) {
    host_seen = r.Header("Host");
    resp.Send({200, "text/plain", "ok"});
  });
  ASSERT_TRUE(server.Start().ok());
  // Both rounds use the same server and request; only the CA the client trusts differs.
  for (bool good : {true, false}) {
    SCOPED_TRACE(good);
    Logs& logs = NewLogs();
    auto pctx = NewPelagonContext(Config("service.test:443", good ? pki.ca.cert_pem : pki.other_ca.cert_pem),
                                  ReverseProxy(server.Port()), logs.logger());
    auto client = pctx->GetHTTPClient();
    // Creating the client succeeds even with the wrong CA, since nothing has been dialled yet; the
    // rejection appears in the result of the request.
    ASSERT_TRUE(client.ok()) << client.status();
    auto res = (*client)->DoAndRead(base::Context::Background(), *net::Request::New("GET", "https://service.test/x"));
    EXPECT_THAT(logs.All(), HasSubstr("Using rev-proxy dialer context for HTTP client: service.test:443, proxyHost: 127.0.0.1:"));
    if (good) {
      ASSERT_TRUE(res.ok()) << res.status();
      EXPECT_EQ(res->body, "ok");
      // The Host header comes from the request URL, although the connection went to the proxy's
      // address on 127.0.0.1.
      EXPECT_EQ(host_seen, "service.test");
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_THAT(base::Message(res.status()), HasSubstr("verify TLS connection"));
    }
  }
  // The defaults hold a server URL but no CA, so the missing bundle is the first setting to be
  // reported.
  PelagonConfig none = DefaultPelagonConfig();
  EXPECT_EQ(base::Message(NewPelagonContext(none, nullptr, {})->GetHTTPClient().status()), "empty CA bundle");
}

TEST(PollTest, RunsUntilExitAndLogsFailures) {
  Logs& logs = NewLogs();
  PelagonConfig cfg = DefaultPelagonConfig();
  cfg.PollInterval = std::chrono::milliseconds(5);
  cfg.PollJitter = 1.0;
  auto pctx = NewPelagonContext(cfg, nullptr, logs.logger());
  int calls = 0;
  // Poll runs on this thread and returns only after Exit, so the callback must end it. Call 1
  // succeeds, call 2 fails and is logged without stopping the loop, and call 3 asks for the exit,
  // which is noticed after that call; hence exactly 3 calls.
  pctx->Poll([&]() -> absl::Status {
    if (++calls == 3) pctx->Exit();
    return calls == 2 ? base::Error("poll failed") : absl::OkStatus();
  });
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(pctx->ShouldExit());
  EXPECT_THAT(logs.All(), HasSubstr("poll failed"));
}

TEST(FeatureFlagTest, ReadsBinaryData) {
  auto world = sim::World::Start({});
  ASSERT_TRUE(world.ok()) << world.status();
  auto& sup = (*world)->Supervisor();
  ASSERT_TRUE(sup.Create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "ff"}}}}).ok());
  auto client = *kube::Client::New(*kube::RestConfigFromKubeconfigBytes((*world)->SupervisorKubeconfig()));
  PelagonConfig cfg = DefaultPelagonConfig();
  cfg.FeatureFlagNS = "ff";
  auto pctx = NewPelagonContext(cfg, nullptr, {});
  // The namespace exists but the ConfigMap does not, and the cluster's NotFound must remain
  // recognisable to the caller.
  EXPECT_TRUE(kube::IsNotFound(pctx->GetFeatureFlag(client, "k").status()));
  ASSERT_TRUE(sup.Create({{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "orvex-feature-flags"}, {"namespace", "ff"}}},
                          {"data", {{"k", "ignored"}}}})
                  .ok());
  // A key under data does not count: without binaryData the call fails, even though "k" is there.
  EXPECT_EQ(base::Message(pctx->GetFeatureFlag(client, "k").status()), "no feature flags are present in feature flag configmap");
  // The stored object is read back before the change, so the update carries its current resource
  // version.
  auto cm = *sup.Get("v1", "ConfigMap", "ff", "orvex-feature-flags");
  // The API carries binaryData as base64, and GetFeatureFlag must return the decoded bytes. The
  // explicit length 4 covers the two control bytes and "on".
  cm["binaryData"] = {{"k", net::Base64Encode(std::string("\x01\x02on", 4))}};
  ASSERT_TRUE(sup.Update(cm).ok());
  EXPECT_EQ(*pctx->GetFeatureFlag(client, "k"), std::string("\x01\x02on", 4));
  // Once binaryData exists, a missing key is an empty value and not an error.
  EXPECT_EQ(*pctx->GetFeatureFlag(client, "absent"), "");
}

TEST(VerifyTest, CaFileIsReadOnEveryHandshake) {
  const auto& pki = Pki::Get();
  auto dir = std::filesystem::temp_directory_path() / ("pelagon-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The same options serve all the checks below while the file changes, so a cached bundle would
  // be noticed.
  tlsOptions o;
  o.caBundleFilePath = (dir / "ca.pem").string();
  o.caBundlePEM = pki.ca.cert_pem;  // ignored when the file path is set
  // The file does not exist yet. The valid PEM in memory must not be used as a fallback.
  EXPECT_THAT(base::Message(verifyPeerChain(o, pki.server.cert_pem, "service.test:443")),
              HasSubstr("read KELMAR Root CA from file"));
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next check reads it.
  std::ofstream(dir / "ca.pem") << pki.ca.cert_pem;
  EXPECT_TRUE(verifyPeerChain(o, pki.server.cert_pem, "service.test:443").ok());
  // Opening the file again truncates it, so the new CA replaces the old one and the certificate
  // accepted a moment ago is refused.
  std::ofstream(dir / "ca.pem") << pki.other_ca.cert_pem;
  EXPECT_THAT(base::Message(verifyPeerChain(o, pki.server.cert_pem, "service.test")), HasSubstr("verify TLS connection"));
  EXPECT_EQ(base::Message(verifyPeerChain(o, "", "service.test")), "cannot verify the TLS connection: empty PeerCertificates received");
  std::filesystem::remove_all(dir);
}

TEST(ConfigTest, DefaultsAndPodNamespace) {
  PelagonConfig c = DefaultPelagonConfig();
  EXPECT_EQ(c.ServerURL, "localhost:7710");
  EXPECT_EQ(c.ConnectTimeout, std::chrono::seconds(10));
  EXPECT_EQ(c.FeatureFlagCM, "orvex-feature-flags");
  auto dir = std::filesystem::temp_directory_path() / ("pelagon-ns-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The variable wins over the file, so one inherited from the caller's environment would hide the
  // file cases.
  unsetenv("POD_NAMESPACE");
  std::ofstream(dir / "namespace") << "ns1\n";
  EXPECT_EQ(*getPodNamespace((dir / "namespace").string()), "ns1\n");
  EXPECT_THAT(base::Message(getPodNamespace((dir / "missing").string()).status()),
              HasSubstr("not running in-cluster, please set environment variable 'POD_NAMESPACE': "));
  setenv("POD_NAMESPACE", "from-env", 1);
  // The path is missing, so success shows that the variable is used without needing the file.
  EXPECT_EQ(*getPodNamespace((dir / "missing").string()), "from-env");
  unsetenv("POD_NAMESPACE");
  std::filesystem::remove_all(dir);

  // The flag set writes into f, so f is declared first and outlives it.
  PelagonConfig f;
  auto fs = f.Flags();
  ASSERT_TRUE(fs->Parse({"--server", "svc:443", "--connect-timeout", "3s", "--unsafe-log-payloads"}).ok());
  EXPECT_EQ(f.ServerURL, "svc:443");
  EXPECT_EQ(f.ConnectTimeout, std::chrono::seconds(3));
  EXPECT_TRUE(f.UnsafeLogPayloads);
}

}  // namespace
}  // namespace pelagon
