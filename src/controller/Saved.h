#pragma once
// The per-phone disk passwords, kept by the Secret Service (GNOME Keyring, KeePassXC...)
// as items labelled "Vantry" with the attributes service = "Vantry" and account = the phone's
// serial.
//
// Any thread may call these; each call blocks for at most kKeychainDeadline. When no Secret
// Service answers (no session bus, no keyring daemon, a locked collection, no answer in
// time) a password is kept in this process's memory for this run only, and
// "keychain: unavailable (<reason>)" is logged once per process. A password is never written
// to a file by us and never logged. Failures are not reported: a password that could not be
// read is absent, which leads to a new pairing.

#include <chrono>
#include <optional>
#include <string>

namespace vantry::Saved {

inline constexpr std::chrono::seconds kKeychainDeadline{10};

// The saved password of serial; absent when there is none, it is not valid UTF-8, or the
// keychain cannot be read.
std::optional<std::string> password(const std::string& serial);

// Replaces the saved password of serial.
void set(const std::string& serial, const std::string& password);

// Deletes the saved password of serial.
void forget(const std::string& serial);

}  // namespace vantry::Saved
