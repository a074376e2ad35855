// The disk's WebDAV verbs: against a real closed disk over a folder (the happy paths and how
// statuses become errno values), and against small in-test servers: one that keeps
// connections alive (reuse, the one retry, retargeting) and one that answers canned bytes
// (listings' answers, broken downloads). How answers are read and sifted is webdav_test's.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "afc/FolderAFC.h"
#include "closeddisk/ClosedDisk.h"
#include "disk/Dav.h"
#include "http/Body.h"
#include "http/Http.h"
#include "platform/Listener.h"
#include "multistatus.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace vantry;
using namespace vantry::disk;
using namespace vantry::testing;
using namespace std::chrono_literals;

namespace {

const TempDir& gHome = testHome();

// The same string goes to the closed disk as its base and to the client as its prefix, so the two
// agree on where the top folder is.
const std::string kBase = "/0123456789abcdef0123456789abcdef";

// The errno a call throws, 0 when it returns.
template <typename F>
int errnoFrom(F&& call) {
    // Only DavError is turned into a number. Any other exception leaves this helper and fails the
    // test, so a 0 in a table of cases means the call really returned.
    try {
        call();
        return 0;
    } catch (const DavError& e) {
        return e.err;
    }
}

// A read of 0 bytes ends the loop. A DavError thrown halfway goes on to the caller, and what was
// gathered so far is lost with it.
std::string readAll(Dav::Download& d) {
    std::string out;
    char buf[4096];
    while (size_t n = d.read(buf, sizeof buf)) out.append(buf, n);
    return out;
}

// A file of this process to upload from, holding bytes.
struct Upload {
    // Members are destroyed in reverse order, so fd is closed before its directory object goes.
    // Keep dir declared first: the constructor body also needs it to exist before it writes the
    // file.
    TempDir dir{"dav-up"};
    Fd fd;
    explicit Upload(const std::string& bytes) {
        spit(dir.path() / "f", bytes);
        fd = Fd(::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
    }
};

// ---- against the closed disk --------------------------------------------------------------

class DavClosedDisk : public ::testing::Test {
  protected:
    TempDir tmp;
    // box is built from tmp and docs from box, so these three must stay declared in this order.
    fs::path box = tmp.path() / "box";
    fs::path docs = box / "Documents";
    // The fixture and the folder factory share this object, which lets a test change how the
    // folder behaves without reaching into the server.
    std::shared_ptr<FolderKnobs> knobs = std::make_shared<FolderKnobs>();
    std::shared_ptr<ClosedDisk> server;
    std::optional<Dav> dav;

    void SetUp() override {
        fs::create_directories(docs / "sub");
        spit(docs / "a.txt", "hello world");
        spit(docs / "sub" / "b.txt", "bee");
    }
    // server is null when a test never called start(). StatusesBecomeErrnos stops its last server
    // itself, so there stop() runs a second time.
    void TearDown() override {
        if (server) server->stop();
    }
    // May be called more than once in a test: each call puts a new server and a new client in
    // place of the last ones. The client can be built only after listen() has returned the port.
    void start(bool writes = true) {
        server = ClosedDisk::create({FolderAFC::factory(box.string(), knobs), kBase, {}, writes});
        ASSERT_TRUE(server);
        auto port = server->listen();
        ASSERT_TRUE(port);
        dav.emplace(*port, kBase);
    }
};

TEST_F(DavClosedDisk, FilesAndFoldersRoundTrip) {
    start();
    // The name mixes non-ASCII letters with characters that mean something in a URL. "%41" shows
    // up double decoding: unescaped once too often, it would become "A" and the names below would
    // differ.
    const std::string name = "Ünï cødé #1 %41?&+;.txt";
    // The extra 17 bytes keep the length from being a multiple of kBodyRead, so a short last piece
    // is covered too.
    const std::string content = letters(3 * kBodyRead + 17);  // several upload pieces
    dav->mkdir("/Trip");
    {
        Upload up(content);
        std::vector<int64_t> progress;
        dav->put("/Trip/" + name, up.fd.get(), static_cast<int64_t>(content.size()),
                 [&](int64_t sent) { progress.push_back(sent); });
        ASSERT_FALSE(progress.empty());
        // The callback gets running totals, not the size of each piece, so the values may never
        // fall and the last one must equal the whole length.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_EQ(progress.back(), static_cast<int64_t>(content.size()));
    }
    EXPECT_EQ(slurp(docs / "Trip" / name), content);

    auto top = dav->list("/");
    // Trip, sub and a.txt. The folder asked about is not among its own entries.
    ASSERT_EQ(top.size(), 3u);
    std::map<std::string, Entry> byName;
    for (auto& e : top) byName[e.name] = e;
    EXPECT_TRUE(byName.at("Trip").isFolder);
    EXPECT_TRUE(byName.at("sub").isFolder);
    EXPECT_FALSE(byName.at("a.txt").isFolder);
    EXPECT_EQ(byName.at("a.txt").size, 11);

    auto inTrip = dav->list("/Trip");
    ASSERT_EQ(inTrip.size(), 1u);
    EXPECT_EQ(inTrip[0].name, name);
    EXPECT_EQ(inTrip[0].size, static_cast<int64_t>(content.size()));
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // mtime is in seconds since the epoch. The two minutes of slack absorb rounding and a slow
    // run, yet would catch a time zone mistake of an hour.
    EXPECT_LT(std::llabs(inTrip[0].mtime - now), 120);

    auto file = dav->stat("/Trip/" + name);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name, name);
    EXPECT_EQ(file->size, static_cast<int64_t>(content.size()));
    auto folder = dav->stat("/sub");
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->isFolder);
    auto topEntry = dav->stat("/");
    ASSERT_TRUE(topEntry);
    EXPECT_TRUE(topEntry->isFolder);
    // The top folder has no last path segment within the disk, so its name is empty; the base does
    // not show through.
    EXPECT_EQ(topEntry->name, "");
    // For stat() a missing path is an ordinary answer, an empty optional, whereas get() and list()
    // throw ENOENT for one.
    EXPECT_FALSE(dav->stat("/Trip/none"));

