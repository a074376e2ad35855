// The controller from end to end: a Helper on its own thread against the simulated iPhone in
// this process, our disk mounted for real (FUSE, root only) with the phone's folder in it
// named by the phone (the simulator's lockdownd says "Simulated iPhone"), the keychain of a
// private GNOME Keyring
// and a stand-in notification daemon (tests/scripts/with-keyring). The Bare cases run in a
// session bus without either (a separate registration of this binary).

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <tuple>

#include "Phone.h"
#include "afc/MobileDevice.h"
#include "base/Fd.h"
#include "controller/Helper.h"
#include "controller/Mount.h"
#include "controller/Saved.h"
#include "controller/Settings.h"
#include "controller/Texts.h"
#include "leak_watch.h"
#include "notifications.h"
#include "platform/DesktopWords.h"
#include "route/Transfers.h"
#include "support.h"
#include "timings.h"

namespace fs = std::filesystem;
using namespace vantry;
using namespace vantry::testing;
namespace texts = vantry::texts;

namespace {

// TMPDIR of our own first, so the relay's spill files are counted exactly.
const std::string& gTmp = privateTmpdir();
const TempDir& gHome = testHome();

constexpr const char* kSerial = "00008110-00C7E2E0000B0A12";
constexpr const char* kPassword = "ctl-E2E-Secret-5Hq";

using Notice = std::pair<std::string, std::string>;

Notice notice(std::string_view title, std::string_view body) {
    return {std::string(title), std::string(body)};
}

// One phone for the run: libimobiledevice reads the usbmuxd address once. Every test turns
// its knobs back first.
struct Sim {
    TempDir dir{"ctle2e"};
    std::unique_ptr<sim::Phone> phone;
    Sim() {
        fs::create_directories(docs() / "Sub");
        spit(docs() / "a.txt", "hello from the phone");
        spit(docs() / "Sub" / "inner.txt", "inside Sub");
        sim::PhoneOptions o;
        o.usbmuxd = dir / "usbmuxd";
        o.folder = dir / "box";
        o.serial = kSerial;
        o.password = kPassword;
        phone = std::make_unique<sim::Phone>(o);
        ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + o.usbmuxd).c_str(), 1);
    }
    fs::path docs() const { return dir.path() / "box" / "Documents"; }
    void operator()(const std::string& line) {
        auto command = sim::parseCommand(line);
        ASSERT_TRUE(std::holds_alternative<sim::Command>(command)) << line;
        ASSERT_EQ(phone->run(std::get<sim::Command>(command)), "ok") << line;
    }
};

Sim& phone() {
    static Sim sim;
    return sim;
}

// How far a save to the phone has come: the most bytes any of the phone's hidden upload files
// holds.
uintmax_t uploadedSoFar(const fs::path& docs) {
    uintmax_t most = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(docs, ec))
        if (entry.path().filename().string().starts_with(".quillbox-")) {
            std::error_code gone;  // finished and renamed meanwhile
            const uintmax_t size = entry.file_size(gone);
            if (!gone) most = std::max(most, size);
        }
    return most;
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// A helper that counts its cycles, so a test can wait for the controller to look again.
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

// A Helper on its own thread with every status it publishes recorded.
class Controller {
  public:
    explicit Controller(HelperOptions options) : helper(nullptr, std::move(options)) {
        helper.setOnStatus([this](const Helper::Snapshot& s) {
            std::lock_guard hold(lock_);
            statuses_.push_back(s.status);
        });
        helper.run();
    }
    ~Controller() { helper.quit(10s); }

    bool reaches(std::string_view status, Seconds limit = 30s) {
        return eventually([&] { return helper.snapshot().status == status; }, limit);
    }
    // Waits for n more cycles of the controller (the first may be one under way): a test that
    // nothing happens waits for cycles in which it would have, not for time. An open disk
    // rests 2 s between two, a connecting one 0.7 s.
    bool moreCycles(int n = 3) {
        const int from = helper.cycles;
        return eventually([&] { return helper.cycles >= from + n; }, 30s);
    }
    size_t seen(std::string_view status) {
        std::lock_guard hold(lock_);
        return static_cast<size_t>(std::count(statuses_.begin(), statuses_.end(), status));
    }
    std::string history() {
        std::lock_guard hold(lock_);
        std::string all;
        for (const auto& s : statuses_) all += s + "\n";
        return all;
    }

