#pragma once
// Whole-file reads and writes, and file contents, for tests.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vantry::testing {

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// n reproducible capital letters, for contents that are easy to read in a failure message.
inline std::string letters(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (auto& ch : s) {
        x = x * 1103515245u + 12345u;
        ch = static_cast<char>('A' + (x >> 16) % 26);
    }
    return s;
}

}  // namespace vantry::testing
