#include "MuxServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <list>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Conn.h"
#include "base/Fd.h"
#include "platform/Listener.h"
#include "platform/Service.h"
#include "usbmux/Plist.h"
#include "usbmux/UsbmuxProtocol.h"

namespace vantry::sim {
namespace {

using namespace vantry::usbmux;

constexpr Seconds kNoLimit{1e10};         // idle clients and tunnels wait as long as they like
constexpr Seconds kRequestBodyLimit{30};  // per read, once a frame has begun
constexpr Seconds kReplyLimit{10};
constexpr Seconds kEventLimit{5};           // a listener that does not read is dropped
constexpr Seconds kPhoneOpenLimit{3};       // to the local port standing for the phone's port
constexpr uint32_t kMaxRequest = 1u << 20;  // requests are a few hundred bytes
constexpr size_t kListenerRead = 1u << 20;
constexpr int kBacklog = 128;

// Phone ports lockdownd hands out for services, as a real phone picks them.
constexpr uint16_t kFirstServicePort = 49152;
constexpr uint16_t kServicePorts = 16000;

// usbmuxd's answer to ReadBUID; not part of our own client's words.
constexpr const char* kReadBuid = "ReadBUID";
constexpr const char* kBuid = "BUID";

// What a real iPhone reports; clients only display these.
constexpr uint64_t kSimProductId = 0x12a8;
constexpr uint64_t kSimLocationId = 0x14100000;

void wakeUp(const Fd& wake) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
}

void drain(const Fd& wake) {
    uint64_t count;
    [[maybe_unused]] auto n = ::read(wake.get(), &count, sizeof count);
}

PlistPtr result(uint64_t number) {
    PlistPtr d(plist_new_dict());
    plist_dict_set_item(d.get(), kMessageType, plist_new_string(kResult));
    plist_dict_set_item(d.get(), kNumber, plist_new_uint(number));
    return d;
}

// One client of the socket, served on its Service worker. conn is set before the client is
// listed; the rest is guarded by State::lock.
struct Client {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<Conn> phone;  // the bridged side once Connect got that far
    bool tunnel = false;          // bridging; unplug drops it
    bool listening = false;       // after Listen: gets Attached/Detached events
    std::deque<std::string> events;
    Fd wake;  // eventfd, made when listening starts
};

}  // namespace

struct MuxServer::State {
    std::string socketPath;
    std::string serial;

    mutable std::mutex lock;
    bool plugged = true;
    int64_t nextId = 1;
    int64_t usbId = 0;
    std::optional<int64_t> networkId;  // while the Wi-Fi entry is listed
    bool trusted = true;
    std::map<uint16_t, uint16_t> ports;
    std::deque<std::pair<uint16_t, uint16_t>> oncePorts;  // phone port, local port; oldest first
    uint16_t nextServicePort = 0;
    std::string record;  // PairRecordData; empty: the placeholder
    std::string buid;
    std::list<std::shared_ptr<Client>> clients;
    bool stopping = false;

    Path cable;  // every tunnel crosses it; guarded by its own lock

    // Accepts and runs one worker per client; its handlers use this State, so stop() waits
    // for them before the State can go.
    std::unique_ptr<Service> service;

    // --- under lock ---
    PlistPtr deviceEntry(int64_t id, bool usb) const;
    void broadcast(PlistPtr event);

    void run(const std::shared_ptr<Conn>& conn);
    void serve(const std::shared_ptr<Client>& client);
    bool handle(Client& client, plist_t request, uint32_t tag);
    void connect(Client& client, plist_t request, uint32_t tag);
    void listen(Client& client, uint32_t tag);
    void reply(Conn& c, plist_t dict, uint32_t tag, Seconds limit = kReplyLimit);
    void stop();
};

