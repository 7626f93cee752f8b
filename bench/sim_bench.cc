// Figures for the API server emulator: memory and time to hold many objects and clusters, list
// throughput, watch fan-out and keep-alive GET rate. Prints one line per figure.
//
//   sim_bench [--quick]
//
// Clients are plain Boost.Beast HTTPS clients over kept-alive connections, in this process,
// on 127.0.0.1.
#include <utility>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "sim/world.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Converts through floating seconds, so a sub-second interval keeps its fraction and can be a
// divisor in the rates below.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads the process's current resident memory from Linux procfs. The figures printed from it are
// differences between two calls, so they cover whatever the whole process gained in between,
// clients included. Without a VmRSS line the result is 0.
long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is six characters long; atol skips the padding after it and stops at the unit, so
    // "VmRSS:   20480 kB" gives 20480.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// One kept-alive HTTPS connection.
class Conn {
 public:
  // Connects and completes the TLS handshake before returning, so a caller that starts its clock
  // after construction measures requests alone. All calls block, and nothing here locks, so each
  // benchmark thread builds its own connection.
  Conn(const std::string& ca_pem, uint16_t port, std::string token)
      : ctx_(ssl::context::tls_client), stream_(ioc_, ctx_), token_(std::move(token)) {
    // The emulator's own CA has to be in the context before the handshake: with verify_peer, a
    // chain that does not lead to it fails.
    ctx_.add_certificate_authority(asio::buffer(ca_pem));
    ctx_.set_verify_mode(ssl::verify_peer);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    beast::get_lowest_layer(stream_).connect(ep);
    // Requests are small and each waits for its reply, so they are sent at once rather than held
    // back to be merged with later writes.
    beast::get_lowest_layer(stream_).socket().set_option(asio::ip::tcp::no_delay(true));
    stream_.handshake(ssl::stream_base::client);
  }

  // Returns the body size.
  size_t Get(const std::string& target) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + token_);
    http::write(stream_, req);
    http::response_parser<http::string_body> parser;
    // Beast's default limit for a response body is 8 MB, which a list of 10,000 Secrets of 5 KB
    // (over 50 MB) would exceed; this allows 2 GiB.
    parser.body_limit(1ull << 31);
    // The buffer is a member because a read may take in bytes beyond the current message; they
    // must be kept for the next read on this connection.
    http::read(stream_, buf_, parser);
    if (parser.get().result_int() != 200) {
      std::fprintf(stderr, "GET %s: %d\n", target.c_str(), parser.get().result_int());
      std::exit(1);
    }
    return parser.get().body().size();
  }

  // Reads a chunked watch, counting newline-terminated events, until `want` have arrived.
  void Watch(const std::string& target, long want, std::atomic<long>* counter, std::atomic<bool>* started) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + token_);
    http::write(stream_, req);
    http::response_parser<http::empty_body> parser;
    // A watch is one response that grows with every event, so no total size can be set for it.
    parser.body_limit(boost::none);
    long seen = 0;
    auto on_body = [&](std::uint64_t, beast::string_view body, beast::error_code&) {
      for (char c : body) {
        if (c == '\n') ++seen;
      }
      return body.size();
    };
    // The parser keeps a reference to the callback, so on_body has to be a named object that
    // outlives the reads. It only counts newlines, and returning the full size tells the parser
    // that the data is consumed.
    parser.on_chunk_body(on_body);
    http::read_header(stream_, buf_, parser);
    // The header has arrived, so the server has answered the watch; the main thread waits for this
    // before making changes.
    started->store(true);
    while (seen < want && !parser.is_done()) {
      http::read_some(stream_, buf_, parser);
    }
    // Added once at the end, so the shared counter is complete only after the watcher threads are
    // joined. One chunk can hold several events, so seen may pass want.
    counter->fetch_add(seen);
  }

 private:
  asio::io_context ioc_;
  ssl::context ctx_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  beast::flat_buffer buf_;
  std::string token_;
};

