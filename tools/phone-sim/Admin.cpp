/*
 * Turns one line of admin text into a Command, or into the text that says why it is not one.
 * parseCommand splits the line into words and offers the first to one verb family after another:
 * bare verbs, two-word switches, pairing, counts, then link. The family that knows the verb
 * returns either way, so later families see only verbs still unmatched. Matching is exact, case
 * included.
 */
#include "Admin.h"

#include <charconv>
#include <map>
#include <vector>

#include "base/Text.h"

namespace vantry::sim {
namespace {

using Verb = Command::Verb;

std::optional<bool> onOff(std::string_view w, std::string_view yes, std::string_view no) {
    if (w == yes) return true;
    if (w == no) return false;
    return std::nullopt;
}

std::optional<uint64_t> count(std::string_view w) {
    uint64_t n = 0;
    // Checked before parsing: front() needs a non-empty word, and a leading sign is refused.
    if (w.empty() || w.front() < '0' || w.front() > '9') return std::nullopt;
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
    // from_chars stops quietly at the first non-digit, so "12x" would pass as 12 without the end
    // check; ec catches values beyond 64 bits.
    if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
    return n;
}

}  // namespace

std::variant<Command, std::string> parseCommand(std::string_view line) {
    // Words split at spaces only, so a CR left in place would stick to the last one and "status\r"
    // would match nothing.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto words = splitDropEmpty(line, ' ');
    if (words.empty()) return std::string("empty command");
    const std::string& verb = words[0];
    auto arity = [&](size_t n) { return words.size() == n; };

    if ((verb == "unplug" || verb == "plug" || verb == "status" || verb == "quit")) {
        if (!arity(1)) return verb + " takes no argument";
        if (verb == "status") return Command{Verb::status};
        if (verb == "quit") return Command{Verb::quit};
        return Command{Verb::plugged, verb == "plug"};
    }

    // Two-word switches: verb, then its two words for on and off.
    static const std::map<std::string, std::tuple<Verb, std::string_view, std::string_view>>
        switches = {
            {"app", {Verb::app, "open", "close"}},       {"disk", {Verb::disk, "on", "off"}},
            {"wifi", {Verb::wifi, "on", "off"}},         {"trust", {Verb::trust, "on", "off"}},
            {"readonly", {Verb::readOnly, "on", "off"}}, {"full", {Verb::full, "on", "off"}},
            {"afc", {Verb::fileSharing, "on", "off"}},   {"lock", {Verb::lock, "on", "off"}},
            {"vend", {Verb::vend, "allow", "deny"}},     {"network", {Verb::network, "on", "off"}},
        };
    if (auto it = switches.find(verb); it != switches.end()) {
        auto [v, yes, no] = it->second;
        // A wrong word count and a wrong word both end as nullopt and share one usage text;
        // testing arity first keeps words[1] in range.
        auto on = arity(2) ? onOff(words[1], yes, no) : std::nullopt;
        if (!on) return verb + " takes " + std::string(yes) + " or " + std::string(no);
        return Command{v, *on};
    }

    if (verb == "pairing") {
        static const std::map<std::string, Pairing> modes = {
            {"allow", Pairing::allow}, {"deny", Pairing::deny}, {"wait", Pairing::wait}};
        auto it = arity(2) ? modes.find(words[1]) : modes.end();
        if (it == modes.end()) return std::string("pairing takes allow, deny or wait");
        return Command{Verb::pairing, false, it->second};
    }

    static const std::map<std::string, Verb> counts = {
        {"busy", Verb::busy}, {"cut", Verb::cut}, {"rate", Verb::rate}};
    if (auto it = counts.find(verb); it != counts.end()) {
        auto n = arity(2) ? count(words[1]) : std::nullopt;
        if (!n) return verb + " takes one decimal number";
        // Fields fill in declaration order, so on and pairing get their defaults just to reach
        // number: "busy 3" sets number to 3.
        return Command{it->second, false, Pairing::allow, *n};
    }

    if (verb == "link") {
        constexpr const char* kLinkUsage = "link takes cable RTT_MS MB_PER_S, wifi RTT_MS MB_PER_S or off";
        if (arity(2) && words[1] == "off") return Command{Verb::link, false};
        // The path word is checked before the count, so "link wifi 20" gets an answer naming wifi,
        // while "link off 5" gets the general usage.
        if (words.size() < 2 || (words[1] != "cable" && words[1] != "wifi"))
            return std::string(kLinkUsage);
        if (!arity(4)) return "link " + words[1] + " takes RTT_MS and MB_PER_S";
        auto parsed = parsePathSettings(words[2], words[3]);
        if (auto* why = std::get_if<std::string>(&parsed)) return "link " + words[1] + ": " + *why;
        Command c{Verb::link, true};
        c.wifiLink = words[1] == "wifi";
        c.line = std::get<PathSettings>(parsed);
        return c;
    }

    return "unknown command \"" + verb + "\"; commands: " + std::string(kCommandList);
}

}  // namespace vantry::sim
