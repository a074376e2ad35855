// The device-backed AFC over the real, unmodified libimobiledevice against the simulated
// iPhone: the watcher follows the phone on its usbmuxd socket (cable and Wi-Fi entries, unplug
// and plug), lockdownd pairs and starts house_arrest, the app's container is vended, and files
// go both ways; the closed disk runs over it, refuses to start with each refusal's log line,
// and comes back after the cable was pulled under its pooled connections.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <variant>

#include "Phone.h"
#include "afc/DeviceAFC.h"
#include "afc/MobileDevice.h"
#include "closeddisk/ClosedDisk.h"
#include "file_io.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const TempDir& gHome = testHome();

constexpr const char* kSerial = "00008110-DEAFC0000000E2E1";

// One phone for the run: libimobiledevice reads the usbmuxd address once it starts listening,
// and the watcher is process-wide. Tests turn its knobs back in OnThePhone::SetUp.
struct Sim {
    TempDir dir{"deviceafc"};
    std::unique_ptr<sim::Phone> phone;
    uint16_t lockdownPort = 0;  // the local port standing for the phone's lockdownd
    Sim() {
        fs::create_directories(dir.path() / "box");
        sim::PhoneOptions o;
        o.usbmuxd = dir / "usbmuxd";
        o.folder = dir / "box";
        o.serial = kSerial;
        o.password = "e2e-Secret-42";
        phone = std::make_unique<sim::Phone>(o);
        lockdownPort = static_cast<uint16_t>(std::stoul(status("lockdownport")));
        std::string address = "UNIX:" + o.usbmuxd;
        ::setenv("USBMUXD_SOCKET_ADDRESS", address.c_str(), 1);
        Devices::start();
    }
    fs::path docs() const { return dir.path() / "box" / "Documents"; }

    std::string status(const std::string& key) const {
        std::istringstream words(phone->status());
        for (std::string w; words >> w;) {
            if (w.starts_with(key + "=")) return w.substr(key.size() + 1);
        }
        return {};
    }
    std::string say(const std::string& line) {
        auto parsed = sim::parseCommand(line);
        if (auto* why = std::get_if<std::string>(&parsed)) return "error: " + *why;
        return phone->run(std::get<sim::Command>(parsed));
    }
};

Sim& sim() {
    static Sim s;
    return s;
}

bool onTheCable() {
    auto seen = Devices::map().find(kSerial);
    return seen && seen->usb && Devices::device(kSerial);
}

std::shared_ptr<AFC> openAFC() {
    return DeviceAFC::open(kSerial, kAppBundle);
}

// A house_arrest session of another program on this computer: started through the library
// itself, outside the process's places (DeviceAFC's), and closed as it goes.
class OtherSession {
  public:
    // A session, or lockdownd's refusal of house_arrest.
    static std::variant<std::unique_ptr<OtherSession>, lockdownd_error_t> start() {
        const MobileDeviceAPI& md = MobileDevice::api();
        DeviceHandle dev = Devices::device(kSerial);
        if (!dev) return LOCKDOWN_E_MUX_ERROR;
        lockdownd_client_t ld = nullptr;
        lockdownd_error_t e = md.lockdownd_client_new_with_handshake(dev.get(), &ld, "other");
        if (e != LOCKDOWN_E_SUCCESS) return e;
        lockdownd_service_descriptor_t svc = nullptr;
        e = md.lockdownd_start_service(ld, sim::kHouseArrestService, &svc);
        md.lockdownd_client_free(ld);
        if (e != LOCKDOWN_E_SUCCESS) return e;
        // Its connection is the session; whether it vends anything does not matter to the limit.
        service_client_t service = nullptr;
        service_error_t se = md.service_client_new(dev.get(), svc, &service);
        md.lockdownd_service_descriptor_free(svc);
        if (se != SERVICE_E_SUCCESS) return LOCKDOWN_E_UNKNOWN_ERROR;
        return std::make_unique<OtherSession>(service);
    }
    explicit OtherSession(service_client_t service) : service_(service) {}
    ~OtherSession() { MobileDevice::api().service_client_free(service_); }
    OtherSession(const OtherSession&) = delete;
    OtherSession& operator=(const OtherSession&) = delete;

