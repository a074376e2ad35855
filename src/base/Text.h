#pragma once
// Small text helpers shared by the protocol code.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantry {

bool validUtf8(std::string_view s);

// Text without ASCII white space at either end.
std::string_view trimmed(std::string_view s);

// A decimal integer with an optional leading sign and nothing else; nullopt when the text is
// not one or does not fit.
std::optional<int64_t> decimalValue(std::string_view s);

// ASCII letters lower-cased; every other byte as it is.
std::string asciiLower(std::string_view s);

// The value of one hex digit of either case; -1 for any other character.
int hexValue(char c);

// Bytes as lower-case hex digits, two per byte.
std::string hexLower(std::string_view bytes);

// A decimal port 0..65535 and nothing else; nullopt otherwise.
std::optional<uint16_t> portValue(std::string_view s);

// The lines of a message head split at CR LF, without the empty ones (the blank line that ends
// a head). The views point into head.
std::vector<std::string_view> headLines(std::string_view head);

// The system's text for an errno value (thread-safe, unlike strerror).
std::string errnoText(int err);

// Splits at every sep, dropping empty pieces.
std::vector<std::string> splitDropEmpty(std::string_view text, char sep);

// Percent-decoding to whatever bytes the escapes give; nullopt when an escape is malformed.
std::optional<std::string> percentDecodeBytes(std::string_view text);

// Percent-decoding; nullopt when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

// Percent-encoding: ASCII letters and digits and the characters in kept stay as they are;
// every other byte becomes "%" and two upper-case hex digits.
std::string percentEncode(std::string_view text, std::string_view kept);
// What the callers keep besides letters and digits, each for what its text becomes:
inline constexpr std::string_view kUnreservedMarks = "-._~";  // any part of a URL
// One path segment of a request: a segment's characters less ";".
inline constexpr std::string_view kSegmentMarks = "!$&'()*+,-.:=@_~";
// A whole href path as a WebDAV server writes it: "/" kept, less "&+;".
inline constexpr std::string_view kHrefMarks = "!$'()*,-./:=@_~";
// Percent-encoding that leaves only ASCII letters and digits as they are.
std::string percentEncodeStrict(std::string_view text);

// Path pieces joined into one path, each after the first behind a single "/" (the slashes
// at a seam count as that one): {"a", "b"} "a/b", {"/top", "/a"} "/top/a", {"/", "a"} "/a",
// {"", "a"} "/a", {"a", ""} "a/"; none "".
std::string joinPath(std::span<const std::string> pieces);
std::string joinPath(std::initializer_list<std::string_view> pieces);

// 16 random bytes as 32 lower-case hex digits; a random version-4 UUID in upper case.
std::string randomHex16();
std::string randomUuid();

}  // namespace vantry
