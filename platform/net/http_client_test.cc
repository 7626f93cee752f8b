/*
 * Runs the HTTP client against live peers and checks connection reuse, certificate checks,
 * streaming, cancellation, redirects and error texts. The fixture starts a TLS server and a plain
 * one once per suite, and its tests reach them through the URL and option helpers. Tests for
 * broken replies use a small in-process server that sends fixed bytes and keeps its connections
 * open, so the client's own context has to end the wait. A last test drives an OpenSSL server.
 * Where a test has a helper thread, it joins that thread before any assertion that could return
 * early.
 */
#include "platform/net/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/base/status.h"
#include "platform/net/testing_util.h"
#include "test/util/wait.h"

#ifndef AA_NET_TESTDATA
#error AA_NET_TESTDATA must name the testdata folder
#endif

namespace net {
namespace {

using net::testing::ReadFile;
using Clock = std::chrono::steady_clock;

// Python's http.server behind Python's ssl: a peer whose HTTP and TLS code is not ours.
std::unique_ptr<net::testing::PortChild> StartServer(const net::testing::Pki& pki, const std::string& dir, bool tls) {
  // Both servers run the same script. Without the certificate arguments added below it serves
  // plain HTTP, so the paths used by the TLS tests also exist on the plain port.
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(AA_NET_TESTDATA) + "/https_server.py"};
  if (tls) argv.insert(argv.end(), {"--cert", pki.server_crt, "--key", pki.server_key, "--client-ca", pki.ca_crt});
  return std::make_unique<net::testing::PortChild>(argv, dir);
}

// Holds the folder, the keys and the two server processes that the tests share. Since the servers
// live for the whole suite, a test must not depend on their connection state; counts are read from
// the test's own Transport instead.
class HttpClientTest : public ::testing::Test {
 protected:
  // The order matters: the certificates are written into the temporary folder, and the servers are
  // started with the resulting file paths. Ownership is released into raw static pointers, which
  // TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    dir_ = new net::testing::TempDir();
    pki_ = new net::testing::Pki(net::testing::MakePki(dir_->path()));
    server_ = StartServer(*pki_, dir_->path(), true).release();
    plain_ = StartServer(*pki_, dir_->path(), false).release();
  }
  // Deletes in the reverse order of creation, so both server objects are gone before the key files
  // and the folder they were started in.
  static void TearDownTestSuite() {
    delete plain_;
    delete server_;
    delete pki_;
    delete dir_;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test builds a URL with an
  // empty port. Only the TLS server is checked here; the test that needs the plain one checks it
  // itself.
  void SetUp() override { ASSERT_FALSE(server_->port().empty()) << "test HTTPS server did not start"; }

  static std::shared_ptr<const CertPool> Roots(const std::string& pem_file) {
    auto pool = std::make_shared<CertPool>();
    pool->AppendCertsFromPem(ReadFile(pem_file));
    return pool;
  }
  // Trusts the test CA and nothing else. The server name is left unset, so the name to verify
  // comes from the URL's host unless a test overrides it.
  static TlsConfig GoodTls() {
    TlsConfig tls;
    tls.roots = Roots(pki_->ca_crt);
    return tls;
  }
  // Uses EXPECT because the ASSERT macros return without a value and so compile only in functions
  // returning void. The options are taken by value, which lets a caller change its own copy
  // afterwards and build a second transport from it.
  static std::shared_ptr<Transport> NewTransport(TransportOptions o) {
    auto t = Transport::New(std::move(o));
    EXPECT_TRUE(t.ok()) << t.status();
    return *t;
  }
  static std::string Url(const std::string& path, const std::string& host = "127.0.0.1") {
    return "https://" + host + ":" + server_->port() + path;
  }
  static Request Get(const std::string& url) { return *Request::New("GET", url); }

  // Raw pointers that are valid from SetUpTestSuite to TearDownTestSuite; the tests borrow them
  // and must not delete them.
  static net::testing::TempDir* dir_;
  static net::testing::Pki* pki_;
  static net::testing::PortChild* server_;
  static net::testing::PortChild* plain_;
};
net::testing::TempDir* HttpClientTest::dir_;
net::testing::Pki* HttpClientTest::pki_;
net::testing::PortChild* HttpClientTest::server_;
net::testing::PortChild* HttpClientTest::plain_;

// Counts dials and reuses, first with one caller and then with four at once, and ends with a
// connection the server closes itself.
TEST_F(HttpClientTest, ReusesOneConnectionAcrossRequestsAndThreads) {
  TransportOptions o;
  o.tls = GoodTls();
  auto t = NewTransport(o);
  Client c(t);
  auto ctx = base::Context::Background();
  for (int i = 0; i < 5; ++i) {
    auto r = c.DoAndRead(ctx, Get(Url("/hello")));
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(r->status_code, 200);
    EXPECT_EQ(r->body, "hello");
  }
  // Of the five requests in a row, the first has to dial and the other four find its connection
  // idle, hence 1 and 4. This holds only if each body was read to its end before the next request
  // began.
  EXPECT_EQ(t->stats().dials, 1u);
  EXPECT_EQ(t->stats().reused, 4u);

  std::vector<std::thread> threads;
  // Atomic because four threads increment it. The workers only count successes and leave the
  // checking to the main thread, since an ASSERT inside the lambda would leave the lambda and not
  // the test. Four threads with ten requests each give 40.
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10; ++k) {
        auto r = c.DoAndRead(ctx, Get(Url("/echo")));
        if (r.ok() && r->status_code == 200) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 40);
  // The counter still includes the dial from the first loop: 1 + 4 new ones gives the upper bound
  // of 5. The exact number depends on how the threads overlap.
  EXPECT_LE(t->stats().dials, 5u);  // at most one per concurrent caller
  // A server that closes after its reply: the next request dials again and succeeds.
  auto r = c.DoAndRead(ctx, Get(Url("/close")));
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->body, "bye");
  EXPECT_TRUE(c.DoAndRead(ctx, Get(Url("/hello"))).ok());
}

