#include "platform/runtime/informer.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/status.h"
#include "test/util/wait.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

json Obj(const std::string& name, const std::string& rv, json extra = json::object()) {
  json o = {{"metadata", {{"namespace", "ns"}, {"name", name}, {"resourceVersion", rv}}}};
  o.merge_patch(extra);
  return o;
}

WatchEvent Ev(WatchEvent::Type t, json o) { return WatchEvent{t, std::move(o)}; }

// A scripted API server for one kind. Each watch plays its script; `hang` at the end blocks
// until the watch's context ends (a silent server). Once scripts run out, lists repeat the
// last answer and watches block.
class ScriptedListerWatcher : public ListerWatcher {
 public:
  struct Script {
    absl::Status open_error;
    std::vector<absl::StatusOr<std::optional<WatchEvent>>> steps;
    bool hang = false;
  };

  std::deque<absl::StatusOr<ListResult>> lists;
  std::deque<Script> watches;
  std::atomic<int> list_calls{0};
  std::atomic<int> watch_calls{0};
  std::vector<std::string> watch_rvs;
  std::mutex mu;

  absl::StatusOr<ListResult> List(const base::Context&, const std::function<void(json&)>& each,
                                  const std::function<void()>&) override {
    std::lock_guard lock(mu);
    ++list_calls;
    absl::StatusOr<ListResult> r = lists.front();
    if (lists.size() > 1) lists.pop_front();
    if (r.ok()) {
      for (auto& item : r->items) each(item);
      r->items.clear();
    }
    return r;
  }

  class Stream : public WatchStream {
   public:
    explicit Stream(Script s) : script_(std::move(s)) {}
    absl::StatusOr<std::optional<WatchEvent>> Next(const base::Context& ctx) override {
      if (i_ < script_.steps.size()) return script_.steps[i_++];
      if (script_.hang) {
        ctx.Wait();
        return ctx.Err();
      }
      return std::optional<WatchEvent>();  // the server ended the watch
    }

   private:
    Script script_;
    size_t i_ = 0;
  };

  absl::StatusOr<std::unique_ptr<WatchStream>> Watch(const base::Context& ctx, const std::string& rv,
                                                    std::chrono::seconds) override {
    Script s;
    {
      std::lock_guard lock(mu);
      ++watch_calls;
      watch_rvs.push_back(rv);
      if (watches.empty()) {
        s.hang = true;
      } else {
        s = watches.front();
        watches.pop_front();
      }
    }
    if (!s.open_error.ok()) return s.open_error;
    return std::unique_ptr<WatchStream>(new Stream(std::move(s)));
  }
};

struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  InformerHandler Handler() {
    return InformerHandler{
        [this](const CreateEvent& e) { Add("add " + RequestFor(*e.object).name); },
        [this](const UpdateEvent& e) {
          Add("update " + RequestFor(*e.new_object).name + " " + e.new_object->at("metadata").value("resourceVersion", ""));
        },
        [this](const DeleteEvent& e) {
          Add(std::string(e.state_unknown ? "relist-delete " : "delete ") + RequestFor(*e.object).name);
        },
    };
  }
  void Add(std::string s) {
    std::lock_guard lock(mu);
    events.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return events;
  }
  bool WaitFor(size_t n) {
    return testutil::WaitUntil([&] { return Get().size() >= n; });
  }
};

InformerOptions FastOptions() {
  InformerOptions o;
  o.kind_name = "Thing";
  o.initial_backoff = 1ms;
  o.max_backoff = 5ms;
  o.min_watch_timeout = 1s;
  o.max_watch_timeout = 1s;
  o.silent_watch_margin = 0s;
  return o;
}

TEST(InformerTest, ListWatchTransformAndRelistOnGone) {
  auto lw = std::make_unique<ScriptedListerWatcher>();
  auto* fake = lw.get();
  fake->lists.push_back(ListResult{{Obj("a", "1", {{"metadata", {{"managedFields", {1}}}}}), Obj("b", "2"),
                                    json{{"metadata", {{"namespace", "ns"}}}} /* no name: skipped */},
                                   "2"});
  // After the 410: b is gone, a changed, c is new.
  fake->lists.push_back(ListResult{{Obj("a", "9"), Obj("c", "8")}, "9"});
  ScriptedListerWatcher::Script w1;
  w1.steps.push_back(std::optional<WatchEvent>(Ev(WatchEvent::Type::kModified, Obj("a", "3"))));
  w1.steps.push_back(std::optional<WatchEvent>(Ev(WatchEvent::Type::kBookmark, json{{"metadata", {{"resourceVersion", "5"}}}})));
  w1.steps.push_back(std::optional<WatchEvent>(Ev(WatchEvent::Type::kError, json{{"code", 410}, {"reason", "Expired"}})));
  fake->watches.push_back(w1);

  InformerOptions options = FastOptions();
  options.transform = [](json& o) { o["metadata"].erase("managedFields"); };
  auto informer = std::make_shared<Informer>(std::move(lw), options);
  Recorder rec;
  informer->AddHandler(rec.Handler());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread runner([&, c = ctx] { informer->Run(c); });
  ASSERT_TRUE(informer->WaitForSync(ctx));
  ASSERT_TRUE(rec.WaitFor(6));
  cancel();
  runner.join();

  EXPECT_EQ(rec.Get(), (std::vector<std::string>{"add a", "add b", "update a 3", "add c", "update a 9", "relist-delete b"}));
  EXPECT_EQ(fake->list_calls.load(), 2);
  EXPECT_EQ(fake->watch_rvs[0], "2");
  auto a = informer->Get("ns", "a");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["metadata"]["resourceVersion"], "9");
  EXPECT_FALSE((*a)["metadata"].contains("managedFields"));
  EXPECT_EQ(informer->Get("ns", "b"), nullptr);
  EXPECT_EQ(informer->Size(), 2u);
}

