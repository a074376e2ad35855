// The disk over Wi-Fi alone, end to end: `vantry-cli run` as a child process against the
// simulated iPhone (vantry-phone-sim) with its cable out, for a phone that an earlier run
// paired over the cable. That run left the password in a private keyring which every run of
// the suite shares (tests/scripts/with-keyring) and the phone's Wi-Fi details in the settings
// of the HOME they share. What the user sees is read from the status lines and the log's
// notification lines; what the disk did, from the phone's own folder and the simulator's
// byte counts. Over Wi-Fi alone the run cannot ask the phone's name: its folder on the disk
// keeps the name the pairing run learned on the cable. Root only (FUSE).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>

#include "cli_run.h"
#include "controller/Texts.h"
#include "file_io.h"

using namespace vantry;
using namespace vantry::testing;
namespace fs = std::filesystem;

namespace {

// Large enough that its transfer lasts seconds on the modelled Wi-Fi below.
constexpr size_t kLarge = 24u << 20;
// The cable is plugged in, or Wi-Fi switched off, once this much has crossed Wi-Fi.
constexpr uint64_t kChangeAfter = 3u << 20;
// The Wi-Fi model while a transfer is to be caught in the middle: 2 ms, 4 MB/s.
constexpr const char* kSlowWifi = "link wifi 2 4";

std::string notice(std::string_view title, std::string_view body) {
    return "notification: " + std::string(title) + " | " + std::string(body);
}

size_t occurrences(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

// The last status the log shows.
std::string lastStatus(const std::string& log) {
    constexpr std::string_view kTag = " status: ";
    auto at = log.rfind(kTag);
    if (at == std::string::npos) return {};
    at += kTag.size();
    return log.substr(at, log.find('\n', at) - at);
}

std::string tail(const std::string& text, size_t bytes = 6000) {
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// Writes bytes into a new file on the mount and closes it on another thread; the future holds
// 0 or the errno of the write or close.
std::future<int> writeInBackground(const std::string& path, std::string bytes) {
    return std::async(std::launch::async, [path, bytes = std::move(bytes)] {
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd) return errno;
        if (!writeAll(fd.get(), bytes)) return errno;
        return ::close(fd.release()) == 0 ? 0 : errno;
    });
}

// One run of the suite's HOME, and where its lines in the shared log begin.
struct OpenRun {
    std::unique_ptr<DiskRun> disk;
    size_t from = 0;

    std::string log() const {
        std::string all = disk->log();
        return all.size() > from ? all.substr(from) : std::string();
    }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    std::string seen() const { return ::testing::PrintToString(disk->lines) + tail(log()); }
};

class WifiOnly : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0 || ::access("/dev/fuse", F_OK) != 0) return;
        if (!std::getenv("VANTRY_WITH_KEYRING")) return;
        ::chmod("/dev/fuse", 0666);
        tmp_ = std::make_unique<TempDir>("wifionly");
        sim_ = std::make_unique<SimProcess>("wifionly-sim");
        // Paired over the cable once: the password goes to the keyring, the phone's Wi-Fi
        // details (announced in its greeting) to the settings.
        DiskRun pairing(*sim_, home(), true);
        paired_ = pairing.waitFor(texts::open(), 120s);
        if (!paired_) pairingSeen_ = ::testing::PrintToString(pairing.lines) + pairing.log();
        pairing.say("quit");
        pairing.exit(0);
    }
    static void TearDownTestSuite() {
        sim_.reset();
        tmp_.reset();
    }

    void SetUp() override {
        if (!sim_) GTEST_SKIP() << "needs root, /dev/fuse and tests/scripts/with-keyring";
        ASSERT_TRUE(paired_) << pairingSeen_;
        // No cable at all, Wi-Fi on and unshaped.
        sim_->admin("unplug");
        admin("wifi on");
        admin("link off");
        admin("rate 0");
    }
    void TearDown() override {
        run_.disk.reset();
        if (tmp_) expectNothingLeft(tmp_->path());
    }

    static std::string home() { return *tmp_ / "home"; }
    std::string admin(const std::string& command) {
        std::string answer = sim_->admin(command);
        EXPECT_NE(answer.rfind("error", 0), 0u) << command << ": " << answer;
        return answer;
    }
    uint64_t simBytes(const std::string& key) {
        return statusField(sim_->admin("status"), key).value_or(0);
    }
    std::string onPhone(const std::string& name) const { return sim_->docs + "/" + name; }
    std::string mnt() const { return run_.disk->mountDir(); }
    std::string files() const { return run_.disk->filesDir(); }
    // Whether a phone's folder is at the top of the mount folder.
    bool phoneFolder() const {
        std::error_code ec;
        return fs::directory_iterator(mnt(), ec) != fs::directory_iterator();
    }

    // A new run (run_) with the cable out: it opens over Wi-Fi alone, says so, and lists the
    // phone.
    void openOverWifi() {
        run_.disk.reset();
        run_.disk = std::make_unique<DiskRun>(*sim_, home(), true);
        run_.from = run_.disk->log().size();
        ASSERT_TRUE(run_.disk->waitFor(texts::kOverWifiNoCable, 60s)) << run_.seen();
        ASSERT_TRUE(isMounted(mnt()));
        // Named as it was named on the cable when it was paired, a run before.
        ASSERT_EQ(files(), mnt() + "/Simulated iPhone/Files");
        ASSERT_TRUE(eventually([&] { return fs::exists(files() + "/hello.txt"); }, 30s))
            << run_.seen();
    }

    // Quits by the word quit: the disk closed, nothing mounted.
    void quit() {
        run_.disk->say("quit");
        EXPECT_EQ(run_.disk->exit(0), 0) << run_.disk->errors() << tail(run_.log());
        EXPECT_TRUE(run_.logged("quit: disk closed")) << tail(run_.log());
        EXPECT_FALSE(isMounted(mnt()));
    }

    // Waits until the transfer under way has moved kChangeAfter bytes over Wi-Fi since
    // wifiStart, then makes the change; the transfer must still be running then.
    template <typename T>
    void midTransfer(std::future<T>& transfer, uint64_t wifiStart, const std::string& change) {
        EXPECT_TRUE(eventually([&] { return simBytes("wifibytes") >= wifiStart + kChangeAfter; },
                               60s))
            << "the transfer never reached Wi-Fi";
        admin(change);
        EXPECT_EQ(transfer.wait_for(0s), std::future_status::timeout)
            << "the transfer ended before " << change << ": nothing was tested";
    }

    static inline std::unique_ptr<TempDir> tmp_;
    static inline std::unique_ptr<SimProcess> sim_;
    static inline bool paired_ = false;
    static inline std::string pairingSeen_;
    OpenRun run_;
};

}  // namespace

