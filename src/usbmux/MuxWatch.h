#pragma once
// usbmuxd's own news of phones coming and going: a Listen connection that usbmuxd answers
// with the devices present (as Attached events), then an Attached or Detached event at every
// plug, unplug or Wi-Fi entry change.
//
// A MuxWatch owns one thread of its own. The thread opens the Listen connection, hands every
// event to onEvent (on that thread, one at a time), and when the connection is refused, lost or
// carries something usbmuxd would not send, logs one line for that loss and listens again
// after kListenRetry. The destructor cancels the connection, wakes the pause and joins the
// thread, so onEvent is never called once it has returned; it must not be run from onEvent.
// running() counts the watcher threads alive in the process, for tests and the leak watch.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/Conn.h"
#include "usbmux/Plist.h"

namespace vantry {

inline constexpr Seconds kListenOpenLimit{3};
// After a lost or refused Listen: long enough not to hammer a usbmuxd that is restarting.
inline constexpr Seconds kListenRetry{3};

struct MuxEvent {
    enum class Kind { attached, detached, other };
    Kind kind = Kind::other;
    int64_t id = 0;      // DeviceID (attached, detached)
    std::string serial;  // attached: SerialNumber, or the decimal id when none is given
    bool usb = false;    // attached: over the cable, not a Wi-Fi ("Network") entry
};

// What an event dictionary says. Throws Fail for one usbmuxd would not send: not a dictionary,
// no MessageType text, an Attached or Detached without a DeviceID. Other message types
// ("Paired", a stray "Result") come back as Kind::other.
MuxEvent parseMuxEvent(plist_t event);

// One whole event frame from c: waits up to headLimit for its header, then kEventBodyLimit per
// piece of the body. Throws Fail at the end of the stream, for a cut-short frame, a frame
// that is not a property list (wrong header type, or bytes libplist cannot read), or a length
// below the header's or above usbmux::kMaxFrame (refused before anything is sized by it).
inline constexpr Seconds kEventBodyLimit{15};
PlistPtr readMuxEvent(Conn& c, Seconds headLimit);

class MuxWatch {
  public:
    using OnEvent = std::function<void(const MuxEvent&)>;

    // Starts the thread; retryPause is a seam for tests. Throws std::system_error when no
    // thread can be made.
    explicit MuxWatch(OnEvent onEvent, Seconds retryPause = kListenRetry);
    ~MuxWatch();
    MuxWatch(const MuxWatch&) = delete;
    MuxWatch& operator=(const MuxWatch&) = delete;

    // Whether the Listen is answered and events are coming in now.
    bool listening() const;
    // Listens answered, and losses logged, since the start.
    uint64_t listens() const;
    uint64_t losses() const;

    static size_t running();

  private:
    void run();
    // Listens until the connection is lost or the watch stops; the loss's reason.
    std::string listenOnce();

    const OnEvent onEvent_;
    const Seconds retryPause_;

    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::shared_ptr<Conn> conn_;  // the Listen connection in use, for cancel
    bool listening_ = false;
    uint64_t listens_ = 0;
    uint64_t losses_ = 0;

    std::thread thread_;  // last: started once everything above is made
};

}  // namespace vantry
