#pragma once
// The usbmuxd side of the simulated iPhone: a Unix socket speaking usbmuxd's framed
// property-list protocol (ListDevices, ReadPairRecord, ReadBUID, Listen, Connect), enough for
// our own client, libusbmuxd's tools (iproxy) and libimobiledevice. Connect bridges the stream
// to a local TCP port that stands for the phone's port, across the cable's link model.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "LinkModel.h"

namespace vantry::sim {

class MuxServer {
  public:
    // Listens on socketPath (a stale socket there is replaced, any other file refused), open to
    // every local user as the real one is. The phone starts plugged in, trusted, with no ports
    // open. Throws Fail when the socket cannot be made.
    MuxServer(std::string socketPath, std::string serial);
    // Stops accepting, drops every client and tunnel, waits for their threads and removes
    // the socket file.
    ~MuxServer();
    MuxServer(const MuxServer&) = delete;
    MuxServer& operator=(const MuxServer&) = delete;

    const std::string& socketPath() const;

    // The phone's port `phonePort` is served by 127.0.0.1:localPort; nullopt closes it
    // (Connect is then refused with a non-zero Number). Open tunnels are not touched.
    void setPort(uint16_t phonePort, std::optional<uint16_t> localPort);

    // Pulling the cable: the device leaves the list and every open tunnel drops at once.
    // Plugging back in gives the device a new DeviceID, as a real re-plug does.
    void unplug();
    void plug();
    bool plugged() const;
    int64_t deviceId() const;

    // A service port as lockdownd hands one out: a fresh phone port that leads to localPort
    // for one Connect only. At most kOncePorts wait unused; the oldest goes first. Cleared by
    // unplug.
    static constexpr size_t kOncePorts = 16;
    uint16_t openOnce(uint16_t localPort);

    // The pair record ReadPairRecord hands out (PairRecordData, an XML property list) and the
    // computer's SystemBUID ReadBUID answers. Without one, a placeholder record is handed out
    // and ReadBUID is refused.
    void setPairRecord(std::string recordPlist, std::string systemBuid);
    void setTrusted(bool trusted);  // whether ReadPairRecord finds a record
    void setNetworkEntry(bool on);  // list a Wi-Fi ("Network") entry before the USB one

    size_t openTunnels() const;

    // The cable every tunnel crosses: its model (off at first) and its byte count. A Connect
    // that succeeds costs one round trip of it before the reply.
    Path& cable();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vantry::sim
