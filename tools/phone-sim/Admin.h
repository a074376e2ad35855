#pragma once
// The admin commands that turn the simulated phone's knobs, one text line each:
//   unplug | plug | app open|close | disk on|off | wifi on|off | pairing allow|deny|wait
//   trust on|off | readonly on|off | full on|off | afc on|off | lock on|off | vend allow|deny
//   network on|off
//   busy N | cut N | rate N | status | quit
//   link cable RTT_MS MB_PER_S | link wifi RTT_MS MB_PER_S | link off
// Words are separated by spaces; N is a decimal count (0 turns busy, cut and rate off).
// RTT_MS and MB_PER_S are plain decimals (0.5, 12.5): the round trip in ms (0: no delay) and
// 10^6 bytes a second each way (0: no limit); link off leaves both paths unshaped.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "App.h"
#include "LinkModel.h"

namespace vantry::sim {

struct Command {
    enum class Verb {
        plugged,
        app,
        disk,
        wifi,
        pairing,
        trust,
        readOnly,
        full,
        fileSharing,  // afc: house_arrest may start
        lock,         // a passcode stands before lockdownd sessions
        vend,         // house_arrest hands out the app's container
        network,      // usbmuxd lists the phone on Wi-Fi as well
        busy,
        cut,
        rate,
        link,  // the link model of the cable or Wi-Fi; off: both unshaped
        status,
        quit
    };
    Verb verb = Verb::status;
    bool on = false;  // plugged, app (open), disk, wifi, trust, readOnly, full, fileSharing,
                      // lock, vend (allow), network; link (on: set one path)
    Pairing pairing = Pairing::allow;  // pairing
    uint64_t number = 0;               // busy, cut, rate
    bool wifiLink = false;             // link: the Wi-Fi path rather than the cable
    PathSettings line{};               // link, when on
    bool operator==(const Command&) const = default;
};

// The command on a line (a trailing CR is ignored), or why it is not one: the text that
// follows "error: " in the answer.
std::variant<Command, std::string> parseCommand(std::string_view line);

// One line of help listing the commands, for error answers.
inline constexpr std::string_view kCommandList =
    "unplug, plug, app open|close, disk on|off, wifi on|off, pairing allow|deny|wait, "
    "trust on|off, readonly on|off, full on|off, afc on|off, lock on|off, vend allow|deny, "
    "network on|off, busy N, cut N, rate N, link cable|wifi RTT_MS MB_PER_S, link off, status, "
    "quit";

}  // namespace vantry::sim