// Each row changes the trusted roots, the expected name or both, and requests the same page. A
// non-empty want_err is searched for as a substring of the message, so the text around it may
// vary.
TEST_F(HttpClientTest, VerifiesServerAgainstConfiguredRootsAndName) {
  struct Case {
    std::string name;
    std::string roots;  // file
    bool system_roots;
    std::string server_name;
    std::string host;
    std::string want_err;  // "" = success
  } cases[] = {
      {"ip literal in SAN", pki_->ca_crt, false, "", "127.0.0.1", ""},
      {"name override", pki_->ca_crt, false, "service.test", "127.0.0.1", ""},
      {"wrong name", pki_->ca_crt, false, "wrong.test", "127.0.0.1", "x509: certificate is valid for localhost, service.test, 127.0.0.1, not wrong.test"},
      {"other CA", pki_->other_ca_crt, false, "", "127.0.0.1", "x509: certificate signed by unknown authority"},
      {"no roots configured", "", false, "", "127.0.0.1", "x509: certificate signed by unknown authority"},
      {"system roots only", "", true, "", "127.0.0.1", "x509: certificate signed by unknown authority"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions o;
    // An empty file name leaves the roots unset instead of installing an empty pool. The last two
    // rows depend on this: they differ only in use_system_roots, and both must fail because
    // neither source knows the test CA.
    if (!c.roots.empty()) o.tls.roots = Roots(c.roots);
    o.tls.use_system_roots = c.system_roots;
    o.tls.server_name = c.server_name;
    Client client(NewTransport(o));
    auto r = client.DoAndRead(base::Context::Background(), Get(Url("/hello", c.host)));
    if (c.want_err.empty()) {
      ASSERT_TRUE(r.ok()) << r.status();
      EXPECT_EQ(r->body, "hello");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(base::Message(r.status()).find(c.want_err), std::string_view::npos) << r.status();
      // The certificate error has to arrive wrapped with the method and URL of the request, not
      // bare.
      EXPECT_TRUE(base::Message(r.status()).starts_with("Get \"https://")) << r.status();
    }
  }
}

// Covers two ways to separate the connected address from the service's name: an explicit Host and
// TLS name on a URL with an IP address, and a custom dialer under a URL with the real name.
TEST_F(HttpClientTest, ReverseProxyStyleDialKeepsHostAndServerName) {
  // The URL names the address to connect to; Host and TLS name stay the service's.
  TransportOptions o;
  o.tls = GoodTls();
  o.tls.server_name = "service.test";
  Client c(NewTransport(o));
  Request req = Get(Url("/echo?a=1"));
  req.host = "service.test";
  auto r = c.DoAndRead(base::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.status();
  // The echo page returns what the server received as JSON, so these three checks show the Host
  // header, the TLS server name and the path with its query as they arrived on the wire.
  EXPECT_NE(r->body.find(R"(["Host", "service.test"])"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(R"("sni": "service.test")"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(R"("path": "/echo?a=1")"), std::string::npos) << r->body;

  // A dialer that ignores the address it is given (every connection goes to one place).
  std::string target = "127.0.0.1:" + server_->port();
  std::vector<std::string> asked;
  TransportOptions d;
  d.tls = GoodTls();
  // Captures asked and target by reference, so both must outlive the client that dials through it.
  d.dial = [&](const base::Context& ctx, std::string_view address) {
    asked.emplace_back(address);
    return DialTcp(ctx, target);
  };
  Client dc(NewTransport(d));
  auto r2 = dc.DoAndRead(base::Context::Background(), Get("https://service.test/echo"));
  ASSERT_TRUE(r2.ok()) << r2.status();
  // The URL has no port, so the dialer is asked for the https default, 443. No server_name is set
  // here either: the handshake succeeds because service.test from the URL is a name in the
  // certificate.
  EXPECT_EQ(asked, std::vector<std::string>{"service.test:443"});
  EXPECT_NE(r2->body.find(R"(["Host", "service.test"])"), std::string::npos) << r2->body;
}

TEST_F(HttpClientTest, ClientCertificateAndCustomVerifier) {
  TransportOptions o;
  o.tls = GoodTls();
  // KeyPair takes the PEM text itself and not file paths, hence the two reads.
  o.tls.client_cert = KeyPair{ReadFile(pki_->client_crt), ReadFile(pki_->client_key)};
  Client c(NewTransport(o));
  auto r = c.DoAndRead(base::Context::Background(), Get(Url("/echo")));
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_NE(r->body.find(R"("clientCN": "test-client")"), std::string::npos) << r->body;

  // The callback sees the chain and the name, and its verdict decides.
  std::vector<std::string> seen_names;
  size_t chain_len = 0;
  auto roots = Roots(pki_->ca_crt);
  // No roots are set in these options, so acceptance rests on the callback, which brings its own
  // pool.
  TransportOptions v;
  v.tls.server_name = "service.test";
  v.tls.verify_peer = [&](const std::vector<Certificate>& chain, std::string_view name) -> absl::Status {
    seen_names.emplace_back(name);
    chain_len = chain.size();
    if (chain.empty()) return base::Error("empty PeerCertificates received");
    VerifyOptions vo;
    // A raw pointer into the pool held by the shared pointer above, which therefore has to stay
    // alive for as long as the callback can run.
    vo.roots = roots.get();
    vo.dns_name = std::string(name);
    return base::Wrap(VerifyCertificate(chain[0], vo), "verify TLS connection");
  };
  Client vc(NewTransport(v));
  auto ok = vc.DoAndRead(base::Context::Background(), Get(Url("/hello")));
  ASSERT_TRUE(ok.ok()) << ok.status();
  EXPECT_EQ(seen_names, std::vector<std::string>{"service.test"});
  EXPECT_GE(chain_len, 1u);  // the leaf, then whatever chain the server sends

  // The first transport was built from a copy, so this change affects only the second one.
  // Callback and pool stay the same, and the name alone turns success into failure.
  v.tls.server_name = "elsewhere.test";
  Client bad(NewTransport(v));
  auto fail = bad.DoAndRead(base::Context::Background(), Get(Url("/hello")));
  ASSERT_FALSE(fail.ok());
  EXPECT_NE(base::Message(fail.status()).find("verify TLS connection: x509: certificate is valid for"), std::string_view::npos)
      << fail.status();
}

// Reads a stream to its end, then interrupts one that never ends, then interrupts a request whose
// response head does not arrive in time.
TEST_F(HttpClientTest, StreamsNewlineDelimitedEventsAndCancels) {
  TransportOptions o;
  o.tls = GoodTls();
  auto t = NewTransport(o);
  Client c(t);
  auto resp = c.Do(base::Context::Background(), Get(Url("/stream?n=3&delay=20")));
  ASSERT_TRUE(resp.ok()) << resp.status();
  // A body without an announced length reports -1, which keeps it distinct from an empty body with
  // length 0.
  EXPECT_EQ((*resp)->content_length, -1);
  std::vector<std::string> lines;
  for (;;) {
    // The result has two layers: an error status means the read failed, while an OK status holding
    // an empty optional means the stream ended cleanly. Testing only one of them would mix up a
    // broken stream and a finished one.
    auto line = (*resp)->ReadLine();
    ASSERT_TRUE(line.ok()) << line.status();
    if (!*line) break;
    lines.push_back(**line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"type": "ADDED", "n": 0})", R"({"type": "ADDED", "n": 1})",
                                             R"({"type": "ADDED", "n": 2})"}));
  (*resp)->Close();
  EXPECT_EQ(t->stats().idle, 1u);  // the fully read stream left a reusable connection

  // A stream that stays open: the first event arrives, then cancelling the context ends the read.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto hang = c.Do(ctx, Get(Url("/stream?n=1&hang=1")));
  ASSERT_TRUE(hang.ok()) << hang.status();
  // Reading one event first proves that the stream is established, so the later failure comes from
  // the cancellation and not from connecting.
  auto first = (*hang)->ReadLine();
  ASSERT_TRUE(first.ok() && *first);
  // The init-capture gives the thread its own copy of the structured binding. The pause lets the
  // main thread get into the blocking ReadLine before the cancel arrives.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto start = Clock::now();
  auto next = (*hang)->ReadLine();
  // Joined before the next ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.status().code(), absl::StatusCode::kCancelled) << next.status();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));  // far below the server's 30 s

  // A deadline bounds waiting for the response head too.
  auto [dctx, dcancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto slow = c.Do(dctx, Get(Url("/slowhead")));
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.status().code(), absl::StatusCode::kDeadlineExceeded) << slow.status();
  EXPECT_EQ(base::Message(slow.status()), "Get \"" + Url("/slowhead") + "\": context deadline exceeded");
}

// The limit is inclusive: with max_body_bytes at 1000, a body of 1000 bytes passes and one of 1001
// fails.
TEST_F(HttpClientTest, BodySizeLimit) {
  TransportOptions o;
  o.tls = GoodTls();
  ClientOptions co;
  co.max_body_bytes = 1000;
  Client c(NewTransport(o), co);
  auto ok = c.DoAndRead(base::Context::Background(), Get(Url("/big?n=1000")));
  ASSERT_TRUE(ok.ok()) << ok.status();
  EXPECT_EQ(ok->body.size(), 1000u);
  auto big = c.DoAndRead(base::Context::Background(), Get(Url("/big?n=1001")));
  ASSERT_FALSE(big.ok());
  EXPECT_NE(base::Message(big.status()).find("http: response body too large"), std::string_view::npos) << big.status();
  // Chunked bodies have no announced length: the limit applies while reading.
  auto resp = c.Do(base::Context::Background(), Get(Url("/stream?n=100")));
  ASSERT_TRUE(resp.ok());
  // Here the limit is the argument of the call. The event lines seen in the streaming test have 25
  // characters, so a hundred of them go far beyond 500 bytes.
  auto all = (*resp)->ReadAll(500);
  ASSERT_FALSE(all.ok());
  EXPECT_NE(base::Message(all.status()).find("http: response body too large"), std::string_view::npos);
}

TEST_F(HttpClientTest, FollowsRedirectsLikeGo) {
  TransportOptions o;
  o.tls = GoodTls();
  Client c(NewTransport(o));
  auto ctx = base::Context::Background();
  // The target is escaped because it can hold its own "?" and "&", which would otherwise be read
  // as part of the outer query.
  auto to = [&](int code, const std::string& target) {
    return Url("/redirect?code=" + std::to_string(code) + "&to=" + QueryEscape(target));
  };
  // 301, 302 and 303 turn the request into a GET without a body, except that HEAD stays HEAD; 307
  // and 308 repeat both method and body.
  struct Case {
    int code;
    std::string method;
    std::string want_method;
    bool want_body;
  } cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "PUT", "GET", false},
      {302, "HEAD", "HEAD", false}, {307, "POST", "POST", true}, {308, "PUT", "PUT", true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.code);
    auto req = *Request::New(cs.method, to(cs.code, "/echo"), "payload");
    auto r = c.DoAndRead(ctx, req);
    ASSERT_TRUE(r.ok()) << r.status();
    ASSERT_EQ(r->status_code, 200);
    // A HEAD reply carries no body, so there is no echoed method to compare and the status check
    // has to do.
    if (cs.method == "HEAD") continue;
    EXPECT_NE(r->body.find("\"method\": \"" + cs.want_method + "\""), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find("payload") != std::string::npos, cs.want_body) << r->body;
  }

  // Ten redirects are followed, the eleventh is refused.
  auto loop = c.Do(ctx, Get(Url("/loop?n=0")));
  ASSERT_FALSE(loop.ok());
  // The error names /loop?n=10 and not the /loop?n=0 that the caller passed in, so a failed chain
  // is reported with the hop it got to.
  EXPECT_EQ(base::Message(loop.status()), "Get \"" + Url("/loop?n=10") + "\": stopped after 10 redirects");

  // Authorization goes to the same host, never to another one.
  auto same = *Request::New("GET", to(302, Url("/echo", "localhost")), "");
  // The first URL pointed at 127.0.0.1. Replacing it puts both hops on localhost, which makes this
  // the same-host case.
  same.url = *ParseUrl(Url("/redirect?code=302&to=" + QueryEscape(Url("/echo", "localhost")), "localhost"));
  same.header.Add("Authorization", "Bearer secret-token");
  auto kept = c.DoAndRead(ctx, same);
  ASSERT_TRUE(kept.ok()) << kept.status();
  EXPECT_NE(kept->body.find("secret-token"), std::string::npos);
  // Both names lead to the same server process, yet the header must be dropped: the comparison is
  // by host name and not by where the connection ends up.
  Request other = Get(to(302, Url("/echo", "localhost")));  // 127.0.0.1 -> localhost
  other.header.Add("Authorization", "Bearer secret-token");
  auto dropped = c.DoAndRead(ctx, other);
  ASSERT_TRUE(dropped.ok()) << dropped.status();
  EXPECT_EQ(dropped->body.find("secret-token"), std::string::npos) << dropped->body;

  // A policy may stop and hand back the redirect itself.
  ClientOptions co;
  // Returning this status is not reported as a failure: the 302 becomes the final result, with its
  // Location header left for the caller to read.
  co.check_redirect = [](const Request&, const std::vector<Request>&) { return ErrUseLastResponse(); };
  Client manual(c.transport(), co);
  auto last = manual.DoAndRead(ctx, Get(to(302, "/echo")));
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->status_code, 302);
  EXPECT_EQ(last->header.Get("Location"), "/echo");
}

