// The simulated phone's AFC service, spoken to with raw packets as libimobiledevice sends them:
// operations do what they say on the container's disk, answers echo the packet number, no
// path reaches outside Documents, and garbage ends in an error status or a closed stream,
// never a crash or a hung server.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "AfcService.h"
#include "afc/FolderAFC.h"
#include "platform/Conn.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace vantry;
using namespace vantry::sim;
using namespace vantry::sim::afcwire;
using namespace vantry::testing;
using namespace std::chrono_literals;

namespace {

// Shifting, not copying memory, fixes the order as least significant byte first on any host:
// 0x0102 gives 02 01 and six zero bytes.
std::string u64(uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

// The inverse of u64: it starts at the eighth byte, so the last one read becomes the lowest. The
// caller must hold at least at + 8 bytes, as indexing a string_view checks nothing.
uint64_t le64(std::string_view b, size_t at = 0) {
    uint64_t v = 0;
    for (size_t i = 8; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// A path argument as libimobiledevice sends it.
std::string path(std::string_view p) {
    // The NUL belongs to the payload and is counted in the packet's lengths; it is also what
    // separates the two paths of a rename.
    return std::string(p) + '\0';
}

std::string packet(uint64_t num, uint64_t op, std::string_view head, std::string_view data = {}) {
    std::string out(kMagic);
    // The first length covers the whole packet and the second stops before the data, so the
    // receiver finds the data size by subtraction: an 8-byte handle with 5 bytes of data gives
    // lengths 13 and 8 above the header size.
    out += u64(kHeaderSize + head.size() + data.size());
    out += u64(kHeaderSize + head.size());
    out += u64(num);
    out += u64(op);
    return out.append(head).append(data);
}

// Names NUL names NUL ... as a list; key NUL value NUL ... as a map.
std::vector<std::string> splitNul(std::string_view data) {
    std::vector<std::string> out;
    // Each turn cuts one word and its NUL off the front, so an empty word between two NULs is
    // kept, and whatever lacks a closing NUL is left over for the check below.
    for (size_t nul; (nul = data.find('\0')) != std::string_view::npos; data.remove_prefix(nul + 1))
        out.emplace_back(data.substr(0, nul));
    EXPECT_TRUE(data.empty()) << "unterminated: " << data;
    return out;
}

std::map<std::string, std::string> pairs(std::string_view data) {
    std::map<std::string, std::string> out;
    auto words = splitNul(data);
    // A key without a value at the end is dropped, and a repeated key keeps its last value.
    for (size_t i = 0; i + 1 < words.size(); i += 2) out[words[i]] = words[i + 1];
    return out;
}

size_t openDescriptors() {
    // The listing holds a descriptor of its own while it runs, so each count is one too high;
    // comparing two counts cancels that out.
    auto it = fs::directory_iterator("/proc/self/fd");
    return static_cast<size_t>(std::distance(it, fs::directory_iterator{}));
}

struct Answer {
    uint64_t num = 0;
    uint64_t op = 0;
    std::string head;
    std::string data;
    // The status code, or -1 when the answer is not a status.
    int64_t status() const {
        // A status packet whose payload is not exactly 8 bytes also gives -1, so it cannot pass
        // for a real code.
        return op == opStatus && head.size() == 8 ? static_cast<int64_t>(le64(head)) : -1;
    }
};

// A container folder with Documents, served by serveAfc on one end of a socket pair; the
// test speaks raw packets on the other end.
class AfcPeer {
  public:
    explicit AfcPeer(std::shared_ptr<FolderKnobs> knobs = nullptr) {
        fs::create_directories(container.path() / "Documents");
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw Fail("socketpair");
        auto served = Conn::accepted(Fd(sv[0]));
        conn = Conn::accepted(Fd(sv[1]));
        auto afc = FolderAFC::open(container.str(), std::move(knobs));
        // The thread starts last because it writes done through this; the members' initialisers
        // have all run by the time the constructor body begins. It holds its own copies of served
        // and afc.
        server = std::thread([this, served, afc] {
            serveAfc(*served, afc);
            done = true;
        });
    }
    ~AfcPeer() {
        // Ending our side first lets the server see its stream end, so that the join can finish.
        // The join must come before the members go, since destroying a joinable std::thread
        // terminates the program.
        conn->cancel();
        server.join();
    }

    fs::path docs() const { return container.path() / "Documents"; }

    void send(std::string_view bytes) { conn->put(bytes, 10s); }

    // The next answer, or nullopt when the server closed the stream.
    std::optional<Answer> receive() {
        auto h = exactly(kHeaderSize);
        if (!h) return std::nullopt;
        Answer a;
        // The lengths lie at offsets 8 and 16, the packet number at 24 and the operation at 32,
        // the same layout that packet() writes.
        uint64_t entire = le64(*h, 8), thisLen = le64(*h, 16);
        a.num = le64(*h, 24);
        a.op = le64(*h, 32);
        EXPECT_EQ(h->substr(0, 8), kMagic);
        EXPECT_GE(thisLen, kHeaderSize);
        EXPECT_GE(entire, thisLen);
        auto head = exactly(thisLen - kHeaderSize);
        auto data = exactly(entire - thisLen);
        // A stream that ends inside the payload is reported just like one that ends before the
        // header.
        if (!head || !data) return std::nullopt;
        a.head = std::move(*head);
        a.data = std::move(*data);
        return a;
    }

    // One exchange; every answer must carry the request's packet number.
    Answer ask(uint64_t op, std::string_view head, std::string_view data = {}) {
        uint64_t num = nextNum_;
        nextNum_ += 0x0101010101010101;  // every byte of the field in play
        send(packet(num, op, head, data));
        auto a = receive();
        if (!a) {
            // The default Answer has an empty head, so status() on it is -1; the failure is
            // recorded here even where a caller expects -1.
            ADD_FAILURE() << "no answer to op " << op;
            return {};
        }
        EXPECT_EQ(a->num, num) << "op " << op;
        return *a;
    }
    // Comparing the result with a code also proves that the answer was a status at all, as another
    // kind of answer gives -1.
    int64_t status(uint64_t op, std::string_view head, std::string_view data = {}) {
        return ask(op, head, data).status();
    }

    // A handle for p opened in mode, or 0 with a failure.
    uint64_t open(std::string_view p, uint64_t mode) {
        Answer a = ask(opFileOpen, u64(mode) + path(p));
        EXPECT_EQ(a.op, opFileOpenRes) << p << " status " << a.status();
        // Zero stands for no handle here, so tests that go on to use the handle check against it
        // first.
        return a.op == opFileOpenRes && a.head.size() == 8 ? le64(a.head) : 0;
    }
    // A refused read records a failure and returns empty text, which a caller cannot tell from the
    // end of the file.
    std::string read(uint64_t handle, uint64_t n) {
        Answer a = ask(opFileRead, u64(handle) + u64(n));
        EXPECT_EQ(a.op, opData) << "status " << a.status();
        return a.data;
    }
    std::string readAll(uint64_t handle) {
        std::string out;
        // An empty data answer marks the end of the file. A refused read is empty too, so the loop
        // stops on errors as well.
        for (std::string piece; !(piece = read(handle, 1 << 20)).empty();) out += piece;
        return out;
    }
    int64_t seek(uint64_t handle, uint64_t whence, int64_t offset) {
        // The signed offset travels as its 64-bit two's complement: -5 becomes 0xfffffffffffffffb.
        return status(opFileSeek, u64(handle) + u64(whence) + u64(static_cast<uint64_t>(offset)));
    }

    // Whether the server closed its end without being asked to and its thread returned.
    bool hungUp() {
        // Answers still in the stream are read and thrown away until its end shows.
        while (auto got = conn->get(1 << 20, 1, 10s)) {
        }
        // The thread sets done only after serveAfc has returned, which can be a moment after the
        // stream ended, hence the wait.
        return eventually([&] { return done.load(); });
    }

    // Declared first and so destroyed last: the folder is still there while the connection members
    // are torn down.
    TempDir container{"simafc"};
    std::shared_ptr<Conn> conn;
    std::thread server;
    // Written by the server thread and read by the test thread, so it has to be atomic.
    std::atomic<bool> done{false};

  private:
    std::optional<std::string> exactly(uint64_t n) {
        // Asking for just the missing bytes leaves the next packet in the stream. With n at 0 the
        // loop is skipped and the result is empty text, not nullopt, as an answer without data
        // needs.
        std::string out;
        while (out.size() < n) {
            auto got = conn->get(n - out.size(), n - out.size(), 10s);
            if (!got) return std::nullopt;
            out += *got;
        }
        return out;
    }
    // Eight different bytes, so an echo that is cut short or reversed shows up. The next number is
    // 0x1223344556677802, which differs from this one in each byte.
    uint64_t nextNum_ = 0x1122334455667701;
};

}  // namespace

// The steps build on each other: the file written here is read, described, listed, renamed and
// finally removed, so a step moved elsewhere finds another state on the disk.
TEST(SimAfc, OperationsReachTheDisk) {
    AfcPeer p;
    EXPECT_EQ(p.status(opMakeDir, path("/Documents/box")), success);
    EXPECT_TRUE(fs::is_directory(p.docs() / "box"));
    EXPECT_EQ(p.status(opMakeDir, path("Documents//box")), success);  // already there

    uint64_t w = p.open("/Documents/box/a.txt", AFC::writeNew);
    ASSERT_NE(w, 0u);
    EXPECT_EQ(p.status(opFileWrite, u64(w), "hello "), success);
    EXPECT_EQ(p.status(opFileWrite, u64(w), "world"), success);
    Answer tell = p.ask(opFileTell, u64(w));
    EXPECT_EQ(tell.op, opFileTellRes);
    EXPECT_EQ(le64(tell.head), 11u);
    EXPECT_EQ(p.status(opFileClose, u64(w)), success);
    EXPECT_EQ(slurp(p.docs() / "box/a.txt"), "hello world");
    EXPECT_EQ(p.status(opFileClose, u64(w)), invalidArg);  // closed already

    uint64_t r = p.open("/Documents/box/a.txt", AFC::readOnly);
    ASSERT_NE(r, 0u);
    // Offset 6 skips "hello ", and asking for 100 bytes then gives just the 5 that are left.
    EXPECT_EQ(p.seek(r, SEEK_SET, 6), success);
    EXPECT_EQ(p.read(r, 100), "world");
    EXPECT_EQ(p.read(r, 100), "");  // the end: an empty data answer
    // Five before the end of 11 is offset 6; reading "wo" moves to 8, going back 4 gives 4, and
    // reading "o w" ends at 7.
    EXPECT_EQ(p.seek(r, SEEK_END, -5), success);
    EXPECT_EQ(p.read(r, 2), "wo");
    EXPECT_EQ(p.seek(r, SEEK_CUR, -4), success);
    EXPECT_EQ(p.read(r, 3), "o w");
    // This would land before the start of the file. The refusal must leave the position alone,
    // which the tell two steps on confirms with 7.
    EXPECT_EQ(p.seek(r, SEEK_CUR, -100), invalidArg);
    EXPECT_EQ(p.seek(r, 7, 0), invalidArg);
    EXPECT_EQ(le64(p.ask(opFileTell, u64(r)).head), 7u);
    EXPECT_EQ(p.status(opFileClose, u64(r)), success);

    Answer info = p.ask(opGetFileInfo, path("/Documents/box/a.txt"));
    ASSERT_EQ(info.op, opData);
    auto keys = pairs(info.data);
    // A key the server left out reads as empty text through the map, so the comparison fails
    // instead of throwing.
    EXPECT_EQ(keys["st_size"], "11");
    EXPECT_EQ(keys["st_ifmt"], "S_IFREG");
    EXPECT_EQ(keys["st_nlink"], "1");
    EXPECT_EQ(keys["st_blocks"], "1");
    // File times count from an epoch of the library's choosing; going through the system clock
    // gives nanoseconds since 1970, the form the answer is compared in.
    auto mtime = std::chrono::file_clock::to_sys(fs::last_write_time(p.docs() / "box/a.txt"))
                     .time_since_epoch();
    EXPECT_EQ(keys["st_mtime"],
              std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(mtime).count()));
    EXPECT_FALSE(keys["st_birthtime"].empty());
    EXPECT_EQ(pairs(p.ask(opGetFileInfo, path("/Documents/box")).data)["st_ifmt"], "S_IFDIR");
    EXPECT_EQ(pairs(p.ask(opGetFileInfo, path("/")).data)["st_ifmt"], "S_IFDIR");
    EXPECT_EQ(p.status(opGetFileInfo, path("/Documents/none")), notFound);

    Answer list = p.ask(opReadDir, path("/Documents/box/"));
    ASSERT_EQ(list.op, opData);
    EXPECT_EQ(splitNul(list.data), (std::vector<std::string>{".", "..", "a.txt"}));
    EXPECT_EQ(splitNul(p.ask(opReadDir, path("/")).data),
              (std::vector<std::string>{".", "..", "Documents"}));
    EXPECT_EQ(p.status(opReadDir, path("/Documents/none")), notFound);

    // The payload is two NUL-terminated paths back to back, the source first.
    EXPECT_EQ(p.status(opRenamePath, path("/Documents/box/a.txt") + path("/Documents/b.txt")),
              success);
    EXPECT_EQ(slurp(p.docs() / "b.txt"), "hello world");
    EXPECT_FALSE(fs::exists(p.docs() / "box/a.txt"));
    EXPECT_EQ(p.status(opRenamePath, path("/Documents/box/a.txt") + path("/Documents/c.txt")),
              notFound);

    // Making a folder that exists succeeds, as above, but a file of that name is in the way and
    // gives its own status.
    EXPECT_EQ(p.status(opMakeDir, path("/Documents/b.txt")), exists);
    fs::create_directories(p.docs() / "full/inner");
    // libimobiledevice turns this status into "directory not empty".
    EXPECT_EQ(p.status(opRemovePath, path("/Documents/full")), unknownError);
    // Removal takes one level at a time: the outer folder was refused while inner stood in it, and
    // inner itself is empty.
    EXPECT_EQ(p.status(opRemovePath, path("/Documents/full/inner")), success);
    EXPECT_EQ(p.status(opRemovePath, path("/Documents/b.txt")), success);
    EXPECT_EQ(p.status(opRemovePath, path("/Documents/b.txt")), notFound);
    // Documents still holds box and full here, so this status also shows that the folder itself is
    // protected, and not merely refused for having contents.
    EXPECT_EQ(p.status(opRemovePath, path("/Documents")), permDenied);
    EXPECT_TRUE(fs::is_directory(p.docs()));

    Answer dev = p.ask(opGetDevInfo, "");
    ASSERT_EQ(dev.op, opData);
    auto facts = pairs(dev.data);
    EXPECT_FALSE(facts["Model"].empty());
    EXPECT_EQ(facts["FSBlockSize"], "4096");
    // The capacity stays the same between the two queries and can be compared exactly; free space
    // may change under other programs, so only its presence is checked.
    auto space = fs::space(p.docs());
    EXPECT_EQ(facts["FSTotalBytes"], std::to_string(space.capacity));
    EXPECT_FALSE(facts["FSFreeBytes"].empty());
}

TEST(SimAfc, OpenModesReadAndWriteAsLibimobiledeviceNamesThem) {
    // Each case writes "XY" right after opening and reads the whole file back from the start.
    struct Case {
        uint64_t mode;
        std::optional<std::string> before;  // nullopt: no file
        int64_t openStatus;                 // -1: opens
        // Not looked at when the open is expected to fail; those rows just put 0 here.
        int64_t writeStatus;
        std::string after;
        bool readable;
    };
    const Case cases[] = {
        {1, "abcd", -1, permDenied, "abcd", true},    // r
        {1, std::nullopt, notFound, 0, "", false},    // r, missing
        {2, "abcd", -1, success, "XYcd", true},       // r+ keeps the rest
        {2, std::nullopt, -1, success, "XY", true},   // r+ creates (ifuse's new files)
        {3, "abcd", -1, success, "XY", false},        // w truncates
        {3, std::nullopt, -1, success, "XY", false},  // w creates
        {4, "abcd", -1, success, "XY", true},         // w+
        {5, "abcd", -1, success, "abcdXY", false},    // a
        {6, std::nullopt, -1, success, "XY", true},   // a+ creates
        {0, "abcd", invalidArg, 0, "abcd", false},   {9, "abcd", invalidArg, 0, "abcd", false},
    };
    AfcPeer p;
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.before ? " over " + *c.before : ""));
        // All cases share one file name, so the leftover of the previous case goes first.
        // fs::remove does not mind a missing file.
        fs::remove(p.docs() / "f");
        if (c.before) spit(p.docs() / "f", *c.before);
        if (c.openStatus != -1) {
            EXPECT_EQ(p.status(opFileOpen, u64(c.mode) + path("/Documents/f")), c.openStatus);
            // A refused open must neither create the file nor remove the one that was there.
            EXPECT_EQ(fs::exists(p.docs() / "f"), c.before.has_value());
            continue;
        }
        uint64_t h = p.open("/Documents/f", c.mode);
        EXPECT_EQ(p.status(opFileWrite, u64(h), "XY"), c.writeStatus);
        // The write moved the position, so without this a readable handle would return only what
        // follows "XY".
        EXPECT_EQ(p.seek(h, SEEK_SET, 0), success);
        Answer r = p.ask(opFileRead, u64(h) + u64(100));
        if (c.readable) {
            EXPECT_EQ(r.data, c.after);
        } else {
            // A handle opened only for writing must answer with an error; an empty data answer
            // would look like the end of the file.
            EXPECT_EQ(r.status(), readError);
        }
        EXPECT_EQ(p.status(opFileClose, u64(h)), success);
        EXPECT_EQ(slurp(p.docs() / "f"), c.after);
    }
    EXPECT_EQ(p.status(opFileOpen, u64(1) + path("/Documents")), isDir);
    fs::create_directory(p.docs() / "d");
    EXPECT_EQ(p.status(opFileOpen, u64(3) + path("/Documents/d")), isDir);
    // Opening for writing creates the file itself but not a missing folder above it.
    EXPECT_EQ(p.status(opFileOpen, u64(3) + path("/Documents/no/f")), notFound);
}

