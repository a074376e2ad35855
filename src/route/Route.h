#pragma once
// The paths to the companion app's WebDAV server: the closed-disk server on loopback when it
// runs, the cable through a usbmuxd tunnel, pinned-TLS Wi-Fi addresses, and a peer found by
// browsing. One connection per request, cable first: a fresh one, or while requests keep
// coming one opened ahead (Warm.h) for exactly that path.
//
// Any thread may call any operation. `lock_` guards the fields and is never held across a
// connection attempt. What the route has learned (the phone, the app's greeting, the base,
// the closed disk's port) is read in one snapshot, `state()`.
//
// From the first setPhone with a phone on, the route hears usbmuxd's own Attached and Detached
// events for that phone's serial (a MuxWatch, whose thread the route owns and joins when it
// goes; the thread holds no reference to the route): a Detached takes the phone off the cable
// at once, an Attached gives it its new DeviceID and makes the cable the next path at once.
// Without the events (usbmuxd refuses or breaks the Listen) the cable is judged as before:
// by the phone others set and by failures.

#include <chrono>
#include <condition_variable>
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
#include "route/Warm.h"
#include "usbmux/MuxWatch.h"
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

    // The browser, clock, probe limit and warm connections' timing are seams for tests.
    static std::shared_ptr<Route> make(std::shared_ptr<PeerBrowser> browser = avahiBrowser(),
                                       Now now = Clock::now,
                                       Seconds probeLimit = kProbeAnswerLimit,
                                       WarmSettings warm = {});
    // Stops and joins the event watcher before anything it touches goes.
    ~Route();
    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;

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
        uint64_t attachment = 0;  // attachments() when a cable path was opened
        // Opened ahead of this request. The phone may have closed it just before the request
        // went (a warm connection is looked at, but the look can be overtaken): a request that
        // provably did not reach the phone's program goes again on a fresh one (see
        // mayGoAgainFresh), and that is no failure of the path.
        bool warm = false;
    };
    // A ready connection: closed disk if it runs, else the cable unless avoided, else Wi-Fi
    // hosts, else a peer. A warm one of the path chosen unless fresh. Throws Fail("no Wi-Fi
    // route"), Fail("Wi-Fi route unreachable") or the closed disk's open error.
    Opened open(bool avoidCable, bool fresh = false);

    // Whether a request that failed on a warm connection before any byte of its answer
    // arrived may go once more, on a fresh connection, without counting a failure: when a
    // send found the phone's end closed (the phone's program never had the whole request),
    // or when sending it twice changes nothing (repeatable).
    static bool mayGoAgainFresh(const Opened& path, bool repeatable);

    // Warm connections ready now (and of those, the ones the phone has not closed), and
    // the threads keeping them; for tests.
    size_t warmConns() const { return warm_->ready(); }
    size_t warmConnsOpen() const { return warm_->readyOpen(); }
    size_t warmThreads() const { return warm_->threads(); }
    size_t warmStaleSeen() const { return warm_->staleSeen(); }
    // Whether Wi-Fi host entry holds a TLS session to resume.
    bool holdsTlsSession(const std::string& entry) const;

    // Hosts equal to "-" are the app's placeholder and are dropped; fp nullopt forgets Wi-Fi.
    // The phone announcing its hosts is news newer than their failures: their back-off ends.
    // (Greetings come over the cable, so while they come Wi-Fi carries nothing; once the cable
    // goes, the back-off holds as before.)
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
                                                const std::string& fp,
                                                std::shared_ptr<TlsResumption> resume = nullptr);

    Learned state() const;
    // What an answered greeting teaches: the cable port when given, PARTS, and the Wi-Fi
    // addresses with their fingerprint when given, as setWifi (a greeting without them
    // forgets nothing).
    void learn(const Greeting& greeting);
    // The phone on the cable, as the caller found it (nullopt: none). The first phone starts
    // the event watcher, which from then on follows the latest phone's serial. A phone whose
    // DeviceID the watcher has seen detach is stale news and is ignored.
    void setPhone(std::optional<Phone> phone);
    // The controller's pieces of a greeting, set one by one.
    void setCablePort(uint16_t port);
    void setParts(bool parts);
    void setBase(std::optional<std::string> base);
    void setClosedPort(std::optional<uint16_t> port);
    std::optional<PeerEndpoint> lastPeer() const;

    // Cable back-off shared by every user of open():
    void cableFailed();  // a request over the cable failed now; also a tunnel open() could not make
    // The same for a request on path, unless the phone has come back on the cable since path
    // was opened: a failure noticed late belongs to the attachment that is gone.
    void cableFailed(const Opened& path);
    // avoidCable for a retry: true while no phone or kCableBackAfter or less since a failure.
    bool avoidCableOnRetry() const;
    // A Wi-Fi user regards the cable as back: a phone and more than kCableBackAfter since.
    bool cableIsBack() const;

    // Cable connections open for requests (warm ones waiting for a request are not counted).
    size_t openCableConns() const;

    // usbmuxd's events as the watcher hands them over; public for tests that play them.
    // Detached for the phone's DeviceID: the phone is off the cable (a cable failure now, and
    // every open cable connection cancelled). Attached by USB for the followed serial with a
    // DeviceID not in use: the phone with that id, and no cable failure on record. Anything
    // else is ignored.
    void heard(const MuxEvent& event);
    // Attached events taken so far; a pause() started with this value ends at the next one.
    uint64_t attachments() const;
    // The pause between attempts that got nowhere: limit, or less when the phone comes back
    // on the cable (attachments() differs from seen; nullopt: from its value now).
    void pause(Seconds limit, std::optional<uint64_t> seen = std::nullopt);
    // Whether the watcher's Listen is answered now (false before the first phone).
    bool hearsUsbmuxd() const;

  private:
    Route(std::shared_ptr<PeerBrowser> browser, Now now, Seconds probeLimit, WarmSettings warm);
    std::optional<Opened> tryCable(bool fresh);
    std::shared_ptr<Conn> peer(const std::string& fp);
    static WarmPath cablePath(const Phone& phone, uint16_t port, uint64_t attachment);
    static WarmPath wifiPath(const std::string& entry, const std::string& fp);
    void dropWarmCable();
    void dropWarmWifi();
    // After the Wi-Fi hosts or the pin changed.
    void wifiChanged();
    void setPhoneLocked(std::optional<Phone> phone);

    std::shared_ptr<PeerBrowser> browser_;
    Now now_;
    Seconds probeLimit_;

    mutable std::mutex lock_;
    Learned learned_;
    // The open cable connections. Apart from the route, so that a connection's cancel handler
    // keeps only this alive: a handler run on the watcher's thread (heard() cancels) must never
    // be the route's last owner, whose going joins that thread.
    struct CableConns {
        std::mutex lock;  // taken after lock_ when both are
        std::map<const Conn*, std::weak_ptr<Conn>> conns;
    };
    const std::shared_ptr<CableConns> cableConns_ = std::make_shared<CableConns>();
    // Registers a cable connection, so that dropCable() and an unplug cancel it.
    static void track(const std::shared_ptr<CableConns>& book, const std::shared_ptr<Conn>& conn);
    std::vector<std::shared_ptr<Conn>> liveCableConns() const;
    std::optional<Clock::time_point> cableFailedAt_;  // nullopt: the distant past
    std::map<std::string, Clock::time_point> hostFailedAt_;
    std::optional<PeerEndpoint> lastPeer_;
    // Wi-Fi hosts' TLS sessions under the pin they were made with. Apart from the route, as
    // the warm connections' opener uses it.
    struct Sessions {
        std::mutex lock;
        std::map<std::string, std::shared_ptr<TlsResumption>> byHost;  // "entry|fp"
    };
    const std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
    // The TLS sessions of one Wi-Fi host under one pin.
    static std::shared_ptr<TlsResumption> resumption(Sessions& sessions, const std::string& entry,
                                                     const std::string& fp);
    std::optional<std::string> followed_;  // the serial the watcher follows
    std::optional<int64_t> knownId_;       // its latest DeviceID, also while off the cable
    std::optional<int64_t> goneId_;        // its latest DeviceID that usbmuxd said detached
    uint64_t attachments_ = 0;
    std::condition_variable attached_;
    // Before the watcher, so that it goes after it; its threads use only what they hold.
    std::unique_ptr<WarmConns> warm_;
    // Last, so that it stops first; its thread calls heard() on this route.
    std::unique_ptr<MuxWatch> watch_;
};

}  // namespace vantry
