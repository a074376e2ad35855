// Reading the WebDAV server's answers, once for all its clients (the disk, the folder picker,
// the fast copy, the relay): statuses, dates, targets, Content-Range, the multistatus parser,
// and hostile listings sifted or refused. Every body is fed in small pieces so that no rule
// depends on where a piece ends.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "http/WebDav.h"
#include "multistatus.h"

using namespace vantry;
using namespace vantry::testing;

namespace {

// A billion laughs: ten levels of ten references each.
std::string entityBomb(const std::string& inside) {
    // The root element binds the prefix D, so the text in inside can use D: names as it would in
    // an ordinary listing. Nothing expands unless inside refers to one of the entities: a single
    // &l9; stands for ten to the ninth copies of "lol", about 3 GB, out of a document of a few
    // hundred bytes.
    std::string out = "<?xml version=\"1.0\"?><!DOCTYPE D:multistatus [<!ENTITY l0 \"lol\">";
    for (int i = 1; i < 10; ++i) {
        out += "<!ENTITY l" + std::to_string(i) + " \"";
        // Each entity is ten references to the one declared just before it, so l1 is ten times l0
        // and l2 a hundred times.
        for (int k = 0; k < 10; ++k) out += "&l" + std::to_string(i - 1) + ";";
        out += "\">";
    }
    return out + "]><D:multistatus xmlns:D=\"DAV:\">" + inside + "</D:multistatus>";
}

// Feeds body in pieces of `step` bytes; false as soon as a piece is refused.
template <typename Parser>
bool feedAll(Parser& parser, const std::string& body, size_t step = 7) {
    // The last piece may be shorter, since substr clamps its length: ten bytes at the default step
    // arrive as 7 and 3. An empty body feeds nothing, so finish() alone judges it. A step of 0
    // would never advance.
    for (size_t at = 0; at < body.size(); at += step)
        if (!parser.feed(std::string_view(body).substr(at, step))) return false;
    // Every piece can be accepted and the document still be incomplete; a body cut off between
    // tags shows only here.
    return parser.finish();
}

// Compares all four fields at once. A failed check on it says only that the entries differ, so the
// caller puts the entry's name into the trace.
bool same(const DavEntry& a, const DavEntry& b) {
    return a.name == b.name && a.isFolder == b.isFolder && a.size == b.size && a.mtime == b.mtime;
}

}  // namespace

