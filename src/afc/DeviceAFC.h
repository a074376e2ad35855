#pragma once
// An AFC over the phone: Apple's file sharing (house_arrest's "VendDocuments" for the app's
// identifier, then AFC on that connection) through libimobiledevice's run-time binding.
//
// Every call is a blocking exchange with the phone on the calling thread (the library's own
// timeouts apply). As AFC.h says, one DeviceAFC and its files are used by one thread at a
// time. Files keep their DeviceAFC alive; the DeviceAFC keeps its device handle alive.
// house_arrest's connection is a service client of the library, vended by hand; the library's
// AFC client runs on it, and infos() puts up to 32 requests of its own in flight on it between
// the library's calls; a file's read() keeps up to 4 reads of 1 MiB of its own on the way,
// whose answers are taken off and kept for it before any other call on the connection or
// the file.
//
// A phone starts at most 5 house_arrest services at once (libimobiledevice issue 448) and
// refuses the next (ServiceLimit) until one closes, whoever holds them. Each DeviceAFC holds
// one of the process's kSessionsPerPhone places on its phone from before it asks lockdownd
// until it goes, so nothing in the process can hold more; the rest are left to other programs.
// The places are counted per UDID under a short lock of their own, never held across a call
// into the library.

#include <cstddef>
#include <memory>
#include <string>

#include "afc/AFC.h"
#include "afc/MobileDevice.h"
#include "base/Fail.h"

namespace vantry {

// The companion app's identifier, whose container the disk shows.
inline constexpr const char* kAppBundle = "com.holmvik.quillbox";

// Our house_arrest sessions (DeviceAFCs) on one phone at once, across the process.
inline constexpr size_t kSessionsPerPhone = 4;

class DeviceAFC : public AFC {
  public:
    // Our own requests (infos(), a file's reads) are numbered from here, apart from the
    // library's AFC client's.
    static constexpr uint64_t kOwnPackets = uint64_t{1} << 48;
    // One attempt at a new connection to `bundle`'s Documents on the phone `udid` (as Devices
    // knows it). busy, without a word to the phone or the log, when the process's places on
    // that phone are all taken; busy, unlogged, when the phone refuses for its limit. Any
    // other failure is logged, except when the library or the phone is not there at all:
    // "AFC: connect failed" (lockdownd not reached), "AFC: pairing/session refused"
    // (untrusted, locked, unpaired), "AFC: house_arrest didn't start (<status>)", "AFC:
    // Vantry's folder refused: <the phone's Error, or no answer>".
    static AFCOpening tryOpen(const std::string& udid, const std::string& bundle);
    // tryOpen asked again while busy: it waits for a place of the process's, and after a
    // refusal from the phone pauses (50 ms, doubling up to 1 s) before asking again, until
    // `wait` has passed (then logs "AFC: the phone has no house_arrest session free").
    // nullptr when no connection opened.
    static std::shared_ptr<AFC> open(const std::string& udid, const std::string& bundle,
                                     Seconds wait = kBusyWait);
    static constexpr Seconds kBusyWait{30};
    // The process's DeviceAFCs open on the phone `udid` now (at most kSessionsPerPhone).
    static size_t sessions(const std::string& udid);

    ~DeviceAFC() override;
    DeviceAFC(const DeviceAFC&) = delete;
    DeviceAFC& operator=(const DeviceAFC&) = delete;

    std::optional<Info> info(const std::string& path) override;
    std::vector<std::optional<Info>> infos(const std::vector<std::string>& paths) override;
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
    // One of the process's places on a phone; given back when it goes.
    class Place;
    // tryOpen() makes them; takes ownership of both clients and the place.
    DeviceAFC(Key, std::unique_ptr<Place> place, DeviceHandle device, service_client_t service,
              afc_client_t afc);

  private:
    class DeviceFile;
    // One request of op per payload, up to kInFlight on the way at once, read by our own
    // framing; each answer's operation (data or status) and body, in order. nullopt when the
    // link was lost or an answer is past maxAnswer or out of step: the connection is then
    // broken.
    std::optional<std::vector<std::pair<uint64_t, std::string>>> exchange(
        uint64_t op, const std::vector<std::string>& payloads, uint64_t maxAnswer);
    // tryOpen, waiting for a place of the process's until placeBy.
    static AFCOpening attempt(const std::string& udid, const std::string& bundle,
                              Clock::time_point placeBy);
    // Passes e through, noting a lost link: the library's transport failed, or its answers
    // no longer line up with its requests.
    afc_error_t seen(afc_error_t e);
    // The answers to a file's reads still on the way are taken off the connection and kept
    // for that file before the library's next request.
    void settle();

    const MobileDeviceAPI& md_;
    DeviceHandle device_;
    service_client_t service_;  // house_arrest's connection, which afc_ runs on
    afc_client_t afc_;
    bool broken_ = false;
    uint64_t nextPacket_ = kOwnPackets;  // our own requests are numbered from here
    DeviceFile* reading_ = nullptr;  // the file with reads on the way; it clears this
    std::unique_ptr<Place> place_;  // given back after the destructor has freed both clients
};

// A factory for the closed disk: every call is one tryOpen on the phone `udid` for the
// companion app.
AFCFactory deviceAFCFactory(std::string udid);

}  // namespace vantry
