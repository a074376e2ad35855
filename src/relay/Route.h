#pragma once
// The paths to the companion app's WebDAV server: the closed-disk server on loopback when it
// runs, the cable through a usbmuxd tunnel, pinned-TLS Wi-Fi addresses, and a peer found by
// browsing. One fresh connection per request, cable first.
//
// Any thread may call any operation. `lock_` guards the fields and is never held across a
// connection attempt.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Conn.h"
#include "platform/PeerBrowser.h"
#include "usbmux/Usbmux.h"

namespace vantry {

inline constexpr uint16_t kDefaultCablePort = 8092;
inline constexpr uint16_t kDefaultWifiPort = 8443;
inline constexpr Seconds kCableBackAfter{5};  // cable avoided this long after a failure
inline constexpr Seconds kHostBackoff{30};    // a failed Wi-Fi host is skipped this long
inline constexpr Seconds kWifiOpenLimit{4};
inline constexpr Seconds kPeerOpenLimit{5};
inline constexpr Seconds kClosedOpenLimit{5};

class Route : public std::enable_shared_from_this<Route> {
  public:
    using Now = std::function<Clock::time_point()>;

    // The browser and clock are seams for tests.
    static std::shared_ptr<Route> make(std::shared_ptr<PeerBrowser> browser = avahiBrowser(),
                                       Now now = Clock::now);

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

    // Field access, each under the lock.
    std::optional<Phone> phone() const;
    void setPhone(std::optional<Phone> phone);
    uint16_t cablePort() const;
    void setCablePort(uint16_t port);
    bool parts() const;
    void setParts(bool on);
    std::optional<std::string> base() const;
    void setBase(std::optional<std::string> base);
    std::optional<std::string> fp() const;
    std::vector<std::string> hosts() const;
    std::optional<uint16_t> closedPort() const;
    void setClosedPort(std::optional<uint16_t> port);
    std::optional<PeerEndpoint> lastPeer() const;

    // Cable back-off shared by every user of open():
    void cableFailed();  // a request over the cable failed now
    // avoidCable for a retry: true while no phone or kCableBackAfter or less since a failure.
    bool avoidCableOnRetry() const;
    // A Wi-Fi user regards the cable as back: a phone and more than kCableBackAfter since.
    bool cableIsBack() const;

    size_t openCableConns() const;

  private:
    Route(std::shared_ptr<PeerBrowser> browser, Now now);
    std::optional<Opened> tryCable();
    std::shared_ptr<Conn> peer(const std::string& fp);

    std::shared_ptr<PeerBrowser> browser_;
    Now now_;

    mutable std::mutex lock_;
    std::optional<Phone> phone_;
    std::vector<std::string> hosts_;
    std::optional<std::string> fp_;
    std::optional<std::string> base_;
    std::map<const Conn*, std::weak_ptr<Conn>> cableConns_;
    uint16_t cablePort_ = kDefaultCablePort;
    bool parts_ = false;
    std::optional<Clock::time_point> cableFailedAt_;  // nullopt: the distant past
    std::map<std::string, Clock::time_point> hostFailedAt_;
    std::optional<uint16_t> closedPort_;
    std::optional<PeerEndpoint> lastPeer_;
};

}  // namespace vantry
