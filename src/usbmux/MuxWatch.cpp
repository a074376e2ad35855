/*
 * Keeps one thread listening to usbmuxd and passes on phones that come and go. run() loops over
 * listenOnce(), which opens a connection, sends the Listen request, then reads frames with
 * readMuxEvent and decodes them with parseMuxEvent until something throws. The reason comes back
 * to run(), which clears the connection state, logs the first of a row of failures and pauses.
 * lock_ guards the state shared with the destructor and the getters, and is not held while
 * onEvent_ runs or during network I/O.
 */
#include "usbmux/MuxWatch.h"

#include "base/Log.h"
#include "usbmux/Usbmux.h"
#include "usbmux/UsbmuxProtocol.h"

namespace vantry {
namespace {

using namespace usbmux;

// Events come when a phone comes or goes: the Listen connection waits without end.
constexpr Seconds kEventWait{1e10};

// Counts MuxWatch objects from construction to the end of the join.
std::atomic<size_t> watchers{0};

}  // namespace

MuxEvent parseMuxEvent(plist_t event) {
    if (!event || plist_get_node_type(event) != PLIST_DICT)
        throw Fail("usbmuxd sent an event that is not a dictionary");
    auto type = plistText(plist_dict_get_item(event, kMessageType));
    if (!type) throw Fail("usbmuxd sent an event without a message type");
    MuxEvent out;
    if (*type == kAttached)
        out.kind = MuxEvent::Kind::attached;
    else if (*type == kDetached)
        out.kind = MuxEvent::Kind::detached;
    else
        return out;
    // Read only for the two known kinds, so other messages may lack an id.
    auto id = plistUint(plist_dict_get_item(event, kDeviceId));
    if (!id) throw Fail("usbmuxd sent " + *type + " without a device id");
    out.id = static_cast<int64_t>(*id);
    if (out.kind == MuxEvent::Kind::attached) {
        plist_t props = plist_dict_get_item(event, kProperties);
        // Properties of the wrong type count as missing: the serial becomes the decimal id, for
        // example "7" for id 7, and usb stays false.
        if (props && plist_get_node_type(props) != PLIST_DICT) props = nullptr;
        auto serial = props ? plistText(plist_dict_get_item(props, kSerialNumber)) : std::nullopt;
        out.serial = serial ? *serial : std::to_string(out.id);
        out.usb = props && plistText(plist_dict_get_item(props, kConnectionType)) == kUsb;
    }
    return out;
}

PlistPtr readMuxEvent(Conn& c, Seconds headLimit) {
    auto head = c.get(kHeaderSize, kHeaderSize, headLimit);
    if (!head) throw Fail("usbmuxd closed the event connection");
    if (head->size() < kHeaderSize) throw Fail("usbmuxd cut an event short");
    Header h = parseHeader(*head);
    // Checked before anything is sized by the length.
    if (h.length < kHeaderSize || h.length > kMaxFrame)
        throw Fail("usbmuxd sent an event of length " + std::to_string(h.length));
    if (h.type != kPlistMessage)
        throw Fail("usbmuxd sent a frame of type " + std::to_string(h.type));
    std::string body;
    // The range check above keeps this subtraction from wrapping. A length equal to the header's
    // gives 0, so no body is read and the frame is refused below as no property list.
    const size_t want = h.length - kHeaderSize;
    // The body may arrive in pieces; each request is for the bytes still missing.
    while (body.size() < want) {
        auto piece = c.get(want - body.size(), 1, kEventBodyLimit);
        if (!piece) throw Fail("usbmuxd cut an event short");
        body += *piece;
    }
    plist_t parsed = nullptr;
    if (!body.empty()) plist_from_memory(body.data(), static_cast<uint32_t>(body.size()), &parsed);
    PlistPtr event(parsed);
    if (!event) throw Fail("usbmuxd sent an event that is not a property list");
    return event;
}

MuxWatch::MuxWatch(OnEvent onEvent, Seconds retryPause)
    : onEvent_(std::move(onEvent)), retryPause_(retryPause) {
    // Counted before the thread starts and taken back if it cannot be made, because the destructor
    // does not run when a constructor throws.
    ++watchers;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        --watchers;
        throw;
    }
}

