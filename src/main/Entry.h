#pragma once
// Process entry: the Mac's display name, the mount folder, and the choice of mode.

#include <string>
#include <vector>

namespace vantry {

// The pretty host name (PRETTY_HOSTNAME in machineInfo), else the kernel's host name, else
// "Mac". The file is a parameter so tests can use their own.
std::string macNameFrom(const std::string& machineInfo = "/etc/machine-info");

// Computed once at start: the name sent in greetings and the folder the disk is mounted on
// (~/Library/Application Support/Vantry for Mac/Vantry, created with its parents, no
// trailing slash).
const std::string& macName();
const std::string& mountDir();

// Computes macName and mountDir and makes the log's folder (~/Library/Logs; macOS always
// has it, Linux homes do not).
void startUp();

struct Mode {
    enum class Kind { selftest, render, normal };
    Kind kind = Kind::normal;
    std::string renderFolder;  // for render
    bool slow = false;         // "--slow" anywhere; only render uses it
    bool operator==(const Mode&) const = default;
};

// args[0] is the program path. "--selftest" anywhere wins; the first "--render" with a
// following argument chooses render mode; everything else is normal mode.
Mode chooseMode(const std::vector<std::string>& args);

}  // namespace vantry
