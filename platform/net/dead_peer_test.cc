// Peers that stop answering, made the way a network partition makes them: packets dropped by
// nftables in a network namespace of the test's own (test/util/nft_partition.h).
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/status.h"
#include "platform/net/conn.h"
#include "platform/net/http_client.h"
#include "platform/net/testing_util.h"
#include "test/util/nft_partition.h"
#include "test/util/wait.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// Short settings so that a dead peer shows within seconds here; the default is 15 s.
const TcpOptions kFast{.keepalive_idle = 1s, .keepalive_interval = 1s, .user_timeout = 2s};

// Far below the kernel's own give-up time (minutes) and far above kFast: a request that ends
// within it by "connection timed out" was ended by the dead-peer settings, not by this bound.
constexpr auto kBound = 30s;

bool g_isolated = false;

class Isolation : public ::testing::Environment {
 public:
  void SetUp() override { g_isolated = testutil::IsolateNetwork(); }
};
const auto* const kIsolation = ::testing::AddGlobalTestEnvironment(new Isolation);

using Partition = testutil::NftPartition;

// HTTP/1.1 on keep-alive connections. GET /ok answers at once; /slow after `slow`; /hold never;
// /stream sends a chunked head and one line, then a line whenever Push() is called.
class Server {
 public:
  explicit Server(std::chrono::milliseconds slow = 0ms) : slow_(slow) {
    std::tie(ctx_, stop_) = base::Context::WithCancel(base::Context::Background());
    listener_ = *Listener::Listen("127.0.0.1:0");
    accept_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept(ctx_);
        if (!c.ok()) return;
        std::shared_ptr<Conn> conn(std::move(*c));
        base::MutexLock l(&mu_);
        conns_.push_back(conn);
        threads_.emplace_back([this, conn] { Serve(*conn); });
      }
    });
  }
  ~Server() {
    stop_();
    listener_->Close();
    accept_.join();
    std::vector<std::thread> threads;
    {
      base::MutexLock l(&mu_);
      for (auto& c : conns_) c->Close();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  int Port() const { return listener_->Port(); }
  std::string Url(const std::string& path) const { return "http://" + listener_->Address() + path; }
  void Push() { ++pushes_; }
  // How many /hold requests arrived.
  int Holds() const { return holds_.load(); }

 private:
  void Serve(Conn& conn) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        auto n = conn.Read(ctx_, tmp, sizeof tmp);
        if (!n.ok()) return;
        buf.append(tmp, *n);
      }
      std::string path = buf.substr(4, buf.find(' ', 4) - 4);
      buf.erase(0, end + 4);
      if (path == "/hold") {
        ++holds_;
        ctx_.Wait();
        return;
      }
      if (path == "/stream") {
        if (!conn.Write(ctx_, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\na\n\r\n").ok()) return;
        for (int sent = 0;;) {
          if (!ctx_.Sleep(20ms)) return;
          for (; sent < pushes_.load(); ++sent) {
            if (!conn.Write(ctx_, "2\r\nb\n\r\n").ok()) return;
          }
        }
      }
      if (path == "/slow" && !ctx_.Sleep(slow_)) return;
      if (!conn.Write(ctx_, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok").ok()) return;
    }
  }

  const std::chrono::milliseconds slow_;
  std::unique_ptr<Listener> listener_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc stop_;
  std::thread accept_;
  std::atomic<int> pushes_{0};
  std::atomic<int> holds_{0};
  base::Mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ ABSL_GUARDED_BY(mu_);
};

std::shared_ptr<Transport> FastTransport() {
  TransportOptions o;
  o.dial = [](const base::Context& ctx, std::string_view address) { return DialTcpWith(ctx, address, kFast); };
  return *Transport::New(std::move(o));
}

absl::StatusOr<std::string> Get(const std::shared_ptr<Transport>& t, const std::string& url) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kBound);
  auto r = Client(t).DoAndRead(ctx, *Request::New("GET", url));
  if (!r.ok()) return r.status();
  return r->body;
}

bool TimedOut(const absl::Status& s) {
  return base::Message(s).find("timed out") != std::string_view::npos && s.code() != absl::StatusCode::kDeadlineExceeded;
}

