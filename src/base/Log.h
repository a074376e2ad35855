#pragma once
// The plain-text log and the test switch files beside the mount folder.

#include <cstdint>
#include <string>
#include <string_view>

namespace vantry {

// The current user's home folder ($HOME, else the password database, else "/").
std::string homeDir();

// ~/Library/Logs/Vantry for Mac.log
const std::string& logPath();

// Appends one line "<UTC ISO 8601 time> <message>\n". Any thread; never throws; a line that
// cannot be written is lost. Each line is one open-seek-write-close under one lock, so other
// programs may move or delete the file at any time. Once the file passes logLimit() bytes it
// is renamed to "<log>.1" (replacing the older one) and the next line starts a new file.
void log(std::string_view message);

inline constexpr std::uintmax_t kLogLimit = 10'000'000;
std::uintmax_t logLimit();
// For tests: rotate past bytes instead of kLogLimit.
void setLogLimit(std::uintmax_t bytes);

// ~/Library/Application Support/Vantry for Mac
const std::string& supportDir();

// Test switch files: a path computed once, the file looked at afresh on every check.
// usb2: the cable counts as USB 2 whatever the link says.
enum class Switch { unplugged, nowifi, nopeer, usb2 };
const std::string& switchPath(Switch which);
bool switchOn(Switch which);

}  // namespace vantry