    CountedHelper helper;

  private:
    std::mutex lock_;
    std::vector<std::string> statuses_;
};

// What the user's keychain holds for serial, read the way any Secret Service client does.
std::optional<std::string> keychainItem(const std::string& serial) {
    SecretSchema schema{};
    schema.name = "test.Password";
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GError* err = nullptr;
    gchar* found = secret_password_lookup_sync(&schema, nullptr, &err, "service", "Vantry",
                                               "account", serial.c_str(), nullptr);
    if (err) {
        ADD_FAILURE() << err->message;
        g_error_free(err);
    }
    if (!found) return std::nullopt;
    std::string password = found;
    secret_password_free(found);
    return password;
}

// Everything each case shares: the phone back to a plugged-in, open app with its disk on, no
// saved password, no settings, an empty transfer ledger, a mount folder with spaces in its
// path, and nothing mounted or left running there at the end.
class ControllerBase : public ::testing::Test {
  protected:
    fs::path mountDir = gHome.path() / "Vantry Disks" / "Simulated iPhone";
    std::unique_ptr<Controller> ctl;
    std::optional<ProcessSnapshot> before;  // this process before the first controller

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "FUSE mounts need root here";
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
        ASSERT_EQ(::chmod("/dev/fuse", 0666), 0);
        auto& sim = phone();
        for (const char* line :
             {"plug", "app open", "disk on", "wifi on", "pairing allow", "trust on", "afc on",
              "lock off", "vend allow", "readonly off", "full off", "busy 0", "cut 0", "rate 0"})
            sim(line);
        // Files earlier cases wrote on the phone.
        for (const auto& e : fs::directory_iterator(sim.docs()))
            if (e.path().filename() != "a.txt" && e.path().filename() != "Sub")
                fs::remove_all(e.path());
        Saved::forget(kSerial);
        Settings::shared().remove(kLastWireless);
        Settings::shared().remove(kSlowCableTold);
        Transfers::shared().takeCut();
    }
    void TearDown() override {
        ctl.reset();
        // Quit leaves no thread, descriptor or spill file behind (a failed case may have left
        // the phone anywhere: its failure says enough).
        if (before && !HasFailure()) {
            // The phone's own server pools handles on its folder as the copies in flight ask.
            EXPECT_EQ(leftOver(*before, 30s, (phone().dir.path() / "box").string()), "")
                << "before: " << before->summary()
                << "\nnow: " << ProcessSnapshot::take(0, gTmp).summary();
        }
        // The disk's own threads are among those leftOver counts.
        if (isMounted(mountDir.string())) {
            ADD_FAILURE() << "still mounted after quit";
            run({"/usr/bin/fusermount3", "-uz", mountDir.string()});
        }
    }

    HelperOptions options(HelperTiming timing = shortTimingOnSim()) {
        HelperOptions o;
        o.timing = timing;
        o.mountDir = mountDir.string();
        return o;
    }
    // What this process holds before the first controller, taken with the phone plugged in.
    void takeBaseline() {
        if (before) return;
        // The phone watcher is made once for the process and lives with it: its connection
        // to usbmuxd (and the phone's side of it) is up before counting.
        Devices::start();
        eventually([] { return Devices::device(kSerial) != nullptr; }, 20s);
        // So is the file manager's name, and the watch on the desktop's folders GIO keeps
        // from that look-up on.
        words::fileManager();
        before = ProcessSnapshot::take(0, gTmp);
    }
    Controller& start(HelperOptions o) {
        takeBaseline();
        ctl = std::make_unique<Controller>(std::move(o));
        return *ctl;
    }
    Controller& start() { return start(options()); }
    // Opened with the password already saved, as on every start after the first.
    Controller& startOpen() {
        Saved::set(kSerial, kPassword);
        auto& c = start();
        EXPECT_TRUE(c.reaches(texts::open())) << c.history();
        EXPECT_TRUE(attached());
        return c;
    }
    // The disk on the mount folder, there for the controller's life.
    bool mounted() { return isMounted(mountDir.string()); }
    // The phone's app folder on the disk, there while the phone's disk is open.
    fs::path files() const { return mountDir / "Simulated iPhone" / "Files"; }
    bool attached() { return mounted() && fs::exists(files()); }
    fs::path onMount(const std::string& name) const { return files() / name; }
    // What the top of the disk holds.
    std::vector<std::string> atTop() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(mountDir, ec))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The phone's files as seen through the mount.
    bool listsPhoneFiles(Seconds limit = 10s) {
        // A read begun on a folder being replaced fails (EIO): look again.
        return eventually(
            [&] {
                try {
                    return slurp(onMount("a.txt")) == "hello from the phone";
                } catch (const std::exception&) {
                    return false;
                }
            },
            limit);
    }
};