    {
        auto whole = dav->get("/Trip/" + name, 0);
        EXPECT_EQ(whole->size(), static_cast<int64_t>(content.size()));
        EXPECT_EQ(readAll(*whole), content);
        // offset() is a position in the file, not a count of bytes read: here it ends at the size,
        // and below it starts at 1000 before anything has been read.
        EXPECT_EQ(whole->offset(), static_cast<int64_t>(content.size()));
        auto tail = dav->get("/Trip/" + name, 1000);
        EXPECT_EQ(tail->offset(), 1000);
        EXPECT_EQ(readAll(*tail), content.substr(1000));
        // Starting exactly at the end is allowed. The first read returns 0, and the full size is
        // still known although no byte is sent.
        auto atEnd = dav->get("/Trip/" + name, static_cast<int64_t>(content.size()));
        char c;
        EXPECT_EQ(atEnd->read(&c, 1), 0u);
        EXPECT_EQ(atEnd->size(), static_cast<int64_t>(content.size()));
    }

    // A move replaces what is there.
    {
        Upload up("old");
        dav->put("/Trip/b.txt", up.fd.get(), 3);
    }
    // The target already holds "old", so finding the long content there afterwards proves that it
    // was replaced, and the missing source proves that this was no copy.
    dav->move("/Trip/" + name, "/Trip/b.txt");
    EXPECT_FALSE(fs::exists(docs / "Trip" / name));
    EXPECT_EQ(slurp(docs / "Trip" / "b.txt"), content);

    // Trip still holds b.txt, so this also shows that a folder is removed together with its
    // contents.
    dav->remove("/Trip");
    EXPECT_FALSE(fs::exists(docs / "Trip"));
    EXPECT_FALSE(dav->stat("/Trip"));

    auto space = dav->space();
    EXPECT_GT(space.free, 0);
    // An amount the server does not report comes back as -1, so zero or more means that the figure
    // was really in the answer.
    EXPECT_GE(space.used, 0);
}

TEST_F(DavClosedDisk, AShortFileIsNeverSent) {
    start();
    Upload up("only this");
    // The file holds 9 bytes but 100 are announced. The call must fail, and the broken upload must
    // not leave a file under the final name.
    EXPECT_EQ(errnoFrom([&] { dav->put("/x.txt", up.fd.get(), 100); }), EIO);
    EXPECT_FALSE(fs::exists(docs / "x.txt"));
    // Paths must start with a slash and may not contain a ".." segment; both mistakes are reported
    // as EINVAL.
    EXPECT_EQ(errnoFrom([&] { dav->list("relative"); }), EINVAL);
    EXPECT_EQ(errnoFrom([&] { dav->stat("/a/../b"); }), EINVAL);
}

