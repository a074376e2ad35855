/*
 * Runs jobs on detached threads and counts them against a cap. start() reserves a place before
 * making the thread, and the place is given back when the job ends or the thread cannot be made.
 * The count, cap and condition live in a State shared with each thread, so a job may outlast the
 * Workers object.
 */
#include "platform/Workers.h"

#include <system_error>
#include <thread>

namespace vantry {

Workers::Workers(size_t cap) : state_(std::make_shared<State>()) {
    state_->cap = cap;
}

Workers::Start Workers::start(std::function<void()> job) {
    {
        std::lock_guard lock(state_->lock);
        // Check and increment share one lock, so with a cap of 2 and one job running, two
        // simultaneous calls cannot both get in.
        if (state_->running >= state_->cap) return Start::full;
        ++state_->running;
    }
    auto done = [](const std::shared_ptr<State>& s) {
        std::lock_guard lock(s->lock);
        --s->running;
        s->idle.notify_all();
    };
    try {
        std::thread([s = state_, job = std::move(job), done]() mutable {
            try {
                job();
            } catch (...) {
            }
            // The job's captures go before the count drops, so "idle" means nothing of the
            // job is left, connections included.
            job = nullptr;
            done(s);
        }).detach();
    } catch (const std::system_error&) {
        done(state_);
        return Start::noThread;
    }
    return Start::started;
}

size_t Workers::count() const {
    std::lock_guard lock(state_->lock);
    return state_->running;
}

bool Workers::waitIdle(Seconds timeout) const {
    std::unique_lock lock(state_->lock);
    return state_->idle.wait_for(lock, timeout, [&] { return state_->running == 0; });
}

void Workers::join() const {
    std::unique_lock lock(state_->lock);
    state_->idle.wait(lock, [&] { return state_->running == 0; });
}

}  // namespace vantry
