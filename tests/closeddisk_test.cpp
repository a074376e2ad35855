// The closed-disk WebDAV server over a folder-backed AFC, driven with raw HTTP over socket
// pairs (and once over its loopback listener): exact statuses, headers and bodies, what
// reaches the folder, and what never does.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "afc/FolderAFC.h"
#include "closeddisk/ClosedDisk.h"
#include "http/Http.h"
#include "leak_watch.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace vantry;
using namespace vantry::testing;
using namespace std::chrono_literals;

namespace {

// The log goes to a HOME of our own, set before anything asks for the path.
const TempDir& gHome = testHome();

// Names in a folder that an upload left behind.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) {
        auto name = e.path().filename().string();
        if (name.starts_with(".quillbox-")) out.push_back(name);
    }
    return out;
}

struct Response {
    std::string raw, head, body;
    int status = 0;
    std::string h(std::string_view name) const { return header(head, name).value_or("<none>"); }
};

Response parse(std::string raw) {
    Response r;
    r.raw = raw;
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.head = raw.substr(0, end + 4);
    r.body = raw.substr(end + 4);
    r.status = statusCode(r.head);
    return r;
}

std::string req(const std::string& method, const std::string& target,
                const std::string& headers = "", const std::string& body = "") {
    std::string out = method + " " + target + " HTTP/1.1\r\nHost: vantry\r\n" + headers;
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

// A client on one end of a socket pair; the server serves the other end on its own thread.
struct Client {
    std::shared_ptr<Conn> conn;
    std::thread server;

    explicit Client(const std::shared_ptr<ClosedDisk>& disk) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw Fail("socketpair");
        auto served = Conn::accepted(Fd(sv[0]));
        conn = Conn::accepted(Fd(sv[1]));
        server = std::thread([disk, served] { disk->serve(served); });
    }
    ~Client() {
        conn->cancel();
        if (server.joinable()) server.join();
    }
    void send(std::string_view bytes) {
        try {
            conn->put(bytes, 10s);
        } catch (const Fail&) {
        }
    }
    void stopSending() { ::shutdown(conn->fd(), SHUT_WR); }
    // Everything the server writes until it closes.
    Response receive() {
        std::string raw;
        try {
            while (auto got = conn->get(1 << 20, 1, 30s)) raw += *got;
        } catch (const Fail&) {
        }
        server.join();
        return parse(raw);
    }
    // Whether nothing arrives (and the server does not close) within the time given.
    bool quiet(std::chrono::milliseconds wait) {
        pollfd p{conn->fd(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
    }
};

Response roundTrip(const std::shared_ptr<ClosedDisk>& disk, const std::string& request,
                   bool cut = false) {
    Client c(disk);
    c.send(request);
    if (cut) c.stopSending();
    return c.receive();
}

// Forwards to a folder AFC; counts live instances and can refuse listings.
struct SpyAFC : AFC {
    static inline std::atomic<int> alive{0};
    std::shared_ptr<AFC> real;
    bool refuseList = false;
    explicit SpyAFC(std::shared_ptr<AFC> r, bool refuse = false)
        : real(std::move(r)), refuseList(refuse) {
        ++alive;
    }
    ~SpyAFC() override { --alive; }
    std::optional<Info> info(const std::string& p) override { return real->info(p); }
    std::optional<std::pair<uint64_t, uint64_t>> space() override { return real->space(); }
    std::optional<std::vector<std::string>> list(const std::string& p) override {
        if (refuseList) return std::nullopt;
        return real->list(p);
    }
    bool makeFolder(const std::string& p) override { return real->makeFolder(p); }
    bool remove(const std::string& p) override { return real->remove(p); }
    bool rename(const std::string& a, const std::string& b) override { return real->rename(a, b); }
    std::shared_ptr<File> open(const std::string& p, uint64_t m) override {
        return real->open(p, m);
    }
};

// A cable to a phone whose folder is a container on this computer. Each file info takes a
// moment, so a listing's connections overlap; names in `vanished` fail their info as if just
// deleted; afterList runs once a listing has been read (the folder changing under it). The
// cable can be pulled after a number of file infos: every connection open then is broken for
// good, and no new one opens unless it was put back at once. `dead` breaks given connections
// alone, as a replug long ago leaves the pool's.
struct Cable : std::enable_shared_from_this<Cable> {
    fs::path box;
    std::mutex lock;
    std::set<std::string> vanished;
    std::function<void()> afterList;
    int pullAfter = -1;  // file infos until the cable is pulled; -1: never
    bool backAtOnce = false;
    bool pulled = false;
    std::set<int> dead;   // connection ids that are broken
    std::set<int> asked;  // connection ids that answered a file info
    std::atomic<int> opened{0}, alive{0}, busy{0}, mostBusy{0};
    // Sessions the phone has for us (another program holds the rest); -1: no limit. An open
    // past them is answered busy.
    int sessions = -1;
    int mostAlive = 0;    // under lock
    int busyAnswers = 0;  // under lock

    AFCFactory factory();
};

struct CableAFC : AFC {
    std::shared_ptr<Cable> cable;
    std::shared_ptr<AFC> real;
    const int id;
    CableAFC(std::shared_ptr<Cable> c, std::shared_ptr<AFC> r)
        : cable(std::move(c)), real(std::move(r)), id(++cable->opened) {
        ++cable->alive;
    }
    ~CableAFC() override { --cable->alive; }
    bool broken() const override {
        std::lock_guard g(cable->lock);
        return cable->dead.count(id) > 0;
    }
    std::optional<Info> info(const std::string& p) override {
        if (broken()) return std::nullopt;
        int now = ++cable->busy;
        for (int most = cable->mostBusy;
             now > most && !cable->mostBusy.compare_exchange_weak(most, now);) {
        }
        std::this_thread::sleep_for(200us);
        --cable->busy;
        std::lock_guard g(cable->lock);
        if (cable->dead.count(id)) return std::nullopt;
        if (cable->pullAfter == 0) {
            cable->pullAfter = -1;
            cable->pulled = !cable->backAtOnce;
            for (int i = 1; i <= cable->opened; ++i) cable->dead.insert(i);
            return std::nullopt;
        }
        if (cable->pullAfter > 0) --cable->pullAfter;
        cable->asked.insert(id);
        std::string name = p.substr(p.rfind('/') + 1);
        if (cable->vanished.count(name)) return std::nullopt;
        return real->info(p);
    }
    std::optional<std::pair<uint64_t, uint64_t>> space() override {
        return broken() ? std::nullopt : real->space();
    }
    std::optional<std::vector<std::string>> list(const std::string& p) override {
        if (broken()) return std::nullopt;
        auto names = real->list(p);
        std::function<void()> after;
        {
            std::lock_guard g(cable->lock);
            after = std::exchange(cable->afterList, nullptr);
        }
        if (after) after();
        return names;
    }
    bool makeFolder(const std::string& p) override { return !broken() && real->makeFolder(p); }
    bool remove(const std::string& p) override { return !broken() && real->remove(p); }
    bool rename(const std::string& a, const std::string& b) override {
        return !broken() && real->rename(a, b);
    }
    std::shared_ptr<File> open(const std::string& p, uint64_t m) override {
        return broken() ? nullptr : real->open(p, m);
    }
};

AFCFactory Cable::factory() {
    return [self = shared_from_this()]() -> AFCOpening {
        std::lock_guard g(self->lock);
        if (self->pulled) return nullptr;
        if (self->sessions >= 0 && self->alive >= self->sessions) {
            ++self->busyAnswers;
            return AFCOpening::noneFree();
        }
        auto afc = std::make_shared<CableAFC>(self, FolderAFC::open(self->box.string()));
        self->mostAlive = std::max<int>(self->mostAlive, self->alive);
        return afc;
    };
}

// The hrefs of a multistatus body, in order.
std::vector<std::string> hrefsOf(const std::string& body) {
    std::vector<std::string> out;
    std::regex hrefRe("<D:href>([^<]*)</D:href>");
    for (std::sregex_iterator it(body.begin(), body.end(), hrefRe), end; it != end; ++it)
        out.push_back((*it)[1]);
    return out;
}

class ClosedDiskTest : public ::testing::Test {
  protected:
    TempDir tmp;
    fs::path box = tmp.path() / "box";
    fs::path docs = box / "Documents";
    std::shared_ptr<FolderKnobs> knobs = std::make_shared<FolderKnobs>();

    void SetUp() override {
        fs::create_directories(docs / "sub");
        spit(docs / "a.txt", "hello world");
        spit(docs / "big.bin", letters(200));
        spit(docs / "empty.bin", "");
        spit(docs / "sub" / "b.txt", "bee");
        spit(docs / ".hidden", "h");
        spit(docs / "._a.txt", "apple double");
        spit(docs / ".DS_Store", "ds");
    }

    std::shared_ptr<ClosedDisk> disk(bool writes = true, std::vector<std::string> top = {}) {
        auto d =
            ClosedDisk::create({FolderAFC::factory(box.string(), knobs), "/base", top, writes});
        EXPECT_TRUE(d);
        return d;
    }
};

TEST_F(ClosedDiskTest, CreateNeedsAFolderOnTop) {
    EXPECT_TRUE(disk(true, {"sub"}));
    EXPECT_FALSE(ClosedDisk::create({FolderAFC::factory(box.string()), "/base", {"a.txt"}}));
    EXPECT_FALSE(ClosedDisk::create({FolderAFC::factory(box.string()), "/base", {"none"}}));
    EXPECT_FALSE(
        ClosedDisk::create({FolderAFC::factory((tmp.path() / "none").string()), "/b", {}}));
    EXPECT_FALSE(ClosedDisk::create({nullptr, "/base", {}}));
}

TEST_F(ClosedDiskTest, MapsTargetsBelowBase) {
    auto d = disk(true, {"sub"});
    using V = std::vector<std::string>;
    const std::pair<const char*, std::optional<V>> cases[] = {
        {"/base", V{"sub"}},
        {"/base/", V{"sub"}},
        {"/base//a///b/", V{"sub", "a", "b"}},
        {"/base/a%20b/%C3%BC", V{"sub", "a b", "ü"}},
        {"/base/100%zz", V{"sub", "100%zz"}},  // not an escape: kept as it stands
        {"/base/a?x=/../&y", V{"sub", "a"}},
        {"/base/.x", V{"sub", ".x"}},
        {"/basement/a", std::nullopt},
        {"/other/a", std::nullopt},
        {"base/a", std::nullopt},
        {"/base/../a", std::nullopt},
        {"/base/a/./b", std::nullopt},
        {"/base/%2e%2E/a", std::nullopt},
        {"/base/a%2Fb", std::nullopt},
        {"/base/a%2f..%2fb", std::nullopt},
        {"/base/a%00.txt", std::nullopt},
    };
    for (const auto& [target, want] : cases) EXPECT_EQ(d->local(target), want) << target;
}

TEST_F(ClosedDiskTest, AnswersRequests) {
    auto d = disk();
    struct Case {
        std::string request;
        int status;
        std::map<std::string, std::string> headers;
        std::optional<std::string> body;
    };
    const std::string big = letters(200);
    const Case cases[] = {
        {req("GET", "/base/a.txt"),
         200,
         {{"Content-Length", "11"},
          {"Accept-Ranges", "bytes"},
          {"Content-Type", "application/octet-stream"},
          {"Connection", "close"}},
         "hello world"},
        {req("GET", "/base/a.txt?x=1"), 200, {}, "hello world"},
        {req("HEAD", "/base/a.txt"), 200, {{"Content-Length", "11"}}, ""},
        {req("GET", "/base/empty.bin"), 200, {{"Content-Length", "0"}}, ""},
        // Paths that are not ours.
        {req("GET", "/other/a.txt"), 404, {}, {}},
        {req("GET", "/basement/a.txt"), 404, {}, {}},
        {req("GET", "/base/../base/a.txt"), 404, {}, {}},
        {req("GET", "/base/%2E%2E/base/a.txt"), 404, {}, {}},
        {req("GET", "/base/sub%2F..%2Fa.txt"), 404, {}, {}},
        {req("GET", "/base/a.txt%00.jpg"), 404, {}, {}},
        {req("GET", "/base/missing"), 404, {}, {}},
        {req("GET", "/base/sub"), 405, {}, {}},
        // Ranges.
        {req("GET", "/base/a.txt", "Range: bytes=0-\r\n"),
         206,
         {{"Content-Range", "bytes 0-10/11"}, {"Content-Length", "11"}},
         "hello world"},
        {req("GET", "/base/a.txt", "Range: bytes= 2 - 4\r\n"),
         206,
         {{"Content-Range", "bytes 2-4/11"}, {"Content-Length", "3"}},
         "llo"},
        {req("GET", "/base/a.txt", "Range: bytes=3-100\r\n"),
         206,
         {{"Content-Range", "bytes 3-10/11"}},
         "lo world"},
        {req("GET", "/base/a.txt", "Range: bytes=-5\r\n"),
         206,
         {{"Content-Range", "bytes 6-10/11"}},
         "world"},
        {req("GET", "/base/big.bin", "Range: bytes=-500\r\n"),
         206,
         {{"Content-Range", "bytes 0-199/200"}},
         big},
        {req("GET", "/base/big.bin", "Range: bytes=300-\r\n"),
         416,
         {{"Content-Range", "bytes */200"}, {"Content-Length", "0"}},
         ""},
        {req("GET", "/base/a.txt", "Range: bytes=5-1\r\n"),
         416,
         {{"Content-Range", "bytes */11"}},
         ""},
        {req("GET", "/base/empty.bin", "Range: bytes=0-\r\n"),
         416,
         {{"Content-Range", "bytes */0"}},
         ""},
        {req("GET", "/base/a.txt", "Range: bytes=0-1,4-5\r\n"),
         200,
         {{"Content-Range", "<none>"}},
         "hello world"},
        {req("GET", "/base/a.txt", "Range: items=0-1\r\n"), 200, {}, "hello world"},
        {req("GET", "/base/a.txt", "Range: bytes=1-2-3\r\n"), 200, {}, "hello world"},
        {req("GET", "/base/a.txt", "Range: bytes=a-b\r\n"),
         206,
         {{"Content-Range", "bytes 0-10/11"}},
         "hello world"},
        {req("HEAD", "/base/a.txt", "Range: bytes=1-2\r\n"), 206, {{"Content-Length", "2"}}, ""},
        // Hidden names are never served.
        {req("GET", "/base/._a.txt"), 404, {}, {}},
        {req("GET", "/base/.DS_Store"), 404, {}, {}},
        {req("PROPFIND", "/base/._a.txt", "Depth: 0\r\n"), 404, {}, {}},
        {req("GET", "/base/.hidden"), 404, {}, {}},
        {req("PUT", "/base/.hidden", "", "x"), 404, {}, {}},
        {req("MKCOL", "/base/._x"), 405, {}, {}},
        // Small methods.
        {req("OPTIONS", "/base/", "User-Agent: WebDAVFS/3.0.0 (03008000) Darwin/22.1.0\r\n"),
         200,
         {{"DAV", "1, 2"}},
         ""},
        {req("OPTIONS", "/base/", "User-Agent: WebDAVLib/1.3\r\n"), 200, {{"DAV", "1, 2"}}, ""},
        {req("OPTIONS", "/base/", "User-Agent: curl/7.88\r\n"), 200, {{"DAV", "1"}}, ""},
        {req("OPTIONS", "/base/"), 200, {{"DAV", "1"}}, ""},
        {req("PROPFIND", "/base/", "Depth: infinity\r\n"), 400, {}, {}},
        {req("PROPFIND", "/base/", "Depth: 2\r\n"), 400, {}, {}},
        {req("PROPFIND", "/base/nothing", "Depth: 0\r\n"), 404, {}, {}},
        {req("LOCK", "/base/missing", "", "<lockinfo/>"), 404, {}, {}},
        {req("UNLOCK", "/base/a.txt", "Lock-Token: <urn:uuid:x>\r\n"), 204, {}, ""},
        {req("COPY", "/base/a.txt", "Destination: /base/c.txt\r\n"), 501, {}, {}},
        {req("BREW", "/base/a.txt"), 405, {{"Content-Length", "0"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, c.request.find("\r\n\r\n")));
        Response r = roundTrip(d, c.request);
        EXPECT_EQ(r.status, c.status);
        for (const auto& [name, value] : c.headers) EXPECT_EQ(r.h(name), value) << name;
        if (c.body) {
            EXPECT_EQ(r.body, *c.body);
        }
        EXPECT_TRUE(r.head.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << r.head;
    }
    EXPECT_FALSE(fs::exists(docs / "c.txt"));
    EXPECT_EQ(slurp(docs / ".hidden"), "h");
}

// A range is served only of the file the client has the start of: If-Range names its date.
TEST_F(ClosedDiskTest, IfRangeServesARangeOnlyOfTheSameFile) {
    auto d = disk();
    const std::string date = roundTrip(d, req("GET", "/base/a.txt")).h("Last-Modified");
    ASSERT_FALSE(date.empty());
    const std::pair<std::string, int> cases[] = {
        {date, 206},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 200},
        {"\"some-tag\"", 200},
    };
    for (const auto& [validator, status] : cases) {
        SCOPED_TRACE(validator);
        Response r = roundTrip(
            d, req("GET", "/base/a.txt", "Range: bytes=2-4\r\nIf-Range: " + validator + "\r\n"));
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.body, status == 206 ? "llo" : "hello world");
    }
}

TEST_F(ClosedDiskTest, ClosesOnBadHeadsWithoutAnswer) {
    auto d = disk();
    const std::pair<std::string, bool> cases[] = {
        {"GET\r\n\r\n", false},
        {"GET /base/a.txt HTTP/1.1\r\nHost: vantry\r\n", true},  // cut before the blank line
        {"\xff\xfe /base/a.txt HTTP/1.1\r\n\r\n", false},
        {"GET /base/a.txt HTTP/1.1\r\nX-Long: " + std::string(70000, 'a'), true},
        {"", true},
    };
    for (const auto& [request, cut] : cases) {
        EXPECT_EQ(roundTrip(d, request, cut).raw, "") << request.substr(0, 40);
    }
    EXPECT_EQ(d->idleCount(), 1u);
}

TEST_F(ClosedDiskTest, LocksAreAnsweredButNotKept) {
    auto d = disk();
    Response a =
        roundTrip(d, req("LOCK", "/base/a.txt", "Timeout: Second-3600\r\n", "<lockinfo/>"));
    Response b = roundTrip(d, req("LOCK", "/base/a.txt", "", "<lockinfo/>"));
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(b.status, 200);
    EXPECT_EQ(a.h("Content-Type"), "application/xml; charset=\"utf-8\"");
    std::smatch m;
    std::string token = a.h("Lock-Token");
    ASSERT_TRUE(std::regex_match(
        token, m,
        std::regex("<(urn:uuid:[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[0-9A-F]{4}-[0-9A-F]{12})>")))
        << token;
    EXPECT_NE(b.h("Lock-Token"), token);
    EXPECT_EQ(
        a.body,
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:prop xmlns:D=\"DAV:\">\n<D:lockdiscovery>\n"
        "<D:activelock>\n<D:locktype><D:write/></D:locktype>\n<D:lockscope><D:exclusive/>"
        "</D:lockscope>\n<D:depth>0</D:depth>\n<D:timeout>Second-3600</D:timeout>\n"
        "<D:locktoken><D:href>" +
            m[1].str() + "</D:href></D:locktoken>\n</D:activelock>\n</D:lockdiscovery>\n</D:prop>");
    EXPECT_EQ(b.body.find("<D:timeout>"), std::string::npos);
}

// The client's Timeout is echoed only when it is a well-formed timeout; anything else would
// be markup of the client's making inside our XML.
TEST_F(ClosedDiskTest, LockTimeoutNeverCarriesClientMarkup) {
    auto d = disk();
    const std::pair<std::string, std::string> cases[] = {
        {"Second-3600", "Second-3600"},
        {"Infinite", "Infinite"},
        {"infinite, Second-4100000000", "Infinite"},
        {"Second-60, Infinite", "Second-60"},
        {"Second-<x/>", "Second-3600"},
        {"Second-1&amp;", "Second-3600"},
        {"Second-5]]><D:owner>me</D:owner>", "Second-3600"},
        {"<evil>, Second-99", "Second-99"},
        {"Second-", "Second-3600"},
        {"Second-12x", "Second-3600"},
    };
    for (const auto& [timeout, want] : cases) {
        SCOPED_TRACE(timeout);
        Response r =
            roundTrip(d, req("LOCK", "/base/a.txt", "Timeout: " + timeout + "\r\n", "<lockinfo/>"));
        ASSERT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("<D:timeout>" + want + "</D:timeout>\n"), std::string::npos)
            << r.body;
        for (const char* markup : {"<x/>", "&amp;", "]]>", "<D:owner>", "<evil>"}) {
            EXPECT_EQ(r.body.find(markup), std::string::npos) << markup;
        }
    }
}

// A link is presented as the device presents it (itself): it is never read through, so a
// client is never handed the target's first bytes as if they were the whole file.
TEST_F(ClosedDiskTest, LinksAreNotReadThrough) {
    spit(docs / "twelve.txt", "hello world!");
    fs::create_symlink("twelve.txt", docs / "link");
    auto d = disk();
    Response r = roundTrip(d, req("GET", "/base/link"));
    if (r.status == 200) {
        EXPECT_LT(r.body.size(), std::stoul(r.h("Content-Length"))) << "short body looks whole";
    }
    EXPECT_EQ(r.body.find("hello"), std::string::npos) << "the target's bytes as the link's";
    EXPECT_EQ(slurp(docs / "twelve.txt"), "hello world!");
}

// A file that is described but cannot be opened (here a link) is refused before its head
// goes out: a head announcing bytes that never come leaves the client with a cut download.
TEST_F(ClosedDiskTest, UnreadableFileIsRefusedBeforeItsHead) {
    spit(docs / "twelve.txt", "hello world!");
    fs::create_symlink("twelve.txt", docs / "link");
    auto d = disk();
    for (const char* range : {"", "Range: bytes=2-\r\n", "Range: bytes=-3\r\n"}) {
        SCOPED_TRACE(range);
        Response r = roundTrip(d, req("GET", "/base/link", range));
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.h("Content-Length"), std::to_string(r.body.size()));
    }
    EXPECT_EQ(roundTrip(d, req("GET", "/base/twelve.txt")).body, "hello world!");
}