TEST(SimAfc, LongTransfersArriveWhole) {
    AfcPeer p;
    // A quarter more than one read answer may hold, so reading it back takes several. It must also
    // exceed 5 MiB for the split below: a limit of 4 MiB would give 5 MiB + 3, leaving 3 bytes to
    // the second write.
    std::string big = letters((kMaxReadAnswer * 5) / 4 + 3);
    uint64_t w = p.open("/Documents/big", AFC::writeNew);
    // One write spans many receive pieces; a second one continues where it ended.
    EXPECT_EQ(p.status(opFileWrite, u64(w), std::string_view(big).substr(0, 5 << 20)), success);
    EXPECT_EQ(p.status(opFileWrite, u64(w), std::string_view(big).substr(5 << 20)), success);
    EXPECT_EQ(p.status(opFileClose, u64(w)), success);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
    EXPECT_TRUE(slurp(p.docs() / "big") == big);

    uint64_t r = p.open("/Documents/big", AFC::readOnly);
    // Asking for far more than an answer may hold gives a part, never more than asked.
    std::string first = p.read(r, uint64_t{1} << 40);
    EXPECT_GT(first.size(), 0u);
    EXPECT_LE(first.size(), kMaxReadAnswer);
    // The first read moved the handle's position, so this goes on right behind it and the two
    // parts must join without a gap or overlap.
    std::string rest = p.readAll(r);
    EXPECT_TRUE(first + rest == big) << first.size() << " + " << rest.size();
}