  private:
    service_client_t service_;
};

// n sessions of another program; fails the test when one does not start.
std::vector<std::unique_ptr<OtherSession>> othersHold(size_t n) {
    std::vector<std::unique_ptr<OtherSession>> held;
    for (size_t i = 0; i < n; ++i) {
        auto started = OtherSession::start();
        auto* session = std::get_if<std::unique_ptr<OtherSession>>(&started);
        EXPECT_TRUE(session) << "session " << i;
        if (session) held.push_back(std::move(*session));
    }
    return held;
}

// Every test starts with the phone plugged in, trusted, unlocked, sharing its files, with no
// Wi-Fi entry, lockdownd reachable and an empty Documents folder.
class OnThePhone : public ::testing::Test {
  protected:
    Sim& s = sim();

    void SetUp() override {
        ASSERT_TRUE(MobileDevice::apiComplete());
        for (const char* knob : {"plug", "trust on", "lock off", "afc on", "vend allow",
                                 "network off", "full off", "readonly off"}) {
            ASSERT_EQ(s.say(knob), "ok") << knob;
        }
        s.phone->mux().setPort(sim::kLockdownPort, s.lockdownPort);
        for (const auto& entry : fs::directory_iterator(s.docs())) fs::remove_all(entry.path());
        ASSERT_TRUE(eventually(onTheCable, 20s));
        // Every session of an earlier test has ended, on the phone too.
        ASSERT_TRUE(eventually([&] { return s.status("housearrest") == "0"; }));
        ASSERT_EQ(DeviceAFC::sessions(kSerial), 0u);
    }

    size_t refused() const { return std::stoul(s.status("housearrestrefused")); }
};

TEST_F(OnThePhone, FilesBothWays) {
    fs::create_directories(s.docs() / "sub");
    spit(s.docs() / "a.txt", "hello world");
    LogWatch log;
    auto afc = openAFC();
    ASSERT_TRUE(afc) << log.text();
    EXPECT_EQ(log.text(), "");

    auto names = afc->list("");
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"a.txt", "sub"}));
    auto info = afc->info("a.txt");
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->isDir);
    EXPECT_EQ(info->size, 11);
    EXPECT_TRUE(afc->info("sub")->isDir);
    EXPECT_FALSE(afc->info("absent"));
    auto space = afc->space();
    ASSERT_TRUE(space);
    EXPECT_GT(space->second, 0u);

    // Many requests in flight at once answer as one at a time would, in order, and leave the
    // connection in step with the library's own requests.
    std::vector<std::string> paths = {"", "a.txt", "absent", "sub", "sub/none/deeper"};
    for (int i = 0; i < 40; ++i) paths.push_back(i % 2 ? "a.txt" : "sub");
    auto many = afc->infos(paths);
    ASSERT_EQ(many.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(many[i], afc->info(paths[i]));
    }
    EXPECT_FALSE(afc->broken());
    EXPECT_EQ(afc->infos({}), std::vector<std::optional<AFC::Info>>{});

    auto in = afc->open("a.txt", AFC::readOnly);
    ASSERT_TRUE(in);
    ASSERT_TRUE(in->seekTo(6));
    EXPECT_EQ(in->read(100), "world");
    EXPECT_EQ(in->read(100), "");
    in->close();
    in->close();

    auto out = afc->open("sub/new.bin", AFC::writeNew);
    ASSERT_TRUE(out);
    std::string bytes = letters(3 * 1024 * 1024 + 17);
    EXPECT_TRUE(out->write(bytes));
    EXPECT_TRUE(out->write(""));
    out.reset();  // closes
    EXPECT_EQ(slurp(s.docs() / "sub" / "new.bin"), bytes);

    auto more = afc->open("sub/new.bin", AFC::readWrite);
    ASSERT_TRUE(more);
    ASSERT_TRUE(more->seekTo(bytes.size()));
    EXPECT_TRUE(more->write("tail"));
    more->close();
    EXPECT_EQ(fs::file_size(s.docs() / "sub" / "new.bin"), bytes.size() + 4);

    EXPECT_TRUE(afc->makeFolder("made"));
    EXPECT_TRUE(afc->rename("sub/new.bin", "made/moved.bin"));
    EXPECT_TRUE(fs::exists(s.docs() / "made" / "moved.bin"));
    EXPECT_TRUE(afc->remove("made/moved.bin"));
    EXPECT_TRUE(afc->remove("made"));
    EXPECT_FALSE(afc->remove("made"));
    EXPECT_FALSE(afc->open("absent", AFC::readOnly));
}