MuxWatch::~MuxWatch() {
    std::shared_ptr<Conn> conn;
    {
        // stopping_ is set and conn_ copied under one lock. Either the connection is already
        // published and gets cancelled below, or listenOnce sees stopping_ before publishing it.
        std::lock_guard guard(lock_);
        stopping_ = true;
        conn = conn_;
    }
    wake_.notify_all();
    // Cancelled outside the lock. The copied pointer keeps the connection alive even if run()
    // resets conn_ meanwhile.
    if (conn) conn->cancel();
    thread_.join();
    --watchers;
}

bool MuxWatch::listening() const {
    std::lock_guard guard(lock_);
    return listening_;
}

uint64_t MuxWatch::listens() const {
    std::lock_guard guard(lock_);
    return listens_;
}

uint64_t MuxWatch::losses() const {
    std::lock_guard guard(lock_);
    return losses_;
}

size_t MuxWatch::running() {
    return watchers.load();
}

void MuxWatch::run() {
    // One line per loss: a usbmuxd that stays away is retried quietly.
    bool told = false;
    for (;;) {
        std::string why = listenOnce();
        std::unique_lock guard(lock_);
        // Remembers whether this round got as far as an answered Listen, before the flag is
        // cleared for the getters.
        const bool heard = listening_;
        listening_ = false;
        conn_.reset();
        if (stopping_) return;
        // An answered Listen starts a new row of failures. Refused, refused, answered and then
        // lost makes two log lines, and losses_ is 2.
        if (heard) told = false;
        if (!told) {
            told = true;
            ++losses_;
            // Logging is done without the lock, so the getters and the destructor need not wait
            // for it.
            guard.unlock();
            log("usbmuxd events: " + why + "; the cable is checked on each request until they "
                "come back");
            guard.lock();
        }
        // The predicate is tested before sleeping, so a stop that arrived while the lock was
        // released for logging is not missed.
        wake_.wait_for(guard, retryPause_, [this] { return stopping_; });
        if (stopping_) return;
    }
}

std::string MuxWatch::listenOnce() {
    std::shared_ptr<Conn> conn;
    try {
        conn = usbmuxdConnection();
        {
            std::lock_guard guard(lock_);
            // Returning here leaves conn_ unset; run() then sees stopping_ and ends the thread.
            if (stopping_) return "stopped";
            conn_ = conn;
        }
        conn->open(kListenOpenLimit);
        PlistPtr ask(plist_new_dict());
        plist_dict_set_item(ask.get(), kMessageType, plist_new_string(kListen));
        PlistPtr reply = muxMessage(*conn, ask.get());
        // A reply without an unsigned number yields nullopt, which differs from kResultOk and so
        // counts as a refusal.
        if (plistUint(plist_dict_get_item(reply.get(), kNumber)) != kResultOk)
            throw Fail("usbmuxd refused to listen");
        {
            std::lock_guard guard(lock_);
            listening_ = true;
            ++listens_;
        }
        // Left only by an exception: a closed or cancelled connection, a malformed event, or
        // onEvent_ throwing.
        for (;;) {
            PlistPtr event = readMuxEvent(*conn, kEventWait);
            MuxEvent parsed = parseMuxEvent(event.get());
            if (parsed.kind != MuxEvent::Kind::other) onEvent_(parsed);
        }
    } catch (const Fail& e) {
        if (conn) conn->cancel();
        return e.description();
    } catch (const std::exception& e) {
        // onEvent failing (out of memory) loses the watch like a broken connection.
        if (conn) conn->cancel();
        return e.what();
    }
}

}  // namespace vantry
