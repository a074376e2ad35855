/*
 * Converts between path components, hrefs, times, names and header values and the text the closed
 * disk exchanges. Small helpers are layered: joining serves the parent and sibling functions, one
 * encoder serves single names and whole hrefs, and one UTC breakdown feeds both date formats.
 * Nothing is kept between calls, so they can run in any order. The URL parser answers unusable
 * input with nullopt, while the timeout reader falls back to a default.
 */
#include "closeddisk/Formats.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "base/Text.h"

namespace vantry::disk {

namespace {

std::tm utc(AFC::Time t) {
    // Rounds down, not towards zero, so half a second before 1970 becomes -1 and prints as
    // 23:59:59 instead of 00:00:00.
    auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm g{};
    // The reentrant form fills the local struct; gmtime's shared buffer could be overwritten by
    // another thread.
    gmtime_r(&tt, &g);
    return g;
}

// The longest number of seconds a lock timeout may carry (2^32 - 1).
constexpr size_t kTimeoutDigits = 10;

}  // namespace

std::string join(const std::vector<std::string>& parts, size_t count) {
    // A count beyond the end means the whole path; without the clamp, first() would be undefined.
    return joinPath(std::span(parts).first(std::min(count, parts.size())));
}

std::string join(const std::vector<std::string>& parts) {
    return joinPath(parts);
}

std::string parentOf(const std::vector<std::string>& path) {
    // The empty check comes first because size() - 1 would wrap round to a huge count.
    return path.empty() ? "" : join(path, path.size() - 1);
}

std::string sibling(const std::vector<std::string>& path, const std::string& name) {
    std::string parent = parentOf(path);
    // A top-level name must not gain a leading slash.
    return parent.empty() ? name : parent + "/" + name;
}

std::string withoutQuery(std::string_view target) {
    auto pieces = splitDropEmpty(target, '?');
    return pieces.empty() ? std::string(target) : pieces.front();
}

std::string hrefEncode(std::string_view s) {
    return percentEncode(s, kHrefMarks);
}

std::string normaliseHref(std::string_view href) {
    std::string out;
    size_t i = 0;
    for (;;) {
        // Empty pieces are kept, so leading, doubled and trailing slashes survive: "/a/" is
        // handled as "", "a" and "".
        size_t j = href.find('/', i);
        std::string_view piece = href.substr(i, j == std::string_view::npos ? j : j - i);
        auto decoded = percentDecode(piece);
        // A piece that cannot be decoded is encoded from its literal text, so a malformed escape
        // does not lose the name.
        out += hrefEncode(decoded ? *decoded : std::string(piece));
        if (j == std::string_view::npos) break;
        out += '/';
        i = j + 1;
    }
    return out;
}

std::string rfc822(AFC::Time t) {
    // Fixed English names, since strftime would take them from the locale. tm_wday counts from
    // Sunday and tm_mon from January, both from 0, so they index the tables directly.
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm g = utc(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[g.tm_wday],
                  g.tm_mday, months[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
    return buf;
}

std::string iso(AFC::Time t) {
    std::tm g = utc(t);
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0: November 1994 is held as 94 and 10.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", g.tm_year + 1900, g.tm_mon + 1,
                  g.tm_mday, g.tm_hour, g.tm_min, g.tm_sec);
    return buf;
}

// Walks both names together, taking a digit run as one unit wherever both have one. "file10"
// against "file9" matches up to the digits, then 10 beats 9 and the result is 1. A result of 0
// does not mean identical strings: "A07" and "a7" compare equal.
int naturalCompare(std::string_view a, std::string_view b) {
    auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t i2 = i, j2 = j;
            while (i2 < a.size() && digit(a[i2])) ++i2;
            while (j2 < b.size() && digit(b[j2])) ++j2;
            std::string_view da = a.substr(i, i2 - i), db = b.substr(j, j2 - j);
            while (da.size() > 1 && da.front() == '0') da.remove_prefix(1);
            while (db.size() > 1 && db.front() == '0') db.remove_prefix(1);
            // With leading zeros gone, the longer run is the larger number, and runs of equal
            // length order as text. Nothing is converted to an integer, so a run of any length
            // cannot overflow.
            if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
            if (int c = da.compare(db)) return c < 0 ? -1 : 1;
            i = i2;
            j = j2;
            continue;
        }
        int ca = std::tolower(static_cast<unsigned char>(a[i]));
        int cb = std::tolower(static_cast<unsigned char>(b[j]));
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // One name is the start of the other here, and the shorter sorts first.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

std::optional<Url> parseUrl(std::string_view s) {
    if (s.empty()) return std::nullopt;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char ch = static_cast<unsigned char>(s[i]);
        if (ch <= 0x20 || ch >= 0x7f ||
            std::string_view("\"<>\\^`{|}").find(static_cast<char>(ch)) != std::string_view::npos) {
            return std::nullopt;
        }
        // The length is tested before the two digits are read, so a "%4" at the end is refused
        // without reading past it.
        if (ch == '%' &&
            (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
             !std::isxdigit(static_cast<unsigned char>(s[i + 2])))) {
            return std::nullopt;
        }
    }
    Url url;
    std::string_view rest = s;
    // "//host/x" starts with a slash but is not an absolute path; it enters this branch and is
    // refused for lack of a scheme.
    if (!s.starts_with("/") || s.starts_with("//")) {
        size_t colon = s.find("://");
        if (colon == std::string_view::npos || colon == 0 ||
            !std::isalpha(static_cast<unsigned char>(s[0]))) {
            return std::nullopt;
        }
        for (char ch : s.substr(0, colon)) {
            if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' &&
                ch != '.') {
                return std::nullopt;
            }
        }
        url.scheme = asciiLower(s.substr(0, colon));
        rest = s.substr(colon + 3);
        // The authority is cut off before looking for "@", so an "@" in the path is not mistaken
        // for the end of user information.
        size_t end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
            authority.remove_prefix(at + 1);
        }
        if (authority.empty()) return std::nullopt;
        url.authority = asciiLower(authority);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    url.path = std::string(rest.substr(0, rest.find_first_of("?#")));
    return url;
}

// Expects a lower-case scheme, as parseUrl gives it; any scheme but "https" counts as port 80.
// "host:443" under "https" becomes "host", while a bare ":443" stays, so the result is not
// emptied.
std::string withoutDefaultPort(std::string authority, const std::string& scheme) {
    std::string port = scheme == "https" ? ":443" : ":80";
    if (authority.size() > port.size() && authority.ends_with(port)) {
        authority.resize(authority.size() - port.size());
    }
    return authority;
}

std::string lockTimeout(std::string_view header) {
    // Items are tried in order and unusable ones skipped: "x, SECOND-600" gives "Second-600".
    for (const auto& item : splitDropEmpty(header, ',')) {
        std::string_view t = trimmed(item);
        if (asciiLower(t) == "infinite") return "Infinite";
        constexpr std::string_view kSecond = "second-";
        // At least one digit and at most kTimeoutDigits must follow the prefix, so a bare
        // "Second-" falls through to the next item.
        if (t.size() <= kSecond.size() || t.size() > kSecond.size() + kTimeoutDigits ||
            asciiLower(t.substr(0, kSecond.size())) != kSecond) {
            continue;
        }
        std::string_view digits = t.substr(kSecond.size());
        bool allDigits = true;
        for (char ch : digits) allDigits = allDigits && ch >= '0' && ch <= '9';
        if (allDigits) return "Second-" + std::string(digits);
    }
    return std::string(kLockTimeout);
}

}  // namespace vantry::disk
