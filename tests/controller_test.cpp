// The controller's decisions in the connect sequence, against a companion app whose every
// answer the test chooses: greeting, pairing, START, and mounts made by a stand-in rclone.
// No FUSE and no keychain daemon: the passwords stay in this process's memory.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "MuxServer.h"
#include "base/Log.h"
#include "base/Startup.h"
#include "base/Text.h"
#include "control/ControlProtocol.h"
#include "control/Proof.h"
#include "controller/Helper.h"
#include "controller/Saved.h"
#include "controller/Settings.h"
#include "controller/Texts.h"
#include "usbmux_support.h"

using namespace vantry;
using namespace vantry::testing;
namespace fs = std::filesystem;

namespace {

const auto& home = testHome();

// Stand-ins for rclone and fusermount3, first on PATH: each call appends its arguments (and
// rclone the URL it was handed) to <name>.calls; rclone exits with the status in rclone.status.
constexpr const char* kFakeRclone = R"sh(#!/bin/sh
here=$(dirname "$0")
{ echo call; for a in "$@"; do echo "arg $a"; done; echo "url $RCLONE_WEBDAV_URL"; } >> "$here/rclone.calls"
exit "$(cat "$here/rclone.status")"
)sh";
constexpr const char* kFakeFusermount = R"sh(#!/bin/sh
echo "call $*" >> "$(dirname "$0")/fusermount3.calls"
)sh";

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
    using Helper::Helper;
    ~CountedHelper() override { stop(); }
    std::atomic<int> cycles{0};

  protected:
    void cycle() override {
        Helper::cycle();
        ++cycles;
    }
};

HelperTiming shortTiming() {
    HelperTiming t;
    t.helloBeforeOpen = 2s;
    t.pairingWait = 5s;
    t.startWhileConnecting = 2s;
    t.helloAfterStart = 1s;
    t.mountCheck = 2s;
    return t;
}

class Controller : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        (void)home;
        // No session bus: Saved keeps passwords in memory, notifications are only logged.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        bin_ = std::make_unique<TempDir>("fakebin");
        spit(*bin_ / "rclone", kFakeRclone);
        spit(*bin_ / "fusermount3", kFakeFusermount);
        for (auto name : {"rclone", "fusermount3"})
            fs::permissions(*bin_ / name, fs::perms::owner_all);
        path_ = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
        ::setenv("PATH", (bin_->str() + ":" + path_).c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::setenv("PATH", path_.c_str(), 1);
        bin_.reset();
    }

    void SetUp() override {
        static int n = 0;
        serial_ = "CTLSERIAL" + std::to_string(n++);
        mux_ = std::make_unique<sim::MuxServer>(dir_ / "usbmuxd", serial_);
        ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + mux_->socketPath()).c_str(), 1);
        app_ = std::make_unique<ScriptedApp>(*mux_);
        fs::remove(*bin_ / "rclone.calls");
        fs::remove(*bin_ / "fusermount3.calls");
        rcloneExits(0);
        fs::create_directories(dir_ / "sys");
        options_.timing = shortTiming();
        options_.sysfsRoot = dir_ / "sys";
        options_.mountDir = dir_ / "Vantry for Mac/Vantry";
    }

    void TearDown() override {
        if (mux_) mux_->unplug();  // ends any exchange the controller still waits for
        helper_.reset();
        app_.reset();
        mux_.reset();
        std::error_code ec;
        for (auto& e : fs::directory_iterator(supportDir(), ec))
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

    static void rcloneExits(int status) { spit(*bin_ / "rclone.status", std::to_string(status)); }
    static std::string rcloneCalls() { return slurp(*bin_ / "rclone.calls"); }
    static int rcloneCount() {
        std::string calls = rcloneCalls();
        int n = 0;
        for (size_t at = calls.find("call\n"); at != std::string::npos;
             at = calls.find("call\n", at + 1))
            ++n;
        return n;
    }

    static inline std::unique_ptr<TempDir> bin_;
    static inline std::string path_;

    TempDir dir_{"controller"};
    std::string serial_;
    std::unique_ptr<sim::MuxServer> mux_;
    std::unique_ptr<ScriptedApp> app_;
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
        EXPECT_EQ(helper_->docsTop, c.top);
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
    const std::vector<Case> cases = {
        {"OFF", texts::kDiskOff, Stage::openApp, true, false},
        {"DENIED", texts::kPasswordChanged, Stage::allow, false, true},
        {"NOPE", texts::kOpenApp, Stage::openApp, false, false},
        {"OK then", texts::kOpenApp, Stage::openApp, false, false},
        {"", texts::kOpenApp, Stage::openApp, false, false},
        {std::nullopt, texts::kOpenApp, Stage::openApp, false, false},
        {"OK", texts::kOpen, Stage::ready, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.value_or("(no answer)"));
        fresh();
        Saved::set(serial_, "saved-pw");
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
        EXPECT_EQ(rcloneCount(), c.stage == Stage::ready ? 1 : 0);
    }
}

