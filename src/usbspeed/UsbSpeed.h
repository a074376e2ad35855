#pragma once
// The USB link speed of the phone on the cable, read from sysfs (the kernel's view of every
// USB device, each with its "serial" and its "speed" in Mbit/s). Any thread; a few small file
// reads per call, nothing kept.

#include <optional>
#include <string>

namespace vantry {

class UsbSpeed {
  public:
    // The speed code of the USB device whose serial is the phone's UDID without "-" (letter
    // case ignored): 0 for 1.5 Mbit/s, 1 for 12, 2 for 480 (USB 2 and older), 3 for 5000,
    // 4 for 10000, 5 for 20000. nullopt when no such device is found or its speed is none of
    // these. sysfsRoot is a parameter so tests can lay out a tree of their own.
    static std::optional<int> speed(const std::string& serial,
                                    const std::string& sysfsRoot = "/sys/bus/usb/devices");
    // True when the link is USB 2 or slower (speed code below 3), or when the test switch
    // "test-usb2" is on; nullopt when the speed cannot be read.
    static std::optional<bool> isUSB2(const std::string& serial,
                                      const std::string& sysfsRoot = "/sys/bus/usb/devices");
};

}  // namespace vantry
