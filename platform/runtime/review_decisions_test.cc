#include "platform/runtime/review_decisions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/mutex.h"
#include "platform/base/status.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using Decide = Decisions<bool>;
using Outcome = Decide::Outcome;

TEST(TokenBucketTest, BurstThenTheRateOnTheClock) {
  struct Case {
    double rate;
    int burst;
    int at_once;                      // takes that succeed at once from a full bucket
    std::chrono::nanoseconds refill;  // wait for the next one once empty
  } cases[] = {
      {10, 3, 3, 100ms},
      {0.5, 1, 1, 2s},
      {1000, 50, 50, 1ms},
      {0, 5, 0, std::chrono::nanoseconds::max()},  // no rate: never pays
      {5, 0, 0, std::chrono::nanoseconds::max()},  // no burst: never pays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << " burst " << c.burst);
    base::SteadyTime now(1h);
    TokenBucket b(c.rate, c.burst, now);
    int took = 0;
    while (took < 1000 && b.TryTake(now)) ++took;
    EXPECT_EQ(took, c.at_once);
    EXPECT_EQ(b.Wait(now), c.refill);
    if (c.refill == std::chrono::nanoseconds::max()) continue;
    EXPECT_FALSE(b.TryTake(now + c.refill - 1ns));
    EXPECT_TRUE(b.TryTake(now + c.refill));
    EXPECT_FALSE(b.TryTake(now + c.refill));
    // A long quiet time fills it to the burst, not beyond.
    now += c.refill + 1h;
    took = 0;
    while (took < 1000 && b.TryTake(now)) ++took;
    EXPECT_EQ(took, c.burst);
  }
}

// Decisions of yes/no answers on a fake clock; the review is run by the test.
class DecisionsTest : public testing::Test {
 protected:
  static ReviewLimits Limits() {
    return ReviewLimits{.ttl = 10s,
                        .error_ttl = 1s,
                        .rate = 10,
                        .burst = 20,
                        .reserve_rate = 1,
                        .reserve_burst = 3,
                        .reserve_window = 1h,
                        .max_entries = 1000,
                        .max_trusted = 100};
  }
  std::unique_ptr<Decide> Make(ReviewLimits limits) {
    return std::make_unique<Decide>(limits, [](bool yes) { return yes; }, clock_);
  }
  // Asks for key; a review the budget pays for is finished at once with `answer`.
  Outcome Ask(Decide& d, const std::string& key, Decide::Result answer = false) {
    auto a = d.Ask(key, [](const Decide::Result&) {});
    if (a.outcome == Outcome::kReview) d.Finish(key, answer);
    return a.outcome;
  }
  // Asks for n distinct keys never seen before (all answered no); counts the outcomes.
  std::map<Outcome, int> Flood(Decide& d, int n) {
    std::map<Outcome, int> out;
    for (int i = 0; i < n; ++i) ++out[Ask(d, "flood-" + std::to_string(flood_++))];
    return out;
  }

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  int flood_ = 0;
};