TEST_F(ClosedDiskTest, ListsFoldersForFinder) {
    fs::create_directories(docs / "Top" / "folder");
    for (const char* name :
         {"file10", "File2", "file1", "a b&c.txt", ".quillbox-part-x", "._file1"})
        spit(docs / "Top" / name, "12345");
    auto d = disk(true, {"Top"});

    Response r = roundTrip(d, req("PROPFIND", "/base/", "Depth: 1\r\n"));
    ASSERT_EQ(r.status, 207);
    EXPECT_EQ(r.h("Content-Type"), "application/xml; charset=\"utf-8\"");
    EXPECT_TRUE(r.body.starts_with(
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:multistatus xmlns:D=\"DAV:\">\n"));
    EXPECT_TRUE(r.body.ends_with("</D:response>\n</D:multistatus>"));
    std::vector<std::string> hrefs;
    std::regex hrefRe("<D:href>([^<]*)</D:href>");
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), hrefRe), end; it != end; ++it)
        hrefs.push_back((*it)[1]);
    EXPECT_EQ(hrefs, (std::vector<std::string>{"/base/", "/base/a%20b%26c.txt", "/base/file1",
                                               "/base/File2", "/base/file10", "/base/folder"}));
    // Quota only on the top's own entry; folders carry no length or modification date.
    size_t second = r.body.find("<D:response>", r.body.find("</D:response>"));
    std::string own = r.body.substr(0, second);
    EXPECT_TRUE(
        std::regex_search(own, std::regex("<D:quota-available-bytes>\\d+</D:quota-available-"
                                          "bytes><D:quota-used-bytes>\\d+</D:quota-used-bytes>")));
    EXPECT_EQ(r.body.find("quota", second), std::string::npos);
    EXPECT_EQ(own.find("getcontentlength"), std::string::npos);
    EXPECT_EQ(own.find("getlastmodified"), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        r.body,
        std::regex("<D:href>/base/file1</D:href><D:propstat><D:prop><D:resourcetype/>"
                   "<D:creationdate>\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ</D:creationdate>"
                   "<D:getlastmodified>(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                   "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
                   "\\d\\d:\\d\\d:\\d\\d GMT</D:getlastmodified><D:getcontentlength>5"
                   "</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
                   "</D:propstat></D:response>\n")));
    EXPECT_NE(r.body.find("<D:href>/base/folder</D:href><D:propstat><D:prop><D:resourcetype>"
                          "<D:collection/></D:resourcetype><D:creationdate>"),
              std::string::npos);

    // Below the top: no quota; a file with depth 1 is just itself; hrefs keep one spelling.
    r = roundTrip(d, req("PROPFIND", "/base/folder/", "Depth: 1\r\n"));
    EXPECT_EQ(r.status, 207);
    EXPECT_EQ(r.body.find("quota"), std::string::npos);
    r = roundTrip(d, req("PROPFIND", "/base/a%20b&c.txt?x", "Depth: 1\r\n"));
    EXPECT_EQ(r.status, 207);
    EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 2);
    EXPECT_NE(r.body.find("<D:href>/base/a%20b%26c.txt</D:href>"), std::string::npos);
    r = roundTrip(d, req("PROPFIND", "/base/file1"));  // no Depth: 1
    EXPECT_EQ(r.status, 207);
}

