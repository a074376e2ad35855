#pragma once
// What the benchmarks that run the real programs share: running again under a private keyring
// so the phone's password never reaches the user's, or on a private desktop.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vantry::testing {

// Runs this program again under one of the suites' wrapper scripts (tests/scripts/<script>,
// under the source folder given), with the same arguments.
[[noreturn]] inline void under(const std::string& sourceDir, const std::string& script, int argc,
                               char** argv) {
    std::string path = sourceDir + "/tests/scripts/" + script;
    std::string self = std::filesystem::canonical("/proc/self/exe").string();
    std::vector<char*> args = {path.data(), self.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(path.c_str(), args.data());
    std::perror(path.c_str());
    std::_Exit(2);
}

// Inside a private D-Bus session with a keyring of its own (with-keyring).
[[noreturn]] inline void underKeyring(const std::string& sourceDir, int argc, char** argv) {
    under(sourceDir, "with-keyring", argc, argv);
}

// On a private desktop: Xvfb, a tray host, a notification daemon and a keyring (with-desktop).
[[noreturn]] inline void underDesktop(const std::string& sourceDir, int argc, char** argv) {
    under(sourceDir, "with-desktop", argc, argv);
}

}  // namespace vantry::testing
