// The disk's faults end to end: `vantry-cli run` as a child process with our file system
// mounted, against the simulated iPhone (vantry-phone-sim) whose cable, Wi-Fi, app and
// storage the test turns through its admin socket. Every outcome is checked on the phone's
// own folder, never only through the mount. Root only (FUSE).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "cli_run.h"
#include "controller/Texts.h"
#include "disk_stress.h"
#include "file_io.h"

using namespace vantry;
using namespace vantry::testing;
namespace fs = std::filesystem;

namespace {

std::string lastLines(const std::string& text, size_t bytes = 4000) {
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// Large enough that its send lasts over a second on the modelled USB 2 cable.
constexpr size_t kLarge = 40u << 20;
// The cable is pulled once this much of the send has crossed it.
constexpr uint64_t kPullAfter = 8u << 20;
constexpr size_t kChunk = 1u << 20;

class DiskFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0 || ::access("/dev/fuse", F_OK) != 0)
            GTEST_SKIP() << "needs root and /dev/fuse for FUSE mounts";
        ::chmod("/dev/fuse", 0666);
        sim = std::make_unique<SimProcess>("diskfaults-sim");
        run = std::make_unique<DiskRun>(*sim, tmp / "home");
        ASSERT_TRUE(run->waitFor(texts::open(), 120s))
            << ::testing::PrintToString(run->lines) << run->log();
        ASSERT_TRUE(eventually([&] { return fs::exists(mnt() + "/hello.txt"); }, 30s));
    }
    void TearDown() override {
        if (run) {
            EXPECT_EQ(run->exit(SIGTERM), 0) << run->errors() << lastLines(run->log());
            EXPECT_FALSE(isMounted(run->mountDir()));
        }
        run.reset();
        sim.reset();
        expectNothingLeft(tmp.path());
    }

    std::string mnt() const { return run->filesDir(); }
    std::string onPhone(const std::string& name) const { return sim->docs + "/" + name; }
    std::string admin(const std::string& command) {
        std::string answer = sim->admin(command);
        EXPECT_NE(answer.rfind("error", 0), 0u) << command << ": " << answer;
        return answer;
    }
    uint64_t cableBytes() { return statusField(sim->admin("status"), "cablebytes").value_or(0); }

    // Writes bytes into a new file on the mount and closes it on another thread; once the
    // close has put kPullAfter bytes on the cable, pulls it. Returns the close's future
    // (0 or errno). Fails the test when the close ended before the pull.
    std::future<int> closeWhilePulling(const std::string& name, const std::string& bytes) {
        Fd fd(::open((mnt() + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        EXPECT_TRUE(fd) << std::strerror(errno);
        EXPECT_TRUE(writeAll(fd.get(), bytes)) << std::strerror(errno);
        // Slow enough that the pull lands in the middle of the send.
        admin("link cable " + kUsb2.words());
        const uint64_t start = cableBytes();
        auto closing = std::async(std::launch::async, [raw = fd.release()] {
            return ::close(raw) == 0 ? 0 : errno;
        });
        EXPECT_TRUE(eventually([&] { return cableBytes() >= start + kPullAfter; }, 60s))
            << "the send never reached the cable";
        admin("unplug");
        EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout)
            << "close ended before the cable was pulled: nothing was tested";
        return closing;
    }

    TempDir tmp{"diskfaults"};
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<DiskRun> run;
};

int closeErrno(std::future<int>& closing, Seconds limit) {
    if (closing.wait_for(limit) != std::future_status::ready) return -1;
    return closing.get();
}

}  // namespace

