/*
 * Fetches an update feed over https and decides whether it offers the running version something
 * newer. fetchFeed returns the raw body, and judgeFeed takes such a body as text; nothing here
 * joins the two. judgeFeed lets expat drive the Appcast callbacks, which gather items, then picks
 * the highest by compareVersions and checks its link. fetchFeed collects the body in a Transfer,
 * whose callbacks enforce the size cap and the stop flag, and turns failures into Fail sentences.
 * The state shared between calls is the test CA path, under its mutex, and libcurl's one-time
 * global set-up.
 */
#include "updates/Feed.h"

#include <curl/curl.h>
#include <expat.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/Text.h"
#include "platform/DesktopWords.h"

#ifndef VANTRY_FEED_URL
#define VANTRY_FEED_URL ""
#endif
#ifndef VANTRY_VERSION
// Without a version from the build, a feed item such as "0.1" counts as newer.
#define VANTRY_VERSION "0"
#endif

namespace vantry {

std::string_view builtInFeed() {
    return VANTRY_FEED_URL;
}
std::string_view runningVersion() {
    return VANTRY_VERSION;
}

namespace {

// One dot-separated part: its number (digits without leading zeros, so any length compares)
// and what follows the number.
struct Part {
    // Both fields are views into the caller's string and must not outlive it.
    std::string_view digits;
    std::string_view rest;
};

// "007b2" gives digits "7" and rest "b2". "0" gives empty digits, just like an empty part, which
// is what makes a missing part equal to 0.
Part partOf(std::string_view s) {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    std::string_view digits = s.substr(0, n);
    while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
    return {digits, s.substr(n)};
}

// string_view::compare promises only the sign of its result, while compareVersions promises -1, 0
// or 1.
int sign(int v) {
    return (v > 0) - (v < 0);
}

int compareParts(Part a, Part b) {
    // With leading zeros gone, the longer run of digits is the larger number: "10" beats "9". Runs
    // of equal length order as text exactly as they do as numbers, so nothing is converted and
    // nothing can overflow.
    if (a.digits.size() != b.digits.size()) return a.digits.size() < b.digits.size() ? -1 : 1;
    if (int c = a.digits.compare(b.digits)) return sign(c);
    // "1.0b2" is a pre-release of "1.0".
    if (a.rest.empty() != b.rest.empty()) return a.rest.empty() ? 1 : -1;
    // Two tails compare as plain text, so "b1" ranks below "rc1".
    return sign(a.rest.compare(b.rest));
}

// Cuts the first part off s and leaves the remainder in s. An empty s gives an empty part and
// stays empty, so the shorter version can still be asked once it has run out.
std::string_view nextPart(std::string_view& s) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    // The npos case needs its own branch: npos + 1 wraps to 0, s would never shrink, and the loop
    // in compareVersions would not end.
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    return part;
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
    a = trimmed(a);
    b = trimmed(b);
    // Runs until both sides are used up. For "1.10" and "1.9" the first parts tie, then "10"
    // against "9" returns 1.
    while (!a.empty() || !b.empty()) {
        // A missing part counts as 0: "0.1" == "0.1.0".
        if (int c = compareParts(partOf(nextPart(a)), partOf(nextPart(b)))) return c;
    }
    return 0;
}

namespace {

constexpr std::string_view kSparkle = "http://www.andymatuschak.org/xml-namespaces/sparkle";

// Expat callbacks collecting the items. With namespace processing on, a name arrives as
// "<namespace URI> <local name>", or the local name alone without a namespace.
struct Appcast {
    // Raw values as found in the feed, empty where absent; finishItem chooses between the two
    // sources.
    struct Item {
        std::string version, shown, link;       // from the item's own elements
        std::string encVersion, encShown, url;  // from its enclosure's attributes
    };
    bool rss = false;
    // Number of elements open now; the root is at 1.
    int depth = 0;
    int itemDepth = 0;  // 0: outside an item
    // Set from an item's start tag to its matching end tag.
    std::optional<Item> cur;
    std::vector<FeedItem> items;
    // Character data since the last tag of either kind.
    std::string text;

    // The Sparkle-namespace local name, or empty.
    static std::string_view sparkle(std::string_view name) {
        // The length test also keeps the index below in range. The space must follow directly, so
        // a longer URI that merely begins with this one does not match.
        if (name.size() <= kSparkle.size() || !name.starts_with(kSparkle) ||
            name[kSparkle.size()] != ' ')
            return {};
        return name.substr(kSparkle.size() + 1);
    }

