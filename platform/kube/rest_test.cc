// The REST layer against a scripted HTTP server on 127.0.0.1: what goes on the wire, and what
// happens when the server misbehaves in ways a real API server rarely shows on demand.
#include "platform/kube/rest.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/mutex.h"
#include "platform/base/status.h"
#include "platform/kube/client.h"
#include "platform/kube/errors.h"
#include "platform/net/conn.h"
#include "test/util/wait.h"

namespace kube {
namespace {

using namespace std::chrono_literals;

// Serves scripted replies, one per request, in order, recording every request it reads.
class ScriptedServer {
 public:
  // The bytes go out exactly as given, status line and headers included, so a case can send
  // malformed or cut-off HTTP. With both flags false the connection stays open and the next
  // request on it gets the next reply.
  struct Reply {
    std::string bytes;
    bool close_after = false;  // close the connection after writing
    bool hang = false;         // write, then keep the connection open and silent
  };

  // Port 0 lets the system choose a free port, which url() reads back from the listener. The
  // thread starts last because Serve uses listener_ and ctx_ at once.
  explicit ScriptedServer(std::vector<Reply> replies) : replies_(replies.begin(), replies.end()) {
    listener_ = *net::Listener::Listen("127.0.0.1:0");
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this] { Serve(); });
  }
  // Cancelling has to come before the join: the thread may be blocked in Accept, in Read on a
  // kept-alive connection, or in the wait of a hanging reply, and all of these depend on ctx_.
  ~ScriptedServer() {
    cancel_();
    listener_->Close();
    thread_.join();
  }

  std::string url() const { return "http://" + listener_->Address(); }
  // Returns a copy taken under the lock, so a test can inspect it while the server thread is still
  // recording.
  std::vector<std::string> requests() {
    base::MutexLock l(&mu_);
    return requests_;
  }

  // Content-Length is computed from the body ("{}" gives 2), so the client finds the end of the
  // reply without the connection closing. The reason phrase is "X" for every code, so error texts
  // cannot come from it.
  static Reply Json(int code, const std::string& body) {
    return {fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", code,
                        body.size(), body)};
  }

 private:
  // Connections are handled one after another on this single thread. While ServeConn holds one
  // open, a second connection is not accepted.
  void Serve() {
    while (!ctx_.Done()) {
      auto conn = listener_->Accept(ctx_);
      if (!conn.ok()) return;
      ServeConn(**conn);
    }
  }

  // Reads requests from one connection until a read or write fails, the script runs out, or a
  // reply ends it. buf outlives each turn of the loop, so bytes read past one request become the
  // start of the next.
  void ServeConn(net::Conn& c) {
    std::string buf;
    for (;;) {
      size_t head_end;
      // The search runs over the whole buffer after each read, so a blank line split between two
      // reads is still found. head_end is the offset where it starts; the 4 added to it below is
      // the length of the separator.
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        char tmp[4096];
        auto n = c.Read(ctx_, tmp, sizeof tmp);
        if (!n.ok()) return;
        buf.append(tmp, *n);
      }
      size_t body_len = 0;
      std::string head = buf.substr(0, head_end);
      // A request without this header counts as having no body and ends at the blank line. The 16
      // skips "Content-Length: ", and stoul stops at the carriage return. The match is
      // case-sensitive, so the client must spell the header this way.
      if (auto p = head.find("Content-Length: "); p != std::string::npos) body_len = std::stoul(head.substr(p + 16));
      while (buf.size() < head_end + 4 + body_len) {
        char tmp[4096];
        auto n = c.Read(ctx_, tmp, sizeof tmp);
        if (!n.ok()) return;
        buf.append(tmp, *n);
      }
      Reply reply;
      {
        // The request is recorded before the script is checked, so one request too many still
        // shows up in requests(), although its connection closes without a reply. The lock covers
        // only this block: holding it through the write or the hang would block requests().
        base::MutexLock l(&mu_);
        requests_.push_back(buf.substr(0, head_end + 4 + body_len));
        if (replies_.empty()) return;
        reply = replies_.front();
        replies_.pop_front();
      }
      // Removes just the request that was handled; anything already read beyond it stays for the
      // next turn.
      buf.erase(0, head_end + 4 + body_len);
      if (!c.Write(ctx_, reply.bytes).ok()) return;
      if (reply.hang) {
        // Keeps the connection open without sending more until the destructor cancels ctx_.
        ctx_.Wait();
        return;
      }
      if (reply.close_after) return;
    }
  }

  std::unique_ptr<net::Listener> listener_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Mutex mu_;
  std::deque<Reply> replies_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> requests_ ABSL_GUARDED_BY(mu_);
};

