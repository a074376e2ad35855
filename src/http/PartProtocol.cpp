/*
 * Builds and reads the header lines of a resumable upload. The builders return a line without its
 * line end, so the caller has to add one when joining it into a head. parseField takes what
 * askLine or dataLine puts after the colon, and held takes a whole answer head and finds the count
 * that haveLine writes.
 */
#include "http/PartProtocol.h"

#include <algorithm>
#include <cctype>

#include "base/Text.h"
#include "http/Http.h"

namespace vantry::parts {
namespace {

std::string line(std::string_view name, std::string_view value) {
    std::string out(name);
    out += ": ";
    out += value;
    return out;
}

bool isId(std::string_view s) {
    return s.size() == kIdSize && std::all_of(s.begin(), s.end(), [](char ch) {
               return std::isxdigit(static_cast<unsigned char>(ch));
           });
}

}  // namespace

std::string askLine(std::string_view id) {
    return line(kPartHeader, std::string(id) + " " + std::string(kAskWord));
}

std::string dataLine(std::string_view id, int64_t offset, bool last) {
    std::string value = std::string(id) + " " + std::to_string(offset);
    if (last) value += " " + std::string(kLastWord);
    return line(kPartHeader, value);
}

std::string haveLine(int64_t held) {
    return line(kHaveHeader, std::to_string(held));
}

std::optional<Field> parseField(std::string_view value) {
    auto words = splitDropEmpty(value, ' ');
    if (words.size() < 2 || !isId(words[0])) return std::nullopt;
    // "?" turns into -1, the value of kAsk, so the lower bound below admits questions and offsets
    // alike but refuses "-2".
    auto offset = words[1] == kAskWord ? std::optional<int64_t>(kAsk) : decimalValue(words[1]);
    if (!offset || *offset < kAsk) return std::nullopt;
    // A third word other than "last" leaves the flag false; it does not make the field malformed.
    return Field{words[0], *offset, words.size() >= 3 && words[2] == kLastWord};
}

std::optional<int64_t> held(std::string_view answerHead) {
    auto text = header(answerHead, kHaveHeader);
    // decimalValue alone would take a sign.
    if (!text || text->empty() ||
        !std::all_of(text->begin(), text->end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return std::nullopt;
    return decimalValue(*text);
}

}  // namespace vantry::parts