// A file's reads kept on the way answer exactly as one read at a time would: the same bytes
// in the same order for any file size and any size asked, the end read as the end, and other
// calls on the connection or the file in step with the library's after reads were left on the
// way.
TEST_F(OnThePhone, ReadsInFlightAnswerAsOneAtATime) {
    constexpr size_t kMiB = 1 << 20;
    struct Case {
        const char* name;
        size_t size;
        size_t asked;     // each read()'s n
        uint64_t from;    // seeked to first
    };
    const Case cases[] = {
        {"empty", 0, 4 * kMiB, 0},
        {"short", 5, 4 * kMiB, 0},
        {"one piece", kMiB, 4 * kMiB, 0},
        {"pieces and a tail", 5 * kMiB + 17, 4 * kMiB, 0},
        {"asked in small runs", 2 * kMiB + 3, 100000, 0},
        {"asked in odd runs", 3 * kMiB + 5, 3 * kMiB / 2 + 1, 0},
        {"from the middle", 3 * kMiB + 11, 4 * kMiB, kMiB + 7},
        {"past the end", 100, 4 * kMiB, 200},
    };
    auto afc = openAFC();
    ASSERT_TRUE(afc);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = content(c.size, c.size);
        spit(s.docs() / "r.bin", bytes);
        auto in = afc->open("r.bin", AFC::readOnly);
        ASSERT_TRUE(in);
        if (c.from) {
            ASSERT_TRUE(in->seekTo(c.from));
        }
        std::string got;
        for (;;) {
            auto piece = in->read(c.asked);
            ASSERT_TRUE(piece);
            ASSERT_LE(piece->size(), c.asked);
            if (piece->empty()) break;
            got += *piece;
        }
        const size_t from = std::min<size_t>(c.from, bytes.size());
        EXPECT_TRUE(got == bytes.substr(from)) << got.size() << " bytes";
        EXPECT_EQ(in->read(c.asked), "");
        in->close();
        EXPECT_FALSE(afc->broken());
    }

    // Reads left on the way, then the connection's and the file's other calls.
    const std::string bytes = content(1, 6 * kMiB);
    spit(s.docs() / "r.bin", bytes);
    auto in = afc->open("r.bin", AFC::readOnly);
    ASSERT_TRUE(in);
    auto first = in->read(4 * kMiB);
    ASSERT_TRUE(first && !first->empty());
    EXPECT_TRUE(*first == bytes.substr(0, first->size()));
    EXPECT_EQ(afc->info("r.bin")->size, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(afc->infos({"r.bin", "absent"})[1], std::nullopt);
    // Another file read on the same connection meanwhile, then the first carries on where
    // its caller stopped: no byte skipped.
    spit(s.docs() / "other.bin", "other");
    auto other = afc->open("other.bin", AFC::readOnly);
    ASSERT_TRUE(other);
    auto next = in->read(4 * kMiB);  // what info() took off for it
    auto more = in->read(4 * kMiB);  // with reads on the way again
    EXPECT_EQ(other->read(4 * kMiB), "other");
    other->close();
    std::string rest = *first + next.value_or("") + more.value_or("");
    while (rest.size() < bytes.size()) {
        auto piece = in->read(4 * kMiB);
        ASSERT_TRUE(piece && !piece->empty()) << rest.size();
        rest += *piece;
    }
    EXPECT_TRUE(rest == bytes) << rest.size() << " bytes";
    fs::remove(s.docs() / "other.bin");
    ASSERT_TRUE(in->seekTo(10));
    auto again = in->read(4 * kMiB);
    ASSERT_TRUE(again && !again->empty());
    EXPECT_TRUE(*again == bytes.substr(10, again->size()));
    in->close();  // with reads on the way
    auto names = afc->list("");
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"r.bin"});

    // A write after reads ran ahead lands where the caller is.
    auto rw = afc->open("r.bin", AFC::readWrite);
    ASSERT_TRUE(rw);
    auto head = rw->read(4 * kMiB);
    ASSERT_TRUE(head && !head->empty());
    ASSERT_TRUE(rw->write("XY"));
    rw->close();
    std::string expect = bytes;
    expect.replace(head->size(), 2, "XY");
    EXPECT_TRUE(slurp(s.docs() / "r.bin") == expect);
    EXPECT_FALSE(afc->broken());
}