// The cable pulled while close() sends a large file, Wi-Fi on: the send carries on over
// Wi-Fi, close succeeds and the phone holds the file byte for byte.
TEST_F(DiskFaults, CablePulledDuringCloseWithWifiOnStillDelivers) {
    const std::string bytes = content(11, kLarge);
    const uint64_t wifiBefore = statusField(sim->admin("status"), "wifibytes").value_or(0);
    auto closing = closeWhilePulling("big.bin", bytes);
    EXPECT_EQ(closeErrno(closing, 180s), 0) << run->log();
    // The rest really went over Wi-Fi (a greeting's few bytes aside).
    EXPECT_GT(statusField(sim->admin("status"), "wifibytes").value_or(0), wifiBefore + kPullAfter);
    auto got = readWhole(onPhone("big.bin"));
    ASSERT_TRUE(got) << "not on the phone";
    EXPECT_EQ(got->size(), bytes.size());
    EXPECT_TRUE(*got == bytes) << "the phone's copy differs";
    EXPECT_TRUE(run->keptCopies().empty()) << ::testing::PrintToString(run->keptCopies());
}

// The same with Wi-Fi off: close fails (the disk closes under it), the log and a
// notification name the file, and once the cable is back it reaches the phone whole with
// nothing done by the user.
TEST_F(DiskFaults, CablePulledDuringCloseWithWifiOffIsResentOnReplug) {
    admin("wifi off");
    const std::string bytes = content(12, kLarge);
    auto closing = closeWhilePulling("waits.bin", bytes);
    const int err = closeErrno(closing, 300s);
    ASSERT_NE(err, -1) << "close still blocked";
    // Success is only true when the phone really holds it, which it cannot without a path.
    if (err == 0) {
        auto got = readWhole(onPhone("waits.bin"));
        EXPECT_TRUE(got && *got == bytes) << "close reported success for a file the phone lacks";
    }
    std::cout << "[ close ] " << (err ? errnoName(err) : std::string("succeeded")) << "\n";
    EXPECT_TRUE(eventually(
        [&] { return run->logged("disk: “waits.bin” is kept in "); }, 60s))
        << run->log();
    EXPECT_TRUE(eventually(
        [&] {
            return run->logged("notification: " + std::string(texts::kUnsentTitle) +
                               " | “waits.bin” is kept on this computer in ");
        },
        30s))
        << run->log();
    EXPECT_FALSE(run->keptCopies().empty());

    admin("link off");
    admin("wifi on");
    admin("plug");
    EXPECT_TRUE(eventually(
        [&] {
            auto got = readWhole(onPhone("waits.bin"));
            return got && *got == bytes;
        },
        120s))
        << "not resent whole; phone has "
        << (fs::exists(onPhone("waits.bin")) ? std::to_string(fs::file_size(onPhone("waits.bin")))
                                             : std::string("nothing"))
        << "\n"
        << run->log();
    EXPECT_TRUE(eventually([&] { return run->keptCopies().empty(); }, 30s))
        << ::testing::PrintToString(run->keptCopies());
}

