/*
 * Keeps a few connections per path open before a request asks for them. used() records demand and
 * starts warm() loops on the worker pool; each loop opens one connection, puts it in its path's
 * ready list and sleeps on changed_. take() pops from that list, and its notify wakes the loop to
 * open a replacement. drop() and the destructor end the loops through a new epoch or stopping_,
 * and cancel connections only after letting go of lock_, which guards the state they share.
 */
#include "route/Warm.h"

#include <algorithm>

#include "base/Log.h"

namespace vantry {

WarmConns::WarmConns(Open open, Settings settings)
    : open_(std::move(open)), settings_(settings), workers_(settings.threads) {}

WarmConns::~WarmConns() {
    std::vector<std::shared_ptr<Conn>> cancel;
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
        for (auto& [path, state] : paths_)
            for (auto& slot : state.ready) cancel.push_back(slot.conn);
        for (auto& [key, opening] : opening_) cancel.push_back(opening.second);
    }
    changed_.notify_all();
    // Cancelled before the join: a worker may be blocked in open_ on one of these, and join()
    // would wait for it.
    for (auto& conn : cancel) conn->cancel();
    workers_.join();
}

// Call with lock_ held. With a demand of 1 s, a use 0.8 s ago counts, unless an open failed within
// the last second.
bool WarmConns::demanded(const PathState& state, Clock::time_point now) const {
    const bool resting = state.failedAt && now - *state.failedAt <= settings_.demand;
    return !resting && now - state.lastUse <= settings_.demand;
}

std::shared_ptr<Conn> WarmConns::take(const WarmPath& path) {
    for (;;) {
        std::shared_ptr<Conn> conn;
        bool expired = false;
        {
            std::lock_guard lock(lock_);
            auto it = paths_.find(path);
            if (it == paths_.end() || it->second.ready.empty()) return nullptr;
            auto& ready = it->second.ready;
            // The oldest first: it is nearest its end.
            Slot slot = std::move(ready.front());
            ready.erase(ready.begin());
            conn = std::move(slot.conn);
            // The warmer may not have woken yet at the end of the life, so a slot can still be
            // listed past its time; it is refused here and not counted as stale.
            expired = Clock::now() >= slot.until;
        }
        // Its warmer sees it gone and opens the next one.
        changed_.notify_all();
        // Looked at outside the lock: the look never waits, but it is a system call.
        if (!expired && conn->unusedAndOpen()) return conn;
        conn->cancel();
        if (!expired) {
            std::lock_guard lock(lock_);
            ++stale_;
        }
    }
}

void WarmConns::used(const WarmPath& path) {
    size_t start = 0;
    uint64_t epoch = 0;
    {
        std::lock_guard lock(lock_);
        if (stopping_) return;
        const auto now = Clock::now();
        // Paths nobody asked for lately and nothing runs for are forgotten.
        std::erase_if(paths_, [&](const auto& entry) {
            const auto& s = entry.second;
            return !(entry.first == path) && s.warmers == 0 && s.ready.empty() &&
                   now - s.lastUse > settings_.demand;
        });
        auto [it, added] = paths_.try_emplace(path);
        auto& state = it->second;
        // Numbers come from one counter for all paths, so a path forgotten and added again cannot
        // match a warmer left from before a drop.
        if (added) state.epoch = ++epochs_;
        // Read before lastUse is overwritten. At 1 s of demand, uses at 0 s and 0.6 s start
        // warming; uses at 0 s and 1.5 s do not.
        const bool gap = added || now - state.lastUse > settings_.demand;
        state.lastUse = now;
        // One request alone asks for nothing more; a second one soon after does.
        if (gap || !demanded(state, now) || state.warmers >= settings_.perPath) return;
        // Reserved under the lock, so requests arriving together cannot start too many: with 1 of
        // 4 running, this one takes 3 and the next finds none left.
        start = settings_.perPath - state.warmers;
        state.warmers += start;
        epoch = state.epoch;
    }
    size_t started = 0;
    for (; started < start; ++started) {
        if (workers_.start([this, path, epoch] { warm(path, epoch); }) != Workers::Start::started)
            break;
    }
    if (started < start) {
        std::lock_guard lock(lock_);
        if (auto it = paths_.find(path); it != paths_.end()) it->second.warmers -= start - started;
    }
}

