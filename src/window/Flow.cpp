#include "window/Flow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vantry {

namespace {

constexpr double kAverageNew = 0.4;  // share of the newest half-second in a rate
constexpr double kPerSecond = 2;     // samples a second
constexpr double kFullScale = 400;   // MB/s at the top of every plot

// Rounds to the nearest whole number, halves away from zero (std::round does exactly that;
// printf's "%.0f" would round halves to even).
long long roundHalfAway(double x) {
    return static_cast<long long>(std::round(x));
}

}  // namespace

Flow& Flow::shared() {
    static Flow flow;
    return flow;
}

Flow::Flow(std::function<MacMeter::Counts()> read) : read_(std::move(read)), last_(read_()) {}

void Flow::tick(Clock::time_point now) {
    MacMeter::Counts counts = read_();
    // Unsigned differences: a counter that wrapped still gives the bytes moved since.
    uint64_t dp = counts.toPhone - last_.toPhone;
    uint64_t dm = counts.toMac - last_.toMac;
    last_ = counts;
    moved_ += dp + dm;

    auto smooth = [](uint64_t delta, double old) {
        double rate =
            static_cast<double>(delta) * kPerSecond * kAverageNew + old * (1 - kAverageNew);
        return rate < kFloor ? 0.0 : rate;
    };
    double r = smooth(dp, toPhone_);
    double s = smooth(dm, toMac_);

    // A quiet meter with a flat history has nothing new to show: skip the callback so an
    // idle tray does not wake twice a second.
    if (r == 0 && s == 0 && toPhone_ == 0 && toMac_ == 0 && history_.size() == kHistory &&
        !anyTraffic())
        return;

    toPhone_ = r;
    toMac_ = s;
    history_.push_back(r + s);
    while (history_.size() > kHistory) history_.pop_front();
    sampledAt_ = now;
    if (onChange) onChange();
}

void Flow::sample(Clock::time_point now) {
    history_.clear();
    for (int j = 0; j < static_cast<int>(kHistory); ++j) {
        double v = 0;
        if (j >= 18)
            v = (std::sin(j) * 0.03 + 1) * 272'000'000;
        else if (j >= 14)
            v = (j - 13) * 60'000'000.0;
        history_.push_back(v);
    }
    toPhone_ = history_.back();
    moved_ = 6'400'000'000ULL;
    sampledAt_ = now;
}

Flow::Speed Flow::speed(double rate) {
    // Thresholds on the byte rate itself, so 50,000 is exactly 0.05 MB/s; each figure is
    // rounded from a quotient of whole numbers, so 1,150,000 is exactly 11.5 tenths.
    if (!(rate >= 50'000)) return {"0", "MB/s"};
    if (rate < 1'000'000) return {std::to_string(roundHalfAway(rate / 1'000)), "KB/s"};
    if (rate < 10'000'000) {
        long long tenths = roundHalfAway(rate / 100'000);
        char text[32];
        std::snprintf(text, sizeof text, "%lld.%lld", tenths / 10, tenths % 10);
        return {text, "MB/s"};
    }
    return {std::to_string(roundHalfAway(rate / 1'000'000)), "MB/s"};
}

double Flow::fraction(double rate) {
    double mb = std::max(rate, 0.0) / 1'000'000;
    return std::min(std::log10(mb + 1) / std::log10(kFullScale + 1), 1.0);
}

bool Flow::anyTraffic() const {
    return std::any_of(history_.begin(), history_.end(), [](double v) { return v > 0; });
}

}  // namespace vantry
