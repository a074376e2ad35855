#pragma once
// The update feed: an RSS "appcast" in Sparkle's format, fetched with libcurl and read with
// expat. Nothing here downloads or runs an update; the most it yields is a download page for
// the user to open.
//
// Threads: every call may run on any thread, several at once. fetchFeed blocks for network
// I/O (15 s at most); the rest is pure.

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/Fail.h"

namespace vantry {

inline constexpr size_t kFeedLimit = 1 << 20;  // a bigger body is refused
inline constexpr long kFeedRedirects = 3;
inline constexpr Seconds kFeedTimeout{15};
// Why a feed address (or where it redirects) is refused without being fetched.
inline constexpr std::string_view kFeedNotHttps = "the update address must use https";

// One <item> of the feed.
struct FeedItem {
    std::string version;  // sparkle:version, compared with the running version
    std::string shown;    // sparkle:shortVersionString, else the version
    std::string link;     // the download page: the item's <link>, else the enclosure's url
    bool operator==(const FeedItem&) const = default;
};

// What a feed says to the running version. offer is set only for a newer item with an https
// download page; otherwise why says in lower-case words what stood in the way (also when
// upToDate, which means the feed was read and nothing in it is newer).
struct FeedVerdict {
    std::optional<FeedItem> offer;
    bool upToDate = false;
    std::string why;
};

// Numeric part by part: "1.10" > "1.9", "0.1.0" == "0.1"; a part with letters after its
// number ranks below the bare number ("1.0b2" < "1.0"). Returns -1, 0 or 1.
int compareVersions(std::string_view a, std::string_view b);

// The newest item with a version (the first of equals) decides.
FeedVerdict judgeFeed(std::string_view xml, std::string_view running);

// judgeFeed's offer; why (when given) receives its reason when nothing is offered.
std::optional<FeedItem> newestOffer(std::string_view xml, std::string_view running,
                                    std::string* why = nullptr);

// Whether url is an https address (the scheme in any case).
bool isHttpsAddress(std::string_view url);

// The body at url: https only, redirects included (at most kFeedRedirects), the server's
// certificate checked against the system's CAs; kFeedTimeout in all, kFeedLimit bytes. Throws
// Fail with a lower-case sentence (kFeedNotHttps before any connection for an address that
// is not https, "the feed is too large", "the update server is not reachable (...)"). A set
// stop flag ends the transfer within a second.
std::string fetchFeed(const std::string& url);
std::string fetchFeed(const std::string& url, const std::atomic<bool>& stop);

// Tests: also trust the CA certificates in this PEM file (empty: the system's alone).
// Verification itself is never turned off.
void setFeedCaFileForTesting(std::string path);

// The build's settings: the feed address (empty: updates off) and the running version.
std::string_view builtInFeed();
std::string_view runningVersion();

}  // namespace vantry