class ControllerE2E : public ControllerBase {
  protected:
    size_t shownBefore = 0;

    void SetUp() override {
        if (!std::getenv("VANTRY_WITH_KEYRING"))
            GTEST_SKIP() << "run under tests/scripts/with-keyring";
        ControllerBase::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        shownBefore = recorder().shown().size();
    }

    static NotificationService& recorder() {
        // The session bus connection is shared and outlives any one recorder: one for the run.
        static NotificationService service;
        return service;
    }
    std::vector<Notice> shown() {
        auto all = recorder().shown();
        return {all.begin() + static_cast<long>(std::min(shownBefore, all.size())), all.end()};
    }
    size_t timesShown(const Notice& n) {
        auto all = shown();
        return static_cast<size_t>(std::count(all.begin(), all.end(), n));
    }
    bool showsOnce(const Notice& n, Seconds limit = 30s) {
        return eventually([&] { return timesShown(n) >= 1; }, limit) && timesShown(n) == 1;
    }
    std::string shownText() {
        std::string all;
        for (const auto& [title, body] : shown()) all += title + " | " + body + "\n";
        return all;
    }
};

// First plug: pairing, keychain, mount; a second start needs no pairing.
TEST_F(ControllerE2E, FirstPlugPairsSavesThePasswordAndOpens) {
    ASSERT_TRUE(eventually([] { return !Saved::password(kSerial); }));
    LogWatch watch;
    {
        auto& c = start();
        ASSERT_TRUE(c.reaches(texts::open())) << c.history();
        EXPECT_EQ(c.seen(texts::kTapAllow), 1u) << c.history();
        EXPECT_EQ(c.seen(texts::opening()), 1u) << c.history();
        EXPECT_EQ(Saved::password(kSerial), kPassword);
        EXPECT_EQ(keychainItem(kSerial), kPassword);
        auto s = c.helper.snapshot();
        EXPECT_EQ(s.stage, Stage::ready);
        EXPECT_FALSE(s.problem);
        EXPECT_EQ(s.mountPath, files().string());
        EXPECT_TRUE(attached());
        EXPECT_TRUE(listsPhoneFiles(10s));
        EXPECT_EQ(slurp(onMount("Sub/inner.txt")), "inside Sub");
        EXPECT_TRUE(watch.has("status: " + texts::open() + "\n")) << watch.text();
        ctl.reset();
    }
    EXPECT_FALSE(mounted());
    EXPECT_TRUE(watch.has("quit: disk closed\n")) << watch.text();

    phone()("pairing deny");
    auto& again = start();
    ASSERT_TRUE(again.reaches(texts::open())) << again.history();
    EXPECT_EQ(again.seen(texts::kTapAllow), 0u) << again.history();
    EXPECT_TRUE(listsPhoneFiles());
    EXPECT_EQ(shown(), std::vector<Notice>{}) << shownText();
}

// A refused pairing is held until Try Again, without asking the phone again.
TEST_F(ControllerE2E, RefusedPairingHoldsUntilTryAgain) {
    phone()("pairing deny");
    auto& c = start();
    ASSERT_TRUE(c.reaches(texts::kNotAllowed)) << c.history();
    auto s = c.helper.snapshot();
    EXPECT_EQ(s.stage, Stage::allow);
    EXPECT_TRUE(s.problem);

    // Several cycles later: still held, and PAIR was sent once (each PAIR publishes Tap Allow
    // first).
    phone()("pairing allow");
    ASSERT_TRUE(c.moreCycles()) << c.history();
    EXPECT_EQ(c.helper.snapshot().status, texts::kNotAllowed);
    EXPECT_EQ(c.seen(texts::kTapAllow), 1u) << c.history();
    EXPECT_TRUE(mounted());
    EXPECT_EQ(atTop(), std::vector<std::string>{});
    EXPECT_EQ(Saved::password(kSerial), std::nullopt);

    c.helper.requestRetry();
    ASSERT_TRUE(c.reaches(texts::open())) << c.history();
    EXPECT_EQ(c.seen(texts::kTapAllow), 2u) << c.history();
    EXPECT_EQ(Saved::password(kSerial), kPassword);
    EXPECT_TRUE(listsPhoneFiles());
}