const GroupVersionResource kSecrets{"", "v1", "secrets"};

// Overwrites cfg.host in its own copy, so the caller's config is unchanged. The fixed namespace is
// why the expected paths contain "/namespaces/team-a/secrets".
ResourceClient SecretsAt(const std::string& url, RestConfig cfg = {}) {
  cfg.host = url;
  auto rest = NewRestClient(cfg);
  EXPECT_TRUE(rest.ok()) << rest.status();
  return ResourceClient(*rest, kSecrets, "team-a");
}

TEST(RestClient, SendsPathQueryCredentialsAndRereadsARotatedToken) {
  std::string token_path = ::testing::TempDir() + "/kube-rest-token";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the client reads it.
  std::ofstream(token_path) << "first-token\n";
  const std::string empty_list = R"({"kind":"SecretList","apiVersion":"v1","metadata":{"resourceVersion":"5"},"items":[]})";
  // The replies answer the List, Patch and Delete below by order alone; the server does not look
  // at the path.
  ScriptedServer server({ScriptedServer::Json(200, empty_list), ScriptedServer::Json(200, "{}"),
                         ScriptedServer::Json(200, R"({"kind":"Status","apiVersion":"v1","status":"Success"})")});
  RestConfig cfg;
  cfg.api_path = "/k8s/clusters/c-1";
  cfg.bearer_token_file = token_path;
  cfg.user_agent = "kube-test/1.0";
  auto secrets = SecretsAt(server.url(), cfg);
  auto ctx = base::Context::Background();

  ASSERT_TRUE(secrets.List(ctx, {.label_selector = "app in (a,b),tier!=db", .field_selector = "metadata.name=x"}).ok());
  // Projected service-account tokens are replaced in place; the next request must use the new one.
  // A modification time of its own, whatever the file system's time granularity.
  auto first_mtime = std::filesystem::last_write_time(token_path);
  std::ofstream(token_path) << "second-token-longer\n";
  // Has to follow the write, which would otherwise set its own modification time over this one.
  // The new token is also longer, so both the time and the size differ from what the client saw
  // first.
  std::filesystem::last_write_time(token_path, first_mtime + 1min);
  Object patch_target = {{"metadata", {{"name", "s1"}}}};
  ASSERT_TRUE(secrets.Patch(ctx, "s1", PatchType::kStrategicMerge, R"({"data":{}})", {.field_manager = "mgr"}).ok());
  ASSERT_TRUE(secrets
                  .Delete(ctx, "s1",
                          {.propagation_policy = "Foreground", .precondition_uid = "u-1",
                           .precondition_resource_version = "7"})
                  .ok());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Pins the exact request line: the api_path prefix comes before "/api/v1", the parameters are
  // sorted by key (fieldSelector first, although it is set second), and the selectors are escaped,
  // with a space as "+" and "!=" as "%21%3D" but the sign before "db" as part of that same pair.
  EXPECT_EQ(reqs[0].substr(0, reqs[0].find("\r\n")),
            "GET /k8s/clusters/c-1/api/v1/namespaces/team-a/secrets?fieldSelector=metadata.name%3Dx&"
            "labelSelector=app+in+%28a%2Cb%29%2Ctier%21%3Ddb HTTP/1.1");
  // The line break right after the token shows that the newline ending the token file was trimmed
  // and did not reach the header.
  EXPECT_NE(reqs[0].find("Authorization: Bearer first-token\r\n"), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[0].find("User-Agent: kube-test/1.0\r\n"), std::string::npos);
  EXPECT_NE(reqs[1].find("PATCH /k8s/clusters/c-1/api/v1/namespaces/team-a/secrets/s1?fieldManager=mgr HTTP/1.1"),
            std::string::npos);
  EXPECT_NE(reqs[1].find("Content-Type: application/strategic-merge-patch+json"), std::string::npos);
  EXPECT_NE(reqs[1].find("Authorization: Bearer second-token-longer\r\n"), std::string::npos) << reqs[1];
  // The 4 skips the blank line after the headers. Both sides are compared as parsed JSON, so key
  // order and white space do not matter.
  std::string body = reqs[2].substr(reqs[2].find("\r\n\r\n") + 4);
  EXPECT_EQ(Object::parse(body), Object::parse(R"({"kind":"DeleteOptions","apiVersion":"v1",
      "propagationPolicy":"Foreground","preconditions":{"uid":"u-1","resourceVersion":"7"}})"));
}