// A large folder's file infos are asked over several connections at once, never more than
// the cap, and the answer is the one a single connection gives: natural order, entries gone
// before their info left out. Nothing stays behind: no thread, no connection past the pool.
TEST_F(ClosedDiskTest, LargeListingsAskOverSeveralConnections) {
    constexpr int kMany = 300;  // well past what the cap's connections take as a minimum each
    static_assert(kMany > ClosedDisk::kListingAFCs * ClosedDisk::kEntriesPerHelper);
    auto name = [](int i) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "f%03d", i);
        return std::string(buf);
    };
    struct Case {
        std::string what;
        int files;
        std::set<int> vanished;  // their info fails
        std::set<int> removed;   // deleted once the folder has been read
        bool several;
    };
    std::set<int> sevenths, lastOnes;
    for (int i = 7; i <= kMany; i += 7) sevenths.insert(i);
    for (int i = kMany - 10; i <= kMany; ++i) lastOnes.insert(i);
    const Case cases[] = {
        {"every seventh gone before its info", kMany, sevenths, {}, true},
        {"the last ones deleted after the listing", kMany, {}, lastOnes, true},
        {"first and last gone", kMany, {1, kMany}, {}, true},
        {"too few for an extra connection",
         static_cast<int>(2 * ClosedDisk::kEntriesPerHelper - 1),
         {3},
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(docs / "many");
        fs::create_directories(docs / "many");
        for (int i = 1; i <= c.files; ++i) spit(docs / "many" / name(i), std::to_string(i));
        spit(docs / "many" / ".hidden", "h");
        auto cable = std::make_shared<Cable>();
        cable->box = box;
        for (int i : c.vanished) cable->vanished.insert(name(i));
        cable->afterList = [&] {
            for (int i : c.removed) fs::remove(docs / "many" / name(i));
            spit(docs / "many" / "new", "not listed yet");
        };
        auto d = ClosedDisk::create({cable->factory(), "/base", {}});
        ASSERT_TRUE(d);
        const int openedBefore = cable->opened;
        auto before = ProcessSnapshot::take();

        Response r = roundTrip(d, req("PROPFIND", "/base/many", "Depth: 1\r\n"));
        ASSERT_EQ(r.status, 207);
        std::vector<std::string> want{"/base/many"};
        for (int i = 1; i <= c.files; ++i) {
            if (!c.vanished.count(i) && !c.removed.count(i))
                want.push_back("/base/many/" + name(i));
        }
        EXPECT_EQ(hrefsOf(r.body), want);
        EXPECT_LE(cable->mostBusy, static_cast<int>(ClosedDisk::kListingAFCs));
        if (c.several) {
            EXPECT_GE(cable->asked.size(), 2u);
        } else {
            EXPECT_EQ(cable->asked.size(), 1u);
            EXPECT_EQ(cable->opened, openedBefore);
        }
        EXPECT_EQ(d->helpers(), 0u);
        EXPECT_LE(d->idleCount(), ClosedDisk::kIdleAFCs);
        EXPECT_EQ(cable->alive, static_cast<int>(d->idleCount()));
        EXPECT_LE(ProcessSnapshot::take().threads.size(), before.threads.size());
        d->stop();
        EXPECT_EQ(cable->alive, 0);
    }

    // Two at once share the helpers: each has its own connection, and the helpers' cap holds
    // across the server.
    fs::remove_all(docs / "many");
    fs::create_directories(docs / "many");
    for (int i = 1; i <= kMany; ++i) spit(docs / "many" / name(i), "x");
    auto cable = std::make_shared<Cable>();
    cable->box = box;
    auto d = ClosedDisk::create({cable->factory(), "/base", {}});
    ASSERT_TRUE(d);
    Client one(d), two(d);
    one.send(req("PROPFIND", "/base/many", "Depth: 1\r\n"));
    two.send(req("PROPFIND", "/base/many", "Depth: 1\r\n"));
    for (Client* c : {&one, &two}) {
        Response r = c->receive();
        EXPECT_EQ(r.status, 207);
        EXPECT_EQ(hrefsOf(r.body).size(), static_cast<size_t>(kMany + 1));
    }
    EXPECT_LE(cable->mostBusy, static_cast<int>(2 + ClosedDisk::kListingHelpers));
    EXPECT_LE(d->idleCount(), ClosedDisk::kIdleAFCs);
    EXPECT_EQ(d->helpers(), 0u);
    d->stop();
}