// With no cable, a phone paired before is reached over Wi-Fi: the Wi-Fi status and its notice,
// and the phone's files read and written through the mount, all of it over Wi-Fi.
TEST_F(WifiOnly, OpensWithoutTheCableAndReadsAndWrites) {
    const uint64_t cableBefore = simBytes("cablebytes");
    ASSERT_NO_FATAL_FAILURE(openOverWifi());
    OpenRun& r = run_;
    for (const auto& line : r.disk->lines) {
        EXPECT_NE(line, texts::open()) << "opened on a cable that is not there";
        EXPECT_NE(line, texts::opening());
    }
    EXPECT_TRUE(r.logged("wireless: opened without the cable")) << tail(r.log());
    EXPECT_EQ(occurrences(r.log(), notice(texts::wifiOpenTitle(), texts::kWifiOpenBody)), 1u)
        << tail(r.log());

    EXPECT_EQ(readWhole(files() + "/hello.txt"), slurp(onPhone("hello.txt")));

    const uint64_t wifiBefore = simBytes("wifibytes");
    const std::string bytes = content(41, 3u << 20);
    auto writing = writeInBackground(files() + "/from-computer.bin", bytes);
    ASSERT_EQ(writing.wait_for(60s), std::future_status::ready) << "the write hangs";
    EXPECT_EQ(writing.get(), 0);
    auto got = readWhole(onPhone("from-computer.bin"));
    ASSERT_TRUE(got) << "not on the phone";
    EXPECT_TRUE(*got == bytes) << "the phone's copy differs (" << got->size() << " bytes)";
    EXPECT_GT(simBytes("wifibytes"), wifiBefore + bytes.size());
    EXPECT_EQ(simBytes("cablebytes"), cableBefore);
    quit();
}

