#pragma once
// Small text helpers shared by the protocol code.

#include <cstdint>
#include <optional>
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

// Splits at every sep, dropping empty pieces.
std::vector<std::string> splitDropEmpty(std::string_view text, char sep);

// Percent-decoding; nullopt when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

// Percent-encoding that leaves only ASCII letters and digits as they are.
std::string percentEncodeStrict(std::string_view text);

// 16 random bytes as 32 lower-case hex digits; a random version-4 UUID in upper case.
std::string randomHex16();
std::string randomUuid();

}  // namespace vantry