// A phone with fewer sessions for us than the disk would use (another program holds the
// rest): however many requests run at once, the disk holds no more than the phone gives, a
// request finding it full waits for a connection of the disk's own instead of failing, and
// every listing is whole.
TEST_F(ClosedDiskTest, AFullPhoneIsWaitedOut) {
    fs::create_directories(docs / "many");
    constexpr int kMany = 300;
    for (int i = 1; i <= kMany; ++i) spit(docs / "many" / ("f" + std::to_string(i)), "x");
    for (int sessions : {1, 2}) {
        SCOPED_TRACE(std::to_string(sessions) + " sessions for us");
        auto cable = std::make_shared<Cable>();
        cable->box = box;
        cable->sessions = sessions;
        auto d = ClosedDisk::create({cable->factory(), "/base", {}});
        ASSERT_TRUE(d);
        ASSERT_TRUE(d->listen());
        ASSERT_TRUE(d->waitWarm(10s));
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 6; ++i) {
            clients.push_back(std::make_unique<Client>(d));
            clients.back()->send(i % 2 ? req("GET", "/base/a.txt")
                                       : req("PROPFIND", "/base/many", "Depth: 1\r\n"));
        }
        for (size_t i = 0; i < clients.size(); ++i) {
            Response r = clients[i]->receive();
            if (i % 2) {
                EXPECT_EQ(r.status, 200);
                EXPECT_EQ(r.body, "hello world");
            } else {
                EXPECT_EQ(r.status, 207);
                EXPECT_EQ(hrefsOf(r.body).size(), static_cast<size_t>(kMany + 1));
            }
        }
        clients.clear();
        std::lock_guard g(cable->lock);
        EXPECT_LE(cable->mostAlive, sessions);
        EXPECT_GT(cable->busyAnswers, 0);
        EXPECT_EQ(d->helpers(), 0u);
    }
}

