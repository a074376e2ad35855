// The update feed: which item a feed offers the running version, version order, and fetching
// over loopback HTTPS with its redirect, status and size limits; never over plain http.

#include <gtest/gtest.h>

#include "feed_server.h"
#include "support.h"
#include "updates/Feed.h"

using namespace vantry;
using namespace vantry::testing;

namespace {

// Checks the update feed in two layers: judging XML text alone, then fetching it through a
// FeedServer on loopback. Feeds are built as strings by appcast() and item(), so a case differs
// from its neighbour in one detail, and most tests walk such a table. The fetch tests read a
// failure from the description of the Fail that fetchFeed throws, and read what reached the server
// from heads(). The trusted CA file is state shared by the whole process, so a test that changes
// it has to put it back. The test home is made here, during static initialization, before a test
// body runs.
const bool homeMade = [] {
    testHome();
    return true;
}();

// XML binds a prefix to this exact string and a parser compares it as text, so it is an identifier
// and not an address to load.
constexpr const char* kSparkleNs = "http://www.andymatuschak.org/xml-namespaces/sparkle";

// Prefix and namespace vary separately, so a case can keep the meaning under another prefix or
// keep the prefix with another meaning. The channel carries an https link of its own: a parser
// that took it for an item's link would wrongly pass the case without a download page. The items
// go in as raw XML, unescaped.
std::string appcast(const std::string& items, const std::string& prefix = "sparkle",
                    const std::string& ns = kSparkleNs) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" xmlns:" + prefix +
           "=\"" + ns +
           "\"><channel><title>Vantry</title>"
           "<link>https://example.com/channel-page</link>" +
           items + "</channel></rss>";
}

// An item with its versions as elements; an empty argument leaves that element out.
std::string item(const std::string& version, const std::string& shown, const std::string& link,
                 const std::string& prefix = "sparkle") {
    // The arguments are pasted in unescaped, so they must already be valid XML text. The release
    // notes link is added to every item and is https too, which makes it a second decoy when link
    // is empty.
    std::string x = "<item><title>Vantry " + shown + "</title>";
    if (!version.empty()) x += "<" + prefix + ":version>" + version + "</" + prefix + ":version>";
    if (!shown.empty())
        x += "<" + prefix + ":shortVersionString>" + shown + "</" + prefix + ":shortVersionString>";
    if (!link.empty()) x += "<link>" + link + "</link>";
    return x + "<" + prefix + ":releaseNotesLink>https://example.com/notes</" + prefix +
           ":releaseNotesLink></item>";
}

}  // namespace

namespace vantry {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in FeedItem's namespace.
// In the unnamed namespace above, a failed comparison would print raw bytes.
void PrintTo(const FeedItem& i, std::ostream* os) {
    *os << "{" << i.version << ", " << i.shown << ", " << i.link << "}";
}
}  // namespace vantry

TEST(Feed, VersionsCompareNumericallyPartByPart) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // 1.10 beats 1.9 because 10 > 9 as numbers, while text order would say the opposite. Absent
    // parts count as zero, so 0.1.0 equals 0.1 and an empty version equals 0.0. A letter suffix
    // ranks below the bare version: 1.0b2 lies between 0.9 and 1.0. The long rows of nines exceed
    // 64 bits, so parsing them into an integer would overflow; the one with more digits must win.
    const Case cases[] = {
        {"1.10", "1.9", 1},
        {"0.1.0", "0.1", 0},
        {"1.0", "1.0.1", -1},
        {"2", "10", -1},
        {"01.2", "1.2", 0},
        {" 1.2\n", "1.2", 0},
        {"1.0b2", "1.0", -1},
        {"1.0b2", "0.9", 1},
        {"99999999999999999999999", "9999999999999999999999", 1},
        {"", "0.0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(compareVersions(c.a, c.b), c.order);
        // Swapping the arguments must flip the sign, so a row with 1 also tests -1, and equal
        // pairs must stay 0 both ways.
        EXPECT_EQ(compareVersions(c.b, c.a), -c.order);
    }
}

