#include "control/Greeting.h"

namespace vantry {
Greeting parseGreeting(std::string_view answer) {
    Greeting g;
    g.open = answer.substr(0, 2) == "OK";
    g.words = splitDropEmpty(answer, ' ');
    const auto& w = g.words;
    auto after = [&](std::string_view key) -> std::optional<std::string> {
        for (size_t i = 0; i < w.size(); ++i)
            if (w[i] == key) return i + 1 < w.size() ? std::optional(w[i + 1]) : std::nullopt;
        return std::nullopt;
    };
    auto has = [&](std::string_view key) {
        for (const auto& word : w)
            if (word == key) return true;
        return false;
    };
    if (auto port = after("CABLE")) g.cablePort = portValue(*port);
    if (!w.empty()) {
        if (w.back() == "ON") g.on = true;
        if (w.back() == "OFF") g.on = false;
    }
    g.parts = has("PARTS");
    g.rw = has("RW");
    if (auto docs = after("DOCS")) {
        std::vector<std::string> top;
        for (const auto& piece : splitDropEmpty(*docs, '/'))
            top.push_back(percentDecode(piece).value_or(piece));
        g.docsTop = std::move(top);
    }
    auto wifi = after("WIFI");
    auto fp = after("FP");
    if (wifi && fp && fp->size() == 64)
        g.wifi = Greeting::Wifi{splitDropEmpty(*wifi, ','), *wifi, *fp};
    return g;
}

}  // namespace vantry