// Cable pulled: Wi-Fi carries the open disk; Wi-Fi gone too: the disk closes and comes back
// with the cable; what a closed disk cut off is named, and an empty leftover removed.
TEST_F(ControllerE2E, CableLossGoesOverWifiThenClosesAndReturns) {
    auto& sim = phone();
    auto& c = startOpen();
    ASSERT_TRUE(listsPhoneFiles());

    sim("unplug");
    ASSERT_TRUE(c.reaches(texts::kOverWifiUnplugged)) << c.history();
    EXPECT_TRUE(c.helper.snapshot().onWifi);
    EXPECT_TRUE(attached());
    EXPECT_EQ(slurp(onMount("a.txt")), "hello from the phone");
    spit(onMount("over wifi.txt"), "written over Wi-Fi");
    EXPECT_TRUE(eventually(
        [&] { return slurp(sim.docs() / "over wifi.txt") == "written over Wi-Fi"; }, 30s));
    ASSERT_TRUE(c.moreCycles(2)) << c.history();  // more cycles on Wi-Fi: still one notice
    EXPECT_EQ(timesShown(notice(texts::kTakeoverTitle, texts::kTakeoverBody)), 1u) << shownText();

    LogWatch watch;
    sim("wifi off");
    ASSERT_TRUE(c.reaches(texts::kWifiPaused)) << c.history();
    EXPECT_TRUE(c.helper.snapshot().problem);
    EXPECT_TRUE(attached());
    const std::string closedBody =
        std::string(texts::kClosedWifiLost) + std::string(texts::kUnpluggedTail);
    ASSERT_TRUE(showsOnce(notice(texts::kUnpluggedTitle, closedBody))) << shownText();
    ASSERT_TRUE(c.reaches(texts::kPlugIn)) << c.history();
    EXPECT_FALSE(attached());
    EXPECT_TRUE(mounted());
    EXPECT_EQ(c.helper.snapshot().mountPath, std::nullopt);

    sim("wifi on");
    sim("plug");
    ASSERT_TRUE(c.reaches(texts::open())) << c.history();
    EXPECT_TRUE(showsOnce(notice(texts::returnedTitle(), texts::kReturnedBody))) << shownText();
    EXPECT_EQ(recorder().senders(), std::vector<std::string>{"Vantry"});
    EXPECT_FALSE(c.helper.snapshot().onWifi);
    EXPECT_TRUE(listsPhoneFiles());

    // A file created empty whose content never came: named when the disk goes; on return the
    // empty leftover is removed and the user told to copy it again.
    shownBefore = recorder().shown().size();
    spit(onMount("left over.bin"), "");
    ASSERT_TRUE(eventually([&] { return fs::exists(sim.docs() / "left over.bin"); }, 30s));
    sim("wifi off");
    sim("unplug");
    const std::string cutBody = std::string(texts::kClosedWifiSilent) +
                                std::string(texts::kUnpluggedTail) + " The copy stopped at " +
                                names({"left over.bin"}) +
                                ": that file and any files after it aren't on the iPhone.";
    ASSERT_TRUE(showsOnce(notice(texts::kUnpluggedTitle, cutBody))) << shownText();
    ASSERT_TRUE(c.reaches(texts::kPlugIn)) << c.history();
    sim("plug");
    ASSERT_TRUE(c.reaches(texts::open())) << c.history();
    const std::string againBody = std::string(texts::kReturnedBody) + " Copy again from " +
                                  names({"left over.bin"}) + " on: that copy didn't finish.";
    EXPECT_TRUE(showsOnce(notice(texts::returnedTitle(), againBody))) << shownText();
    EXPECT_TRUE(watch.has("cleanup: left over.bin size 0\n")) << watch.text();
    EXPECT_TRUE(eventually([&] { return !fs::exists(sim.docs() / "left over.bin"); }));
}

