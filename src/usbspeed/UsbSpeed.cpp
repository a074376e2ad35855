/*
 * Looks through a directory of USB devices for one whose serial text matches, then turns its speed
 * text into a small code. isUSB2() rests on speed(), which reads both attributes through
 * attribute(). A missing directory, an unreadable attribute or an unknown speed ends as nullopt.
 */
#include "usbspeed/UsbSpeed.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "base/Log.h"
#include "base/Text.h"

namespace vantry {

namespace {

constexpr size_t kAttributeLimit = 4096;  // sysfs attributes are one short line

std::optional<std::string> attribute(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(kAttributeLimit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets eof and fail but not bad, so only a real read error is
    // rejected here; gcount() then gives the length.
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<size_t>(in.gcount()));
    return std::string(trimmed(text));
}

std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

std::optional<int> speedCode(std::string_view mbits) {
    // The position is the code, so the order matters: "480" is at index 2, below the 3 that
    // isUSB2() tests against. The match is on exact text.
    static constexpr std::array<std::string_view, 6> kSpeeds = {"1.5",  "12",    "480",
                                                                "5000", "10000", "20000"};
    for (size_t i = 0; i < kSpeeds.size(); ++i) {
        if (mbits == kSpeeds[i]) return static_cast<int>(i);
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> UsbSpeed::speed(const std::string& serial, const std::string& sysfsRoot) {
    std::string wanted = serial;
    wanted.erase(std::remove(wanted.begin(), wanted.end(), '-'), wanted.end());
    wanted = upper(wanted);
    // An empty serial would otherwise match a device whose serial file is blank.
    if (wanted.empty()) return std::nullopt;
    std::error_code ec;
    std::filesystem::directory_iterator it(sysfsRoot, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // Interfaces ("1-1:1.0") and hubs without a serial have no such file.
        auto own = attribute(it->path() / "serial");
        if (!own || upper(*own) != wanted) continue;
        auto mbits = attribute(it->path() / "speed");
        // The first match settles the answer, even when its speed cannot be read.
        return mbits ? speedCode(*mbits) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<bool> UsbSpeed::isUSB2(const std::string& serial, const std::string& sysfsRoot) {
    if (switchOn(Switch::usb2)) return true;
    auto code = speed(serial, sysfsRoot);
    if (!code) return std::nullopt;
    return *code < 3;
}

}  // namespace vantry
