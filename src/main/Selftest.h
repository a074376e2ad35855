#pragma once
// The built-in checks run by "vantry --selftest".

#include <ostream>

namespace vantry {

// Runs the socket, ledger and framing checks, prints one line to out and returns the exit
// status (0 all passed, 1 otherwise).
int runSelftest(std::ostream& out);

}  // namespace vantry