// Requests whose connections all broke at once, on a phone with no session to spare, each
// give their broken connection's session back before asking for a fresh one: all of them are
// answered, none waits for the others for ever.
TEST_F(ClosedDiskTest, RequestsBrokenTogetherGetFreshConnections) {
    auto cable = std::make_shared<Cable>();
    cable->box = box;
    cable->sessions = 2;
    auto d = ClosedDisk::create({cable->factory(), "/base", {}});
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->listen());
    ASSERT_TRUE(d->waitWarm(10s));
    {
        std::lock_guard g(cable->lock);
        cable->pullAfter = 0;  // the next file info breaks every connection open now
        cable->backAtOnce = true;
    }
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(std::make_unique<Client>(d));
        clients.back()->send(req("GET", "/base/a.txt"));
    }
    for (auto& client : clients) {
        Response r = client->receive();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "hello world");
    }
    std::lock_guard g(cable->lock);
    EXPECT_LE(cable->mostAlive, 2);
}

// listen() warms the pool in the background: a cold listing finds its helpers' connections
// opened (or in flight) instead of opening its own, openers that fail give up quietly, and
// stop() leaves no opener or connection behind.
TEST_F(ClosedDiskTest, ListenWarmsThePool) {
    fs::remove_all(docs / "many");
    fs::create_directories(docs / "many");
    constexpr int kMany = 300;
    for (int i = 1; i <= kMany; ++i) spit(docs / "many" / ("f" + std::to_string(i)), "x");
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "every open after the first fails" : "opens succeed");
        auto cable = std::make_shared<Cable>();
        cable->box = box;
        auto real = cable->factory();
        std::atomic<bool> fail{false};
        ClosedDiskOptions o{[&]() -> std::shared_ptr<AFC> { return fail ? nullptr : real().afc; },
                            "/base", {}};
        auto d = ClosedDisk::create(std::move(o));
        ASSERT_TRUE(d);
        fail = failing;
        auto before = ProcessSnapshot::take();
        ASSERT_TRUE(d->listen());
        // A listing at once: it may meet openers still in flight, and waits for them.
        Response r = roundTrip(d, req("PROPFIND", "/base/many", "Depth: 1\r\n"));
        EXPECT_EQ(r.status, 207);
        EXPECT_EQ(hrefsOf(r.body).size(), static_cast<size_t>(kMany + 1));
        ASSERT_TRUE(d->waitWarm(10s));
        EXPECT_EQ(d->warming(), 0u);
        EXPECT_EQ(d->helpers(), 0u);
        if (failing) {
            EXPECT_EQ(cable->opened, 1);
            EXPECT_EQ(d->idleCount(), 1u);
        } else {
            // The warm-up and the listing together open no more than a full pool (the listing
            // opens one of its own only when it comes before the warm-up's are ready), and
            // every connection opened is back in it.
            const int opened = cable->opened;
            EXPECT_LE(opened, static_cast<int>(ClosedDisk::kIdleAFCs));
            EXPECT_GE(opened, static_cast<int>(ClosedDisk::kIdleAFCs) - 1);
            EXPECT_EQ(static_cast<int>(d->idleCount()), opened);
        }
        EXPECT_EQ(cable->alive, static_cast<int>(d->idleCount()));
        d->stop();
        EXPECT_EQ(cable->alive, 0);
        EXPECT_LE(ProcessSnapshot::take().threads.size(), before.threads.size() + 1);
    }
}

// Broken connections never make a shorter listing: a dead pool connection's entry is asked
// again, a listing whose own connection breaks is asked again on a fresh one, and when no
// connection works the client is told to come back. Broken connections are not kept.
TEST_F(ClosedDiskTest, ListingsSurviveOrRefuseBrokenConnections) {
    constexpr int kMany = 300, kFew = 20;  // kFew: on the request's own connection alone
    for (auto [folder, n] : {std::pair{"many", kMany}, std::pair{"few", kFew}}) {
        fs::create_directories(docs / folder);
        for (int i = 0; i < n; ++i) spit(docs / folder / ("f" + std::to_string(1000 + i)), "x");
    }
    enum class Break { poolDiedEarlier, pulledForGood, pulledAndBack };
    struct Case {
        std::string what;
        Break how;
        int entries;
        int status;
    };
    const Case cases[] = {
        {"the pool's connections died with an earlier replug", Break::poolDiedEarlier, kMany, 207},
        {"the cable pulled mid-listing", Break::pulledForGood, kMany, 503},
        {"the cable pulled mid-listing and put back", Break::pulledAndBack, kMany, 207},
        {"a small listing, the cable pulled", Break::pulledForGood, kFew, 503},
        {"a small listing, the cable pulled and put back", Break::pulledAndBack, kFew, 207},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto cable = std::make_shared<Cable>();
        cable->box = box;
        auto d = ClosedDisk::create({cable->factory(), "/base", {}});
        ASSERT_TRUE(d);
        // A full pool; the request takes the last one given back.
        std::vector<std::shared_ptr<AFC>> held;
        for (size_t i = 0; i < ClosedDisk::kIdleAFCs; ++i) held.push_back(d->take());
        for (auto& afc : held) d->give(afc);
        auto before = ProcessSnapshot::take();
        {
            std::lock_guard g(cable->lock);
            if (c.how == Break::poolDiedEarlier) {
                for (size_t i = 0; i + 1 < held.size(); ++i)
                    cable->dead.insert(static_cast<CableAFC&>(*held[i]).id);
            } else {
                cable->pullAfter = c.entries / 3;
            }
        }
        held.clear();
        cable->backAtOnce = c.how == Break::pulledAndBack;

        const std::string folder = c.entries == kMany ? "many" : "few";
        Response r = roundTrip(d, req("PROPFIND", "/base/" + folder + "/", "Depth: 1\r\n"));
        EXPECT_EQ(r.status, c.status);
        if (c.status == 207) {
            EXPECT_EQ(hrefsOf(r.body).size(), static_cast<size_t>(c.entries + 1));
        }
        EXPECT_EQ(d->helpers(), 0u);
        EXPECT_LE(d->idleCount(), ClosedDisk::kIdleAFCs);
        for (size_t i = d->idleCount(); i > 0; --i) {
            auto afc = d->take();
            EXPECT_FALSE(afc->broken()) << "a broken connection went back to the pool";
        }
        EXPECT_LE(ProcessSnapshot::take().threads.size(), before.threads.size());
        d->stop();
    }
}

