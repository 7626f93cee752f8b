// Figures for the metrics endpoint while many connections hold its port without a request: the
// server's resident memory and descriptors while they are held, and the time of a scrape (new
// TLS connection, cached decision) meanwhile. Prints one line per case.
//
//   metrics_conn_bench [--scrapes K]
//
// Each case runs the metrics server, with the API server emulator behind it for the reviews, in a
// child process of its own (this binary run with --serve), so that its memory is measured alone;
// the held connections and the scraper are in this process, on 127.0.0.1. "bounded" is the
// server as configured in production; "unbounded" lifts the connection cap and sets every
// deadline to 120 s, as the server behaved before they existed (connections still hold no TLS
// state until their first byte).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "platform/kube/config.h"
#include "platform/net/http_client.h"
#include "platform/runtime/metrics_server.h"
#include "sim/world.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- the server side (child) ----------------------------------------------------------------

int Serve(bool unbounded) {
  auto world = sim::World::Start(sim::WorldOptions{});
  if (!world.ok()) return 2;
  auto& sup = (*world)->Supervisor();
  std::string token = sup.AddUser("prometheus", {"monitoring"});
  sup.Allow("monitoring", "get", "/metrics");
  auto cfg = kube::RestConfigFromKubeconfigBytes((*world)->SupervisorKubeconfig());
  if (!cfg.ok()) return 2;
  auto client = kube::Client::New(*cfg);
  if (!client.ok()) return 2;
  runtime::MetricsServerOptions o;
  o.bind_address = "127.0.0.1:0";
  o.cert_dir = "/nonexistent";
  if (unbounded) {
    o.max_connections = 0;
    o.handshake_timeout = o.request_timeout = o.idle_timeout = 120s;
  }
  runtime::MetricsServer server(o, *client, runtime::metrics::Global(), logging::Logger());
  if (!server.Start().ok()) return 2;
  std::cout << server.Port() << " " << token << std::endl;
  char c;
  while (read(0, &c, 1) > 0) {
  }
  server.Stop();
  return 0;
}

