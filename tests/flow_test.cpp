// The throughput meter: speed text, smoothing and its floor, counter wrap-around, the idle
// shortcut, the rate scale and the demonstration data.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "window/Flow.h"

using namespace vantry;

namespace {

// Counters a test moves by hand.
struct Counters {
    MacMeter::Counts now;
    // The reader captures this, so a Counters must stay put and outlive the Flow made from it. The
    // tests declare it first, and locals are destroyed in reverse order.
    Flow flow() {
        return Flow([this] { return now; });
    }
};

}  // namespace

TEST(FlowSpeed, Table) {
    struct Case {
        double rate;
        Flow::Speed want;
    };
    // The unit is picked from the unrounded rate: 999'500 is still below a million, so it reads
    // "1000 KB/s" and not "1.0 MB/s". The single decimal works the same way: 9'999'999 is below
    // ten million and shows "10.0", while 10'000'000 shows "10".
    const Case cases[] = {
        {0, {"0", "MB/s"}},
        {-5, {"0", "MB/s"}},
        {std::numeric_limits<double>::quiet_NaN(), {"0", "MB/s"}},
        {49'999, {"0", "MB/s"}},
        {50'000, {"50", "KB/s"}},
        {800'000, {"800", "KB/s"}},
        {999'499, {"999", "KB/s"}},
        {62'500, {"63", "KB/s"}},  // half a kilobyte rounds up
        {999'500, {"1000", "KB/s"}},
        {1'000'000, {"1.0", "MB/s"}},
        {2'500'000, {"2.5", "MB/s"}},
        {2'250'000, {"2.3", "MB/s"}},  // "%.1f" would give 2.2
        {1'150'000, {"1.2", "MB/s"}},
        {9'949'999, {"9.9", "MB/s"}},
        {9'999'999, {"10.0", "MB/s"}},
        {10'000'000, {"10", "MB/s"}},
        {10'500'000, {"11", "MB/s"}},
        {12'500'000, {"13", "MB/s"}},
        {272'000'000, {"272", "MB/s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(Flow::speed(c.rate), c.want);
    }
}

TEST(FlowSpeed, FractionIsLogarithmicAndCapped) {
    EXPECT_DOUBLE_EQ(Flow::fraction(0), 0);
    EXPECT_DOUBLE_EQ(Flow::fraction(-1e9), 0);
    EXPECT_DOUBLE_EQ(Flow::fraction(400'000'000), 1);
    EXPECT_DOUBLE_EQ(Flow::fraction(4e12), 1);
    // The scale is log10(1 + rate / 1e6) divided by log10(401), which puts 400 MB/s at exactly 1.
    // One MB/s gives 0.301 / 2.603, about 0.116, and 100 MB/s gives about 0.770, so slow copies
    // remain visible.
    EXPECT_NEAR(Flow::fraction(1'000'000), std::log10(2) / 2.603144372620182, 1e-12);
    EXPECT_NEAR(Flow::fraction(100'000'000), std::log10(101) / 2.603144372620182, 1e-12);
}

TEST(FlowTick, BurstDecaysFortyPercentASampleToZero) {
    Counters c;
    c.now = {5'000'000, 7'000};  // traffic before the meter was made is not counted
    Flow flow = c.flow();
    int changes = 0;
    flow.onChange = [&] { ++changes; };

    c.now.toPhone += 1'000'000;
    flow.tick();
    // A tick keeps 0.6 of the old rate and adds 0.8 of the bytes just counted: 0.6 × 0 + 0.8 ×
    // 1'000'000 = 800'000.
    EXPECT_DOUBLE_EQ(flow.toPhone(), 800'000);
    EXPECT_EQ(Flow::speed(flow.rate()), (Flow::Speed{"800", "KB/s"}));
    EXPECT_EQ(flow.moved(), 1'000'000u);

    double expected = 800'000;
    std::vector<double> shown{flow.toPhone()};
    // expected is left unfloored, so the pass that drops below kFloor still runs and records the
    // zero. The loop then ends.
    while (expected >= Flow::kFloor) {
        flow.tick();
        expected *= 0.6;
        double want = expected < Flow::kFloor ? 0 : expected;
        EXPECT_NEAR(flow.toPhone(), want, 1e-6);
        shown.push_back(flow.toPhone());
    }
    // 800000, 480000, 288000, 172800, 103680, 62208, 37324.8, 22394.88, then 13436.9 -> 0.
    ASSERT_EQ(shown.size(), 9u);
    EXPECT_EQ(shown.back(), 0);
    EXPECT_EQ(Flow::speed(flow.rate()), (Flow::Speed{"0", "MB/s"}));
    EXPECT_EQ(flow.toMac(), 0);
    EXPECT_EQ(flow.history().size(), shown.size());
    for (size_t i = 0; i < shown.size(); ++i) EXPECT_DOUBLE_EQ(flow.history()[i], shown[i]);
    // One change for the burst and one for each of the eight decay ticks, the last of which
    // reaches zero.
    EXPECT_EQ(changes, 9);
    EXPECT_EQ(flow.moved(), 1'000'000u);
}

TEST(FlowTick, CountersThatWrapStillGiveTheBytesMoved) {
    Counters c;
    const uint64_t top = std::numeric_limits<uint64_t>::max();
    c.now = {top - 99, top - 9};
    Flow flow = c.flow();
    // Unsigned subtraction works modulo 2^64. toPhone starts at 2^64 - 100 and ends at 399'900, so
    // the difference is 100 + 399'900 = 400'000. A signed or clamped difference would break this.
    c.now = {400'000 - 100, 100'000 - 10};  // each counter passed 2^64 and wrapped
    flow.tick();
    EXPECT_EQ(flow.moved(), 500'000u);
    EXPECT_DOUBLE_EQ(flow.toPhone(), 320'000);
    EXPECT_DOUBLE_EQ(flow.toMac(), 80'000);
    EXPECT_DOUBLE_EQ(flow.history().back(), 400'000);
}

TEST(FlowTick, HistoryKeepsTheNewestSixty) {
    Counters c;
    Flow flow = c.flow();
    // A steady million per tick climbs 800'000, 1'280'000, 1'568'000 and so on towards 2'000'000.
    // Seventy ticks push out the ten oldest samples, and the front is still lower than the back.
    for (int i = 1; i <= 70; ++i) {
        c.now.toMac += 1'000'000;
        flow.tick();
    }
    ASSERT_EQ(flow.history().size(), Flow::kHistory);
    EXPECT_TRUE(flow.anyTraffic());
    EXPECT_GT(flow.history().back(), flow.history().front());  // oldest first, rising
}

TEST(FlowTick, IdleShortcutStopsAfterSixtyZerosAndTrafficResumes) {
    Counters c;
    Flow flow = c.flow();
    int changes = 0;
    flow.onChange = [&] { ++changes; };
    Flow::Clock::time_point t0{std::chrono::seconds(100)};

    // Idle ticks are recorded until all sixty places hold zero; only then may the meter skip them.
    for (int i = 0; i < 60; ++i) flow.tick(t0 + std::chrono::milliseconds(500 * i));
    EXPECT_EQ(changes, 60);  // the history fills with zeros first
    EXPECT_FALSE(flow.anyTraffic());
    auto lastSample = flow.sampledAt();

    for (int i = 0; i < 5; ++i) flow.tick(t0 + std::chrono::seconds(40 + i));
    EXPECT_EQ(changes, 60);
    // A skipped tick leaves the sample time alone as well, so it still names the sixtieth tick.
    EXPECT_EQ(flow.sampledAt(), lastSample);

    // Below the floor is still quiet.
    c.now.toPhone += 10'000;
    flow.tick(t0 + std::chrono::seconds(50));
    EXPECT_EQ(changes, 60);
    // 10'000 bytes smooth to 8'000, which is under the floor, so no sample is taken. The total
    // still counts them.
    EXPECT_EQ(flow.moved(), 10'000u);

    c.now.toPhone += 100'000;
    flow.tick(t0 + std::chrono::seconds(51));
    EXPECT_EQ(changes, 61);
    // 80'000 and not 88'000: the quiet tick had already moved the baseline past its 10'000 bytes.
    EXPECT_DOUBLE_EQ(flow.history().back(), 80'000);
    EXPECT_EQ(flow.sampledAt(), t0 + std::chrono::seconds(51));

    // A history that still holds traffic keeps sampling through quiet ticks.
    flow.tick(t0 + std::chrono::seconds(52));
    EXPECT_EQ(changes, 62);
}

TEST(FlowSample, DemonstrationTrace) {
    Counters c;
    Flow flow = c.flow();
    Flow::Clock::time_point at{std::chrono::seconds(7)};
    flow.sample(at);
    const auto& h = flow.history();
    ASSERT_EQ(h.size(), 60u);
    for (int j = 0; j <= 13; ++j) EXPECT_EQ(h[j], 0) << j;
    // The ramp runs 60, 120, 180 and 240 million. After it the trace ripples within 3% of 272
    // million.
    for (int j = 14; j <= 17; ++j) EXPECT_DOUBLE_EQ(h[j], (j - 13) * 60'000'000.0) << j;
    for (int j = 18; j < 60; ++j) EXPECT_DOUBLE_EQ(h[j], (std::sin(j) * 0.03 + 1) * 272e6) << j;
    EXPECT_DOUBLE_EQ(flow.toPhone(), h.back());
    EXPECT_EQ(flow.moved(), 6'400'000'000u);
    EXPECT_EQ(flow.sampledAt(), at);
    EXPECT_EQ(Flow::speed(flow.rate()).unit, "MB/s");
}
