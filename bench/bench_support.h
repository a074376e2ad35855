#pragma once
// What the benchmarks that run the real programs share: reproducible file contents, and
// running again under a private keyring so the phone's password never reaches the user's.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace vantry::testing {

// Reproducible bytes: a file is known by its seed and size alone.
inline std::string content(uint64_t seed, size_t n) {
    std::string out(n, '\0');
    uint64_t x = seed;
    for (size_t at = 0; at < n; at += 8) {
        x += 0x9e3779b97f4a7c15ull;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        std::memcpy(out.data() + at, &z, std::min<size_t>(8, n - at));
    }
    return out;
}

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
