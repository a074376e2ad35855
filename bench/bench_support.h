#pragma once
// What the benchmarks that run the real programs share: running again under a private keyring
// so the phone's password never reaches the user's.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vantry::testing {

// Runs this program again inside a private D-Bus session with a keyring of its own
// (tests/scripts/with-keyring, under the source folder given).
[[noreturn]] inline void underKeyring(const std::string& sourceDir, int argc, char** argv) {
    std::string script = sourceDir + "/tests/scripts/with-keyring";
    std::string self = std::filesystem::canonical("/proc/self/exe").string();
    std::vector<char*> args = {script.data(), self.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(script.c_str(), args.data());
    std::perror(script.c_str());
    std::_Exit(2);
}

}  // namespace vantry::testing
