/*
 * Adds byte counts to two running totals and returns both as one copy; a single mutex guards them,
 * inside a function-local static built on first use.
 */
#include "route/MacMeter.h"

#include <mutex>

namespace vantry {
namespace {

struct Meter {
    std::mutex lock;
    MacMeter::Counts counts;
};

Meter& meter() {
    static Meter m;
    return m;
}

}  // namespace

void MacMeter::addToPhone(uint64_t n) {
    std::lock_guard lock(meter().lock);
    meter().counts.toPhone += n;
}

void MacMeter::addToMac(uint64_t n) {
    std::lock_guard lock(meter().lock);
    meter().counts.toMac += n;
}

MacMeter::Counts MacMeter::read() {
    std::lock_guard lock(meter().lock);
    return meter().counts;
}

}  // namespace vantry
