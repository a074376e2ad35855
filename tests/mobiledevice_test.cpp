// The binding against the installed libimobiledevice, the device map's rules, the watcher
// with no phone around, and how the closed disk treats a connection whose read fails part-way
// (a phone's AFC connection that broke must not go back to the pool).

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "afc/DeviceAFC.h"
#include "afc/FolderAFC.h"
#include "afc/MobileDevice.h"
#include "closeddisk/ClosedDisk.h"
#include "http/Http.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const TempDir& gHome = testHome();

TEST(MobileDeviceBinding, FindsEveryFunctionInTheInstalledLibrary) {
    EXPECT_TRUE(MobileDevice::apiComplete());
    EXPECT_EQ(MobileDevice::missingSymbols(), std::vector<std::string>{});
    const MobileDeviceAPI& md = MobileDevice::api();
#define VANTRY_EXPECT_FOUND(name) EXPECT_NE(md.name, nullptr) << #name;
    VANTRY_MOBILEDEVICE_FUNCTIONS(VANTRY_EXPECT_FOUND)
#undef VANTRY_EXPECT_FOUND
    // The libplist functions come from the library's own dependency, the one it calls itself.
    Dl_info where{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(md.plist_free), &where), 0);
    EXPECT_NE(std::string(where.dli_fname).find("libplist"), std::string::npos);
    // Too late to choose another library.
    EXPECT_FALSE(MobileDevice::useLibraryForTesting("libvantry-none.so"));
}

// ---- the map --------------------------------------------------------------------------------

// Steps: "+U"/"+N" attach by cable/network, "-U"/"-N" detach, "hK" makes handle K for the
// entry as it is now. The result: "none", or the kind and the handle kept ("usb h1", "net").
std::string play(const std::string& steps) {
    DeviceMap m;
    std::istringstream in(steps);
    for (std::string step; in >> step;) {
        if (step[0] == 'h') {
            auto seen = m.find("P");
            if (seen)
                m.keep("P", seen->generation, std::make_shared<int>(std::stoi(step.substr(1))));
        } else if (step[0] == '+') {
            m.attach("P", step[1] == 'U');
        } else {
            m.detach("P", step[1] == 'U');
        }
    }
    auto seen = m.find("P");
    if (!seen) return "none";
    std::string out = seen->usb ? "usb" : "net";
    if (seen->handle) out += " h" + std::to_string(*std::static_pointer_cast<int>(seen->handle));
    return out;
}

TEST(DeviceMap, FollowsAttachAndDetachByKind) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"+U h1", "usb h1"},
        {"+N h1", "net h1"},
        // Network first, then the cable: the cable's kind, and a handle made for it anew.
        {"+N h1 +U", "usb"},
        {"+N h1 +U h2", "usb h2"},
        // A network announcement never displaces the cable, nor does its departure remove it.
        {"+U h1 +N", "usb h1"},
        {"+U h1 -N", "usb h1"},
        {"+U h1 +N -N", "usb h1"},
        // The cable's departure leaves a network entry alone...
        {"+N h1 -U", "net h1"},
        // ...and a phone still on the network after the cable goes is reached that way.
        {"+U h1 +N -U", "net"},
        {"+U -U", "none"},
        {"+N -N", "none"},
        {"+U +N -N -U", "none"},
        {"-U", "none"},
        {"-N +U h1", "usb h1"},
        // The cable announced anew (plugged back): a new handle.
        {"+U h1 +U", "usb"},
    };
    for (const auto& [steps, want] : cases) {
        SCOPED_TRACE(steps);
        EXPECT_EQ(play(steps), want);
    }
}

TEST(DeviceMap, KeepsOnlyHandlesForTheEntryTheyWereMadeFor) {
    DeviceMap m;
    m.attach("A", true);
    m.attach("B", false);
    m.detach("C", true);  // unknown: nothing changes
    auto a = m.find("A");
    ASSERT_TRUE(a);
    auto first = std::make_shared<int>(1);
    EXPECT_EQ(m.keep("A", a->generation, first), first);
    // A second thread's handle for the same entry loses to the one kept.
    EXPECT_EQ(m.keep("A", a->generation, std::make_shared<int>(2)), first);

    // Made for a network entry that the cable replaced meanwhile: used once, never kept.
    auto b = m.find("B");
    m.attach("B", true);
    auto stale = std::make_shared<int>(3);
    EXPECT_EQ(m.keep("B", b->generation, stale), stale);
    EXPECT_EQ(m.find("B")->handle, nullptr);
    // Gone meanwhile: nothing.
    m.detach("B", true);
    m.detach("B", false);
    EXPECT_EQ(m.keep("B", b->generation, stale), nullptr);
    EXPECT_FALSE(m.find("B"));
    EXPECT_EQ(m.find("A")->handle, first);
}