void WarmConns::warm(const WarmPath& path, uint64_t epoch) {
    std::string note;  // logged once the lock is let go
    std::unique_lock lock(lock_);
    // Needs the lock, and must be asked again after each unlock: the entry may have been dropped
    // or erased meanwhile, leaving an older pointer dangling.
    auto current = [&]() -> PathState* {
        auto it = paths_.find(path);
        if (stopping_ || it == paths_.end() || it->second.epoch != epoch) return nullptr;
        return &it->second;
    };
    for (;;) {
        PathState* state = current();
        if (!state || !demanded(*state, Clock::now())) break;
        lock.unlock();

        std::shared_ptr<Conn> conn;
        const Conn* key = nullptr;
        std::string failure;
        try {
            conn = open_(path, [&](const std::shared_ptr<Conn>& made) {
                bool gone;
                {
                    std::lock_guard guard(lock_);
                    key = made.get();
                    opening_[key] = {path, made};
                    // Registered and checked under one lock: a drop either finds the connection in
                    // opening_ or has already changed the epoch, so it is cancelled either way.
                    gone = current() == nullptr;
                }
                if (gone) made->cancel();
            });
        } catch (const std::exception& e) {
            conn.reset();
            failure = e.what();
        }

        lock.lock();
        // The key is still null if open_ ended without calling made.
        if (key) opening_.erase(key);
        state = current();
        if (!conn || !state) {
            // A path that will not open is left alone for a while.
            if (!conn && state) {
                // When several warmers fail together, only the first finds this unset, so one line
                // is logged.
                if (!state->failedAt)
                    note = std::string("route: opening ahead failed on ") +
                           (path.wifi ? "Wi-Fi" : "the cable") + ": " + failure;
                state->failedAt = Clock::now();
            }
            if (conn) {
                lock.unlock();
                conn->cancel();
                lock.lock();
            }
            break;
        }
        // The life starts once the open is done: ready at 5.3 s with a life of 2 s means good
        // until 7.3 s.
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(settings_.life);
        state->ready.push_back({conn, until});
        // Holding conn through the wait keeps this address from being reused, so it identifies the
        // slot.
        const Conn* mine = conn.get();
        auto waiting = [&] {
            PathState* s = current();
            return s && std::any_of(s->ready.begin(), s->ready.end(),
                                    [&](const Slot& slot) { return slot.conn.get() == mine; });
        };
        changed_.wait_until(lock, until, [&] { return !waiting(); });
        // Still here: its life is over, untaken. Otherwise a request took it, or a drop or
        // the destructor cancelled it.
        const bool untaken = waiting();
        // The lock has been held since waiting() found the entry, so current() is not null here.
        if (untaken)
            std::erase_if(current()->ready, [&](const Slot& slot) { return slot.conn.get() == mine; });
        lock.unlock();
        if (untaken) conn->cancel();
        conn.reset();
        lock.lock();
    }
    // A drop has already zeroed the count for older epochs; subtracting again would take from the
    // new warmers or wrap below zero.
    if (auto it = paths_.find(path); it != paths_.end() && it->second.epoch == epoch)
        --it->second.warmers;
    lock.unlock();
    if (!note.empty()) log(note);
}

// The callback runs under lock_, so it must not call back into this object.
void WarmConns::drop(const std::function<bool(const WarmPath&)>& which) {
    std::vector<std::shared_ptr<Conn>> cancel;
    {
        std::lock_guard lock(lock_);
        for (auto& [path, state] : paths_) {
            if (!which(path)) continue;
            for (auto& slot : state.ready) cancel.push_back(slot.conn);
            state.ready.clear();
            state.epoch = ++epochs_;
            state.warmers = 0;  // those of the old epoch end on their own
            state.lastUse = {};
        }
        // Entries stay in opening_; each warmer removes its own when its open returns.
        for (auto& [key, opening] : opening_)
            if (which(opening.first)) cancel.push_back(opening.second);
    }
    changed_.notify_all();
    for (auto& conn : cancel) conn->cancel();
}

size_t WarmConns::ready() const {
    std::lock_guard lock(lock_);
    size_t n = 0;
    for (const auto& [path, state] : paths_) n += state.ready.size();
    return n;
}

size_t WarmConns::readyOpen() const {
    std::lock_guard lock(lock_);
    size_t n = 0;
    for (const auto& [path, state] : paths_)
        for (const auto& slot : state.ready) n += slot.conn->unusedAndOpen();
    return n;
}

// Compares addresses only. A warmer moves its connection from opening_ to ready within one hold of
// the lock, so it is never missed in between.
bool WarmConns::holds(const Conn* conn) const {
    std::lock_guard lock(lock_);
    if (opening_.count(conn)) return true;
    for (const auto& [path, state] : paths_)
        for (const auto& slot : state.ready)
            if (slot.conn.get() == conn) return true;
    return false;
}

size_t WarmConns::staleSeen() const {
    std::lock_guard lock(lock_);
    return stale_;
}

}  // namespace vantry
