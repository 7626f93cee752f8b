#include "platform/net/server.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/net/certs.h"
#include "platform/net/testing_util.h"
#include "test/util/temp_dir.h"

namespace net {
namespace {
using testutil::TempDir;

using ::testing::HasSubstr;

// Inside namespace net, plain testing means net::testing, which is why gmock names are written
// with a leading ::. The result is curl's standard output alone; its exit status shows only where
// a command prints %{exitcode}.
std::string Shell(const std::string& cmd) { return testing::ShellOutput(cmd); }

// TLS material shared by the tests: a CA, a server certificate for 127.0.0.1 and a client.
struct Pki {
  CertKey ca, server, client;
  static const Pki& Get() {
    // Built on first use and never deleted, so references stay valid for the whole run and the
    // keys are generated once for all the tests that use them.
    static const Pki* pki = [] {
      auto* p = new Pki;
      p->ca = *GenerateCA("server-test-ca");
      p->server = *GenerateServerCert(p->ca, "localhost", {"localhost"}, {"127.0.0.1"});
      // The two organizations come back in r.peer->organizations in this order, which the /whoami
      // test relies on.
      p->client = *GenerateClientCert(p->ca, "alice", {"system:masters", "devs"});
      return p;
    }();
    return *pki;
  }
};

ServerResponse Text(std::string body, int status = 200) { return ServerResponse{status, "text/plain", std::move(body), {}}; }

TEST(ServerTest, RoutesByMethodAndLongestPrefix) {
  Server server(ServerOptions{});
  server.Handle("GET", "/exact", [](const ServerRequest& r, Responder w) { w.Send(Text("exact")); });
  // An empty method matches any method. A DELETE on /api/v1/pods lands here although /api/v1/ is
  // the longer prefix, because that one is registered for GET alone.
  server.HandlePrefix("", "/api/", [](const ServerRequest& r, Responder w) { w.Send(Text("api " + r.method + " " + r.path)); });
  server.HandlePrefix("GET", "/api/v1/", [](const ServerRequest& r, Responder w) {
    auto q = r.QueryParams();
    w.Send(Text("v1 " + r.path + " sel=" + q["labelSelector"]));
  });
  server.Handle("GET", "/silent", [](const ServerRequest&, Responder) {});  // never answers
  ASSERT_TRUE(server.Start().ok());
  std::string base = "http://127.0.0.1:" + std::to_string(server.Port());

  // Each want is the body, a space and the status. The stock error bodies end in a newline, hence
  // "\n 404". In the query case the path arrives without its query string, and a%3Db%2Cc+in+(x)
  // decodes to "a=b,c in (x)"; that URL is quoted because the shell would interpret its
  // parentheses.
  struct Case {
    std::string args, want;
  } cases[] = {
      {base + "/exact", "exact 200"},
      {"-X POST " + base + "/exact", "404 page not found\n 404"},
      {base + "/api/v2/x", "api GET /api/v2/x 200"},
      {"-X DELETE " + base + "/api/v1/pods", "api DELETE /api/v1/pods 200"},
      {"'" + base + "/api/v1/pods?labelSelector=a%3Db%2Cc+in+(x)'", "v1 /api/v1/pods sel=a=b,c in (x) 200"},
      {base + "/nothing", "404 page not found\n 404"},
      {base + "/silent", "handler sent no reply\n 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Shell("curl -s -w ' %{http_code}' " + c.args), c.want);
  }
}

TEST(ServerTest, AbortedReplyResetsOnlyThatConnection) {
  Server server(ServerOptions{});
  server.Handle("GET", "/drop", [](const ServerRequest&, Responder w) {
    ServerResponse r = Text("never sent");
    // The flag overrides the rest of the response: neither the body nor the 200 set by Text
    // reaches the client.
    r.abort_connection = true;
    w.Send(std::move(r));
  });
  server.Handle("GET", "/ok", [](const ServerRequest&, Responder w) { w.Send(Text("ok")); });
  ASSERT_TRUE(server.Start().ok());
  std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  // curl exit status 56: "Recv failure: Connection reset by peer"; no status line arrived.
  EXPECT_EQ(Shell("curl -s -w '%{http_code} %{exitcode}' " + base + "/drop"), "000 56");
  // One curl run: curl repeats the reset request once on a new connection (it was sent on a
  // reused one), and the next transfer gets a new connection too.
  EXPECT_EQ(Shell("curl -s -w ' %{http_code} %{num_connects},' " + base + "/ok " + base + "/drop " + base + "/ok"),
            "ok 200 1, 000 1,ok 200 1,");
}

TEST(ServerTest, KeepAliveReusesOneConnection) {
  Server server(ServerOptions{});
  server.Handle("GET", "/", [](const ServerRequest& r, Responder w) { w.Send(Text("hi")); });
  ASSERT_TRUE(server.Start().ok());
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
  // curl reports the connections it opened for each transfer: one, then none.
  EXPECT_EQ(Shell("curl -s -w '%{num_connects},' " + url + " " + url + " " + url), "hi1,hi0,hi0,");
}

TEST(ServerTest, TlsWithClientCertificates) {
  const Pki& pki = Pki::Get();
  TempDir dir;
  std::string ca = dir.Write("ca.crt", pki.ca.cert_pem);
  std::string crt = dir.Write("client.crt", pki.client.cert_pem);
  std::string key = dir.Write("client.key", pki.client.key_pem);
  // The stranger claims the same system:masters organization as alice, so the refusal can only
  // come from the issuer, not from the names in the certificate.
  auto other_ca = GenerateCA("stranger");
  auto stranger = GenerateClientCert(*other_ca, "mallory", {"system:masters"});
  std::string scrt = dir.Write("stranger.crt", stranger->cert_pem);
  std::string skey = dir.Write("stranger.key", stranger->key_pem);

  ServerOptions opts;
  // With the fourth field false a client certificate is optional: a client without one is served
  // as "anonymous", but one that is presented must chain to the CA given in the third field.
  opts.tls = ServerTls{pki.server.cert_pem, pki.server.key_pem, pki.ca.cert_pem, false, {}};
  Server server(opts);
  server.Handle("GET", "/whoami", [](const ServerRequest& r, Responder w) {
    // r.peer is empty for a client that sent no certificate, so it has to be tested before it is
    // dereferenced.
    std::string who = r.peer ? r.peer->common_name : "anonymous";
    if (r.peer) {
      for (const auto& o : r.peer->organizations) who += " " + o;
    }
    w.Send(Text(who + (r.tls ? " tls" : "")));
  });
  ASSERT_TRUE(server.Start().ok());
  std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/whoami";

  EXPECT_EQ(Shell("curl -s --cacert " + ca + " --cert " + crt + " --key " + key + " " + url),
            "alice system:masters devs tls");
  EXPECT_EQ(Shell("curl -s --cacert " + ca + " " + url), "anonymous tls");
  // A certificate from another CA fails the handshake.
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' --cacert " + ca + " --cert " + scrt + " --key " + skey + " " + url),
            "000");
  // The client checks our server certificate against our CA only.
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' " + url), "000");
  // Even with the right CA, a client capped at TLS 1.1 gets no HTTP status; curl prints 000 when
  // no response arrived.
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' --tls-max 1.1 --cacert " + ca + " " + url), "000");
}

TEST(ServerTest, RequiredClientCertificate) {
  const Pki& pki = Pki::Get();
  TempDir dir;
  std::string ca = dir.Write("ca.crt", pki.ca.cert_pem);
  ServerOptions opts;
  // The fourth field is now true, so the same bare client that was "anonymous" above is turned
  // away. It sees 000 and not a 4xx, since the refusal happens below HTTP.
  opts.tls = ServerTls{pki.server.cert_pem, pki.server.key_pem, pki.ca.cert_pem, true, {}};
  Server server(opts);
  server.Handle("GET", "/", [](const ServerRequest& r, Responder w) { w.Send(Text("ok")); });
  ASSERT_TRUE(server.Start().ok());
  std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/";
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' --cacert " + ca + " " + url), "000");
  std::string crt = dir.Write("c.crt", pki.client.cert_pem), key = dir.Write("c.key", pki.client.key_pem);
  EXPECT_EQ(Shell("curl -s --cacert " + ca + " --cert " + crt + " --key " + key + " " + url), "ok");
}

TEST(ServerTest, BadTlsMaterialIsRefused) {
  const Pki& pki = Pki::Get();
  // This key is well formed but belongs to a different certificate, so its case fails on the
  // mismatch and not on parsing.
  auto other = GenerateCA("other");
  struct Case {
    const char* name;
    ServerTls tls;
  } cases[] = {
      {"garbage cert", ServerTls{"junk", pki.server.key_pem, "", false, {}}},
      {"garbage key", ServerTls{pki.server.cert_pem, "junk", "", false, {}}},
      {"key of another cert", ServerTls{pki.server.cert_pem, other->key_pem, "", false, {}}},
      {"garbage client CA", ServerTls{pki.server.cert_pem, pki.server.key_pem, "junk", false, {}}},
  };
  // Each case gets its own Server. Construction takes the bad material without complaint, and
  // Start is where the error is reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions opts;
    opts.tls = c.tls;
    Server server(opts);
    EXPECT_FALSE(server.Start().ok());
  }
}

TEST(ServerTest, OversizeHeaderAndBodyAreRefused) {
  ServerOptions opts;
  opts.max_header_bytes = 4096;
  opts.max_body_bytes = 1000;
  Server server(opts);
  // The empty method serves both the plain GETs and the POSTs that --data-binary makes; the reply
  // is the body size the handler saw.
  server.Handle("", "/", [](const ServerRequest& r, Responder w) { w.Send(Text(std::to_string(r.body.size()))); });
  ASSERT_TRUE(server.Start().ok());
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
  // 5000 bytes in one header exceed the 4096 limit and give 431. The body limit is inclusive: 1000
  // bytes pass and are echoed as "1000 200", while 1001 give 413.
  std::string big(5000, 'x');
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' -H 'X-Big: " + big + "' " + url), "431");
  EXPECT_EQ(Shell("curl -s -w ' %{http_code}' --data-binary '" + std::string(1000, 'y') + "' " + url), "1000 200");
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' --data-binary '" + std::string(1001, 'y') + "' " + url), "413");
  // The server still serves after refusing.
  EXPECT_EQ(Shell("curl -s " + url), "0");
}

// A streamed reply reaches the client event by event, and the stream ends when the server stops.
TEST(ServerTest, ChunkedStreamFlushesPerEventAndClosesOnStop) {
  const Pki& pki = Pki::Get();
  TempDir dir;
  std::string ca = dir.Write("ca.crt", pki.ca.cert_pem);
  ServerOptions opts;
  opts.tls = ServerTls{pki.server.cert_pem, pki.server.key_pem, "", false, {}};
  Server server(opts);
  // Carries the stream out of the handler to the test body, which goes on writing to it after the
  // handler has returned.
  std::promise<std::shared_ptr<ResponseStream>> opened;
  std::promise<void> closed;
  server.Handle("GET", "/watch", [&](const ServerRequest&, Responder w) {
    auto s = w.Stream(200, "application/json");
    // Registered before the first write, so the callback is in place by the time the client sees
    // data. It must run once only: a second set_value on the promise would throw.
    s->OnClose([&] { closed.set_value(); });
    s->Write("{\"n\":1}\n");
    opened.set_value(s);
  });
  ASSERT_TRUE(server.Start().ok());
  std::string cmd = "curl -sN --cacert " + ca + " https://127.0.0.1:" + std::to_string(server.Port()) + "/watch";
  // popen is used directly because Shell returns only at end of output, which here comes no sooner
  // than Stop. curl's -N turns off its own output buffering, so each event can be read as it
  // arrives.
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256];
  ASSERT_NE(fgets(line, sizeof(line), p), nullptr);
  EXPECT_STREQ(line, "{\"n\":1}\n");
  auto stream = opened.get_future().get();
  // The second event is written only after the first was read: it cannot be buffered with it.
  EXPECT_TRUE(stream->Write("{\"n\":2}\n"));
  ASSERT_NE(fgets(line, sizeof(line), p), nullptr);
  EXPECT_STREQ(line, "{\"n\":2}\n");