// Events arrive on libusbmuxd's thread while workers look phones up.
TEST(DeviceMap, EventsAndLookupsOnManyThreads) {
    DeviceMap m;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                bool usb = (i + t) % 2 == 0;
                m.attach("P", usb);
                if (i % 3 == 0) m.detach("P", !usb);
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                if (auto seen = m.find("P")) {
                    auto h = m.keep("P", seen->generation, std::make_shared<int>(7));
                    if (h) {
                        EXPECT_EQ(*std::static_pointer_cast<int>(h), 7);
                    }
                }
            }
        });
    }
    threads[0].join();
    threads[1].join();
    stop = true;
    for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
    m.attach("P", true);
    m.detach("P", true);
    m.detach("P", false);
    EXPECT_FALSE(m.find("P"));
}

// ---- no phone ---------------------------------------------------------------------------------

TEST(Devices, NoPhoneMeansNoDeviceAndNothingLogged) {
    TempDir nowhere("mux");
    // Before the first call into the library: usbmuxd is looked for where nothing listens.
    std::string address = "UNIX:" + (nowhere / "usbmuxd");
    ::setenv("USBMUXD_SOCKET_ADDRESS", address.c_str(), 1);
    LogWatch log;
    Devices::start();
    Devices::start();
    EXPECT_EQ(Devices::device("00008110-000A5E3C1D2B9F01"), nullptr);
    EXPECT_EQ(DeviceAFC::open("00008110-000A5E3C1D2B9F01", kAppBundle), nullptr);
    EXPECT_EQ(deviceAFCFactory("00008110-000A5E3C1D2B9F01")().afc, nullptr);
    EXPECT_EQ(log.text(), "");
}

// ---- a connection that breaks part-way ----------------------------------------------------

// A FolderAFC whose files give 3 bytes, then fail, as a phone's connection that dropped.
struct BreakingAFC : AFC {
    struct BreakingFile : File {
        std::shared_ptr<File> real;
        int reads = 0;
        std::optional<std::string> read(size_t n) override {
            if (reads++ > 0) return std::nullopt;
            return real->read(std::min<size_t>(n, 3));
        }
        bool write(std::string_view b) override { return real->write(b); }
        bool seekTo(uint64_t o) override { return real->seekTo(o); }
        void close() override { real->close(); }
    };
    std::shared_ptr<AFC> real;
    bool breaks;
    // Set: the link is gone, as after a replug; every call fails and broken() says so.
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    BreakingAFC(std::shared_ptr<AFC> r, bool b) : real(std::move(r)), breaks(b) {}
    bool dead() const { return gone->load(); }
    std::optional<Info> info(const std::string& p) override {
        return dead() ? std::nullopt : real->info(p);
    }
    std::optional<std::pair<uint64_t, uint64_t>> space() override {
        return dead() ? std::nullopt : real->space();
    }
    std::optional<std::vector<std::string>> list(const std::string& p) override {
        return dead() ? std::nullopt : real->list(p);
    }
    bool makeFolder(const std::string& p) override { return !dead() && real->makeFolder(p); }
    bool remove(const std::string& p) override { return !dead() && real->remove(p); }
    bool rename(const std::string& a, const std::string& b) override {
        return !dead() && real->rename(a, b);
    }
    bool broken() const override { return dead(); }
    std::shared_ptr<File> open(const std::string& p, uint64_t m) override {
        if (dead()) return nullptr;
        auto f = real->open(p, m);
        if (!f || !breaks) return f;
        auto out = std::make_shared<BreakingFile>();
        out->real = std::move(f);
        return out;
    }
};