TEST(SimAfc, NoPathLeavesDocuments) {
    TempDir outside("simafc-outside");
    spit(outside / "secret", "keep");
    AfcPeer p;
    // A relative link is resolved from the folder it lies in, so its target is computed from
    // Documents. The next link covers the absolute form.
    fs::create_symlink(fs::relative(outside.path(), p.docs()), p.docs() / "link-out");
    fs::create_symlink(outside.path(), p.docs() / "abs-link");
    fs::create_directory(p.container.path() / "Library");
    spit(p.container.path() / "Library/prefs", "app's own");
    spit(p.docs() / "ok", "inside");
    // Taken once everything is set up and before the first request, so that a change made by any
    // of the requests shows at the end.
    auto outsideBefore = snapshot(outside.path());
    auto containerBefore = snapshot(p.container.path());

    struct Case {
        std::string path;
        bool malformed;  // refused as an invalid argument before anything is looked up
    };
    // The path with a NUL inside needs its length given, or the string would stop there: 13 bytes
    // for /Documents/ok, 1 for the NUL and 8 for the rest make 22.
    const Case cases[] = {
        {"/Documents/../x", true},
        {"/Documents/../Library/prefs", true},
        {"Documents/./ok", true},
        {std::string("/Documents/ok\0/../../x", 22), true},
        {"/Documents/\xff\xfe", true},
        {"/Documents/" + std::string(kMaxPath, 'a'), true},
        {"/Documents/link-out/secret", false},
        {"/Documents/link-out/new", false},
        {"/Documents/abs-link/secret", false},
        {"/Documents/abs-link/new", false},
        {"/etc/passwd", false},
        {"/Library/prefs", false},
        {"/Library/new", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string arg = c.path + '\0';
        // Every operation that names a path, the rename from either side.
        const std::pair<uint64_t, std::string> asks[] = {
            {opGetFileInfo, arg},
            {opReadDir, arg},
            {opFileOpen, u64(1) + arg},
            {opFileOpen, u64(2) + arg},
            {opFileOpen, u64(3) + arg},
            {opFileOpen, u64(6) + arg},
            {opMakeDir, arg},
            {opRemovePath, arg},
            {opRenamePath, path("/Documents/ok") + arg},
            {opRenamePath, arg + path("/Documents/moved")},
        };
        for (const auto& [op, head] : asks) {
            Answer a = p.ask(op, head);
            EXPECT_EQ(a.op, opStatus) << "op " << op;
            // Malformed paths have one fixed status. The others may be refused with different
            // codes by different operations, so any code above 0 will do; success and a non-status
            // answer both fail.
            if (c.malformed)
                EXPECT_EQ(a.status(), invalidArg) << "op " << op;
            else
                EXPECT_GT(a.status(), 0) << "op " << op;
        }
    }
    EXPECT_EQ(snapshot(outside.path()), outsideBefore);
    EXPECT_EQ(snapshot(p.container.path()), containerBefore);
}

TEST(SimAfc, BadRequestsGetAStatusAndTheConnectionGoesOn) {
    struct Case {
        const char* what;
        uint64_t op;
        std::string head;
        std::string data;
        int64_t want;
    };
    // The row wanting -1 expects a normal data answer: surplus data is to be ignored, not refused.
    const Case cases[] = {
        {"unknown operation", 0x55, "", "", notSupported},
        {"truncate by handle", 0x15, u64(1) + u64(0), "", notSupported},
        {"read with half a handle", opFileRead, "\1\0\0\0", "", invalidArg},
        {"seek without its offset", opFileSeek, u64(1) + u64(0), "", invalidArg},
        {"open without a path's room", opFileOpen, "\3\0\0", "", invalidArg},
        {"rename with one path", opRenamePath, path("/Documents/ok"), "", invalidArg},
        {"listing with no path", opReadDir, "", "", invalidArg},
        {"read of no handle", opFileRead, u64(77) + u64(10), "", invalidArg},
        {"write to no handle, data read past", opFileWrite, u64(77), std::string(3 << 20, 'z'),
         invalidArg},
        {"info with data it does not take", opGetFileInfo, path("/Documents/ok"), "junk", -1},
        {"tell of no handle", opFileTell, u64(0), "", invalidArg},
    };
    AfcPeer p;
    spit(p.docs() / "ok", "inside");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(p.status(c.op, c.head, c.data), c.want);
        // A server that had read too little or too much of the bad packet would be out of step by
        // now and could not answer this. Six is the length of "inside".
        Answer still = p.ask(opGetFileInfo, path("/Documents/ok"));
        EXPECT_EQ(pairs(still.data)["st_size"], "6");
    }
    EXPECT_FALSE(p.done);
}