TEST_F(DavClosedDisk, StatusesBecomeErrnos) {
    struct Case {
        const char* what;
        bool writes;
        bool full;
        std::function<void(Dav&, int fd)> call;
        int err;
    };
    // The same verb can fail in different ways: mkdir gives EROFS on a read-only disk, ENOENT when
    // the parent is missing and EEXIST when the folder is there. Rows that upload claim 4 bytes,
    // the length of "data", so that the errno comes from the server's answer and not from a short
    // file.
    const std::vector<Case> cases = {
        {"read-only put", false, false, [](Dav& d, int fd) { d.put("/n.txt", fd, 4); }, EROFS},
        {"read-only mkdir", false, false, [](Dav& d, int) { d.mkdir("/n"); }, EROFS},
        {"read-only remove", false, false, [](Dav& d, int) { d.remove("/a.txt"); }, EROFS},
        {"read-only move", false, false, [](Dav& d, int) { d.move("/a.txt", "/c.txt"); }, EROFS},
        {"remove missing", true, false, [](Dav& d, int) { d.remove("/none"); }, ENOENT},
        {"move missing", true, false, [](Dav& d, int) { d.move("/none", "/c"); }, ENOENT},
        {"get missing", true, false, [](Dav& d, int) { d.get("/none", 0); }, ENOENT},
        {"list missing", true, false, [](Dav& d, int) { d.list("/none"); }, ENOENT},
        {"mkdir without parent", true, false, [](Dav& d, int) { d.mkdir("/none/x"); }, ENOENT},
        {"mkdir existing", true, false, [](Dav& d, int) { d.mkdir("/sub"); }, EEXIST},
        {"put onto a folder", true, false, [](Dav& d, int fd) { d.put("/sub", fd, 4); }, EISDIR},
        {"put on a full disk", true, true, [](Dav& d, int fd) { d.put("/n.txt", fd, 4); }, ENOSPC},
        {"hidden names are the server's", true, false,
         [](Dav& d, int) { d.get("/.hidden", 0); }, ENOENT},
    };
    Upload up("data");
    spit(docs / ".hidden", "h");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set for every row, not just the full one, so that a full disk does not carry over into
        // the rows after it.
        knobs->full = c.full;
        start(c.writes);
        EXPECT_EQ(errnoFrom([&] { c.call(*dav, up.fd.get()); }), c.err);
        server->stop();
    }
    // The refused remove and move must have left a.txt alone, and none of the refused uploads may
    // have left n.txt behind.
    EXPECT_EQ(slurp(docs / "a.txt"), "hello world");
    EXPECT_FALSE(fs::exists(docs / "n.txt"));
}

// ---- in-test servers ------------------------------------------------------------------------

// What a test server answers to one request.
struct Canned {
    std::string bytes;
    bool close = false;  // close after the bytes (an empty answer: close without answering)
    bool stall = false;  // after the bytes, neither send nor close until the server goes
    int processing = 0;  // "102 Processing" answers sent first, one every kProcessingGap
};

constexpr auto kProcessingGap = 200ms;