TEST(RestClient, RateLimitsOnlyWhenAsked) {
  // Four replies for five calls: three unlimited ones and the first limited one. The fifth call
  // must fail before it sends anything.
  ScriptedServer server({ScriptedServer::Json(200, "{}"), ScriptedServer::Json(200, "{}"),
                         ScriptedServer::Json(200, "{}"), ScriptedServer::Json(200, "{}")});
  // Default: no client-side limit, requests go out back to back.
  auto unlimited = SecretsAt(server.url());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(unlimited.Get(base::Context::Background(), "s").ok());
  // One request per 1,000 s with a burst of one: the second waits, here until its context ends.
  RestConfig cfg;
  cfg.qps = 0.001;
  cfg.burst = 1;
  auto limited = SecretsAt(server.url(), cfg);
  ASSERT_TRUE(limited.Get(base::Context::Background(), "s").ok());
  // In 100 ms a rate of 0.001 per second refills 0.0001 of a token, far from the whole one a
  // request needs, so the wait cannot succeed even on a slow machine.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 100ms);
  auto second = limited.Get(ctx, "s");
  cancel();
  EXPECT_EQ(second.status().code(), absl::StatusCode::kDeadlineExceeded) << second.status();
  // Three plus one requests arrived, so the call that timed out was held back in the client and
  // not sent.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(RestClient, RefusesNamesThatWouldChangeThePath) {
  // With no replies scripted, a request that slipped through would still be recorded, so the final
  // check on requests() proves that each refusal happened locally.
  ScriptedServer server({});
  auto secrets = SecretsAt(server.url());
  auto ctx = base::Context::Background();
  // "%2e%2e" is ".." in percent-encoding, which a server could decode after the client's check;
  // the last name would climb out of the secrets path.
  for (std::string name : {"", ".", "..", "a/b", "%2e%2e", "x/../../namespaces"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(secrets.Get(ctx, name).ok());
    EXPECT_FALSE(secrets.Delete(ctx, name).ok());
  }
  EXPECT_FALSE(secrets.Namespace("..").List(ctx).ok());
  // The client pointer is null, so the resource name has to be refused before the client is used.
  // It also shows that the resource part of the path is checked, not only names and namespaces.
  EXPECT_FALSE(ResourceClient(nullptr, {"", "v1", "secrets/../configmaps"}, "").List(ctx).ok());
  EXPECT_TRUE(server.requests().empty());
}

TEST(RestClient, BadRepliesBecomeClearErrors) {
  // Two cases look alike but fail in different layers. The truncated JSON has a matching
  // Content-Length, so it arrives whole and decoding fails. The short body announces 100 bytes,
  // sends 8 and closes, so reading it fails first.
  struct Case {
    std::string name;
    ScriptedServer::Reply reply;
    std::string want;
    // Optional check of the error's class; null means that only the message text is compared.
    // Lambdas without captures convert to this pointer type.
    bool (*test)(const absl::Status&);
  } cases[] = {
      {"not JSON", ScriptedServer::Json(200, "<html>hello</html>"), "unable to decode the server's reply as JSON",
       nullptr},
      {"truncated JSON", ScriptedServer::Json(200, R"({"kind":"Secret","metadata":{"name")"),
       "unable to decode the server's reply as JSON", nullptr},
      {"body shorter than announced",
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"kind\":", true}, "read response body", nullptr},
      {"JSON but not an object", ScriptedServer::Json(200, "[1,2]"), "not a JSON object", nullptr},
      {"HTML error page", ScriptedServer::Json(503, "<html>down</html>"),
       "the server is currently unable to handle the request (get secrets s)", [](const absl::Status& s) {
         // The HTML body carries no Status object, so this class has to come from the HTTP code
         // 503.
         return kube::IsServiceUnavailable(s);
       }},
      {"Status object", ScriptedServer::Json(404, R"({"kind":"Status","apiVersion":"v1","status":"Failure",
         "message":"secrets \"s\" not found","reason":"NotFound","code":404})"),
       "secrets \"s\" not found", [](const absl::Status& s) { return kube::IsNotFound(s); }},
      {"garbage status line", {"SPDY/9 what\r\n\r\n", true}, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server and port, so a connection left broken by one case cannot
    // affect the next.
    ScriptedServer server({c.reply});
    auto got = SecretsAt(server.url()).Get(base::Context::Background(), "s");
    ASSERT_FALSE(got.ok());
    EXPECT_NE(base::Message(got.status()).find(c.want), std::string::npos) << got.status();
    if (c.test) {
      EXPECT_TRUE(c.test(got.status())) << got.status();
    }
  }
}

