#pragma once
// The paths to the companion app's WebDAV server: the closed-disk server on loopback when it
// runs, the cable through a usbmuxd tunnel, pinned-TLS Wi-Fi addresses, and a peer found by
// browsing. One fresh connection per request, cable first.
//
// Any thread may call any operation. `lock_` guards the fields and is never held across a
// connection attempt. What the route has learned (the phone, the app's greeting, the base,
// the closed disk's port) is read in one snapshot, `state()`.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/ControlProtocol.h"
#include "control/Greeting.h"
#include "platform/Conn.h"
#include "platform/PeerBrowser.h"
#include "usbmux/Usbmux.h"

namespace vantry {

inline constexpr Seconds kCableBackAfter{5};  // cable avoided this long after a failure
inline constexpr Seconds kHostBackoff{30};    // a failed Wi-Fi host is skipped this long
inline constexpr Seconds kWifiOpenLimit{4};
inline constexpr Seconds kPeerOpenLimit{5};
inline constexpr Seconds kClosedOpenLimit{5};
inline constexpr Seconds kProbeAnswerLimit{15};  // wifiAnswers() waits this long for a head

class Route : public std::enable_shared_from_this<Route> {
  public:
    using Now = std::function<Clock::time_point()>;

    // The browser, clock and probe limit are seams for tests.
    static std::shared_ptr<Route> make(std::shared_ptr<PeerBrowser> browser = avahiBrowser(),
                                       Now now = Clock::now,
                                       Seconds probeLimit = kProbeAnswerLimit);

    // What the route knows, as one value read under the lock.
    struct Learned {
        std::optional<Phone> phone;  // on the cable; nullopt when none is attached
        uint16_t cablePort = control::kWebDavPort;
        bool parts = false;  // the app takes resumable uploads
        std::optional<std::string> base;
        std::vector<std::string> hosts;  // Wi-Fi addresses, in preference order
        std::optional<std::string> fp;   // nullopt: no Wi-Fi path is known
        std::optional<uint16_t> closedPort;
    };

    struct Opened {
        std::shared_ptr<Conn> conn;
        bool wifi = false;  // not over the cable
    };
    // A ready connection: closed disk if it runs, else the cable unless avoided, else Wi-Fi
    // hosts, else a peer. Throws Fail("no Wi-Fi route"), Fail("Wi-Fi route unreachable") or
    // the closed disk's open error.
    Opened open(bool avoidCable);

    // Hosts equal to "-" are the app's placeholder and are dropped; fp nullopt forgets Wi-Fi.
    void setWifi(std::vector<std::string> hosts, std::optional<std::string> fp);
    // Cancels every open cable connection, waking the threads that use them.
    void dropCable();
    // Whether the app's server answers a PROPFIND of the base over a non-cable path.
    bool wifiAnswers();

    // The port after the last colon, or 8443.
    static uint16_t portOnly(std::string_view host);
    // Splits "host", "host:port" or "[v6]:port" into a host to dial and a port.
    static std::pair<std::string, uint16_t> splitHost(std::string_view entry);
    // An unopened TLS connection accepting only the certificate whose SHA-256 is fp.
    static std::shared_ptr<Conn> wifiConnection(const std::string& host, uint16_t port,
                                                const std::string& fp);

    Learned state() const;
    // What an answered greeting teaches: the cable port when given, PARTS, and the Wi-Fi
    // addresses with their fingerprint when given (a greeting without them forgets nothing).
    void learn(const Greeting& greeting);
    void setPhone(std::optional<Phone> phone);
    // The controller's pieces of a greeting, set one by one.
    void setCablePort(uint16_t port);
    void setParts(bool parts);
    void setBase(std::optional<std::string> base);
    void setClosedPort(std::optional<uint16_t> port);
    std::optional<PeerEndpoint> lastPeer() const;

    // Cable back-off shared by every user of open():
    void cableFailed();  // a request over the cable failed now; also a tunnel open() could not make
    // avoidCable for a retry: true while no phone or kCableBackAfter or less since a failure.
    bool avoidCableOnRetry() const;
    // A Wi-Fi user regards the cable as back: a phone and more than kCableBackAfter since.
    bool cableIsBack() const;

    size_t openCableConns() const;

  private:
    Route(std::shared_ptr<PeerBrowser> browser, Now now, Seconds probeLimit);
    std::optional<Opened> tryCable();
    std::shared_ptr<Conn> peer(const std::string& fp);

    std::shared_ptr<PeerBrowser> browser_;
    Now now_;
    Seconds probeLimit_;

    mutable std::mutex lock_;
    Learned learned_;
    std::map<const Conn*, std::weak_ptr<Conn>> cableConns_;
    std::optional<Clock::time_point> cableFailedAt_;  // nullopt: the distant past
    std::map<std::string, Clock::time_point> hostFailedAt_;
    std::optional<PeerEndpoint> lastPeer_;
};

}  // namespace vantry