// What the phone refuses reaches the program as close's error, and nothing is left under
// the name on the phone.
TEST_F(DiskFaults, RefusalsAreCloseErrors) {
    struct Case {
        std::string knob;
        int err;
    };
    const std::vector<Case> cases = {{"readonly", EROFS}, {"full", ENOSPC}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.knob);
        admin(c.knob + " on");
        const std::string name = "refused-" + c.knob + ".txt";
        Fd fd(::open((mnt() + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        int err = fd ? 0 : errno;
        if (fd) {
            EXPECT_TRUE(writeAll(fd.get(), content(13, 100000))) << std::strerror(errno);
            err = ::close(fd.release()) == 0 ? 0 : errno;
        }
        EXPECT_EQ(errnoName(err), errnoName(c.err));
        EXPECT_FALSE(fs::exists(onPhone(name)));
        admin(c.knob + " off");
    }
}

// The app closed during a long read: the closed disk takes over and the read goes on or
// fails, but every byte it gave is the file's.
TEST_F(DiskFaults, AppClosedDuringReadNeverGivesWrongBytes) {
    const std::string bytes = content(14, kLarge);
    spit(onPhone("movie.bin"), bytes);
    ASSERT_TRUE(eventually([&] { return fs::exists(mnt() + "/movie.bin"); }, 30s));
    admin("link cable " + kUsb2.words());

    std::string got;
    std::atomic<size_t> done{0};
    int readErr = 0;
    std::thread reader([&] {
        Fd fd(::open((mnt() + "/movie.bin").c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            readErr = errno;
            return;
        }
        std::vector<char> buf(kChunk);
        for (;;) {
            ssize_t n = ::read(fd.get(), buf.data(), buf.size());
            if (n < 0) {
                readErr = errno;
                return;
            }
            if (n == 0) return;
            got.append(buf.data(), static_cast<size_t>(n));
            done = got.size();
        }
    });
    const bool midway = eventually([&] { return done >= kLarge / 4; }, 60s);
    admin("app close");
    const bool unfinished = done < kLarge;
    reader.join();
    ASSERT_TRUE(midway) << "the read never got going: " << errnoName(readErr);
    EXPECT_TRUE(unfinished) << "the read ended before the app closed: nothing was tested";
    EXPECT_LE(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes.substr(0, got.size()))
        << "wrong bytes among the " << got.size() << " read";
    std::cout << "[ read ] " << got.size() << " of " << bytes.size() << " bytes, "
              << (readErr ? errnoName(readErr) : std::string("to the end")) << "\n";

    // And the closed disk serves the whole file.
    ASSERT_TRUE(run->waitFor(texts::openClosedDisk(), 120s)) << ::testing::PrintToString(run->lines);
    auto again = readWhole(mnt() + "/movie.bin");
    ASSERT_TRUE(again) << errnoName(errno);
    EXPECT_TRUE(*again == bytes) << again->size() << " bytes, unlike the file";
    admin("app open");
}

// A writer killed mid-file keeps what it wrote, as on a local disk: the phone gets it, and
// nothing is left waiting.
TEST_F(DiskFaults, KilledWriterKeepsWhatItWrote) {
    const std::string path = mnt() + "/killed.bin";
    const std::string chunk = content(15, kChunk);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    Fd readEnd(ready[0]), writeEnd(ready[1]);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) std::_Exit(1);
        for (int n = 0;; ++n) {
            if (!writeAll(fd, chunk)) std::_Exit(1);
            // Tells the test after four pieces, then writes on until it is killed.
            if (n == 3 && ::write(writeEnd.get(), "w", 1) != 1) std::_Exit(1);
        }
    }
    writeEnd = Fd();
    char c = 0;
    ASSERT_EQ(::read(readEnd.get(), &c, 1), 1) << "the writer did not get going";
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_TRUE(eventually([&] { return run->logged("the program writing a file was killed"); }))
        << run->log();
    EXPECT_TRUE(eventually([&] { return run->keptCopies().empty(); }))
        << ::testing::PrintToString(run->keptCopies());
    // Whole pieces, as many as were written before the kill.
    auto got = readWhole(onPhone("killed.bin"));
    ASSERT_TRUE(got) << run->log();
    EXPECT_GE(got->size(), 4 * kChunk);
    EXPECT_EQ(got->size() % kChunk, 0u);
    EXPECT_TRUE(got->substr(0, kChunk) == chunk);
}

// A minute of six processes doing mixed operations on the mount: every read and listing as
// its writer recorded it, the phone's folder the same at the end, the mount still there and
// the run holding no more descriptors or threads than before.
TEST_F(DiskFaults, StressMinute) {
    StressOptions o;
    o.mountDir = run->mountDir();
    o.filesDir = mnt();
    o.phoneDir = sim->docs;
    o.run = run->pid();
    o.runSpillDir = run->spillDir();
    o.duration = 60s;
    o.seed = 7;
    StressReport report = runStress(o);
    std::cout << report.text();
    EXPECT_TRUE(report.mountKept);
    EXPECT_TRUE(report.mismatches.empty()) << report.text();
    EXPECT_EQ(report.leaked, "");
    EXPECT_GT(report.ops, 0u);
}