TEST(RestClient, ContextBoundsAServerThatNeverAnswers) {
  // Announces 50 bytes, sends one and goes silent. The headers arrive in time, so the deadline has
  // to cover reading the body as well.
  ScriptedServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{", false, true}});
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 200ms);
  auto got = SecretsAt(server.url()).Get(ctx, "s");
  // Called before the assertions, because a failing ASSERT returns from the test at once.
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().code(), absl::StatusCode::kDeadlineExceeded) << got.status();
}

TEST(RestClient, PaginationFollowsContinueAndRestartsWhenTheTokenExpires) {
  // Builds one page of a list; cont becomes metadata.continue, the token the client sends back to
  // ask for the next page.
  auto page = [](std::string items, std::string cont) {
    return ScriptedServer::Json(200, R"({"kind":"SecretList","apiVersion":"v1","metadata":{"resourceVersion":"9","continue":")" +
                                         cont + R"("},"items":[)" + items + "]}");
  };
  // The first List uses the first two replies and the second List the other three, so their order
  // is the order of the requests.
  ScriptedServer server({
      page(R"({"metadata":{"name":"a"}},{"metadata":{"name":"b"}})", "c1"),
      page(R"({"metadata":{"name":"c"}})", ""),
      // Second round: the token expires between pages; a full list follows.
      page(R"({"metadata":{"name":"a"}})", "c2"),
      ScriptedServer::Json(410, R"({"kind":"Status","apiVersion":"v1","reason":"Expired","code":410,"message":"expired"})"),
      page(R"({"metadata":{"name":"a"}},{"metadata":{"name":"b"}},{"metadata":{"name":"d"}})", ""),
  });
  auto secrets = SecretsAt(server.url());
  // The limit is a page size, not a cap on the result: pages of two and one items give three.
  auto got = secrets.List(base::Context::Background(), {.limit = 2});
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_EQ(ListItems(*got).size(), 3u);
  EXPECT_EQ(GetName(ListItems(*got)[2]), "c");
  // The scripted items have no kind or apiVersion of their own; "Secret" matches the list's kind
  // "SecretList" without its suffix.
  EXPECT_EQ(ListItems(*got)[0]["kind"], "Secret");  // items get their kind, as whole objects
  EXPECT_EQ(ListItems(*got)[0]["apiVersion"], "v1");
  // The merged list is complete, so a token left in it would make a caller ask for more.
  EXPECT_FALSE((*got)["metadata"].contains("continue"));

  got = secrets.List(base::Context::Background(), {.limit = 1});
  ASSERT_TRUE(got.ok()) << got.status();
  // Keeping the page read before the token expired would give 1 + 3 = 4 items with "a" twice.
  // Three shows that it was dropped when the full list was fetched.
  EXPECT_EQ(ListItems(*got).size(), 3u);
  EXPECT_EQ(GetName(ListItems(*got)[2]), "d");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  // The space after the value marks the end of the query, so an extra parameter or a limit of 20
  // would not match.
  EXPECT_NE(reqs[0].find("?limit=2 "), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[1].find("?continue=c1&limit=2 "), std::string::npos) << reqs[1];
  EXPECT_NE(reqs[3].find("?continue=c2&limit=1 "), std::string::npos) << reqs[3];
  EXPECT_NE(reqs[4].find("/secrets HTTP/1.1"), std::string::npos) << reqs[4];  // no limit: one full list
}