TEST_F(HttpClientTest, PlainHttpAndRefusedRequests) {
  ASSERT_FALSE(plain_->port().empty());
  Client c(NewTransport({}));
  auto ctx = base::Context::Background();
  auto r = c.DoAndRead(ctx, Get("http://127.0.0.1:" + plain_->port() + "/status?code=404&body=gone"));
  ASSERT_TRUE(r.ok()) << r.status();
  // An HTTP error status is still a successful exchange; the result is OK and the caller has to
  // look at status_code.
  EXPECT_EQ(r->status_code, 404);
  EXPECT_EQ(r->status, "404 Not Found");
  EXPECT_EQ(r->body, "gone");

  Request inj = Get("http://127.0.0.1:" + plain_->port() + "/echo");
  // Written out as it stands, this value would end its line and add a second header, X-Admin. The
  // whole request has to be refused, not just the one field.
  inj.header.Add("X-User", "a\r\nX-Admin: 1");
  auto refused = c.Do(ctx, inj);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(base::Message(refused.status()).find("invalid header field"), std::string_view::npos);

  auto closed = c.Do(ctx, Get("http://127.0.0.1:1/"));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(base::Message(closed.status()), "Get \"http://127.0.0.1:1/\": dial tcp 127.0.0.1:1: connect: Connection refused");
  // Request::New accepts this URL, as Get dereferences its result; it is Do that turns the scheme
  // down.
  EXPECT_FALSE(c.Do(ctx, Get("ftp://127.0.0.1/")).ok());
}

