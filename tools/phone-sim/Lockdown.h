#pragma once
// The phone's device services as libimobiledevice speaks to them: lockdownd on phone port
// 62078 (values, pair checks, a TLS session, starting services) and house_arrest, which vends
// the app's container and then serves AFC over it on the same stream. Both take messages of a
// 4-byte big-endian length followed by a property list (XML or binary); answers are XML.
//
// Threads: each connection runs on its own Server thread. The knobs are atomics that the admin
// thread flips while connections run; a running session notices a change at its next request.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "PairRecord.h"
#include "afc/AFC.h"
#include "platform/Conn.h"

namespace vantry::sim {

class MuxServer;

inline constexpr uint16_t kLockdownPort = 62078;
inline constexpr const char* kHouseArrestService = "com.apple.mobile.house_arrest";
inline constexpr const char* kAppIdentifier = "com.holmvik.quillbox";
// No message of these services comes near this; a bigger length is a broken or hostile peer.
inline constexpr uint32_t kMaxServiceMessage = 1u << 20;
// iOS starts at most this many house_arrest services at once and refuses the next with
// ServiceLimit until one closes (libimobiledevice issue 448, "fails after 5 instances").
inline constexpr size_t kHouseArrestLimit = 5;
// A started service whose connection never comes stops counting after this.
inline constexpr Seconds kUnclaimedService{10};

// What lockdownd tells about the phone.
struct DeviceValues {
    std::string serial;  // UniqueDeviceID, the serial usbmuxd lists
    std::string name;    // DeviceName
    std::string productVersion = "17.5";
    std::string productType = "iPhone15,2";
    std::string buildVersion = "21F79";
};

// A person holding the phone. trusted: the computer was trusted (also what usbmuxd's pair
// record follows); locked: a passcode stands before any session; fileSharing: the app's
// files may be shared (house_arrest starts); vend: the app's container may be handed out.
struct DeviceKnobs {
    std::atomic<bool> trusted{true};
    std::atomic<bool> locked{false};
    std::atomic<bool> fileSharing{true};
    std::atomic<bool> vend{true};
};

// lockdownd and house_arrest on loopback listeners, lockdownd put on mux's phone port 62078.
// Each house_arrest start hands out a one-use phone port (MuxServer::openOnce) and holds one of
// kHouseArrestLimit places from the StartService answer until its connection ends (or, never
// claimed, for kUnclaimedService); a start past them is refused with ServiceLimit and logged
// ("phone-sim: house_arrest refused: ...").
class DeviceServices {
  public:
    // container opens a fresh AFC over the app's container for each vend (nullptr: the
    // container cannot be opened). mux must outlive this. Throws Fail when a listener or the
    // TLS context cannot be made.
    DeviceServices(MuxServer& mux, std::shared_ptr<const PairRecord> record, DeviceValues values,
                   std::shared_ptr<DeviceKnobs> knobs,
                   std::function<std::shared_ptr<AFC>()> container);
    // Takes lockdownd off the phone port, stops both listeners and waits for every connection.
    ~DeviceServices();
    DeviceServices(const DeviceServices&) = delete;
    DeviceServices& operator=(const DeviceServices&) = delete;

    uint16_t lockdownPort() const;     // the local port standing for phone port 62078
    uint16_t houseArrestPort() const;  // the local port service starts lead to
    // Cancels every lockdownd, house_arrest and AFC connection; listeners stay.
    void dropAll();
    // house_arrest services started and not yet ended (connections open, plus starts whose
    // connection has not arrived yet), and the starts refused for the limit since start.
    size_t houseArrestSessions() const;
    size_t houseArrestRefused() const;

    // One connection's worth of each service on the calling thread, as the listeners run
    // them (tests and fuzzing feed them streams of their own). serveLockdown returns when
    // the client leaves, the stream ends or breaks, or a message cannot be read.
    // houseArrestVend answers the one vend request and returns the container when it was
    // vended (the stream then carries AFC), else nullptr. Neither throws for the peer's sake.
    void serveLockdown(Conn& conn);
    std::shared_ptr<AFC> houseArrestVend(Conn& conn);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// The message framing both services use: the 4-byte big-endian length, then the body.
std::string serviceFrame(std::string_view body);

}  // namespace vantry::sim
