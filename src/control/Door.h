#pragma once
// The companion app's control service: one command line and one short answer per
// connection, through a cable tunnel to its control port. Any thread may call door.

#include <optional>
#include <string>
#include <string_view>

#include "control/ControlProtocol.h"
#include "usbmux/Usbmux.h"

namespace vantry {

using control::kControlPort;

// Sends line (without its line end) and returns the trimmed UTF-8 answer, or nullopt when
// the tunnel, the send or the receive failed, or the answer is not UTF-8. Never throws.
// Logs "door " + the first five characters only, so proofs, folders and passwords never
// reach the log.
std::optional<std::string> door(const Phone& phone, std::string_view line, Seconds timeout);

// How door logs an answer: "?" when absent, "PASSWORD (hidden)" for a password.
std::string loggedAnswer(const std::optional<std::string>& answer);

}  // namespace vantry
