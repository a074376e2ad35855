#pragma once
// What the benchmarks that run the real programs share: running again under a private keyring
// so the phone's password never reaches the user's, or on a private desktop; a private home.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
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

// A fresh folder for a benchmark run in-process with its FUSE mount: "home" becomes HOME
// (the XDG folders fall back inside it; no session bus, so the keychain is in memory and no
// notice is shown) and "phone/Documents" is the simulated phone's. nullopt without root or
// FUSE (the caller exits 77, a test's skip).
inline std::optional<std::filesystem::path> benchHome(const std::string& name) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0 || ::access("/dev/fuse", F_OK) != 0) {
        std::fprintf(stderr, "%s: needs root for FUSE mounts\n", name.c_str());
        return std::nullopt;
    }
    auto tmp = fs::temp_directory_path() / ("vantry-" + name + "-" + std::to_string(::getpid()));
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "phone" / "Documents");
    ::setenv("HOME", (tmp / "home").c_str(), 1);
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        ::unsetenv(var);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::chmod("/dev/fuse", 0666);
    return tmp;
}

}  // namespace vantry::testing