std::string ask(const std::shared_ptr<ClosedDisk>& disk, const std::string& request) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw Fail("socketpair");
    auto served = Conn::accepted(Fd(sv[0]));
    auto client = Conn::accepted(Fd(sv[1]));
    std::thread server([disk, served] { disk->serve(served); });
    client->put(request, 5s);
    std::string raw;
    try {
        while (auto got = client->get(4096, 1, 10s)) raw += *got;
    } catch (const Fail&) {
    }
    server.join();
    return raw;
}

std::string get(const std::shared_ptr<ClosedDisk>& disk, const std::string& target) {
    return ask(disk, "GET " + target + " HTTP/1.1\r\nHost: vantry\r\n\r\n");
}

TEST(ClosedDiskOverBrokenAFC, ReadFailingPartWayDropsTheConnection) {
    TempDir box("box");
    fs::create_directories(box.path() / "Documents");
    spit(box.path() / "Documents" / "a.txt", "hello world");
    std::atomic<int> opened{0};
    std::atomic<bool> breaks{true};
    auto factory = [&]() -> std::shared_ptr<AFC> {
        ++opened;
        return std::make_shared<BreakingAFC>(FolderAFC::open(box.str()), breaks.load());
    };
    auto disk = ClosedDisk::create({factory, "/base", {}});
    ASSERT_TRUE(disk);
    EXPECT_EQ(opened, 1);

    std::string cut = get(disk, "/base/a.txt");
    EXPECT_TRUE(cut.starts_with("HTTP/1.1 200 OK\r\n")) << cut;
    EXPECT_TRUE(cut.ends_with("\r\n\r\nhel")) << cut;  // short of its Content-Length: 11
    EXPECT_EQ(disk->idleCount(), 0u);

    breaks = false;
    std::string whole = get(disk, "/base/a.txt");
    EXPECT_TRUE(whole.ends_with("\r\n\r\nhello world")) << whole;
    EXPECT_EQ(opened, 2);  // a new connection, not the broken one
    EXPECT_EQ(disk->idleCount(), 1u);
    disk->stop();
}

TEST(ClosedDiskOverBrokenAFC, DeadLinkIsNeverTakenForAMissingFile) {
    TempDir box("box");
    fs::create_directories(box.path() / "Documents");
    spit(box.path() / "Documents" / "a.txt", "hello world");
    std::mutex made;
    std::vector<std::shared_ptr<BreakingAFC>> connections;
    auto factory = [&]() -> std::shared_ptr<AFC> {
        auto afc = std::make_shared<BreakingAFC>(FolderAFC::open(box.str()), false);
        std::lock_guard g(made);
        connections.push_back(afc);
        return afc;
    };
    // Every connection made so far dies, as a replugged phone's do.
    auto replug = [&] {
        std::lock_guard g(made);
        for (auto& c : connections) *c->gone = true;
    };
    auto disk = ClosedDisk::create({factory, "/base", {}, true});
    ASSERT_TRUE(disk);

    // A request without a body is asked again on a fresh connection.
    replug();
    std::string again = get(disk, "/base/a.txt");
    EXPECT_TRUE(again.ends_with("\r\n\r\nhello world")) << again;
    EXPECT_EQ(connections.size(), 2u);
    EXPECT_EQ(disk->idleCount(), 1u);

    // A body already read cannot be sent again: the client is told to retry, nothing is made,
    // and the next try goes through.
    replug();
    std::string put = "PUT /base/b.txt HTTP/1.1\r\nHost: vantry\r\nContent-Length: 3\r\n\r\nbee";
    std::string refused = ask(disk, put);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
    EXPECT_FALSE(fs::exists(box.path() / "Documents" / "b.txt"));
    EXPECT_EQ(disk->idleCount(), 0u);
    std::string made201 = ask(disk, put);
    EXPECT_TRUE(made201.starts_with("HTTP/1.1 201 ")) << made201;
    EXPECT_EQ(slurp(box.path() / "Documents" / "b.txt"), "bee");

    // No phone to open a fresh connection on: 503, not 404.
    std::atomic<bool> unplugged{false};
    auto cable = ClosedDisk::create(
        {[&]() -> std::shared_ptr<AFC> { return unplugged ? nullptr : factory(); },
         "/base",
         {},
         true});
    ASSERT_TRUE(cable);
    replug();
    unplugged = true;
    std::string none = get(cable, "/base/a.txt");
    EXPECT_TRUE(none.starts_with("HTTP/1.1 503 ")) << none;
    cable->stop();
    disk->stop();
}

}  // namespace
