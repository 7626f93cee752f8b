/*
 * Checks how HTTP replies are turned into values or status errors, how HTTP codes map to gRPC
 * codes, how values are encoded as JSON, and how a proxying transport treats the host name. Most
 * cases go through a real client to Python server processes that are started once for the suite,
 * so the error texts compared here come from actual replies. The truncated-body test plays the
 * server itself on a local listener, since it needs a malformed reply. The fixture's shared
 * objects must exist before the first test builds a URL from a server's port.
 */
#include "pkg/utils/utils.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/net/testing_util.h"

namespace utils {
namespace {

// The helpers are static because starting two processes and making certificates for each test
// would be slow. They are raw pointers so that teardown can destroy them in a chosen order.
class UtilsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory comes first: the certificates and both servers are given its path, and the TLS
    // server also needs the certificate paths from pki_.
    dir_ = new net::testing::TempDir();
    pki_ = new net::testing::Pki(net::testing::MakePki(dir_->path()));
    plain_ = new net::testing::PortChild({"/usr/bin/python3", std::string(AA_NET_TESTDATA) + "/https_server.py"}, dir_->path());
    tls_ = new net::testing::PortChild({"/usr/bin/python3", std::string(AA_NET_TESTDATA) + "/https_server.py", "--cert",
                                        pki_->server_crt, "--key", pki_->server_key},
                                       dir_->path());
    client_ = new net::Client(*net::Transport::New({}));
  }
  static void TearDownTestSuite() {
    // Deletion runs in reverse order of creation, so the directory goes last, after everything
    // that was given its path.
    delete client_;
    delete tls_;
    delete plain_;
    delete pki_;
    delete dir_;
  }
  void SetUp() override { ASSERT_FALSE(plain_->port().empty()); }

  // A real response with the given status and body.
  static net::ResponsePtr Reply(int code, const std::string& body) {
    // The body travels as a query parameter, so it has to be escaped: a raw "100% not json" would
    // put a bare per-cent sign and spaces into the URL.
    auto url = "http://127.0.0.1:" + plain_->port() + "/status?code=" + std::to_string(code) + "&body=" + net::QueryEscape(body);
    auto r = client_->Do(base::Context::Background(), *net::Request::New("GET", url));
    EXPECT_TRUE(r.ok()) << r.status();
    return std::move(*r);
  }

  static net::testing::TempDir* dir_;
  static net::testing::Pki* pki_;
  static net::testing::PortChild* plain_;
  static net::testing::PortChild* tls_;
  static net::Client* client_;
};
net::testing::TempDir* UtilsTest::dir_;
net::testing::Pki* UtilsTest::pki_;
net::testing::PortChild* UtilsTest::plain_;
net::testing::PortChild* UtilsTest::tls_;
net::Client* UtilsTest::client_;