// Three conversions that every client shares, each driven by a table so that a new case is one
// more row. The trace names the row that failed, because the expectation itself shows only the two
// values.
TEST(WebDavText, StatusesDatesAndTargets) {
    // Only the 2xx rows mean success. Codes without a closer errno fall to EIO, among them a
    // redirect and 0, which is no HTTP status at all.
    const std::vector<std::pair<int, int>> statuses = {
        {200, 0},      {201, 0},      {204, 0},     {403, EROFS}, {404, ENOENT},
        {409, ENOENT}, {405, EEXIST}, {412, EEXIST}, {423, EBUSY}, {507, ENOSPC},
        {500, EIO},    {502, EIO},    {0, EIO},     {301, EIO}};
    for (auto [status, err] : statuses) {
        SCOPED_TRACE(status);
        EXPECT_EQ(errnoOf(status), err);
    }

    // Zero is both the epoch and the answer for text that cannot be read, so callers cannot tell
    // the two apart. The accepted form is the fixed-length GMT one, with outer blanks allowed. The
    // leap day row checks the calendar: 1 March 2028 is day 21244 after the epoch, 21244 * 86400 =
    // 1835481600, and one second earlier is the value expected.
    const std::vector<std::pair<const char*, int64_t>> dates = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {" Thu, 01 Jan 1970 00:00:00 GMT ", 0},
        {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
        {"Wed, 29 Feb 2027 10:00:00 GMT", 0},  // no such day
        {"Sun, 06 Nov 1994 24:49:37 GMT", 0},
        {"Sun, 06 Foo 1994 08:49:37 GMT", 0},
        {"Sun, 06 Nov 1994 08:49:37 UTC", 0},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0},
        {"1994-11-06T08:49:37Z", 0},
        {"", 0},
    };
    for (auto [text, seconds] : dates) {
        SCOPED_TRACE(text);
        EXPECT_EQ(httpDate(text), seconds);
    }

    // The root keeps its slash, while a slash at the end of a deeper path is dropped, as the /x/
    // row shows. With an empty base the root must still come out as "/", not as an empty target.
    EXPECT_EQ(davTarget("/p", "/"), "/p/");
    EXPECT_EQ(davTarget("", "/"), "/");
    // Escaping works on the UTF-8 bytes, so the one letter ü becomes two escapes. A percent sign
    // in a file name is escaped as well; left alone, it would be read back as the start of an
    // escape. Slashes and the four marks ~-._ stay as they are.
    EXPECT_EQ(davTarget("/p", "/a b/ü%~-._"), "/p/a%20b/%C3%BC%25~-._");
    EXPECT_EQ(davTarget("/p", "/x/"), "/p/x");
    // Paths must start with a slash and hold no "." or ".." segment. If such a segment went out,
    // "/p/a/../b" could be resolved to "/p/b", another file than the one asked for.
    for (const char* path : {"relative", "", "/a/../b", "/.", "/a/./b"}) {
        SCOPED_TRACE(path);
        try {
            // A return value is a failure here: the call has to leave by the exception, and the
            // line after it runs only if the path was accepted.
            davTarget("/p", path);
            ADD_FAILURE() << "taken";
        } catch (const DavError& e) {
            EXPECT_EQ(e.err, EINVAL);
        }
    }
}

// The header is read into first byte, last byte and total, with -1 for a part given as "*". Both
// ends are inclusive, so the last valid position in 10 bytes is 9 and "3-10/10" is refused. The
// length is last - first + 1: from 0 to INT64_MAX that is one more than an int64_t holds, while
// from 1 it is exactly INT64_MAX and passes.
TEST(WebDavText, ContentRange) {
    const std::vector<std::pair<const char*, std::optional<ContentRange>>> cases = {
        {"bytes 3-9/10", ContentRange{3, 9, 10}},
        {"  bytes   0-0/1 ", ContentRange{0, 0, 1}},
        {"bytes 3145728-10485759/10485760", ContentRange{3145728, 10485759, 10485760}},
        {"bytes 3-9/*", ContentRange{3, 9, -1}},
        {"bytes */10", ContentRange{-1, -1, 10}},
        {"bytes */*", ContentRange{-1, -1, -1}},
        {"bytes 9-3/10", std::nullopt},   // ends before it starts
        {"bytes -3-9/10", std::nullopt},  // negative
        {"bytes 3-9/-10", std::nullopt},
        {"bytes 3-9", std::nullopt},  // no total
        {"bytes 3-10/10", std::nullopt},  // past the end
        {"bytes 0-0/0", std::nullopt},
        {"items 3-9/10", std::nullopt},
        {"bytes 3-x/10", std::nullopt},
        {"bytes 3/10", std::nullopt},
        {"bytes 3-99999999999999999999/10", std::nullopt},
        {"bytes 0-9223372036854775807/10", std::nullopt},  // a length past 63 bits
        {"bytes 1-9223372036854775807/*", ContentRange{1, INT64_MAX, -1}},
        {"", std::nullopt},
    };
    for (const auto& [text, range] : cases) {
        SCOPED_TRACE(text);
        // Compares optionals, so a refused header and one whose parts are all unknown remain
        // different answers.
        EXPECT_EQ(contentRange(text), range);
    }
}