// The disk is mounted for the program's life: before any phone its top is empty and read-only;
// the open phone has a folder there with its app folder "Files" in it; with the phone gone (no
// cable, no Wi-Fi) the folder leaves the top, the disk stays, and a save at the top fails, so
// nothing meant for the phone lands on this computer. The phone back: its folder, and in it
// what was saved before.
TEST_F(ControllerE2E, DiskStaysMountedAndThePhonesFolderComesAndGoes) {
    auto& sim = phone();
    takeBaseline();
    sim("unplug");
    sim("wifi off");
    Saved::set(kSerial, kPassword);
    auto& c = start();
    ASSERT_TRUE(eventually([&] { return mounted(); })) << c.history();
    ASSERT_TRUE(c.reaches(texts::kPlugIn)) << c.history();
    EXPECT_EQ(atTop(), std::vector<std::string>{});
    const std::string line = slurp("/proc/self/mountinfo");
    EXPECT_NE(line.find(" - fuse.vantry Vantry "), std::string::npos) << line;
    // Saves at the top fail: a file, a folder, a file in a phone's folder that is not there.
    auto saveFails = [&](const fs::path& path) {
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        const bool refused = !fd && ::mkdir(path.c_str(), 0755) != 0;
        EXPECT_TRUE(refused) << path;
        EXPECT_EQ(atTop(), std::vector<std::string>{});
    };
    saveFails(mountDir / "stray.txt");

    sim("plug");
    ASSERT_TRUE(c.reaches(texts::open())) << c.history();
    EXPECT_EQ(atTop(), std::vector<std::string>{"Simulated iPhone"});
    EXPECT_TRUE(fs::is_directory(files()));
    EXPECT_EQ(c.helper.snapshot().mountPath, files().string());
    EXPECT_TRUE(listsPhoneFiles());
    spit(onMount("saved before.txt"), "kept on the phone");
    ASSERT_TRUE(eventually(
        [&] { return slurp(sim.docs() / "saved before.txt") == "kept on the phone"; }, 30s));

    sim("unplug");
    ASSERT_TRUE(c.reaches(texts::kPlugIn)) << c.history();
    EXPECT_TRUE(mounted());
    EXPECT_EQ(atTop(), std::vector<std::string>{});
    EXPECT_FALSE(c.helper.snapshot().mountPath);
    saveFails(mountDir / "stray.txt");
    saveFails(files() / "stray.txt");

    sim("plug");
    ASSERT_TRUE(c.reaches(texts::open())) << c.history();
    EXPECT_EQ(slurp(onMount("saved before.txt")), "kept on the phone");
    ctl.reset();
    EXPECT_FALSE(mounted());
    // Nothing was left in the folder under the mount.
    EXPECT_EQ(atTop(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(sim.docs() / "stray.txt"));
}

// The disk unmounted from outside (the file manager's eject, fusermount3 -u) is Eject of the
// phone: held, not mounted again by itself, until Try Again mounts it and opens the phone.
TEST_F(ControllerE2E, UnmountFromOutsideIsEjectUntilTryAgain) {
    auto& c = startOpen();
    LogWatch watch;
    ASSERT_EQ(run({"/usr/bin/fusermount3", "-u", mountDir.string()}).first, 0);
    ASSERT_TRUE(c.reaches(texts::kEjected)) << c.history();
    EXPECT_TRUE(watch.has("disk: unmounted from outside\n")) << watch.text();
    auto s = c.helper.snapshot();
    EXPECT_TRUE(s.problem);
    EXPECT_TRUE(s.mountHeld);
    EXPECT_EQ(s.ejectedSerial, kSerial);
    EXPECT_FALSE(s.mountPath);
    ASSERT_TRUE(c.moreCycles());
    EXPECT_FALSE(mounted());
    EXPECT_EQ(c.helper.snapshot().status, texts::kEjected);
    EXPECT_EQ(watch.count("mount: " + mountDir.string() + "\n"), 0u) << watch.text();

    c.helper.requestRetry();
    ASSERT_TRUE(c.reaches(texts::open())) << c.history();
    EXPECT_TRUE(listsPhoneFiles());
    EXPECT_FALSE(c.helper.snapshot().mountHeld);
    EXPECT_EQ(c.helper.snapshot().ejectedSerial, std::nullopt);
}

// The cable pulled in the middle of a save to the disk, with no Wi-Fi to carry on: the
// notice names the file as kept here, the return asks for nothing, and the file arrives.
TEST_F(ControllerE2E, UnpluggedMidSaveNamesTheKeptFile) {
    auto& sim = phone();
    sim("wifi off");
    auto o = options();
    o.timing.cutPause = 3s;
    Saved::set(kSerial, kPassword);
    auto& c = start(o);
    ASSERT_TRUE(c.reaches(texts::open())) << c.history();
    sim("rate 200000");
    // The close sends the file and waits for the phone, so a program of its own writes it.
    auto writer = std::async(std::launch::async,
                             [&] { spit(onMount("big.bin"), std::string(4 << 20, 'b')); });
    ASSERT_TRUE(eventually([] { return Transfers::shared().busy(1s); }, 30s));
    // Part of the file is on the phone, most of it still to come.
    ASSERT_TRUE(eventually([&] { return uploadedSoFar(sim.docs()) >= (256u << 10); }, 30s))
        << "the save never reached the phone";
    sim("unplug");
    // The disk keeps the save and sends it again itself: no copy for the user to restart.
    const std::string cutBody = std::string(texts::kClosedNoWifi) +
                                std::string(texts::kUnpluggedTail) +
                                texts::unsentSentence({"/big.bin"});
    EXPECT_TRUE(showsOnce(notice(texts::kUnpluggedTitle, cutBody))) << shownText();
    ASSERT_TRUE(c.reaches(texts::kPlugIn)) << c.history();
    writer.get();
    // The phone's folder that held the cut upload is gone, not left behind retrying it.
    EXPECT_FALSE(attached());
    EXPECT_FALSE(c.helper.snapshot().mountPath);
    sim("rate 0");
    LogWatch watch;
    sim("plug");
    ASSERT_TRUE(c.reaches(texts::open())) << c.history();
    EXPECT_TRUE(showsOnce(notice(texts::returnedTitle(), std::string(texts::kReturnedBody))))
        << shownText();
    EXPECT_FALSE(watch.has("cleanup: big.bin")) << watch.text();
    // The disk kept what the program wrote and sends it whole once the phone is back; the
    // cleanup of the cut upload does not take it away again.
    const std::string whole(4 << 20, 'b');
    EXPECT_TRUE(eventually([&] { return slurp(sim.docs() / "big.bin") == whole; }, 60s));
    EXPECT_TRUE(eventually([&] { return c.helper.snapshot().outgoing.files == 0; }, 60s));
    EXPECT_EQ(slurp(sim.docs() / "big.bin"), whole);
}

// The app closed: the Mac serves the app's folder itself over Apple's file sharing, on the
// same mount, until the app is back.
TEST_F(ControllerE2E, ClosedAppLeavesTheDiskOpenThroughFileSharing) {
    auto& sim = phone();
    auto& c = startOpen();
    LogWatch watch;
    sim("app close");
    ASSERT_TRUE(c.reaches(texts::openClosedDisk())) << c.history();
    EXPECT_TRUE(attached());
    EXPECT_EQ(slurp(onMount("a.txt")), "hello from the phone");
    EXPECT_EQ(slurp(onMount("Sub/inner.txt")), "inside Sub");
    std::error_code ec;
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(files(), ec)) top.push_back(e.path().filename());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"Sub", "a.txt"}));

    sim("app open");
    ASSERT_TRUE(c.reaches(texts::open())) << c.history();
    EXPECT_TRUE(watch.has("closed disk: off\n")) << watch.text();
    EXPECT_TRUE(listsPhoneFiles());
    EXPECT_EQ(shown(), std::vector<Notice>{}) << shownText();
}

