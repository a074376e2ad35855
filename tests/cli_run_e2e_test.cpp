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
#include "cli_run.h"
#include "controller/Mount.h"
#include "controller/Texts.h"
#include "leak_watch.h"
#include "sim_process.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;
namespace fs = std::filesystem;

namespace {

// A run, and what it held when its disk first opened.
struct Running : DiskRun {
    using DiskRun::DiskRun;
    // The phone's app folder on the disk, named as the simulator's lockdownd names the phone.
    std::string files() const { return filesOf(kSimName); }

    std::optional<ProcessSnapshot> warm;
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

    Running& start(const std::string& name = "home") {
        runs_.push_back(std::make_unique<Running>(*sim_, tmp_ / name));
        return *runs_.back();
    }

    // Opens the disk; the status lines in order end with the open one, and the line that
    // says where the phone's files are follows it.
    void open(Running& r) {
        ASSERT_TRUE(r.waitFor(texts::open())) << ::testing::PrintToString(r.lines) << r.log();
        ASSERT_TRUE(r.waitFor(std::string(cli::kFilesIn) + r.files()))
            << ::testing::PrintToString(r.lines);
        ASSERT_TRUE(isMounted(r.mountDir()));
        EXPECT_TRUE(eventually([&] { return lists(r.files(), "hello.txt"); }))
            << ::testing::PrintToString(listing(r.files()));
        // Listed through its relay: what the run holds from here on is what it keeps.
        if (!r.warm) r.warm = ProcessSnapshot::take(r.pid(), r.spillDir());
    }

    // With the phone plugged in and nothing using the disk, the run holds what it held when
    // the disk first opened; then it quits by sig (0: the word quit) and leaves nothing.
    static void finish(Running& r, int sig) {
        if (r.warm) {
            EXPECT_EQ(leftOver(*r.warm, 30s), "")
                << "warm: " << r.warm->summary()
                << "\nnow: " << ProcessSnapshot::take(r.pid(), r.spillDir()).summary();
        }
        if (sig == 0) r.say("quit");
        expectClosedAndGone(r, r.exit(sig));
    }

    static void expectClosedAndGone(Running& r, int status) {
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
    std::vector<std::unique_ptr<Running>> runs_;
};

}  // namespace

// Plugged in: the first connection pairs and opens; eject, retry and a word it does not know.
TEST_F(CliRun, OpensEjectsAndReopensOnRequest) {
    Running& r = start();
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
    EXPECT_TRUE(eventually([&] { return !fs::exists(r.files()); }));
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
        Running& r = start(c.name);
        open(r);
        finish(r, c.signal);
    }
}

// One controller per user: a second run leaves the first one's disk alone.
TEST_F(CliRun, SecondRunForTheSameUserStepsAside) {
    Running& first = start();
    open(first);
    Running& second = start();
    EXPECT_EQ(second.exit(0), 1);
    EXPECT_NE(second.errors().find("already running"), std::string::npos) << second.errors();
    EXPECT_EQ(::kill(first.pid(), 0), 0);
    EXPECT_TRUE(isMounted(first.mountDir()));
    EXPECT_TRUE(lists(first.files(), "hello.txt"));
    EXPECT_EQ(first.log().find("quit: disk closed"), std::string::npos);
    finish(first, SIGTERM);
}

// The cable pulled, then Wi-Fi lost, with the program's own waits: the disk goes on over
// Wi-Fi, pauses, the phone's folder leaves the disk after the Wi-Fi tolerance with a notice,
// and comes back when the phone is back on the cable.
TEST_F(CliRun, CableAndWifiLostCloseTheDiskAfterTheTolerance) {
    Running& r = start();
    open(r);

    sim_->admin("unplug");
    ASSERT_TRUE(r.waitFor(texts::kOverWifiUnplugged, 60s)) << ::testing::PrintToString(r.lines);
    EXPECT_TRUE(lists(r.files(), "hello.txt"));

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
    EXPECT_FALSE(fs::exists(r.files()));
    EXPECT_TRUE(isMounted(r.mountDir()));

    sim_->admin("wifi on");
    sim_->admin("plug");
    r.lines.clear();
    open(r);
    finish(r, SIGTERM);
}