// Back-off and the silent watch's limit on a fake clock: the informer retries, and gives up on a
// watch, only when the clock has moved far enough.
TEST(InformerTest, ResumesFromLastVersionAfterFailuresAndSilence) {
  auto lw = std::make_unique<ScriptedListerWatcher>();
  auto* fake = lw.get();
  fake->lists.push_back(absl::UnavailableError("connection refused"));  // first list fails: back off, retry
  fake->lists.push_back(ListResult{{Obj("a", "1")}, "1"});
  ScriptedListerWatcher::Script refused;
  refused.open_error = absl::UnavailableError("connection refused");
  fake->watches.push_back(refused);
  ScriptedListerWatcher::Script cut;
  cut.steps.push_back(std::optional<WatchEvent>(Ev(WatchEvent::Type::kAdded, Obj("b", "4"))));
  cut.steps.push_back(absl::UnavailableError("unexpected EOF"));
  fake->watches.push_back(cut);
  ScriptedListerWatcher::Script silent;  // opens, then says nothing until the informer gives up on it
  silent.hang = true;
  fake->watches.push_back(silent);

  auto clock = std::make_shared<base::FakeClock>();
  InformerOptions options = FastOptions();
  options.initial_backoff = 800ms;
  options.max_backoff = 30s;
  options.clock = clock;
  auto informer = std::make_shared<Informer>(std::move(lw), options);
  Recorder rec;
  informer->AddHandler(rec.Handler());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread runner([&, c = ctx] { informer->Run(c); });
  auto backing_off = [&] { return testutil::WaitUntil([&] { return clock->Sleepers() == 1; }); };

  // 800 ms with up to as much again of jitter: not over short of it, surely over after twice it.
  ASSERT_TRUE(backing_off());
  clock->Advance(799ms);
  ASSERT_TRUE(backing_off());
  EXPECT_EQ(fake->list_calls.load(), 1);
  clock->Advance(801ms);
  ASSERT_TRUE(backing_off());  // listed, then the refused watch: doubled to 1.6 s
  EXPECT_EQ(fake->list_calls.load(), 2);
  EXPECT_EQ(fake->watch_calls.load(), 1);
  clock->Advance(1599ms);
  ASSERT_TRUE(backing_off());
  EXPECT_EQ(fake->watch_calls.load(), 1);
  clock->Advance(1601ms);
  ASSERT_TRUE(backing_off());  // the cut watch
  EXPECT_EQ(fake->watch_calls.load(), 2);
  clock->Advance(6400ms);
  ASSERT_TRUE(testutil::WaitUntil([&] { return fake->watch_calls.load() == 3; }));
  // The silent watch is abandoned once its timeout (1 s, no margin) has passed, without a back-off.
  clock->Advance(1s);
  ASSERT_TRUE(testutil::WaitUntil([&] { return fake->watch_calls.load() == 4; }));
  cancel();
  runner.join();
  EXPECT_EQ(fake->list_calls.load(), 2);
  ASSERT_GE(fake->watch_rvs.size(), 4u);
  EXPECT_EQ(fake->watch_rvs[0], "1");
  EXPECT_EQ(fake->watch_rvs[1], "1");
  EXPECT_EQ(fake->watch_rvs[2], "4");  // resumed after the cut from the last event seen
  EXPECT_EQ(fake->watch_rvs[3], "4");  // reconnected after the silent watch
  EXPECT_EQ(rec.Get(), (std::vector<std::string>{"add a", "add b"}));
}

