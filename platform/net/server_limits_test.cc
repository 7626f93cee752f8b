// What a peer can hold of the server before it has sent a request worth serving: deadlines, the
// connection cap, running out of descriptors, and listening on every address.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/net/certs.h"
#include "platform/net/server.h"
#include "platform/net/testing_util.h"

namespace net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

ServerResponse Text(std::string body) { return ServerResponse{200, "text/plain", std::move(body), {}}; }

// A client connection driven by hand, plain or TLS, with the blocking calls a test needs.
class Conn {
 public:
  explicit Conn(uint16_t port, const std::string& host = "127.0.0.1") : socket_(ioc_) {
    boost::system::error_code ec;
    socket_.connect(tcp::endpoint(asio::ip::make_address(host), port), ec);
    connected_ = !ec;
  }
  bool connected() const { return connected_; }

  // Completes a TLS handshake (any server certificate); later sends and reads go through it.
  bool Handshake() {
    tls_ctx_.emplace(asio::ssl::context::tls_client);
    tls_.emplace(socket_, *tls_ctx_);
    boost::system::error_code ec;
    tls_->handshake(asio::ssl::stream_base::client, ec);
    return !ec;
  }

  bool Send(std::string_view data) {
    boost::system::error_code ec;
    if (tls_) {
      asio::write(*tls_, asio::buffer(data), ec);
    } else {
      asio::write(socket_, asio::buffer(data), ec);
    }
    return !ec;
  }

  // Reads until `want` has arrived or the peer closes or `within` passes.
  std::string ReadUntil(std::string_view want, std::chrono::milliseconds within = 10s) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + within;
    while (got.find(want) == std::string::npos && Readable(deadline)) {
      char buf[4096];
      boost::system::error_code ec;
      size_t n = tls_ ? tls_->read_some(asio::buffer(buf), ec) : socket_.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    return got;
  }

  // True when the server closes the connection (an orderly end or a reset) within `within`;
  // whatever arrives before that is skipped.
  bool ClosedWithin(std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (Readable(deadline)) {
      char buf[4096];
      ssize_t n = recv(socket_.native_handle(), buf, sizeof(buf), 0);
      if (n <= 0) return true;
    }
    return false;
  }

  // Whether the server has closed the connection by now.
  bool Closed() { return ClosedWithin(0ms); }

 private:
  // Waits for the socket to have something to read (data, end or error) until deadline.
  bool Readable(std::chrono::steady_clock::time_point deadline) {
    if (tls_ && SSL_pending(tls_->native_handle()) > 0) return true;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) > 0;
  }

  asio::io_context ioc_;
  tcp::socket socket_;
  bool connected_ = false;
  std::optional<asio::ssl::context> tls_ctx_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
};

const std::string kRequest = "GET / HTTP/1.1\r\nHost: test\r\n\r\n";

ServerTls TestTls() {
  static const CertKey* cert = [] {
    CertRequest req;
    req.common_name = "limits-test";
    req.ip_addresses = {"127.0.0.1"};
    req.server_auth = true;
    auto made = GenerateSelfSigned(req);
    return new CertKey{made->cert_pem, made->key_pem};
  }();
  return ServerTls{cert->cert_pem, cert->key_pem, "", false, {}};
}

// Each way of holding a connection without completing a request ends when its deadline does.
TEST(ServerLimitsTest, DeadlinesCloseConnectionsThatHoldThePort) {
  ServerOptions opts;
  opts.tls = TestTls();
  opts.handshake_timeout = 300ms;
  opts.request_timeout = 300ms;
  opts.idle_timeout = 300ms;
  Server server(opts);
  server.Handle("GET", "/", [](const ServerRequest&, Responder w) { w.Send(Text("ok")); });
  ASSERT_TRUE(server.Start().ok());

  struct Case {
    const char* name;
    std::function<bool(Conn&)> hold;  // false: the hold itself failed
  } cases[] = {
      {"connects and sends nothing", [](Conn&) { return true; }},
      {"starts a TLS handshake and stalls", [](Conn& c) { return c.Send(std::string("\x16\x03\x01\x02\x00", 5)); }},
      {"completes the handshake and sends no request", [](Conn& c) { return c.Handshake(); }},
      {"sends a request head that never ends", [](Conn& c) { return c.Handshake() && c.Send("GET / HTTP/1.1\r\nHost: te"); }},
      {"goes idle after a reply",
       [](Conn& c) { return c.Handshake() && c.Send(kRequest) && c.ReadUntil("ok").find("200 OK") != std::string::npos; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(server.Port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(c.hold(conn));
    // The defaults (10 s, 60 s, 120 s) would keep every one of them past this.
    EXPECT_TRUE(conn.ClosedWithin(5s));
  }

  // A head sent a byte at a time is held to one deadline for the whole head, not one per byte.
  Conn drip(server.Port());
  ASSERT_TRUE(drip.Handshake());
  std::string head = "GET / HTTP/1.1\r\nHost: test\r\nX-Pad: " + std::string(1000, 'a') + "\r\n\r\n";
  size_t sent = 0;
  while (sent < head.size() && drip.Send(head.substr(sent, 1)) && !drip.ClosedWithin(20ms)) ++sent;
  EXPECT_LT(sent, head.size()) << "the whole head went through";

  // Well-behaved clients are served throughout.
  Conn ok(server.Port());
  ASSERT_TRUE(ok.Handshake() && ok.Send(kRequest));
  EXPECT_THAT(ok.ReadUntil("ok"), StartsWith("HTTP/1.1 200 OK"));
}

// Past the cap, a new connection closes one with no request in progress: first the oldest that
// never sent a request (silent or part-way through a head), then the oldest kept alive.
TEST(ServerLimitsTest, CapClosesAConnectionWithoutARequestForANewOne) {
  ServerOptions opts;
  opts.max_connections = 3;
  Server server(opts);
  server.Handle("GET", "/", [](const ServerRequest&, Responder w) { w.Send(Text("ok")); });
  ASSERT_TRUE(server.Start().ok());
  auto served = [&](Conn& c) { return c.Send(kRequest) && c.ReadUntil("ok").find("200 OK") != std::string::npos; };
  Conn kept(server.Port());
  ASSERT_TRUE(served(kept));
  Conn silent(server.Port()), heading(server.Port());
  ASSERT_TRUE(heading.Send("GET / HTTP/1.1\r\n"));

  Conn d(server.Port());
  EXPECT_TRUE(served(d));
  EXPECT_TRUE(silent.ClosedWithin(5s)) << "closed long before its 10 s deadline";
  EXPECT_FALSE(heading.Closed());
  EXPECT_FALSE(kept.Closed());

  Conn e(server.Port());
  EXPECT_TRUE(served(e));
  EXPECT_TRUE(heading.ClosedWithin(5s));
  EXPECT_FALSE(kept.Closed());

  Conn f(server.Port());
  EXPECT_TRUE(served(f));
  EXPECT_TRUE(kept.ClosedWithin(5s));
  EXPECT_TRUE(served(d) && served(e));
}

TEST(ServerLimitsTest, CapRefusesANewConnectionWhileEveryOneIsServing) {
  ServerOptions opts;
  opts.max_connections = 2;
  Server server(opts);
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  server.Handle("GET", "/", [&](const ServerRequest&, Responder w) {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    w.Send(Text("ok"));
  });
  ASSERT_TRUE(server.Start().ok());
  Conn a(server.Port()), b(server.Port());
  ASSERT_TRUE(a.Send(kRequest) && b.Send(kRequest));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered == 2; }));
  }
  Conn refused(server.Port());
  EXPECT_TRUE(refused.ClosedWithin(5s));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_THAT(a.ReadUntil("ok"), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(b.ReadUntil("ok"), StartsWith("HTTP/1.1 200 OK"));
}

