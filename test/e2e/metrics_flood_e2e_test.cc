// The metrics endpoint of the real manager under a flood of made-up bearer tokens, against
// attach-sim's supervisor (RBAC): the supervisor receives no more TokenReviews than the review
// budget pays for, the flood is answered 401 (reviewed) or 429 (over the budget, with
// Retry-After), a scraper with a valid token gets 200 on every scrape, including when its cached
// answer runs out in the middle of the flood, and the manager logs the refusals sampled, with
// their count and without a token or a digest.
#include <mutex>
#include <numeric>
#include <random>

#include <fmt/format.h>

#include "platform/net/encoding.h"
#include "platform/runtime/metrics_server.h"
#include "test/e2e/world.h"

namespace e2e {
namespace {

constexpr char kRefusalLine[] = "Refusing metrics requests over the review budget";

// One kept-alive TLS connection to the manager's metrics endpoint on the loopback address.
class MetricsConnection {
 public:
  MetricsConnection() {
    net::TransportOptions to;
    to.tls.insecure_skip_verify = true;  // the manager's self-signed certificate
    to.max_idle_per_host = 1;
    client_ = std::make_unique<net::Client>(*net::Transport::New(to));
  }
  struct Reply {
    int code = 0;  // 0: no reply
    std::string retryAfter;
  };
  Reply Get(const std::string& token) {
    auto req = net::Request::New("GET", "https://127.0.0.1:8443/metrics");
    if (!req.ok()) return {};
    req->header.Set("Authorization", "Bearer " + token);
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
    auto res = client_->DoAndRead(ctx, std::move(*req));
    cancel();
    if (!res.ok()) return {};
    return {res->status_code, res->header.Get("Retry-After")};
  }

 private:
  std::unique_ptr<net::Client> client_;
};

TEST(MetricsFloodE2ETest, MadeUpTokensAreCutAtTheBudgetWhileAValidScraperKeepsGetting200) {
  const runtime::MetricsServerOptions options;  // the manager's metrics server runs with the defaults
  World w("metrics-flood");
  w.Start({.workloadClusters = 0, .authorization = "rbac"});
  w.Create({{"apiVersion", "v1"},
            {"kind", "ServiceAccount"},
            {"metadata", {{"name", "metrics-reader"}, {"namespace", World::kPodNamespace}}}});
  w.Create({{"apiVersion", "rbac.authorization.k8s.io/v1"},
            {"kind", "ClusterRole"},
            {"metadata", {{"name", "metrics-reader"}}},
            {"rules", {{{"nonResourceURLs", {"/metrics"}}, {"verbs", {"get"}}}}}});
  w.Create({{"apiVersion", "rbac.authorization.k8s.io/v1"},
            {"kind", "ClusterRoleBinding"},
            {"metadata", {{"name", "metrics-reader"}}},
            {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "ClusterRole"}, {"name", "metrics-reader"}}},
            {"subjects", {{{"kind", "ServiceAccount"}, {"name", "metrics-reader"}, {"namespace", World::kPodNamespace}}}}});
  const std::string token = World::Run(std::string(ATTACH_SIM_BIN) + " token --dir " + w.dir().string() +
                                       " --service-account " + World::kPodNamespace + "/metrics-reader");
  ASSERT_FALSE(token.empty());
  w.StartManager("1");

  // The scraper's first answer: cached from here for auth_cache_ttl.
  MetricsConnection scraper;
  ASSERT_TRUE(w.WaitFor([&] { return scraper.Get(token).code == 200; }, 20s)) << w.ManagerLogs();
  const auto primed = std::chrono::steady_clock::now();
  auto reviews = [&](const std::string& what) {
    json counts = json::parse(World::Run("kubectl --kubeconfig " + (w.dir() / "supervisor.kubeconfig").string() +
                                         " get --raw /sim/v1/requests"),
                              nullptr, false);
    EXPECT_TRUE(counts.is_object()) << "no request counts from the supervisor";
    if (!counts.is_object()) return 0.0;
    return counts["supervisor"]["byResource"].value(what, 0.0);
  };

  // The flood starts a few seconds before that answer expires and lasts until a few seconds
  // after, so the scraper is reviewed again while the flood holds the budget empty.
  std::this_thread::sleep_until(primed + options.auth_cache_ttl - 4s);
  const double tokenReviewsBefore = reviews("create tokenreviews");
  const double accessReviewsBefore = reviews("create subjectaccessreviews");
  const auto floodStart = std::chrono::steady_clock::now();
  const auto floodEnd = std::max(floodStart + 7s, primed + options.auth_cache_ttl + 3s);

