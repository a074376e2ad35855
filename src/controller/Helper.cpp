/*
 * Runs the controller and notifier threads and keeps the state they share with the user interface.
 * The controller loop alternates one cycle with a rest chosen by the published stage until a stop
 * is asked for. Published values change under lock_, while callbacks are queued and run in order
 * by the notifier with the lock released. Shutting down has an order to keep: the controller is
 * joined before its disk and relay are touched from another thread, and the notifier ends last, in
 * the destructor.
 */
#include "controller/Helper.h"

#include "base/Log.h"
#include "base/Startup.h"
#include "closeddisk/ClosedDisk.h"
#include "control/Root.h"
#include "controller/Mount.h"
#include "route/Route.h"

namespace vantry {

std::optional<Stage> stageFromRaw(int raw) {
    if (raw < rawValue(Stage::plugIn) || raw > rawValue(Stage::ready)) return std::nullopt;
    return static_cast<Stage>(raw);
}

// notifier_ is declared last in the class, so the mutex, queue and flag its loop uses exist before
// the thread starts. Likewise options_ comes before mountDir_, which reads it.
Helper::Helper(std::shared_ptr<Route> route, HelperOptions options)
    : route(route ? std::move(route) : Route::make()),
      options_(std::move(options)),
      mountDir_(options_.mountDir.empty() ? chosenMountFolder() : options_.mountDir),
      notifier_([this] { notifierLoop(); }) {}

Helper::~Helper() {
    stop();
    // Unmounted while the fields its callbacks reach are still here.
    disk_.reset();
    {
        std::lock_guard lock(lock_);
        notifierDone_ = true;
    }
    changed_.notify_all();
    notifier_.join();
}

void Helper::run() {
    std::lock_guard lock(runLock_);
    if (controller_.joinable()) return;
    controller_ = std::thread([this] { controllerLoop(); });
}

void Helper::stop() {
    std::thread controller;
    {
        std::lock_guard lock(runLock_);
        stopping_ = true;
        // Moved out under the lock but joined without it: the controller takes runLock_ to leave
        // its loop, so joining while holding it would deadlock.
        controller = std::move(controller_);
    }
    rest_.notify_all();
    if (controller.joinable()) controller.join();
}

bool Helper::stopWithin(Seconds wait) {
    std::unique_lock lock(runLock_);
    stopping_ = true;
    rest_.notify_all();
    if (!controller_.joinable()) return true;
    // rest_ works both ways: it wakes the resting controller, and the controller signals finished_
    // on it. On a timeout the thread stays in controller_, so a later stop() can still join it.
    if (!rest_.wait_for(lock, wait, [this] { return finished_; })) return false;
    std::thread controller = std::move(controller_);
    lock.unlock();
    controller.join();
    return true;
}

bool Helper::stopping() const {
    std::lock_guard lock(runLock_);
    return stopping_;
}

bool Helper::quit(Seconds wait) {
    bool ended = stopWithin(wait);
    if (ended) {
        // The controller is gone: its disk is ours.
        closeDisk(true);
        disk_.reset();
    } else if (const std::string folder = mountFolder(); isMounted(folder)) {
        unmount(folder, true);
    }
    log("quit: disk closed");
    if (ended) {
        // The controller is gone, so its fields are ours now.
        leaveClosed();
        dropRelay();
    }
    return ended;
}

void Helper::cycle() {
    step();
}

Seconds Helper::restAfter(Stage stage) {
    return stage == Stage::plugIn || stage == Stage::ready ? kRestIdle : kRestConnecting;
}

void Helper::controllerLoop() {
    for (;;) {
        {
            std::lock_guard lock(runLock_);
            if (stopping_) break;
        }
        cycle();
        auto rest = restAfter(snapshot().stage);
        std::unique_lock lock(runLock_);
        // The predicate catches a stop asked for before the wait began. The request flags do not
        // wake this rest, so Try Again may take up to 2.0 s to be noticed in a resting stage.
        if (rest_.wait_for(lock, rest, [this] { return stopping_; })) break;
    }
    std::lock_guard lock(runLock_);
    finished_ = true;
    rest_.notify_all();
}

void Helper::set(Stage stage, std::string_view text, bool problem) {
    Snapshot values;
    {
        std::lock_guard lock(lock_);
        auto& p = published_;
        if (p.stage == stage && p.status == text && p.problem == problem) return;
        p.stage = stage;
        p.status = text;
        p.problem = problem;
        values = p;
    }
    // Logged before the callback is queued, so whoever onChange wakes finds the line.
    log("status: " + std::string(text));
    // The values travel with the task, so onStatus gets this very change even if a newer one is
    // already published. The callbacks are looked up when the task runs, and called without lock_,
    // so they may call snapshot() themselves.
    queue([this, values] {
        std::function<void()> onChange;
        std::function<void(const Snapshot&)> onStatus;
        {
            std::lock_guard lock(lock_);
            onChange = onChange_;
            onStatus = onStatus_;
        }
        if (onStatus) onStatus(values);
        if (onChange) onChange();
    });
}

void Helper::queue(std::function<void()> task) {
    {
        std::lock_guard lock(lock_);
        pending_.push_back(std::move(task));
    }
    changed_.notify_one();
}

void Helper::openFolderLater(const std::string& folder) {
    queue([this, folder] {
        std::function<void(const std::string&)> open;
        {
            std::lock_guard lock(lock_);
            open = openFolder_;
        }
        if (open) open(folder);
    });
}

std::string Helper::mountFolder() const {
    std::lock_guard lock(lock_);
    return mountDir_;
}

void Helper::notifierLoop() {
    std::unique_lock lock(lock_);
    for (;;) {
        changed_.wait(lock, [this] { return notifierDone_ || !pending_.empty(); });
        // Tested before the queue, so tasks still waiting at shutdown are dropped.
        if (notifierDone_) return;
        auto task = std::move(pending_.front());
        pending_.pop_front();
        // Tasks take lock_ themselves, and the mutex is not recursive, so it must be released
        // around the call.
        lock.unlock();
        task();
        lock.lock();
    }
}

Helper::Snapshot Helper::snapshot() const {
    std::lock_guard lock(lock_);
    return published_;
}

void Helper::setOnChange(std::function<void()> onChange) {
    std::lock_guard lock(lock_);
    onChange_ = std::move(onChange);
}

void Helper::setOnStatus(std::function<void(const Snapshot&)> onStatus) {
    std::lock_guard lock(lock_);
    onStatus_ = std::move(onStatus);
}

void Helper::setOpenFolder(std::function<void(const std::string&)> openFolder) {
    std::lock_guard lock(lock_);
    openFolder_ = std::move(openFolder);
}

void Helper::setMountPath(std::optional<std::string> path) {
    std::lock_guard lock(lock_);
    published_.mountPath = std::move(path);
}

void Helper::setMountHeld(bool held) {
    std::lock_guard lock(lock_);
    published_.mountHeld = held;
}

void Helper::setOutgoing(disk::Outgoing outgoing) {
    {
        std::lock_guard lock(lock_);
        auto& shown = published_.outgoing;
        if (shown == outgoing) return;
        // Going from 1 file to 0 is announced at once, whereas 5 to 4 only 0.2 s after the last
        // announcement is stored but stays quiet. Storing comes first, so snapshot() is current
        // either way.
        const bool turned = (shown.files == 0) != (outgoing.files == 0);
        shown = outgoing;
        auto now = Clock::now();
        if (!turned && now - outgoingShown_ < kOutgoingEvery) return;
        outgoingShown_ = now;
    }
    queue([this] {
        std::function<void()> onChange;
        {
            std::lock_guard lock(lock_);
            onChange = onChange_;
        }
        if (onChange) onChange();
    });
}

void Helper::tickOutgoing() {
    if (!disk_ || !attachedSerial_) return;
    setOutgoing(disk_->outgoing(*attachedSerial_));
    if (snapshot().outgoing.files == 0) return;
    queue([this] {
        std::function<void()> onChange;
        {
            std::lock_guard lock(lock_);
            onChange = onChange_;
        }
        if (onChange) onChange();
    });
}

void Helper::setOnWifi(bool onWifi) {
    std::lock_guard lock(lock_);
    published_.onWifi = onWifi;
}

void Helper::setSlowCable(bool slow) {
    std::lock_guard lock(lock_);
    published_.slowCable = slow;
}

void Helper::setDocsWrites(bool writes) {
    std::lock_guard lock(lock_);
    published_.docsWrites = writes;
}

void Helper::setEjectedSerial(std::optional<std::string> serial) {
    std::lock_guard lock(lock_);
    published_.ejectedSerial = std::move(serial);
}

std::optional<Phone> Helper::phone() const {
    std::lock_guard lock(lock_);
    return phone_;
}

void Helper::setPhone(std::optional<Phone> phone) {
    std::lock_guard lock(lock_);
    phone_ = std::move(phone);
}

std::optional<std::string> Helper::proof() const {
    std::lock_guard lock(lock_);
    return proof_;
}

void Helper::setProof(std::optional<std::string> proof) {
    std::lock_guard lock(lock_);
    proof_ = std::move(proof);
}

std::optional<std::string> Helper::makeRoot(const std::vector<std::string>& folders) {
    // Phone and proof are copied out first, so no lock is held during the exchange. Success only
    // raises the remount flag, leaving the disk itself to the controller thread.
    return vantry::makeRoot(phone(), proof(), folders, [this] { requestRemount(); });
}

}  // namespace vantry