uint16_t PortOf(const sim::World& w) { return static_cast<uint16_t>(std::stoi(w.BaseUrl().substr(w.BaseUrl().rfind(':') + 1))); }

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const int kSecrets = quick ? 1000 : 10000;
  const int kClusters = quick ? 100 : 1000;
  const int kWorkloads = quick ? 100 : 1000;

  long rss0 = RssKb();
  auto t0 = Clock::now();
  auto world_or = sim::World::Start(sim::WorldOptions{"", kWorkloads, "v1beta2", 10000});
  if (!world_or.ok()) {
    std::fprintf(stderr, "start: %s\n", std::string(world_or.status().message()).c_str());
    return 1;
  }
  auto& world = **world_or;
  std::printf("start with %d workload clusters: %.2f s, RSS +%.1f MB\n", kWorkloads, Seconds(Clock::now() - t0),
              (RssKb() - rss0) / 1024.0);
  sim::ApiServerCluster& sup = world.Supervisor();
  std::string token = sup.AddUser("bench", {"system:masters"});
  uint16_t port = PortOf(world);
  const std::string ca = world.CA().cert_pem;

  // Hold 10,000 Secrets of 5 KB.
  std::string payload(5 * 1024 * 3 / 4, 'x');  // 5 KB once base64-encoded
  long rss1 = RssKb();
  t0 = Clock::now();
  for (int i = 0; i < kSecrets; ++i) {
    json s = {{"apiVersion", "v1"}, {"kind", "Secret"},
              {"metadata", {{"name", "secret-" + std::to_string(i)}, {"namespace", "default"}, {"labels", {{"bench", "yes"}}}}},
              {"stringData", {{"blob", payload}}}};
    if (!sup.Create(s).ok()) return 1;
  }
  double secret_time = Seconds(Clock::now() - t0);
  std::printf("create %d Secrets of 5 KB: %.2f s (%.0f/s), RSS +%.1f MB\n", kSecrets, secret_time, kSecrets / secret_time,
              (RssKb() - rss1) / 1024.0);

  long rss2 = RssKb();
  t0 = Clock::now();
  for (int i = 0; i < kClusters; ++i) {
    json c = {{"apiVersion", "cluster.x-k8s.io/v1beta2"}, {"kind", "Cluster"},
              {"metadata", {{"name", "cluster-" + std::to_string(i)}, {"namespace", "default"},
                            {"labels", {{"cluster.x-k8s.io/cluster-name", "cluster-" + std::to_string(i)}}}}},
              {"spec", {{"controlPlaneEndpoint", {{"host", "10.0.0.1"}, {"port", 6443}}}, {"topology", {{"version", "v1.31.0"}}}}}};
    if (!sup.Create(c).ok()) return 1;
  }
  double cluster_time = Seconds(Clock::now() - t0);
  std::printf("create %d Clusters: %.2f s, RSS +%.1f MB\n", kClusters, cluster_time, (RssKb() - rss2) / 1024.0);

  // List throughput: every Secret in one reply, over one kept-alive connection.
  {
    Conn conn(ca, port, token);
    size_t bytes = 0;
    const int rounds = quick ? 3 : 5;
    // Started after the connection is up, so the handshake is not part of the list time.
    t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) bytes += conn.Get("/api/v1/namespaces/default/secrets");
    double s = Seconds(Clock::now() - t0);
    std::printf("list %d Secrets: %.1f MB per list, %.1f ms per list, %.0f MB/s\n", kSecrets, bytes / rounds / 1e6,
                s / rounds * 1e3, bytes / 1e6 / s);
  }

  // Watch fan-out: 10 watchers of ConfigMaps, N updates.
  {
    const int watchers = 10;
    const long events = quick ? 1000 : 5000;
    std::atomic<long> received{0};
    std::vector<std::unique_ptr<std::atomic<bool>>> started;
    std::vector<std::thread> threads;
    for (int i = 0; i < watchers; ++i) {
      started.push_back(std::make_unique<std::atomic<bool>>(false));
      threads.emplace_back([&, i] {
        Conn conn(ca, port, token);
        // The version is read before this watcher reports itself started, and the first ConfigMap
        // is created after that, so the create falls after the version the watch begins from.
        conn.Watch("/api/v1/namespaces/default/configmaps?watch=1&resourceVersion=" + std::to_string(sup.ResourceVersion()),
                   events, &received, started[i].get());
      });
    }
    // The clock starts once every watcher has its response header and the server counts at least
    // ten watches, which keeps connection setup out of the fan-out time.
    for (auto& s : started) {
      while (!s->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (sup.WatchCount() < static_cast<size_t>(watchers)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t0 = Clock::now();
    json cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "fanout"}, {"namespace", "default"}}},
               {"data", {{"n", "0"}}}};
    auto cur = sup.Create(cm);
    // Starts at 1 because the create is already one event: 1 create and 4999 updates make the 5000
    // each watcher waits for. Fewer would leave the watchers blocked and the join below waiting.
    for (long i = 1; i < events; ++i) {
      // Each update is built from the object the previous call returned, so it carries that
      // object's metadata, with a new value to make it a real change.
      json next = *cur;
      next["data"]["n"] = std::to_string(i);
      cur = sup.Update(next);
      if (!cur.ok()) return 1;
    }
    for (auto& t : threads) t.join();
    double s = Seconds(Clock::now() - t0);
    std::printf("watch fan-out: %ld events to %d watchers in %.2f s: %.0f events/s delivered\n", events, watchers, s,
                received.load() / s);
  }

  // Simple GETs over keep-alive: one connection, then four in parallel.
  for (int conns : {1, 4}) {
    const int per = quick ? 2000 : 10000;
    std::vector<std::thread> threads;
    // Here the clock starts before the threads do, so connecting and the handshake are included,
    // spread over 10000 requests a connection (2000 with --quick).
    t0 = Clock::now();
    for (int c = 0; c < conns; ++c) {
      threads.emplace_back([&] {
        Conn conn(ca, port, token);
        // Reads the ConfigMap left by the fan-out step, so that block has to run first; a status
        // other than 200 ends the process.
        for (int i = 0; i < per; ++i) conn.Get("/api/v1/namespaces/default/configmaps/fanout");
      });
    }
    for (auto& t : threads) t.join();
    double s = Seconds(Clock::now() - t0);
    std::printf("GET one ConfigMap over %d kept-alive connection(s): %.0f requests/s\n", conns, conns * per / s);
  }
  std::printf("final RSS: %.1f MB\n", RssKb() / 1024.0);
  world.Stop();
  return 0;
}
