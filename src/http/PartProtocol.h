#pragma once
// The resumable upload's part protocol, shared by the relay, the fast copy and the closed
// disk that serves it: the header names, the part field both ways, and the held count.
//
// A large PUT goes in parts of one upload named by a fresh identifier. Each request carries
// "X-Vantry-Part: <id> <offset>", and " last" on the request that completes the file; the
// server answers a part with 202 and the bytes it now holds, or 409 with what it holds when
// the offset is not where its part ends. "<id> ?" with no body asks for that count alone.
// Offset 0 begins the part anew. No thread or ownership rules apply.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantry::parts {

inline constexpr std::string_view kPartHeader = "X-Vantry-Part";
inline constexpr std::string_view kHaveHeader = "X-Vantry-Have";

// An identifier: hex digits of either case (the clients send lower-case).
inline constexpr size_t kIdSize = 32;
// The field's words after the identifier: the question, and the mark of the last request.
inline constexpr std::string_view kAskWord = "?";
inline constexpr std::string_view kLastWord = "last";
// The offset a question reads as.
inline constexpr int64_t kAsk = -1;

// Request header lines, without their CR LF: a question for the held count, and data from
// offset on.
std::string askLine(std::string_view id);
std::string dataLine(std::string_view id, int64_t offset, bool last);

// The answer's header line, without its CR LF, for a held count.
std::string haveLine(int64_t held);

// A part field as the server reads it.
struct Field {
    std::string id;
    int64_t offset = kAsk;  // kAsk for a question
    bool last = false;

    bool asks() const { return offset == kAsk; }
    bool operator==(const Field&) const = default;
};

// The X-Vantry-Part value split at spaces: an identifier, then "?" or a decimal offset (the
// disk has always read "-1" as the question too), then "last" or anything; later words are
// ignored. nullopt when malformed.
std::optional<Field> parseField(std::string_view value);

// The count in an answer head's X-Vantry-Have: decimal digits only, no sign, within 64 bits
// signed. nullopt when the header is missing or holds anything else.
std::optional<int64_t> held(std::string_view answerHead);

}  // namespace vantry::parts
