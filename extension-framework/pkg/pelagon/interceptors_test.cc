/*
 * Checks the level mapping, the field logger and the retry configuration by direct calls, and the
 * two interceptor chains by real calls to an in-process TLS echo server. A call test takes a fresh
 * log capture, opens a channel through GetConnection, makes its calls and reads the captured lines
 * back by message. The server is shared by the whole run and counts attempts per key, so a case
 * that looks at an attempt number needs a key no other case uses.
 */
#include "extension-framework/pkg/pelagon/interceptors.h"

#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "echo.grpc.pb.h"
#include "extension-framework/pkg/pelagon/pelagon.h"
#include "platform/base/status.h"
#include "test/util/logs.h"
#include "platform/net/certs.h"

namespace pelagon {
namespace {

using ::testing::HasSubstr;

constexpr char kSay[] = "/pelagontest.Echo/Say";
constexpr char kCollect[] = "/pelagontest.Echo/Collect";

// Answers Say with an echo, or with the code the request asks for; counts the attempts per key.
class EchoService final : public pelagontest::Echo::Service {
 public:
  // Fails while the attempt number is within fail_attempts, and on every attempt when
  // fail_attempts is 0. With fail_attempts 2, attempts 1 and 2 return fail_code and attempt 3 is
  // answered; with fail_code 0 the request is echoed at once.
  grpc::Status Say(grpc::ServerContext*, const pelagontest::EchoRequest* req, pelagontest::EchoReply* reply) override {
    int attempt;
    {
      // Handlers may run on several threads, so the count is taken under the lock and kept in a
      // local: the code below uses this call's own number even if another call raises the counter.
      std::lock_guard l(mu_);
      attempt = ++attempts_[req->key()];
    }
    if (req->fail_code() != 0 && (req->fail_attempts() == 0 || attempt <= req->fail_attempts())) {
      return grpc::Status(static_cast<grpc::StatusCode>(req->fail_code()), "told to fail");
    }
    reply->set_text("echo: " + req->text());
    reply->set_attempt(attempt);
    return grpc::Status::OK;
  }
  // Joins the texts in arrival order and replies once Read returns false, which happens after the
  // client's WritesDone or when the call breaks.
  grpc::Status Collect(grpc::ServerContext*, grpc::ServerReader<pelagontest::EchoRequest>* reader,
                       pelagontest::EchoReply* reply) override {
    pelagontest::EchoRequest req;
    std::string all;
    while (reader->Read(&req)) all += req.text();
    reply->set_text(all);
    return grpc::Status::OK;
  }
  // A key not used yet gives 0. The lookup inserts it, which leaves later counts right, since the
  // first call still makes it 1.
  int Attempts(const std::string& key) {
    std::lock_guard l(mu_);
    return attempts_[key];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> attempts_;
};

// The certificates, service and listening server the call tests share. Get builds them on first
// use and does not free them, so no server shutdown has to be ordered against channels or gRPC
// threads at exit.
struct Env {
  net::CertKey ca, server;
  EchoService service;
  std::unique_ptr<grpc::Server> server_;
  int port = 0;

