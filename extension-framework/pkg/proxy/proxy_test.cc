#include "extension-framework/pkg/proxy/proxy.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/base/status.h"
#include "platform/net/testing_util.h"

namespace proxy {
namespace {

using net::testing::ReadFile;

// tinyproxy on a free loopback port, with its own config (optionally with Basic auth).
class Tinyproxy {
 public:
  Tinyproxy(const std::string& dir, const std::string& auth_line) {
    {
      auto l = *net::Listener::Listen("127.0.0.1:0");
      port_ = l->Port();
    }
    std::string conf = dir + "/tinyproxy-" + std::to_string(port_) + ".conf";
    net::testing::WriteFile(conf, "Port " + std::to_string(port_) +
                                      "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\n"
                                      "LogLevel Critical\n" + auth_line + "\n");
    child_ = std::make_unique<net::testing::Child>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf});
    // Ready once the port answers as tinyproxy (not merely accepts: the port was free a moment
    // ago and another process could have taken it).
    for (int i = 0; i < 500 && !ready_; ++i) {
      auto conn = net::DialTcp(base::Context::Background(), Address());
      if (conn.ok() && (*conn)->Write(base::Context::Background(), "GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n").ok()) {
        auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
        std::string reply;
        char buf[4096];
        for (;;) {
          auto n = (*conn)->Read(ctx, buf, sizeof buf);
          if (!n.ok()) break;
          reply.append(buf, *n);
        }
        ready_ = reply.find("tinyproxy") != std::string::npos;
      }
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool ready() const { return ready_; }

 private:
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<net::testing::Child> child_;
};

// Remembers whether the connections it made were closed.
struct TrackingDialer {
  struct Tracked : net::Conn {
    Tracked(net::ConnPtr c, std::shared_ptr<std::atomic<int>> closed) : c_(std::move(c)), closed_(std::move(closed)) {}
    absl::StatusOr<size_t> Read(const base::Context& ctx, char* b, size_t n) override { return c_->Read(ctx, b, n); }
    absl::Status Write(const base::Context& ctx, std::string_view d) override { return c_->Write(ctx, d); }
    void Close() override {
      if (!done_.exchange(true)) ++*closed_;
      c_->Close();
    }
    absl::Status CloseWrite() override { return c_->CloseWrite(); }
    std::string RemoteAddress() const override { return c_->RemoteAddress(); }
    bool IdleBroken() override { return c_->IdleBroken(); }
    net::ConnPtr c_;
    std::shared_ptr<std::atomic<int>> closed_;
    std::atomic<bool> done_{false};
  };
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> closed = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::string>> addresses = std::make_shared<std::vector<std::string>>();
  net::DialFunc Func() {
    return [d = dials, c = closed, a = addresses](const base::Context& ctx, std::string_view address) -> absl::StatusOr<net::ConnPtr> {
      ++*d;
      a->emplace_back(address);
      ASSIGN_OR_RETURN(net::ConnPtr conn, net::DialTcp(ctx, address));
      return net::ConnPtr(new Tracked(std::move(conn), c));
    };
  }
};

class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new net::testing::TempDir();
    pki_ = new net::testing::Pki(net::testing::MakePki(dir_->path()));
    target_ = new net::testing::PortChild(
        {"/usr/bin/python3", std::string(AA_NET_TESTDATA) + "/https_server.py", "--cert", pki_->server_crt, "--key", pki_->server_key},
        dir_->path());
    open_ = new Tinyproxy(dir_->path(), "");
    authed_ = new Tinyproxy(dir_->path(), "BasicAuth user pass");
    tls_front_ = new net::testing::PortChild({"/usr/bin/python3", std::string(AA_NET_TESTDATA) + "/tls_relay.py", "--cert",
                                              pki_->server_crt, "--key", pki_->server_key, "--client-ca", pki_->ca_crt,
                                              "--target", open_->Address().substr(10)},
                                             dir_->path());
  }
  static void TearDownTestSuite() {
    delete tls_front_;
    delete authed_;
    delete open_;
    delete target_;
    delete pki_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_FALSE(target_->port().empty()) << "target HTTPS server did not start";
    ASSERT_TRUE(open_->ready() && authed_->ready()) << "tinyproxy did not start";
  }

