/*
 * Parses, checks and writes the small text forms that paths, URLs, message heads and identifiers
 * are made of. The number and percent parsers answer bad input with nullopt instead of throwing,
 * while trimmed() and headLines() return views that last no longer than the caller's text.
 * percentDecode() is the byte decoder followed by validUtf8(), and both random names draw on
 * randomBytes(), which throws when the generator fails rather than let a predictable name out.
 */
#include "base/Text.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vantry {
namespace {

void randomBytes(unsigned char* out, int n) {
    if (RAND_bytes(out, n) != 1) throw std::runtime_error("no random bytes");
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

template <typename Pieces>
std::string joinedPath(const Pieces& pieces) {
    std::string out;
    bool first = true;
    // Slashes are cut from both sides of a seam before one is put back, so "a//" and "/b" give
    // "a/b". The first piece keeps its leading slashes, and with them an absolute path stays
    // absolute.
    for (std::string_view piece : pieces) {
        if (!first) {
            while (out.ends_with('/')) out.pop_back();
            while (piece.starts_with('/')) piece.remove_prefix(1);
            out.push_back('/');
        }
        first = false;
        out.append(piece);
    }
    return out;
}

}  // namespace

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<int64_t> decimalValue(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate as a negative number so that the minimum value fits too.
    int64_t v = 0;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // Tests v * 10 - d against the minimum before computing it, as signed overflow is
        // undefined. With v at -922337203685477580, d = 8 gives a limit of -922337203685477580 and
        // passes, landing exactly on the minimum; d = 9 gives -922337203685477579 and is refused.
        if (v < (kMin + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!negative) {
        // The minimum has no positive counterpart: "9223372036854775808" fails here, while the
        // same digits behind "-" are fine.
        if (v == kMin) return std::nullopt;
        v = -v;
    }
    return v;
}

bool validUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        // Heads are mostly ASCII and each header lookup reads the whole head: skip ASCII
        // eight bytes at a time.
        while (i + 8 <= s.size()) {
            uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            // A set top bit in one of the eight bytes means a non-ASCII character is near; the
            // code below then takes one character per round.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i == s.size()) break;
        auto c = static_cast<unsigned char>(s[i]);
        // The number of continuation bytes the lead byte calls for. C0 and C1 are refused because
        // they could only spell ASCII in two bytes, F5 and above because they lie past U+10FFFF.
        size_t n;
        if (c < 0x80)
            n = 0;
        else if ((c >> 5) == 6 && c >= 0xC2)
            n = 1;
        else if ((c >> 4) == 14)
            n = 2;
        else if ((c >> 3) == 30 && c <= 0xF4)
            n = 3;
        else
            return false;
        // i is below s.size() here, so the subtraction can't wrap. A character cut off by the end
        // of the text fails.
        if (n > s.size() - i - 1) return false;
        for (size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n + 1;
    }
    return true;
}

std::vector<std::string> splitDropEmpty(std::string_view text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    // After the last piece start becomes text.size() + 1, which ends the loop. "/a//b" split at
    // '/' gives "a" and "b".
    while (start <= text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::optional<std::string> percentDecodeBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must be there: "%4" fails, and "%41" gives 4 * 16 + 1 = 65, "A".
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]);
        int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
    auto out = percentDecodeBytes(text);
    if (!out || !validUtf8(*out)) return std::nullopt;
    return out;
}

std::string percentEncode(std::string_view text, std::string_view kept) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Works on bytes, not characters: "é" in UTF-8 is C3 A9 and becomes "%C3%A9". Taking them
    // unsigned keeps c >> 4 within 0..15 as an index.
    for (unsigned char c : text) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || kept.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 15]);
        }
    }
    return out;
}

std::string percentEncodeStrict(std::string_view text) {
    return percentEncode(text, {});
}

std::string joinPath(std::span<const std::string> pieces) {
    return joinedPath(pieces);
}

std::string joinPath(std::initializer_list<std::string_view> pieces) {
    return joinedPath(pieces);
}

std::string errnoText(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not be in buf.
    return ::strerror_r(err, buf, sizeof buf);
}

std::string randomHex16() {
    unsigned char b[16];
    randomBytes(b, sizeof b);
    return hexLower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string hexLower(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        // Where char is signed, a byte such as 0xC3 would be negative and its shift would index
        // before the digits.
        auto c = static_cast<unsigned char>(ch);
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::optional<uint16_t> portValue(std::string_view s) {
    // Five digits keep v at 99999 or less, so it can't overflow before the range test. Leading
    // zeros count towards the five: "00080" is 80, "000080" is refused.
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

std::vector<std::string_view> headLines(std::string_view head) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < head.size()) {
        size_t end = head.find("\r\n", start);
        // A last line without CR LF is still returned.
        if (end == std::string_view::npos) end = head.size();
        if (end > start) lines.push_back(head.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::string randomUuid() {
    unsigned char b[16];
    randomBytes(b, sizeof b);
    // The top four bits become the version, 4, and two lines on the top two bits of b[8] become
    // the variant, 10: 0xAB turns into 0x4B, and 0x05 into 0x85. The other 122 bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // 32 digits, 4 hyphens and the terminating zero.
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

}  // namespace vantry
