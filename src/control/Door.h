#pragma once
// The companion app's control service: one command line and one short answer per
// connection, through a cable tunnel to port 8091.

#include <optional>
#include <string>
#include <string_view>

#include "usbmux/Usbmux.h"

namespace vantry {

inline constexpr uint16_t kControlPort = 8091;
inline constexpr size_t kDoorAnswerMax = 512;

// Sends line (without its line end) and returns the trimmed UTF-8 answer, or nullopt when
// the tunnel, the send or the receive failed, or the answer is not UTF-8. Never throws.
// Logs "door " + the first five characters only, so proofs, folders and passwords never
// reach the log.
std::optional<std::string> door(const Phone& phone, std::string_view line, Seconds timeout);

// How door logs an answer: "?" when absent, "PASSWORD (hidden)" for a password.
std::string loggedAnswer(const std::optional<std::string>& answer);

}  // namespace vantry
