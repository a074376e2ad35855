#pragma once
// Files through plain system calls, for the suites and benchmarks that work on a mount the way
// programs do: reproducible contents, whole reads and writes that keep errno, and errno's name.

#include <fcntl.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/Fd.h"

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

// A whole file, or nullopt with errno set.
inline std::optional<std::string> readWhole(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string out;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Writes all of bytes from offset on; false with errno set.
inline bool writeAll(int fd, std::string_view bytes, std::optional<off_t> offset = std::nullopt) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = offset ? ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                      *offset + static_cast<off_t>(done))
                           : ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

inline std::string errnoName(int err) {
    const char* name = ::strerrorname_np(err);
    return name ? name : "errno " + std::to_string(err);
}

}  // namespace vantry::testing