// A server may send anything; the informer thread lives as long as the process, so no field of
// the wrong type may end it. After each malformed event a valid one must still arrive.
TEST(InformerTest, WrongTypedFieldsNeverEndTheInformer) {
  struct Case {
    std::string name;
    WatchEvent event;
    size_t want_size;  // objects stored once "after" has arrived
  };
  const Case cases[] = {
      {"object a string", Ev(WatchEvent::Type::kAdded, "text"), 2},
      {"object an array", Ev(WatchEvent::Type::kModified, json::array({1, 2})), 2},
      {"metadata a string", Ev(WatchEvent::Type::kAdded, json{{"metadata", "m"}}), 2},
      {"name a number", Ev(WatchEvent::Type::kAdded, json{{"metadata", {{"name", 5}, {"namespace", "ns"}}}}), 2},
      {"namespace an object", Ev(WatchEvent::Type::kDeleted, json{{"metadata", {{"name", "a"}, {"namespace", {{"x", 1}}}}}}), 2},
      {"resourceVersion a number", Ev(WatchEvent::Type::kAdded, json{{"metadata", {{"name", "b"}, {"namespace", "ns"}, {"resourceVersion", 5}}}}), 3},
      {"bookmark without metadata", Ev(WatchEvent::Type::kBookmark, json{{"metadata", 1}}), 2},
      {"error code a string", Ev(WatchEvent::Type::kError, json{{"code", "410"}, {"message", {"x"}}}), 2},
      {"error object a string", Ev(WatchEvent::Type::kError, "gone"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lw = std::make_unique<ScriptedListerWatcher>();
    lw->lists.push_back(ListResult{{Obj("a", "1")}, "1"});
    ScriptedListerWatcher::Script bad;
    bad.steps.push_back(std::optional<WatchEvent>(c.event));
    ScriptedListerWatcher::Script after;  // an error event ends its watch: the next one brings it
    after.steps.push_back(std::optional<WatchEvent>(Ev(WatchEvent::Type::kAdded, Obj("after", "7"))));
    after.hang = true;
    lw->watches.push_back(bad);
    lw->watches.push_back(after);
    auto informer = std::make_shared<Informer>(std::move(lw), FastOptions());
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    std::thread runner([&, c = ctx] { informer->Run(c); });
    bool arrived = testutil::WaitUntil([&] { return informer->Get("ns", "after") != nullptr; });
    cancel();
    runner.join();
    EXPECT_TRUE(arrived);
    EXPECT_EQ(informer->Size(), c.want_size);
    EXPECT_NE(informer->Get("ns", "a"), nullptr);
  }
}

TEST(InformerTest, LateHandlerGetsExistingObjectsAndReadsSeeTheStore) {
  auto lw = std::make_unique<ScriptedListerWatcher>();
  lw->lists.push_back(ListResult{{Obj("a", "1"), Obj("b", "1")}, "1"});
  auto informer = std::make_shared<Informer>(std::move(lw), FastOptions());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread runner([&, c = ctx] { informer->Run(c); });
  ASSERT_TRUE(informer->WaitForSync(ctx));
  Recorder rec;
  informer->AddHandler(rec.Handler());
  EXPECT_EQ(rec.Get().size(), 2u);
  EXPECT_EQ(*informer->Get("ns", "a"), Obj("a", "1"));
  EXPECT_EQ(informer->List([](const json& o) { return o["metadata"]["name"] == "b"; }).size(), 1u);
  cancel();
  runner.join();
}

// A controller that stops must be able to take its handler out of a shared informer: after
// Unregister nothing more reaches it, while other handlers go on; the handle outlives the informer.
TEST(InformerTest, UnregisteredHandlerHearsNothingMore) {
  auto lw = std::make_unique<ScriptedListerWatcher>();
  auto* fake = lw.get();
  fake->lists.push_back(ListResult{{Obj("a", "1")}, "1"});
  auto informer = std::make_shared<Informer>(std::move(lw), FastOptions());
  Recorder leaving, staying;
  HandlerRegistration leaving_registration = informer->AddHandler(leaving.Handler());
  informer->AddHandler(staying.Handler());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread runner([&, c = ctx] { informer->Run(c); });
  ASSERT_TRUE(leaving.WaitFor(1));
  ASSERT_TRUE(staying.WaitFor(1));

  leaving_registration.Unregister();
  {
    // Only now does the server have something new to say: the next watch delivers it.
    std::lock_guard lock(fake->mu);
    ScriptedListerWatcher::Script w;
    w.steps.push_back(std::optional<WatchEvent>(Ev(WatchEvent::Type::kAdded, Obj("b", "2"))));
    w.hang = true;
    fake->watches.push_back(w);
  }
  ASSERT_TRUE(staying.WaitFor(2));
  cancel();
  runner.join();
  EXPECT_EQ(staying.Get(), (std::vector<std::string>{"add a", "add b"}));
  EXPECT_EQ(leaving.Get(), (std::vector<std::string>{"add a"}));

  informer.reset();
  leaving_registration.Unregister();  // again, and with the informer gone
}

}  // namespace
}  // namespace runtime