// Sends all lines as a single chunk, its size in hex (26 bytes would be "1a"). Without hang, the
// closing "0" chunk ends the body properly and the connection closes; with hang, that chunk is
// left out and the connection stays open.
ScriptedServer::Reply WatchStream(const std::string& lines, bool hang = false) {
  return {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
              fmt::format("{:x}\r\n{}\r\n", lines.size(), lines) + (hang ? "" : "0\r\n\r\n"),
          !hang, hang};
}

TEST(Watch, DecodesEventsAndReportsBrokenStreams) {
  const std::string added = R"({"type":"ADDED","object":{"kind":"Secret","apiVersion":"v1","metadata":{"name":"a","resourceVersion":"3"}}})";
  const std::string bookmark = R"({"type":"BOOKMARK","object":{"kind":"Secret","apiVersion":"v1","metadata":{"resourceVersion":"4"}}})";
  const std::string gone = R"J({"type":"ERROR","object":{"kind":"Status","apiVersion":"v1","status":"Failure","message":"too old resource version: 1 (3)","reason":"Expired","code":410}})J";
  auto ctx = base::Context::Background();
  {
    SCOPED_TRACE("events, then a clean end");
    // The blank line between the two events must be skipped: the second Next is expected to return
    // the bookmark, not an error.
    ScriptedServer server({WatchStream(added + "\n\n" + bookmark + "\n")});
    auto w = SecretsAt(server.url()).Watch(ctx, {.resource_version = "2"});
    ASSERT_TRUE(w.ok()) << w.status();
    auto e1 = (*w)->Next();
    ASSERT_TRUE(e1.ok() && e1->has_value()) << e1.status();
    EXPECT_EQ((*e1)->type, WatchEvent::Type::kAdded);
    EXPECT_EQ(GetName((*e1)->object), "a");
    auto e2 = (*w)->Next();
    ASSERT_TRUE(e2.ok() && e2->has_value());
    EXPECT_EQ((*e2)->type, WatchEvent::Type::kBookmark);
    EXPECT_EQ(GetResourceVersion((*e2)->object), "4");
    // A clean end is an OK result without an event, which lets a caller tell it from a broken
    // stream, where Next returns an error.
    auto end = (*w)->Next();
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());
    EXPECT_NE(server.requests()[0].find("?allowWatchBookmarks=true&resourceVersion=2&watch=1 "), std::string::npos)
        << server.requests()[0];
  }
  {
    SCOPED_TRACE("410 as an ERROR event");
    // The HTTP reply is a 200, so Watch succeeds and the expiry shows only in Next. In the
    // following block the reply itself is a 410 and Watch fails. Callers have to check for IsGone
    // in both places.
    ScriptedServer server({WatchStream(gone + "\n")});
    auto w = SecretsAt(server.url()).Watch(ctx, {.resource_version = "1"});
    ASSERT_TRUE(w.ok());
    auto e = (*w)->Next();
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(kube::IsGone(e.status()));
    EXPECT_EQ(base::Message(e.status()), "too old resource version: 1 (3)");
  }
  {
    SCOPED_TRACE("410 as the reply itself");
    ScriptedServer server({ScriptedServer::Json(410, R"({"kind":"Status","apiVersion":"v1","reason":"Gone","code":410})")});
    auto w = SecretsAt(server.url()).Watch(ctx, {.resource_version = "1"});
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(kube::IsGone(w.status()));
  }
  {
    SCOPED_TRACE("cut mid-event");
    // The first chunk holds a whole event, its size counting the added newline. The second
    // announces hex 40, which is 64 bytes, but only 13 follow before the connection closes.
    ScriptedServer server({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                fmt::format("{:x}\r\n{}\r\n", added.size() + 1, added + "\n") + "40\r\n{\"type\":\"MODI",
                            true}});
    auto w = SecretsAt(server.url()).Watch(ctx);
    ASSERT_TRUE(w.ok());
    // The event that arrived whole must still be delivered; the break is reported by the next
    // call.
    ASSERT_TRUE((*w)->Next().ok());
    auto e = (*w)->Next();
    ASSERT_FALSE(e.ok());
    EXPECT_NE(base::Message(e.status()).find("watch stream broken"), std::string::npos) << e.status();
  }
  {
    SCOPED_TRACE("an unparseable line");
    // The line is complete, newline and chunk included, but its JSON is not closed. This separates
    // a parse error from the broken stream above.
    ScriptedServer server({WatchStream("{\"type\":\"ADDED\",\"object\":{\n")});
    auto w = SecretsAt(server.url()).Watch(ctx);
    ASSERT_TRUE(w.ok());
    auto e = (*w)->Next();
    ASSERT_FALSE(e.ok());
    EXPECT_NE(base::Message(e.status()).find("not valid JSON"), std::string::npos) << e.status();
  }
}

