#pragma once
// Process entry: the choice of mode from the command line.

#include <string>
#include <vector>

namespace vantry {

struct Mode {
    enum class Kind { selftest, render, normal };
    Kind kind = Kind::normal;
    std::string renderFolder;  // for render
    bool slow = false;         // "--slow" anywhere; only render uses it
    bool operator==(const Mode&) const = default;
};

// args[0] is the program path. "--selftest" anywhere wins; the first "--render" with a
// following argument chooses render mode; everything else is normal mode.
Mode chooseMode(const std::vector<std::string>& args);

}  // namespace vantry