PlistPtr MuxServer::State::deviceEntry(int64_t id, bool usb) const {
    plist_t props = plist_new_dict();
    plist_dict_set_item(props, kConnectionType, plist_new_string(usb ? kUsb : kNetwork));
    plist_dict_set_item(props, kDeviceId, plist_new_uint(static_cast<uint64_t>(id)));
    plist_dict_set_item(props, kSerialNumber, plist_new_string(serial.c_str()));
    plist_dict_set_item(props, kLocationId, plist_new_uint(usb ? kSimLocationId : 0));
    plist_dict_set_item(props, kProductId, plist_new_uint(kSimProductId));
    if (!usb) {
        // A BSD sockaddr_in for 127.0.0.1 (length byte, family, port, address), as usbmuxd
        // passes on what the phone's Bonjour record said.
        const char address[16] = {16, 2, 0, 0, 127, 0, 0, 1};
        plist_dict_set_item(props, kNetworkAddress, plist_new_data(address, sizeof address));
    }
    PlistPtr entry(plist_new_dict());
    plist_dict_set_item(entry.get(), kDeviceId, plist_new_uint(static_cast<uint64_t>(id)));
    plist_dict_set_item(entry.get(), kMessageType, plist_new_string(kAttached));
    plist_dict_set_item(entry.get(), kProperties, props);
    return entry;
}

void MuxServer::State::broadcast(PlistPtr event) {
    std::string bytes = frame(plistXml(event.get()), kEventTag);
    for (auto& c : clients) {
        if (!c->listening) continue;
        c->events.push_back(bytes);
        wakeUp(c->wake);
    }
}

void MuxServer::State::reply(Conn& c, plist_t dict, uint32_t tag, Seconds limit) {
    c.put(frame(plistXml(dict), tag), limit);
}

void MuxServer::State::run(const std::shared_ptr<Conn>& conn) {
    auto client = std::make_shared<Client>();
    client->conn = conn;
    {
        std::lock_guard g(lock);
        if (stopping) return;
        clients.push_back(client);
    }
    serve(client);
    std::lock_guard g(lock);
    clients.remove(client);
}

void MuxServer::State::serve(const std::shared_ptr<Client>& client) {
    Conn& c = *client->conn;
    try {
        for (;;) {
            auto head = c.get(kHeaderSize, kHeaderSize, kNoLimit);
            if (!head || head->size() < kHeaderSize) break;
            Header h = parseHeader(*head);
            // Anything but a sane property-list frame ends the conversation.
            if (h.length < kHeaderSize || h.length > kMaxRequest || h.type != kPlistMessage) break;
            std::string body;
            size_t want = h.length - kHeaderSize;
            while (body.size() < want) {
                auto piece = c.get(want - body.size(), 1, kRequestBodyLimit);
                if (!piece) break;
                body += *piece;
            }
            if (body.size() < want || body.empty()) break;
            plist_t parsed = nullptr;
            plist_from_memory(body.data(), static_cast<uint32_t>(body.size()), &parsed);
            PlistPtr request(parsed);
            if (!request || plist_get_node_type(request.get()) != PLIST_DICT) break;
            if (!handle(*client, request.get(), h.tag)) break;
        }
    } catch (const Fail&) {
    }
    client->conn->cancel();
    {
        std::lock_guard g(lock);
        if (client->phone) client->phone->cancel();
        client->tunnel = false;
        client->listening = false;
    }
}

// Returns whether the client may send another request on this connection.
bool MuxServer::State::handle(Client& client, plist_t request, uint32_t tag) {
    auto type = plistText(plist_dict_get_item(request, kMessageType)).value_or("");
    Conn& c = *client.conn;
    if (type == kListDevices) {
        PlistPtr answer(plist_new_dict());
        plist_t list = plist_new_array();
        {
            std::lock_guard g(lock);
            if (networkId) plist_array_append_item(list, deviceEntry(*networkId, false).release());
            if (plugged) plist_array_append_item(list, deviceEntry(usbId, true).release());
        }
        plist_dict_set_item(answer.get(), kDeviceList, list);
        reply(c, answer.get(), tag);
        return true;
    }
    if (type == kReadPairRecord) {
        auto id = plistText(plist_dict_get_item(request, kPairRecordId));
        bool found;
        std::string data;
        {
            std::lock_guard g(lock);
            found = trusted && id == serial;
            data = record;
        }
        if (!found) {
            reply(c, result(kResultBadDevice).get(), tag);
            return true;
        }
        if (data.empty()) {
            PlistPtr placeholder(plist_new_dict());
            plist_dict_set_item(placeholder.get(), "HostID", plist_new_string("SIMULATED-HOST"));
            plist_dict_set_item(placeholder.get(), "SystemBUID",
                                plist_new_string("SIMULATED-BUID"));
            data = plistXml(placeholder.get());
        }
        PlistPtr answer(plist_new_dict());
        plist_dict_set_item(answer.get(), kPairRecordData,
                            plist_new_data(data.data(), data.size()));
        reply(c, answer.get(), tag);
        return true;
    }
    if (type == kConnect) {
        connect(client, request, tag);
        return false;
    }
    if (type == kListen) {
        listen(client, tag);
        return false;
    }
    if (type == kReadBuid) {
        std::string id;
        {
            std::lock_guard g(lock);
            id = buid;
        }
        if (id.empty()) {
            reply(c, result(kResultBadCommand).get(), tag);
            return true;
        }
        PlistPtr answer(plist_new_dict());
        plist_dict_set_item(answer.get(), kBuid, plist_new_string(id.c_str()));
        reply(c, answer.get(), tag);
        return true;
    }
    // SavePairRecord, DeletePairRecord and the rest are not simulated.
    reply(c, result(kResultBadCommand).get(), tag);
    return true;
}

