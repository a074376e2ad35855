#pragma once
// The companion app's control protocol, shared by the door, the greeting parser and the
// simulated app: the phone ports, the command and answer words, and the limits.
//
// One command line ending in a line feed goes to the control port; one answer of at most
// kAnswerLimit bytes (line feed included) comes back, then the app closes the connection.
// Constants only: no thread or ownership rules apply.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantry::control {

// Phone ports: the control service, the WebDAV server on the cable, and the Wi-Fi server's
// port when the greeting's WIFI address names none.
inline constexpr uint16_t kControlPort = 8091;
inline constexpr uint16_t kWebDavPort = 8092;
inline constexpr uint16_t kWifiPort = 8443;

// A command line the app reads (longer ones are refused), and an answer the Mac reads in one
// receive.
inline constexpr size_t kCommandLimit = 4096;
inline constexpr size_t kAnswerLimit = 512;

// Commands.
inline constexpr std::string_view kHello = "HELLO";
inline constexpr std::string_view kPair = "PAIR";
inline constexpr std::string_view kStart = "START";
inline constexpr std::string_view kRoot = "ROOT";

// Answers.
inline constexpr std::string_view kOk = "OK";
inline constexpr std::string_view kOn = "ON";
inline constexpr std::string_view kOff = "OFF";
inline constexpr std::string_view kDenied = "DENIED";
inline constexpr std::string_view kNoFolder = "NOFOLDER";
inline constexpr std::string_view kTooLong = "TOOLONG";    // a top whose greeting would not fit
inline constexpr std::string_view kPassword = "PASSWORD";  // followed by the password and name
inline constexpr std::string_view kError = "ERROR";        // any refusal of a command line
inline constexpr std::string_view kUnknownCommand = "ERROR unknown command";

// Greeting keywords; each but PARTS and RW is followed by its value.
inline constexpr std::string_view kCable = "CABLE";
inline constexpr std::string_view kWifi = "WIFI";
inline constexpr std::string_view kFp = "FP";
inline constexpr std::string_view kParts = "PARTS";
inline constexpr std::string_view kRw = "RW";
inline constexpr std::string_view kDocs = "DOCS";

// The fingerprint after FP: SHA-256 as lower-case hex.
inline constexpr size_t kFingerprintSize = 64;

}  // namespace vantry::control