// rclone gets the mount folder (spaces and all) as one argument and the proof only in its
// environment.
TEST_F(Controller, MountHandsRcloneTheFolderAndKeepsTheProofOffItsCommandLine) {
    Saved::set(serial_, "pw");
    app_->script({"OK CABLE 8092 ON", "", "OK"});
    start();
    auto s = reaches(texts::kOpen);
    expectStatus(s, Stage::ready, false);
    EXPECT_EQ(s->mountPath, options_.mountDir);
    helper_->stop();
    std::string calls = rcloneCalls();
    EXPECT_NE(calls.find("arg " + options_.mountDir + "\n"), std::string::npos) << calls;
    const std::string proof = cablePath("pw");
    ASSERT_NE(calls.find("url http://127.0.0.1:"), std::string::npos) << calls;
    EXPECT_NE(calls.find(proof + "/\n"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("arg " + proof), std::string::npos) << calls;
    EXPECT_EQ(calls.find("arg http"), std::string::npos) << calls;
}

// Three failed mounts in a row: two retries, then the phone is held until Try Again.
TEST_F(Controller, ThreeFailedMountsHoldThePhone) {
    rcloneExits(1);
    Saved::set(serial_, "pw");
    app_->script({"OK CABLE 8092 ON", "", "OK"});
    start();
    auto gaveUp = reaches(texts::kMountGaveUp);
    expectStatus(gaveUp, Stage::opening, true);
    EXPECT_EQ(rcloneCount(), 3);
    const std::vector<std::string> expected = {
        std::string(texts::kOpening), std::string(texts::kMountRetrying),
        std::string(texts::kOpening), std::string(texts::kMountRetrying),
        std::string(texts::kOpening), std::string(texts::kMountGaveUp),
    };
    auto t = texts();
    auto first = std::find(t.begin(), t.end(), texts::kOpening);
    std::vector<std::string> shown(first, t.end());
    shown.resize(std::min<size_t>(shown.size(), expected.size()));
    EXPECT_EQ(shown, expected);
    for (const auto& s : seen()) {
        if (s.status != texts::kMountRetrying) continue;
        EXPECT_TRUE(s.problem);
        EXPECT_EQ(s.stage, Stage::opening);
    }

    // Held: the note stays, nothing more is asked or mounted.
    int starts = app_->count("START");
    moreCycles();
    EXPECT_EQ(rcloneCount(), 3);
    EXPECT_EQ(app_->count("START"), starts);
    auto held = helper_->snapshot();
    EXPECT_EQ(held.status, texts::kMountGaveUp);
    EXPECT_EQ(held.stage, Stage::allow);
    EXPECT_TRUE(held.problem);
    EXPECT_EQ(held.ejectedSerial, serial_);

    rcloneExits(0);
    helper_->requestRetry();
    EXPECT_TRUE(reaches(texts::kOpen));
    EXPECT_EQ(rcloneCount(), 4);
}

// A mount that cannot even begin is a failed mount like any other, with its reason logged.
TEST_F(Controller, MountThatCannotBeginIsAFailedMount) {
    struct Case {
        std::string name;
        bool noRclone;
        bool folderIsFile;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"rclone missing", true, false, "mount: rclone cannot be started"},
        {"folder is a file", false, true, " is not a folder"},
    };
    const std::string path = ::getenv("PATH");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        LogWatch log;
        TempDir empty("nobin");
        if (c.noRclone) ::setenv("PATH", empty.str().c_str(), 1);
        if (c.folderIsFile) {
            spit(dir_ / "file", "not a folder");
            options_.mountDir = dir_ / "file";
        }
        Saved::set(serial_, "pw");
        app_->script({"OK CABLE 8092 ON", "", "OK"});
        start();
        expectStatus(reaches(texts::kMountRetrying), Stage::opening, true);
        EXPECT_TRUE(log.waitFor(c.logged)) << log.text();
        EXPECT_EQ(rcloneCount(), 0);
        EXPECT_FALSE(helper_->snapshot().mountPath);
        helper_->stop();
        ::setenv("PATH", path.c_str(), 1);
        if (c.folderIsFile) {
            EXPECT_EQ(slurp(dir_ / "file"), "not a folder");
        }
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
        const std::string file = supportDir() + "/settings.json";
        fs::create_directories(supportDir());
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
        for (auto& e : fs::directory_iterator(supportDir())) {
            if (!e.path().filename().string().starts_with("settings.json.damaged-")) continue;
            ++aside;
            EXPECT_EQ(slurp(e.path()), c.content);
        }
        EXPECT_EQ(aside, 1);
    }
}