  static Env& Get() {
    static Env* env = [] {
      auto* e = new Env();
      e->ca = *net::GenerateCA("echo-ca");
      // localhost has to be among the names: Connect dials localhost, and the peer check compares
      // the certificate with the host part of the handshake name.
      e->server = *net::GenerateServerCert(e->ca, "service.test", {"service.test", "localhost"}, {});
      grpc::SslServerCredentialsOptions o;
      o.pem_key_cert_pairs.push_back({e->server.key_pem, e->server.cert_pem});
      grpc::ServerBuilder b;
      // Port 0 lets the system pick a free one, so parallel runs do not collide. gRPC stores the
      // chosen number through &e->port during BuildAndStart.
      b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(o), &e->port);
      b.RegisterService(&e->service);
      e->server_ = b.BuildAndStart();
      return e;
    }();
    return *env;
  }
};

// Log lines of one connection, debug level included.
struct Logs : testutil::LogCapture {
  // Payload lines are written at debug level; with a higher minimum they would be dropped, and a
  // check that none exist would prove nothing.
  Logs() : LogCapture({.min_level = logging::Level::kDebug}) {}
  bool AnyPayloadLine() const {
    return !With("gRPC client request payload").empty() || !With("gRPC client response payload").empty() ||
           !With("gRPC client stream opened").empty();
  }
};

// gRPC may still log from its own threads after a channel is gone: loggers live to the end.
Logs& NewLogs() {
  static auto* all = new std::deque<Logs>();
  static std::mutex mu;
  std::lock_guard g(mu);
  // A deque's emplace_back does not move the elements already there, so references handed out
  // earlier stay valid; a vector would break them when it grows.
  return all->emplace_back();
}

// Dials the shared server through NewPelagonContext and GetConnection, so the channel carries the
// real interceptors and retry stage. A failure is recorded with EXPECT and returned as null,
// because ASSERT macros need a void function; callers therefore check the channel before use.
std::shared_ptr<grpc::Channel> Connect(Logs& logs, bool payloads, PelagonOptions options = {}) {
  Env& env = Env::Get();
  PelagonConfig c = DefaultPelagonConfig();
  c.ServerURL = "localhost:" + std::to_string(env.port);
  c.ServerName = "service.test";
  c.CABundleData = env.ca.cert_pem;
  c.ConnectTimeout = std::chrono::seconds(5);
  c.UnsafeLogPayloads = payloads;
  auto conn = NewPelagonContext(c, nullptr, logs.logger(), options)->GetConnection(base::Context::Background());
  EXPECT_TRUE(conn.ok()) << conn.status();
  // The context and the connection object do not outlive this function; the caller's reference
  // keeps the channel itself open.
  return conn.ok() ? (*conn)->Channel().value() : nullptr;
}

grpc::Status Say(const std::shared_ptr<grpc::Channel>& ch, const pelagontest::EchoRequest& req,
                 pelagontest::EchoReply* reply) {
  grpc::ClientContext cctx;
  // Ends a hung call with DEADLINE_EXCEEDED instead of blocking the whole run.
  cctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  return pelagontest::Echo::NewStub(ch)->Say(&cctx, req, reply);
}

// fail left at OK asks for an echo, since its value 0 is what the service takes as no failure. An
// empty key falls back to the text, so requests with distinct texts are counted apart.
pelagontest::EchoRequest Request(const std::string& text, grpc::StatusCode fail = grpc::StatusCode::OK,
                                 int fail_attempts = 0, const std::string& key = "") {
  pelagontest::EchoRequest r;
  r.set_text(text);
  r.set_fail_code(static_cast<int>(fail));
  r.set_fail_attempts(fail_attempts);
  r.set_key(key.empty() ? text : key);
  return r;
}

// One row for each of the 17 standard codes, 0 to 16; the trace names the failing one by number.
// No row expects kError: the loudest level a finished call gets is kWarning.
TEST(DefaultCodeToLevelTest, EveryCode) {
  using C = grpc::StatusCode;
  using L = InterceptorLevel;
  const std::pair<C, L> cases[] = {
      {C::OK, L::kDebug},
      {C::CANCELLED, L::kDebug},
      {C::UNKNOWN, L::kInfo},
      {C::INVALID_ARGUMENT, L::kDebug},
      {C::DEADLINE_EXCEEDED, L::kInfo},
      {C::NOT_FOUND, L::kDebug},
      {C::ALREADY_EXISTS, L::kDebug},
      {C::PERMISSION_DENIED, L::kInfo},
      {C::RESOURCE_EXHAUSTED, L::kDebug},
      {C::FAILED_PRECONDITION, L::kDebug},
      {C::ABORTED, L::kDebug},
      {C::OUT_OF_RANGE, L::kDebug},
      {C::UNIMPLEMENTED, L::kWarning},
      {C::INTERNAL, L::kWarning},
      {C::UNAVAILABLE, L::kWarning},
      {C::DATA_LOSS, L::kWarning},
      {C::UNAUTHENTICATED, L::kInfo},
  };
  for (const auto& [code, level] : cases) {
    SCOPED_TRACE(static_cast<int>(code));
    EXPECT_EQ(DefaultCodeToLevel(code), level);
  }
}

TEST(InterceptorLoggerTest, LevelsAndFields) {
  // The 2 in the last row lies between kInfo (0) and kWarning (4) and must not be rounded to
  // either.
  const std::pair<InterceptorLevel, std::string> cases[] = {
      {InterceptorLevel::kDebug, "debug"},
      {InterceptorLevel::kInfo, "info"},
      {InterceptorLevel::kWarning, "warn"},
      {InterceptorLevel::kError, "error"},
      {static_cast<InterceptorLevel>(2), ""},  // not one of ours: nothing written
  };
  for (const auto& [level, want] : cases) {
    SCOPED_TRACE(want);
    Logs& logs = NewLogs();
    // Read in pairs this is a=1, b=2, a=3 and a last key without a value. The second a replaces
    // the first, and the lone key is kept with an empty string.
    interceptorLogger(logs.logger())(level, "m", {"a", "1", "b", "2", "a", "3", "dangling"});
    auto got = logs.With("m");
    if (want.empty()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["level"], want);
    EXPECT_EQ(got[0]["a"], "3");
    EXPECT_EQ(got[0]["b"], "2");
    EXPECT_EQ(got[0]["dangling"], "");
  }
}

TEST(RetrySettingsTest, ServiceConfigAndRefusals) {
  EXPECT_EQ(RetryServiceConfig({}), "");
  RetrySettings two;
  two.maxRetries = 2;
  auto cfg = nlohmann::json::parse(RetryServiceConfig(two));
  const auto& policy = cfg["methodConfig"][0]["retryPolicy"];
  // A name list holding one empty object is how a gRPC service config says that the policy applies
  // to every method.
  EXPECT_EQ(cfg["methodConfig"][0]["name"], nlohmann::json::array({nlohmann::json::object()}));
  // maxAttempts counts the first try too: 2 retries make 3 attempts. Back-off and codes were not
  // set above, so the next two checks pin the defaults, 100 ms and UNAVAILABLE.
  EXPECT_EQ(policy["maxAttempts"], 3);
  EXPECT_EQ(policy["initialBackoff"], "0.100s");
  EXPECT_EQ(policy["retryableStatusCodes"], nlohmann::json::array({"UNAVAILABLE"}));

  struct Case {
    std::string name;
    RetrySettings s;
  };
  // The last three cases ask for one valid retry, so the field named in the case is the only thing
  // left to refuse.
  std::vector<Case> bad = {{"negative", {.maxRetries = -1}},
                           {"zero back-off", {.maxRetries = 1, .initialBackoff = std::chrono::milliseconds(0)}},
                           {"no codes", {.maxRetries = 1, .retryableCodes = {}}},
                           {"OK is no failure", {.maxRetries = 1, .retryableCodes = {grpc::StatusCode::OK}}}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    grpc::ChannelArguments args;
    EXPECT_THAT(base::Message(ApplyRetrySettings(c.s, &args)), HasSubstr("invalid retry settings"));
  }
}

TEST(InterceptorsTest, UnaryCallLogsRequestAndReplyAsJson) {
  Logs& logs = NewLogs();
  auto ch = Connect(logs, /*payloads=*/true);
  ASSERT_NE(ch, nullptr);
  pelagontest::EchoReply reply;
  ASSERT_TRUE(Say(ch, Request("hello"), &reply).ok());

  auto req = logs.With("gRPC client request payload");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0]["level"], "debug");
  EXPECT_EQ(req[0]["grpc.method"], kSay);
  EXPECT_EQ(req[0]["grpc.request"]["text"], "hello");
  auto resp = logs.With("gRPC client response payload");
  ASSERT_EQ(resp.size(), 1u);
  EXPECT_EQ(resp[0]["level"], "debug");
  EXPECT_EQ(resp[0]["grpc.method"], kSay);
  EXPECT_EQ(resp[0]["grpc.response"]["text"], "echo: hello");
  // The key is the text "hello", which no other case sends, so the shared server counts this as
  // attempt 1.
  EXPECT_EQ(resp[0]["grpc.response"]["attempt"], 1);