// Running version 1.0 throughout.
TEST(Feed, OffersOnlyANewerItemWithAnHttpsDownloadPage) {
    // Three outcomes are told apart: an offer, no offer because the running version is current
    // (upToDate), and no offer because the feed is unusable (upToDate false). The last two both
    // need a reason in why.
    struct Case {
        const char* name;
        std::string xml;
        std::optional<FeedItem> offer;
        bool upToDate;
        const char* why;  // a piece of the reason when nothing is offered
    };
    // Selection comes before the https check: with 1.5 on https and 1.6 on http, 1.6 is chosen and
    // then refused, and 1.5 is not a fallback. The too large case pads with kFeedLimit spaces, so
    // the surrounding tags alone push it over the limit.
    const Case cases[] = {
        {"newer, as elements", appcast(item("1.2", "1.2 beta", "https://example.com/get")),
         FeedItem{"1.2", "1.2 beta", "https://example.com/get"}, false, ""},
        {"the same version", appcast(item("1.0.0", "1.0", "https://example.com/get")), std::nullopt,
         true, "1.0 is the newest version"},
        {"older", appcast(item("0.9", "0.9", "https://example.com/get")), std::nullopt, true,
         "newest"},
        {"no version", appcast(item("", "", "https://example.com/get")), std::nullopt, false,
         "the feed names no version"},
        {"only a display version", appcast(item("", "2.0", "https://example.com/get")),
         std::nullopt, false, "names no version"},
        {"http download page", appcast(item("1.2", "1.2", "http://example.com/get")), std::nullopt,
         false, "the download page of 1.2 is not https: http://example.com/get"},
        {"no download page: the channel's link is not the item's", appcast(item("1.2", "1.2", "")),
         std::nullopt, false, "not https"},
        {"not XML", "<html><body>Not found", std::nullopt, false,
         "the address does not give an update feed"},
        {"XML but not RSS", "<feed><item/></feed>", std::nullopt, false,
         "does not give an update feed"},
        {"empty", "", std::nullopt, false, "does not give an update feed"},
        {"versions as enclosure attributes",
         appcast("<item><title>2.0</title><enclosure url=\"https://example.com/Vantry-2.0.zip\" "
                 "sparkle:version=\"2.0.1\" sparkle:shortVersionString=\"2.0\" "
                 "length=\"1\" type=\"application/octet-stream\"/></item>"),
         FeedItem{"2.0.1", "2.0", "https://example.com/Vantry-2.0.zip"}, false, ""},
        {"the item's link before the enclosure's url; no display version: the version",
         appcast("<item><link>https://example.com/page</link><enclosure "
                 "url=\"https://example.com/x.zip\" sparkle:version=\"3\"/></item>"),
         FeedItem{"3", "3", "https://example.com/page"}, false, ""},
        {"an enclosure with an http url",
         appcast("<item><enclosure url=\"http://example.com/x\" "
                 "sparkle:version=\"3\"/></item>"),
         std::nullopt, false, "not https"},
        {"several items: the newest wins wherever it stands",
         appcast(item("1.9", "1.9", "https://example.com/1.9") +
                 item("1.10", "1.10", "https://example.com/1.10") +
                 item("1.2", "1.2", "https://example.com/1.2")),
         FeedItem{"1.10", "1.10", "https://example.com/1.10"}, false, ""},
        {"the newest is http: an older https one is not offered instead",
         appcast(item("1.5", "1.5", "https://example.com/1.5") +
                 item("1.6", "1.6", "http://example.com/1.6")),
         std::nullopt, false, "1.6 is not https"},
        {"the namespace counts, not the prefix",
         appcast(item("1.2", "1.2", "https://example.com/get", "s"), "s"),
         FeedItem{"1.2", "1.2", "https://example.com/get"}, false, ""},
        {"the sparkle prefix bound elsewhere",
         appcast(item("1.2", "1.2", "https://example.com/get"), "sparkle", "urn:other"),
         std::nullopt, false, "names no version"},
        {"too large", appcast(std::string(kFeedLimit, ' ')), std::nullopt, false,
         "the feed is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeedVerdict v = judgeFeed(c.xml, "1.0");
        EXPECT_EQ(v.offer, c.offer);
        EXPECT_EQ(v.upToDate, c.upToDate);
        // A piece of the reason is enough here, since the full text can carry a version or an
        // address. For an offer the reason is left unchecked.
        if (!c.offer) {
            EXPECT_NE(v.why.find(c.why), std::string::npos) << v.why;
        }

        // newestOffer must agree with judgeFeed on the same text. The marker shows that it writes
        // the reason just when there is no offer, and leaves the caller's string alone otherwise.
        std::string why = "untouched";
        EXPECT_EQ(newestOffer(c.xml, "1.0", &why), c.offer);
        EXPECT_EQ(why, c.offer ? "untouched" : v.why);
    }
}

TEST(Feed, FetchFollowsFewRedirectsAndRefusesWhatIsNotAFeedBody) {
    const std::string feed = appcast(item("1.2", "1.2", "https://example.com/get"));
    // The targets /a to /d are relative, so the feed has to resolve them against the address it
    // just asked. FeedServer ignores the path and answers by order of connection.
    auto moved = [](const std::string& to) {
        return httpAnswer(302, "", "Location: " + to + "\r\n");
    };
    struct Case {
        const char* name;
        // One reply is used per connection, in order. With three redirects the fourth connection
        // gets the feed; with four, the fetch must give up at the fourth 302 and leave the last
        // reply unused.
        std::vector<std::string> replies;
        std::string body;  // expected when error is empty
        std::string error;
    };
    // This is not XML, yet the fetch must return it: fetchFeed limits size and leaves the judging
    // to judgeFeed. At kFeedLimit bytes it passes, and one more byte is refused. Without a
    // Content-Length the size shows just by counting what arrives, hence the case that sends twice
    // the limit.
    const std::string limit(kFeedLimit, 'x');
    const Case cases[] = {
        {"a plain answer", {httpAnswer(200, feed)}, feed, ""},
        {"three redirects",
         {moved("/a"), moved("/b"), moved("/c"), httpAnswer(200, feed)},
         feed,
         ""},
        {"four redirects",
         {moved("/a"), moved("/b"), moved("/c"), moved("/d"), httpAnswer(200, feed)},
         "",
         "the update server redirects too often"},
        {"a redirect away from https",
         {moved("ftp://127.0.0.1/feed")},
         "",
         std::string(kFeedNotHttps) + " (the server sent it elsewhere: "},
        {"not found",
         {httpAnswer(404, "<html>gone</html>")},
         "",
         "the update server answered 404 instead of a feed"},
        {"exactly the cap", {httpAnswer(200, limit)}, limit, ""},
        {"past the cap, announced", {httpAnswer(200, limit + "x")}, "", "the feed is too large"},
        {"past the cap, until the connection closes",
         {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + limit + limit},
         "",
         "the feed is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case keeps unused replies from reaching the next one. Its destructor
        // cancels the listener, which releases a thread still waiting in accept().
        FeedServer server(c.replies);
        if (c.error.empty()) {
            EXPECT_EQ(fetchFeed(server.url()), c.body);
        } else {
            try {
                fetchFeed(server.url());
                ADD_FAILURE() << "no error";
            } catch (const Fail& e) {
                // Compared from the start, because some messages go on with details such as the
                // address.
                EXPECT_TRUE(e.description().starts_with(c.error)) << e.description();
            }
        }
    }
}

TEST(Feed, FetchSendsAPlainGetWithOurName) {
    FeedServer server({httpAnswer(200, "x")});
    fetchFeed(server.url("/path/appcast.xml?x=1"));
    // The server stores the head before it sends the reply, so the head is there once fetchFeed
    // has returned. The assert also guards the index below.
    ASSERT_EQ(server.heads().size(), 1u);
    const std::string head = server.heads()[0];
    EXPECT_TRUE(head.starts_with("GET /path/appcast.xml?x=1 HTTP/1.1\r\n")) << head;
    // The closing line break is part of the search, so a longer version string that merely begins
    // with ours would not match.
    EXPECT_NE(head.find("User-Agent: Vantry/" + std::string(runningVersion()) + "\r\n"),
              std::string::npos)
        << head;
}

TEST(Feed, FetchFailsInPlainWordsWithoutAServer) {
    std::string closed;
    {
        // The listener lives just for this block: it picks a free port, and its end leaves that
        // port with nobody listening, so the connection is refused quickly.
        auto listener = Listener::tcp();
        closed = "https://127.0.0.1:" + std::to_string(listener->port()) + "/appcast.xml";
    }
    struct Case {
        std::string url;
        const char* error;
    };
    const Case cases[] = {
        {closed, "the update server is not reachable ("},
        {"https://[::1", "the feed address is not a web address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        try {
            fetchFeed(c.url);
            ADD_FAILURE() << "no error";
        } catch (const Fail& e) {
            EXPECT_TRUE(e.description().starts_with(c.error)) << e.description();
        }
    }
}

// A server that takes the connection and never answers: the stop flag ends the wait long
// before the 15 s limit.
TEST(Feed, FetchEndsWhenStopped) {
    auto silent = Listener::tcp();  // never accepts; the kernel completes the connection
    // Already set when the fetch begins, so no second thread is needed to raise it.
    std::atomic<bool> stop{true};
    auto start = Clock::now();
    try {
        fetchFeed("https://127.0.0.1:" + std::to_string(silent->port()) + "/", stop);
        ADD_FAILURE() << "no error";
    } catch (const Fail& e) {
        EXPECT_EQ(e.description(), "stopped");
    }
    // The description tells a stop from a timeout; this bound shows that the full limit was not
    // waited out.
    EXPECT_LT(secondsSince(start), kFeedTimeout.count());
}

// Whoever sits between us and a plain http feed could offer any "newer version": an address
// that is not https, or a redirect to one, is refused before a byte goes to it.
TEST(Feed, NeverFetchesOverPlainHttp) {
    const std::string feed = appcast(item("1.2", "1.2", "https://example.com/get"));
    // It has replies ready so that a wrong fetch would succeed and leave its head behind. A server
    // that refused connections could hide such a fetch behind a different error.
    FeedServer plain({httpAnswer(200, feed), httpAnswer(200, feed)}, FeedServer::Scheme::http);
    const std::string plainUrl = plain.url();
    std::string upper = plainUrl;
    // Both schemes have four letters, so the rest of the address keeps its place. Schemes ignore
    // case, so HTTP must be refused just like http.
    upper.replace(0, 4, "HTTP");
    struct Case {
        const char* name;
        std::string url;
        std::string error;
    };
    // Made after plain, whose port it needs for the redirect target. This one speaks TLS with the
    // trusted certificate, so the first hop succeeds and the refusal can come just from the
    // Location.
    FeedServer toPlain({httpAnswer(302, "", "Location: " + plainUrl + "\r\n")});
    const Case cases[] = {
        {"an http address", plainUrl, std::string(kFeedNotHttps)},
        {"an HTTP address", upper, std::string(kFeedNotHttps)},
        {"an ftp address", "ftp://127.0.0.1/appcast.xml", std::string(kFeedNotHttps)},
        {"no scheme", "127.0.0.1/appcast.xml", std::string(kFeedNotHttps)},
        {"a redirect to http", toPlain.url(),
         std::string(kFeedNotHttps) + " (the server sent it elsewhere: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            fetchFeed(c.url);
            ADD_FAILURE() << "fetched";
        } catch (const Fail& e) {
            EXPECT_TRUE(e.description().starts_with(c.error)) << e.description();
        }
    }
    // One head here shows that the redirect really was received; the empty list below shows that
    // it was not followed.
    EXPECT_EQ(toPlain.heads().size(), 1u);
    EXPECT_TRUE(plain.heads().empty()) << plain.heads()[0];
    // A leading space is not trimmed away, whereas the case of the scheme does not matter.
    EXPECT_FALSE(isHttpsAddress(" https://127.0.0.1/"));
    EXPECT_TRUE(isHttpsAddress("HTTPS://127.0.0.1/"));
}

// The test certificate is trusted only through the CA file: without it the same server is
// refused, so verification is on.
TEST(Feed, AnUntrustedCertificateIsRefused) {
    FeedServer server({httpAnswer(200, "x")});
    // The server has to exist before this line: its constructor calls feedCertificate(), whose
    // first call registers the CA file and would undo the clearing if it came later.
    setFeedCaFileForTesting("");
    try {
        fetchFeed(server.url());
        ADD_FAILURE() << "fetched";
    } catch (const Fail& e) {
        EXPECT_TRUE(e.description().starts_with("the update server's certificate is not trusted"))
            << e.description();
    }
    // Put back by hand, since feedCertificate() registers the file just once per process. Without
    // this, later tests over https would be refused.
    setFeedCaFileForTesting(feedCertificate().certPath);
    // A handshake that fails throws inside the server before a head is stored, so an empty list
    // means that no request was sent.
    EXPECT_TRUE(server.heads().empty());
}