TEST(Watch, WrongTypedFieldsAreErrorsNotACrash) {
  struct Case {
    std::string name, line, want;
  };
  // Each line is valid JSON with a field of the wrong type or range. The string "410" must not
  // count as the number, and 1e300 fits no integer type, so it has to be range-checked before a
  // conversion, which would be undefined behavior in C++.
  const Case cases[] = {
      {"type a number", R"({"type":5,"object":{"metadata":{"name":"a"}}})", "unknown event type"},
      {"object a string", R"({"type":"ADDED","object":"a"})", "watch event ADDED without an object"},
      {"status fields of other types", R"({"type":"ERROR","object":{"reason":7,"message":["m"],"code":"410"}})", ""},
      {"status code out of range", R"({"type":"ERROR","object":{"message":"m","code":1e300}})", "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({WatchStream(c.line + "\n")});
    auto w = SecretsAt(server.url()).Watch(base::Context::Background());
    // Opening the watch succeeds in every case; the bad event is met only when Next decodes it.
    ASSERT_TRUE(w.ok()) << w.status();
    auto e = (*w)->Next();
    ASSERT_FALSE(e.ok());
    EXPECT_FALSE(kube::IsGone(e.status())) << "a code that is not a number is no 410";
    EXPECT_NE(base::Message(e.status()).find(c.want), std::string::npos) << e.status();
  }
}

TEST(Watch, StopWakesABlockedNext) {
  ScriptedServer server({WatchStream("", /*hang=*/true)});
  auto w = SecretsAt(server.url()).Watch(base::Context::Background());
  ASSERT_TRUE(w.ok()) << w.status();
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    (*w)->Stop();
  });
  auto e = (*w)->Next();
  // Joined before the assertions: a failing ASSERT would return and destroy a thread that is still
  // joinable, which terminates the process.
  stopper.join();
  ASSERT_TRUE(e.ok()) << e.status();
  EXPECT_FALSE(e->has_value());
}

TEST(RestClient, TransportsAreSharedByCredentials) {
  RestConfig a{.host = "http://127.0.0.1:1", .bearer_token = "one"};
  RestConfig b = a;
  b.bearer_token = "two";  // tokens travel per request: same transport
  RestConfig c = a;
  c.insecure_skip_tls_verify = true;
  // All three clients stay alive through the comparisons, so different pointers mean different
  // transports and not a reused address.
  auto ra = NewRestClient(a), rb = NewRestClient(b), rc = NewRestClient(c);
  ASSERT_TRUE(ra.ok() && rb.ok() && rc.ok());
  EXPECT_EQ((*ra)->transport(), (*rb)->transport());
  EXPECT_NE((*ra)->transport(), (*rc)->transport());

  RestConfig bad_ca = a;
  // The PEM markers are well formed but the content is not base64, so the error has to come from
  // loading the certificate, while the client is being created.
  bad_ca.ca_data = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  EXPECT_NE(base::Message(NewRestClient(bad_ca).status()).find("unable to load root certificates"), std::string::npos);
  RestConfig bad_key = a;
  bad_key.cert_data = "garbage";
  bad_key.key_data = "garbage";
  EXPECT_FALSE(NewRestClient(bad_key).ok());
  RestConfig proxied = a;
  // No request is sent in this test, so the proxy's host name does not have to exist. The proxy is
  // part of what separates transports.
  proxied.proxy_url = "http://proxy:3128";
  auto rp = NewRestClient(proxied);
  ASSERT_TRUE(rp.ok()) << rp.status();
  EXPECT_NE((*rp)->transport(), (*ra)->transport());
  // An unsupported proxy scheme is refused when the client is created, not at the first request.
  proxied.proxy_url = "socks5://proxy:1080";
  EXPECT_FALSE(NewRestClient(proxied).ok());
}