// Disk switched off in the app, then Eject and Try Again.
TEST_F(ControllerE2E, DiskOffAndEject) {
    auto& sim = phone();
    auto& c = startOpen();
    sim("disk off");
    ASSERT_TRUE(c.reaches(texts::kDiskOff)) << c.history();
    EXPECT_TRUE(c.helper.snapshot().problem);
    EXPECT_FALSE(attached());
    EXPECT_TRUE(showsOnce(notice(texts::kDiskOffTitle, texts::kDiskOffBody))) << shownText();

    sim("disk on");
    ASSERT_TRUE(c.reaches(texts::open())) << c.history();
    EXPECT_TRUE(listsPhoneFiles());

    c.helper.requestEject();
    ASSERT_TRUE(c.reaches(texts::kEjected)) << c.history();
    EXPECT_FALSE(attached());
    EXPECT_TRUE(mounted());
    EXPECT_EQ(c.helper.snapshot().ejectedSerial, kSerial);
    EXPECT_FALSE(c.helper.snapshot().mountHeld);
    ASSERT_TRUE(c.moreCycles(2)) << c.history();
    EXPECT_EQ(c.helper.snapshot().status, texts::kEjected);
    EXPECT_FALSE(attached());
    c.helper.requestRetry();
    ASSERT_TRUE(c.reaches(texts::open())) << c.history();
    EXPECT_TRUE(listsPhoneFiles());
}

