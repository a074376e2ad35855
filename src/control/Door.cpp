/*
 * Carries out one exchange with the phone over a fresh tunnel: connect, send the line, wait for
 * the answer, log, cancel. Failures surface as Fail exceptions from the connection and are turned
 * into nullopt here, so callers see one kind of failure.
 */
#include "control/Door.h"

#include "base/Log.h"
#include "base/Text.h"

namespace vantry {
namespace {

// The first five characters, not bytes: a name with accents must not be cut mid-letter.
std::string firstFive(std::string_view line) {
    size_t i = 0;
    for (int chars = 0; i < line.size() && chars < 5; ++chars) {
        // Steps over a lead byte, then over its continuation bytes (10xxxxxx): "éabcd" is five
        // characters but six bytes.
        ++i;
        while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(line.substr(0, i));
}

}  // namespace

std::string loggedAnswer(const std::optional<std::string>& answer) {
    if (!answer) return "?";
    // Matching the prefix hides all that follows it, the name as well as the password.
    if (answer->starts_with(control::kPassword))
        return std::string(control::kPassword) + " (hidden)";
    return *answer;
}

std::optional<std::string> door(const Phone& phone, std::string_view line, Seconds timeout) {
    std::string tag = "door " + firstFive(line);
    std::shared_ptr<Conn> conn;
    try {
        conn = usbTunnel(phone, kControlPort);
    } catch (const Fail& e) {
        log(tag + ": " + e.description());
        return std::nullopt;
    }
    std::optional<std::string> bytes;
    try {
        conn->put(std::string(line) + "\n", kSendLimit);
        bytes = conn->get(control::kAnswerLimit, 1, timeout);
    } catch (const Fail&) {
        // A failed send or receive joins the path for a missing answer, so the connection is still
        // cancelled.
        bytes.reset();
    }
    if (!bytes) {
        log(tag + ": no answer in " + std::to_string(static_cast<long long>(timeout.count())) +
            " s");
        conn->cancel();
        return std::nullopt;
    }
    std::optional<std::string> answer;
    // Bytes that are not UTF-8 leave the answer absent, and it is logged as "?".
    if (validUtf8(*bytes)) answer = std::string(trimmed(*bytes));
    log(tag + " -> " + loggedAnswer(answer));
    conn->cancel();
    return answer;
}

}  // namespace vantry
