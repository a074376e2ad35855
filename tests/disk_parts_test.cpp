// The disk's layers without FUSE: the inode table's lookup counts and renames, the listings'
// numbered edits, and the outbox against a closed disk over a folder (what survives a restart,
// what must never come back, what waits for which top).

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>

#include "afc/FolderAFC.h"
#include "closeddisk/ClosedDisk.h"
#include "disk/Inodes.h"
#include "disk/Listings.h"
#include "disk/Outbox.h"
#include "disk/Volume.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace vantry;
using namespace vantry::disk;
using namespace vantry::testing;
using namespace std::chrono_literals;

namespace {

const TempDir& gHome = testHome();

// ---- the inode table ----------------------------------------------------------------------

const Attr kFile{false, 5, 100};
const Attr kFolder{true, 0, 100};

std::shared_ptr<Node> remember(Inodes& t, const std::string& path, const Attr& attr = kFile) {
    return t.remember(nullptr, Node::Kind::files, path, attr, Clock::now());
}

TEST(Inodes, ANodeStaysUntilTheKernelForgetsEveryLookup) {
    Inodes t;
    auto a = remember(t, "/a");
    EXPECT_EQ(remember(t, "/a")->ino, a->ino);
    t.forget(a->ino, 1);
    EXPECT_EQ(t.get(a->ino), a);
    t.forget(a->ino, 1);
    EXPECT_EQ(t.get(a->ino), nullptr);
    // A name that became a folder is another node; the file's node is stale, not reused.
    auto f = remember(t, "/b");
    auto d = remember(t, "/b", kFolder);
    EXPECT_NE(f->ino, d->ino);
    EXPECT_TRUE(t.state(*f).stale);
    // Forgetting more than was looked up drops the node instead of wrapping the count.
    t.forget(d->ino, 5);
    EXPECT_EQ(t.get(d->ino), nullptr);
    EXPECT_EQ(t.get(FUSE_ROOT_ID)->kind, Node::Kind::top);
}

TEST(Inodes, AMoveCarriesTheSubtreeAndStalesWhatItReplaced) {
    Inodes t;
    auto a = remember(t, "/a", kFolder);
    auto ab = remember(t, "/a/b");
    auto c = remember(t, "/c", kFolder);
    auto ax = remember(t, "/ax");
    t.move(nullptr, "/a", "/c");
    EXPECT_EQ(t.state(*a).path, "/c");
    EXPECT_EQ(t.state(*ab).path, "/c/b");
    EXPECT_EQ(t.state(*ax).path, "/ax");  // a sibling sharing the prefix stays
    EXPECT_TRUE(t.state(*c).stale);
    EXPECT_FALSE(t.state(*a).stale);
    // Looking the new path up finds the moved node.
    EXPECT_EQ(remember(t, "/c/b")->ino, ab->ino);
    t.unname(nullptr, "/c/b");
    EXPECT_TRUE(t.state(*ab).stale);
    EXPECT_NE(remember(t, "/c/b")->ino, ab->ino);
}

TEST(Inodes, TheKernelsTimeoutsCountFromWhenThePhoneWasAsked) {
    Inodes t;
    auto n = t.remember(nullptr, Node::Kind::files, "/old", kFile, Clock::now() - 700ms);
    auto e = t.entryOf(*n);
    EXPECT_LE(e.entry_timeout, 0.31);
    EXPECT_LE(e.attr_timeout, 0.31);
    auto gone = t.remember(nullptr, Node::Kind::files, "/older", kFile, Clock::now() - 5s);
    EXPECT_EQ(t.entryOf(*gone).attr_timeout, 0.0);
}

// ---- listings -----------------------------------------------------------------------------

TEST(Listings, AnAnswerAskedBeforeALocalChangeDoesNotUndoIt) {
    // The phone's answer is held until the test has made its changes.
    std::promise<void> asked, answer;
    auto answered = answer.get_future().share();
    std::atomic<int> calls{0};
    Listings l([&](const std::string&) {
        if (calls++ == 1) {
            asked.set_value();
            answered.wait();
        }
        return std::vector<Entry>{{"old.txt", false, 3, 1}, {"gone.txt", false, 4, 1}};
    });
    l.folder("/", 0s);
    auto refresh = std::async(std::launch::async, [&] { return l.folder("/", 0s); });
    asked.get_future().wait();
    l.note("/new.txt", kFile);
    l.note("/gone.txt", std::nullopt);
    answer.set_value();
    auto seen = refresh.get().entries;
    EXPECT_TRUE(seen.count("new.txt"));
    EXPECT_FALSE(seen.count("gone.txt"));
    EXPECT_TRUE(seen.count("old.txt"));
    // A later answer is the phone's word again: the edits are spent.
    auto later = l.folder("/", 0s).entries;
    EXPECT_FALSE(later.count("new.txt"));
    EXPECT_TRUE(later.count("gone.txt"));
}

TEST(Listings, AFreshListingAnswersUntilDropped) {
    int calls = 0;
    Listings l([&](const std::string& folder) {
        ++calls;
        return std::vector<Entry>{{folder == "/" ? "a" : "b", false, 1, 1}};
    });
    l.folder("/", kListingAge);
    l.folder("/d", kListingAge);
    EXPECT_TRUE(l.cached("/", "a").fresh);
    EXPECT_TRUE(l.cached("/", "a").attr);
    EXPECT_FALSE(l.cached("/", "zzz").attr);
    l.folder("/", kListingAge);
    EXPECT_EQ(calls, 2);
    l.drop("/");  // and everything below
    EXPECT_FALSE(l.cached("/", "a").fresh);
    EXPECT_FALSE(l.cached("/d", "b").fresh);
}

// ---- the outbox ---------------------------------------------------------------------------

class OutboxTest : public ::testing::Test {
  public:
    TempDir tmp;
    fs::path box = tmp.path() / "box";
    fs::path phone = box / "Documents";
    fs::path dir = tmp.path() / "copies";
    std::shared_ptr<FolderKnobs> knobs = std::make_shared<FolderKnobs>();
    std::shared_ptr<ClosedDisk> server;
    std::optional<Dav> dav;
    std::unique_ptr<Outbox> out;
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> named;  // onUnsent's and onKept's calls
    std::vector<std::string> why;                             // onKept's reasons