// Forget deletes the keychain item and holds; Try Again pairs anew.
TEST_F(ControllerE2E, ForgetDropsThePasswordAndPairsAgainOnTryAgain) {
    auto& c = startOpen();
    ASSERT_EQ(keychainItem(kSerial), kPassword);
    c.helper.requestForget();
    ASSERT_TRUE(c.reaches(texts::kForgot)) << c.history();
    auto s = c.helper.snapshot();
    EXPECT_EQ(s.stage, Stage::allow);
    EXPECT_TRUE(s.problem);
    EXPECT_FALSE(attached());
    EXPECT_EQ(Saved::password(kSerial), std::nullopt);
    EXPECT_EQ(keychainItem(kSerial), std::nullopt);
    ASSERT_TRUE(c.moreCycles()) << c.history();
    EXPECT_EQ(c.helper.snapshot().status, texts::kForgot);
    EXPECT_EQ(c.seen(texts::kTapAllow), 0u);

    c.helper.requestRetry();
    ASSERT_TRUE(c.reaches(texts::open())) << c.history();
    EXPECT_EQ(c.seen(texts::kTapAllow), 1u) << c.history();
    EXPECT_EQ(keychainItem(kSerial), kPassword);
}

// A folder made the disk's top: the remounted disk shows what is in it.
TEST_F(ControllerE2E, MakeRootRemountsOnTheChosenFolder) {
    auto& c = startOpen();
    ASSERT_TRUE(listsPhoneFiles());
    auto make = [&](std::vector<std::string> folders) {
        return std::async(std::launch::async, [&c, folders] { return c.helper.makeRoot(folders); })
            .get();
    };
    EXPECT_EQ(make({"Sub"}), std::nullopt);
    // A read begun on the folder being replaced fails (EIO) rather than give old bytes.
    EXPECT_TRUE(eventually(
        [&] {
            try {
                return slurp(onMount("inner.txt")) == "inside Sub";
            } catch (const std::exception&) {
                return false;
            }
        },
        30s));
    EXPECT_FALSE(fs::exists(onMount("a.txt")));
    EXPECT_TRUE(c.reaches(texts::open()));

    EXPECT_EQ(make({}), std::nullopt);
    EXPECT_TRUE(listsPhoneFiles(30s));
}

// The app stops answering and no file sharing stands in: paused, then closed.
TEST_F(ControllerE2E, SilentAppPausesThenClosesTheDisk) {
    auto& sim = phone();
    auto& c = startOpen();
    LogWatch watch;
    sim("afc off");
    sim("app close");
    ASSERT_TRUE(c.reaches(texts::kPaused)) << c.history();
    EXPECT_TRUE(c.helper.snapshot().problem);
    EXPECT_TRUE(watch.has("closed disk: Apple's file sharing didn't open Vantry's folder\n"))
        << watch.text();
    ASSERT_TRUE(eventually([&] { return !c.helper.snapshot().mountPath; }, 20s));
    EXPECT_FALSE(attached());
    EXPECT_EQ(c.helper.snapshot().status, texts::kPaused);
    // Nothing was copying: closed without a notice.
    EXPECT_EQ(shown(), std::vector<Notice>{}) << shownText();

    sim("app open");
    ASSERT_TRUE(c.reaches(texts::open())) << c.history();
    EXPECT_TRUE(listsPhoneFiles());
}

// A mount left on the folder by a run that was killed (a FUSE mount whose server has gone:
// every access fails) is replaced by the disk.
TEST_F(ControllerE2E, StaleMountIsReplaced) {
    fs::create_directories(mountDir);
    {
        Fd fuse(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fuse) << std::strerror(errno);
        const std::string options =
            "fd=" + std::to_string(fuse.get()) + ",rootmode=40000,user_id=0,group_id=0";
        ASSERT_EQ(::mount("Vantry", mountDir.c_str(), "fuse.vantry", MS_NOSUID | MS_NODEV,
                          options.c_str()),
                  0)
            << std::strerror(errno);
    }
    ASSERT_TRUE(mounted());
    ASSERT_FALSE(readable(mountDir.string(), 2s));

    LogWatch watch;
    startOpen();
    EXPECT_TRUE(watch.has("unmount force " + mountDir.string() + ": 0\n")) << watch.text();
    EXPECT_TRUE(listsPhoneFiles());
}

