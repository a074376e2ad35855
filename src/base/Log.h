#pragma once
// The plain-text log and the test switch files.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/Places.h"

namespace vantry {

// <state>/vantry.log (base/Places.h).
const std::string& logPath();

// Appends one line "<UTC ISO 8601 time> <message>\n". Any thread; never throws; a line that
// cannot be written is lost. Each line is one open-seek-write-close under one lock, so other
// programs may move or delete the file at any time. Once the file passes logLimit() bytes it
// is renamed to "<log>.1" (replacing the older one) and the next line starts a new file.
// The log names the phone, its addresses and file names: the file is opened without
// following a link, made 0600 (narrowed when it is ours and wider) and its folder 0700,
// made when missing.
void log(std::string_view message);

// Makes the log's folder private and narrows an existing log and "<log>.1" of ours to 0600.
void secureLog();

inline constexpr std::uintmax_t kLogLimit = 10'000'000;
std::uintmax_t logLimit();
// For tests: rotate past bytes instead of kLogLimit.
void setLogLimit(std::uintmax_t bytes);

// Test switch files, in the state folder: a path computed once, the file looked at afresh on
// every check. usb2: the cable counts as USB 2 whatever the link says.
enum class Switch { unplugged, nowifi, nopeer, usb2 };
const std::string& switchPath(Switch which);
bool switchOn(Switch which);

}  // namespace vantry