    void SetUp() override {
        fs::create_directories(phone);
        server = ClosedDisk::create({FolderAFC::factory(box.string(), knobs), "/d", {}, true});
        ASSERT_TRUE(server);
        auto port = server->listen();
        ASSERT_TRUE(port);
        dav.emplace(*port, "/d");
    }
    void TearDown() override {
        out.reset();
        if (server) server->stop();
    }
    // A run of the outbox; the one before it ends first, as a process does.
    void start(const std::string& top = "/") {
        out.reset();
        Outbox::Hooks hooks;
        hooks.onUnsent = [this](const std::string& path, const std::string& local) {
            std::lock_guard hold(lock);
            named.emplace_back(path, local);
        };
        hooks.onKept = [this](const std::string& path, const std::string& local,
                              const std::string& reason) {
            std::lock_guard hold(lock);
            named.emplace_back(path, local);
            why.push_back(reason);
        };
        out = std::make_unique<Outbox>(*dav, dir.string(), top, std::move(hooks));
    }
    static void write(Copy& copy, const std::string& bytes) {
        Fd fd = copy.open();
        ASSERT_EQ(::ftruncate(fd.get(), 0), 0);
        ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
        std::lock_guard hold(copy.lock);
        copy.changes++;
        copy.filled = true;
    }
    // A new file saved and closed; the close's errno.
    int save(const std::string& path, const std::string& bytes) {
        auto copy = out->create(path, true, true);
        write(*copy, bytes);
        int err = out->send(copy);
        out->unjoin(copy);
        return err;
    }
    size_t kept() const {
        size_t n = 0;
        for (auto& e : fs::directory_iterator(dir)) n += !e.path().string().ends_with(".target");
        return n;
    }
};

// A refused save waits; what the user did to its name afterwards holds across a restart.
TEST_F(OutboxTest, WhatWasRemovedOrReplacedNeverComesBack) {
    struct Case {
        const char* what;
        std::function<void(OutboxTest&)> act;
        std::optional<std::string> expected;  // doc.txt on the phone at the end
    };
    const Case cases[] = {
        {"renamed over",
         [](OutboxTest& t) {
             EXPECT_EQ(t.out->rename("/other.txt", "/doc.txt", Hidden::none, true,
                                     [&] { t.dav->move("/other.txt", "/doc.txt"); }),
                       0);
         },
         "newer"},
        {"removed",
         [](OutboxTest& t) {
             EXPECT_EQ(t.out->remove("/doc.txt", false, [&] { t.dav->remove("/doc.txt"); }), 0);
         },
         std::nullopt},
        {"made again",
         [](OutboxTest& t) {
             auto copy = t.out->create("/doc.txt", true, true);
             write(*copy, "made again");
             t.out->unjoin(copy);  // closed before it could be sent
         },
         "made again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(phone);
        fs::create_directories(phone);
        spit(phone / "other.txt", "newer");
        start();
        knobs->full = true;
        EXPECT_EQ(save("/doc.txt", "refused old bytes"), ENOSPC);
        knobs->full = false;
        c.act(*this);
        start();  // the process ends before the resender's next pass
        EXPECT_TRUE(out->waitSent(30s));
        if (c.expected)
            EXPECT_EQ(slurp(phone / "doc.txt"), *c.expected);
        else
            EXPECT_FALSE(fs::exists(phone / "doc.txt"));
        EXPECT_EQ(kept(), 0u);
    }
}

// A removal waits for an upload of the same name under way, so the upload cannot land after it.
TEST_F(OutboxTest, ARemovalWaitsForTheUploadUnderWay) {
    start();
    auto copy = out->create("/big.bin", true, true);
    write(*copy, std::string(8 << 20, 'b'));
    knobs->writeDelayMs = 300;
    auto sending = std::async(std::launch::async, [&] { return out->send(copy); });
    ASSERT_TRUE(eventually([&] { return out->outgoing().files == 1; }, 10s));
    EXPECT_EQ(out->remove("/big.bin", false, [&] { dav->remove("/big.bin"); }), 0);
    EXPECT_EQ(sending.wait_for(0s), std::future_status::ready) << "removed before the upload ended";
    knobs->writeDelayMs = 0;
    out->unjoin(copy);
    EXPECT_FALSE(fs::exists(phone / "big.bin"));
    EXPECT_FALSE(out->send(copy));  // never sent again
    EXPECT_FALSE(fs::exists(phone / "big.bin"));
}

// Waiting copies cost files, not descriptors: more of them than the process may open leave it
// working, and all reach the phone once it has room.
TEST_F(OutboxTest, ManyWaitingCopiesHoldNoDescriptors) {
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit low = before;
    low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    start();
    knobs->full = true;
    constexpr int kFiles = 300;
    for (int i = 0; i < kFiles; ++i)
        ASSERT_EQ(save("/f" + std::to_string(i), std::to_string(i)), ENOSPC) << i;
    EXPECT_EQ(out->outgoing().files, kFiles);
    start();  // a restart takes them all up again
    EXPECT_EQ(out->outgoing().files, kFiles);
    knobs->full = false;
    EXPECT_TRUE(out->waitSent(120s));
    for (int i = 0; i < kFiles; ++i) ASSERT_EQ(slurp(phone / ("f" + std::to_string(i))), std::to_string(i));
    EXPECT_EQ(kept(), 0u);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

// A file waits for the top it was written under: below the new top it goes where it was
// meant; elsewhere it waits, and is sent when a disk with its top comes.
TEST_F(OutboxTest, WaitingFilesGoWhereTheyWereMeant) {
    fs::create_directories(phone / "A");
    start("/A");
    knobs->full = true;
    EXPECT_EQ(save("/x.txt", "meant for A"), ENOSPC);
    knobs->full = false;
    start("/B");
    EXPECT_EQ(out->outgoing().files, 0);
    EXPECT_TRUE(out->waitSent(5s));
    EXPECT_FALSE(fs::exists(phone / "x.txt"));
    EXPECT_EQ(kept(), 1u);
    start("/");
    EXPECT_TRUE(out->waitSent(30s));
    EXPECT_EQ(slurp(phone / "A" / "x.txt"), "meant for A");
    EXPECT_FALSE(fs::exists(phone / "x.txt"));
}

// A file whose folder was removed on the phone is kept and named once, not offered for ever;
// a replaced file's save cut short by a signal is kept, never sent over the phone's file.
TEST_F(OutboxTest, FilesThatCannotGoAreKeptAndNamed) {
    start();
    EXPECT_EQ(save("/gone/x.txt", "orphan"), ENOENT);
    spit(phone / "f.txt", "good");
    auto copy = out->writer("/f.txt");
    write(*copy, "half");
    out->release(copy, true);
    auto made = out->create("/new.txt", true, true);
    write(*made, "partial output");
    out->release(made, true);
    EXPECT_EQ(slurp(phone / "new.txt"), "partial output");  // a new file keeps what was written
    EXPECT_EQ(out->outgoing().files, 0);
    EXPECT_EQ(slurp(phone / "f.txt"), "good");
    {
        std::lock_guard hold(lock);
        ASSERT_EQ(named.size(), 2u);
        EXPECT_EQ(named[0].first, "/gone/x.txt");
        EXPECT_EQ(slurp(named[0].second), "orphan");
        EXPECT_EQ(named[1].first, "/f.txt");
        EXPECT_EQ(slurp(named[1].second), "half");
        // Named as kept for good, with why, not as waiting to be sent.
        EXPECT_EQ(why, (std::vector<std::string>{
                           "its folder is gone from the iPhone",
                           "the program writing it was stopped before it finished"}));
    }
    start();  // kept files stay for the user, and are not sent by a restart
    fs::create_directories(phone / "gone");
    EXPECT_TRUE(out->waitSent(5s));
    EXPECT_FALSE(fs::exists(phone / "gone" / "x.txt"));
    EXPECT_EQ(slurp(phone / "f.txt"), "good");
    EXPECT_EQ(kept(), 2u);
}

// A folder's copies are found whatever sorts between the folder's name and its children's.
TEST_F(OutboxTest, AFoldersCopiesAreAllListed) {
    start();
    std::vector<std::shared_ptr<Copy>> open;
    for (const char* path : {"/a", "/a b", "/a-1", "/a.txt", "/a/x", "/a/y/z", "/b"}) {
        open.push_back(out->create(path, true, true));
        write(*open.back(), path);
    }
    std::set<std::string> names;
    for (auto& [name, attr] : out->within("/a")) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"x"}));
    names.clear();
    for (auto& [name, attr] : out->within("/")) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"a", "a b", "a-1", "a.txt", "b"}));
    for (auto& c : open) out->unjoin(c);
}