TEST(SimAfc, UnframablePacketsCloseTheConnection) {
    std::string good = packet(1, opGetDevInfo, "");
    // Replaces one 8-byte field and leaves the rest: offset 8 is the entire length, 16 the length
    // without data.
    auto withField = [&](size_t at, uint64_t v) {
        return good.substr(0, at) + u64(v) + good.substr(at + 8);
    };
    struct Case {
        const char* what;
        std::string bytes;
    };
    // In the last row the entire length is 2^64 - 1 and the other 2^64 - 5, so they are in the
    // right order and only a check against the caps can refuse them.
    const Case cases[] = {
        {"bad magic", "CFA6LPAB" + good.substr(8)},
        {"entire length below this length", withField(8, kHeaderSize - 1)},
        {"this length below a header", withField(16, 8)},
        {"header payload past its cap",
         packet(1, opGetDevInfo, "").substr(0, 8) + u64(kHeaderSize + kMaxHeadPayload + 1) +
             u64(kHeaderSize + kMaxHeadPayload + 1) + u64(1) + u64(opGetDevInfo)},
        {"data past its cap", withField(8, kHeaderSize + kMaxData + 1)},
        {"lengths near 2^64",
         withField(8, ~uint64_t{0}).substr(0, 16) + u64(~uint64_t{0} - 4) + good.substr(24)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case ends its connection, so each needs a server of its own.
        AfcPeer p;
        p.send(c.bytes);
        EXPECT_TRUE(p.hungUp());
    }
}

TEST(SimAfc, APeerThatStopsMidPacketEndsTheServer) {
    // The header promises more than ever comes: the server waits, then sees the end.
    const std::string cases[] = {
        packet(1, opGetDevInfo, "").substr(0, 20),
        packet(1, opReadDir, path("/Documents")).substr(0, kHeaderSize + 3),
        packet(1, opFileWrite, u64(1), std::string(1000, 'x')).substr(0, kHeaderSize + 8 + 10),
    };
    for (const auto& bytes : cases) {
        AfcPeer p;
        // A completed exchange first shows that the server was working, and leaves it a handle to
        // deal with when the stream breaks off.
        uint64_t h = p.open("/Documents/f", AFC::writeNew);
        EXPECT_NE(h, 0u);
        // The cuts fall inside the header's second length, 3 bytes into the path, and 10 bytes
        // into 1000 of data. Only our sending side is shut afterwards, so the server's own close
        // can still be read.
        p.send(bytes);
        ::shutdown(p.conn->fd(), SHUT_WR);
        EXPECT_TRUE(p.hungUp());
    }
}

TEST(SimAfc, HandlesAreCappedAndClosedWithTheConnection) {
    // Counted before the peer exists, so the last check also covers both socket ends and not just
    // the handles.
    size_t before = openDescriptors();
    {
        AfcPeer p;
        spit(p.docs() / "f", "x");
        std::vector<uint64_t> handles;
        for (size_t i = 0; i < kMaxHandles; ++i) handles.push_back(p.open("/Documents/f", 1));
        EXPECT_EQ(p.status(opFileOpen, u64(1) + path("/Documents/f")), noResources);
        // Closing one handle makes room for one more: the cap is on handles open at once, not on
        // opens in total.
        EXPECT_EQ(p.status(opFileClose, u64(handles.back())), success);
        EXPECT_NE(p.open("/Documents/f", 1), 0u);
        EXPECT_GE(openDescriptors(), before + kMaxHandles);
        // The peer goes with every handle still open.
        ::shutdown(p.conn->fd(), SHUT_WR);
        EXPECT_TRUE(p.hungUp());
        // The few extra allowed are for what the peer object still holds, such as its own socket;
        // leaked handles would add up to kMaxHandles.
        EXPECT_LT(openDescriptors(), before + 8);
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(SimAfc, AFullDiskIsToldAsNoSpace) {
    // The test keeps a share of the knobs so that it can flip them while the server is running.
    auto knobs = std::make_shared<FolderKnobs>();
    AfcPeer p(knobs);
    uint64_t h = p.open("/Documents/f", AFC::writeNew);
    EXPECT_EQ(p.status(opFileWrite, u64(h), "ab"), success);
    knobs->full = true;
    EXPECT_EQ(p.status(opFileWrite, u64(h), "cd"), noSpace);
    knobs->full = false;
    // The refused write must not move the position: it stays at 2, so "ef" lands right behind
    // "ab".
    EXPECT_EQ(le64(p.ask(opFileTell, u64(h)).head), 2u);
    EXPECT_EQ(p.status(opFileWrite, u64(h), "ef"), success);
    EXPECT_EQ(p.status(opFileClose, u64(h)), success);
    EXPECT_EQ(slurp(p.docs() / "f"), "abef");
}
