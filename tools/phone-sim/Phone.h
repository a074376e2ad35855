#pragma once
// The whole simulated iPhone: the usbmuxd socket with the phone on its cable, the companion
// app's control service and WebDAV server on the phone ports 8091 and 8092, the same WebDAV
// server over TLS on a loopback "Wi-Fi" port, the device services libimobiledevice uses
// (lockdownd on phone port 62078, house_arrest, AFC over the app's container) with a pair
// record made at start, and the admin socket whose commands turn the knobs. The cable and the
// Wi-Fi each have a link model (LinkModel.h), off unless asked for. Construction starts
// everything; destruction stops it and removes its sockets.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Admin.h"
#include "App.h"
#include "Link.h"
#include "LinkModel.h"
#include "Lockdown.h"
#include "MuxServer.h"
#include "PairRecord.h"
#include "Server.h"

namespace vantry {
struct FolderKnobs;
}  // namespace vantry

namespace vantry::sim {

inline constexpr const char* kDefaultSerial = "00008110-000A5E3C1D2B9F01";
inline constexpr const char* kDefaultName = "Simulated iPhone";

struct PhoneOptions {
    std::string usbmuxd;  // socket path for the usbmuxd service
    std::string folder;   // the app's container folder
    std::string admin;    // admin socket path; empty: none
    std::string serial = kDefaultSerial;
    std::string password;  // the disk password
    std::string name = kDefaultName;
    bool untrusted = false;  // start without a pair record
    std::string tempRoot;    // where the certificate is made; empty: $TMPDIR or /tmp
    // Link models to start with; nullopt: off.
    std::optional<PathSettings> cableLink;
    std::optional<PathSettings> wifiLink;
    // Called (on an admin thread, after "ok" is sent) when an admin client says quit.
    std::function<void()> onQuit;
};

class Phone {
  public:
    // Starts every service. Throws Fail when one cannot start.
    explicit Phone(PhoneOptions options);
    ~Phone();
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;

    // Runs one admin command: "ok", "error: ...", or for status one line of key=value pairs.
    std::string run(const Command& command);
    std::string status() const;

    // One line per service served, for a person starting the phone by hand. Never the
    // password or its proof.
    std::vector<std::string> describe() const;

    App& app() { return *app_; }
    Link& link() { return link_; }
    // The Wi-Fi's link model; the cable's is mux().cable().
    Path& wifiPath() { return wifiPath_; }
    // The pairing usbmuxd hands out and lockdownd checks; fixed for the phone's life.
    const PairRecord& pairRecord() const { return *record_; }
    // Tests: the usbmuxd side itself, for faults no person holding a phone can make (a
    // phone port that leads nowhere).
    MuxServer& mux() { return *mux_; }

  private:
    std::string statusLocked() const;
    void serveControl(const std::shared_ptr<Conn>& c);
    // A raw TCP connection to the Wi-Fi port: its bytes cross the Wi-Fi's link model before
    // the TLS server sees them, so the handshake pays its round trips too.
    void serveWifi(const std::shared_ptr<Conn>& raw);
    void serveAdmin(const std::shared_ptr<Conn>& c);
    void openApp(bool open);
    void switchWifi(bool on);
    // Starts the Wi-Fi listener (on its earlier port when it can) and announces it.
    void listenWifi();

    PhoneOptions options_;
    std::string fingerprint_;
    std::unique_ptr<App> app_;
    Link link_;
    Path wifiPath_;  // before the servers that use it, so it outlives them
    std::shared_ptr<TlsServer> tls_;
    std::unique_ptr<MuxServer> mux_;
    std::unique_ptr<Server> control_;
    std::unique_ptr<Server> cable_;
    std::unique_ptr<Server> wifi_;
    std::unique_ptr<Server> admin_;
    std::shared_ptr<const PairRecord> record_;
    std::shared_ptr<DeviceKnobs> deviceKnobs_ = std::make_shared<DeviceKnobs>();
    // full for the AFC that house_arrest vends; the app's WebDAV server has its own.
    std::shared_ptr<FolderKnobs> afcKnobs_;
    std::unique_ptr<DeviceServices> services_;

    mutable std::mutex knobLock_;  // one admin command at a time; guards trusted_, network_
    bool trusted_ = true;
    bool network_ = false;  // the Wi-Fi entry is listed
};

}  // namespace vantry::sim