// A hand-written peer for replies no real server sends.
class RawServer {
 public:
  // Listens on a port picked by the system before the thread starts, so Address and Url are usable
  // as soon as the constructor returns. The thread serves one connection after another and stops
  // when Accept fails.
  explicit RawServer(std::string reply, bool read_request = true) {
    listener_ = *Listener::Listen("127.0.0.1:0");
    thread_ = std::thread([this, reply = std::move(reply), read_request] {
      for (;;) {
        auto conn = listener_->Accept(base::Context::Background());
        if (!conn.ok()) return;
        if (read_request) {
          std::string got;
          char buf[4096];
          // The request head may arrive in several reads, so the bytes are collected until the
          // blank line that ends it shows up.
          while (got.find("\r\n\r\n") == std::string::npos) {
            auto n = (*conn)->Read(base::Context::Background(), buf, sizeof buf);
            if (!n.ok()) break;
            got.append(buf, *n);
          }
        }
        (void)(*conn)->Write(base::Context::Background(), reply);
        held_.push_back(std::move(*conn));  // keep it open: the client decides when it ends
      }
    });
  }
  ~RawServer() {
    // Close has to come before join, because the thread leaves its loop only when Accept fails.
    // The held connections are released after that, once the thread no longer touches them.
    listener_->Close();
    thread_.join();
  }
  std::string Url(const std::string& path = "/") const { return "http://" + listener_->Address() + path; }
  std::string Address() const { return listener_->Address(); }