// The three ways a request meets a peer gone silent: its bytes go unacknowledged (a pooled
// connection reused into the partition), it waits for a reply the peer had acknowledged asking
// for, or a stream (a watch) sits idle. Each fails by itself within seconds, and once the network
// is back the next request goes out on a new connection.
TEST(DeadPeerTest, RequestOnSilencedConnectionFailsAndNextDialsAnew) {
  if (!g_isolated) GTEST_SKIP() << "needs root and nft to drop packets in a network namespace of its own";
  enum Kind { kUnackedRequest, kAwaitedReply, kIdleStream };
  for (Kind kind : {kUnackedRequest, kAwaitedReply, kIdleStream}) {
    SCOPED_TRACE(kind);
    Server srv;
    auto transport = FastTransport();
    ASSERT_TRUE(Get(transport, srv.Url("/ok")).ok());  // one pooled connection
    absl::Status failed;
    if (kind == kUnackedRequest) {
      Partition cut(srv.Port());
      ASSERT_TRUE(cut.ok());
      failed = Get(transport, srv.Url("/ok")).status();
      EXPECT_EQ(transport->stats().reused, 1u) << "it went out on the pooled connection";
    } else {
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kBound);
      std::optional<Partition> cut;
      if (kind == kAwaitedReply) {
        std::thread asker([&] { failed = Get(transport, srv.Url("/hold")).status(); });
        // Cut once the server holds the request: nothing is outstanding but the reply.
        const bool held = testutil::WaitUntil([&] { return srv.Holds() > 0; }, 10s);
        cut.emplace(srv.Port());
        asker.join();
        ASSERT_TRUE(held && cut->ok());
      } else {
        auto resp = Client(transport).Do(ctx, *Request::New("GET", srv.Url("/stream")));
        ASSERT_TRUE(resp.ok()) << resp.status();
        auto first = (*resp)->ReadLine();
        ASSERT_TRUE(first.ok() && *first == "a");
        cut.emplace(srv.Port());
        ASSERT_TRUE(cut->ok());
        auto next = (*resp)->ReadLine();
        failed = next.ok() ? absl::OkStatus() : next.status();
      }
    }
    EXPECT_TRUE(TimedOut(failed)) << failed;
    // Healed (the partition ended with its scope): a new connection, never the dead one.
    auto dials = transport->stats().dials;
    EXPECT_EQ(Get(transport, srv.Url("/ok")).value_or("failed"), "ok");
    EXPECT_EQ(transport->stats().dials, dials + 1);
  }
}

TEST(DeadPeerTest, SlowOrQuietLivePeerIsNotCutOff) {
  if (!g_isolated) GTEST_SKIP() << "needs root and nft to drop packets in a network namespace of its own";
  // Twice the user timeout and several keep-alive periods: a live peer's kernel acknowledges the
  // request and answers the probes, however long its application takes.
  Server srv(4s);
  auto transport = FastTransport();
  EXPECT_EQ(Get(transport, srv.Url("/slow")).value_or("failed"), "ok");
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kBound);
  auto resp = Client(transport).Do(ctx, *Request::New("GET", srv.Url("/stream")));
  ASSERT_TRUE(resp.ok()) << resp.status();
  ASSERT_EQ((*resp)->ReadLine().value_or(std::nullopt), "a");
  std::this_thread::sleep_for(4s);  // a quiet watch, not a wait for another thread
  srv.Push();
  auto next = (*resp)->ReadLine();
  ASSERT_TRUE(next.ok()) << next.status();
  EXPECT_EQ(*next, "b");
}

// A request given up by its context (a renewal's own bound, a cancelled reconcile) leaves its
// connection mid-exchange: it is closed, never handed to the next request.
TEST(DeadPeerTest, AbandonedRequestsConnectionIsNeverReused) {
  Server srv;
  auto transport = FastTransport();
  ASSERT_TRUE(Get(transport, srv.Url("/ok")).ok());
  for (const char* path : {"/hold", "/stream"}) {
    SCOPED_TRACE(path);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 200ms);
    auto r = Client(transport).DoAndRead(ctx, *Request::New("GET", srv.Url(path)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), absl::StatusCode::kDeadlineExceeded) << r.status();
    EXPECT_EQ(transport->stats().idle, 0u);
    auto before = transport->stats();
    EXPECT_EQ(Get(transport, srv.Url("/ok")).value_or("failed"), "ok");
    EXPECT_EQ(transport->stats().dials, before.dials + 1);
    EXPECT_EQ(transport->stats().reused, before.reused);
  }
}

}  // namespace
}  // namespace net
