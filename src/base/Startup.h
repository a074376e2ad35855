#pragma once
// Start-up facts every front end needs: the Mac's display name and the mount folder.

#include <string>

namespace vantry {

// The pretty host name (PRETTY_HOSTNAME in machineInfo), else the kernel's host name, else
// "Mac". The file is a parameter so tests can use their own.
std::string macNameFrom(const std::string& machineInfo = "/etc/machine-info");

// The operating system's name and version for the start-up line (PRETTY_NAME), else "Linux".
std::string osName(const std::string& osRelease = "/etc/os-release");

// Computed once at start: the name sent in greetings and the folder the disk is mounted on
// (~/Library/Application Support/Vantry for Mac/Vantry, created with its parents, no
// trailing slash).
const std::string& macName();
const std::string& mountDir();

// Computes macName and mountDir and makes the log's folder (~/Library/Logs; macOS always
// has it, Linux homes do not).
void startUp();

}  // namespace vantry
