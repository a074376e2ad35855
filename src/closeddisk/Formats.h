#pragma once
// The closed disk's text formats: path joining for AFC, WebDAV hrefs, dates, Finder's name
// order, the Destination URL of a MOVE and the Timeout of a LOCK. Pure functions, safe on any
// thread; internal to the closed disk.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "afc/AFC.h"

namespace vantry::disk {

// The first count components joined with "/" (all of them without count).
std::string join(const std::vector<std::string>& parts, size_t count);
std::string join(const std::vector<std::string>& parts);
// The parent of a path given as components ("" for a single component).
std::string parentOf(const std::vector<std::string>& path);
// A name beside the path's last component.
std::string sibling(const std::vector<std::string>& path, const std::string& name);
// The target without its query: the first non-empty piece between "?", or the whole target.
std::string withoutQuery(std::string_view target);

// A name percent-encoded for an href: the characters of a URL path stay, less "<&>?+;#".
std::string hrefEncode(std::string_view s);
// Every piece of an href decoded and encoded again, so that clients see one spelling.
std::string normaliseHref(std::string_view href);

// "Sun, 06 Nov 1994 08:49:37 GMT" and "1994-11-06T08:49:37Z", in UTC.
std::string rfc822(AFC::Time t);
std::string iso(AFC::Time t);

// Finder's order: case-insensitive, runs of digits compared by value; <0, 0 or >0.
int naturalCompare(std::string_view a, std::string_view b);

// A Destination header split into its authority (absent for an absolute path) and its path,
// still percent-encoded; nullopt when it is not a URL.
struct Url {
    std::optional<std::string> authority;  // lower-cased, without user information
    std::string scheme;                    // lower-cased
    std::string path;
};
std::optional<Url> parseUrl(std::string_view s);
// host[:port] without the scheme's default port.
std::string withoutDefaultPort(std::string authority, const std::string& scheme);

// The lock timeout to answer for a Timeout header: its first well-formed item ("Infinite" or
// "Second-" and digits, "Infinite" in its standard spelling), else kLockTimeout. The result
// never carries anything of the client's but those words and digits.
inline constexpr std::string_view kLockTimeout = "Second-3600";
std::string lockTimeout(std::string_view header);

}  // namespace vantry::disk
