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
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "afc/AFC.h"
#include "base/Fail.h"
#include "control/Greeting.h"
#include "disk/Disk.h"
#include "relay/Relay.h"
#include "usbmux/Usbmux.h"

namespace vantry {

class ClosedDisk;
class Route;

// The step of the connection checklist the status window shows. Raw values are stable.
enum class Stage : int {
    plugIn = 0,   // no phone on the cable, or the disk is held closed after Eject
    trust = 1,    // the phone does not trust this computer yet
    openApp = 2,  // Vantry must be opened, its disk switched on or updated; also a pause
    allow = 3,    // waiting for Allow on the phone, or pairing was refused
    opening = 4,  // the disk is being opened, or cannot be mounted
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

// How long Eject and Quit wait for files still on their way to the phone.
inline constexpr Seconds kSendWait{30};
inline constexpr Seconds kOutgoingEvery{0.5};

// The controller's waits. Tests shorten them; the program uses these.
struct HelperTiming {
    Seconds helloBeforeOpen{5};
    Seconds pairingWait{600};
    Seconds startWhileConnecting{5};
    Seconds helloAfterStart{3};
    Seconds mountCheck{10};  // the new mount, and a phone's new folder, must list within this
    Seconds helloWhileMounted{3};
    Seconds startWhileMounted{2};
    Seconds closedHelloEvery{30};  // greeting age tolerated while the closed disk serves
    Seconds appSilence{20};        // a paused disk closes after more than this
    Seconds wifiQuiet{20};         // Wi-Fi silence always tolerated
    Seconds wifiQuietBusy{90};     // ... while the relay has requests in progress
    Seconds wirelessEvery{10};     // least time between two Wi-Fi-only opens
    Seconds wirelessMountCheck{15};
    Seconds busyWithin{5};       // a transfer this recent counts as still running
    Seconds cutPause{1};         // lets the relay record its cut uploads
    Seconds cutRetryEvery{0.5};  // reading a cut file's size after reopening
    int cutRetries = 10;
};

struct HelperOptions {
    HelperTiming timing;
    // Where the disk is mounted for the controller's life; empty: chosenMountFolder()
    // (controller/Mount.h).
    std::string mountDir;
    std::string sysfsRoot = "/sys/bus/usb/devices";
    RelayTiming relayTiming;
    // The closed disk's AFC for a phone; nullptr: Apple's file sharing through
    // libimobiledevice.
    std::function<AFCFactory(const std::string& udid)> closedAFC;
    // Where the disk keeps copies of files not yet on the phone; empty: in the state folder.
    std::string copiesDir;
};

class Helper {
  public:
    // What the user interface reads, copied in one go.
    struct Snapshot {
        std::string status{kFirstStatus};
        Stage stage = Stage::plugIn;
        bool problem = false;
        // The open phone's app folder on the disk ("<mount folder>/<phone's name>/Files").
        std::optional<std::string> mountPath;
        bool onWifi = false;                       // the open disk goes over Wi-Fi right now
        bool slowCable = false;                    // the cable runs at USB 2 speed
        bool docsWrites = false;                   // the app lets the Mac change files ("RW")
        std::optional<std::string> ejectedSerial;  // held closed until Try Again or unplug
        bool mountHeld = false;  // the disk itself is not mounted until Try Again
        disk::Outgoing outgoing;                   // files on their way to the phone
    };

    // route is the one route shared with the relay, fast copy and the folder listing; a new
    // one when none is given. Starts the notifier thread; the controller waits for run().
    explicit Helper(std::shared_ptr<Route> route = nullptr, HelperOptions options = {});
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
    // Asks the controller thread to stop and waits up to wait for it; true when it ended. A
    // cycle blocked in a long exchange (pairing waits up to 600 s) may outlast wait; no mount
    // is made once stopping.
    bool stopWithin(Seconds wait);
    // What quitting does, after stopWithin(wait): when the controller ended, up to kSendWait
    // for files on their way, the phone's folder taken away and the disk unmounted; when it
    // did not, the mount folder unmounted with force. Then "quit: disk closed" is logged and
    // (when the controller ended) the relay and the closed disk stopped. Returns stopWithin's
    // answer.
    bool quit(Seconds wait);

    // The only status setter. An unchanged stage, text and problem does nothing; otherwise
    // stores them, logs "status: " + text and queues one call of onChange without waiting.
    void set(Stage stage, std::string_view text, bool problem);
    Snapshot snapshot() const;