  // Stop has to end the open stream properly: curl exits with 0 only if the final chunk arrived.
  // The test still holds the stream object afterwards, and Write on it reports false.
  server.Stop();
  EXPECT_EQ(fgets(line, sizeof(line), p), nullptr) << "stream ended";
  EXPECT_EQ(pclose(p), 0) << "curl saw a complete chunked reply";
  EXPECT_EQ(closed.get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_FALSE(stream->Write("late\n"));
}

TEST(ServerTest, StreamNoticesPeerGoingAway) {
  Server server(ServerOptions{});
  std::promise<void> closed;
  server.Handle("GET", "/watch", [&](const ServerRequest&, Responder w) {
    // The handler keeps no reference after returning and never calls Close, so the callback has to
    // be triggered by the server's side.
    auto s = w.Stream(200, "application/json");
    s->OnClose([&] { closed.set_value(); });
    s->Write("hello\n");
  });
  ASSERT_TRUE(server.Start().ok());
  // curl stops after its time limit; the server must notice and release the stream.
  Shell("curl -sN -m 1 http://127.0.0.1:" + std::to_string(server.Port()) + "/watch >/dev/null");
  EXPECT_EQ(closed.get_future().wait_for(std::chrono::seconds(3)), std::future_status::ready);
}

TEST(ServerTest, DelayedAnswerFromAnotherThread) {
  Server server(ServerOptions{});
  std::vector<std::thread> threads;
  std::mutex mu;
  // The handler returns before any reply exists. The copy of w held by the thread keeps the
  // request open; in /silent no copy survives and the server answers 500 instead.
  server.Handle("GET", "/later", [&](const ServerRequest&, Responder w) {
    std::lock_guard<std::mutex> lock(mu);
    threads.emplace_back([w] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      w.Send(Text("late"));
      // The first Send settles the request and later ones have no effect: the two transfers print
      // "latelate" with nothing between.
      w.Send(Text("ignored"));
    });
  });
  ASSERT_TRUE(server.Start().ok());
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/later";
  EXPECT_EQ(Shell("curl -s " + url + " " + url), "latelate");
  // Swaps the threads out under the lock and joins them outside it. They must be joined, since
  // destroying a joinable std::thread terminates the process.
  std::vector<std::thread> started;
  {
    std::lock_guard<std::mutex> lock(mu);
    started.swap(threads);
  }
  for (auto& t : started) t.join();
}