  static std::string Target() { return "127.0.0.1:" + target_->port(); }
  static net::Url ProxyUrl(const std::string& text) { return *net::ParseUrl(text); }
  static std::shared_ptr<const net::CertPool> Roots() {
    auto pool = std::make_shared<net::CertPool>();
    pool->AppendCertsFromPem(ReadFile(pki_->ca_crt));
    return pool;
  }

  // An HTTPS GET of /echo over connections made by `dial`, checked end to end (TLS to the target).
  static absl::StatusOr<std::string> GetThrough(net::DialFunc dial) {
    net::TransportOptions o;
    o.tls.roots = Roots();
    o.dial = std::move(dial);
    ASSIGN_OR_RETURN(auto t, net::Transport::New(o));
    net::Client c(t);
    ASSIGN_OR_RETURN(auto r, c.DoAndRead(base::Context::Background(), *net::Request::New("GET", "https://" + Target() + "/echo")));
    return r.body;
  }

  static net::testing::TempDir* dir_;
  static net::testing::Pki* pki_;
  static net::testing::PortChild* target_;
  static Tinyproxy* open_;
  static Tinyproxy* authed_;
  static net::testing::PortChild* tls_front_;
};
net::testing::TempDir* ProxyTest::dir_;
net::testing::Pki* ProxyTest::pki_;
net::testing::PortChild* ProxyTest::target_;
Tinyproxy* ProxyTest::open_;
Tinyproxy* ProxyTest::authed_;
net::testing::PortChild* ProxyTest::tls_front_;

TEST_F(ProxyTest, ConnectThroughTinyproxy) {
  TrackingDialer td;
  auto tunnel = NewHTTPTunnel(ProxyUrl("http://" + open_->Address()), {WithDialer(td.Func())});
  auto body = GetThrough([tunnel](const base::Context& ctx, std::string_view a) { return tunnel->Dial(ctx, a); });
  ASSERT_TRUE(body.ok()) << body.status();
  EXPECT_NE(body->find("\"path\": \"/echo\""), std::string::npos);
  EXPECT_EQ(*td.addresses, std::vector<std::string>{open_->Address()});
}

TEST_F(ProxyTest, BasicAuthAgainstTinyproxy) {
  struct Case {
    std::string name, user, password;
    bool ok;
    std::string status;  // tinyproxy asks for credentials with 407 and refuses wrong ones with 401
  } cases[] = {
      {"right credentials", "user", "pass", true, ""},
      {"no credentials", "", "", false, "407 Proxy Authentication Required"},
      {"wrong password", "user", "nope", false, "401 Unauthorized"},
      {"user only sends no header", "user", "", false, "407 Proxy Authentication Required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyConnConfig cfg;
    cfg.URL = std::make_shared<net::Url>(ProxyUrl("http://" + authed_->Address()));
    cfg.BasicAuthUsername = c.user;
    cfg.BasicAuthPassword = c.password;
    TrackingDialer td;
    auto tunnel = dialerFromParent(cfg, td.Func());
    auto conn = tunnel->Dial(base::Context::Background(), Target());
    if (c.ok) {
      ASSERT_TRUE(conn.ok()) << conn.status();
      EXPECT_EQ(td.closed->load(), 0);
      continue;
    }
    ASSERT_FALSE(conn.ok());
    std::string text(base::Message(conn.status()));
    EXPECT_TRUE(text.starts_with("failed to do connect handshake, response: \"HTTP/1.0 " + c.status + "\\r\\n")) << text;
    EXPECT_NE(text.find("-Authenticate: Basic realm=\\\"Tinyproxy\\\""), std::string::npos) << text;
    EXPECT_EQ(td.closed->load(), 1) << "the proxy connection must be closed";
  }
}

TEST_F(ProxyTest, ProxyUnreachable) {
  auto tunnel = NewHTTPTunnel(ProxyUrl("http://127.0.0.1:1"), {});
  auto conn = tunnel->Dial(base::Context::Background(), Target());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(base::Message(conn.status()), "failed dialing to proxy: dial tcp 127.0.0.1:1: connect: Connection refused");
  // tinyproxy itself cannot reach a closed destination port: a 500 reply, refused like any non-200.
  auto via = NewHTTPTunnel(ProxyUrl("http://" + open_->Address()), {});
  auto refused = via->Dial(base::Context::Background(), "127.0.0.1:1");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Message(refused.status()).starts_with("failed to do connect handshake, response: \"HTTP/1.1 500 ")) << refused.status();
}