// ---- the measuring side ----------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int to_child = -1;
  uint16_t port = 0;
  std::string token;

  // Ends the child by closing its standard input, then (only if it does not exit) by its id.
  ~Child() {
    if (pid <= 0) return;
    close(to_child);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(50ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

std::unique_ptr<Child> StartServer(bool unbounded) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return nullptr;
  auto c = std::make_unique<Child>();
  c->pid = fork();
  if (c->pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl("/proc/self/exe", "metrics_conn_bench", "--serve", unbounded ? "unbounded" : "bounded", nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  c->to_child = in[1];
  std::string line;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  close(out[0]);
  size_t space = line.find(' ');
  if (space == std::string::npos) return nullptr;
  c->port = static_cast<uint16_t>(std::stoi(line.substr(0, space)));
  c->token = line.substr(space + 1);
  return c;
}

long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

long Descriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// One scrape over a new TLS connection; seconds, or -1 when it did not answer 200.
double Scrape(uint16_t port, const std::string& token) {
  auto start = Clock::now();
  net::TransportOptions to;
  to.tls.insecure_skip_verify = true;
  auto transport = net::Transport::New(to);
  if (!transport.ok()) return -1;
  net::Client http(*transport);
  auto req = net::Request::New("GET", "https://127.0.0.1:" + std::to_string(port) + "/metrics");
  req->header.Set("Authorization", "Bearer " + token);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
  auto resp = http.DoAndRead(ctx, *req);
  if (!resp.ok() || resp->status_code != 200) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Connections that hold the port: silent ones, or ones that finish a TLS handshake and say
// nothing more.
class Held {
 public:
  Held(uint16_t port, int n, bool tls) : tls_ctx_(asio::ssl::context::tls_client) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    for (int i = 0; i < n; ++i) {
      if (tls) {
        auto s = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(ioc_, tls_ctx_);
        boost::system::error_code ec;
        s->lowest_layer().connect(ep, ec);
        if (!ec) s->handshake(asio::ssl::stream_base::client, ec);
        failed_ += ec ? 1 : 0;
        tls_.push_back(std::move(s));
      } else {
        auto s = std::make_unique<asio::ip::tcp::socket>(ioc_);
        boost::system::error_code ec;
        s->connect(ep, ec);
        failed_ += ec ? 1 : 0;
        plain_.push_back(std::move(s));
      }
    }
  }
  int failed() const { return failed_; }

 private:
  asio::io_context ioc_;
  asio::ssl::context tls_ctx_;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> plain_;
  std::vector<std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>>> tls_;
  int failed_ = 0;
};

void RunCase(int n, bool tls, bool unbounded, int scrapes) {
  auto server = StartServer(unbounded);
  if (!server) {
    std::printf("cannot start the server\n");
    return;
  }
  if (Scrape(server->port, server->token) < 0) std::printf("warm-up scrape failed\n");
  long rss0 = StatusKb(server->pid, "VmRSS");
  long fds0 = Descriptors(server->pid);
  std::vector<double> times;
  long rss_held = 0, fds_held = 0;
  int failed_scrapes = 0, failed_connects = 0;
  {
    auto start = Clock::now();
    Held held(server->port, n, tls);
    double open_s = std::chrono::duration<double>(Clock::now() - start).count();
    failed_connects = held.failed();
    std::this_thread::sleep_for(300ms);  // let the server take them all
    rss_held = StatusKb(server->pid, "VmRSS");
    fds_held = Descriptors(server->pid);
    for (int i = 0; i < scrapes; ++i) {
      double t = Scrape(server->port, server->token);
      if (t < 0) {
        ++failed_scrapes;
      } else {
        times.push_back(t);
      }
    }
    std::sort(times.begin(), times.end());
    long rss_scraped = StatusKb(server->pid, "VmRSS");
    std::printf(
        "%-9s %5d %-6s | opened in %5.2f s (%d refused) | server RSS %6.1f -> %6.1f MiB (+%5.1f), fds %4ld -> %4ld | "
        "scrape p50 %6.1f ms, max %6.1f ms, %d failed, RSS then %6.1f MiB",
        unbounded ? "unbounded" : "bounded", n, tls ? "tls" : "silent", open_s, failed_connects, rss0 / 1024.0,
        rss_held / 1024.0, (rss_held - rss0) / 1024.0, fds0, fds_held, times.empty() ? 0 : times[times.size() / 2] * 1e3,
        times.empty() ? 0 : times.back() * 1e3, failed_scrapes, rss_scraped / 1024.0);
  }
  std::this_thread::sleep_for(1s);  // the server sees them close
  std::printf(" | after release RSS %6.1f MiB, peak %6.1f MiB, fds %ld\n", StatusKb(server->pid, "VmRSS") / 1024.0,
              StatusKb(server->pid, "VmHWM") / 1024.0, Descriptors(server->pid));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--serve") return Serve(std::string(argv[2]) == "unbounded");
  int scrapes = 20;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--scrapes") scrapes = std::atoi(argv[i + 1]);
  }
  rlimit fds{};
  getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur = std::min<rlim_t>(fds.rlim_max, 16384);
  setrlimit(RLIMIT_NOFILE, &fds);
  signal(SIGPIPE, SIG_IGN);
  std::string only = std::getenv("CASES") ? std::getenv("CASES") : "";
  for (bool unbounded : {false, true}) {
    for (auto [n, tls] : {std::pair{2000, false}, std::pair{6000, false}, std::pair{2000, true}}) {
      std::string name = std::string(unbounded ? "unbounded" : "bounded") + "-" + std::to_string(n) + (tls ? "-tls" : "");
      if (only.empty() || only.find(name) != std::string::npos) RunCase(n, tls, unbounded, scrapes);
    }
  }
  return 0;
}
