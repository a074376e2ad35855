// The controller's decisions in the connect sequence, against a companion app whose every
// answer the test chooses: greeting, pairing, START; its disk's WebDAV server is a closed disk
// over a folder the test puts on the phone's disk port (or leaves off). The controller mounts
// its disk for real when it starts, so the cases need root (FUSE) and skip without it;
// tests/scripts/with-private-mounts runs the suite in a mount namespace of its own, where a
// case may take /dev/fuse away. No keychain daemon: the passwords stay in this process's
// memory. The scripted phone serves no lockdownd, so its folder on the disk is "iPhone".

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "MuxServer.h"
#include "afc/FolderAFC.h"
#include "base/Log.h"
#include "base/Startup.h"
#include "base/Text.h"
#include "closeddisk/ClosedDisk.h"
#include "control/ControlProtocol.h"
#include "control/Proof.h"
#include "controller/Helper.h"
#include "controller/Mount.h"
#include "controller/Saved.h"
#include "controller/Settings.h"
#include "controller/Texts.h"
#include "platform/DesktopWords.h"
#include "timings.h"
#include "usbmux_support.h"

using namespace vantry;
using namespace vantry::testing;
namespace fs = std::filesystem;

namespace {

const auto& home = testHome();

// The app's disk port on the phone.
constexpr uint16_t kDiskPort = 8092;

bool canMount() {
    return ::geteuid() == 0 && ::access("/dev/fuse", F_OK) == 0;
}

// Whether this process has a mount namespace of its own (tests/scripts/with-private-mounts),
// where mounts over /dev/fuse touch nobody else.
bool privateMounts() {
    const char* set = ::getenv("VANTRY_PRIVATE_MOUNTS");
    return set && std::string(set) == "1";
}

// The answer that never comes: the app keeps the connection open and says nothing.
const std::string kHang = "<hang>";

// Answers to the three commands; nullopt closes the connection without a word.
struct Script {
    std::optional<std::string> hello = "OK CABLE 8092 ON";
    std::optional<std::string> pair = "PASSWORD pw My Phone";
    std::optional<std::string> start = "OFF";
};

// The companion app's control service on port 8091 of the simulated phone.
class ScriptedApp {
  public:
    explicit ScriptedApp(sim::MuxServer& mux) { mux.setPort(control::kControlPort, port_.port()); }

    void script(Script s) {
        std::lock_guard g(lock_);
        script_ = std::move(s);
    }
    std::vector<std::string> sent() {
        std::lock_guard g(lock_);
        return sent_;
    }
    int count(std::string_view command) {
        int n = 0;
        for (const auto& line : sent()) n += line.starts_with(std::string(command) + " ");
        return n;
    }

  private:
    void serve(Conn& c) {
        auto got = c.get(512, 1, 10s);
        if (!got) return;
        std::string line(trimmed(*got));
        std::optional<std::string> answer;
        {
            std::lock_guard g(lock_);
            sent_.push_back(line);
            if (line.starts_with("HELLO ")) answer = script_.hello;
            if (line.starts_with("PAIR ")) answer = script_.pair;
            if (line.starts_with("START ")) answer = script_.start;
        }
        if (!answer) return;
        if (*answer == kHang) {
            c.get(1, 1, 600s);
            return;
        }
        c.put(*answer + "\n", 5s);
        c.get(1, 1, 5s);  // until the Mac closes
    }

    std::mutex lock_;
    Script script_;
    std::vector<std::string> sent_;
    PhonePort port_{[this](Conn& c) { serve(c); }};  // last: its threads use the fields above
};

// A helper that counts its cycles, so a test can see that nothing more was asked.
class CountedHelper : public Helper {
  public:
    using Helper::greeted;
    using Helper::Helper;
    ~CountedHelper() override { stop(); }
    std::atomic<int> cycles{0};

