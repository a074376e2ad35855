#pragma once
// The client of usbmuxd, the service that multiplexes USB-attached iPhones: which phone is on
// the cable, whether it trusts this computer, and byte streams to TCP ports on the phone.
//
// Each call opens its own connection to the service, exchanges one request and one reply,
// and closes it, except that a successful tunnel hands its connection to the caller. Nothing
// is shared between calls, so any thread may call any of them at any time. All of them block
// for at most a few time limits of 3 to 30 s.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Conn.h"
#include "usbmux/Plist.h"

namespace vantry {

// The phone on the cable. `id` is usbmuxd's DeviceID for this attachment (new on every
// re-plug); `serial` is its serial number (the UDID), or the decimal id when none is given.
struct Phone {
    int64_t id = 0;
    std::string serial;
    bool operator==(const Phone&) const = default;
};

// "/var/run/usbmuxd" unless USBMUXD_SOCKET_ADDRESS says "UNIX:/path" or "host:port"
// (libusbmuxd's form; anything else, e.g. a bare path, is ignored as libusbmuxd does).
std::shared_ptr<Conn> usbmuxdConnection();  // unopened

// Dictionary in, dictionary out; plist_t ownership: caller keeps `message` (it is modified:
// the two identification keys are set); the returned PlistPtr owns the reply.
// Throws the connection's errors, Fail("usbmuxd closed") when the reply header does not come
// whole, and Fail for a reply that is too long or not a property list. A reply that is a
// property list but no dictionary comes back as an empty dictionary.
PlistPtr muxMessage(Conn& c, plist_t message);

// The address usbmuxdConnection() reaches, as text for messages: "UNIX:/path" or "host:port".
std::string usbmuxdAddress();

// The first USB-attached device, or nullopt (also when usbmuxd cannot be asked, and while
// the "test-unplugged" switch file exists).
std::optional<Phone> usbPhone();

// The same, telling an empty cable from a usbmuxd that could not be asked: unreachable holds
// the error of opening or asking it (and phone is then empty).
struct CableLookup {
    std::optional<Phone> phone;
    std::optional<std::string> unreachable;
};
CableLookup lookUpCable();

// Whether usbmuxd holds a pair record for the phone's serial; false on any failure.
bool trusted(const Phone& phone);

// A ready connection carrying the bytes to and from `port` on the phone; the caller owns
// and closes it. Throws the open error, the exchange's errors, or
// Fail("phone refused port <port>").
std::shared_ptr<Conn> usbTunnel(const Phone& phone, uint16_t port);
// The same on c, an unopened usbmuxdConnection() the caller may cancel from another thread
// meanwhile; c is cancelled when it fails.
void openTunnel(Conn& c, const Phone& phone, uint16_t port);

// What the calls above make of usbmuxd's replies (any dictionary; nodes stay the caller's).
// The first DeviceList entry attached by USB that has a DeviceID, or nullopt.
std::optional<Phone> firstUsbPhone(plist_t reply);
// Whether a ReadPairRecord reply carries a record.
bool holdsPairRecord(plist_t reply);
// Whether a Connect reply accepted the tunnel (Number 0).
bool connectAccepted(plist_t reply);

}  // namespace vantry