// Which hrefs name an entry of the folder "/p/d/", and by what name, for the disk (bytes)
// and for people (shown).
TEST(WebDavHrefs, NamesInsideAFolder) {
    struct Case {
        const char* href;
        std::optional<std::string> bytes, shown;
    };
    const std::string self = "/p/d/";
    // The rows pin an order of work. Scheme and host are skipped, query and fragment cut, and the
    // parent is compared by its decoded spelling: %70 is "p". Names are judged after decoding,
    // which is why %2E%2E is refused just like "..". An escaped slash does not count as a
    // separator; otherwise "/p/d%2Fx/y" would pass for something below "/p/d/".
    const Case cases[] = {
        {"/p/d/a", "a", "a"},
        {"/p/d/a/", "a", "a"},
        {"/p/d/a%20b", "a b", "a b"},
        {"/%70/d/e", "e", "e"},  // the parent spelled otherwise
        {"http://127.0.0.1:1234/p/d/a", "a", "a"},
        {"HTTPS://host/p/d/b", "b", "b"},
        {"/p/d/q?x=1#y", "q", "q"},
        {"/p/d/%C3%BC", "ü", "ü"},
        {"/p/d/bad%FF", "bad\xFF", "bad%FF"},  // not UTF-8: shown as received
        {"/p/d/%zz", std::nullopt, "%zz"},     // a malformed escape: shown as received
        {"/p/d/.hidden", ".hidden", ".hidden"},
        // The folder itself, and elsewhere.
        {"/p/d/", std::nullopt, std::nullopt},
        {"/p/d", std::nullopt, std::nullopt},
        {"/p/e/x", std::nullopt, std::nullopt},
        {"/p/d/s/x", std::nullopt, std::nullopt},
        {"/p/d%2Fx/y", std::nullopt, std::nullopt},  // an escape standing for "/"
        {"http://host", std::nullopt, std::nullopt},
        {"x", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        // Names no file can have.
        {"/p/d/%2F", std::nullopt, std::nullopt},
        {"/p/d/a%2Fb", std::nullopt, std::nullopt},
        {"/p/d/a%00b", std::nullopt, std::nullopt},
        {"/p/d/.", std::nullopt, std::nullopt},
        {"/p/d/..", std::nullopt, std::nullopt},
        {"/p/d/%2E%2E", std::nullopt, std::nullopt},
        {"/p/d//", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.href);
        // The two modes part only where the decoded bytes are no good as text. For bad%FF the disk
        // needs the real byte to address the file, while people get the escape. For %zz there are
        // no bytes to decode, so only the shown form exists.
        EXPECT_EQ(nameInside(c.href, self), c.bytes);
        EXPECT_EQ(nameInside(c.href, self, NameText::shown), c.shown);
    }
    // A slash at the end is ignored on either side, and so are the host and the spelling of
    // escapes: %64 is "d". The root matches even when written as an empty path. An escaped slash
    // is part of a name and does not match.
    EXPECT_TRUE(namesItself("/p/d/", "/p/d"));
    EXPECT_TRUE(namesItself("http://h/p/%64", "/p/d/"));
    EXPECT_TRUE(namesItself("/", ""));
    EXPECT_FALSE(namesItself("/p/d/x", "/p/d"));
    EXPECT_FALSE(namesItself("/p/d%2F", "/p/d/"));
}

// What the parser hands on: responses by their elements' local names, whatever the prefix
// or namespace, texts trimmed, only inside a response, the first href.
TEST(WebDavMultistatus, ResponsesByLocalName) {
    // The field whole is what feedAll must return. It is separate from responses because those
    // completed before an error have already been handed to the callback and are still expected.
    struct Case {
        const char* what;
        std::string xml;
        bool whole;
        std::vector<DavResponse> responses;
    };
    const std::string two = multistatus(folder("/p/") + file("/p/a.txt", 12));
    // The values of a response stand in the order href, folder, length, modified, free quota, used
    // quota, bad. They remain unparsed text at this stage, so "-2" passes through as it came. In
    // the row past the limit, the href is three bytes longer than kDavTextLimit because of its
    // "/p/"; only that response is marked, and the next one is read normally.
    const Case cases[] = {
        {"prefixed DAV names", two, true,
         {{"/p/", true, "", "", "", "", false}, {"/p/a.txt", false, "12", "", "", "", false}}},
        {"default namespace and white space around values",
         "<multistatus xmlns=\"DAV:\"><response><href>\n  /p/b%20c \n</href><propstat><prop>"
         "<getcontentlength> 7 </getcontentlength><resourcetype/></prop></propstat></response>"
         "</multistatus>",
         true, {{"/p/b%20c", false, "7", "", "", "", false}}},
        {"another prefix, and a collection from another namespace also counts",
         "<x:multistatus xmlns:x=\"DAV:\" xmlns:y=\"urn:other\"><x:response><x:href>/p/d/</x:href>"
         "<x:propstat><x:prop><x:resourcetype><y:collection/></x:resourcetype></x:prop>"
         "</x:propstat></x:response></x:multistatus>",
         true, {{"/p/d/", true, "", "", "", "", false}}},
        {"every property",
         multistatus(response("/p/", "<D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT"
                                     "</D:getlastmodified><D:quota-available-bytes>10"
                                     "</D:quota-available-bytes><D:quota-used-bytes>-2"
                                     "</D:quota-used-bytes>")),
         true, {{"/p/", false, "", "Sun, 06 Nov 1994 08:49:37 GMT", "10", "-2", false}}},
        {"the first href counts",
         multistatus("<D:response><D:href>/p/1</D:href><D:href>/p/2</D:href></D:response>"), true,
         {{"/p/1", false, "", "", "", "", false}}},
        {"a collection and an href outside any response change nothing",
         "<D:multistatus xmlns:D=\"DAV:\"><D:href>/p/stray</D:href><D:collection/>" +
             file("/p/f", 3) + "</D:multistatus>",
         true, {{"/p/f", false, "3", "", "", "", false}}},
        {"a text past the limit marks its response",
         multistatus(response("/p/" + std::string(kDavTextLimit, 'a'), "") + file("/p/g")), true,
         {{"", false, "", "", "", "", true}, {"/p/g", false, "1", "", "", "", false}}},
        {"not XML at all", "Service Unavailable", false, {}},
        {"empty", "", false, {}},
        {"an unbound prefix", "<D:multistatus><D:quota-available-bytes/></D:multistatus>", false,
         {}},
        {"not UTF-8", "\xff" + two, false, {}},
        {"cut off in the second response", two.substr(0, two.find("a.txt")), false,
         {{"/p/", true, "", "", "", "", false}}},
        {"broken after the first response",
         "<D:multistatus xmlns:D=\"DAV:\">" + folder("/p/") +
             "<D:response><D:href>/p/&&</D:href></D:response></D:multistatus>",
         false, {{"/p/", true, "", "", "", "", false}}},
        {"a document type stops the parse",
         "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"e\">]>"
         "<D:multistatus xmlns:D=\"DAV:\">" + file("/p/a") + "</D:multistatus>",
         false, {}},
        {"an entity bomb stops before anything expands", entityBomb(file("/p/&l9;")), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DavResponse> got;
        // The parser hands each response over by rvalue, so it can be moved into the list.
        // Returning true asks for more.
        Multistatus parser([&](DavResponse&& r) {
            got.push_back(std::move(r));
            return true;
        });
        EXPECT_EQ(feedAll(parser, c.xml), c.whole);
        // Must stop the test on a mismatch, since the loop below indexes both lists by the same i.
        ASSERT_EQ(got.size(), c.responses.size());
        for (size_t i = 0; i < got.size(); ++i) {
            const auto &g = got[i], &want = c.responses[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(g.bad, want.bad);
            if (want.bad) continue;  // what else it holds is not to be used
            EXPECT_EQ(g.href, want.href);
            EXPECT_EQ(g.folder, want.folder);
            EXPECT_EQ(g.length, want.length);
            EXPECT_EQ(g.modified, want.modified);
            EXPECT_EQ(g.quotaFree, want.quotaFree);
            EXPECT_EQ(g.quotaUsed, want.quotaUsed);
        }
    }

    // The callback stops the parse.
    int seen = 0;
    // The first call raises seen to 1, and 1 < 1 is false, so the parse ends there and feedAll
    // reports failure. A second delivery would leave seen at 2.
    Multistatus stopping([&](DavResponse&&) { return ++seen < 1; });
    EXPECT_FALSE(feedAll(stopping, multistatus(file("/p/a") + file("/p/b"))));
    EXPECT_EQ(seen, 1);
}

// The step after the parser: texts become numbers, and a response becomes an entry or is dropped.
// A missing length counts as 0, but one that is present must be a whole non-negative number that
// fits 63 bits, with nothing behind the digits. One bad length costs the entry, not a guess at its
// size.
TEST(WebDavMultistatus, EntriesAndQuotas) {
    auto with = [](std::string length, bool folder = false) {
        DavResponse r;
        r.folder = folder;
        r.length = std::move(length);
        r.modified = "Sun, 06 Nov 1994 08:49:37 GMT";
        return r;
    };
    struct Case {
        DavResponse r;
        std::optional<int64_t> size;  // nullopt: no entry
    };
    // Its length would be readable, so only the flag can be the reason that no entry comes out.
    DavResponse bad = with("5");
    bad.bad = true;
    const Case cases[] = {
        {with("5"), 5},
        {with("+5"), 5},
        {with(""), 0},  // no length
        {with("0"), 0},
        {with("9223372036854775807"), INT64_MAX},
        {with("-1"), std::nullopt},
        {with("12abc"), std::nullopt},
        {with("12 kB"), std::nullopt},
        {with("99999999999999999999"), std::nullopt},
        {with("junk", true), 0},  // a folder's length does not matter
        {bad, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.r.length);
        auto e = entryOf(c.r, "n");
        // Settles that both sides agree on whether there is an entry, so the skip below passes
        // over expected refusals only.
        ASSERT_EQ(e.has_value(), c.size.has_value());
        if (!e) continue;
        EXPECT_EQ(e->name, "n");
        EXPECT_EQ(e->size, *c.size);
        EXPECT_EQ(e->isFolder, c.r.folder);
        EXPECT_EQ(e->mtime, 784111777);
    }

    // The two quotas are read independently, and one that is unreadable leaves the other intact.
    // Unlike lengths, negative numbers are kept for the caller to interpret, and an empty text
    // means unknown rather than 0.
    DavResponse q;
    q.quotaFree = "-3";
    q.quotaUsed = "12 kB";
    EXPECT_EQ(quotaOf(q).free, -3);
    EXPECT_EQ(quotaOf(q).used, std::nullopt);
    q.quotaFree = "";
    q.quotaUsed = "24";
    EXPECT_EQ(quotaOf(q).free, std::nullopt);
    EXPECT_EQ(quotaOf(q).used, 24);
}

// Used to open many elements without closing them. At three bytes each, 100000 of "<x>" make only
// about 300 kB, far less than the 3 MiB tokens in the same table, so that row tests depth and not
// volume.
std::string repeated(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Hostile listings of the folder "/p/d/", at most 12 entries.
TEST(WebDavListing, HostileAnswersAreSiftedOrRefused) {
    using Fault = FolderListing::Fault;
    // The entries are compared even when a fault is expected: a listing keeps what it gathered
    // before it stopped, and the fault is what tells a caller that the list is incomplete.
    struct Case {
        const char* what;
        std::string body;
        std::vector<DavEntry> entries;
        Fault fault = Fault::none;
    };
    // Puts the folder's own response first, as a server does when asked for a folder and its
    // children. It must not show up among the entries, so the rows do not list it.
    auto ok = [](const std::string& responses) {
        return multistatus(folder("/p/d/") + responses);
    };
    auto fileEntry = [](std::string name, int64_t size = 1) {
        return DavEntry{std::move(name), false, size, 0};
    };
    const std::string dated = response(
        "/p/d/t", "<D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</D:getlastmodified>"
                  "<D:getcontentlength>2</D:getcontentlength>");
    const std::string badDate = response(
        "/p/d/u", "<D:getlastmodified>yesterday</D:getlastmodified>"
                  "<D:getcontentlength>2</D:getcontentlength>");
    auto numbered = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += file("/p/d/" + std::to_string(i));
        return out;
    };
    auto entries = [&](int n) {
        std::vector<DavEntry> out;
        for (int i = 0; i < n; ++i) out.push_back(fileEntry(std::to_string(i)));
        return out;
    };
    // Thirteen responses for another folder, none of which yields an entry. They still trip the
    // limit of 12, so a server cannot keep a client reading by sending only what will be sifted
    // out.
    std::string junk;
    for (int i = 0; i < 13; ++i) junk += file("/x/" + std::to_string(i));

    // Duplicates are found by the decoded name: "a", "a/" and "%61" are one entry, and the first
    // keeps its size and kind. In the limit rows, twelve children pass along with the folder
    // itself, and the thirteenth stops the listing with the first twelve kept.
    const std::vector<Case> cases = {
        {"the folder itself, with and without its slash",
         ok(folder("/p/d") + file("/p/d/a")), {fileEntry("a")}},
        {"outside the folder",
         ok(file("/p/e/x") + file("/q/d/x") + file("/p/d/s/x") + file("/p/x") + file("x") +
            file("/p/d/a")),
         {fileEntry("a")}},
        {"whole URLs",
         ok(file("http://127.0.0.1:1234/p/d/a") + file("HTTPS://host/p/d/b") +
            file("http://host/q/d/c") + file("http://host")),
         {fileEntry("a"), fileEntry("b")}},
        {"names decoded, also under a differently spelled parent",
         ok(file("/p/d/a%20b") + file("/p/d/%C3%BC") + file("/p/d/x%25y") + file("/%70/d/e") +
            file("/p/d/q?x=1")),
         {fileEntry("a b"), fileEntry("ü"), fileEntry("x%y"), fileEntry("e"), fileEntry("q")}},
        {"names no file can have",
         ok(file("/p/d/%2F") + file("/p/d/a%2Fb") + file("/p/d/a%00b") + file("/p/d/.") +
            file("/p/d/..") + file("/p/d/%2E%2E") + file("/p/d//") + file("/p/d/%zz") +
            file("/p/d/%4") + file("/p/d%2Fx/y") + file("") + file("/p/d/ok")),
         {fileEntry("ok")}},
        {"hidden names are kept", ok(file("/p/d/.hidden") + file("/p/d/._x")),
         {fileEntry(".hidden"), fileEntry("._x")}},
        {"the first of a name wins",
         ok(file("/p/d/a", 1) + folder("/p/d/a/") + file("/p/d/%61", 3)), {fileEntry("a", 1)}},
        {"byte counts",
         ok(file("/p/d/a", 5) +
            response("/p/d/neg", "<D:getcontentlength>-1</D:getcontentlength>") +
            response("/p/d/junk", "<D:getcontentlength>12abc</D:getcontentlength>") +
            response("/p/d/huge",
                     "<D:getcontentlength>99999999999999999999</D:getcontentlength>") +
            response("/p/d/none", "<D:resourcetype/>") +
            response("/p/d/empty", "<D:getcontentlength/>") +
            response("/p/d/dir", "<D:resourcetype><D:collection/></D:resourcetype>"
                                 "<D:getcontentlength>junk</D:getcontentlength>")),
         {fileEntry("a", 5), fileEntry("none", 0), fileEntry("empty", 0),
          DavEntry{"dir", true, 0, 0}}},
        {"dates", ok(dated + badDate),
         {DavEntry{"t", false, 2, 784111777}, DavEntry{"u", false, 2, 0}}},
        {"an endless name", ok(file("/p/d/" + std::string(kDavTextLimit, 'n')) + file("/p/d/a")),
         {fileEntry("a")}},
        {"an empty folder", ok(""), {}},
        {"as many as allowed", ok(numbered(12)), entries(12)},
        {"more than allowed", ok(numbered(13)), entries(12), Fault::tooMany},
        {"more than allowed, all of them junk", ok(junk), {}, Fault::tooMany},
        {"malformed XML", multistatus(file("/p/d/a")).substr(0, 90) + "<<", {}, Fault::malformed},
        {"cut off", [&] {
             std::string whole = ok(file("/p/d/a") + file("/p/d/b"));
             // Ends the body inside the second href, so the first file is complete and the second
             // is not.
             return whole.substr(0, whole.find("/p/d/b"));
         }(), {fileEntry("a")}, Fault::malformed},
        {"a document type",
         "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"e\">]>"
         "<D:multistatus xmlns:D=\"DAV:\">" + file("/p/d/a") + "</D:multistatus>",
         {}, Fault::malformed},
        {"an entity bomb", entityBomb(folder("/p/d/") + file("/p/d/&l9;")), {}, Fault::malformed},
        // Depth is the parser's memory, an endless token its time.
        {"nested past any multistatus", ok(file("/p/d/a") + repeated("<x>", 100000)),
         {fileEntry("a")}, Fault::tooLarge},
        {"an endless comment", ok(file("/p/d/a") + "<!--" + std::string(3 << 20, 'c')),
         {fileEntry("a")}, Fault::tooLarge},
        {"an endless attribute", ok(file("/p/d/a") + "<x y=\"" + std::string(3 << 20, 'v')),
         {fileEntry("a")}, Fault::tooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FolderListing listing("/p/d/", 12);
        // The result of feeding and the recorded fault must agree: true goes with Fault::none and
        // with no other value.
        EXPECT_EQ(feedAll(listing, c.body), c.fault == Fault::none);
        EXPECT_EQ(listing.fault(), c.fault);
        const auto& got = listing.entries();
        ASSERT_EQ(got.size(), c.entries.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(got[i].name);
            EXPECT_TRUE(same(got[i], c.entries[i]));
        }
    }
}

// The same sifting with names meant for display. Names that do not decode to UTF-8 stay in the
// list in their escaped spelling, whereas the disk's mode drops %zz. A name that decodes to ".."
// is refused in this mode too.
TEST(WebDavListing, NamesForPeople) {
    FolderListing listing("/p/d/", 12, NameText::shown);
    ASSERT_TRUE(feedAll(listing, multistatus(folder("/p/d/") + file("/p/d/na%C3%AFve") +
                                             file("/p/d/bad%FF") + file("/p/d/%zz") +
                                             file("/p/d/%2e%2e"))));
    std::vector<std::string> names;
    for (const auto& e : listing.entries()) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"naïve", "bad%FF", "%zz"}));
}

// Checks that a very large folder comes through whole and in the order sent. Each file's size
// equals its number, so the last entry shows that name and size still belong together. The limit
// kDavMaxEntries has to be at least 100000 for this to pass.
TEST(WebDavListing, AHundredThousandEntries) {
    std::string responses = folder("/p/");
    for (int i = 0; i < 100000; ++i) responses += file("/p/n" + std::to_string(i), i);
    FolderListing listing("/p/", kDavMaxEntries);
    // Larger pieces than the default 7 bytes keep the number of feed calls small for a body of
    // many megabytes.
    ASSERT_TRUE(feedAll(listing, multistatus(responses), 65536));
    const auto& entries = listing.entries();
    ASSERT_EQ(entries.size(), 100000u);
    EXPECT_EQ(entries[0].name, "n0");
    EXPECT_EQ(entries[99999].name, "n99999");
    EXPECT_EQ(entries[99999].size, 99999);
}