  auto started = logs.With("started call");
  auto finished = logs.With("finished call");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(finished.size(), 1u);
  for (const auto& l : {started[0], finished[0]}) {
    EXPECT_EQ(l["orvex-interceptor"], "unary");
    EXPECT_EQ(l["grpc.method"], kSay);
    EXPECT_EQ(l["grpc.method_type"], "unary");
    EXPECT_EQ(l["level"], "debug");
  }
  EXPECT_EQ(finished[0]["grpc.code"], "OK");
  // The duration differs from run to run, so only its presence is checked.
  EXPECT_TRUE(finished[0].contains("grpc.time_ms"));
  EXPECT_FALSE(finished[0].contains("grpc.error"));
}

TEST(InterceptorsTest, FailedUnaryCallLogsNoReplyAndItsLevelFollowsTheCode) {
  struct Case {
    grpc::StatusCode code;
    std::string level, name;
  };
  const Case cases[] = {
      {grpc::StatusCode::NOT_FOUND, "debug", "NotFound"},
      {grpc::StatusCode::UNAVAILABLE, "warn", "Unavailable"},
      {grpc::StatusCode::PERMISSION_DENIED, "info", "PermissionDenied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logs& logs = NewLogs();
    auto ch = Connect(logs, /*payloads=*/true);
    ASSERT_NE(ch, nullptr);
    pelagontest::EchoReply reply;
    // fail_attempts stays 0, so the service fails every attempt, and the default options do not
    // retry, so the code reaches the caller at once.
    EXPECT_EQ(Say(ch, Request("fail-" + c.name, c.code), &reply).error_code(), c.code);
    auto req = logs.With("gRPC client request payload");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0]["grpc.request"]["text"], "fail-" + c.name);
    // The request was logged before the outcome was known; a failed call has no reply message to
    // show.
    EXPECT_TRUE(logs.With("gRPC client response payload").empty());
    auto finished = logs.With("finished call");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]["level"], c.level);
    EXPECT_EQ(finished[0]["grpc.code"], c.name);
    EXPECT_EQ(finished[0]["grpc.error"], "rpc error: code = " + c.name + " desc = told to fail");
    EXPECT_EQ(finished[0]["orvex-interceptor"], "unary");
  }
}

