#pragma once
// The throughput meter: samples MacMeter's two counters twice a second into smoothed rates,
// the bytes moved and a 30-second history, and formats speeds for display.
//
// Threads: GUI thread only. Nothing here runs a timer: the application calls tick() from its
// 0.5 s timer, so tests drive the meter sample by sample.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "route/MacMeter.h"

namespace vantry {

class Flow {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kHistory = 60;     // 30 s at two samples a second
    static constexpr double kFloor = 20000;    // rates below this are shown as 0
    static constexpr double kActive = 200000;  // above this a transfer is "on"

    struct Speed {
        std::string value;
        std::string unit;
        bool operator==(const Speed&) const = default;
    };

    // The process's meter, made on first use.
    static Flow& shared();
    // read: where the counters come from (MacMeter::read unless a test gives its own). The
    // counters as they stand now are the starting point, so earlier traffic is not counted.
    explicit Flow(std::function<MacMeter::Counts()> read = MacMeter::read);

    // One sample. Calls onChange unless the idle shortcut applies (both rates 0 before and
    // after, and a full history of zeros).
    void tick(Clock::time_point now = Clock::now());
    // Fills the meter with the fixed demonstration trace (render mode).
    void sample(Clock::time_point now = Clock::now());
    // A rate in bytes per second as display text: ("0", "MB/s"), ("800", "KB/s"), ("2.5",
    // "MB/s"), ("11", "MB/s").
    static Speed speed(double rate);
    // Height fraction of a rate: logarithmic in MB/s, full at 400 MB/s.
    static double fraction(double rate);

    double toPhone() const { return toPhone_; }
    double toMac() const { return toMac_; }
    double rate() const { return toPhone_ + toMac_; }
    uint64_t moved() const { return moved_; }
    const std::deque<double>& history() const { return history_; }
    Clock::time_point sampledAt() const { return sampledAt_; }
    bool anyTraffic() const;  // some history entry above 0

    std::function<void()> onChange;

  private:
    std::function<MacMeter::Counts()> read_;
    double toPhone_ = 0;
    double toMac_ = 0;
    uint64_t moved_ = 0;
    std::deque<double> history_;
    Clock::time_point sampledAt_{};
    MacMeter::Counts last_;
};

}  // namespace vantry
