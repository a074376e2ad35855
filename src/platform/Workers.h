#pragma once
// A counted set of worker threads, one per job: the per-connection threads of the relay, the
// closed disk and the simulated phone's servers, and the relay's body pumps. Every thread is
// counted from before it starts until its job has returned, so an owner can wait until its
// workers are idle instead of sleeping, and a cap bounds how many run at once.
//
// Any thread may call any operation. The Workers object may go while jobs still run (the
// count lives in shared state); join() is how an owner waits for them.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include "base/Fail.h"

namespace vantry {

class Workers {
  public:
    static constexpr size_t kNoCap = std::numeric_limits<size_t>::max();

    explicit Workers(size_t cap = kNoCap);
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    enum class Start { started, full, noThread };
    // Runs job on a new detached thread. full: cap jobs already run; noThread: the system
    // could not make a thread (std::system_error). In both cases job is not run and the
    // caller refuses whatever it was for. An exception escaping job is swallowed: a worker
    // never ends the process.
    [[nodiscard]] Start start(std::function<void()> job);

    // Jobs running now.
    size_t count() const;
    // Waits until no job runs or the timeout passes; true when idle.
    bool waitIdle(Seconds timeout) const;
    // Waits without limit until no job runs. Must not be called from a job of this set.
    void join() const;

  private:
    struct State {
        mutable std::mutex lock;
        std::condition_variable idle;
        size_t running = 0;
        size_t cap = kNoCap;
    };
    std::shared_ptr<State> state_;
};

}  // namespace vantry
