/*
 * Cuts the greeting into words and looks the keywords up among them, so their order is free except
 * for ON or OFF, which must come last. A missing or malformed value leaves its own field unset and
 * the rest still counts.
 */
#include "control/Greeting.h"

#include "control/ControlProtocol.h"

namespace vantry {

using namespace control;

Greeting parseGreeting(std::string_view answer) {
    Greeting g;
    g.open = answer.starts_with(kOk);
    g.words = splitDropEmpty(answer, ' ');
    const auto& w = g.words;
    auto after = [&](std::string_view key) -> std::optional<std::string> {
        // The first occurrence decides, even when it is the last word and has no value.
        for (size_t i = 0; i < w.size(); ++i)
            if (w[i] == key) return i + 1 < w.size() ? std::optional(w[i + 1]) : std::nullopt;
        return std::nullopt;
    };
    auto has = [&](std::string_view key) {
        for (const auto& word : w)
            if (word == key) return true;
        return false;
    };
    if (auto port = after(kCable)) g.cablePort = portValue(*port);
    if (!w.empty()) {
        if (w.back() == kOn) g.on = true;
        if (w.back() == kOff) g.on = false;
    }
    g.parts = has(kParts);
    g.rw = has(kRw);
    if (auto docs = after(kDocs)) {
        // Splitting comes before decoding, so an encoded slash stays inside its name: "Docs/a%2Fb"
        // gives "Docs" and "a/b".
        std::vector<std::string> top;
        for (const auto& piece : splitDropEmpty(*docs, '/'))
            top.push_back(percentDecode(piece).value_or(piece));
        g.docsTop = std::move(top);
    }
    auto wifi = after(kWifi);
    auto fp = after(kFp);
    if (wifi && fp && fp->size() == kFingerprintSize)
        g.wifi = Greeting::Wifi{splitDropEmpty(*wifi, ','), *wifi, *fp};
    return g;
}

}  // namespace vantry