 private:
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
  std::vector<ConnPtr> held_;
};

// Rows with a malformed reply must fail with their own message at once. In the truncated and
// silent rows the peer keeps the connection open, so the 300 ms deadline is what ends them.
TEST(HttpClientBadPeerTest, BadRepliesGiveClearErrorsWithinTheContext) {
  struct Case {
    std::string name, reply, want;
  } cases[] = {
      {"junk", "SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP"},
      {"overflowing chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFFFF\r\n", "http chunk length too large"},
      {"headers over the limit", "HTTP/1.1 200 OK\r\nX: " + std::string(3000, 'a') + "\r\n\r\n", "server response headers exceeded 2048 bytes"},
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc", "context deadline exceeded"},
      {"silent peer", "", "context deadline exceeded"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", "bad Content-Length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv(c.reply);
    TransportOptions o;
    o.max_header_bytes = 2048;
    Client client(*Transport::New(o));
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
    auto r = client.DoAndRead(ctx, *Request::New("GET", srv.Url()));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(base::Message(r.status()).find(c.want), std::string_view::npos) << r.status();
  }
  // A peer that closes mid-body: "unexpected EOF".
  {
    // RawServer cannot be used here since it keeps connections open. This peer sends 3 of the 10
    // announced bytes and closes. The context has no deadline, so the error can only come from the
    // early end.
    auto listener = *Listener::Listen("127.0.0.1:0");
    std::thread th([&] {
      auto conn = listener->Accept(base::Context::Background());
      char buf[1024];
      (void)(*conn)->Read(base::Context::Background(), buf, sizeof buf);
      (void)(*conn)->Write(base::Context::Background(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
      (*conn)->Close();
    });
    Client client(*Transport::New({}));
    auto r = client.DoAndRead(base::Context::Background(), *Request::New("GET", "http://" + listener->Address() + "/"));
    th.join();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(base::Message(r.status()).find("unexpected EOF"), std::string_view::npos) << r.status();
  }
}

TEST(HttpClientBadPeerTest, CancelInterruptsTlsHandshake) {
  RawServer silent("", false);  // accepts and never answers the ClientHello
  TransportOptions o;
  // Lets the client start without roots; the handshake stalls before any certificate could arrive.
  o.tls.insecure_skip_verify = true;
  Client client(*Transport::New(o));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto start = Clock::now();
  auto r = client.Do(ctx, *Request::New("GET", "https://" + silent.Address() + "/"));
  // As in the streaming test, the thread is joined before an ASSERT can leave the function.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), absl::StatusCode::kCancelled) << r.status();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(HttpClientBadPeerTest, DeadlineInterruptsBlockedWrite) {
  RawServer sink("", false);  // never reads: the socket buffers fill and the write blocks
  Client client(*Transport::New({}));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  auto start = Clock::now();
  // 64 << 20 is 67,108,864 bytes, chosen to be more than the socket buffers take in while the peer
  // reads nothing.
  auto r = client.Do(ctx, *Request::New("POST", sink.Url("/upload"), std::string(64 << 20, 'x')));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), absl::StatusCode::kDeadlineExceeded) << r.status();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(SharedTransportTest, SameSettingsShareOnePool) {
  auto pool = std::make_shared<CertPool>();
  TlsConfig a;
  a.roots = pool;
  a.server_name = "x";
  // The copy shares the same CertPool pointer, so the two configurations are equal in every
  // setting and must yield the same transport.
  TlsConfig b = a;
  auto ta = SharedTransport(a);
  auto tb = SharedTransport(b);
  ASSERT_TRUE(ta.ok() && tb.ok());
  EXPECT_EQ(ta->get(), tb->get());
  b.server_name = "y";
  EXPECT_NE(SharedTransport(b)->get(), ta->get());
  // The name is still "x", so the callback is the only difference from the first request. That
  // alone must lead to a separate transport.
  a.verify_peer = [](const std::vector<Certificate>&, std::string_view) { return absl::OkStatus(); };
  EXPECT_NE(SharedTransport(a)->get(), ta->get());
}

}  // namespace
}  // namespace net