TEST(ServerLimitsTest, OutOfDescriptorsBacksOffAndKeepsServing) {
  struct Report {
    std::string error;
    int failures;
    std::chrono::milliseconds retry_in;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Report> reports;
  auto reported = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return reports.size() >= n; });
  };
  ServerOptions opts;
  opts.on_accept_error = [&](const absl::Status& error, int failures, std::chrono::milliseconds retry_in) {
    std::lock_guard lock(mu);
    reports.push_back(Report{std::string(error.message()), failures, retry_in});
    cv.notify_all();
  };
  Server server(opts);
  server.Handle("GET", "/", [](const ServerRequest&, Responder w) { w.Send(Text("ok")); });
  ASSERT_TRUE(server.Start().ok());
  Conn first(server.Port());
  ASSERT_TRUE(first.Send(kRequest));
  ASSERT_THAT(first.ReadUntil("ok"), StartsWith("HTTP/1.1 200 OK"));

  // Every descriptor the process may open is taken, then a client connects with the last ones:
  // the server cannot accept it. (Checks wait until descriptors are back: sanitizers need some
  // to inspect the objects that matchers use.)
  std::string served_meanwhile, served_after;
  {
    testing::DescriptorsExhausted exhausted(256);
    ASSERT_TRUE(exhausted.ok());
    exhausted.Release(4);  // the client's socket and its event loop
    Conn second(server.Port());
    ASSERT_TRUE(second.connected());
    ASSERT_TRUE(exhausted.Fill());
    ASSERT_TRUE(reported(1));
    // The connection it has is still served.
    if (first.Send(kRequest)) served_meanwhile = first.ReadUntil("ok");
    ASSERT_TRUE(reported(2));
    // Descriptors free again: the waiting connection is taken at the next try and served.
    exhausted.Release();
    if (second.Send(kRequest)) served_after = second.ReadUntil("ok");
  }
  std::lock_guard lock(mu);
  EXPECT_THAT(reports[0].error, HasSubstr("accept: Too many open files"));
  EXPECT_EQ(reports[0].failures, 1);
  EXPECT_EQ(reports[0].retry_in, 5ms);
  // Retries are spaced out, not spun: the next report, a second or more later, counts a handful
  // (5, 10, 20, ... ms apart), where a loop retrying at once would count thousands.
  EXPECT_LE(reports[1].failures, 12);
  EXPECT_GE(reports[1].retry_in, 160ms);
  EXPECT_THAT(served_meanwhile, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(served_after, StartsWith("HTTP/1.1 200 OK"));
}

bool HaveIpv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

TEST(ServerLimitsTest, EmptyHostListensOnEveryAddress) {
  ServerOptions opts;
  opts.host = "";
  Server server(opts);
  server.Handle("GET", "/", [](const ServerRequest& r, Responder w) { w.Send(Text(r.remote_address)); });
  ASSERT_TRUE(server.Start().ok());
  std::string port = std::to_string(server.Port());
  EXPECT_THAT(testing::ShellOutput("curl -s http://127.0.0.1:" + port + "/"), StartsWith("127.0.0.1:"));
  if (!HaveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_THAT(testing::ShellOutput("curl -s -g 'http://[::1]:" + port + "/'"), StartsWith("[::1]:"));
}

}  // namespace
}  // namespace net