    // Called after every status change on the notifier thread; nullptr removes it.
    void setOnChange(std::function<void()> onChange);
    // Called with each status change's values, in order, on the notifier thread (a front end
    // that prints every line, where onChange may find a later status already).
    void setOnStatus(std::function<void(const Snapshot&)> onStatus);
    // Opens the phone's app folder in the user's file manager once it is ready; runs on the
    // notifier thread. Without one the folder only appears.
    void setOpenFolder(std::function<void(const std::string&)> openFolder);

    // The controller's writes to the other published fields (no onChange: the next status
    // change or menu opening shows them).
    void setMountPath(std::optional<std::string> path);
    void setMountHeld(bool held);
    void setOnWifi(bool onWifi);
    void setSlowCable(bool slow);
    void setDocsWrites(bool writes);
    void setEjectedSerial(std::optional<std::string> serial);
    // From the disk's threads: a change of the files on their way (onChange when the count
    // changes between none and some, else at most every kOutgoingEvery).
    void setOutgoing(disk::Outgoing outgoing);
    // From the controller thread, every cycle: the current count published, and onChange
    // called while files are on their way, so that a long send is seen without a change.
    void tickOutgoing();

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

    // Where the disk is mounted (or is to be): chosen afresh before each mount, so a changed
    // mountFolder setting takes effect when Try Again mounts again. Any thread.
    std::string mountFolder() const;

  protected:
    // What the app's greetings taught: when the last one came, and what it said of the disk.
    struct Greeted {
        Clock::time_point at = kDistantPast;
        std::optional<std::vector<std::string>> docsTop;  // from the greeting's DOCS
        bool diskOn = false;
    };
    // For a subclass (a test) to read once the controller thread stopped.
    const Greeted& greeted() const { return greeted_; }
    int failedMounts() const { return mounting_.failed; }

    // One controller step, on the controller thread: step() unless a test replaces it. It
    // may block (pairing waits up to 600 s) and must not throw; the rest that follows depends
    // on the stage it leaves.
    virtual void cycle();
    bool stopping() const;

  private:
    void controllerLoop();
    void notifierLoop();
    // Runs task on the notifier thread after everything queued before it.
    void queue(std::function<void()> task);
    // Opens folder in the file manager, from the notifier thread.
    void openFolderLater(const std::string& folder);

    // The cycle (Connect.cpp): the phone on the cable, then the open sequence.
    void step();
    // The disk mounted, or why not (shown): true when it serves. retry: Try Again was asked;
    // plugged: a phone came on the cable, which ends a hold of mounts given up.
    bool diskMounted(bool retry, bool plugged);
    void openSequence(const Phone& phone);
    // The open sequence's steps, in order; each sets the status that stops the sequence.
    // True while the phone is held closed (Eject, a refusal, a mount given up).
    bool heldClosed(const std::string& serial);
    // The greeting before opening, when the app answers with a usable one.
    std::optional<Greeting> greet(const Phone& phone);
    // The saved password, or a new one asked for with PAIR.
    std::optional<std::string> passwordFor(const Phone& phone);
    // START with the password's proof; the proof once the app has opened its disk.
    std::optional<std::string> startDisk(const Phone& phone, const std::string& password);
    // The relay and the phone's folder, then the ready status.
    void openDisk(const Phone& phone, const Greeting& greeting, const std::string& proof);

    enum class Mounted { yes, failed, folderHasFiles };
    // Mounts the disk, empty, on the mount folder: a mount left by a killed run is cleared
    // first, a failed attempt cleaned up, and a folder holding files never mounted over.
    Mounted mount();
    // Shows the hold that keeps the disk unmounted.
    void showMountHold();
    // The disk went away from outside (the user unmounted it): every phone ejected, and the
    // disk held unmounted until Try Again.
    void unmountedOutside();
    // Shows the phone's folder on the disk, named name and served by the relay under base,
    // and waits up to check for its app folder to list; that folder's path, or nullopt (the
    // folder taken away again). top: the app's folder the phone serves ("/" + DOCS; empty:
    // not known).
    std::optional<std::string> attachPhone(const std::string& serial, const std::string& name,
                                           const std::string& base, const std::string& top,
                                           Seconds check);
    // Whether the phone's folder is on a disk that still serves.
    bool attached() const;
    void holdFailedOpen(const std::string& serial);
    // Takes the phone's folder away: first, when asked, waits up to kSendWait for files still
    // on their way (showing it). What it could not send stays queued for the phone's return
    // and is named in the next disk-closed notice.
    void closeDisk(bool waitSent);
    void dropRelay();
    bool startRelay();
    void slowCableNotice(const std::string& serial);
    void userRequests(const std::string& serial, bool retry);
    // The phone's name for its folder: lockdownd's, asked once per phone on the cable; ""
    // (the disk says "iPhone") when not known.
    std::string phoneName(const std::string& serial, bool onCable);