// A handler run on the I/O thread answers in every way a worker's does: at once, from another
// thread, as a stream, by throwing or not at all.
TEST(ServerTest, InlineHandlersAnswerAsWorkersDo) {
  // Both modes run the same handlers against the same expected replies, with a fresh server,
  // thread list and mutex in each round.
  for (bool inline_handlers : {false, true}) {
    SCOPED_TRACE(inline_handlers ? "inline" : "workers");
    ServerOptions opts;
    opts.inline_handlers = inline_handlers;
    Server server(opts);
    std::vector<std::thread> threads;
    std::mutex mu;
    server.Handle("GET", "/now", [](const ServerRequest& r, Responder w) { w.Send(Text("now " + r.path)); });
    server.Handle("GET", "/later", [&](const ServerRequest&, Responder w) {
      std::lock_guard<std::mutex> lock(mu);
      threads.emplace_back([w] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        w.Send(Text("late"));
      });
    });
    // With inline handlers this runs on the I/O thread, so a Write that waited for that same
    // thread to send would never return.
    server.Handle("GET", "/watch", [](const ServerRequest&, Responder w) {
      auto s = w.Stream(200, "application/json");
      s->Write("{\"n\":1}\n");
      s->Write("{\"n\":2}\n");
      s->Close();
    });
    // The client gets a generic 500 body; the exception's text does not appear in it.
    server.Handle("GET", "/throw", [](const ServerRequest&, Responder) { throw std::runtime_error("boom"); });
    server.Handle("GET", "/silent", [](const ServerRequest&, Responder) {});
    ASSERT_TRUE(server.Start().ok());
    std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    struct Case {
      std::string path, want;
    } cases[] = {
        {"/now", "now /now 200"},
        {"/later", "late 200"},
        {"/watch", "{\"n\":1}\n{\"n\":2}\n 200"},
        {"/throw", "internal error\n 500"},
        {"/silent", "handler sent no reply\n 500"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      EXPECT_EQ(Shell("curl -s -w ' %{http_code}' " + base + c.path), c.want);
    }
    // Stops the server before this round's locals go away. Joining with mu held cannot deadlock,
    // because the reply threads never take it.
    server.Stop();
    std::lock_guard<std::mutex> lock(mu);
    for (auto& t : threads) t.join();
  }
}

}  // namespace
}  // namespace net