TEST_F(ClosedDiskTest, HiddenNamesAreAcceptedAndDropped) {
    struct Case {
        bool writes;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {true, req("PUT", "/base/._new", "", "resource fork"), 201},
        {true, req("PUT", "/base/sub/.DS_Store", "", "ds"), 201},
        {true, req("DELETE", "/base/._a.txt"), 204},
        {true, req("MOVE", "/base/._a.txt", "Destination: /base/moved\r\n"), 201},
        {true, req("COPY", "/base/.DS_Store", "Destination: /base/copied\r\n"), 201},
        {false, req("PUT", "/base/._new", "", "resource fork"), 403},
        {false, req("DELETE", "/base/._a.txt"), 403},
        {false, req("GET", "/base/._a.txt"), 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 40));
        EXPECT_EQ(roundTrip(disk(c.writes), c.request).status, c.status);
    }
    EXPECT_FALSE(fs::exists(docs / "._new"));
    EXPECT_FALSE(fs::exists(docs / "sub" / ".DS_Store"));
    EXPECT_FALSE(fs::exists(docs / "moved"));
    EXPECT_FALSE(fs::exists(docs / "copied"));
    EXPECT_EQ(slurp(docs / "._a.txt"), "apple double");
}

TEST_F(ClosedDiskTest, ReadOnlyRefusesChangesAfterTheBody) {
    auto d = disk(false);
    const std::string changes[] = {
        req("DELETE", "/base/a.txt"),
        req("MOVE", "/base/a.txt", "Destination: /base/b.txt\r\n"),
        req("MKCOL", "/base/new"),
        req("COPY", "/base/a.txt", "Destination: /base/b.txt\r\n"),
        req("PUT", "/base/a.txt", "X-Vantry-Part: " + std::string(32, 'a') + " 0 last\r\n", "x"),
    };
    for (const auto& request : changes) EXPECT_EQ(roundTrip(d, request).status, 403) << request;

    // The refusal comes only once the whole body has been read.
    Client c(d);
    std::string body = letters(100000);
    c.send("PUT /base/a.txt HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + body.substr(0, 50000));
    EXPECT_TRUE(c.quiet(300ms));
    c.send(body.substr(50000));
    EXPECT_EQ(c.receive().status, 403);
    EXPECT_EQ(slurp(docs / "a.txt"), "hello world");
    EXPECT_EQ(roundTrip(d, req("GET", "/base/a.txt")).body, "hello world");
    EXPECT_EQ(fs::exists(docs / "new"), false);
}

TEST_F(ClosedDiskTest, WholeFileUploads) {
    auto d = disk();
    const std::string nine = letters(9 * 1024 * 1024 + 17);  // several 4 MiB runs
    struct Case {
        std::string request;
        int status;
        const char* file;  // what the target then holds, if checked
        std::string content;
    };
    const Case cases[] = {
        {req("PUT", "/base/new.txt", "", "fresh"), 201, "new.txt", "fresh"},
        {req("PUT", "/base/a.txt", "", "replaced"), 204, "a.txt", "replaced"},
        {req("PUT", "/base/sub/nine.bin", "", nine), 201, "sub/nine.bin", nine},
        {req("PUT", "/base/chunked.txt", "Transfer-Encoding: chunked\r\n") +
             "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n",
         201, "chunked.txt", "hello world"},
        {req("PUT", "/base/empty.txt", "Content-Length: 0\r\n"), 201, "empty.txt", ""},
        {req("PUT", "/base/", "", "top"), 405, nullptr, ""},
        {req("PUT", "/base/sub", "", "folder"), 405, nullptr, ""},
        {req("PUT", "/base/nowhere/x.txt", "", "x"), 409, nullptr, ""},
        {req("PUT", "/base/a.txt/x.txt", "", "x"), 409, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 60));
        Response r = roundTrip(d, c.request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, "");
        if (c.file) {
            EXPECT_EQ(slurp(docs / c.file), c.content);
        }
    }
    EXPECT_FALSE(fs::exists(docs / "nowhere"));
    EXPECT_TRUE(fs::is_directory(docs / "sub"));
    EXPECT_TRUE(leftovers(docs).empty());
    EXPECT_TRUE(leftovers(docs / "sub").empty());
}

TEST_F(ClosedDiskTest, BrokenUploadsLeaveNoHalfFile) {
    auto d = disk();
    const std::string cases[] = {
        "PUT /base/a.txt HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + letters(50),
        "PUT /base/new.txt HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n" + letters(4200000),
        "PUT /base/new.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
    };
    for (const auto& request : cases) {
        EXPECT_EQ(roundTrip(d, request, true).raw, "");
        EXPECT_EQ(slurp(docs / "a.txt"), "hello world");
        EXPECT_FALSE(fs::exists(docs / "new.txt"));
        EXPECT_TRUE(leftovers(docs).empty());
    }
}

TEST_F(ClosedDiskTest, PartialUploads) {
    auto d = disk();
    const std::string id = "0123456789abcdefABCDEF0123456789";
    const std::string part = "X-Vantry-Part: " + id;
    const std::string data = letters(3000);
    auto put = [&](const std::string& partField, const std::string& body, bool cut = false) {
        std::string request =
            "PUT /base/sub/up.bin HTTP/1.1\r\nX-Vantry-Part: " + partField +
            "\r\nContent-Length: " + std::to_string(cut ? body.size() + 100 : body.size()) +
            "\r\n\r\n" + body;
        return roundTrip(d, request, cut);
    };
    auto have = [](const Response& r) { return r.status == 409 ? r.h("X-Vantry-Have") : "?"; };

    EXPECT_EQ(have(put(id + " ?", "")), "0");
    EXPECT_EQ(have(put(id + " -1", "")), "0");
    EXPECT_EQ(have(put(id + " 5", "abc")), "0");  // nothing held yet

    Response r = put(id + " 0", data.substr(0, 1000));
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.h("X-Vantry-Have"), "1000");
    EXPECT_EQ(slurp(docs / "sub" / (".quillbox-part-" + id)), data.substr(0, 1000));
    // Cut midway: the part keeps what arrived and tells where to go on.
    EXPECT_EQ(put(id + " 1000", data.substr(1000, 700), true).raw, "");
    EXPECT_EQ(have(put(id + " ?", "")), "1700");
    EXPECT_EQ(have(put(id + " 2500", data.substr(2500))), "1700");  // beyond what is held
    EXPECT_EQ(have(put(id + " 900", data.substr(900))), "1700");    // behind it
    r = put(id + " 1700", data.substr(1700, 800));
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.h("X-Vantry-Have"), "2500");
    r = put(id + " 2500 last", data.substr(2500));
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(slurp(docs / "sub" / "up.bin"), data);
    EXPECT_TRUE(leftovers(docs / "sub").empty());

    // Again onto the existing file, starting over at 0 after a false start.
    EXPECT_EQ(put(id + " 0", "junk").status, 202);
    EXPECT_EQ(put(id + " 0", "new ").status, 202);
    r = put(id + " 4 last", "content");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(slurp(docs / "sub" / "up.bin"), "new content");
    EXPECT_TRUE(leftovers(docs / "sub").empty());

    // Malformed part headers, and a part upload onto the top.
    const std::string bad[] = {
        id.substr(1) + " 0", id.substr(1) + "g 0", id + "0 0", id,         id + " -2",
        id + " x",           id + " 1.5",          "",         " ? " + id,
    };
    for (const auto& partField : bad) EXPECT_EQ(put(partField, "data").status, 400) << partField;
    EXPECT_EQ(roundTrip(d, req("PUT", "/base/", part + " 0 last\r\n", "x")).status, 400);
    EXPECT_EQ(roundTrip(d, req("PUT", "/base/sub", part + " 0\r\n", "x")).status, 202);
    EXPECT_EQ(roundTrip(d, req("PUT", "/base/sub", part + " 1 last\r\n", "")).status, 405);
    EXPECT_TRUE(fs::is_directory(docs / "sub"));
}

