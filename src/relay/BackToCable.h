#pragma once
// The relay's signal to abandon a Wi-Fi connection because the cable is usable again.

#include <exception>

namespace vantry {

struct BackToCable : std::exception {
    const char* what() const noexcept override { return "back to cable"; }
};

}  // namespace vantry