    // Cable loss, Wi-Fi and return (Wireless.cpp).
    void noPhone(bool retry);
    void learnWifi(const std::string& answer);
    bool tryWireless();
    void lost(const std::string& title, const std::string& detail, bool always);
    // The disk is back at files (the app folder): the return notice, and cut files' leftovers
    // looked up below files.
    void returned(const std::string& files);
    void leaveClosed();
    void backOnCable();

    // Supervision of the open disk (OpenDisk.cpp); true when the open sequence follows in
    // the same cycle.
    bool supervise(const Phone& phone);
    void startClosed(const std::string& serial);

    // The controller thread's own state below: nobody else reads or writes it.

    // The phone on the cable and its open attempts; forgotten when no phone is on the cable.
    struct Session {
        std::optional<std::string> heldNote;  // problem text while held; nullopt: the eject text
        int failedOpens = 0;                  // of a phone's folder that would not list, in a row
        std::optional<std::string> slowCableSerial;  // the cable's speed was looked at for it
    };
    // The open disk's way over Wi-Fi; forgotten with the session.
    struct Wifi {
        std::optional<std::string> serial;  // the phone opened over Wi-Fi alone
        std::optional<Clock::time_point> quietSince;
    };
    // Opening over Wi-Fi alone: when it was last tried, and whether an eject holds it off.
    // Try Again clears both.
    struct WifiTries {
        Clock::time_point at = kDistantPast;
        bool ejected = false;
    };
    // Why the disk is not mounted and not tried again until Try Again.
    enum class MountHold { none, folderHasFiles, gaveUp, unmounted };
    // The disk's own mounts; Try Again clears both.
    struct Mounting {
        int failed = 0;  // in a row
        MountHold hold = MountHold::none;
    };
    // What a closed disk cut off, told to the user when the disk is back.
    struct Return {
        bool awaited = false;               // a disk-closed notice was given
        std::vector<std::string> cutFiles;  // uploads cut off when the disk went away
    };

    Session session_;
    Wifi wifi_;
    WifiTries wifiTries_;
    Mounting mounting_;
    Greeted greeted_;
    Return return_;
    std::shared_ptr<Relay> relay_;                  // kept while the same phone stays
    std::optional<Clock::time_point> silentSince_;  // the open disk's app stopped confirming
    std::shared_ptr<ClosedDisk> closed_;  // while the closed disk serves the phone's folder
    std::unique_ptr<disk::Disk> disk_;    // our file system, mounted for the controller's life
    std::optional<std::string> attachedSerial_;      // the phone whose folder is on the disk
    std::map<std::string, std::string> phoneNames_;  // by serial, as lockdownd told them
    std::optional<std::string> cableSerial_;         // on the cable at the last cycle
    std::vector<std::string> unsentAtClose_;         // for the next disk-closed notice

    const HelperOptions options_;
    // Written by the controller thread under lock_, which reads it without the lock.
    std::string mountDir_;

    mutable std::mutex lock_;
    Snapshot published_;
    std::optional<Phone> phone_;
    std::optional<std::string> proof_;
    std::function<void()> onChange_;
    std::function<void(const Snapshot&)> onStatus_;
    std::function<void(const std::string&)> openFolder_;

    std::atomic<bool> retryRequested_{false};
    std::atomic<bool> forgetRequested_{false};
    std::atomic<bool> remountRequested_{false};
    std::atomic<bool> ejectRequested_{false};
    Clock::time_point outgoingShown_{};  // guarded by lock_

    // The controller thread and its rest; stopping_ guarded by runLock_.
    mutable std::mutex runLock_;
    std::condition_variable rest_;
    bool stopping_ = false;
    bool finished_ = false;  // the controller thread left its loop
    std::thread controller_;

    // Callbacks not run yet, in order; guarded by lock_.
    std::condition_variable changed_;
    std::deque<std::function<void()>> pending_;
    bool notifierDone_ = false;
    std::thread notifier_;
};

}  // namespace vantry