// A request the client gave up on can still be arriving when its retry runs: it must not
// begin the part anew under the retry, or the retry's completion would move a part just
// begun (an empty file answered 201).
TEST_F(ClosedDiskTest, ALateRequestOnAPartWaitsForTheOneUnderWay) {
    auto d = disk();
    const std::string id = "00112233445566778899aabbccddeeff";
    const std::string data = letters(5000);
    auto head = [&](const std::string& at, size_t length) {
        return "PUT /base/sub/late.bin HTTP/1.1\r\nX-Vantry-Part: " + id + " " + at +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    Client retry(d);
    retry.send(head("0 last", data.size()) + data.substr(0, 4000));
    const fs::path partFile = docs / "sub" / (".quillbox-part-" + id);
    ASSERT_TRUE(eventually([&] { return fs::exists(partFile); }));
    // The late one, from byte 0, arrives while the retry's last bytes are still on the way.
    Client late(d);
    late.send(head("0 last", data.size()) + data.substr(0, 100));
    EXPECT_TRUE(late.quiet(200ms));
    retry.send(data.substr(4000));
    EXPECT_EQ(retry.receive().status, 201);
    EXPECT_EQ(slurp(docs / "sub" / "late.bin"), data);
    // The late one gets its turn only now, and its cut body leaves the file as it is.
    late.stopSending();
    EXPECT_EQ(late.receive().raw, "");
    EXPECT_EQ(slurp(docs / "sub" / "late.bin"), data);
}

TEST_F(ClosedDiskTest, FullDiskAnswers507AndCleansUp) {
    auto d = disk();
    knobs->full = true;
    const std::string id = std::string(32, 'f');
    Response r = roundTrip(d, req("PUT", "/base/new.bin", "", letters(5000000)));
    EXPECT_EQ(r.status, 507);
    EXPECT_EQ(r.h("Connection"), "close");
    r = roundTrip(d, req("PUT", "/base/a.txt", "X-Vantry-Part: " + id + " 0\r\n", letters(1000)));
    EXPECT_EQ(r.status, 507);
    EXPECT_FALSE(fs::exists(docs / "new.bin"));
    EXPECT_EQ(slurp(docs / "a.txt"), "hello world");
    EXPECT_TRUE(leftovers(docs).empty());
}

TEST_F(ClosedDiskTest, FoldersAndDeletes) {
    auto d = disk(true, {"sub"});
    fs::create_directories(docs / "sub" / "tree" / "deep");
    spit(docs / "sub" / "tree" / "deep" / "x", "x");
    const std::pair<std::string, int> cases[] = {
        {req("MKCOL", "/base/made"), 201},       {req("MKCOL", "/base/made"), 405},
        {req("MKCOL", "/base/"), 405},           {req("MKCOL", "/base/none/made"), 409},
        {req("MKCOL", "/base/b.txt/made"), 409}, {req("DELETE", "/base/tree"), 204},
        {req("DELETE", "/base/tree"), 404},      {req("DELETE", "/base/"), 404},
        {req("DELETE", "/base"), 404},           {req("DELETE", "/base/b.txt"), 204},
    };
    for (const auto& [request, status] : cases)
        EXPECT_EQ(roundTrip(d, request).status, status) << request;
    // Deleting a link to a folder removes the link, not what the folder holds.
    fs::create_directories(docs / "sub" / "keep");
    spit(docs / "sub" / "keep" / "k", "k");
    fs::create_directory_symlink("keep", docs / "sub" / "link");
    EXPECT_EQ(roundTrip(d, req("DELETE", "/base/link")).status, 204);
    EXPECT_FALSE(fs::is_symlink(docs / "sub" / "link"));
    EXPECT_EQ(slurp(docs / "sub" / "keep" / "k"), "k");
    EXPECT_TRUE(fs::is_directory(docs / "sub" / "made"));
    EXPECT_FALSE(fs::exists(docs / "sub" / "tree"));
    EXPECT_FALSE(fs::exists(docs / "sub" / "b.txt"));
    EXPECT_TRUE(fs::is_directory(docs / "sub"));
}

TEST_F(ClosedDiskTest, Moves) {
    struct Case {
        std::string source;
        std::string headers;
        int status;
        std::map<std::string, std::string> after;  // path → content ("<dir>", "<none>")
    };
    const Case cases[] = {
        {"a.txt",
         "Destination: /base/c.txt\r\n",
         201,
         {{"c.txt", "hello world"}, {"a.txt", "<none>"}}},
        {"a.txt",
         "Destination: http://vantry/base/sub/c%20d.txt\r\n",
         201,
         {{"sub/c d.txt", "hello world"}}},
        {"a.txt",
         "Destination: http://VANTRY:80/base/c.txt?q#f\r\n",
         201,
         {{"c.txt", "hello world"}}},
        {"a.txt", "Destination: /base/big.bin\r\n", 204, {{"big.bin", "hello world"}}},
        {"a.txt",
         "Destination: /base/big.bin\r\nOverwrite: F\r\n",
         412,
         {{"big.bin", letters(200)}}},
        {"a.txt",
         "Destination: /base/big.bin\r\nOverwrite: f\r\n",
         412,
         {{"a.txt", "hello world"}}},
        {"a.txt",
         "Destination: /base/big.bin\r\nOverwrite: T\r\n",
         204,
         {{"big.bin", "hello world"}}},
        {"tree", "Destination: /base/sub\r\n", 204, {{"sub/deep/x", "x"}, {"sub/b.txt", "<none>"}}},
        {"a.txt",
         "Destination: http://elsewhere.example/base/c.txt\r\n",
         502,
         {{"a.txt", "hello world"}, {"c.txt", "<none>"}}},
        {"a.txt", "Destination: http://vantry:8080/base/c.txt\r\n", 502, {{"c.txt", "<none>"}}},
        {"a.txt", "", 400, {{"a.txt", "hello world"}}},
        {"a.txt", "Destination: not a url\r\n", 400, {{"a.txt", "hello world"}}},
        {"a.txt", "Destination: http://\r\n", 400, {}},
        {"a.txt", "Destination: /other/c.txt\r\n", 400, {}},
        {"a.txt", "Destination: /base/..%2Fc.txt\r\n", 400, {}},
        {"a.txt", "Destination: /base/%00c.txt\r\n", 400, {}},
        {"a.txt", "Destination: /base/\r\n", 400, {{"a.txt", "hello world"}}},
        {"sub", "Destination: /base/sub/inner\r\n", 409, {{"sub/b.txt", "bee"}}},
        {"sub", "Destination: /base/sub\r\n", 409, {{"sub/b.txt", "bee"}}},
        {"sub/b.txt", "Destination: /base/sub\r\n", 409, {{"sub/b.txt", "bee"}}},
        {"a.txt", "Destination: /base/none/c.txt\r\n", 409, {{"a.txt", "hello world"}}},
        {"missing", "Destination: /base/c.txt\r\n", 404, {}},
        {"", "Destination: /base/c.txt\r\n", 404, {{"a.txt", "hello world"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " " + c.headers);
        fs::remove_all(box);
        SetUp();
        fs::create_directories(docs / "tree" / "deep");
        spit(docs / "tree" / "deep" / "x", "x");
        EXPECT_EQ(roundTrip(disk(), req("MOVE", "/base/" + c.source, c.headers)).status, c.status);
        for (const auto& [path, content] : c.after) {
            if (content == "<none>")
                EXPECT_FALSE(fs::exists(docs / path)) << path;
            else
                EXPECT_EQ(slurp(docs / path), content) << path;
        }
        EXPECT_TRUE(leftovers(docs).empty());
    }
}

// Hidden upload files that nobody has written to for a day are abandoned (a retry takes a new
// identity, and no client can see or remove them): listing their folder or starting a part
// upload there removes them. Anything else, however old, stays.
TEST_F(ClosedDiskTest, AbandonedUploadFilesAreRemoved) {
    auto now = std::make_shared<AFC::Time>(std::chrono::system_clock::now());
    ClosedDiskOptions options{FolderAFC::factory(box.string(), knobs), "/base", {}, true};
    options.now = [now] { return *now; };
    auto d = ClosedDisk::create(std::move(options));
    ASSERT_TRUE(d);
    const std::string id(32, 'a'), other(32, 'b');
    const fs::path sub = docs / "sub";
    auto age = [](const fs::path& p, std::chrono::hours h) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - h);
    };
    for (const auto& name : std::vector<std::string>{".quillbox-part-" + other, ".quillbox-up-X"}) {
        spit(sub / name, "abandoned");
        age(sub / name, 25h);
    }
    spit(sub / (".quillbox-part-" + id), "recent");
    age(sub / (".quillbox-part-" + id), 23h);
    fs::create_directories(sub / (".quillbox-part-" + std::string(32, 'c')));
    spit(sub / ".quillbox-partial", "not ours");
    spit(sub / "old.txt", "the user's");
    for (const char* name : {".quillbox-partial", "old.txt"}) age(sub / name, 1000h);
    age(sub / (".quillbox-part-" + std::string(32, 'c')), 1000h);

    ASSERT_EQ(roundTrip(d, req("PROPFIND", "/base/sub", "Depth: 1\r\n")).status, 207);
    auto left = leftovers(sub);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".quillbox-part-" + id,
                                              ".quillbox-part-" + std::string(32, 'c'),
                                              ".quillbox-partial"}))
        << "only the abandoned files go";
    EXPECT_EQ(slurp(sub / "old.txt"), "the user's");

    // Two hours on, the other upload has been left for a day too; a new one starting in the
    // folder clears it and goes ahead.
    *now += 2h;
    Response r = roundTrip(
        d, req("PUT", "/base/sub/new.bin", "X-Vantry-Part: " + other + " 0\r\n", "fresh"));
    EXPECT_EQ(r.status, 202);
    EXPECT_FALSE(fs::exists(sub / (".quillbox-part-" + id)));
    EXPECT_EQ(slurp(sub / (".quillbox-part-" + other)), "fresh");
    EXPECT_TRUE(fs::is_directory(sub / (".quillbox-part-" + std::string(32, 'c'))));
}