namespace net {
namespace {

// openssl s_server -www: an OpenSSL TLS server answering HTTP/1.0 with a body that ends when the
// connection closes.
TEST(OpensslServerTest, CloseDelimitedHttp10Reply) {
  net::testing::TempDir dir;
  auto pki = net::testing::MakePki(dir.path());
  ASSERT_FALSE(pki.ca_crt.empty());
  int port;
  {
    // Binds port 0 to have the system choose a free port, notes the number, and closes the
    // listener at the end of the block so that s_server can bind it.
    auto l = *Listener::Listen("127.0.0.1:0");
    port = l->Port();
  }
  net::testing::Child server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", pki.server_crt,
                              "-key", pki.server_key, "-www", "-quiet"});
  TransportOptions o;
  auto pool = std::make_shared<CertPool>();
  pool->AppendCertsFromPem(ReadFile(pki.ca_crt));
  o.tls.roots = pool;
  auto t = *Transport::New(o);
  Client c(t);
  // Declared outside the lambda so that the last attempt, good or bad, is still there for the
  // checks after the wait.
  absl::StatusOr<Client::Result> r;
  testutil::WaitUntil(  // until s_server listens
      [&] {
        r = c.DoAndRead(base::Context::Background(), *Request::New("GET", "https://127.0.0.1:" + std::to_string(port) + "/"));
        return r.ok();
      },
      std::chrono::seconds(4));
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->status_code, 200);
  // The closing tags come last in the page, so finding them shows that the body was read up to the
  // close and not cut short.
  EXPECT_NE(r->body.find("</BODY></HTML>"), std::string::npos) << r->body;
  EXPECT_EQ(t->stats().idle, 0u);  // a close-delimited body leaves nothing to reuse
}

}  // namespace
}  // namespace net