TEST_F(ProxyTest, TlsToTheProxy) {
  ASSERT_FALSE(tls_front_->port().empty());
  std::string front = "127.0.0.1:" + tls_front_->port();
  net::KeyPair client{ReadFile(pki_->client_crt), ReadFile(pki_->client_key)};
  struct Case {
    std::string name, url;
    bool with_client_cert;
    bool ok;
  } cases[] = {
      // A plain "http" URL still speaks TLS when the settings carry a client certificate.
      {"http scheme with client certificate", "http://" + front, true, true},
      {"https scheme with client certificate", "https://" + front, true, true},
      {"http scheme without TLS material speaks plain text to a TLS port", "http://" + front, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyConnConfig cfg;
    cfg.URL = std::make_shared<net::Url>(ProxyUrl(c.url));
    if (c.with_client_cert) {
      cfg.TLS.roots = Roots();
      cfg.TLS.client_cert = client;
    }
    auto tunnel = dialerFromParent(cfg, net::DialTcp);
    EXPECT_EQ(tunnel->hasTLSConfig(), c.with_client_cert);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
    auto body = GetThrough([&](const base::Context& dctx, std::string_view a) { return cfg.GRPCDial(dctx, a); });
    EXPECT_EQ(body.ok(), c.ok) << (body.ok() ? "" : std::string(base::Message(body.status())));
  }
  // An https proxy whose certificate does not verify fails the dial.
  ProxyConnConfig bad;
  bad.URL = std::make_shared<net::Url>(ProxyUrl("https://" + front));
  auto other = std::make_shared<net::CertPool>();
  other->AppendCertsFromPem(ReadFile(pki_->other_ca_crt));
  bad.TLS.roots = other;
  auto conn = bad.GRPCDial(base::Context::Background(), Target());
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(base::Message(conn.status()).starts_with("failed dialing to proxy: tls: failed to verify certificate: x509: certificate signed by unknown authority"))
      << conn.status();

  // An explicitly empty pool trusts nothing, not the system's roots. The system roots are this
  // test's CA here, so a tunnel that fell back to them would pass the proxy's certificate (and
  // then be refused for bringing no client certificate).
  setenv("SSL_CERT_FILE", pki_->ca_crt.c_str(), 1);
  ProxyConnConfig system;
  system.URL = std::make_shared<net::Url>(ProxyUrl("https://" + front));
  auto fell_back = system.GRPCDial(base::Context::Background(), Target());
  ProxyConnConfig empty = system;
  empty.TLS.roots = std::make_shared<net::CertPool>();
  auto trusted_nothing = empty.GRPCDial(base::Context::Background(), Target());
  unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(fell_back.ok());
  EXPECT_EQ(base::Message(fell_back.status()).find("unknown authority"), std::string::npos) << fell_back.status();
  ASSERT_FALSE(trusted_nothing.ok());
  EXPECT_TRUE(base::Message(trusted_nothing.status()).starts_with("failed dialing to proxy: tls: failed to verify certificate: x509: certificate signed by unknown authority"))
      << trusted_nothing.status();
}

TEST_F(ProxyTest, GrpcForwarderRelaysThroughTheTunnel) {
  auto cfg = std::make_shared<ProxyConnConfig>();
  cfg->URL = std::make_shared<net::Url>(ProxyUrl("http://" + authed_->Address()));
  cfg->BasicAuthUsername = "user";
  cfg->BasicAuthPassword = "pass";
  auto fwd = GRPCForwarder::Start(cfg, "localhost:" + target_->port());
  ASSERT_TRUE(fwd.ok()) << fwd.status();
  // The channel dials the forwarder; TLS and authority name the destination.
  net::TransportOptions o;
  o.tls.roots = Roots();
  o.tls.server_name = "localhost";
  std::string addr = (*fwd)->Address();
  o.dial = [addr](const base::Context& ctx, std::string_view) { return net::DialTcp(ctx, addr); };
  net::Client c(*net::Transport::New(o));
  for (int i = 0; i < 3; ++i) {
    auto r = c.DoAndRead(base::Context::Background(), *net::Request::New("GET", "https://localhost:" + target_->port() + "/hello"));
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(r->body, "hello");
  }
  (*fwd)->Stop();
}

TEST_F(ProxyTest, TransportUsesForwardProxy) {
  // GetProxyURL never proxies loopback destinations, so the selection here is fixed; what is
  // tested is the transport's CONNECT (https) and absolute-form (http) paths through tinyproxy.
  auto plain = net::testing::PortChild({"/usr/bin/python3", std::string(AA_NET_TESTDATA) + "/https_server.py"}, dir_->path());
  ASSERT_FALSE(plain.port().empty());
  for (std::string creds : {"user:pass@", "", "user:wrong@"}) {
    SCOPED_TRACE(creds);
    net::Url proxy_url = ProxyUrl("http://" + creds + authed_->Address());
    TrackingDialer td;
    net::TransportOptions o;
    o.tls.roots = Roots();
    o.dial = td.Func();
    o.proxy = [proxy_url](const net::Request&) -> absl::StatusOr<std::optional<net::Url>> { return proxy_url; };
    net::Client c(*net::Transport::New(o));
    auto https = c.DoAndRead(base::Context::Background(), *net::Request::New("GET", "https://" + Target() + "/echo"));
    auto http = c.DoAndRead(base::Context::Background(), *net::Request::New("GET", "http://127.0.0.1:" + plain.port() + "/echo"));
    if (creds == "user:pass@") {
      ASSERT_TRUE(https.ok()) << https.status();
      EXPECT_NE(https->body.find("\"path\": \"/echo\""), std::string::npos);
      ASSERT_TRUE(http.ok()) << http.status();
      EXPECT_EQ(http->status_code, 200);
      EXPECT_EQ(http->body.find("Proxy-Authorization"), std::string::npos) << "tinyproxy must not forward it";
      for (const auto& a : *td.addresses) EXPECT_EQ(a, authed_->Address());
    } else {
      ASSERT_FALSE(https.ok());
      EXPECT_NE(base::Message(https.status()).find("proxyconnect tcp: proxy refused CONNECT: 40"), std::string_view::npos)
          << https.status();
      ASSERT_TRUE(http.ok()) << http.status();
      EXPECT_TRUE(http->status_code == 407 || http->status_code == 401) << http->status_code;
    }
  }
}

// A scripted proxy: records the request head it gets and answers with fixed bytes.
class FakeProxy {
 public:
  explicit FakeProxy(std::string reply, bool close_after = false) {
    listener_ = *net::Listener::Listen("127.0.0.1:0");
    thread_ = std::thread([this, reply = std::move(reply), close_after] {
      auto conn = listener_->Accept(base::Context::Background());
      if (!conn.ok()) return;
      char buf[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        auto n = (*conn)->Read(base::Context::Background(), buf, sizeof buf);
        if (!n.ok()) break;
        request_.append(buf, *n);
      }
      (void)(*conn)->Write(base::Context::Background(), reply);
      if (close_after) {
        (*conn)->Close();
        return;
      }
      // Echo whatever the tunnel sends afterwards, until the client goes away.
      for (;;) {
        auto n = (*conn)->Read(base::Context::Background(), buf, sizeof buf);
        if (!n.ok() || !(*conn)->Write(base::Context::Background(), std::string_view(buf, *n)).ok()) break;
      }
    });
  }
  ~FakeProxy() {
    listener_->Close();
    thread_.join();
  }
  std::string Address() const { return listener_->Address(); }
  const std::string& request() const { return request_; }  // read after the exchange

 private:
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
  std::string request_;
};

TEST(TunnelWireTest, RequestFormAndBytesAfterTheReply) {
  auto fake = std::make_unique<FakeProxy>("HTTP/1.1 200 Connection established\r\nX-Via: fake\r\n\r\nEARLY");
  auto tunnel = NewHTTPTunnel(*net::ParseUrl("http://" + fake->Address()), {WithAuth(basicAuth{"al ice", "p:w"})});
  auto conn = tunnel->Dial(base::Context::Background(), "dest.example:443");
  ASSERT_TRUE(conn.ok()) << conn.status();
  // The bytes that came with the reply are not lost; the stream then goes on.
  char buf[16];
  auto n = (*conn)->Read(base::Context::Background(), buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "EARLY");
  ASSERT_TRUE((*conn)->Write(base::Context::Background(), "ping").ok());
  n = (*conn)->Read(base::Context::Background(), buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "ping");
  (*conn)->Close();
  conn->reset();
  std::string req = fake->request();
  fake.reset();
  EXPECT_TRUE(req.starts_with("CONNECT dest.example:443 HTTP/1.1\r\nHost: dest.example:443\r\nUser-Agent: ")) << req;
  EXPECT_NE(req.find("\r\nProxy-Authorization: Basic YWwgaWNlOnA6dw==\r\n"), std::string::npos) << req;
  EXPECT_EQ(req.find("Proxy-Authorization"), req.rfind("Proxy-Authorization"));
}

TEST(TunnelWireTest, OnlyUserOrOnlyPasswordSendsNoAuthorization) {
  for (auto [user, pass] : {std::pair<std::string, std::string>{"user", ""}, {"", "pass"}}) {
    auto fake = std::make_unique<FakeProxy>("HTTP/1.1 200 OK\r\n\r\n");
    ProxyConnConfig cfg;
    cfg.URL = std::make_shared<net::Url>(*net::ParseUrl("http://" + fake->Address()));
    cfg.BasicAuthUsername = user;
    cfg.BasicAuthPassword = pass;
    auto conn = cfg.GRPCDial(base::Context::Background(), "dest.example:443");
    ASSERT_TRUE(conn.ok()) << conn.status();
    conn->reset();
    std::string req = fake->request();
    fake.reset();
    EXPECT_EQ(req.find("Proxy-Authorization"), std::string::npos) << req;
  }
}

TEST(TunnelWireTest, RefusedAndBrokenReplies) {
  struct Case {
    std::string name, reply;
    bool close_after;
    std::string want;  // exact text, or prefix when ending in "*"
  } cases[] = {
      {"204 is not 200", "HTTP/1.1 204 No Content\r\n\r\n", false,
       R"(failed to do connect handshake, response: "HTTP/1.1 204 No Content\r\n\r\n")"},
      {"407 with body", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\nb: 1\r\na: 2\r\n\r\nnope", false,
       R"(failed to do connect handshake, response: "HTTP/1.1 407 Proxy Authentication Required\r\nA: 2\r\nB: 1\r\nContent-Length: 4\r\n\r\nnope")"},
      {"body cut short: the dump fails", "HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\n\r\nshort", true,
       "failed to do connect handshake, status code: 403 Forbidden"},
      {"junk", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, "malformed HTTP*"},
      {"closed mid-reply", "HTTP/1.1 200 Connection estab", true, "unexpected EOF"},
      {"closed before a reply", "", true, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProxy fake(c.reply, c.close_after);
    TrackingDialer td;
    auto tunnel = NewHTTPTunnel(*net::ParseUrl("http://" + fake.Address()), {WithDialer(td.Func())});
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    auto conn = tunnel->Dial(ctx, "dest.example:443");
    ASSERT_FALSE(conn.ok());
    std::string text(base::Message(conn.status()));
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(text.starts_with(c.want.substr(0, c.want.size() - 1))) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
    EXPECT_EQ(td.closed->load(), 1) << "the proxy connection must be closed";
  }
  // A silent proxy: the context bounds the exchange.
  auto listener = *net::Listener::Listen("127.0.0.1:0");
  auto tunnel = NewHTTPTunnel(*net::ParseUrl("http://" + listener->Address()), {});
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto conn = tunnel->Dial(ctx, "dest.example:443");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().code(), absl::StatusCode::kDeadlineExceeded);
}

TEST(TunnelConfigTest, ProxyAddressDefaults) {
  struct Case {
    std::string url, addr;
    bool tls;
  } cases[] = {
      {"HTTPS://proxy.example", "proxy.example:443", true}, {"https://proxy.example:8443", "proxy.example:8443", true},
      {"http://proxy.example", "proxy.example:8080", false}, {"http://proxy.example:3128", "proxy.example:3128", false},
      {"socks5://proxy.example", "proxy.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<std::string> lines;
    logging::Options lo;
    lo.writer = [&](std::string_view l) { lines.emplace_back(l); };
    auto t = NewHTTPTunnel(*net::ParseUrl(c.url), {WithLogger(logging::Logger(logging::NewTextCore(lo)))});
    EXPECT_EQ(t->proxyAddr(), c.addr);
    EXPECT_EQ(t->isProxyTLSEnabled(), c.tls);
    std::string all;
    for (const auto& l : lines) all += l;
    if (c.url == "HTTPS://proxy.example") {
      EXPECT_NE(all.find("proxy is TLS enabled"), std::string::npos) << all;
      EXPECT_NE(all.find("adding default port 443 to proxy url as its scheme is https"), std::string::npos) << all;
    }
    if (c.url == "http://proxy.example") {
      EXPECT_NE(all.find("adding default port of 8080 to proxy url as its scheme is http"), std::string::npos) << all;
    }
  }
}

TEST(TunnelConfigTest, NoProxyDialsDirectly) {
  // The proxy address is closed: a dial that reached it would fail.
  auto target = *net::Listener::Listen("127.0.0.1:0");
  std::vector<std::string> lines;
  logging::Options lo;
  lo.writer = [&](std::string_view l) { lines.emplace_back(l); };
  logging::Logger log(logging::NewTextCore(lo));
  for (std::string list : {"*", "10.0.0.0/8", "example.com"}) {
    SCOPED_TRACE(list);
    lines.clear();
    auto t = NewHTTPTunnel(*net::ParseUrl("http://127.0.0.1:1"), {WithNoProxy(list), WithLogger(log)});
    // Loopback destinations always bypass once a list is set; "*" bypasses everything.
    auto conn = t->Dial(base::Context::Background(), target->Address());
    ASSERT_TRUE(conn.ok()) << conn.status();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("no_proxy list matches " + target->Address() + ", skip using proxy"), std::string::npos) << lines.back();
  }
  auto t = NewHTTPTunnel(*net::ParseUrl("http://127.0.0.1:1"), {WithNoProxy("other.example")});
  auto conn = t->Dial(base::Context::Background(), "dest.example:443");
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(base::Message(conn.status()).starts_with("failed dialing to proxy")) << conn.status();
}

TEST(NoProxyRulesTest, Table) {
  struct Case {
    std::string list, host, port;
    bool bypass;
  } cases[] = {
      {"*", "anything.example", "443", true},
      {"foo.com, *", "bar.org", "80", true},
      {"10.0.0.0/8", "10.1.2.3", "443", true},
      {"10.0.0.0/8", "11.1.2.3", "443", false},
      {"fd00::/8", "fd12::1", "443", true},
      {"fd00::/8", "fe80::1", "443", false},
      {"192.168.1.1", "192.168.1.1", "8080", true},
      {"192.168.1.1:8080", "192.168.1.1", "8080", true},
      {"192.168.1.1:8080", "192.168.1.1", "443", false},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "80", false},
      {"[2001:db8::1]", "2001:db8::1", "80", true},
      {"2001:db8::1", "2001:db8::1", "80", true},
      {".example.com", "api.example.com", "443", true},
      {".example.com", "example.com", "443", false},
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {"*.example.com", "api.example.com", "443", true},
      {"*.example.com", "example.com", "443", false},
      {"example.com:8443", "api.example.com", "8443", true},
      {"example.com:8443", "api.example.com", "443", false},
      {" Example.COM ,, ", "API.example.com", "443", true},
      {"example.com", "10.0.0.1", "443", false},
      {"0.0.1", "10.0.0.1", "443", false},  // domain entries never match IPs
      {"bücher.example", "xn--bcher-kva.example", "443", true},
      {"", "example.com", "443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " / " + c.host + ":" + c.port);
    EXPECT_EQ(NoProxyRules(c.list).Bypass(c.host, c.port), c.bypass);
  }
}

TEST(GetProxyURLTest, SelectsPerRequest) {
  ProxyConnConfig cfg;
  cfg.URL = std::make_shared<net::Url>(*net::ParseUrl("http://proxy.example:3128"));
  cfg.BasicAuthUsername = "u";
  cfg.BasicAuthPassword = "p w";
  cfg.NoProxy = ".internal, 10.0.0.0/8";
  auto fn = cfg.GetProxyURL();
  // Credentials are written into the shared URL itself.
  EXPECT_EQ(cfg.URL->user.value_or(""), "u");
  EXPECT_EQ(cfg.URL->password.value_or(""), "p w");
  struct Case {
    std::string url;
    bool proxied;
  } cases[] = {
      {"https://api.example.com/x", true}, {"http://api.example.com/x", true}, {"ftp://api.example.com/", false},
      {"https://svc.internal/", false},    {"https://10.2.3.4/", false},      {"https://localhost:8443/", false},
      {"https://127.0.0.2/", false},       {"https://[::1]:443/", false},     {"https://bücher.example/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    net::Request req;
    auto u = net::ParseUrl(c.url);
    ASSERT_TRUE(u.ok());
    req.url = *u;
    auto got = fn(req);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(got->has_value(), c.proxied);
    if (got->has_value()) {
      EXPECT_EQ((*got)->String(), "http://u:p%20w@proxy.example:3128");
    }
  }
  // Without credentials the URL keeps no user; a text without scheme is read as http.
  ProxyConnConfig plain;
  plain.URL = std::make_shared<net::Url>();
  plain.URL->host = "proxy.example:3128";
  net::Request req;
  req.url = *net::ParseUrl("https://api.example.com/");
  auto got = plain.GetProxyURL()(req);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->String(), "http://proxy.example:3128");
  // Absent URL: never a proxy.
  ProxyConnConfig none;
  EXPECT_FALSE(none.GetProxyURL()(req)->has_value());
  EXPECT_EQ(none.GetRawConfig(), nullptr);
}

TEST(IdnaTest, Punycode) {
  EXPECT_EQ(*IdnaToAscii("bücher.example"), "xn--bcher-kva.example");
  EXPECT_EQ(*IdnaToAscii("Example.COM"), "example.com");
  EXPECT_EQ(*IdnaToAscii("例え.テスト"), "xn--r8jz45g.xn--zckzah");
  EXPECT_FALSE(IdnaToAscii("bad\xff.example").ok());
}

}  // namespace
}  // namespace proxy