TEST(InterceptorsTest, NoPayloadLinesWhenNotAskedFor) {
  Logs& logs = NewLogs();
  auto ch = Connect(logs, /*payloads=*/false);
  ASSERT_NE(ch, nullptr);
  pelagontest::EchoReply reply;
  ASSERT_TRUE(Say(ch, Request("quiet"), &reply).ok());
  grpc::ClientContext cctx;
  auto writer = pelagontest::Echo::NewStub(ch)->Collect(&cctx, &reply);
  ASSERT_TRUE(writer->Write(Request("x")));
  // Half-closes the stream. Without it the service's Read loop would keep waiting and Finish would
  // not return.
  writer->WritesDone();
  ASSERT_TRUE(writer->Finish().ok());
  // One unary and one streaming call. Finding these debug lines shows that the capture takes that
  // level, so the missing payload lines are due to the flag alone.
  EXPECT_EQ(logs.With("finished call").size(), 2u) << "the logger is at debug level";
  EXPECT_FALSE(logs.AnyPayloadLine());
}

TEST(InterceptorsTest, ClientStreamGoesThroughTheStreamChain) {
  Logs& logs = NewLogs();
  auto ch = Connect(logs, /*payloads=*/true);
  ASSERT_NE(ch, nullptr);
  pelagontest::EchoReply reply;
  grpc::ClientContext cctx;
  auto writer = pelagontest::Echo::NewStub(ch)->Collect(&cctx, &reply);
  for (const char* part : {"a", "b", "c"}) ASSERT_TRUE(writer->Write(Request(part)));
  writer->WritesDone();
  ASSERT_TRUE(writer->Finish().ok());
  EXPECT_EQ(reply.text(), "abc");

  auto opened = logs.With("gRPC client stream opened");
  ASSERT_EQ(opened.size(), 1u) << "once per stream, not per message";
  EXPECT_EQ(opened[0]["level"], "debug");
  EXPECT_EQ(opened[0]["grpc.method"], kCollect);
  // Three messages were sent with payloads on, yet a stream gets its opening line instead of a
  // request line per message.
  EXPECT_TRUE(logs.With("gRPC client request payload").empty());
  auto finished = logs.With("finished call");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["orvex-interceptor"], "stream");
  EXPECT_EQ(finished[0]["grpc.method_type"], "client_stream");
  EXPECT_EQ(finished[0]["grpc.code"], "OK");
  ASSERT_EQ(logs.With("started call").size(), 1u);
  EXPECT_EQ(logs.With("started call")[0]["orvex-interceptor"], "stream");
}

