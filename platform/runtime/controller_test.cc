#include "platform/runtime/controller.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "platform/base/status.h"
#include "platform/runtime/metrics.h"
#include "platform/base/clock.h"
#include "test/util/wait.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// Answers each request by the script for its name and records the calls.
class ScriptedReconciler : public Reconciler {
 public:
  std::map<std::string, std::function<absl::StatusOr<Result>()>> script;
  std::mutex mu;
  std::map<std::string, int> calls;

  absl::StatusOr<Result> Reconcile(const base::Context&, const Request& r) override {
    std::function<absl::StatusOr<Result>()> fn;
    {
      std::lock_guard lock(mu);
      ++calls[r.name];
      auto it = script.find(r.name);
      if (it != script.end()) fn = it->second;
    }
    return fn ? fn() : Result::Done();
  }
  int Calls(const std::string& name) {
    std::lock_guard lock(mu);
    return calls[name];
  }
};

double Metric(const std::string& name, const metrics::Labels& labels) {
  return metrics::Global().Add(name, "", metrics::Family::Kind::kCounter, {}).CounterFor(labels).Value();
}

// On a fake clock the back-off and requeue schedule is exact: errors and panics retry after 5,
// 10, 20 ms...; a requeue-after comes back every 20 ms; a success is done.
TEST(ControllerTest, ResultSemantics) {
  auto rec = std::make_shared<ScriptedReconciler>();
  rec->script["fails"] = [] { return absl::StatusOr<Result>(base::Error("boom")); };
  rec->script["throws"] = []() -> absl::StatusOr<Result> { throw std::runtime_error("bad object"); };
  rec->script["later"] = [] { return Result::RequeueAfter(20ms); };
  rec->script["ok"] = [] { return Result::Done(); };
  auto channel = std::make_shared<base::Channel<GenericEvent>>();
  auto clock = std::make_shared<base::FakeClock>();
  ControllerOptions options;
  options.clock = clock;
  Controller c("results-test", rec, std::move(options));
  // One trigger becomes a request per object, as a resync does.
  c.Watch(ChannelSource(channel, EnqueueRequestsFromMapFunc([](const base::Context&, const Object&) {
                          return std::vector<Request>{{"ns", "fails"}, {"ns", "throws"}, {"ns", "later"}, {"ns", "ok"}};
                        })));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread runner([&, cx = ctx] { EXPECT_TRUE(c.Start(cx).ok()); });
  ASSERT_TRUE(channel->Send(ctx, GenericEvent{}).ok());  // blocks until the source takes it

  // Each step: move the clock, then wait until the expected calls happened and the three
  // retrying items are parked again (so the next step's delays start from a settled time).
  struct Step {
    std::chrono::milliseconds advance;
    int fails, throws, later;
  };
  const std::vector<Step> steps = {
      {0ms, 1, 1, 1},   // first pass; retries due at 5 (errors) and 20 (later)
      {5ms, 2, 2, 1},   // t=5: errors again, next at 15
      {10ms, 3, 3, 1},  // t=15: next at 35
      {5ms, 3, 3, 2},   // t=20: later again, next at 40
      {15ms, 4, 4, 2},  // t=35: next at 75
      {5ms, 4, 4, 3},   // t=40
  };
  for (const Step& step : steps) {
    clock->Advance(step.advance);
    ASSERT_TRUE(testutil::WaitUntil([&] {
      return rec->Calls("fails") == step.fails && rec->Calls("throws") == step.throws &&
             rec->Calls("later") == step.later && c.queue().Delayed() == 3;
    })) << "after +" << step.advance.count() << "ms: fails " << rec->Calls("fails") << ", throws "
        << rec->Calls("throws") << ", later " << rec->Calls("later") << ", delayed " << c.queue().Delayed();
  }
  cancel();
  runner.join();

  EXPECT_EQ(rec->Calls("ok"), 1);
  EXPECT_EQ(rec->Calls("fails"), 4);
  EXPECT_EQ(rec->Calls("throws"), 4);  // a panic is an error, not the end of the controller
  EXPECT_EQ(Metric("controller_runtime_reconcile_total", {"results-test", "success"}), 1);
  EXPECT_EQ(Metric("controller_runtime_reconcile_errors_total", {"results-test"}), 8);
  std::string text = metrics::Global().Expose();
  EXPECT_NE(text.find("controller_runtime_max_concurrent_reconciles{controller=\"results-test\"} 1"), std::string::npos);
  EXPECT_NE(text.find("workqueue_adds_total{controller=\"results-test\",name=\"results-test\"}"), std::string::npos);
}

TEST(ControllerTest, SyncTimeoutIsAnError) {
  class NeverSynced : public Source {
   public:
    absl::Status Start(const base::Context&, WorkQueue&) override { return absl::OkStatus(); }
    bool WaitForSync(const base::Context& ctx) override {
      ctx.Wait();
      return false;
    }
  };
  ControllerOptions options;
  options.cache_sync_timeout = 50ms;
  Controller c("sync-test", std::make_shared<ScriptedReconciler>(), std::move(options));
  c.Watch(std::make_unique<NeverSynced>());
  absl::Status s = c.Start(base::Context::Background());
  EXPECT_FALSE(s.ok());
  EXPECT_NE(base::Message(s).find("timed out waiting for cache to be synced"), std::string_view::npos);
}

TEST(ControllerTest, PredicatesFilterEvents) {
  std::vector<Predicate> preds = {Predicate{.create = [](const CreateEvent& e) { return (*e.object)["keep"] == true; }}};
  auto keep = std::make_shared<const nlohmann::json>(nlohmann::json{{"keep", true}});
  auto drop = std::make_shared<const nlohmann::json>(nlohmann::json{{"keep", false}});
  EXPECT_TRUE(PassesCreate(preds, {keep}));
  EXPECT_FALSE(PassesCreate(preds, {drop}));
  EXPECT_TRUE(PassesUpdate(preds, {drop, drop}));  // no update filter: passes
}

}  // namespace
}  // namespace runtime