TEST(Discovery, ReportsPartialFailuresWithWhatAnswered) {
  // Replies are matched by order: the core versions, the group list, then the resources of v1,
  // apps/v1 and metrics.k8s.io/v1beta1. A client that asked in another order or in parallel would
  // get the wrong bodies.
  ScriptedServer server({
      ScriptedServer::Json(200, R"({"kind":"APIVersions","versions":["v1"]})"),
      ScriptedServer::Json(200, R"({"kind":"APIGroupList","groups":[
        {"name":"apps","versions":[{"groupVersion":"apps/v1","version":"v1"}],"preferredVersion":{"groupVersion":"apps/v1","version":"v1"}},
        {"name":"metrics.k8s.io","versions":[{"groupVersion":"metrics.k8s.io/v1beta1","version":"v1beta1"}],"preferredVersion":{"groupVersion":"metrics.k8s.io/v1beta1","version":"v1beta1"}}]})"),
      ScriptedServer::Json(200, R"({"kind":"APIResourceList","groupVersion":"v1","resources":[
        {"name":"secrets","singularName":"secret","namespaced":true,"kind":"Secret","verbs":["get","list"]}]})"),
      ScriptedServer::Json(200, R"({"kind":"APIResourceList","groupVersion":"apps/v1","resources":[
        {"name":"deployments","namespaced":true,"kind":"Deployment","verbs":["get"]},
        {"name":"deployments/status","namespaced":true,"kind":"Deployment","verbs":["get"]}]})"),
      ScriptedServer::Json(503, "service unavailable"),
  });
  RestConfig cfg{.host = server.url()};
  auto d = DiscoveryClient::New(cfg);
  ASSERT_TRUE(d.ok());
  DiscoveryResult out;
  absl::Status st = d->ServerGroupsAndResources(base::Context::Background(), &out);
  ASSERT_FALSE(st.ok());
  // Wrapping adds a prefix to the message, and the failure must still be recognized afterwards.
  EXPECT_TRUE(IsGroupDiscoveryFailed(base::Wrap(st, "failed to discover server resources")));
  EXPECT_NE(base::Message(st).find("metrics.k8s.io/v1beta1: "), std::string::npos) << st;
  // The core group, built from the APIVersions reply, comes first and the two named groups follow,
  // so index 1 is "apps".
  ASSERT_EQ(out.groups.size(), 3u);
  EXPECT_EQ(out.groups[1].preferred_version, "v1");
  ASSERT_EQ(out.resources.size(), 2u);
  EXPECT_EQ(out.resources[1].group_version, "apps/v1");
  // The subresource "deployments/status" counts as an entry of its own.
  EXPECT_EQ(out.resources[1].resources.size(), 2u);
  ASSERT_EQ(out.failed.size(), 1u);
  // Failures are keyed by group and version. The 503 body is plain text, so the class again comes
  // from the HTTP code.
  EXPECT_TRUE(kube::IsServiceUnavailable(out.failed.at("metrics.k8s.io/v1beta1")));
}

