// `vantry-cli run` end to end: the real controller as a child process against the simulated
// iPhone (vantry-phone-sim), with its own disk mounted on its HOME's mount folder for its
// whole run (the phone's folder in it while the phone's disk is open), its requests on
// standard input and its status lines on standard output. Root only (FUSE).
// No session bus: the password stays in the child's memory and notifications are logged.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/Sending.h"
#include "controller/Mount.h"
#include "controller/Texts.h"
#include "leak_watch.h"
#include "platform/Conn.h"
#include "sim_process.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;
namespace fs = std::filesystem;

namespace {

// One `vantry-cli run` in a HOME of its own: standard input from a pipe the test writes,
// standard error into a file, TMPDIR a folder of its own.
class CliProcess {
    std::map<std::string, std::string> env(const SimProcess& sim, const std::string& home) {
        auto env = homeEnv(home);
        env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + sim.muxPath;
        env["TMPDIR"] = spillDir();
        return env;
    }

  public:
    CliProcess(const SimProcess& sim, const std::string& home)
        : home_(home), in_(home + "/../in-" + tag()) {
        fs::create_directories(spillDir());
        if (::mkfifo(in_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
        // Opened for reading and writing so neither side waits for the other.
        writer_ = ::open(in_.c_str(), O_RDWR | O_CLOEXEC);
        err_ = in_ + ".err";
        process_ = std::make_unique<Process>(
            std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" run <\"$1\" 2>\"$2\"",
                                     buildDir() + "/src/cli/vantry-cli", in_, err_},
            env(sim, home));
    }
    ~CliProcess() {
        process_.reset();
        ::close(writer_);
        ::unlink(in_.c_str());
    }

    pid_t pid() const { return process_->pid(); }
    void say(const std::string& word) {
        std::string line = word + "\n";
        ASSERT_EQ(::write(writer_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // Reads status lines until text; false when the output ends or limit passes first.
    bool waitFor(std::string_view text, Seconds limit = 60s) {
        auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            auto l = process_->line(std::max(left, std::chrono::milliseconds(1)));
            if (!l) return false;
            lines.push_back(*l);
            if (*l == text) return true;
        }
        return false;
    }
    // Sends sig (0: none) and waits for the exit; the exit status or -1.
    int exit(int sig, Seconds limit = 30s) {
        return process_->stop(sig, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    }
    std::string errors() const { return slurp(err_); }
    std::string log() const { return slurp(logIn(home_)); }
    std::string spillDir() const { return home_ + "/tmp"; }
    const std::string& home() const { return home_; }
    std::string mountDir() const { return mountIn(home_); }
    // The phone's app folder on the disk, named as the simulator's lockdownd names the phone.
    std::string filesDir() const { return mountDir() + "/Simulated iPhone/Files"; }

    std::vector<std::string> lines;       // every status line read so far
    std::optional<ProcessSnapshot> warm;  // when the disk first opened

  private:
    static std::string tag() {
        static int n = 0;
        return std::to_string(n++);
    }
    std::string home_;
    std::string in_;
    std::string err_;
    int writer_ = -1;
    std::unique_ptr<Process> process_;
};

std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
    return names;
}

bool lists(const std::string& dir, const std::string& name) {
    auto names = listing(dir);
    return std::find(names.begin(), names.end(), name) != names.end();
}

class CliRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) return;
        // As on a desktop, where users may open /dev/fuse.
        ::chmod("/dev/fuse", 0666);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        sim_ = std::make_unique<SimProcess>("clirun-sim");
    }
    static void TearDownTestSuite() { sim_.reset(); }

    void SetUp() override {
        if (!sim_) GTEST_SKIP() << "needs root for FUSE mounts";
        sim_->admin("plug");
        sim_->admin("wifi on");
    }

    void TearDown() override {
        runs_.clear();
        expectNothingLeft(tmp_.path());
    }

    CliProcess& start(const std::string& name = "home") {
        runs_.push_back(std::make_unique<CliProcess>(*sim_, tmp_ / name));
        return *runs_.back();
    }

    // Opens the disk; the status lines in order end with the open one, and the line that
    // says where the phone's files are follows it.
    void open(CliProcess& r) {
        ASSERT_TRUE(r.waitFor(texts::open())) << ::testing::PrintToString(r.lines) << r.log();
        ASSERT_TRUE(r.waitFor(std::string(cli::kFilesIn) + r.filesDir()))
            << ::testing::PrintToString(r.lines);
        ASSERT_TRUE(isMounted(r.mountDir()));
        EXPECT_TRUE(eventually([&] { return lists(r.filesDir(), "hello.txt"); }))
            << ::testing::PrintToString(listing(r.filesDir()));
        // Listed through its relay: what the run holds from here on is what it keeps.
        if (!r.warm) r.warm = ProcessSnapshot::take(r.pid(), r.spillDir());
    }

    // With the phone plugged in and nothing using the disk, the run holds what it held when
    // the disk first opened; then it quits by sig (0: the word quit) and leaves nothing.
    static void finish(CliProcess& r, int sig) {
        if (r.warm) {
            EXPECT_EQ(leftOver(*r.warm, 30s), "")
                << "warm: " << r.warm->summary()
                << "\nnow: " << ProcessSnapshot::take(r.pid(), r.spillDir()).summary();
        }
        if (sig == 0) r.say("quit");
        expectClosedAndGone(r, r.exit(sig));
    }

