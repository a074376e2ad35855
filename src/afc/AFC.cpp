/*
 * Turns the text keys that describe a file into an AFC::Info, maps relative paths under
 * /Documents/, and retries an open while the other side is busy. Malformed numbers become zero or
 * the epoch instead of errors. The batch lookup stops once the connection is broken, yet still
 * answers for every path.
 */
#include "afc/AFC.h"

#include <charconv>
#include <cmath>

#include <thread>

#include "base/Log.h"
#include "base/Text.h"

namespace vantry {

namespace {

// Nanoseconds since 1970 as a decimal number (integer or with a fraction) to a time point;
// the epoch for anything else, including values no time point can hold.
AFC::Time parseNanos(const std::map<std::string, std::string>& keys, const std::string& key) {
    auto it = keys.find(key);
    if (it == keys.end()) return {};
    // Whole numbers stay integers: a double has 53 bits of precision and would round 19-digit
    // nanosecond counts.
    if (auto n = decimalValue(it->second)) {
        return AFC::Time{
            std::chrono::duration_cast<AFC::Time::duration>(std::chrono::nanoseconds(*n))};
    }
    std::string_view s = it->second;
    // from_chars accepts no leading plus.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    // The bound lies just under 2^63, about 9.22e18, so the cast below cannot overflow 64-bit
    // nanoseconds.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v) ||
        std::fabs(v) >= 9.2e18) {
        return {};
    }
    return AFC::Time{std::chrono::duration_cast<AFC::Time::duration>(
        std::chrono::duration<double, std::nano>(v))};
}

}  // namespace

// Empty segments vanish: "/a//b/" gives "/Documents/a/b", while "" gives "/Documents/" with its
// slash.
std::string afcPath(std::string_view path) {
    std::string out = "/Documents/";
    bool first = true;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) {
            if (!first) out += '/';
            out.append(path.substr(i, j - i));
            first = false;
        }
        i = j + 1;
    }
    return out;
}

AFC::Info afcInfo(const std::map<std::string, std::string>& keys) {
    AFC::Info info;
    if (auto it = keys.find("st_ifmt"); it != keys.end()) info.isDir = it->second == "S_IFDIR";
    if (auto it = keys.find("st_size"); it != keys.end()) {
        info.size = decimalValue(it->second).value_or(0);
    }
    info.modified = parseNanos(keys, "st_mtime");
    info.created = parseNanos(keys, "st_birthtime");
    return info;
}

std::vector<std::optional<AFC::Info>> AFC::infos(const std::vector<std::string>& paths) {
    std::vector<std::optional<Info>> out;
    out.reserve(paths.size());
    for (const auto& p : paths) {
        if (broken()) break;
        out.push_back(info(p));
    }
    // Pads with nullopt, so result i still belongs to paths[i] after an early stop.
    out.resize(paths.size());
    return out;
}

std::shared_ptr<AFC> openWaiting(const std::function<AFCOpening(Clock::time_point)>& attempt,
                                 Seconds wait, std::string_view busyText) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
    for (std::chrono::milliseconds pause = kBusyFirstPause;;) {
        AFCOpening opened = attempt(deadline);
        if (!opened.busy) return std::move(opened.afc);
        // Gives up rather than sleep past the deadline; the first attempt runs even with a zero
        // wait.
        if (Clock::now() + pause > deadline) {
            log(std::string(busyText));
            return nullptr;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kBusyLongestPause);
    }
}

}  // namespace vantry