// A flood of made-up keys gets the burst and then the rate, and nothing more; a key answered yes
// before is reviewed again from the reserve while the flood holds the bucket empty, until the
// reserve is spent too; both refill on the clock.
TEST_F(DecisionsTest, FloodIsCutAtTheBudgetAndAKnownGoodKeyIsReviewedFromTheReserve) {
  auto d = Make(Limits());
  for (const char* good : {"good-1", "good-2", "good-3", "good-4"}) ASSERT_EQ(Ask(*d, good, true), Outcome::kReview);
  clock_->Advance(11s);  // every answer has expired; the bucket is full again

  auto flood = Flood(*d, 5000);
  EXPECT_EQ(flood[Outcome::kReview], 20);
  EXPECT_EQ(flood[Outcome::kRefused], 4980);
  auto refused = d->Ask("flood-x", [](const Decide::Result&) { ADD_FAILURE() << "a refused asker is never answered"; });
  EXPECT_EQ(refused.outcome, Outcome::kRefused);
  EXPECT_EQ(refused.retry_after, 100ms);

  // The reserve pays for three re-reviews of keys answered yes; the fourth waits for it (or the
  // bucket, whichever refills first).
  EXPECT_EQ(Ask(*d, "good-1", true), Outcome::kReview);
  EXPECT_EQ(Ask(*d, "good-2", true), Outcome::kReview);
  EXPECT_EQ(Ask(*d, "good-3", true), Outcome::kReview);
  auto fourth = d->Ask("good-4", [](const Decide::Result&) {});
  EXPECT_EQ(fourth.outcome, Outcome::kRefused);
  EXPECT_EQ(fourth.retry_after, 100ms);
  EXPECT_EQ(Ask(*d, "good-1"), Outcome::kAnswered);  // the fresh answer serves from now on

  // The flood keeps the bucket empty at its rate: one review per 100 ms, and the reserve refills
  // for the known key at one a second, out of the flood's reach.
  int flood_reviews = 0;
  for (int tick = 0; tick < 10; ++tick) {
    clock_->Advance(100ms);
    flood_reviews += Flood(*d, 100)[Outcome::kReview];
  }
  EXPECT_EQ(flood_reviews, 10);
  EXPECT_EQ(Ask(*d, "good-4", true), Outcome::kReview);
}

// Answers are kept for their time: yes and no for the ttl, a failed review for the error ttl;
// a cached answer costs no budget, an expired one does.
TEST_F(DecisionsTest, AnswersAreCachedForTheirTimeWithoutBudget) {
  struct Case {
    const char* name;
    Decide::Result answer;
    std::chrono::nanoseconds kept;
  } cases[] = {
      {"yes", true, 10s},
      {"no", false, 10s},
      {"failed", base::Error("connection refused"), 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limits = Limits();
    limits.burst = 1;
    limits.reserve_burst = 0;
    auto d = Make(limits);
    ASSERT_EQ(Ask(*d, "k", c.answer), Outcome::kReview);  // the bucket's one review
    std::optional<Decide::Result> got;
    EXPECT_EQ(d->Ask("k", [&](const Decide::Result& r) { got = r; }).outcome, Outcome::kAnswered);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ok(), c.answer.ok());
    if (got->ok()) {
      EXPECT_EQ(**got, *c.answer);
    }
    clock_->Advance(c.kept - 1ns);  // the bucket has refilled by now, but the answer is kept
    EXPECT_EQ(Ask(*d, "k"), Outcome::kAnswered);
    clock_->Advance(1ns);
    EXPECT_EQ(Ask(*d, "k"), Outcome::kReview);
  }
}

// Askers of a key under review wait for that one review: they spend nothing and all get its answer.
TEST_F(DecisionsTest, AskersOfAKeyUnderReviewShareItsAnswer) {
  auto limits = Limits();
  limits.burst = 1;
  auto d = Make(limits);
  std::vector<bool> answers;
  auto record = [&](const Decide::Result& r) { answers.push_back(r.ok() && *r); };
  EXPECT_EQ(d->Ask("k", record).outcome, Outcome::kReview);
  EXPECT_EQ(d->Ask("k", record).outcome, Outcome::kJoined);
  EXPECT_EQ(d->Ask("k", record).outcome, Outcome::kJoined);
  EXPECT_EQ(d->Ask("other", record).outcome, Outcome::kRefused);  // the one review is spent
  d->Finish("k", true);
  EXPECT_EQ(answers, std::vector<bool>({true, true, true}));
}

