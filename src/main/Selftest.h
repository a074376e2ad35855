#pragma once
// The built-in checks run by "vantry --selftest".

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "http/Http.h"

namespace vantry {

// The pieces the checks exercise. real() gives the product's own; tests replace one to see
// the checks catch it.
struct SelftestParts {
    std::function<bool(uint16_t localPort)> ownProcessHasSocket;
    // The ledger's operations; connection identities are addresses of distinct objects.
    std::function<void(const void* id, std::string_view bytes)> sent;
    std::function<void(const void* id, std::string_view bytes)> answered;
    std::function<void(const void* id)> closed;
    std::function<std::vector<std::string>()> takeCut;
    // ChunkEnd::feed on the given detector.
    std::function<std::string(ChunkEnd& end, std::string_view bytes, bool payload)> feed;

    // ownProcessHasSocket of the same-user check, Transfers::shared(), ChunkEnd::feed.
    static SelftestParts real();
};

// Runs the socket, ledger and framing checks, prints one line to out and returns the exit
// status (0 all passed, 1 otherwise).
int runSelftest(std::ostream& out);
int runSelftest(std::ostream& out, const SelftestParts& parts);

}  // namespace vantry