  protected:
    void cycle() override {
        Helper::cycle();
        ++cycles;
    }
};

class Controller : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        (void)home;
        // No session bus: Saved keeps passwords in memory, notifications are only logged.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        // As on a desktop, where users may open /dev/fuse.
        if (canMount()) ::chmod("/dev/fuse", 0666);
        // One usbmuxd address for the whole suite, set while no other thread runs: a route
        // left from an earlier case (its relay ending a request) may still read it.
        ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + muxSocket()).c_str(), 1);
    }

    static std::string muxSocket() {
        static const TempDir dir("controller-mux");
        return dir / "usbmuxd";
    }

    void SetUp() override {
        if (!canMount()) GTEST_SKIP() << "the controller mounts its disk: FUSE mounts need root";
        static int n = 0;
        serial_ = "CTLSERIAL" + std::to_string(n++);
        std::error_code ec;
        fs::remove(muxSocket(), ec);
        mux_ = std::make_unique<sim::MuxServer>(muxSocket(), serial_);
        app_ = std::make_unique<ScriptedApp>(*mux_);
        fs::create_directories(dir_ / "sys");
        options_.timing = shortTiming();
        options_.sysfsRoot = dir_ / "sys";
        options_.mountDir = dir_ / "the Vantry disk";  // a space, as mount tables escape it
    }

    void TearDown() override {
        if (mux_) mux_->unplug();  // ends any exchange the controller still waits for
        helper_.reset();
        if (isMounted(options_.mountDir)) {
            ADD_FAILURE() << "still mounted after the controller went";
            unmount(options_.mountDir, true);
        }
        if (disk_) disk_->stop();
        disk_.reset();
        app_.reset();
        mux_.reset();
        std::error_code ec;
        for (auto& e : fs::directory_iterator(configDir(), ec))
            if (e.path().filename().string().starts_with("settings.json")) fs::remove(e.path());
    }

    // A new phone with nothing saved for it, for the next case of a table.
    void fresh() {
        TearDown();
        seen_.clear();
        options_ = {};
        SetUp();
    }

    void start() {
        helper_ = std::make_unique<CountedHelper>(nullptr, options_);
        helper_->setOnStatus([this](const Helper::Snapshot& s) {
            std::lock_guard g(lock_);
            seen_.push_back(s);
        });
        helper_->run();
    }

    std::vector<Helper::Snapshot> seen() {
        std::lock_guard g(lock_);
        return seen_;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& s : seen()) out.push_back(s.status);
        return out;
    }
    // Waits until the status has shown text; that snapshot, or nullopt.
    std::optional<Helper::Snapshot> reaches(std::string_view text, Seconds limit = 20s) {
        std::optional<Helper::Snapshot> hit;
        eventually(
            [&] {
                for (const auto& s : seen())
                    if (s.status == text) hit = s;
                return hit.has_value();
            },
            limit);
        return hit;
    }
    // Lets the controller run a few more cycles.
    void moreCycles(int n = 3) {
        int from = helper_->cycles;
        ASSERT_TRUE(eventually([&] { return helper_->cycles >= from + n; }, 20s));
    }

    // The app's disk on: a WebDAV server of the phone's folder under the proof of password,
    // on the phone's disk port.
    void serveDisk(const std::string& password) {
        const fs::path box = dir_.path() / "box";
        fs::create_directories(box / "Documents");
        spit(box / "Documents" / "on the phone.txt", "hello");
        if (disk_) disk_->stop();
        disk_ = ClosedDisk::create(
            {FolderAFC::factory(box.string()), cablePath(password), {}, true});
        ASSERT_TRUE(disk_);
        auto port = disk_->listen();
        ASSERT_TRUE(port);
        mux_->setPort(kDiskPort, *port);
    }
    // Mounts the controller made (whether they then proved readable or not).
    size_t mounts(const LogWatch& log) const {
        return log.count("mount: " + options_.mountDir + "\n");
    }
    // The phone's app folder on the disk, and how often the controller put it there.
    std::string files() const { return options_.mountDir + "/iPhone/Files"; }
    size_t attaches(const LogWatch& log) const { return log.count("attach: " + files() + "\n"); }

    TempDir dir_{"controller"};
    std::string serial_;
    std::unique_ptr<sim::MuxServer> mux_;
    std::unique_ptr<ScriptedApp> app_;
    std::shared_ptr<ClosedDisk> disk_;
    HelperOptions options_;
    std::unique_ptr<CountedHelper> helper_;
    std::mutex lock_;
    std::vector<Helper::Snapshot> seen_;
};

void expectStatus(const std::optional<Helper::Snapshot>& s, Stage stage, bool problem) {
    ASSERT_TRUE(s);
    EXPECT_EQ(s->stage, stage);
    EXPECT_EQ(s->problem, problem);
}

}  // namespace