// The phone going away with a file open: what was written is recorded and sent on its return.
TEST_F(OutboxTest, ParkingRecordsOpenFiles) {
    start();
    auto copy = out->create("/open.txt", true, true);
    write(*copy, "written while open");
    out->park();
    EXPECT_EQ(out->send(copy), EIO);
    out->release(copy, false);
    EXPECT_FALSE(fs::exists(phone / "open.txt"));
    start();
    EXPECT_TRUE(out->waitSent(30s));
    EXPECT_EQ(slurp(phone / "open.txt"), "written while open");
    EXPECT_EQ(kept(), 0u);
}

// A phone that stops answering costs a bounded wait: Eject's waitSent keeps its limit, and
// the phone's folder leaving ends the upload under way instead of waiting out its answer.
TEST_F(OutboxTest, AStalledPhoneCostsABoundedWait) {
    start();
    knobs->full = true;
    EXPECT_EQ(save("/x.txt", "x"), ENOSPC);
    out.reset();
    // A server that takes connections and never answers.
    Fd hole(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(hole.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(hole.get(), 64), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(hole.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::atomic<int> accepted{0};
    std::vector<Fd> held;
    std::thread taker([&] {
        for (int fd; (fd = ::accept4(hole.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            held.emplace_back(fd);
            ++accepted;
        }
    });
    DiskOptions o;
    o.serial = "s";
    o.port = ntohs(a.sin_port);
    o.base = "/d";
    o.top = "/";
    o.copies = dir.string();
    Inodes inodes;
    auto v = std::make_shared<Volume>(o, "Phone", inodes);
    auto t0 = Clock::now();
    EXPECT_FALSE(v->outbox().waitSent(1s));  // the upload it starts hangs
    EXPECT_LT(Clock::now() - t0, 30s);
    ASSERT_TRUE(eventually([&] { return accepted > 0; }, 10s));
    t0 = Clock::now();
    v->leave();
    EXPECT_LT(Clock::now() - t0, 30s);  // not the answer's own 150 s
    EXPECT_EQ(kept(), 1u);  // and the file still waits for the phone
    ::shutdown(hole.get(), SHUT_RDWR);
    taker.join();
}

}  // namespace