TEST(Discovery, WrongTypedFieldsReadAsAbsent) {
  ScriptedServer server({
      ScriptedServer::Json(200, R"({"kind":"APIResourceList","groupVersion":5,"resources":[
        {"name":"secrets","namespaced":"yes","kind":["Secret"],"verbs":"get"},
        {"name":7,"namespaced":true,"kind":"Deployment"}]})"),
      ScriptedServer::Json(200, R"({"kind":"APIVersions","versions":"v1"})"),
      ScriptedServer::Json(200, R"({"kind":"APIGroupList","groups":[
        {"name":"apps","versions":[{"version":1},{"version":"v1"}],"preferredVersion":"v1"},
        {"name":{"x":1},"versions":{}}]})"),
  });
  RestConfig cfg{.host = server.url()};
  auto d = DiscoveryClient::New(cfg);
  ASSERT_TRUE(d.ok());
  auto res = d->ServerResourcesForGroupVersion(base::Context::Background(), "v1");
  ASSERT_TRUE(res.ok()) << res.status();
  // The reply's groupVersion is the number 5, so the result takes the version that was asked for.
  EXPECT_EQ(res->group_version, "v1");
  // The entry whose name is a number is kept with its other fields; a bad field does not drop the
  // whole resource.
  ASSERT_EQ(res->resources.size(), 2u);
  EXPECT_EQ(res->resources[0].name, "secrets");
  // The string "yes" is not a JSON boolean and reads as false. Likewise, verbs given as a plain
  // string read as an empty list.
  EXPECT_FALSE(res->resources[0].namespaced);
  EXPECT_EQ(res->resources[0].kind, "");
  EXPECT_TRUE(res->resources[0].verbs.empty());
  EXPECT_EQ(res->resources[1].name, "");
  auto groups = d->ServerGroups(base::Context::Background());
  ASSERT_TRUE(groups.ok()) << groups.status();
  // Both groups come from the group list. The versions field of the APIVersions reply is a string
  // here, so no core group is added, unlike in the test above.
  ASSERT_EQ(groups->size(), 2u);
  // The entry whose version is the number 1 is left out, and the valid one after it is kept.
  EXPECT_EQ((*groups)[0].versions, std::vector<std::string>{"v1"});
  EXPECT_EQ((*groups)[0].preferred_version, "v1");
  EXPECT_EQ((*groups)[1].name, "");
}

// A real forward proxy (tinyproxy) between the client and the server, as kubeconfig proxy-url asks.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& extra_config) {
    // The proxy takes its port from a config file, so a free number is found first by binding port
    // 0, and released for the proxy to bind.
    auto probe = net::Listener::Listen("127.0.0.1:0");
    port_ = (*probe)->Port();
    (*probe)->Close();
    // The process id and port in the name keep test processes that run at the same time out of
    // each other's directories.
    dir_ = ::testing::TempDir() + "/tinyproxy-" + std::to_string(::getpid()) + "-" + std::to_string(port_);
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/tinyproxy.conf") << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                                           << "Allow 127.0.0.1\nLogLevel Error\n" << extra_config;
    pid_ = ::fork();
    // The child becomes the proxy. execlp returns only on failure, and _exit then leaves without
    // running the exit handlers copied from the test process. The -d flag keeps tinyproxy in the
    // foreground, so pid_ is the proxy itself and the destructor's signal reaches it.
    if (pid_ == 0) {
      std::string conf = dir_ + "/tinyproxy.conf";
      ::execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    testutil::WaitUntil(  // until it accepts connections
        [&] { return net::DialTcp(base::Context::Background(), "127.0.0.1:" + std::to_string(port_)).ok(); }, 2s);
  }
  // Waits for the child to exit after the signal, so no zombie is left and the proxy is gone
  // before its directory is removed.
  ~Tinyproxy() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  std::string dir_;
};

TEST(RestClient, GoesThroughAnHttpProxyWithConnect) {
  if (::system("command -v tinyproxy >/dev/null 2>&1") != 0) GTEST_SKIP() << "tinyproxy is not installed";
  // One reply is enough for both blocks, since the second proxy turns the client away before the
  // server is reached.
  ScriptedServer server({ScriptedServer::Json(200, R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"s"}})")});
  {
    Tinyproxy proxy("");
    RestConfig cfg;
    cfg.proxy_url = proxy.url();
    auto got = SecretsAt(server.url(), cfg).Get(base::Context::Background(), "s");
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(GetName(*got), "s");
    // The request reached the server exactly once through the tunnel.
    EXPECT_EQ(server.requests().size(), 1u);
  }
  {
    // The server listens on a port chosen by the system, so a proxy that allows only 443 rejects
    // the tunnel, and the error has to name that step.
    Tinyproxy proxy("ConnectPort 443\n");  // refuses CONNECT to our port
    RestConfig cfg;
    cfg.proxy_url = proxy.url();
    auto got = SecretsAt(server.url(), cfg).Get(base::Context::Background(), "s");
    ASSERT_FALSE(got.ok());
    EXPECT_NE(base::Message(got.status()).find("refused CONNECT"), std::string::npos) << got.status();
  }
}

}  // namespace
}  // namespace kube