// Past its cap the server answers 503 at once; connections it serves are counted, and the
// count returns to zero when they end.
TEST_F(ClosedDiskTest, PastItsCapConnectionsAreToldToComeBack) {
    ClosedDiskOptions options{FolderAFC::factory(box.string(), knobs), "/base", {}, true};
    options.maxConnections = 2;
    auto d = ClosedDisk::create(std::move(options));
    ASSERT_TRUE(d);
    auto port = d->listen();
    ASSERT_TRUE(port);
    auto connect = [&] {
        auto c = Conn::tcp("127.0.0.1", *port);
        c->open(5s);
        return c;
    };
    auto all = [](Conn& c) {
        std::string raw;
        try {
            while (auto got = c.get(4096, 1, 10s)) raw += *got;
        } catch (const Fail&) {
        }
        return raw;
    };
    // Two clients that have not sent their request yet hold both places.
    std::vector<std::shared_ptr<Conn>> held{connect(), connect()};
    ASSERT_TRUE(eventually([&] { return d->active() == 2; }));
    auto third = connect();
    EXPECT_EQ(all(*third), kUnavailable);
    EXPECT_EQ(d->active(), 2u);

    for (auto& c : held) c->cancel();
    EXPECT_TRUE(d->waitIdle(10s));
    auto next = connect();
    next->put(req("GET", "/base/a.txt"), 5s);
    EXPECT_EQ(parse(all(*next)).body, "hello world");
    EXPECT_TRUE(d->waitIdle(10s));
    d->stop();
}

TEST_F(ClosedDiskTest, PoolKeepsItsCapAndDropsBrokenConnections) {
    bool refuse = false;
    bool none = false;
    auto factory = [&]() -> std::shared_ptr<AFC> {
        if (none) return nullptr;
        return std::make_shared<SpyAFC>(FolderAFC::open(box.string()), refuse);
    };
    {
        auto d = ClosedDisk::create({factory, "/base", {}});
        ASSERT_TRUE(d);
        EXPECT_EQ(SpyAFC::alive, 1);
        constexpr int kCap = static_cast<int>(ClosedDisk::kIdleAFCs);
        std::vector<std::shared_ptr<AFC>> taken;
        for (int i = 0; i < kCap + 2; ++i) taken.push_back(d->take());
        EXPECT_EQ(SpyAFC::alive, kCap + 2);
        EXPECT_EQ(d->idleCount(), 0u);
        for (auto& afc : taken) d->give(std::move(afc));
        taken.clear();
        EXPECT_EQ(d->idleCount(), ClosedDisk::kIdleAFCs);
        EXPECT_EQ(SpyAFC::alive, kCap);

        // No connection to be had: 503.
        for (int i = 0; i < kCap; ++i) taken.push_back(d->take());
        none = true;
        Response r = roundTrip(d, req("GET", "/base/a.txt"));
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.h("Content-Length"), "0");
        none = false;
        taken.clear();
        EXPECT_EQ(SpyAFC::alive, 0);

        // A connection that failed a listing is not given back.
        refuse = true;
        EXPECT_EQ(roundTrip(d, req("PROPFIND", "/base/", "Depth: 1\r\n")).status, 500);
        EXPECT_EQ(d->idleCount(), 0u);
        EXPECT_EQ(roundTrip(d, req("PROPFIND", "/base/", "Depth: 0\r\n")).status, 207);
        EXPECT_EQ(d->idleCount(), 1u);

        d->stop();
        EXPECT_EQ(d->idleCount(), 0u);
        EXPECT_EQ(SpyAFC::alive, 0);
    }
}

TEST_F(ClosedDiskTest, ClientThatStopsReadingHoldsOnlyItsOwnRequest) {
    spit(docs / "large.bin", letters(32 * 1024 * 1024));
    auto d = disk();
    Client slow(d);
    slow.send(req("GET", "/base/large.bin"));
    auto first = slow.conn->get(4096, 1, 10s);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->starts_with("HTTP/1.1 200 OK\r\n"));
    // While it is stuck, other requests are served.
    EXPECT_EQ(roundTrip(d, req("GET", "/base/a.txt")).body, "hello world");
    EXPECT_EQ(roundTrip(d, req("PUT", "/base/x.txt", "", "x")).status, 201);
    // Gone for good: its thread ends and its AFC goes back to the pool.
    slow.conn->cancel();
    slow.server.join();
    EXPECT_EQ(d->idleCount(), 2u);
    EXPECT_EQ(roundTrip(d, req("GET", "/base/large.bin", "Range: bytes=-3\r\n")).body,
              letters(32 * 1024 * 1024).substr(32 * 1024 * 1024 - 3));
}

TEST_F(ClosedDiskTest, ListensOnLoopbackUntilStopped) {
    LogWatch log;
    auto d = disk(false, {"sub"});
    auto port = d->listen();
    ASSERT_TRUE(port);
    EXPECT_EQ(d->listen(), port);
    auto get = [&]() -> std::optional<Response> {
        auto c = Conn::tcp("127.0.0.1", *port);
        try {
            c->open(5s);
            c->put(req("GET", "/base/b.txt"), 5s);
            std::string raw;
            while (auto got = c->get(4096, 1, 10s)) raw += *got;
            return parse(raw);
        } catch (const Fail&) {
            return std::nullopt;
        }
    };
    auto r = get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "bee");
    EXPECT_TRUE(d->waitIdle(10s));
    d->stop();
    auto after = get();
    EXPECT_TRUE(!after || after->status == 0);
    d.reset();

    EXPECT_TRUE(
        log.has(" closed disk: serving Vantry's folder › sub through Apple's file sharing "
                "(read-only)\n"));
    EXPECT_TRUE(log.has(" closed disk: off\n"));
}

}  // namespace
