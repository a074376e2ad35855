#pragma once
// Start-up facts every front end needs: the Mac's display name, and the log's folder made
// private.

#include <string>

namespace vantry {

// The pretty host name (PRETTY_HOSTNAME in machineInfo), else the kernel's host name, else
// "Mac". The file is a parameter so tests can use their own.
std::string macNameFrom(const std::string& machineInfo = "/etc/machine-info");

// The operating system's name and version for the start-up line (PRETTY_NAME), else "Linux".
std::string osName(const std::string& osRelease = "/etc/os-release");

// Computed once at start: the name sent in greetings.
const std::string& macName();

// Computes macName and makes the log's folder and files private (secureLog). Nothing else
// is made: each folder is made when something is first written there.
void startUp();

}  // namespace vantry