// Ejecting a disk open over Wi-Fi alone, from the menu or by unmounting it in the file
// manager: the phone's folder gone (the mount with it when unmounted), the ejected status,
// not opened again over Wi-Fi by itself. Plugging the phone in ends the menu's eject, on the
// cable; Try Again ends the unmount, mounting again, over Wi-Fi.
TEST_F(WifiOnly, EjectHoldsTheDiskClosedUntilTryAgainOrTheCable) {
    struct Case {
        std::string name;
        std::function<void()> eject;
        bool mountStays;
        bool plug;  // reopened by plugging the phone in, else by Try Again
    };
    const std::vector<Case> cases = {
        {"the eject word", [this] { run_.disk->say("eject"); }, true, true},
        {"unmounted by the file manager",
         [this] { EXPECT_EQ(run({"/usr/bin/fusermount3", "-u", mnt()}).first, 0); }, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(openOverWifi());
        OpenRun& r = run_;
        c.eject();
        ASSERT_TRUE(r.disk->waitFor(texts::kEjected, 30s)) << r.seen();
        EXPECT_TRUE(eventually([&] { return !phoneFolder(); }));
        EXPECT_EQ(isMounted(mnt()), c.mountStays);
        // Wi-Fi still answers: the next look at it (a probe after the least time between two
        // Wi-Fi opens) must leave the disk closed. Without the mount nothing looks at it.
        if (c.mountStays) {
            const uint64_t wifiAfter = simBytes("wifibytes");
            EXPECT_TRUE(eventually([&] { return simBytes("wifibytes") > wifiAfter; }, 30s))
                << "Wi-Fi was never looked at again";
        }
        // A reopen follows its probe within milliseconds; a loose bound for one that did.
        EXPECT_FALSE(eventually([&] { return phoneFolder(); }, 3s)) << "opened again";
        EXPECT_EQ(isMounted(mnt()), c.mountStays);
        EXPECT_EQ(lastStatus(r.log()), texts::kEjected) << tail(r.log());
        EXPECT_EQ(occurrences(r.log(), "wireless: opened without the cable"), 1u) << tail(r.log());
        EXPECT_FALSE(r.logged(notice(texts::kWifiLostTitle, ""))) << "an eject is no loss";

        if (c.plug) {
            admin("plug");
            ASSERT_TRUE(r.disk->waitFor(texts::open(), 60s)) << r.seen();
        } else {
            r.disk->say("retry");
            ASSERT_TRUE(r.disk->waitFor(texts::kOverWifiNoCable, 60s)) << r.seen();
        }
        EXPECT_TRUE(isMounted(mnt()));
        EXPECT_TRUE(eventually([&] { return fs::exists(files() + "/hello.txt"); }, 30s));
        quit();
        sim_->admin("unplug");
    }
}

// Wi-Fi lost under a disk open over Wi-Fi alone while a file is being saved to it: the
// paused status, then the disk closes with the Wi-Fi notice naming the file, the save ends
// (nothing hangs) and the file is kept; once the phone is plugged in it arrives whole.
TEST_F(WifiOnly, WifiLostClosesTheDiskAndKeepsTheFileBeingSaved) {
    ASSERT_NO_FATAL_FAILURE(openOverWifi());
    OpenRun& r = run_;
    admin(kSlowWifi);
    const std::string bytes = content(42, kLarge);
    const uint64_t wifiStart = simBytes("wifibytes");
    auto writing = writeInBackground(files() + "/cut.bin", bytes);
    midTransfer(writing, wifiStart, "wifi off");

    ASSERT_TRUE(r.disk->waitFor(texts::kWifiPaused, 60s)) << r.seen();
    ASSERT_TRUE(r.disk->waitFor(texts::kPlugIn, 150s)) << r.seen();
    EXPECT_FALSE(phoneFolder());
    EXPECT_TRUE(isMounted(mnt()));
    ASSERT_EQ(writing.wait_for(60s), std::future_status::ready) << "the save hangs";
    const int err = writing.get();
    if (err == 0) {
        auto got = readWhole(onPhone("cut.bin"));
        EXPECT_TRUE(got && *got == bytes) << "a save reported done that the phone lacks";
    }
    // The notice tells the disk closed and that the file waits on this computer.
    const std::string lost = notice(texts::kWifiLostTitle, std::string(texts::kWifiLostBody) +
                                                               texts::unsentSentence({"/cut.bin"}));
    EXPECT_TRUE(eventually([&] { return r.logged(lost); }, 10s)) << tail(r.log());
    EXPECT_EQ(::kill(r.disk->pid(), 0), 0) << "the run ended";

    // The phone is plugged in (Wi-Fi still off): the disk opens on the cable and the file the
    // notice promised to send again reaches the phone whole.
    admin("link off");
    admin("plug");
    ASSERT_TRUE(r.disk->waitFor(texts::open(), 60s)) << r.seen();
    EXPECT_TRUE(eventually(
        [&] {
            auto got = readWhole(onPhone("cut.bin"));
            return got && *got == bytes;
        },
        60s))
        << "the kept file never reached the phone; kept: "
        << ::testing::PrintToString(r.disk->keptCopies()) << tail(r.log());
    EXPECT_TRUE(eventually([&] { return r.disk->keptCopies().empty(); }, 30s))
        << ::testing::PrintToString(r.disk->keptCopies());
    quit();
}

// The cable plugged into a disk open over Wi-Fi alone while a file is read or saved: the
// disk moves to the cable (its status, one notice), the phone's folder stays (the file stays
// open throughout) and the file is whole.
TEST_F(WifiOnly, PluggingTheCableMovesTheDiskWithAFileOnItsWay) {
    const std::string bytes = content(43, kLarge);
    spit(onPhone("big-read.bin"), bytes);
    struct Case {
        std::string name;
        std::string file;
        bool write;
    };
    const std::vector<Case> cases = {{"a read", "big-read.bin", false},
                                     {"a save", "big-write.bin", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim_->admin("unplug");
        ASSERT_NO_FATAL_FAILURE(openOverWifi());
        OpenRun& r = run_;
        admin(kSlowWifi);
        const uint64_t wifiStart = simBytes("wifibytes");
        const std::string path = files() + "/" + c.file;
        auto transfer =
            c.write ? std::async(std::launch::async,
                                 [&, w = writeInBackground(path, bytes)]() mutable {
                                     int err = w.get();
                                     return err == 0 ? std::optional<std::string>(bytes)
                                                     : std::nullopt;
                                 })
                    : std::async(std::launch::async, [path] { return readWhole(path); });
        midTransfer(transfer, wifiStart, "plug");

        ASSERT_TRUE(r.disk->waitFor(texts::open(), 60s)) << r.seen();
        EXPECT_TRUE(fs::exists(path));
        ASSERT_EQ(transfer.wait_for(120s), std::future_status::ready) << "the transfer hangs";
        auto got = transfer.get();
        ASSERT_TRUE(got) << "the transfer failed" << tail(r.log());
        EXPECT_TRUE(*got == bytes) << "differs (" << got->size() << " bytes)";
        if (c.write) {
            auto onThePhone = readWhole(onPhone(c.file));
            EXPECT_TRUE(onThePhone && *onThePhone == bytes) << "the phone's copy differs";
        }
        EXPECT_TRUE(eventually(
            [&] { return r.logged(notice(texts::kBackTitle, texts::kBackBody)); }, 10s))
            << tail(r.log());
        EXPECT_EQ(occurrences(r.log(), notice(texts::kBackTitle, texts::kBackBody)), 1u);
        // No loss was told, and neither the mount nor the phone's folder was made again.
        EXPECT_FALSE(r.logged(notice(texts::kWifiLostTitle, "")));
        EXPECT_EQ(occurrences(r.log(), "mount: " + mnt() + "\n"), 1u) << tail(r.log());
        EXPECT_EQ(occurrences(r.log(), "attach: "), 1u) << tail(r.log());
        admin("link off");
        quit();
    }
}
