#pragma once
// Process-wide byte counters for the throughput meter: what went toward the phone (every
// block a Sender queues for the relay or fast copy) and toward the Mac (every answer piece
// the relay passes on). Any thread; each call takes one short lock.

#include <cstdint>

namespace vantry {

struct MacMeter {
    struct Counts {
        uint64_t toPhone = 0;
        uint64_t toMac = 0;
    };
    static void addToPhone(uint64_t n);
    static void addToMac(uint64_t n);
    static Counts read();
};

}  // namespace vantry