    static void expectClosedAndGone(CliProcess& r, int status) {
        EXPECT_EQ(status, 0) << r.errors();
        EXPECT_NE(r.log().find("quit: disk closed"), std::string::npos) << r.log();
        // The disk was served by the run's own threads: with the run gone, the table is what
        // is left to check.
        EXPECT_FALSE(isMounted(r.mountDir()));
        // Its files went to the XDG places of its home, private, and nowhere else.
        EXPECT_FALSE(fs::exists(r.home() + "/Library"));
        EXPECT_EQ(fs::status(stateIn(r.home())).permissions(), fs::perms::owner_all);
        EXPECT_EQ(fs::status(logIn(r.home())).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_TRUE(fs::exists(r.home() + "/.run/vantry/controller.lock"));
    }

    static inline std::unique_ptr<SimProcess> sim_;
    TempDir tmp_{"clirun"};
    std::vector<std::unique_ptr<CliProcess>> runs_;
};

}  // namespace

// Plugged in: the first connection pairs and opens; eject, retry and a word it does not know.
TEST_F(CliRun, OpensEjectsAndReopensOnRequest) {
    CliProcess& r = start();
    open(r);
    const std::vector<std::string> expected = {
        std::string(texts::kPlugIn), std::string(texts::kTapAllow), texts::opening(),
        texts::open()};
    // Every expected line, in order (a passing stage such as the trust check may come between).
    auto at = r.lines.begin();
    for (const auto& line : expected) {
        at = std::find(at, r.lines.end(), line);
        ASSERT_NE(at, r.lines.end()) << line << " in " << ::testing::PrintToString(r.lines);
    }
    EXPECT_EQ(r.lines.front(), texts::kPlugIn);

    r.say("xyzzy");
    EXPECT_TRUE(eventually([&] { return r.errors().find("'xyzzy'") != std::string::npos; }))
        << r.errors();
    EXPECT_EQ(::kill(r.pid(), 0), 0) << "left on an unknown word";

    r.say("eject");
    ASSERT_TRUE(r.waitFor(texts::kEjected, 30s)) << ::testing::PrintToString(r.lines);
    EXPECT_TRUE(eventually([&] { return !fs::exists(r.filesDir()); }));
    EXPECT_EQ(listing(r.mountDir()), std::vector<std::string>{});
    EXPECT_TRUE(isMounted(r.mountDir()));

    r.say("retry");
    r.lines.clear();
    open(r);
    EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), texts::opening()), r.lines.end());

    finish(r, 0);
}

// Every way of quitting closes the disk and leaves nothing behind.
TEST_F(CliRun, QuitClosesTheDisk) {
    struct Case {
        std::string name;
        int signal;  // 0: the word quit on standard input
    };
    const std::vector<Case> cases = {
        {"quit", 0}, {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CliProcess& r = start(c.name);
        open(r);
        finish(r, c.signal);
    }
}

// One controller per user: a second run leaves the first one's disk alone.
TEST_F(CliRun, SecondRunForTheSameUserStepsAside) {
    CliProcess& first = start();
    open(first);
    CliProcess& second = start();
    EXPECT_EQ(second.exit(0), 1);
    EXPECT_NE(second.errors().find("already running"), std::string::npos) << second.errors();
    EXPECT_EQ(::kill(first.pid(), 0), 0);
    EXPECT_TRUE(isMounted(first.mountDir()));
    EXPECT_TRUE(lists(first.filesDir(), "hello.txt"));
    EXPECT_EQ(first.log().find("quit: disk closed"), std::string::npos);
    finish(first, SIGTERM);
}

// The cable pulled, then Wi-Fi lost, with the program's own waits: the disk goes on over
// Wi-Fi, pauses, the phone's folder leaves the disk after the Wi-Fi tolerance with a notice,
// and comes back when the phone is back on the cable.
TEST_F(CliRun, CableAndWifiLostCloseTheDiskAfterTheTolerance) {
    CliProcess& r = start();
    open(r);

    sim_->admin("unplug");
    ASSERT_TRUE(r.waitFor(texts::kOverWifiUnplugged, 60s)) << ::testing::PrintToString(r.lines);
    EXPECT_TRUE(lists(r.filesDir(), "hello.txt"));

    sim_->admin("wifi off");
    ASSERT_TRUE(r.waitFor(texts::kWifiPaused, 60s)) << ::testing::PrintToString(r.lines);
    const auto paused = Clock::now();
    ASSERT_TRUE(r.waitFor(texts::kPlugIn, 60s)) << ::testing::PrintToString(r.lines);
    // Loose: the tolerance is about 20 s; closing at once would be the fault.
    EXPECT_GT(secondsSince(paused), 10.0);
    const std::string notice = "notification: " + std::string(texts::kUnpluggedTitle) + " | " +
                               std::string(texts::kClosedWifiLost) +
                               std::string(texts::kUnpluggedTail);
    EXPECT_TRUE(eventually([&] { return r.log().find(notice) != std::string::npos; })) << r.log();
    EXPECT_FALSE(fs::exists(r.filesDir()));
    EXPECT_TRUE(isMounted(r.mountDir()));

    sim_->admin("wifi on");
    sim_->admin("plug");
    r.lines.clear();
    open(r);
    finish(r, SIGTERM);
}