// A loopback server answering each request with its handler's bytes, each connection on a
// thread of its own. The handler gets the request head and the request's number on its
// connection (0 first).
class TestServer {
  public:
    using Handler = std::function<Canned(const std::string& head, int nth)>;
    // The accept loop ends when accept() yields an empty Fd or when stopping_ is seen. The thread
    // is started in the constructor's body, after all members exist, because it uses them at once.
    explicit TestServer(Handler h) : handler_(std::move(h)) {
        acceptor_ = std::thread([this] {
            while (Fd fd = listener_.accept()) {
                auto c = Conn::accepted(std::move(fd));
                // stopping_ is checked under the same lock that covers adding the connection and
                // its worker, so once the destructor has set the flag no further worker can
                // appear.
                std::lock_guard hold(lock_);
                if (stopping_) break;
                ++accepted_;
                conns_.push_back(c);
                workers_.emplace_back([this, c] { serve(c); });
            }
        });
    }
    // The order matters. The flag and the wake-up free stalled workers, and cancelling the
    // listener frees the acceptor. Only after the acceptor is joined do conns_ and workers_ stop
    // growing, so they can be walked without the lock. Connections are cancelled before the joins
    // because a worker may still be waiting up to 30 seconds for a request.
    ~TestServer() {
        {
            std::lock_guard hold(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        listener_.cancel();
        acceptor_.join();
        for (auto& c : conns_) c->cancel();
        for (auto& w : workers_) w.join();
    }
    uint16_t port() const { return listener_.port(); }
    int accepted() const {
        std::lock_guard hold(lock_);
        return accepted_;
    }
    // Each request's head and body.
    std::vector<std::string> heads() const {
        // A copy is returned, so a test can look through it while workers are still adding
        // requests.
        std::lock_guard hold(lock_);
        return heads_;
    }

  private:
    void serve(const std::shared_ptr<Conn>& c) {
        Reader reader(c);
        // nth counts requests on this connection alone and starts again at 0 on the next one,
        // which is how a handler can tell a reused connection from a fresh one.
        for (int nth = 0;; ++nth) {
            std::optional<std::string> head;
            try {
                head = reader.head(30s);
            } catch (const Fail&) {
            }
            // Reached with no head when the read failed or the client has gone; either way this
            // connection is finished.
            if (!head) break;
            std::string request = *head;
            if ( !body(*head, reader, [&](std::string_view run) {
                    request += run;
                    return true;
                }))
                break;
            {
                // Recorded before anything is answered, so a client that has its answer will find
                // its request in heads(). Requests that are dropped without an answer are counted
                // too.
                std::lock_guard hold(lock_);
                heads_.push_back(request);
            }
            // Called without the lock, and from several workers at once when there are several
            // connections, so a handler must not change shared state unguarded.
            Canned out = handler_(*head, nth);
            try {
                for (int i = 0; i < out.processing; ++i) {
                    std::this_thread::sleep_for(kProcessingGap);  // a relay moving a body on
                    c->put(kProcessing, 5s);
                }
                if (!out.bytes.empty()) c->put(out.bytes, 30s);
            } catch (const Fail&) {
                break;
            }
            if (out.stall) {
                // The connection stays open and silent here, so the client has to notice by its
                // own time limit. The destructor's notify_all ends the wait.
                std::unique_lock hold(lock_);
                changed_.wait(hold, [&] { return stopping_; });
            }
            if (out.close || out.stall) break;
        }
        // conns_ holds its own share of the connection until the server is destroyed, so merely
        // returning would not end it for the client; it has to be cancelled explicitly.
        c->cancel();
    }

    Handler handler_;
    Listener listener_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool stopping_ = false;
    int accepted_ = 0;
    std::vector<std::string> heads_;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// Each extra header must bring its own "\r\n", because the blank line that ends the head is
// appended straight after them. Content-Length is taken from the body, so a test that wants a
// wrong length cuts the finished answer.
std::string answer(int status, const std::string& body, const std::string& headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" +
           body;
}

// A small keep-alive WebDAV server: a top folder "/p" with one file "f" of 10 bytes.
Canned keepAlive(const std::string& head) {
    // Only the request line is matched. The space that ends the PROPFIND and GET prefixes makes
    // the match exact: "/p/ " does not catch a request for "/p/f".
    std::string line = head.substr(0, head.find('\r'));
    if (line.starts_with("PROPFIND /p/ "))
        return {answer(207, multistatus(folder("/p/") + file("/p/f", 10)))};
    if (line.starts_with("PROPFIND /p/f "))
        return {answer(207, multistatus(file("/p/f", 10)))};
    if (line.starts_with("GET /p/f ")) {
        // Dropping the 6 characters of "bytes=" leaves the offset, and stoll stops at the dash:
        // "bytes=4-" gives 4, the body "456789" and the range "bytes 4-9/10". A request without
        // the header is served from 0.
        int64_t from = std::stoll(header(head, "Range").value_or("bytes=0-").substr(6));
        return {answer(206, std::string("0123456789").substr(static_cast<size_t>(from)),
                       "Content-Range: bytes " + std::to_string(from) + "-9/10\r\n")};
    }
    if (line.starts_with("MKCOL ") || line.starts_with("PUT ")) return {answer(201, "")};
    return {answer(404, "<html>not here</html>")};
}

TEST(DavKeepAlive, OneConnectionCarriesEveryKindOfRequest) {
    TestServer server([](const std::string& head, int) { return keepAlive(head); });
    Dav dav(server.port(), "/p");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dav.stat("/f")->size, 10);
    EXPECT_EQ(dav.list("/").size(), 1u);
    EXPECT_EQ(readAll(*dav.get("/f", 4)), "456789");
    {
        // Read to the byte count but not past it: the body is known whole, so pooled.
        auto d = dav.get("/f", 0);
        char buf[10];
        // The buffer is exactly as long as the file, so no read ever returns 0 here; the download
        // is destroyed without having seen its end reported.
        EXPECT_EQ(d->read(buf, 10), 10u);
    }
    dav.mkdir("/new");
    Upload up("body");
    dav.put("/up", up.fd.get(), 4);
    EXPECT_FALSE(dav.stat("/none"));  // an error answer's body is read, the connection kept
    EXPECT_EQ(dav.stat("/f")->size, 10);
    // Counted on both sides: the server accepted one connection and the client says it opened one,
    // after stats, a listing, downloads, a new folder, an upload and an error.
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(dav.opened(), 1u);
    for (const auto& head : server.heads()) {
        EXPECT_EQ(header(head, "Host"), "vantry");
        EXPECT_FALSE(header(head, "Connection"));
    }
}

TEST(DavKeepAlive, WhatCannotBeReusedIsNot) {
    struct Case {
        const char* what;
        std::function<Canned(const std::string&)> answer;
        std::function<void(Dav&)> call;
        int connections;  // for three calls
    };
    auto withClose = [](const std::string& head) {
        Canned c = keepAlive(head);
        // The header goes in right behind the status line, after the first line break.
        c.bytes.insert(c.bytes.find("\r\n") + 2, "Connection: close\r\n");
        return c;
    };
    auto old = [](const std::string& head) {
        Canned c = keepAlive(head);
        // The first 8 characters are the protocol version. A connection under HTTP/1.0 does not
        // stay open by default, so the client must not keep it.
        c.bytes.replace(0, 8, "HTTP/1.0");
        return c;
    };
    const std::vector<Case> cases = {
        {"Connection: close", withClose, [](Dav& d) { d.stat("/f"); }, 3},
        {"HTTP/1.0", old, [](Dav& d) { d.stat("/f"); }, 3},
        {"an unfinished download", keepAlive,
         [](Dav& d) {
             char c;
             // One byte of ten is read before the temporary download is destroyed. The other nine
             // would be taken for the start of the next answer, so the connection has to be given
             // up.
             d.get("/f", 0)->read(&c, 1);
         },
         3},
        {"a finished download", keepAlive, [](Dav& d) { readAll(*d.get("/f", 0)); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server([&](const std::string& head, int) { return c.answer(head); });
        Dav dav(server.port(), "/p");
        for (int i = 0; i < 3; ++i) c.call(dav);
        EXPECT_EQ(server.accepted(), c.connections);
    }
}

// A server that drops a kept connection just as the next request arrives: the request goes
// once more on a fresh connection, and only once.
TEST(DavKeepAlive, ARequestOnADroppedConnectionGoesAgainOnce) {
    TestServer server([](const std::string& head, int nth) {
        // The second request on a connection gets no bytes, only a close. The first stat is
        // request 0 on connection one; the second is request 1 there and is dropped, then becomes
        // request 0 on connection two. That makes two connections and three recorded requests.
        if (nth == 1) return Canned{"", true};
        return keepAlive(head);
    });
    Dav dav(server.port(), "/p");
    EXPECT_EQ(dav.stat("/f")->size, 10);
    EXPECT_EQ(dav.stat("/f")->size, 10);  // dropped, then answered on a fresh one
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(server.heads().size(), 3u);

    // A fresh connection is not tried twice.
    TestServer deaf([](const std::string&, int) { return Canned{"", true}; });
    Dav other(deaf.port(), "/p");
    // Here even the first request is dropped. With no kept connection to blame, the failure is
    // passed on as EIO after a single attempt.
    EXPECT_EQ(errnoFrom([&] { other.stat("/f"); }), EIO);
    EXPECT_EQ(deaf.accepted(), 1);
}

// An upload waits for its answer as long as "102 Processing" keeps coming, however long that
// is in all, and gives up once nothing comes for the limit.
TEST(DavUpload, TheAnswerIsAwaitedWhileTheServerTellsProgress) {
    struct Case {
        const char* what;
        Canned canned;
        int err;
    };
    DavLimits limits;
    // The limit runs between signs of life, not over the whole wait. Twelve gaps of 200 ms make
    // 2.4 seconds and still succeed, while two 102s followed by silence fail about a second after
    // the second one.
    limits.putAnswer = 1s;
    // Twelve 102s, 200 ms apart: more than eight interim answers, longer than the limit.
    const std::vector<Case> cases = {
        {"progress, then the answer", {answer(201, ""), false, false, 12}, 0},
        {"progress, then silence", {"", false, true, 2}, EIO},
        {"silence", {"", false, true, 0}, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server([&](const std::string&, int) { return c.canned; });
        Dav dav(server.port(), "/p", limits);
        Upload up("body");
        EXPECT_EQ(errnoFrom([&] { dav.put("/up", up.fd.get(), 4); }), c.err);
        // A single request even in the rows that fail: an upload whose answer never came is not
        // sent again.
        ASSERT_EQ(server.heads().size(), 1u);
        EXPECT_EQ(header(server.heads()[0], kProgressHeader), std::string(kProgressAsked));
    }
}

TEST(DavKeepAlive, RetargetMovesNewRequestsAndDropsIdleConnections) {
    TestServer a([](const std::string& head, int) { return keepAlive(head); });
    // b serves the same folder under another base.
    TestServer b([](const std::string& head, int) {
        // keepAlive() knows only "/p", so the request is translated on the way in and the paths in
        // the answer on the way out.
        std::string h = head;
        h.replace(h.find("/q"), 2, "/p");
        Canned c = keepAlive(h);
        // Each pass removes one "/p/", so the loop ends. The replacement is just as long, so the
        // Content-Length already written stays right.
        for (size_t at; (at = c.bytes.find("/p/")) != std::string::npos;) c.bytes[at + 1] = 'q';
        return c;
    });
    Dav dav(a.port(), "/p");
    EXPECT_TRUE(dav.stat("/f"));
    dav.retarget(b.port(), "/q");
    EXPECT_EQ(dav.stat("/f")->size, 10);
    // The first server saw only the stat made before retarget(), although its connection was still
    // open and could have been reused.
    EXPECT_EQ(a.heads().size(), 1u);
    EXPECT_EQ(b.accepted(), 1);
    ASSERT_FALSE(b.heads().empty());
    EXPECT_TRUE(b.heads()[0].starts_with("PROPFIND /q/f "));
}

TEST(DavKeepAlive, ManyThreadsShareThePool) {
    TestServer server([](const std::string& head, int) { return keepAlive(head); });
    DavLimits limits;
    // Half the number of threads, so connections are handed back while the idle places may already
    // be taken.
    limits.idle = 4;
    Dav dav(server.port(), "/p", limits);
    std::atomic<int> right{0};
    {
        // The threads are joined when this block ends, so the count below is final: 8 threads
        // times 20 rounds make 160.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 20; ++i) {
                    if (dav.stat("/f")->size == 10 && readAll(*dav.get("/f", 5)) == "56789")
                        ++right;
                }
            });
    }
    EXPECT_EQ(right, 160);
    EXPECT_LE(server.accepted(), 8 + 160);  // sanity: never more than one per request
    EXPECT_GE(server.accepted(), 1);
}

// ---- listings -------------------------------------------------------------------------------

// How a listing's answer becomes entries or an errno; which entries an answer gives is
// webdav_test's (FolderListing), here only that list() sifts with it.
TEST(DavListing, AnswersBecomeEntriesOrErrnos) {
    struct Case {
        const char* what;
        std::string bytes;  // the whole answer
        std::vector<std::string> names;
        int err = 0;
        bool stall = false;
    };
    // The folder's own entry comes first, as in a real answer at depth 1; list() has to leave it
    // out.
    auto ok = [](const std::string& responses) {
        return answer(207, multistatus(folder("/p/d/") + responses));
    };
    auto numbered = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += file("/p/d/" + std::to_string(i));
        return out;
    };
    std::string cut = ok(file("/p/d/a"));
    // The last 30 bytes are missing from the body while the header was written for all of it, so
    // the client can tell the answer is incomplete.
    cut = cut.substr(0, cut.size() - 30);  // Content-Length still promises the rest

    // In the first row only "/p/d/a" survives: "/p/d" is the folder itself even without its final
    // slash, "/p/e/x" lies in another folder, and "%2F" would decode to a name that is a slash.
    const std::vector<Case> cases = {
        {"sifted", ok(folder("/p/d") + file("/p/e/x") + file("/p/d/a") + file("/p/d/%2F")),
         {"a"}},
        {"a chunked answer",
         "HTTP/1.1 207 Multi-Status\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n<?xml\r\n" +
             [] {
                 // The first chunk carries 5 bytes, "<?xml", so the document is split inside its
                 // opening and the second chunk takes up from there.
                 std::string rest = multistatus(file("/p/d/a")).substr(5);
                 char size[16];
                 // Chunk sizes are written in hexadecimal.
                 std::snprintf(size, sizeof size, "%zx", rest.size());
                 return std::string(size) + "\r\n" + rest + "\r\n0\r\n\r\n";
             }(),
         {"a"}},
        {"as many as allowed", ok(numbered(12)), {"0", "1", "2", "3", "4", "5", "6", "7", "8",
                                                  "9", "10", "11"}},
        {"more than allowed", ok(numbered(13)), {}, EIO},
        {"malformed XML", answer(207, multistatus(file("/p/d/a")).substr(0, 90) + "<<"), {}, EIO},
        {"a body cut short", cut, {}, EIO, false},
        {"a body that stops coming", cut, {}, EIO, true},
        {"missing", answer(404, ""), {}, ENOENT},
        {"forbidden", answer(403, "no"), {}, EROFS},
        {"a server error", answer(500, ""), {}, EIO},
        {"200 is not a listing", answer(200, multistatus(file("/p/d/a"))), {}, EIO},
        {"no answer", "", {}, EIO},
    };
    DavLimits limits;
    // The limit is on entries returned: the row with 12 files passes although its answer holds 13
    // responses, the folder's own included. One file more fails the whole listing instead of
    // shortening it.
    limits.maxEntries = 12;
    // Short because the row whose body stops coming has to wait it out.
    limits.body = 0.3s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server([&](const std::string&, int) {
            return Canned{c.bytes, true, c.stall};
        });
        Dav dav(server.port(), "/p", limits);
        std::vector<Entry> got;
        // When list() throws, got stays empty, so the error rows also check that no partial
        // listing is handed out.
        EXPECT_EQ(errnoFrom([&] { got = dav.list("/d"); }), c.err);
        std::vector<std::string> names;
        for (const auto& e : got) names.push_back(e.name);
        EXPECT_EQ(names, c.names);
        ASSERT_FALSE(server.heads().empty());
        // The path was given as "/d"; a listing asks for it with the slash that marks a folder.
        EXPECT_TRUE(server.heads()[0].starts_with("PROPFIND /p/d/ HTTP/1.1\r\n"));
        EXPECT_EQ(header(server.heads()[0], "Depth"), "1");
    }
}

