#pragma once
// Reading the companion app's answer to HELLO. The controller and `vantry-cli` both read the
// greeting through this one parser.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Text.h"

namespace vantry {

struct Greeting {
    std::vector<std::string> words;  // split at spaces, empty words dropped
    bool open = false;               // the answer begins with "OK"
    std::optional<uint16_t> cablePort;
    std::optional<bool> on;  // last word "ON" / "OFF"; nullopt for any other last word
    bool parts = false;
    bool rw = false;
    // The words after DOCS split at "/" and percent-decoded; nullopt without DOCS or when it
    // is the last word.
    std::optional<std::vector<std::string>> docsTop;
    // Present only when WIFI and FP both have a following word and FP's is 64 characters.
    struct Wifi {
        std::vector<std::string> hosts;  // split at ",", empty parts dropped
        std::string list;                // the word after WIFI as announced
        std::string fp;
    };
    std::optional<Wifi> wifi;

    // What the connect sequence needs before opening: a port after CABLE and ON/OFF last.
    bool usable() const { return cablePort.has_value() && on.has_value(); }
};

Greeting parseGreeting(std::string_view answer);

}  // namespace vantry