// However many keys are tried, the cache stays within its bounds, and answers of no never push
// out an answer of yes: the scraper's key is still answered from the cache after the flood.
TEST_F(DecisionsTest, BoundsHoldAndAFloodNeverEvictsAYes) {
  auto limits = Limits();
  limits.rate = 1e6;  // the budget is not what this is about
  limits.burst = 1000000;
  limits.max_entries = 100;
  limits.max_trusted = 3;
  auto d = Make(limits);
  ASSERT_EQ(Ask(*d, "scraper", true), Outcome::kReview);
  for (int wave = 0; wave < 9; ++wave) {
    auto flood = Flood(*d, 2000);
    EXPECT_EQ(flood[Outcome::kReview], 2000);
    EXPECT_LE(d->sizes().entries, 100u + 1u);
    clock_->Advance(1s);  // inside the scraper's ttl throughout
  }
  EXPECT_EQ(Ask(*d, "scraper"), Outcome::kAnswered);
  EXPECT_EQ(d->sizes().entries, 101u);

  // Keys answered yes are bounded by themselves: the least recently confirmed goes, answer and all.
  for (const char* key : {"a", "b", "c"}) ASSERT_EQ(Ask(*d, key, true), Outcome::kReview);
  EXPECT_EQ(d->sizes().trusted, 3u);
  EXPECT_EQ(Ask(*d, "scraper"), Outcome::kReview);  // pushed out by c
  EXPECT_EQ(Ask(*d, "b"), Outcome::kAnswered);
}

// Trust comes from a yes only and goes with a no (a revoked token) or after the reserve window:
// then the key pays from the bucket like any other.
TEST_F(DecisionsTest, TrustGoesWithANoAndAfterTheWindow) {
  auto limits = Limits();
  limits.burst = 3;
  auto d = Make(limits);
  ASSERT_EQ(Ask(*d, "revoked", true), Outcome::kReview);
  ASSERT_EQ(Ask(*d, "idle", true), Outcome::kReview);
  ASSERT_EQ(Ask(*d, "never-yes", false), Outcome::kReview);
  EXPECT_EQ(d->sizes().trusted, 2u);

  clock_->Advance(11s);
  Flood(*d, 100);  // after each Advance: the bucket is empty again
  EXPECT_EQ(Ask(*d, "never-yes"), Outcome::kRefused);
  EXPECT_EQ(Ask(*d, "revoked", false), Outcome::kReview);  // from the reserve, once
  EXPECT_EQ(d->sizes().trusted, 1u);
  clock_->Advance(11s);
  Flood(*d, 100);
  EXPECT_EQ(Ask(*d, "revoked"), Outcome::kRefused);

  clock_->Advance(1h);
  Flood(*d, 100);
  EXPECT_EQ(d->sizes().trusted, 0u);
  EXPECT_EQ(Ask(*d, "idle"), Outcome::kRefused);
}

// The refusal log writes the first refusal at once and the rest as one line per interval with
// their count, the last one by the clock's timer once refusals stop; then nothing.
TEST(RefusalLogTest, OneLinePerIntervalWithTheCount) {
  auto clock = std::make_shared<base::FakeClock>();
  base::Mutex mu;
  std::vector<nlohmann::json> lines;
  logging::Logger logger(logging::NewJsonCore({.writer =
                                                   [&](std::string_view line) {
                                                     base::MutexLock lock(&mu);
                                                     lines.push_back(nlohmann::json::parse(line));
                                                   },
                                               .clock = clock,
                                               .sampling = false}));
  auto taken = [&] {
    base::MutexLock lock(&mu);
    return std::exchange(lines, {});
  };
  RefusalLog log(logger, "TokenReview", 10s, clock);

  log.Refused();
  auto first = taken();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["msg"], RefusalLog::kMessage);
  EXPECT_EQ(first[0]["review"], "TokenReview");
  EXPECT_EQ(first[0]["refused"], 1);

  for (int i = 0; i < 3000; ++i) {
    log.Refused();
    if (i % 100 == 99) clock->Advance(500ms);  // 15 s of refusals
  }
  auto during = taken();
  ASSERT_EQ(during.size(), 1u);  // at 10 s, by the timer
  EXPECT_EQ(during[0]["refused"], 2000);
  EXPECT_DOUBLE_EQ(during[0]["overSeconds"].get<double>(), 10.0);

  clock->Advance(5s);  // the last 1,000, by the timer at 20 s
  auto last = taken();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["refused"], 1000);

  clock->Advance(1h);
  EXPECT_TRUE(taken().empty());
  log.Refused();  // after a quiet spell: at once again
  EXPECT_EQ(taken().size(), 1u);
}

}  // namespace
}  // namespace runtime
