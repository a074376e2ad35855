#pragma once
// An AFC over the phone: Apple's file sharing (house_arrest's "VendDocuments" for the app's
// identifier, then AFC on that connection) through libimobiledevice's run-time binding.
//
// Every call is a blocking exchange with the phone on the calling thread (the library's own
// timeouts apply). As AFC.h says, one DeviceAFC and its files are used by one thread at a
// time. Files keep their DeviceAFC alive; the DeviceAFC keeps its device handle alive.

#include <memory>
#include <string>

#include "afc/AFC.h"
#include "afc/MobileDevice.h"

namespace vantry {

// The companion app's identifier, whose container the disk shows.
inline constexpr const char* kAppBundle = "com.holmvik.quillbox";

class DeviceAFC : public AFC {
  public:
    // Opens a new connection to `bundle`'s Documents on the phone `udid` (as Devices knows
    // it); nullptr when it cannot. Logs why, except when the library or the phone is not
    // there at all: "AFC: connect failed" (lockdownd not reached), "AFC: pairing/session
    // refused" (untrusted, locked, unpaired), "AFC: house_arrest didn't start (<status>)",
    // "AFC: Vantry's folder refused: <the phone's Error, or no answer>".
    static std::shared_ptr<AFC> open(const std::string& udid, const std::string& bundle);

    ~DeviceAFC() override;
    DeviceAFC(const DeviceAFC&) = delete;
    DeviceAFC& operator=(const DeviceAFC&) = delete;

    std::optional<Info> info(const std::string& path) override;
    std::optional<std::pair<uint64_t, uint64_t>> space() override;
    std::optional<std::vector<std::string>> list(const std::string& path) override;
    bool makeFolder(const std::string& path) override;
    bool remove(const std::string& path) override;
    bool rename(const std::string& from, const std::string& to) override;
    std::shared_ptr<File> open(const std::string& path, uint64_t mode) override;
    bool broken() const override { return broken_; }

    struct Key {
        explicit Key() = default;
    };
    // open() makes them; takes ownership of both clients.
    DeviceAFC(Key, DeviceHandle device, house_arrest_client_t houseArrest, afc_client_t afc);

  private:
    class DeviceFile;
    // Passes e through, noting a lost link: the library's transport failed, or its answers
    // no longer line up with its requests.
    afc_error_t seen(afc_error_t e);

    const MobileDeviceAPI& md_;
    DeviceHandle device_;
    house_arrest_client_t houseArrest_;  // carries the connection afc_ runs on
    afc_client_t afc_;
    bool broken_ = false;
};

// A factory for the closed disk: every call opens a new DeviceAFC on the phone `udid` for
// the companion app.
AFCFactory deviceAFCFactory(std::string udid);

}  // namespace vantry
