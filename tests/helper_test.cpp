// The controller's state: the stages, the one status setter and its callback, the one-shot
// requests, and the controller thread's start and stop.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "controller/Helper.h"
#include "route/Route.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;

namespace {

const auto& home = testHome();

std::shared_ptr<Route> quietRoute() {
    return Route::make(nullptr);
}

// The controller thread's own state, read while no cycle runs.
struct Probe : Helper {
    using Helper::failedMounts;
    using Helper::greeted;
    using Helper::Helper;
};

// Counts the callbacks and remembers the thread and the status each one saw.
struct Watcher {
    std::mutex lock;
    int calls = 0;
    std::vector<std::thread::id> threads;
    std::vector<std::string> seen;

    void install(Helper& h) {
        h.setOnChange([this, &h] {
            auto status = h.snapshot().status;  // would deadlock if called under the lock
            std::lock_guard g(lock);
            ++calls;
            threads.push_back(std::this_thread::get_id());
            seen.push_back(status);
        });
    }
};

}  // namespace

TEST(Stage, RawValuesAndRest) {
    struct Case {
        int raw;
        std::optional<Stage> stage;
        double rest;
    };
    const std::vector<Case> cases = {
        {0, Stage::plugIn, 2.0}, {1, Stage::trust, 0.7},   {2, Stage::openApp, 0.7},
        {3, Stage::allow, 0.7},  {4, Stage::opening, 0.7}, {5, Stage::ready, 2.0},
        {-1, std::nullopt, 0},   {6, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(stageFromRaw(c.raw), c.stage);
        if (!c.stage) continue;
        EXPECT_EQ(rawValue(*c.stage), c.raw);
        EXPECT_DOUBLE_EQ(Helper::restAfter(*c.stage).count(), c.rest);
    }
}

TEST(Helper, StartsWithItsInitialValues) {
    Probe h(quietRoute());
    auto s = h.snapshot();
    EXPECT_EQ(s.status, "Plug in your iPhone");
    EXPECT_EQ(s.stage, Stage::plugIn);
    EXPECT_FALSE(s.problem);
    EXPECT_FALSE(s.mountPath || s.ejectedSerial || s.onWifi || s.slowCable || s.docsWrites);
    EXPECT_FALSE(h.phone() || h.proof());
    EXPECT_NE(h.route, nullptr);
    EXPECT_EQ(h.failedMounts(), 0);
    EXPECT_GT(Seconds(Clock::now() - h.greeted().at).count(), 3600.0 * 24 * 365);
}

// Each change is logged once and calls onChange once, in order; a repeat does neither, a
// different problem flag alone is a change.
TEST(Helper, SetPublishesEachChangeOnce) {
    Watcher w;  // outlives the helper, whose notifier may still be calling it
    Helper h(quietRoute());
    w.install(h);
    LogWatch log;
    struct Step {
        Stage stage;
        std::string text;
        bool problem;
        bool change;
    };
    const std::vector<Step> steps = {
        {Stage::plugIn, "Plug in your iPhone", false, false},  // the initial values
        {Stage::trust, "Tap Trust on your iPhone", false, true},
        {Stage::trust, "Tap Trust on your iPhone", false, false},
        {Stage::trust, "Tap Trust on your iPhone", true, true},
        {Stage::allow, "Tap Trust on your iPhone", true, true},
        {Stage::allow, "Tap Allow", true, true},
        {Stage::allow, "Tap Allow", true, false},
    };
    std::vector<std::string> expected;
    for (const auto& s : steps) {
        h.set(s.stage, s.text, s.problem);
        if (s.change) expected.push_back(s.text);
        auto now = h.snapshot();
        EXPECT_EQ(now.stage, s.stage);
        EXPECT_EQ(now.status, s.text);
        EXPECT_EQ(now.problem, s.problem);
    }
    // A callback reads the status of the moment, so an earlier one may already see the
    // marker: wait for the count, then make sure no extra call follows.
    h.set(Stage::ready, "marker", false);
    expected.push_back("marker");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(w.lock);
        return w.calls >= static_cast<int>(expected.size());
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard g(w.lock);
    EXPECT_EQ(w.seen.back(), "marker");
    EXPECT_EQ(w.calls, static_cast<int>(expected.size()));
    EXPECT_EQ(log.count("status: "), expected.size());
    EXPECT_EQ(log.count("status: Tap Trust on your iPhone\n"), 3u);
    EXPECT_EQ(log.count("status: Plug in your iPhone"), 0u);
}

// set never waits for the callback and never runs it on the caller's thread.
TEST(Helper, OnChangeRunsOffTheCallersThread) {
    Helper h(quietRoute());
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> calls{0};
    std::thread::id callbackThread;
    h.setOnChange([&, released] {
        callbackThread = std::this_thread::get_id();
        released.wait();
        ++calls;
    });
    std::thread::id caller;
    std::atomic<bool> returned{false};
    std::thread controller([&] {
        caller = std::this_thread::get_id();
        h.set(Stage::opening, "Opening the disk", false);
        h.set(Stage::ready, "iPhone is open in Finder", false);  // queued behind the first
        returned = true;
    });
    // Both return while the first callback is still held.
    EXPECT_TRUE(eventually([&] { return returned.load(); }, 5s));
    EXPECT_EQ(calls.load(), 0);
    release.set_value();
    controller.join();
    ASSERT_TRUE(eventually([&] { return calls == 2; }));
    EXPECT_NE(callbackThread, caller);
    EXPECT_NE(callbackThread, std::this_thread::get_id());
}

TEST(Helper, RequestsAreOneShot) {
    Helper h(quietRoute());
    struct Flag {
        const char* name;
        void (Helper::*request)();
        bool (Helper::*take)();
    };
    const std::vector<Flag> flags = {
        {"retry", &Helper::requestRetry, &Helper::takeRetry},
        {"forget", &Helper::requestForget, &Helper::takeForget},
        {"remount", &Helper::requestRemount, &Helper::takeRemount},
        {"eject", &Helper::requestEject, &Helper::takeEject},
    };
    for (const auto& f : flags) {
        SCOPED_TRACE(f.name);
        EXPECT_FALSE((h.*f.take)());
        (h.*f.request)();
        (h.*f.request)();  // two clicks before a cycle are one request
        for (const auto& other : flags) {
            if (&other == &f) continue;
            EXPECT_FALSE((h.*other.take)()) << other.name;
        }
        EXPECT_TRUE((h.*f.take)());
        EXPECT_FALSE((h.*f.take)());
    }
}

namespace {

// A controller whose cycle counts itself and leaves a chosen stage behind.
class Counting : public Helper {
  public:
    explicit Counting(Stage leave) : Helper(quietRoute()), leave_(leave) {}
    ~Counting() override { stop(); }
    std::atomic<int> cycles{0};
    std::atomic<bool> onOtherThread{true};
    std::thread::id owner = std::this_thread::get_id();

  protected:
    void cycle() override {
        if (std::this_thread::get_id() == owner) onOtherThread = false;
        set(leave_, "cycle", false);
        ++cycles;
    }

  private:
    Stage leave_;
};

}  // namespace

TEST(Helper, ControllerThreadCyclesUntilStopped) {
    Counting h(Stage::opening);
    h.run();
    h.run();  // a second start is ignored
    ASSERT_TRUE(eventually([&] { return h.cycles >= 3; }));
    EXPECT_TRUE(h.onOtherThread);
    h.stop();
    int after = h.cycles;
    h.stop();  // stopping twice is harmless
    EXPECT_EQ(h.cycles, after);
}

// stop wakes the 2 s rest at once instead of waiting it out.
TEST(Helper, StopWakesTheRest) {
    Counting h(Stage::ready);
    h.run();
    ASSERT_TRUE(eventually([&] { return h.cycles == 1; }));
    auto start = Clock::now();
    h.stop();
    EXPECT_LT(secondsSince(start), 1.5);  // loose: the rest it interrupts is 2 s
    EXPECT_EQ(h.cycles, 1);
}
