// Floods a running manager's metrics endpoint with made-up bearer tokens while a scraper with a
// valid token scrapes it, and prints what that cost the API server behind it (TokenReviews and
// SubjectAccessReviews a second, from attach-sim's request counts) and what the scraper got.
//
//   metrics_flood --kubeconfig SUPERVISOR_KUBECONFIG --token-file FILE [--port 8443]
//                 [--seconds 20] [--connections 16] [--scrape-every-ms 1000]
//
// Each flooding connection is one kept-alive TLS connection sending GET /metrics with a new
// random token per request; the scraper uses a connection of its own. Traffic goes to 127.0.0.1
// only. bench/metrics_flood.sh sets up the world and the manager around it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/net/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// attach-sim's counts of the supervisor's requests, by "<verb> <plural>".
std::map<std::string, double> SupervisorCounts(const std::string& kubeconfig) {
  std::map<std::string, double> out;
  std::string text;
  std::string cmd = "kubectl --kubeconfig " + kubeconfig + " get --raw /sim/v1/requests 2>/dev/null";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
    pclose(p);
  }
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("supervisor")) return out;
  const nlohmann::json by = j["supervisor"].value("byResource", nlohmann::json::object());
  for (const auto& [k, v] : by.items()) {
    if (v.is_number()) out[k] = v.get<double>();
  }
  return out;
}

class Connection {
 public:
  explicit Connection(uint16_t port) : url_("https://127.0.0.1:" + std::to_string(port) + "/metrics") {
    net::TransportOptions to;
    to.tls.insecure_skip_verify = true;  // the manager's self-signed certificate
    to.max_idle_per_host = 1;
    client_ = std::make_unique<net::Client>(*net::Transport::New(to));
  }
  // The status code, or 0 when no reply came.
  int Get(const std::string& token) {
    auto req = net::Request::New("GET", url_);
    if (!req.ok()) return 0;
    req->header.Set("Authorization", "Bearer " + token);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
    auto res = client_->DoAndRead(ctx, std::move(*req));
    cancel();
    return res.ok() ? res->status_code : 0;
  }

 private:
  std::string url_;
  std::unique_ptr<net::Client> client_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string kubeconfig, token_file;
  int port = 8443, seconds = 20, connections = 16, scrape_every_ms = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--kubeconfig") kubeconfig = v;
    else if (a == "--token-file") token_file = v;
    else if (a == "--port") port = std::atoi(v.c_str());
    else if (a == "--seconds") seconds = std::atoi(v.c_str());
    else if (a == "--connections") connections = std::atoi(v.c_str());
    else if (a == "--scrape-every-ms") scrape_every_ms = std::atoi(v.c_str());
  }
  std::ifstream in(token_file);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string token = Trim(ss.str());
  if (kubeconfig.empty() || token.empty() || seconds <= 0 || connections <= 0) {
    std::fprintf(stderr, "usage: metrics_flood --kubeconfig FILE --token-file FILE [--port P] [--seconds S] "
                         "[--connections N] [--scrape-every-ms MS]\n");
    return 2;
  }

  // The scraper is known before the flood starts, as a running Prometheus would be.
  Connection scraper(static_cast<uint16_t>(port));
  int warm = scraper.Get(token);
  if (warm != 200) {
    std::fprintf(stderr, "the scraper's first scrape answered %d, not 200\n", warm);
    return 1;
  }
  auto before = SupervisorCounts(kubeconfig);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);

  std::mutex mu;
  std::map<int, long> flood_codes;
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      Connection conn(static_cast<uint16_t>(port));
      std::mt19937_64 rng(std::random_device{}() ^ static_cast<uint64_t>(c));
      std::map<int, long> codes;
      char buf[17];
      while (Clock::now() < end) {
        std::string t;
        for (int i = 0; i < 3; ++i) {
          std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(rng()));
          t += buf;
        }
        ++codes[conn.Get(t)];
      }
      std::lock_guard<std::mutex> lock(mu);
      for (auto [code, n] : codes) flood_codes[code] += n;
    });
  }
  std::map<int, long> scrape_codes;
  std::vector<double> scrape_ms;
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    int code = scraper.Get(token);
    ++scrape_codes[code];
    scrape_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_until(std::min(end, t0 + std::chrono::milliseconds(scrape_every_ms)));
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  auto after = SupervisorCounts(kubeconfig);

  long flood_total = 0;
  std::string flood_line;
  for (auto [code, n] : flood_codes) {
    flood_total += n;
    flood_line += " " + (code == 0 ? std::string("no-reply") : std::to_string(code)) + " x " + std::to_string(n);
  }
  std::printf("flood: %d connections, %.1f s, %ld requests (%.0f/s):%s\n", connections, elapsed, flood_total,
              flood_total / elapsed, flood_line.c_str());
  for (const char* what : {"create tokenreviews", "create subjectaccessreviews"}) {
    double n = after[what] - before[what];
    std::printf("supervisor: %s %.0f (%.1f/s)\n", what, n, n / elapsed);
  }
  std::sort(scrape_ms.begin(), scrape_ms.end());
  long scrapes = 0;
  std::string scrape_line;
  for (auto [code, n] : scrape_codes) {
    scrapes += n;
    scrape_line += " " + (code == 0 ? std::string("no-reply") : std::to_string(code)) + " x " + std::to_string(n);
  }
  std::printf("scraper: %ld scrapes, one per %d ms:%s; p50 %.1f ms, max %.1f ms\n", scrapes, scrape_every_ms,
              scrape_line.c_str(), scrape_ms.empty() ? 0 : scrape_ms[scrape_ms.size() / 2],
              scrape_ms.empty() ? 0 : scrape_ms.back());
  return 0;
}
