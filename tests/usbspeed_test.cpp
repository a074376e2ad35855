// The USB link speed read from a made-up sysfs tree: the phone found by its serial (hyphens
// and letter case aside) among hubs, interfaces and other devices, every speed the kernel
// writes, and the test switch.

#include <gtest/gtest.h>

#include <filesystem>

#include "support.h"
#include "usbspeed/UsbSpeed.h"

using namespace vantry;
using namespace vantry::testing;
namespace fs = std::filesystem;

namespace {

const TempDir& gHome = testHome();

constexpr const char* kUdid = "00008110-000a5e3c1D2B9F01";

class UsbSpeedTest : public ::testing::Test {
  protected:
    TempDir root{"sysfs"};

    void device(const std::string& name, const std::optional<std::string>& serial,
                const std::optional<std::string>& speed) {
        fs::create_directories(root.path() / name);
        if (serial) spit(root.path() / name / "serial", *serial);
        if (speed) spit(root.path() / name / "speed", *speed);
    }
    // A tree as the kernel lays it out: a root hub, another device, the phone's interfaces
    // (no serial of their own), and the phone.
    void tree(const std::string& phoneSerial, const std::string& phoneSpeed) {
        device("usb1", "0000:00:14.0\n", "480\n");
        device("1-2", "SOMEKEYBOARD\n", "12\n");
        device("1-1:1.0", std::nullopt, std::nullopt);
        device("1-1:1.1", std::nullopt, std::nullopt);
        device("1-1", phoneSerial, phoneSpeed);
    }
};

TEST_F(UsbSpeedTest, SpeedCodes) {
    const std::vector<std::pair<std::string, std::optional<int>>> cases = {
        {"1.5\n", 0},
        {"12\n", 1},
        {"480\n", 2},
        {"5000\n", 3},
        {"10000\n", 4},
        {"20000", 5},
        {"  480 \n", 2},
        {"40000\n", std::nullopt},
        {"fast\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, code] : cases) {
        SCOPED_TRACE(text);
        for (const auto& e : fs::directory_iterator(root.path())) fs::remove_all(e.path());
        tree("00008110000A5E3C1D2B9F01\n", text);
        EXPECT_EQ(UsbSpeed::speed(kUdid, root.str()), code);
        EXPECT_EQ(UsbSpeed::isUSB2(kUdid, root.str()),
                  code ? std::optional<bool>(*code < 3) : std::nullopt);
    }
}

TEST_F(UsbSpeedTest, FindsThePhoneBySerial) {
    tree("00008110000a5e3c1d2b9f01\n", "5000\n");
    // Hyphens and letter case in either place do not matter.
    EXPECT_EQ(UsbSpeed::speed(kUdid, root.str()), 3);
    EXPECT_EQ(UsbSpeed::speed("00008110000A5E3C1D2B9F01", root.str()), 3);
    EXPECT_EQ(UsbSpeed::speed("0000-8110-000A5E3C1D2B9F01", root.str()), 3);
    // Another phone, a prefix of this one, or nothing at all: unknown.
    EXPECT_EQ(UsbSpeed::speed("00008110-000A5E3C1D2B9F02", root.str()), std::nullopt);
    EXPECT_EQ(UsbSpeed::speed("00008110", root.str()), std::nullopt);
    EXPECT_EQ(UsbSpeed::speed("", root.str()), std::nullopt);
    EXPECT_EQ(UsbSpeed::isUSB2(kUdid, (root / "absent")), std::nullopt);
    // The phone without a readable speed.
    fs::remove(root.path() / "1-1" / "speed");
    EXPECT_EQ(UsbSpeed::speed(kUdid, root.str()), std::nullopt);
}

TEST_F(UsbSpeedTest, SwitchFileMakesItUSB2) {
    tree("00008110000A5E3C1D2B9F01\n", "10000\n");
    EXPECT_EQ(UsbSpeed::isUSB2(kUdid, root.str()), false);
    fs::create_directories(fs::path(switchPath(Switch::usb2)).parent_path());
    spit(switchPath(Switch::usb2), "");
    EXPECT_EQ(UsbSpeed::isUSB2(kUdid, root.str()), true);
    EXPECT_EQ(UsbSpeed::isUSB2("no-such-phone", root.str()), true);
    EXPECT_EQ(UsbSpeed::speed(kUdid, root.str()), 4);  // the speed itself is what it is
    fs::remove(switchPath(Switch::usb2));
    EXPECT_EQ(UsbSpeed::isUSB2(kUdid, root.str()), false);
}

}  // namespace