    static void start(void* self, const XML_Char* name, const XML_Char** attrs) {
        auto& a = *static_cast<Appcast*>(self);
        std::string_view element(name);
        ++a.depth;
        // Drops whatever text the parent had before this child.
        a.text.clear();
        if (a.depth == 1) a.rss = element == "rss";
        // An item nested in another is not opened as one of its own, so itemDepth keeps pointing
        // at the outer one.
        if (element == "item" && !a.cur) {
            a.cur.emplace();
            a.itemDepth = a.depth;
        } else if (a.cur && a.depth == a.itemDepth + 1 && element == "enclosure") {
            // Expat passes attributes as name, value, name, value, ended by a null.
            for (const XML_Char** at = attrs; at[0] && at[1]; at += 2) {
                std::string_view key(at[0]);
                std::string value(trimmed(at[1]));
                if (key == "url")
                    a.cur->url = value;
                else if (sparkle(key) == "version")
                    a.cur->encVersion = value;
                else if (sparkle(key) == "shortVersionString")
                    a.cur->encShown = value;
            }
        }
    }

    // Expat may deliver one run of text in several calls, and s has no terminating null, so the
    // pieces are appended by length.
    static void characters(void* self, const XML_Char* s, int len) {
        static_cast<Appcast*>(self)->text.append(s, static_cast<size_t>(len));
    }

    static void end(void* self, const XML_Char* name) {
        auto& a = *static_cast<Appcast*>(self);
        std::string_view element(name);
        // depth is lowered only at the end of this function, so here it is still the level of the
        // closing element. Just direct children of the item count; a link deeper down is ignored.
        if (a.cur && a.depth == a.itemDepth + 1) {
            std::string t(trimmed(a.text));
            if (element == "link")
                a.cur->link = t;
            else if (sparkle(element) == "version")
                a.cur->version = t;
            else if (sparkle(element) == "shortVersionString")
                a.cur->shown = t;
        } else if (a.cur && a.depth == a.itemDepth) {
            a.finishItem();
        }
        a.text.clear();
        --a.depth;
    }

    // The item's own elements win over its enclosure's attributes.
    void finishItem() {
        Item& i = *cur;
        FeedItem item;
        item.version = !i.version.empty() ? i.version : i.encVersion;
        item.shown = !i.shown.empty() ? i.shown : !i.encShown.empty() ? i.encShown : item.version;
        item.link = !i.link.empty() ? i.link : i.url;
        // An item without a version cannot be ranked, so it is dropped.
        if (!item.version.empty()) items.push_back(std::move(item));
        // Clearing cur is what lets the next item start.
        cur.reset();
        itemDepth = 0;
    }
};

struct ParserFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

bool isHttps(std::string_view link) {
    return link.size() > 8 && asciiLower(link.substr(0, 8)) == "https://";
}

}  // namespace

// Each early return leaves offer empty and fills why. The newest item alone is judged: if its link
// is unfit, no older item is offered in its place.
FeedVerdict judgeFeed(std::string_view xml, std::string_view running) {
    FeedVerdict v;
    // The cap also keeps the size within int for the XML_Parse call below.
    if (xml.size() > kFeedLimit) {
        v.why = "the feed is too large";
        return v;
    }
    Appcast appcast;
    // The space given here is the separator that Appcast::sparkle looks for; the two must stay the
    // same.
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreateNS(nullptr, ' '));
    if (!parser) {
        v.why = "out of memory";
        return v;
    }
    XML_SetUserData(parser.get(), &appcast);
    XML_SetElementHandler(parser.get(), Appcast::start, Appcast::end);
    XML_SetCharacterDataHandler(parser.get(), Appcast::characters);
    // The document goes in whole and is marked final, so one that breaks off early is an error.
    bool ok = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) ==
              XML_STATUS_OK;
    // Items collected before a parse error are discarded with the rest.
    if (!ok || !appcast.rss) {
        v.why = "the address does not give an update feed";
        return v;
    }
    // Points into appcast.items, which no longer grows once parsing is over.
    const FeedItem* newest = nullptr;
    for (const auto& item : appcast.items)
        if (!newest || compareVersions(item.version, newest->version) > 0) newest = &item;
    if (!newest) {
        v.why = "the feed names no version";
        return v;
    }
    // Also taken when the running version is ahead of the whole feed. It comes before the link
    // check, so a bad link on an item that is not newer goes unreported.
    if (compareVersions(newest->version, running) <= 0) {
        v.upToDate = true;
        v.why = std::string(running) + " is the newest version";
        return v;
    }
    if (!isHttps(newest->link)) {
        v.why = "the download page of " + newest->shown + " is not https" +
                (newest->link.empty() ? std::string() : ": " + newest->link);
        return v;
    }
    v.offer = *newest;
    return v;
}

