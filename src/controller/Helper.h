#pragma once
// The connection controller: the one owner of the connection state and of the status line
// the user interface shows.
//
// Threads:
// - The controller thread (run() .. stop()) calls cycle() and then rests: 2.0 s while the
//   stage is plugIn or ready, 0.7 s otherwise. It is the only writer of every field except
//   onChange and the four request flags.
// - The user interface (any other thread) reads snapshot(), installs onChange, and sets the
//   request flags; makeRoot runs on a worker and reads the phone and proof.
// - onChange runs on the helper's own notifier thread, never on the controller thread and
//   never under the lock; the Qt side crosses into its GUI thread from there.
//
// lock_ guards the published fields, the phone, the proof and onChange, and is held only
// to copy or store them, never across a cycle or a network wait.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Fail.h"
#include "usbmux/Usbmux.h"

namespace vantry {

class ClosedDisk;
class Relay;
class Route;

// The step of the connection checklist the status window shows. Raw values are stable.
enum class Stage : int {
    plugIn = 0,   // no phone on the cable, or the disk is held closed after Eject
    trust = 1,    // the phone does not trust this computer yet
    openApp = 2,  // Vantry must be opened, its disk switched on or updated; also a pause
    allow = 3,    // waiting for Allow on the phone, or pairing was refused
    opening = 4,  // the disk is being mounted
    ready = 5,    // the disk is open (cable, Wi-Fi or the closed disk)
};

// nullopt ("no stage") outside 0..5.
std::optional<Stage> stageFromRaw(int raw);
inline int rawValue(Stage stage) {
    return static_cast<int>(stage);
}

inline constexpr std::string_view kFirstStatus = "Plug in your iPhone";
// How long the controller rests after a cycle: longer in the two resting stages.
inline constexpr Seconds kRestIdle{2.0};
inline constexpr Seconds kRestConnecting{0.7};
// "The distant past": far enough back that any age test passes, near enough not to overflow.
inline constexpr Clock::time_point kDistantPast{Clock::duration::min() / 2};

class Helper {
  public:
    // What the user interface reads, copied in one go.
    struct Snapshot {
        std::string status{kFirstStatus};
        Stage stage = Stage::plugIn;
        bool problem = false;
        std::optional<std::string> mountPath;      // mountDir while this controller has it mounted
        bool onWifi = false;                       // the open disk goes over Wi-Fi right now
        bool slowCable = false;                    // the cable runs at USB 2 speed
        bool docsWrites = false;                   // the app lets the Mac change files ("RW")
        std::optional<std::string> ejectedSerial;  // held closed until Try Again or unplug
    };

    // route is the one route shared with the relay, fast copy and the folder listing; a new
    // one when none is given. Starts the notifier thread; the controller waits for run().
    explicit Helper(std::shared_ptr<Route> route = nullptr);
    // Stops the controller thread (see stop) and the notifier; a queued onChange not yet
    // started is dropped.
    virtual ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // Starts the controller thread; returns at once. A second call does nothing.
    void run();
    // Wakes the rest at once and joins the thread; a cycle under way is waited for. Callable
    // from any thread but the controller's; a subclass overriding cycle() must call it in its
    // own destructor.
    void stop();

    // The only status setter. An unchanged stage, text and problem does nothing; otherwise
    // stores them, logs "status: " + text and queues one call of onChange without waiting.
    void set(Stage stage, std::string_view text, bool problem);
    Snapshot snapshot() const;

    // Called after every status change on the notifier thread; nullptr removes it.
    void setOnChange(std::function<void()> onChange);

    // The controller's writes to the other published fields (no onChange: the next status
    // change or menu opening shows them).
    void setMountPath(std::optional<std::string> path);
    void setOnWifi(bool onWifi);
    void setSlowCable(bool slow);
    void setDocsWrites(bool writes);
    void setEjectedSerial(std::optional<std::string> serial);

    // The phone this controller works with (on the cable, or reached over Wi-Fi only) and the
    // proof of its saved password; makeRoot reads both from a worker.
    std::optional<Phone> phone() const;
    void setPhone(std::optional<Phone> phone);
    std::optional<std::string> proof() const;
    void setProof(std::optional<std::string> proof);

    // One-shot requests: the user interface (or makeRoot) sets one; the next cycle takes it,
    // which reads true once and clears it.
    void requestRetry() { retryRequested_ = true; }
    void requestForget() { forgetRequested_ = true; }
    void requestRemount() { remountRequested_ = true; }
    void requestEject() { ejectRequested_ = true; }
    bool takeRetry() { return retryRequested_.exchange(false); }
    bool takeForget() { return forgetRequested_.exchange(false); }
    bool takeRemount() { return remountRequested_.exchange(false); }
    bool takeEject() { return ejectRequested_.exchange(false); }

    // Asks the app to make folders (names from the top of its shared tree; empty for the
    // whole tree) the disk's top. nullopt on success, with a remount requested; else a
    // sentence for the user. Blocks for the door's limits (30 s send, 10 s answer): call it
    // on a worker, never the controller thread.
    std::optional<std::string> makeRoot(const std::vector<std::string>& folders);

    // How long the controller rests after a cycle that left stage.
    static Seconds restAfter(Stage stage);

    const std::shared_ptr<Route> route;

    // The controller thread's own state: nobody else reads or writes it.
    std::shared_ptr<Relay> relay;         // kept while the same phone stays
    std::optional<std::string> heldNote;  // problem text while held; nullopt: the eject text
    std::optional<Clock::time_point> silentSince;  // the open disk's app stopped confirming
    int failedMounts = 0;
    bool awaitingReturn = false;        // a disk-closed notice was given
    std::vector<std::string> cutFiles;  // uploads cut off when the disk went away
    std::optional<std::string> slowCableSerial;
    std::optional<Clock::time_point> wifiQuietSince;
    Clock::time_point lastHello = kDistantPast;
    std::optional<std::vector<std::string>> docsTop;  // from the greeting's DOCS
    bool diskOn = false;
    std::shared_ptr<ClosedDisk> closed;  // while the closed disk serves the mount
    std::optional<std::string> wirelessSerial;
    Clock::time_point wirelessTriedAt = kDistantPast;
    bool wirelessEjected = false;

  protected:
    // One controller step, on the controller thread: the seam the connect sequence, the
    // cable-loss handling and the open disk's supervision fill. It may block (pairing waits
    // up to 600 s) and must not throw; the rest that follows depends on the stage it leaves.
    virtual void cycle() {}

  private:
    void controllerLoop();
    void notifierLoop();

    mutable std::mutex lock_;
    Snapshot published_;
    std::optional<Phone> phone_;
    std::optional<std::string> proof_;
    std::function<void()> onChange_;

    std::atomic<bool> retryRequested_{false};
    std::atomic<bool> forgetRequested_{false};
    std::atomic<bool> remountRequested_{false};
    std::atomic<bool> ejectRequested_{false};

    // The controller thread and its rest; stopping_ guarded by runLock_.
    std::mutex runLock_;
    std::condition_variable rest_;
    bool stopping_ = false;
    std::thread controller_;

    // Status changes whose onChange has not run yet; guarded by lock_.
    std::condition_variable changed_;
    uint64_t pendingChanges_ = 0;
    bool notifierDone_ = false;
    std::thread notifier_;
};

}  // namespace vantry