TEST(DavListing, StatAndSpaceReadTheirOwnEntry) {
    const std::string quota = response(
        "/p/", "<D:resourcetype><D:collection/></D:resourcetype>"
               "<D:quota-available-bytes>1000</D:quota-available-bytes>"
               "<D:quota-used-bytes>24</D:quota-used-bytes>");
    // Stat must pick the entry that matches its path, not the first one: for "/a" that is size 3,
    // not 7, even though the server writes it with a final slash. An answer without its own entry,
    // or with a negative length, is an EIO.
    TestServer server([&](const std::string& head, int) {
        if (head.starts_with("PROPFIND /p/ ")) return Canned{answer(207, multistatus(quota))};
        if (head.starts_with("PROPFIND /p/a "))  // someone else first, then itself
            return Canned{answer(207, multistatus(file("/p/b", 7) + file("/p/a/", 3)))};
        if (head.starts_with("PROPFIND /p/odd "))
            return Canned{answer(207, multistatus(file("/p/b", 7)))};
        return Canned{answer(207, multistatus(
                          response("/p/bad", "<D:getcontentlength>-5</D:getcontentlength>")))};
    });
    Dav dav(server.port(), "/p");
    auto space = dav.space();
    EXPECT_EQ(space.free, 1000);
    EXPECT_EQ(space.used, 24);
    auto a = dav.stat("/a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name, "a");
    EXPECT_EQ(a->size, 3);
    EXPECT_EQ(errnoFrom([&] { dav.stat("/odd"); }), EIO);
    EXPECT_EQ(errnoFrom([&] { dav.stat("/bad"); }), EIO);
    auto heads = server.heads();
    ASSERT_FALSE(heads.empty());
    // The first recorded request is space()'s. It asks about the top folder alone, and names the
    // quota properties it wants.
    EXPECT_EQ(header(heads[0], "Depth"), "0");
    EXPECT_NE(heads[0].find("quota-available-bytes"), std::string::npos);

    // A negative quota, or none, is one the answer does not carry.
    TestServer odd([&](const std::string&, int) {
        // One answer covers both cases: the free amount is negative and the used amount is not
        // there at all. Both must come out as -1.
        return Canned{answer(207, multistatus(response(
                                      "/p/", "<D:quota-available-bytes>-5</D:quota-available-bytes>")))};
    });
    Space unknown = Dav(odd.port(), "/p").space();
    EXPECT_EQ(unknown.free, -1);
    EXPECT_EQ(unknown.used, -1);
}

// ---- broken downloads -------------------------------------------------------------------------

TEST(DavDownload, BytesAreRightOrAnErrorComes) {
    struct Case {
        const char* what;
        std::string bytes;
        bool stall = false;
        std::string data;   // what arrives before the end or the error
        int err = 0;        // from read (or get, when getErr)
        bool getErr = false;
        int64_t size = 10;
    };
    // All downloads here start at offset 3 of a 10-byte file, so the right answer is the 7 bytes
    // from 3 to 9.
    const std::string range = "Content-Range: bytes 3-9/10\r\n";
    // Without end, the closing zero-size chunk is left off, which is the only way a client can
    // tell that a chunked body was cut.
    auto chunked = [&](std::vector<std::string> pieces, bool end) {
        std::string out = "HTTP/1.1 206 Partial Content\r\n" + range +
                          "Transfer-Encoding: chunked\r\n\r\n";
        for (auto& p : pieces) {
            char size[16];
            std::snprintf(size, sizeof size, "%zx", p.size());
            out += std::string(size) + "\r\n" + p + "\r\n";
        }
        return end ? out + "0\r\n\r\n" : out;
    };
    // Neither a length nor chunks: the body lasts until the connection closes, so only
    // Content-Range shows whether all of it came.
    const std::string untilClose = "HTTP/1.1 206 Partial Content\r\n" + range + "\r\n";
    const std::string whole = answer(206, "3456789", range);
    // Four of the seven bytes are gone, leaving "345" under a Content-Length of 7.
    const std::string cut = whole.substr(0, whole.size() - 4);
    const std::vector<Case> cases = {
        {"the range asked", answer(206, "3456789", range), false, "3456789"},
        {"a whole answer is skipped to the offset", answer(200, "0123456789"), false, "3456789"},
        {"chunked", chunked({"34", "5678", "9"}, true), false, "3456789"},
        {"until the close", untilClose + "3456789", false, "3456789"},
        {"at the end", answer(416, "", "Content-Range: bytes */10\r\n"), false, ""},
        {"an empty file", answer(200, ""), false, "", 0, false, 0},
        {"cut short", cut, false, "345", EIO},
        {"chunked, cut short", chunked({"34", "5678"}, false), false, "345678", EIO},
        {"chunked, longer than its range", chunked({"34", "5678", "9", "X"}, true), false,
         "3456789", EIO},
        {"after an interim answer", "HTTP/1.1 100 Continue\r\n\r\n" + whole, false, "3456789"},
        {"until the close, short", untilClose + "345", false, "345", EIO},
        {"stops coming", cut, true, "345", EIO},
        {"other bytes", answer(206, "0123456789", "Content-Range: bytes 0-9/10\r\n"), false, "",
         EIO, true},
        {"lengths disagree", answer(206, "34567", range), false, "", EIO, true},
        // Asked to the end, a shorter span would read as the end of the file.
        {"fewer bytes than asked", answer(206, "345", "Content-Range: bytes 3-5/10\r\n"), false,
         "", EIO, true},
        {"bytes past the end", answer(206, "3456789XYZ", "Content-Range: bytes 3-12/10\r\n"),
         false, "", EIO, true},
        {"chunked, a chunk longer than its size",
         "HTTP/1.1 206 Partial Content\r\n" + range +
             "Transfer-Encoding: chunked\r\n\r\n2\r\n3456789\r\n0\r\n\r\n",
         false, "", EIO},
        {"missing", answer(404, ""), false, "", ENOENT, true},
    };
    DavLimits limits;
    limits.body = 0.3s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server([&](const std::string&, int) {
            return Canned{c.bytes, true, c.stall};
        });
        Dav dav(server.port(), "/p", limits);
        std::unique_ptr<Dav::Download> d;
        int err = errnoFrom([&] { d = dav.get("/f", 3); });
        if (c.getErr) {
            EXPECT_EQ(err, c.err);
            continue;
        }
        ASSERT_EQ(err, 0);
        EXPECT_EQ(d->size(), c.size);
        std::string data;
        err = errnoFrom([&] {
            char buf[3];  // smaller than the pieces, so they are handed on in parts
            while (size_t n = d->read(buf, sizeof buf)) data.append(buf, n);
        });
        EXPECT_EQ(err, c.err);
        // On an error fewer bytes than listed may have been handed over, but none may be wrong, so
        // a prefix is enough. Without an error the data must match in full.
        EXPECT_TRUE(c.data.starts_with(data)) << data;
        if (!c.err) {
            EXPECT_EQ(data, c.data);
            EXPECT_EQ(d->offset(), 3 + static_cast<int64_t>(data.size()));
        } else {
            // Once broken, always broken.
            char b;
            // Asking again must throw again: a 0 here would let a caller take the broken download
            // for a finished one.
            EXPECT_EQ(errnoFrom([&] { d->read(&b, 1); }), EIO);
        }
        ASSERT_FALSE(server.heads().empty());
        EXPECT_EQ(header(server.heads()[0], "Range"), "bytes=3-");
    }
}

}  // namespace
