/*
 * Talks to usbmuxd as a client: finds a phone on the cable, checks for its pair record and opens
 * tunnels to its ports. lookUpCable, trusted and usbTunnel each take a new connection from
 * usbmuxdConnection, open it and send one dictionary through muxMessage. The small functions at
 * the end read the reply. A query cancels its connection once answered, while an accepted Connect
 * leaves it open as the tunnel itself. The address is read from the environment for each
 * connection, and no state is kept here between calls.
 */
#include "usbmux/Usbmux.h"

#include <cstdlib>
#include <string_view>

#include "base/Log.h"
#include "base/Text.h"
#include "usbmux/UsbmuxProtocol.h"

namespace vantry {
namespace {

using namespace usbmux;

constexpr const char* kDefaultSocket = "/var/run/usbmuxd";
constexpr const char* kAddressVariable = "USBMUXD_SOCKET_ADDRESS";
// Marks a socket path in the environment variable; without it the value is read as host and port.
constexpr std::string_view kUnixPrefix = "UNIX:";

constexpr Seconds kQueryOpenLimit{3};   // usbPhone, trusted
constexpr Seconds kTunnelOpenLimit{5};  // usbTunnel
constexpr Seconds kReplyReadLimit{15};  // per read, header and each piece of the body

// "host:port" with a decimal port 1..65535 after the last colon; [v6] brackets are dropped.
std::shared_ptr<Conn> tcpAddress(std::string_view address) {
    // The last colon is used because an IPv6 host contains colons itself: "[::1]:27015" splits
    // into "[::1]" and "27015", and the brackets then come off.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return nullptr;
    std::string_view host = address.substr(0, colon);
    std::string_view digits = address.substr(colon + 1);
    auto port = portValue(digits);
    if (!port || *port == 0) return nullptr;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return Conn::tcp(std::string(host), *port);
}

// Starts a message with its type alone; callers add their own keys and muxMessage adds the
// client's names.
PlistPtr request(const char* type) {
    PlistPtr dict(plist_new_dict());
    plist_dict_set_item(dict.get(), kMessageType, plist_new_string(type));
    return dict;
}

}  // namespace

namespace {

// The address the environment names, when it is one libusbmuxd would take.
std::optional<std::string> addressFromEnvironment() {
    const char* env = std::getenv(kAddressVariable);
    // A variable that is set but empty counts as unset.
    if (!env || !*env) return std::nullopt;
    std::string_view address = env;
    if (address.starts_with(kUnixPrefix)) {
        // A bare "UNIX:" with no path falls through to nullopt, and so to the default socket.
        if (address.size() > kUnixPrefix.size()) return std::string(address);
    } else if (tcpAddress(address)) {
        return std::string(address);
    }
    return std::nullopt;
}

}  // namespace

// Gives the address in the variable's own form, prefix included, with the same fallback to the
// default socket as usbmuxdConnection.
std::string usbmuxdAddress() {
    return addressFromEnvironment().value_or(std::string(kUnixPrefix) + kDefaultSocket);
}

std::shared_ptr<Conn> usbmuxdConnection() {
    if (auto address = addressFromEnvironment()) {
        std::string_view a = *address;
        if (a.starts_with(kUnixPrefix))
            return Conn::unixSocket(std::string(a.substr(kUnixPrefix.size())));
        // The same parse has just accepted this address in addressFromEnvironment, so it does not
        // fail on its form here.
        return tcpAddress(a);
    }
    return Conn::unixSocket(kDefaultSocket);
}

// Sends one message on an open connection and waits for its reply. The caller's dictionary is
// changed: both client names are set in it. Throws Fail when no full header arrives, the length is
// above kMaxFrame, or the body cannot be parsed.
PlistPtr muxMessage(Conn& c, plist_t message) {
    plist_dict_set_item(message, kClientVersionString, plist_new_string(kOurName));
    plist_dict_set_item(message, kProgName, plist_new_string(kOurName));

    c.put(frame(plistXml(message)), kSendLimit);

    auto head = c.get(kHeaderSize, kHeaderSize, kReplyReadLimit);
    if (!head || head->size() < kHeaderSize) throw Fail("usbmuxd closed");
    uint32_t length = parseHeader(*head).length;
    // The length is checked before anything is sized by it.
    if (length > kMaxFrame) throw Fail("usbmuxd reply too long");

    std::string body;
    // A length at or below the header's gives 0 instead of wrapping. The body then stays empty,
    // and the reply is refused as no property list.
    size_t want = length > kHeaderSize ? length - kHeaderSize : 0;
    while (body.size() < want) {
        auto piece = c.get(want - body.size(), 1, kReplyReadLimit);
        if (!piece) break;  // cut short: parse what came
        body += *piece;
    }

    plist_t parsed = nullptr;
    if (!body.empty()) plist_from_memory(body.data(), static_cast<uint32_t>(body.size()), &parsed);
    PlistPtr reply(parsed);
    if (!reply) throw Fail("usbmuxd reply is not a property list");
    // A reply that parses but is no dictionary is swapped for an empty one. Callers can look up
    // keys without checking the type, and find none.
    if (plist_get_node_type(reply.get()) != PLIST_DICT) reply.reset(plist_new_dict());
    return reply;
}

std::optional<Phone> usbPhone() {
    // Drops the failure text: an unreachable usbmuxd and an absent phone both give nullopt here.
    return lookUpCable().phone;
}

CableLookup lookUpCable() {
    // With this switch on, the result holds neither a phone nor a failure, and usbmuxd is not
    // contacted.
    if (switchOn(Switch::unplugged)) return {};
    auto c = usbmuxdConnection();
    PlistPtr reply;
    try {
        c->open(kQueryOpenLimit);
        reply = muxMessage(*c, request(kListDevices).get());
    } catch (const Fail& e) {
        // The second field tells a failed query from one that was answered but listed no phone on
        // the cable.
        return {std::nullopt, e.description()};
    }
    c->cancel();

    return {firstUsbPhone(reply.get()), std::nullopt};
}

bool trusted(const Phone& phone) {
    auto c = usbmuxdConnection();
    // Stays false when the query fails, so false can also mean that usbmuxd gave no usable answer.
    bool found = false;
    try {
        c->open(kQueryOpenLimit);
        PlistPtr ask = request(kReadPairRecord);
        plist_dict_set_item(ask.get(), kPairRecordId, plist_new_string(phone.serial.c_str()));
        PlistPtr reply = muxMessage(*c, ask.get());
        found = holdsPairRecord(reply.get());
    } catch (const Fail&) {
    }
    c->cancel();
    return found;
}

std::shared_ptr<Conn> usbTunnel(const Phone& phone, uint16_t port) {
    auto c = usbmuxdConnection();
    openTunnel(*c, phone, port);
    return c;
}

void openTunnel(Conn& c, const Phone& phone, uint16_t port) {
    // Opens c itself, so the caller hands over a connection that is not yet open.
    c.open(kTunnelOpenLimit);
    PlistPtr ask = request(kConnect);
    plist_dict_set_item(ask.get(), kDeviceId, plist_new_uint(static_cast<uint64_t>(phone.id)));
    plist_dict_set_item(ask.get(), kPortNumber, plist_new_uint(swapPort(port)));
    PlistPtr reply;
    try {
        reply = muxMessage(c, ask.get());
    } catch (...) {
        // Catches everything, not just Fail, so that c is cancelled whatever was thrown; the
        // caller still gets the original exception.
        c.cancel();
        throw;
    }
    // On success c stays open and from now on carries the bytes to and from the phone's port.
    if (connectAccepted(reply.get())) return;
    c.cancel();
    throw Fail("phone refused port " + std::to_string(port));
}

// Returns the first entry in list order that is on the cable and has a device id. Malformed
// entries are skipped, so one bad entry does not hide a phone after it.
std::optional<Phone> firstUsbPhone(plist_t reply) {
    plist_t list = plist_dict_get_item(reply, kDeviceList);
    if (!list || plist_get_node_type(list) != PLIST_ARRAY) return std::nullopt;
    for (uint32_t i = 0, n = plist_array_get_size(list); i < n; ++i) {
        plist_t entry = plist_array_get_item(list, i);
        if (plist_get_node_type(entry) != PLIST_DICT) continue;
        plist_t props = plist_dict_get_item(entry, kProperties);
        if (props && plist_get_node_type(props) != PLIST_DICT) props = nullptr;
        auto type = props ? plistText(plist_dict_get_item(props, kConnectionType)) : std::nullopt;
        // A missing type is nullopt and never equals kUsb. Past this line props cannot be null,
        // which the serial lookup below relies on.
        if (type != kUsb) continue;
        auto id = plistUint(plist_dict_get_item(entry, kDeviceId));
        if (!id) continue;
        auto serial = plistText(plist_dict_get_item(props, kSerialNumber));
        auto deviceId = static_cast<int64_t>(*id);
        // Without a serial the decimal id stands in, as in parseMuxEvent, so both name the same
        // device alike.
        return Phone{deviceId, serial ? *serial : std::to_string(deviceId)};
    }
    return std::nullopt;
}

bool holdsPairRecord(plist_t reply) {
    // Only the presence of the key counts; its type and content are not examined.
    return plist_dict_get_item(reply, kPairRecordData) != nullptr;
}

bool connectAccepted(plist_t reply) {
    // A missing number, or one that is not an unsigned integer, counts as a refusal.
    return plistUint(plist_dict_get_item(reply, kNumber)) == kResultOk;
}

}  // namespace vantry