// A connection lost with reads on the way ends the file in an error: what came before is the
// file's own bytes, and nothing after the loss reads as data or as its end. The cable model
// keeps the answers on the way when the cable goes, and the reads after it ask for no more
// than is already on the way, so the loss is met while an answer is arriving.
TEST_F(OnThePhone, ReadsInFlightCutShortFailNeverEnd) {
    constexpr size_t kMiB = 1 << 20;
    const std::string bytes = content(2, 24 * kMiB);
    spit(s.docs() / "r.bin", bytes);
    ASSERT_EQ(s.say("link cable 1 35"), "ok");
    struct LinkOff {
        Sim& s;
        ~LinkOff() { s.say("link off"); }
    } linkOff{s};
    auto afc = openAFC();
    ASSERT_TRUE(afc);
    auto in = afc->open("r.bin", AFC::readOnly);
    ASSERT_TRUE(in);
    std::string got;
    auto piece = in->read(4 * kMiB);
    ASSERT_TRUE(piece && !piece->empty());
    got += *piece;
    ASSERT_EQ(s.say("unplug"), "ok");
    std::optional<std::string> last;
    for (;;) {
        last = in->read(kMiB);
        if (!last || last->empty()) break;
        got += *last;
    }
    EXPECT_FALSE(last) << "the end of the file after " << got.size() << " bytes";
    EXPECT_LT(got.size(), 4 * kMiB);
    EXPECT_TRUE(got == bytes.substr(0, got.size()));
    EXPECT_TRUE(afc->broken());
    in->close();
    EXPECT_FALSE(afc->info("r.bin"));
    // The next test must not meet the old device's handle.
    ASSERT_TRUE(eventually([] { return !Devices::device(kSerial); }));
}

TEST_F(OnThePhone, ClosedDiskPoolsItsConnections) {
    spit(s.docs() / "b.txt", "bee");
    auto disk = ClosedDisk::create({deviceAFCFactory(kSerial), "/base", {}});
    ASSERT_TRUE(disk);
    auto afc = disk->take();
    ASSERT_TRUE(afc);
    auto file = afc->open("b.txt", AFC::readOnly);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->read(10), "bee");
    file.reset();
    disk->give(std::move(afc));
    EXPECT_EQ(disk->idleCount(), 1u);
    disk->stop();
}

// A large folder's file infos go over several of the phone's connections at once (opened
// side by side through lockdownd and house_arrest); the listing is whole and in order, and
// the connections end in the pool, within its cap.
TEST_F(OnThePhone, ClosedDiskListsALargeFolderOverSeveralConnections) {
    constexpr int kMany = 200;
    fs::create_directories(s.docs() / "many");
    std::vector<std::string> want;
    for (int i = 0; i < kMany; ++i) {
        std::string name = "f" + std::to_string(1000 + i);
        spit(s.docs() / "many" / name, name);
        want.push_back("/disk/many/" + name);
    }
    auto disk = ClosedDisk::create({deviceAFCFactory(kSerial), "/disk", {}});
    ASSERT_TRUE(disk);
    auto port = disk->listen();
    ASSERT_TRUE(port);
    TempDir got("listing");
    auto [rc, out] =
        run({"/usr/bin/curl", "-sS", "--max-time", "60", "-o", (got.path() / "body").string(), "-w",
             "%{http_code}", "-X", "PROPFIND", "-H", "Depth: 1",
             "http://127.0.0.1:" + std::to_string(*port) + "/disk/many/"});
    EXPECT_EQ(out.substr(0, 3), "207");
    const std::string body = slurp(got.path() / "body");
    std::vector<std::string> hrefs;
    std::regex hrefRe("<D:href>([^<]*)</D:href>");
    for (std::sregex_iterator it(body.begin(), body.end(), hrefRe), end; it != end; ++it)
        hrefs.push_back((*it)[1]);
    ASSERT_FALSE(hrefs.empty());
    EXPECT_EQ(hrefs.front(), "/disk/many/");
    hrefs.erase(hrefs.begin());
    EXPECT_EQ(hrefs, want);
    EXPECT_TRUE(disk->waitIdle(10s));
    EXPECT_EQ(disk->helpers(), 0u);
    EXPECT_TRUE(disk->waitWarm(10s));
    EXPECT_GE(disk->idleCount(), 2u);
    EXPECT_LE(disk->idleCount(), ClosedDisk::kIdleAFCs);
    disk->stop();
}

