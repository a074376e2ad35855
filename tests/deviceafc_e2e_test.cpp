// The device-backed AFC over the real, unmodified libimobiledevice against the simulated
// iPhone: the watcher sees the phone on its usbmuxd socket, lockdownd pairs and starts
// house_arrest, the app's container is vended, and files go both ways; the closed disk runs
// over it; an untrusted phone is refused with its log line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "Phone.h"
#include "afc/DeviceAFC.h"
#include "afc/MobileDevice.h"
#include "closeddisk/ClosedDisk.h"
#include "support.h"

using namespace vantry;
using namespace vantry::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const TempDir& gHome = testHome();

constexpr const char* kSerial = "00008110-DEAFC0000000E2E1";

// One phone for the run: libimobiledevice reads the usbmuxd address once it starts listening,
// and the watcher is process-wide.
struct Sim {
    TempDir dir{"deviceafc"};
    std::unique_ptr<sim::Phone> phone;
    Sim() {
        fs::create_directories(dir.path() / "box");
        sim::PhoneOptions o;
        o.usbmuxd = dir / "usbmuxd";
        o.folder = dir / "box";
        o.serial = kSerial;
        o.password = "e2e-Secret-42";
        phone = std::make_unique<sim::Phone>(o);
        std::string address = "UNIX:" + o.usbmuxd;
        ::setenv("USBMUXD_SOCKET_ADDRESS", address.c_str(), 1);
        Devices::start();
    }
    fs::path docs() const { return dir.path() / "box" / "Documents"; }
};

Sim& sim() {
    static Sim s;
    return s;
}

TEST(DeviceAFC, FilesBothWaysThroughTheSimulatedPhone) {
    Sim& s = sim();
    ASSERT_TRUE(MobileDevice::apiComplete());
    ASSERT_TRUE(eventually([] { return Devices::device(kSerial) != nullptr; }, 20s));
    EXPECT_TRUE(Devices::map().find(kSerial)->usb);

    fs::create_directories(s.docs() / "sub");
    spit(s.docs() / "a.txt", "hello world");
    LogWatch log;
    auto afc = DeviceAFC::open(kSerial, kAppBundle);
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

TEST(DeviceAFC, ClosedDiskOverThePhone) {
    Sim& s = sim();
    ASSERT_TRUE(eventually([] { return Devices::device(kSerial) != nullptr; }, 20s));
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

TEST(DeviceAFC, UntrustedPhoneIsRefused) {
    Sim& s = sim();
    ASSERT_TRUE(eventually([] { return Devices::device(kSerial) != nullptr; }, 20s));
    EXPECT_EQ(s.phone->run(sim::Command{sim::Command::Verb::trust, false}), "ok");
    LogWatch log;
    EXPECT_FALSE(DeviceAFC::open(kSerial, kAppBundle));
    EXPECT_TRUE(log.has(" AFC: pairing/session refused\n")) << log.text();
    EXPECT_EQ(s.phone->run(sim::Command{sim::Command::Verb::trust, true}), "ok");
}

TEST(DeviceAFC, UnknownAppIsRefusedWithThePhonesWord) {
    sim();
    ASSERT_TRUE(eventually([] { return Devices::device(kSerial) != nullptr; }, 20s));
    LogWatch log;
    EXPECT_FALSE(DeviceAFC::open(kSerial, "com.example.not-installed"));
    EXPECT_TRUE(log.has(" AFC: Vantry's folder refused: ")) << log.text();
}

}  // namespace