namespace net {
namespace {

// Stop lets a handler in flight finish its reply, and a throwing handler costs only its request.
TEST(ServerStopTest, GracefulStopAndFailingHandlers) {
  Server server(ServerOptions{});
  // Set once the handler is running, so that Stop is called with a request truly in flight and not
  // before it arrives.
  std::promise<void> entered;
  server.Handle("GET", "/slow", [&](const ServerRequest&, Responder w) {
    entered.set_value();
    // 300 ms is well inside the 2000 ms given to Stop, so the reply has time to complete.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    w.Send(ServerResponse{200, "text/plain", "finished", {}});
  });
  server.Handle("GET", "/throw", [](const ServerRequest&, Responder) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(server.Start().ok());
  std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  EXPECT_EQ(Shell("curl -s -w ' %{http_code}' " + base + "/throw"), "internal error\n 500");

  // curl runs on its own thread because the test thread has to call Stop while the reply is still
  // pending.
  auto reply = std::async(std::launch::async, [&] { return Shell("curl -s -w ' %{http_code}' " + base + "/slow"); });
  entered.get_future().wait();
  server.Stop(std::chrono::milliseconds(2000));
  EXPECT_EQ(reply.get(), "finished 200");
  EXPECT_EQ(Shell("curl -s -w '%{http_code}' " + base + "/slow"), "000") << "no longer listening";
}

}  // namespace
}  // namespace net