void MuxServer::State::connect(Client& client, plist_t request, uint32_t tag) {
    Conn& c = *client.conn;
    auto id = plistUint(plist_dict_get_item(request, kDeviceId));
    auto swapped = plistUint(plist_dict_get_item(request, kPortNumber));
    std::optional<uint16_t> local;
    bool deviceKnown;
    uint16_t port = swapped && *swapped <= 0xffff ? swapPort(static_cast<uint16_t>(*swapped)) : 0;
    {
        std::lock_guard g(lock);
        deviceKnown = plugged && id && static_cast<int64_t>(*id) == usbId;
        if (auto it = ports.find(port); deviceKnown && swapped && it != ports.end())
            local = it->second;
        for (auto it = oncePorts.begin(); deviceKnown && swapped && !local && it != oncePorts.end();
             ++it) {
            if (it->first != port) continue;
            local = it->second;
            oncePorts.erase(it);
            break;
        }
    }
    if (!deviceKnown) return reply(c, result(kResultBadDevice).get(), tag);
    if (!local) return reply(c, result(kResultRefused).get(), tag);

    auto phone = Conn::tcp("127.0.0.1", *local);
    {
        std::lock_guard g(lock);
        if (stopping) return;
        client.phone = phone;
    }
    try {
        phone->open(kPhoneOpenLimit);
    } catch (const Fail&) {
        return reply(c, result(kResultRefused).get(), tag);
    }
    // The phone's own set-up of the connection: one round trip on a modelled cable.
    if (!cable.setUp(c)) return;
    bool stillThere;
    {
        // An unplug while the phone side was opening has already passed this client by.
        std::lock_guard g(lock);
        stillThere = plugged && static_cast<int64_t>(*id) == usbId && !stopping;
        client.tunnel = stillThere;
    }
    if (!stillThere) return reply(c, result(kResultRefused).get(), tag);
    reply(c, result(kResultOk).get(), tag);
    cable.bridge(c, *phone);
}

void MuxServer::State::listen(Client& client, uint32_t tag) {
    Conn& c = *client.conn;
    reply(c, result(kResultOk).get(), tag);
    {
        // The devices present now are the first events, queued under the same lock as any
        // later change so that none is missed or doubled.
        std::lock_guard g(lock);
        client.wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (client.wake.get() < 0) return;
        client.listening = true;
        if (networkId) {
            client.events.push_back(
                frame(plistXml(deviceEntry(*networkId, false).get()), kEventTag));
        }
        if (plugged)
            client.events.push_back(frame(plistXml(deviceEntry(usbId, true).get()), kEventTag));
    }
    for (;;) {
        std::deque<std::string> out;
        {
            std::lock_guard g(lock);
            out.swap(client.events);
        }
        for (auto& bytes : out) c.put(bytes, kEventLimit);
        pollfd fds[2] = {{c.fd(), POLLIN, 0}, {client.wake.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) drain(client.wake);
        if (fds[0].revents) {
            // A listener has nothing more to say; this is its end of stream or junk.
            if (!c.get(kListenerRead, 1, kReplyLimit)) return;
        }
    }
}

void MuxServer::State::stop() {
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard g(lock);
        if (stopping) return;
        stopping = true;
        for (auto& c : clients) {
            conns.push_back(c->conn);
            if (c->phone) conns.push_back(c->phone);
        }
    }
    service->stop();
    for (auto& c : conns) c->cancel();
    service->dropAll();
    service->workers().join();
    service.reset();  // closes and removes the socket
}