TEST(InterceptorsTest, MethodsOutsideTheLinkedTypesAreLoggedWithoutPayload) {
  Logs& logs = NewLogs();
  auto ch = Connect(logs, /*payloads=*/true);
  ASSERT_NE(ch, nullptr);
  // A generic stub calling a method that is not linked in, and one that is: in both the reply is
  // a byte buffer, not the generated class, and must not be read as one.
  for (const char* method : {"/nowhere.Svc/Nothing", kSay}) {
    SCOPED_TRACE(method);
    grpc::GenericStub stub(ch);
    grpc::ClientContext cctx;
    cctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    grpc::Slice slice(Request("generic").SerializeAsString());
    grpc::ByteBuffer req(&slice, 1), resp;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&cctx, method, grpc::StubOptions(), &req, &resp, [&](grpc::Status s) { done.set_value(s); });
    // The call is asynchronous and works on cctx, req and resp by pointer; waiting for the
    // callback keeps these locals alive until it is done with them.
    grpc::Status st = done.get_future().get();
    EXPECT_EQ(st.ok(), std::string(method) == kSay) << st.error_message();
  }
  auto req = logs.With("gRPC client request payload");
  // Lines come in call order: index 0 is the method that is not linked in, so its bytes cannot be
  // decoded, and index 1 is Say.
  ASSERT_EQ(req.size(), 2u);
  EXPECT_FALSE(req[0].contains("grpc.request"));
  EXPECT_EQ(req[1]["grpc.request"]["text"], "generic") << "the request is decoded from its bytes";
  auto resp = logs.With("gRPC client response payload");
  // One line for two calls, since the refused call has no reply.
  ASSERT_EQ(resp.size(), 1u);
  EXPECT_EQ(resp[0]["grpc.method"], kSay);
  EXPECT_FALSE(resp[0].contains("grpc.response"));
}

TEST(RetryStageTest, DefaultIsOneAttemptAndRetriesAreGrpcs) {
  Env& env = Env::Get();
  {
    Logs& logs = NewLogs();
    auto ch = Connect(logs, false);
    ASSERT_NE(ch, nullptr);
    pelagontest::EchoReply reply;
    // The service would answer the third attempt, so a retry that slipped in would show as a count
    // above 1 or as a successful call.
    EXPECT_EQ(Say(ch, Request("x", grpc::StatusCode::UNAVAILABLE, 2, "default"), &reply).error_code(),
              grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(env.service.Attempts("default"), 1);
  }
  {
    Logs& logs = NewLogs();
    PelagonOptions o;
    o.retry.maxRetries = 2;
    o.retry.initialBackoff = std::chrono::milliseconds(10);
    auto ch = Connect(logs, false, o);
    ASSERT_NE(ch, nullptr);
    pelagontest::EchoReply reply;
    grpc::Status st = Say(ch, Request("x", grpc::StatusCode::UNAVAILABLE, 2, "two"), &reply);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // Attempts 1 and 2 fail and attempt 3 answers: the first try plus maxRetries 2. With one retry
    // fewer the call would end as UNAVAILABLE.
    EXPECT_EQ(reply.attempt(), 3);
    EXPECT_EQ(env.service.Attempts("two"), 3);
    // Retries happen beneath the interceptors: they see one call.
    EXPECT_EQ(logs.With("finished call").size(), 1u);
  }
  {
    // Only the listed codes are retried.
    Logs& logs = NewLogs();
    PelagonOptions o;
    o.retry.maxRetries = 2;
    auto ch = Connect(logs, false, o);
    ASSERT_NE(ch, nullptr);
    pelagontest::EchoReply reply;
    // INTERNAL is not among the default retryable codes, so the two allowed retries go unused and
    // the first failure reaches the caller.
    EXPECT_EQ(Say(ch, Request("x", grpc::StatusCode::INTERNAL, 2, "internal"), &reply).error_code(),
              grpc::StatusCode::INTERNAL);
    EXPECT_EQ(env.service.Attempts("internal"), 1);
  }
}

TEST(RetryStageTest, BadSettingsFailTheConnection) {
  Logs& logs = NewLogs();
  PelagonConfig c = DefaultPelagonConfig();
  // The address and the CA text only have to be non-empty: GetConnection refuses the retry
  // settings before it builds credentials or dials. If that order changed, the error below would
  // be a different one.
  c.ServerURL = "localhost:1";
  c.ServerName = "service.test";
  c.CABundleData = "pem";
  PelagonOptions o;
  o.retry.maxRetries = -1;
  auto conn = NewPelagonContext(c, nullptr, logs.logger(), o)->GetConnection(base::Context::Background());
  EXPECT_EQ(base::Message(conn.status()), "could not connect to KELMAR endpoint: invalid retry settings: -1 retries");
}

}  // namespace
}  // namespace pelagon
