// The app's answer to HELLO, read by the controller and vantry-cli.

#include <cstdint>
#include <string_view>

#include "Check.h"
#include "control/Greeting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view answer(reinterpret_cast<const char*>(data), size);
    auto g = vantry::parseGreeting(answer);
    // However the answer is spaced, a doubled or trailing space must not leave an empty word
    // behind.
    for (const auto& word : g.words) FUZZ_CHECK(!word.empty() && word.find(' ') == word.npos);
    FUZZ_CHECK(g.open == answer.starts_with("OK"));
    // Checked one way only: an answer with cablePort and on set that is not usable() passes too.
    if (g.usable()) FUZZ_CHECK(g.cablePort && g.on);
    if (g.wifi) {
        FUZZ_CHECK(g.wifi->fp.size() == 64);
        for (const auto& host : g.wifi->hosts) FUZZ_CHECK(!host.empty());
    }
    return 0;
}