// The line the status window, the tray and the command line show for files on their way.
TEST(Texts, SendingLine) {
    struct Case {
        disk::Outgoing outgoing;
        std::string line;
    };
    const Case cases[] = {
        {{1, 500}, "Sending 1 file to the iPhone…"},
        {{3, 999'999}, "Sending 3 files to the iPhone…"},  // below 1 MB: no figure
        {{1, 1'000'000}, "Sending 1 file to the iPhone… 1.0 MB left"},
        {{3, 12'400'000}, "Sending 3 files to the iPhone… 12.4 MB left"},
        {{3, 12'449'999}, "Sending 3 files to the iPhone… 12.4 MB left"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(texts::sendingLine(c.outgoing), c.line);
    }
}

// The texts that name the file manager, by its name or, with none known, as such.
TEST(Texts, NameTheFileManager) {
    struct Case {
        std::optional<std::string> fileManager;
        std::vector<std::string> texts;  // opening, open, closed disk, over Wi-Fi, back
    };
    const Case cases[] = {
        {"Files",
         {"Opening in Files…", "iPhone is open in Files", "iPhone is open in Files (Vantry closed)",
          "iPhone is open in Files over Wi-Fi", "iPhone is back in Files"}},
        {std::nullopt,
         {"Opening in the file manager…", "iPhone is open in the file manager",
          "iPhone is open in the file manager (Vantry closed)",
          "iPhone is open in the file manager over Wi-Fi", "iPhone is back in the file manager"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileManager.value_or("(none)"));
        words::setFileManagerForTesting(c.fileManager);
        EXPECT_EQ((std::vector<std::string>{texts::opening(), texts::open(),
                                            texts::openClosedDisk(), texts::wifiOpenTitle(),
                                            texts::returnedTitle()}),
                  c.texts);
    }
    words::setFileManagerForTesting(words::defaultFileManager());
}

// Every text written here, a constant or a piece a function joins, is in this desktop's
// words: none names Finder, the Mac or the menu bar (the phone's own switch label is not here).
TEST(Texts, NoneUsesAnotherDesktopsWords) {
    const std::regex literal(R"re("((?:[^"\\\n]|\\.)*)")re");
    const std::regex foreign(R"(Finder|\bMac\b|menu bar)");
    size_t seen = 0;
    for (const char* file : {"src/controller/Texts.h", "src/controller/Texts.cpp"}) {
        SCOPED_TRACE(file);
        std::ifstream in(std::string(VANTRY_SOURCE_DIR) + "/" + file);
        ASSERT_TRUE(in);
        std::string line;
        while (std::getline(in, line)) {
            if (line.find_first_not_of(' ') != std::string::npos &&
                line.compare(line.find_first_not_of(' '), 2, "//") == 0)
                continue;  // comments are the developer's words
            for (std::sregex_iterator m(line.begin(), line.end(), literal), end; m != end; ++m) {
                const std::string text = (*m)[1];
                if (text.ends_with(".h")) continue;  // an #include
                ++seen;
                EXPECT_FALSE(std::regex_search(text, foreign)) << text;
            }
        }
    }
    EXPECT_GT(seen, 40u);  // the file was read, not skipped
}

// A greeting that is missing, not OK, or too old for the cable stops before PAIR and START.
TEST_F(Controller, GreetingDecidesWhetherToGoOn) {
    struct Case {
        std::optional<std::string> hello;
        std::string_view status;
        bool problem;
    };
    const std::vector<Case> cases = {
        {std::nullopt, texts::kOpenApp, false},
        {"NOPE CABLE 8092 ON", texts::kOpenApp, false},
        {"", texts::kOpenApp, false},
        {"OK CABLE 70000 ON", texts::kUpdateApp, true},
        {"OK PARTS ON CABLE", texts::kUpdateApp, true},
        {"OK PARTS ON", texts::kUpdateApp, true},
        {"OK CABLE 8092 MAYBE", texts::kUpdateApp, true},
        {"OK CABLE -1 ON", texts::kUpdateApp, true},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hello.value_or("(no answer)"));
        app_->script({c.hello});
        int from = helper_->cycles;
        ASSERT_TRUE(eventually([&] { return helper_->cycles >= from + 2; }, 20s));
        auto s = helper_->snapshot();
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.stage, Stage::openApp);
        EXPECT_EQ(s.problem, c.problem);
        EXPECT_EQ(app_->count("PAIR"), 0);
        EXPECT_EQ(app_->count("START"), 0);
    }
    EXPECT_EQ(app_->sent().front(), "HELLO " + macName());
}

// DOCS names the closed disk's top folder on the phone: a piece that climbs, nests or holds
// NUL must never become a path there.
TEST_F(Controller, DocsThatIsNotAPlainFolderPathIsIgnored) {
    struct Case {
        std::string docs;
        std::optional<std::vector<std::string>> top;
    };
    const std::vector<Case> cases = {
        {"Documents", std::vector<std::string>{"Documents"}},
        {"My%20Files/Sub", std::vector<std::string>{"My Files", "Sub"}},
        {"%2E%2E", std::nullopt},
        {"..", std::nullopt},
        {"%2E", std::nullopt},
        {"a%2Fb", std::nullopt},
        {"a%00b", std::nullopt},
        {"Documents/../..", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.docs);
        fresh();
        LogWatch log;
        app_->script({"OK CABLE 8092 DOCS " + c.docs + " RW ON", "", "OFF"});
        Saved::set(serial_, "pw");
        start();
        expectStatus(reaches(texts::kDiskOff), Stage::openApp, true);
        helper_->stop();
        EXPECT_EQ(helper_->greeted().docsTop, c.top);
        EXPECT_EQ(log.has("greeting: DOCS ignored"), !c.top);
    }
}

TEST_F(Controller, PairingAnswers) {
    struct Case {
        std::string answer;
        std::optional<std::string> saved;
        std::string_view status;  // after the first PAIR
        bool held;
    };
    const std::vector<Case> cases = {
        {"PASSWORD pw My Phone", "pw", texts::kDiskOff, false},
        {"PASSWORD  pw2  x", "pw2", texts::kDiskOff, false},
        {"PASSWORD pw", std::nullopt, texts::kTapAllow, false},
        {"PASSWORD", std::nullopt, texts::kNotAllowed, true},
        {"DENIED", std::nullopt, texts::kNotAllowed, true},
        {"PASSWORDpw a b", std::nullopt, texts::kNotAllowed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        fresh();
        app_->script({"OK CABLE 8092 ON", c.answer, "OFF"});
        start();
        ASSERT_TRUE(reaches(texts::kTapAllow));
        if (c.held) {
            auto s = reaches(c.status);
            expectStatus(s, Stage::allow, true);
            EXPECT_EQ(s->ejectedSerial, serial_);
        } else if (c.saved) {
            ASSERT_TRUE(reaches(c.status));
        } else {
            // Not a password: the cycle ends unchanged and the next one asks again.
            ASSERT_TRUE(eventually([&] { return app_->count("PAIR") >= 2; }, 20s));
            EXPECT_EQ(helper_->snapshot().status, c.status);
        }
        EXPECT_EQ(Saved::password(serial_), c.saved);
        auto starts = app_->count("START");
        if (c.saved) {
            EXPECT_GE(starts, 1);
            auto sent = app_->sent();
            EXPECT_NE(std::find(sent.begin(), sent.end(), "START " + cablePath(*c.saved)),
                      sent.end());
        } else {
            EXPECT_EQ(starts, 0);
        }
        if (c.held) {
            moreCycles();
            EXPECT_EQ(app_->count("PAIR"), 1) << "asked again while held";
            EXPECT_EQ(helper_->snapshot().status, c.status);
            helper_->requestRetry();
            EXPECT_TRUE(eventually([&] { return app_->count("PAIR") >= 2; }, 20s));
        }
    }
}

// The pairing request waits up to 600 s for Allow; pulling the cable ends it and the
// controller goes on.
TEST_F(Controller, UnpluggingEndsTheLongPairingWait) {
    options_.timing.pairingWait = 600s;
    app_->script({"OK CABLE 8092 ON", kHang});
    start();
    expectStatus(reaches(texts::kTapAllow), Stage::allow, false);
    ASSERT_TRUE(eventually([&] { return app_->count("PAIR") == 1; }));
    mux_->unplug();
    expectStatus(reaches(texts::kStillWaiting), Stage::allow, false);
    ASSERT_TRUE(reaches(texts::kPlugIn));
    auto t = texts();
    auto still = std::find(t.begin(), t.end(), texts::kStillWaiting);
    EXPECT_NE(std::find(still, t.end(), texts::kPlugIn), t.end());
    EXPECT_EQ(app_->count("START"), 0);
}

TEST_F(Controller, StartAnswers) {
    struct Case {
        std::optional<std::string> answer;
        std::string_view status;
        Stage stage;
        bool problem;
        bool forgotten;
    };
    const std::string open = texts::open();
    const std::vector<Case> cases = {
        {"OFF", texts::kDiskOff, Stage::openApp, true, false},
        {"DENIED", texts::kPasswordChanged, Stage::allow, false, true},
        {"NOPE", texts::kOpenApp, Stage::openApp, false, false},
        {"OK then", texts::kOpenApp, Stage::openApp, false, false},
        {"", texts::kOpenApp, Stage::openApp, false, false},
        {std::nullopt, texts::kOpenApp, Stage::openApp, false, false},
        {"OK", open, Stage::ready, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.value_or("(no answer)"));
        fresh();
        Saved::set(serial_, "saved-pw");
        serveDisk("saved-pw");
        app_->script({"OK  CABLE  8092  OFF", "", c.answer});
        start();
        expectStatus(reaches(c.status), c.stage, c.problem);
        EXPECT_EQ(app_->sent().at(1), "START " + cablePath("saved-pw"));
        EXPECT_EQ(helper_->proof().has_value(), !c.forgotten);
        if (c.forgotten) {
            EXPECT_EQ(Saved::password(serial_), std::nullopt);
            // Pairing starts again on the next cycle.
            EXPECT_TRUE(eventually([&] { return app_->count("PAIR") >= 1; }, 20s));
        } else {
            EXPECT_EQ(Saved::password(serial_), "saved-pw");
        }
        EXPECT_TRUE(isMounted(options_.mountDir));
        EXPECT_EQ(fs::exists(files()), c.stage == Stage::ready);
    }
}

// The disk goes on the mount folder (spaces and all) and shows the phone's files in its app
// folder; the proof stays out of the mount table, which every user may read.
TEST_F(Controller, MountPutsThePhoneOnTheFolderAndKeepsTheProofOutOfTheTable) {
    LogWatch log;
    Saved::set(serial_, "pw");
    serveDisk("pw");
    app_->script({"OK CABLE 8092 ON", "", "OK"});
    start();
    auto s = reaches(texts::open());
    expectStatus(s, Stage::ready, false);
    if (!s) FAIL() << log.text();
    EXPECT_EQ(s->mountPath, files());
    EXPECT_TRUE(isMounted(options_.mountDir));
    EXPECT_EQ(slurp(fs::path(files()) / "on the phone.txt"), "hello");
    helper_->stop();
    const std::string table = slurp("/proc/self/mountinfo");
    EXPECT_EQ(table.find(cablePath("pw").substr(1)), std::string::npos) << table;
}

// Three failed opens in a row (the phone's folder comes, but the app's server never lists
// it): two retries, then the phone is held until Try Again. The disk stays mounted.
TEST_F(Controller, ThreeFailedOpensHoldThePhone) {
    LogWatch log;
    Saved::set(serial_, "pw");
    app_->script({"OK CABLE 8092 ON", "", "OK"});
    start();
    auto gaveUp = reaches(texts::kMountGaveUp, 60s);
    expectStatus(gaveUp, Stage::opening, true);
    EXPECT_EQ(attaches(log), 3u) << log.text();
    const std::vector<std::string> expected = {
        texts::opening(), std::string(texts::kMountRetrying),
        texts::opening(), std::string(texts::kMountRetrying),
        texts::opening(), std::string(texts::kMountGaveUp),
    };
    auto t = texts();
    auto first = std::find(t.begin(), t.end(), texts::opening());
    std::vector<std::string> shown(first, t.end());
    shown.resize(std::min<size_t>(shown.size(), expected.size()));
    EXPECT_EQ(shown, expected);
    for (const auto& s : seen()) {
        if (s.status != texts::kMountRetrying) continue;
        EXPECT_TRUE(s.problem);
        EXPECT_EQ(s.stage, Stage::opening);
    }

    // Held: the note stays, nothing more is asked or attached, and no failed folder stays.
    int starts = app_->count("START");
    moreCycles();
    EXPECT_EQ(attaches(log), 3u);
    EXPECT_FALSE(fs::exists(files()));
    EXPECT_TRUE(isMounted(options_.mountDir));
    EXPECT_EQ(mounts(log), 1u);
    EXPECT_EQ(app_->count("START"), starts);
    auto held = helper_->snapshot();
    EXPECT_EQ(held.status, texts::kMountGaveUp);
    EXPECT_EQ(held.stage, Stage::allow);
    EXPECT_TRUE(held.problem);
    EXPECT_EQ(held.ejectedSerial, serial_);

    serveDisk("pw");
    helper_->requestRetry();
    EXPECT_TRUE(reaches(texts::open()));
    EXPECT_EQ(attaches(log), 4u);
    EXPECT_EQ(slurp(fs::path(files()) / "on the phone.txt"), "hello");
}

// A mount folder that holds anything (a hidden file here) is never mounted over: the disk is
// held, before the phone is asked anything, with a status that says what to do; the files
// stay as they were, and once the folder is emptied Try Again mounts.
TEST_F(Controller, FolderWithFilesIsNeverMountedOver) {
    fs::create_directories(options_.mountDir);
    const fs::path kept = fs::path(options_.mountDir) / ".kept";
    spit(kept, "mine");
    LogWatch log;
    Saved::set(serial_, "pw");
    serveDisk("pw");
    app_->script({"OK CABLE 8092 ON", "", "OK"});
    start();
    const std::string refused = options_.mountDir + std::string(texts::kFolderHasFiles);
    expectStatus(reaches(refused), Stage::opening, true);
    EXPECT_TRUE(log.has(options_.mountDir + " has files in it; not mounted over")) << log.text();

    moreCycles();
    EXPECT_EQ(mounts(log), 0u) << log.text();
    EXPECT_FALSE(isMounted(options_.mountDir));
    EXPECT_EQ(app_->sent(), std::vector<std::string>{});
    EXPECT_EQ(helper_->snapshot().status, refused);
    EXPECT_TRUE(helper_->snapshot().mountHeld);
    EXPECT_EQ(slurp(kept), "mine");

    fs::remove(kept);
    helper_->requestRetry();
    EXPECT_TRUE(reaches(texts::open())) << log.text();
    EXPECT_TRUE(isMounted(options_.mountDir));
    EXPECT_FALSE(helper_->snapshot().mountHeld);
}

// Without a folder given, the mountFolder setting chooses it ("~/" is the home folder), read
// again at Try Again: the user's answer to a folder that holds files.
TEST_F(Controller, MountFolderSettingIsReadAtEachMount) {
    options_.mountDir.clear();
    const fs::path busy = home.path() / "busy disk";
    fs::create_directories(busy / "sub");
    Settings::shared().setText(kMountFolder, "~/busy disk/");
    const std::string chosen = dir_ / "chosen place";
    LogWatch log;
    Saved::set(serial_, "pw");
    serveDisk("pw");
    app_->script({"OK CABLE 8092 ON", "", "OK"});
    start();
    EXPECT_EQ(helper_->mountFolder(), busy.string());
    expectStatus(reaches("~/busy disk" + std::string(texts::kFolderHasFiles)), Stage::opening,
                 true);

    Settings::shared().setText(kMountFolder, chosen);
    helper_->requestRetry();
    auto s = reaches(texts::open());
    expectStatus(s, Stage::ready, false);
    if (!s) FAIL() << log.text();
    EXPECT_EQ(s->mountPath, chosen + "/iPhone/Files");
    EXPECT_EQ(helper_->mountFolder(), chosen);
    EXPECT_TRUE(isMounted(chosen));
    EXPECT_FALSE(isMounted(busy.string()));
    EXPECT_TRUE(fs::is_directory(busy / "sub"));
    TearDown();  // the phone unplugged first, as after every case
    EXPECT_FALSE(isMounted(chosen));
    fs::remove_all(busy);
}

// Takes /dev/fuse away (a bind mount of /dev/null over it) while it lives; only in a mount
// namespace of our own.
class NoFuseDevice {
  public:
    NoFuseDevice() {
        ok_ = ::mount("/dev/null", "/dev/fuse", nullptr, MS_BIND, nullptr) == 0;
        EXPECT_TRUE(ok_) << std::strerror(errno);
    }
    ~NoFuseDevice() {
        if (ok_) {
            EXPECT_EQ(::umount2("/dev/fuse", 0), 0) << std::strerror(errno);
        }
    }
    NoFuseDevice(const NoFuseDevice&) = delete;
    NoFuseDevice& operator=(const NoFuseDevice&) = delete;

  private:
    bool ok_ = false;
};

// A mount that cannot even begin is a failed mount like any other, with its reason logged;
// three in a row hold the disk, before the phone is asked anything, until Try Again.
TEST_F(Controller, MountThatCannotBeginIsAFailedMount) {
    struct Case {
        std::string name;
        bool noFuse;
        bool folderIsFile;
        std::string logged;  // after the mount folder
    };
    const std::vector<Case> cases = {
        {"no FUSE device", true, false, " failed"},
        {"folder is a file", false, true, " is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.noFuse && !(canMount() && privateMounts())) {
            std::cout << "skipped \"" << c.name << "\": needs root and a mount namespace of its "
                      << "own (tests/scripts/with-private-mounts)\n";
            continue;
        }
        fresh();
        LogWatch log;
        std::optional<NoFuseDevice> noFuse;
        if (c.noFuse) noFuse.emplace();
        if (c.folderIsFile) {
            spit(dir_ / "file", "not a folder");
            options_.mountDir = dir_ / "file";
        }
        Saved::set(serial_, "pw");
        serveDisk("pw");
        app_->script({"OK CABLE 8092 ON", "", "OK"});
        start();
        expectStatus(reaches(texts::kMountRetrying), Stage::opening, true);
        EXPECT_TRUE(log.waitFor(options_.mountDir + c.logged)) << log.text();
        expectStatus(reaches(texts::kMountGaveUp, 60s), Stage::opening, true);
        EXPECT_TRUE(helper_->snapshot().mountHeld);
        moreCycles();
        EXPECT_EQ(log.count(options_.mountDir + c.logged), 3u) << log.text();
        EXPECT_EQ(mounts(log), 0u) << log.text();
        EXPECT_FALSE(isMounted(options_.mountDir));
        EXPECT_FALSE(helper_->snapshot().mountPath);
        EXPECT_EQ(app_->sent(), std::vector<std::string>{});
        if (c.folderIsFile) {
            EXPECT_EQ(slurp(dir_ / "file"), "not a folder");
            fs::remove(dir_ / "file");
        }
        noFuse.reset();
        helper_->requestRetry();
        EXPECT_TRUE(reaches(texts::open())) << log.text();
        EXPECT_TRUE(isMounted(options_.mountDir));
        helper_->stop();
    }
}

// A damaged settings file does not stop the controller: it runs with the defaults, keeps the
// damaged file aside, and writes what it learns.
TEST_F(Controller, DamagedSettingsFallBackToDefaults) {
    struct Case {
        std::string content;
        std::optional<std::vector<std::string>> kept;  // slowCableTold after the repair
    };
    const std::vector<Case> cases = {
        {"{not json", std::nullopt},
        {"[1, 2]", std::nullopt},
        {R"({"lastWireless": 5, "slowCableTold": ["OLD"]})", std::vector<std::string>{"OLD"}},
        {R"({"lastWireless": ["a", 1, true], "slowCableTold": ["OLD"]})",
         std::vector<std::string>{"OLD"}},
    };
    const std::string fp(64, 'a');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        fresh();
        const std::string file = configDir() + "/settings.json";
        fs::create_directories(configDir());
        spit(file, c.content);
        Saved::set(serial_, "pw");
        app_->script({"OK CABLE 8092 WIFI 127.0.0.1:9 FP " + fp + " ON", "", "OFF"});
        start();
        expectStatus(reaches(texts::kDiskOff), Stage::openApp, true);
        helper_->stop();
        const std::vector<std::string> entry{serial_, fp, "127.0.0.1:9"};
        EXPECT_EQ(Settings::shared().texts(kLastWireless), entry);
        EXPECT_EQ(Settings::shared().texts(kSlowCableTold), c.kept);
        int aside = 0;
        for (auto& e : fs::directory_iterator(configDir())) {
            if (!e.path().filename().string().starts_with("settings.json.damaged-")) continue;
            ++aside;
            EXPECT_EQ(slurp(e.path()), c.content);
        }
        EXPECT_EQ(aside, 1);
    }
}