MuxServer::MuxServer(std::string socketPath, std::string serial)
    : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.socketPath = std::move(socketPath);
    s.serial = std::move(serial);
    s.usbId = s.nextId++;
    auto listener = Listener::unixSocket(s.socketPath, kBacklog);
    // Like the real socket: any local user may talk to it.
    ::chmod(s.socketPath.c_str(), 0666);
    s.service = std::make_unique<Service>(
        std::move(listener), [&s](std::shared_ptr<Conn> c) { s.run(c); }, Service::Options{});
}

MuxServer::~MuxServer() {
    state_->stop();
}

const std::string& MuxServer::socketPath() const {
    return state_->socketPath;
}

void MuxServer::setPort(uint16_t phonePort, std::optional<uint16_t> localPort) {
    std::lock_guard g(state_->lock);
    if (localPort)
        state_->ports[phonePort] = *localPort;
    else
        state_->ports.erase(phonePort);
}

uint16_t MuxServer::openOnce(uint16_t localPort) {
    std::lock_guard g(state_->lock);
    State& s = *state_;
    uint16_t port;
    do {
        port = static_cast<uint16_t>(kFirstServicePort + s.nextServicePort);
        s.nextServicePort = static_cast<uint16_t>((s.nextServicePort + 1) % kServicePorts);
    } while (s.ports.count(port));
    std::erase_if(s.oncePorts, [&](const auto& p) { return p.first == port; });
    if (s.oncePorts.size() >= kOncePorts) s.oncePorts.pop_front();
    s.oncePorts.emplace_back(port, localPort);
    return port;
}

void MuxServer::setPairRecord(std::string recordPlist, std::string systemBuid) {
    std::lock_guard g(state_->lock);
    state_->record = std::move(recordPlist);
    state_->buid = std::move(systemBuid);
}

void MuxServer::unplug() {
    std::vector<std::shared_ptr<Conn>> dropped;
    {
        std::lock_guard g(state_->lock);
        if (!state_->plugged) return;
        state_->plugged = false;
        state_->oncePorts.clear();
        for (auto& c : state_->clients) {
            if (!c->tunnel) continue;
            dropped.push_back(c->conn);
            dropped.push_back(c->phone);
        }
        PlistPtr event(plist_new_dict());
        plist_dict_set_item(event.get(), kMessageType, plist_new_string(kDetached));
        plist_dict_set_item(event.get(), kDeviceId,
                            plist_new_uint(static_cast<uint64_t>(state_->usbId)));
        state_->broadcast(std::move(event));
    }
    // cancel() only shuts the sockets down; the bridge threads notice and end by themselves.
    for (auto& c : dropped) c->cancel();
}

void MuxServer::plug() {
    std::lock_guard g(state_->lock);
    if (state_->plugged) return;
    state_->plugged = true;
    state_->usbId = state_->nextId++;
    state_->broadcast(state_->deviceEntry(state_->usbId, true));
}

bool MuxServer::plugged() const {
    std::lock_guard g(state_->lock);
    return state_->plugged;
}

int64_t MuxServer::deviceId() const {
    std::lock_guard g(state_->lock);
    return state_->usbId;
}

void MuxServer::setTrusted(bool trusted) {
    std::lock_guard g(state_->lock);
    state_->trusted = trusted;
}

// The Wi-Fi entry stays listed while the cable is out, as a phone on the same network does;
// Connect to it is refused, since the simulated Wi-Fi path does not go through usbmuxd.
void MuxServer::setNetworkEntry(bool on) {
    std::lock_guard g(state_->lock);
    if (on == state_->networkId.has_value()) return;
    if (on) {
        state_->networkId = state_->nextId++;
        state_->broadcast(state_->deviceEntry(*state_->networkId, false));
        return;
    }
    PlistPtr event(plist_new_dict());
    plist_dict_set_item(event.get(), kMessageType, plist_new_string(kDetached));
    plist_dict_set_item(event.get(), kDeviceId,
                        plist_new_uint(static_cast<uint64_t>(*state_->networkId)));
    state_->networkId.reset();
    state_->broadcast(std::move(event));
}

Path& MuxServer::cable() {
    return state_->cable;
}

size_t MuxServer::openTunnels() const {
    std::lock_guard g(state_->lock);
    size_t n = 0;
    for (auto& c : state_->clients) n += c->tunnel ? 1 : 0;
    return n;
}

}  // namespace vantry::sim