  std::mutex mu;
  std::map<int, long> floodCodes;
  long withoutRetryAfter = 0;
  std::vector<std::string> floodTokens;  // a sample, to look for in the log
  std::vector<std::thread> flooders;
  for (int c = 0; c < 4; ++c) {
    flooders.emplace_back([&, c] {
      MetricsConnection conn;
      std::mt19937_64 rng(std::random_device{}() + c);
      std::map<int, long> codes;
      long missing = 0;
      std::vector<std::string> sample;
      for (long n = 0; n < 200'000 && std::chrono::steady_clock::now() < floodEnd; ++n) {
        std::string t = fmt::format("{:016x}{:016x}{:016x}", rng(), rng(), rng());
        auto reply = conn.Get(t);
        ++codes[reply.code];
        if (reply.code == 429 && std::atoi(reply.retryAfter.c_str()) < 1) ++missing;
        if (sample.size() < 5) sample.push_back(t);
      }
      std::lock_guard<std::mutex> lock(mu);
      for (auto [code, count] : codes) floodCodes[code] += count;
      withoutRetryAfter += missing;
      floodTokens.insert(floodTokens.end(), sample.begin(), sample.end());
    });
  }
  std::map<int, int> scrapeCodes;
  int scrapes = 0;
  while (std::chrono::steady_clock::now() < floodEnd && scrapes < 200) {
    ++scrapeCodes[scraper.Get(token).code];
    ++scrapes;
    std::this_thread::sleep_for(250ms);
  }
  for (auto& t : flooders) t.join();
  const double floodSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
  const double tokenReviews = reviews("create tokenreviews") - tokenReviewsBefore;
  const double accessReviews = reviews("create subjectaccessreviews") - accessReviewsBefore;

  EXPECT_EQ(scrapeCodes, (std::map<int, int>{{200, scrapes}})) << "the valid scraper was refused during the flood";
  long refused = floodCodes[429];
  EXPECT_GT(refused, 0) << "the flood never went over the budget";
  EXPECT_GT(floodCodes[401], 0) << "the budget reviewed none of the flood";
  EXPECT_EQ(floodCodes[401] + refused, std::accumulate(floodCodes.begin(), floodCodes.end(), 0L,
                                                       [](long sum, const auto& kv) { return sum + kv.second; }))
      << "flood answers other than 401 and 429 (0: no reply)";
  EXPECT_EQ(withoutRetryAfter, 0) << "429s without a Retry-After of at least a second";

  // What the budget can pay in that time (the bucket full at the start, the reserve too), with a
  // second of slack; the scraper's access question is asked again once per answer's lifetime.
  const double slack = floodSeconds + 1;
  const double budget = options.review_burst + options.reserve_burst +
                        (options.review_rate + options.reserve_rate) * slack;
  EXPECT_LE(tokenReviews, budget) << "TokenReviews during " << floodSeconds << " s of flood";
  EXPECT_LE(accessReviews, slack / options.auth_cache_ttl.count() + 1);

  // Every refusal is counted in the sampled lines once the last one is written (the interval's
  // timer), and no line carries a token or its digest.
  auto refusalsLogged = [&] {
    long sum = 0;
    for (const auto& line : w.Lines(kRefusalLine)) {
      EXPECT_EQ(line.value("review", ""), "TokenReview");
      sum += line.value("refused", 0L);
    }
    return sum;
  };
  EXPECT_TRUE(w.WaitFor([&] { return refusalsLogged() == refused; }, options.refusal_log_interval + 10s))
      << refusalsLogged() << " refusals logged, " << refused << " answered 429";
  const auto lines = w.Lines(kRefusalLine);
  EXPECT_LE(static_cast<double>(lines.size()), floodSeconds / options.refusal_log_interval.count() + 2);
  std::string logs = w.ManagerLogs();
  floodTokens.push_back(token);
  for (const auto& t : floodTokens) {
    EXPECT_EQ(logs.find(t), std::string::npos) << "a bearer token in the manager's log";
    EXPECT_EQ(logs.find(net::Sha256Hex(t)), std::string::npos) << "a token's digest in the manager's log";
  }
  std::printf("flood: %.1f s, %ld answered 401, %ld answered 429; %.0f TokenReviews (budget %.0f); scraper %d of %d "
              "200; %zu refusal lines\n",
              floodSeconds, floodCodes[401], refused, tokenReviews, budget, scrapeCodes[200], scrapes, lines.size());
}

}  // namespace
}  // namespace e2e