// A USB 2 link: told once per phone, ever.
TEST_F(ControllerE2E, SlowCableIsToldOncePerPhone) {
    TempDir sysfs("sysfs");
    for (auto [name, serial, speed] : {std::tuple{"usb1", "0000:00:14.0\n", "480\n"},
                                       std::tuple{"1-1", "0000811000C7E2E0000B0A12\n", "480\n"}}) {
        fs::create_directories(sysfs.path() / name);
        spit(sysfs.path() / name / "serial", serial);
        spit(sysfs.path() / name / "speed", speed);
    }
    Saved::set(kSerial, kPassword);
    auto o = options();
    o.sysfsRoot = sysfs.str();
    LogWatch watch;
    {
        auto& c = start(o);
        ASSERT_TRUE(c.reaches(texts::open())) << c.history();
        EXPECT_TRUE(c.helper.snapshot().slowCable);
        EXPECT_TRUE(showsOnce(notice(texts::kSlowTitle, texts::kSlowBody))) << shownText();
        ASSERT_TRUE(c.moreCycles(2)) << c.history();
        EXPECT_EQ(timesShown(notice(texts::kSlowTitle, texts::kSlowBody)), 1u) << shownText();
        EXPECT_EQ(Settings::shared().texts(kSlowCableTold), std::vector<std::string>{kSerial});
        EXPECT_TRUE(watch.has("cable link is USB 2\n")) << watch.text();
        ctl.reset();
    }
    auto& again = start(o);
    ASSERT_TRUE(again.reaches(texts::open())) << again.history();
    EXPECT_TRUE(again.helper.snapshot().slowCable);
    ASSERT_TRUE(again.moreCycles(2)) << again.history();
    EXPECT_EQ(timesShown(notice(texts::kSlowTitle, texts::kSlowBody)), 1u) << shownText();
}

// Neither a notification daemon nor a Secret Service on the session bus.
class Bare : public ControllerBase {
  protected:
    LogWatch whole;  // from before SetUp, whose keychain call may be the first

    void SetUp() override {
        if (std::getenv("VANTRY_WITH_KEYRING")) GTEST_SKIP() << "needs a bus without a keyring";
        ControllerBase::SetUp();
    }
};

TEST_F(Bare, NotificationsAreLoggedAndThePasswordStaysInMemory) {
    auto& sim = phone();
    LogWatch watch;
    {
        auto& c = start();
        ASSERT_TRUE(c.reaches(texts::open())) << c.history();
        EXPECT_EQ(c.seen(texts::kTapAllow), 1u) << c.history();
        EXPECT_TRUE(listsPhoneFiles());

        auto begun = Clock::now();
        sim("disk off");
        ASSERT_TRUE(c.reaches(texts::kDiskOff)) << c.history();
        EXPECT_TRUE(eventually([&] {
            return watch.has("notification: " + std::string(texts::kDiskOffTitle) + " | " +
                             std::string(texts::kDiskOffBody) + "\n");
        })) << watch.text();
        EXPECT_LT(secondsSince(begun), 20.0);
        sim("disk on");
        ASSERT_TRUE(c.reaches(texts::open())) << c.history();
        EXPECT_EQ(c.seen(texts::kTapAllow), 1u) << c.history();
        ctl.reset();
    }
    // A second start in the same process still knows the password.
    sim("pairing deny");
    auto& again = start();
    ASSERT_TRUE(again.reaches(texts::open())) << again.history();
    EXPECT_EQ(again.seen(texts::kTapAllow), 0u) << again.history();
    ctl.reset();
    ASSERT_FALSE(mounted());

    EXPECT_EQ(occurrences(whole.text(), "keychain: unavailable ("), 1u) << whole.text();
    std::vector<std::string> holding;
    for (const auto& e : fs::recursive_directory_iterator(gHome.path()))
        if (e.is_regular_file() && slurp(e.path()).find(kPassword) != std::string::npos)
            holding.push_back(e.path());
    EXPECT_EQ(holding, std::vector<std::string>{});
}

}  // namespace
