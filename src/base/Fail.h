#pragma once
// The general error value and the time types every layer uses.

#include <chrono>
#include <stdexcept>
#include <string>

namespace vantry {

// A general failure with a short lower-case text ("connect timed out", "no answer"); the text
// is what log lines show.
class Fail : public std::runtime_error {
  public:
    explicit Fail(const std::string& description) : std::runtime_error(description) {}
    std::string description() const { return what(); }
};

// Time limits are seconds as doubles, measured on the monotonic clock.
using Seconds = std::chrono::duration<double>;
using Clock = std::chrono::steady_clock;

}  // namespace vantry