// Each way the phone can say no: its log line, no closed disk, and the disk starts once the
// phone says yes again (so it was that refusal, not something left over).
TEST_F(OnThePhone, RefusalsAreLoggedAndTheDiskStaysOff) {
    struct Case {
        std::string what;
        std::function<void(Sim&)> refuse;
        std::string line;  // a pattern for the log line
        std::string bundle = kAppBundle;
    };
    auto knob = [](std::string word) { return [word](Sim& s) { ASSERT_EQ(s.say(word), "ok"); }; };
    const Case cases[] = {
        {"untrusted", knob("trust off"), " AFC: pairing/session refused\n"},
        {"locked", knob("lock on"), " AFC: pairing/session refused\n"},
        {"file sharing off", knob("afc off"), " AFC: house_arrest didn't start \\(-?\\d+\\)\n"},
        {"container refused", knob("vend deny"),
         " AFC: Vantry's folder refused: InstallationLookupFailed\n"},
        {"lockdownd unreachable",
         [](Sim& s) { s.phone->mux().setPort(sim::kLockdownPort, std::nullopt); },
         " AFC: connect failed\n"},
        {"app not installed", [](Sim&) {}, " AFC: Vantry's folder refused: \\S.*\n",
         "com.example.not-installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        auto factory = [bundle = c.bundle] { return DeviceAFC::open(kSerial, bundle); };
        c.refuse(s);
        LogWatch log;
        EXPECT_FALSE(ClosedDisk::create({factory, "/disk", {}}));
        std::string text = log.text();
        EXPECT_TRUE(std::regex_search(text, std::regex(c.line))) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
    SetUp();
    EXPECT_TRUE(ClosedDisk::create({deviceAFCFactory(kSerial), "/disk", {}}));
}

// The phone starts 5 house_arrest services at once, whoever asks: the 6th is refused with
// ServiceLimit (the library's own error) and logged, and closing one frees its place.
TEST_F(OnThePhone, PhoneStartsFiveHouseArrestSessionsAtOnce) {
    auto held = othersHold(sim::kHouseArrestLimit);
    ASSERT_EQ(held.size(), sim::kHouseArrestLimit);
    EXPECT_EQ(s.status("housearrest"), std::to_string(sim::kHouseArrestLimit));
    const size_t before = refused();
    LogWatch log;
    auto sixth = OtherSession::start();
    ASSERT_TRUE(std::holds_alternative<lockdownd_error_t>(sixth));
    EXPECT_EQ(std::get<lockdownd_error_t>(sixth), LOCKDOWN_E_SERVICE_LIMIT);
    EXPECT_TRUE(log.has(" phone-sim: house_arrest refused: 5 services open (ServiceLimit)\n"))
        << log.text();
    EXPECT_EQ(refused(), before + 1);
    // Ours is told the phone is busy, and says nothing: a wait, not a failure.
    AFCOpening ours = DeviceAFC::tryOpen(kSerial, kAppBundle);
    EXPECT_TRUE(ours.busy);
    EXPECT_FALSE(ours.afc);
    EXPECT_EQ(refused(), before + 2);
    EXPECT_EQ(DeviceAFC::sessions(kSerial), 0u) << "a refused start keeps no place";

    held.pop_back();
    ASSERT_TRUE(eventually([&] { return s.status("housearrest") == "4"; }));
    auto again = OtherSession::start();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<OtherSession>>(again));
    EXPECT_EQ(refused(), before + 2);
}

// A start whose connection never comes holds its place (the phone cannot tell it from one on
// the way) until the tunnels go with the cable.
TEST_F(OnThePhone, AStartWithoutItsConnectionHoldsAPlaceUntilUnplugged) {
    const MobileDeviceAPI& md = MobileDevice::api();
    DeviceHandle dev = Devices::device(kSerial);
    ASSERT_TRUE(dev);
    lockdownd_client_t ld = nullptr;
    ASSERT_EQ(md.lockdownd_client_new_with_handshake(dev.get(), &ld, "other"), LOCKDOWN_E_SUCCESS);
    lockdownd_service_descriptor_t svc = nullptr;
    EXPECT_EQ(md.lockdownd_start_service(ld, sim::kHouseArrestService, &svc), LOCKDOWN_E_SUCCESS);
    if (svc) md.lockdownd_service_descriptor_free(svc);
    md.lockdownd_client_free(ld);
    EXPECT_EQ(s.status("housearrest"), "1");
    ASSERT_EQ(s.say("unplug"), "ok");
    EXPECT_EQ(s.status("housearrest"), "0");
    // The next test must not meet the old device's handle.
    ASSERT_TRUE(eventually([] { return !Devices::device(kSerial); }));
}

// The process holds at most kSessionsPerPhone sessions on a phone, whoever opens them: past
// them an attempt is busy without asking the phone, and a waiting open gets the place of one
// that goes. One place is left for another program.
TEST_F(OnThePhone, ProcessHoldsAtMostFourSessions) {
    const size_t before = refused();
    std::vector<std::shared_ptr<AFC>> ours;
    for (size_t i = 0; i < kSessionsPerPhone; ++i) {
        ours.push_back(openAFC());
        ASSERT_TRUE(ours.back());
    }
    EXPECT_EQ(DeviceAFC::sessions(kSerial), kSessionsPerPhone);
    AFCOpening past = DeviceAFC::tryOpen(kSerial, kAppBundle);
    EXPECT_TRUE(past.busy);
    EXPECT_FALSE(past.afc);
    EXPECT_EQ(refused(), before) << "the phone was asked";
    EXPECT_EQ(s.status("housearrest"), std::to_string(kSessionsPerPhone));
    EXPECT_EQ(othersHold(1).size(), 1u);

    std::shared_ptr<AFC> waited;
    std::jthread opener([&] { waited = openAFC(); });
    ours.pop_back();  // its place goes to the waiting open
    opener.join();
    ASSERT_TRUE(waited);
    EXPECT_TRUE(waited->info(""));
    EXPECT_EQ(DeviceAFC::sessions(kSerial), kSessionsPerPhone);
}

// However many listings run at once, the closed disk keeps to the process's places: with
// another program holding one session the phone has exactly enough, and never refuses one.
// With another holding two it refuses ours; a listing then waits for connections of its own
// and is whole.
TEST_F(OnThePhone, ClosedDiskListingsKeepWithinThePhonesSessions) {
    constexpr int kMany = 200;
    fs::create_directories(s.docs() / "many");
    for (int i = 0; i < kMany; ++i) spit(s.docs() / "many" / ("f" + std::to_string(1000 + i)), "x");
    for (size_t others : {1u, 2u}) {
        SCOPED_TRACE(std::to_string(others) + " held by another program");
        auto held = othersHold(others);
        const size_t before = refused();
        auto disk = ClosedDisk::create({deviceAFCFactory(kSerial), "/disk", {}});
        ASSERT_TRUE(disk);
        auto port = disk->listen();
        ASSERT_TRUE(port);
        std::vector<std::string> codes(6);
        {
            std::vector<std::jthread> clients;
            for (size_t i = 0; i < codes.size(); ++i) {
                clients.emplace_back([&, i] {
                    auto [rc, out] = run({"/usr/bin/curl", "-sS", "--max-time", "60", "-o",
                                          "/dev/null", "-w", "%{http_code}", "-X", "PROPFIND",
                                          "-H", "Depth: 1",
                                          "http://127.0.0.1:" + std::to_string(*port) +
                                              "/disk/many/"});
                    codes[i] = out.substr(0, 3);
                });
            }
        }
        for (const auto& code : codes) EXPECT_EQ(code, "207");
        EXPECT_LE(DeviceAFC::sessions(kSerial), kSessionsPerPhone);
        if (others == 1) {
            EXPECT_EQ(refused(), before);
        }
        EXPECT_TRUE(disk->waitWarm(10s));
        disk->stop();
        held.clear();
        ASSERT_TRUE(eventually([&] { return s.status("housearrest") == "0"; }));
    }
}

// With the phone's sessions all taken, ours among them, a take() is not failed: it waits,
// asking the phone now and then, and gets the first of ours given back.
TEST_F(OnThePhone, ClosedDiskTakeWaitsForItsOwnWhenThePhoneIsFull) {
    auto held = othersHold(sim::kHouseArrestLimit - 3);
    auto disk = ClosedDisk::create({deviceAFCFactory(kSerial), "/disk", {}});
    ASSERT_TRUE(disk);
    std::vector<std::shared_ptr<AFC>> ours;
    for (int i = 0; i < 3; ++i) {
        ours.push_back(disk->take());
        ASSERT_TRUE(ours.back());
    }
    const size_t before = refused();
    std::shared_ptr<AFC> got;
    std::jthread taker([&] { got = disk->take(); });
    // Refused at least twice: the first ask and one after a pause.
    ASSERT_TRUE(eventually([&] { return refused() >= before + 2; }));
    EXPECT_FALSE(got);
    auto back = ours.back();
    disk->give(std::move(ours.back()));
    ours.pop_back();
    taker.join();
    EXPECT_EQ(got, back);

    // A request meeting the full phone is served once one of ours comes back.
    ours.push_back(std::move(got));
    spit(s.docs() / "a.txt", "hello");
    auto port = disk->listen();
    ASSERT_TRUE(port);
    ASSERT_TRUE(disk->waitWarm(30s));  // its opens were refused too
    std::string code;
    std::jthread client([&] {
        auto [rc, out] = run({"/usr/bin/curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-w",
                              "%{http_code}", "http://127.0.0.1:" + std::to_string(*port) +
                                                  "/disk/a.txt"});
        code = out.substr(0, 3);
    });
    const size_t later = refused();
    ASSERT_TRUE(eventually([&] { return refused() >= later + 1; }));
    for (auto& afc : ours) disk->give(std::move(afc));
    client.join();
    EXPECT_EQ(code, "200");
    disk->stop();
}

// The watcher against the simulated usbmuxd's events. A Wi-Fi entry beside the cable changes
// nothing; with the cable out it keeps the phone listed but reachable only over a network path
// that leads nowhere; each plug is a new device and a new handle.
TEST_F(OnThePhone, WatcherFollowsCableAndWifiEntries) {
    auto cable = Devices::device(kSerial);
    ASSERT_TRUE(cable);
    auto generation = Devices::map().find(kSerial)->generation;

    ASSERT_EQ(s.say("network on"), "ok");
    EXPECT_EQ(s.status("network"), "on");
    EXPECT_TRUE(Devices::map().find(kSerial)->usb);
    EXPECT_EQ(Devices::device(kSerial), cable);

    // The entry stays, as Wi-Fi only: the network announcement did arrive, as Network.
    ASSERT_EQ(s.say("unplug"), "ok");
    ASSERT_TRUE(eventually([] {
        auto seen = Devices::map().find(kSerial);
        return seen && !seen->usb;
    }));
    EXPECT_NE(Devices::map().find(kSerial)->generation, generation);
    EXPECT_FALSE(openAFC());

    ASSERT_EQ(s.say("plug"), "ok");
    ASSERT_TRUE(eventually(onTheCable));
    auto replugged = Devices::device(kSerial);
    EXPECT_NE(replugged, cable);
    EXPECT_TRUE(openAFC());

    ASSERT_EQ(s.say("network off"), "ok");
    EXPECT_EQ(s.status("network"), "off");
    EXPECT_EQ(Devices::device(kSerial), replugged);
    EXPECT_TRUE(openAFC());

    // With the Wi-Fi entry gone, pulling the cable leaves nothing: its departure arrived too.
    ASSERT_EQ(s.say("unplug"), "ok");
    ASSERT_TRUE(eventually([] { return !Devices::map().find(kSerial); }));
    EXPECT_FALSE(Devices::device(kSerial));
    EXPECT_FALSE(openAFC());

    ASSERT_EQ(s.say("plug"), "ok");
    ASSERT_TRUE(eventually(onTheCable));
    auto again = Devices::device(kSerial);
    EXPECT_NE(again, replugged);
    EXPECT_NE(again, cable);
    EXPECT_TRUE(openAFC());
}

// The cable pulled and put back under the closed disk's pooled connections: each dead
// connection may cost one request a 503, never a 404 for a file that is there, and after
// them the disk serves again.
TEST_F(OnThePhone, ClosedDiskRecoversAfterReplug) {
    const std::string bytes = letters(300000);
    spit(s.docs() / "a.bin", bytes);
    auto disk = ClosedDisk::create({deviceAFCFactory(kSerial), "/disk", {}});
    ASSERT_TRUE(disk);
    auto port = disk->listen();
    ASSERT_TRUE(port);
    const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/disk/";

    std::vector<std::shared_ptr<AFC>> held;
    for (size_t i = 0; i < ClosedDisk::kIdleAFCs; ++i) {
        held.push_back(disk->take());
        ASSERT_TRUE(held.back());
    }
    for (auto& afc : held) disk->give(std::move(afc));
    held.clear();
    ASSERT_EQ(disk->idleCount(), ClosedDisk::kIdleAFCs);

    ASSERT_EQ(s.say("unplug"), "ok");
    ASSERT_TRUE(eventually([] { return !Devices::device(kSerial); }));
    ASSERT_EQ(s.say("plug"), "ok");
    ASSERT_TRUE(eventually(onTheCable));

    // An upload first (a body cannot be asked again, so it may be told to come back), then
    // GET, HEAD and PROPFIND of what is there, in turn.
    TempDir got("replug");
    const fs::path body = got.path() / "body";
    const fs::path upload = got.path() / "upload";
    spit(upload, bytes);
    size_t refused = 0, served = 0;
    std::string codes;
    std::set<std::string> stored = {"a.bin"};
    for (size_t i = 0; i < ClosedDisk::kIdleAFCs + 8; ++i) {
        const std::string put = "put-" + std::to_string(i) + ".bin";
        struct Request {
            std::vector<std::string> args;
            std::string ok;
        };
        const Request kinds[] = {
            // No "Expect: 100-continue": the disk never answers it, and curl would wait 1 s.
            {{"-T", upload.string(), "-H", "Expect:", url + put}, "201"},
            {{url + "a.bin"}, "200"},
            {{"-I", url + "a.bin"}, "200"},
            {{"-X", "PROPFIND", "-H", "Depth: 1", url}, "207"},
        };
        const Request& r = kinds[i % std::size(kinds)];
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time",  "60", "-o",
                                         body.string(),   "-w",  "%{http_code}"};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        auto [rc, out] = run(argv);
        const std::string code = out.substr(0, out.find('\n'));
        codes += code + " ";
        if (code == "503") {
            ++refused;
            EXPECT_EQ(served, 0u) << "a 503 after the disk served again: " << codes;
            continue;
        }
        EXPECT_EQ(code, r.ok) << codes;
        ++served;
        if (code != r.ok) continue;
        if (r.ok == "201") {
            EXPECT_TRUE(slurp(s.docs() / put) == bytes) << put;
            stored.insert(put);
        }
        if (r.args.size() == 1) {
            EXPECT_TRUE(slurp(body) == bytes) << "GET " << i;
        }
    }
    RecordProperty("answers", codes);
    EXPECT_LE(refused, ClosedDisk::kIdleAFCs) << codes;
    EXPECT_GE(served, 8u) << codes;
    // A refused upload left nothing behind, not even a hidden piece.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(s.docs()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, stored);
    disk->stop();
}

}  // namespace