TEST_F(UtilsTest, FailedRepliesBecomeStatusErrors) {
  // Each row gives the status and body to serve, then the code and full text expected. An empty
  // body falls back to the standard reason phrase, so 404 with "" ends in "Not Found", while a
  // non-empty body is quoted as it came. The 302 row shows that a redirect status counts as a
  // failure too.
  struct Case {
    int http;
    std::string body;
    absl::StatusCode code;
    std::string text;
  } cases[] = {
      {404, "cluster c1 not found", absl::StatusCode::kNotFound, "rpc error: code = NotFound desc = HTTP 404: cluster c1 not found"},
      {404, "", absl::StatusCode::kNotFound, "rpc error: code = NotFound desc = HTTP 404: Not Found"},
      {418, "", absl::StatusCode::kUnknown, "rpc error: code = Unknown desc = HTTP 418: I'm a teapot"},
      {401, "{\"error\":\"expired\"}", absl::StatusCode::kUnauthenticated,
       "rpc error: code = Unauthenticated desc = HTTP 401: {\"error\":\"expired\"}"},
      {302, "", absl::StatusCode::kUnknown, "rpc error: code = Unknown desc = HTTP 302: Found"},
      {503, "down", absl::StatusCode::kUnavailable, "rpc error: code = Unavailable desc = HTTP 503: down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.http);
    // A marker value, so that a write to the target on the error path would show up below.
    std::string out = "untouched";
    absl::Status s = ResponseInto(Reply(c.http, c.body), &out);
    EXPECT_EQ(base::GrpcCode(s), c.code);
    EXPECT_EQ(base::Message(s), c.text);
    // Callers add context with Wrap, and the code must still be readable through it.
    EXPECT_EQ(base::GrpcCode(base::Wrap(s, "get cluster")), c.code);
    EXPECT_EQ(out, "untouched");
  }
}

TEST_F(UtilsTest, SuccessfulRepliesFillTheTarget) {
  std::string text;
  // The per-cent sign would expose any use of the body as a format string.
  ASSERT_TRUE(ResponseInto(Reply(200, "plain 100% text"), &text).ok());
  EXPECT_EQ(text, "plain 100% text");

  nlohmann::json j;
  // 201 succeeds here although httpToGrpcCode maps it to kUnknown, so success cannot be decided by
  // that mapping alone.
  ASSERT_TRUE(ResponseInto(Reply(201, R"({"id":"c1","n":2})"), &j).ok());
  EXPECT_EQ(j["id"], "c1");

  std::map<std::string, int> m;
  ASSERT_TRUE(ResponseInto(Reply(200, R"({"a":1,"b":2})"), &m).ok());
  EXPECT_EQ(m["b"], 2);

  // Not JSON: the body, ": ", then the decoder's complaint, even with per-cent signs.
  absl::Status bad = ResponseInto(Reply(200, "100% not json"), &j);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(base::Message(bad).starts_with("100% not json: ")) << bad;
  // An empty 2xx body cannot decode.
  absl::Status empty = ResponseInto(Reply(200, ""), &j);
  // The message starts with ": " because the quoted body in front of it is empty.
  EXPECT_EQ(base::Message(empty), ": unexpected end of JSON input");
  // A JSON value of the wrong shape for the record: still behind the body as it came.
  absl::Status shape = ResponseInto(Reply(200, R"( [ "x" ,1 ] )"), &m);
  EXPECT_TRUE(base::Message(shape).starts_with(R"( [ "x" ,1 ] : )")) << shape;

  // The cast gives the null pointer a type, which the call needs to pick its target. The reply is
  // a valid 200, so the error can come from the target alone.
  absl::Status nil = ResponseInto(Reply(200, "x"), static_cast<std::string*>(nullptr));
  EXPECT_EQ(base::GrpcCode(nil), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(base::Message(nil), "rpc error: code = InvalidArgument desc = target cannot be nil");
}

TEST_F(UtilsTest, UnreadableBodies) {
  // A peer that promises more body than it sends, then closes.
  for (int code : {200, 500}) {
    SCOPED_TRACE(code);
    // Port 0 lets the system pick a free port, which Address() then reports.
    auto listener = *net::Listener::Listen("127.0.0.1:0");
    std::thread th([&] {
      auto conn = listener->Accept(base::Context::Background());
      // The request is read before replying, because closing a socket with unread input can reset
      // the connection and lose the reply. The header promises 50 bytes but "partial" is 7.
      char buf[2048];
      (void)(*conn)->Read(base::Context::Background(), buf, sizeof buf);
      (void)(*conn)->Write(base::Context::Background(),
                           fmt::format("HTTP/1.1 {} X\r\nContent-Length: 50\r\n\r\npartial", code));
      (*conn)->Close();
    });
    auto resp = client_->Do(base::Context::Background(), *net::Request::New("GET", "http://" + listener->Address() + "/"));
    // Joined before the assertion below: a fatal assertion returns from the test, and destroying a
    // thread that is still joinable terminates the process.
    th.join();
    ASSERT_TRUE(resp.ok()) << resp.status();
    std::string out;
    absl::Status s = ResponseInto(std::move(*resp), &out);
    // With 200 the body is the result, so the read error itself is returned. With 500 the status
    // matters more: the error keeps its code, and the text falls back to the reason phrase instead
    // of quoting the partial body.
    if (code == 200) {
      EXPECT_EQ(base::Message(s), "unexpected EOF");
    } else {
      EXPECT_EQ(base::Message(s), "rpc error: code = Internal desc = HTTP 500: Internal Server Error");
    }
  }
}

// The last three rows pin the default: codes without a mapping give kUnknown, even a 2xx such as
// 201.
TEST(HttpToGrpcCodeTest, Table) {
  std::pair<int, absl::StatusCode> table[] = {
      {200, absl::StatusCode::kOk},          {400, absl::StatusCode::kInvalidArgument},
      {401, absl::StatusCode::kUnauthenticated}, {403, absl::StatusCode::kPermissionDenied},
      {404, absl::StatusCode::kNotFound},    {409, absl::StatusCode::kAlreadyExists},
      {412, absl::StatusCode::kFailedPrecondition}, {429, absl::StatusCode::kResourceExhausted},
      {500, absl::StatusCode::kInternal},    {501, absl::StatusCode::kUnimplemented},
      {503, absl::StatusCode::kUnavailable}, {504, absl::StatusCode::kDeadlineExceeded},
      {201, absl::StatusCode::kUnknown},     {418, absl::StatusCode::kUnknown},
      {502, absl::StatusCode::kUnknown},
  };
  for (const auto& [http, code] : table) EXPECT_EQ(httpToGrpcCode(http), code) << http;
}

TEST(ToIOReaderTest, EncodesJson) {
  // std::map iterates in key order, so "a" comes first in the output although "b" is listed first.
  auto body = ToIOReader(std::map<std::string, int>{{"b", 2}, {"a", 1}});
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, R"({"a":1,"b":2})");
  // The bytes 0xff 0xfe are not valid UTF-8. The JSON value can hold them, and the failure appears
  // when it is serialized.
  auto bad = ToIOReader(nlohmann::json(std::string("\xff\xfe")));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(base::Message(bad.status()).starts_with("failed to marshal struct to JSON: ")) << bad.status();
  EXPECT_EQ(Sha256sum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The retry marker must survive wrapping, as the status code does above.
  EXPECT_TRUE(base::IsRetry(base::Wrap(ErrRetry(), "attach")));
}

TEST_F(UtilsTest, ReverseProxyRoundTripperKeepsHostAndName) {
  ASSERT_FALSE(tls_->port().empty());
  net::TransportOptions o;
  auto pool = std::make_shared<net::CertPool>();
  pool->AppendCertsFromPem(net::testing::ReadFile(pki_->ca_crt));
  // The test CA signs the server's certificate, so it has to be a trusted root for the handshake
  // to succeed.
  o.tls.roots = pool;
  o.tls.server_name = "service.test";
  // The connection goes to the loopback port while the URL says service.test, so the name needs no
  // DNS entry.
  auto rt = std::make_shared<ReverseProxyRoundTripper>(*net::Transport::New(o), "127.0.0.1:" + tls_->port());
  net::Client c(rt);
  auto req = *net::Request::New("GET", "https://service.test/echo?x=1");
  auto r = c.DoAndRead(base::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.status();
  // The server echoes what it received. Host header, SNI and path must all come from the URL, with
  // no trace of the address dialled.
  EXPECT_NE(r->body.find(R"(["Host", "service.test"])"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(R"("sni": "service.test")"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(R"("path": "/echo?x=1")"), std::string::npos) << r->body;
  EXPECT_EQ(req.url.host, "service.test");  // the caller's request is unchanged
}

}  // namespace
}  // namespace utils