std::optional<FeedItem> newestOffer(std::string_view xml, std::string_view running,
                                    std::string* why) {
    FeedVerdict v = judgeFeed(xml, running);
    // why is left untouched when there is an offer.
    if (!v.offer && why) *why = std::move(v.why);
    return std::move(v.offer);
}

namespace {

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Transfer {
    std::string body;
    bool tooLarge = false;
    const std::atomic<bool>* stop = nullptr;

    static size_t write(char* data, size_t size, size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        size_t n = size * count;
        // Checked before appending, so body never exceeds kFeedLimit; a body of exactly that size
        // is accepted.
        if (t.body.size() + n > kFeedLimit) {
            t.tooLarge = true;
            return 0;  // ends the transfer with CURLE_WRITE_ERROR
        }
        t.body.append(data, n);
        return n;
    }

    // libcurl calls this repeatedly during a transfer, even an idle one. A nonzero result aborts
    // it with CURLE_ABORTED_BY_CALLBACK, which plainWords reports as "stopped".
    static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto& t = *static_cast<Transfer*>(self);
        return t.stop && t.stop->load() ? 1 : 0;
    }
};

std::string plainWords(CURLcode rc, const char* detail) {
    // The error buffer stays empty when libcurl had no details to add; its general text for the
    // code then stands in.
    std::string d = *detail ? detail : curl_easy_strerror(rc);
    switch (rc) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            // The address itself was checked before: a redirect led off https.
            return std::string(kFeedNotHttps) + " (the server sent it elsewhere: " + d + ")";
        case CURLE_URL_MALFORMAT:
            return "the feed address is not a web address (" + d + ")";
        case CURLE_TOO_MANY_REDIRECTS:
            return "the update server redirects too often";
        case CURLE_OPERATION_TIMEDOUT:
            return "the update server did not answer in time";
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
            return "the update server's certificate is not trusted (" + d + ")";
        case CURLE_FILESIZE_EXCEEDED:
            return "the feed is too large";
        case CURLE_ABORTED_BY_CALLBACK:
            return "stopped";
        default:
            return "the update server is not reachable (" + d + ")";
    }
}

std::mutex testCaLock;
std::string testCaFile;  // guarded by testCaLock

// Returns a copy made under the lock, so a later change of the path cannot disturb a fetch in
// progress.
std::string extraCaFile() {
    std::lock_guard hold(testCaLock);
    return testCaFile;
}

}  // namespace

bool isHttpsAddress(std::string_view url) {
    return isHttps(url);
}

void setFeedCaFileForTesting(std::string path) {
    std::lock_guard hold(testCaLock);
    testCaFile = std::move(path);
}

std::string fetchFeed(const std::string& url) {
    // The fetch ends before this function returns, so a local flag lives long enough.
    const std::atomic<bool> never{false};
    return fetchFeed(url, never);
}

std::string fetchFeed(const std::string& url, const std::atomic<bool>& stop) {
    // Never a plain http feed: anyone on the way could offer a "newer version" page.
    if (!isHttpsAddress(url)) throw Fail(std::string(kFeedNotHttps));
    static std::once_flag once;
    // Concurrent first callers wait here until one of them has finished the set-up.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) throw Fail("out of memory");
    CURL* c = curl.get();
    Transfer t;
    t.stop = &stop;
    char detail[CURL_ERROR_SIZE] = {};
    const std::string agent = std::string(words::kProduct) + "/" + std::string(runningVersion());
    const std::string caFile = extraCaFile();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // Redirect targets have a protocol list of their own, so both are set.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kFeedRedirects);
    curl_easy_setopt(
        c, CURLOPT_TIMEOUT_MS,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kFeedTimeout).count()));
    // Worker threads: no SIGALRM for name look-ups.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Refuses a size the server announces up front; Transfer::write covers bodies whose length is
    // not announced.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kFeedLimit));
    // Compressed answers are welcome; the cap counts the bytes after decoding.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Transfer::write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // libcurl skips the progress callback unless this is 0, and the stop flag would then go
    // unread.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Transfer::progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    CURLcode rc = curl_easy_perform(c);
    // Tested before rc: the aborted write comes back as CURLE_WRITE_ERROR, which plainWords would
    // call an unreachable server.
    if (t.tooLarge) throw Fail("the feed is too large");
    if (rc != CURLE_OK) throw Fail(plainWords(rc, detail));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // libcurl counts a transfer that ends in a 404 as successful here, so the status needs its own
    // check.
    if (status < 200 || status > 299)
        throw Fail("the update server answered " + std::to_string(status) + " instead of a feed");
    return std::move(t.body);
}

}  // namespace vantry
