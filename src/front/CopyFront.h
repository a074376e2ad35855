#pragma once
// The fast-copy front end shared by the desktop application and `vantry-cli run`: starting a
// copy (from a drop, a file chooser, a resumed journal or the test switch file), running it
// on a thread of its own, turning the copier's callbacks into what the drop zone shows,
// reporting the result, the destination, and the two test switch files.
//
// Threads: the owner (the GUI thread, or the command line's ticker) calls every member.
// The copier's callbacks and the copy's end reach the owner through hooks.post, so the view
// hooks always run where the owner wants them. The listing of the browse switch runs on a
// worker of its own.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/Helper.h"
#include "fastcopy/FastCopy.h"

namespace vantry {

struct CopyFrontHooks {
    // Runs work on the owner's thread; the default runs it at once on the calling thread.
    std::function<void(std::function<void()>)> post;
    // The drop zone: progress with a title, a detail (may hold a line break) and a fraction
    // (0..1; -1 keeps the bar where it is) ...
    std::function<void(const std::string& title, const std::string& detail, double fraction)>
        progress;
    // ... and the result with a title and a sentence.
    std::function<void(const std::string& title, const std::string& detail)> result;
    // A copy starts: bring the status window up.
    std::function<void()> started;
};

class CopyFront {
  public:
    CopyFront(Helper& helper, CopyFrontHooks hooks, FastCopyTiming timing = {});
    // Stops a copy under way and waits for its thread and a listing in progress.
    ~CopyFront();
    CopyFront(const CopyFront&) = delete;
    CopyFront& operator=(const CopyFront&) = delete;

    // Starts a copy; false (ignored without a message) while one is under way or the disk is
    // not ready.
    bool copy(const std::vector<std::filesystem::path>& sources,
              const std::optional<FastCopy::Job>& resume = std::nullopt);
    // The drop zone's Stop.
    void stop();
    bool copying() const;
    // Waits until no copy runs (tests and the command line's quit).
    void waitIdle();

    // The destination below the disk's top (empty: the top), as stored under
    // "fastCopyFolder".
    std::vector<std::string> destination() const;
    void setDestination(std::vector<std::string> folder, bool store = true);

    // After every status change: the waiting text follows it, and entering the ready stage
    // with no copy under way carries on an unfinished copy from the journal.
    void statusChanged();
    // Once a second: the two test switch files.
    void tick();

    // The result's sentence for a finished copy; skipped and links are paths relative to the
    // destination (FastCopy::skipped, FastCopy::leftOutLinks).
    static std::string summary(int64_t files, int64_t bytes,
                               const std::vector<std::string>& destination, double seconds,
                               const std::vector<std::string>& skipped,
                               const std::vector<std::string>& links);

  private:
    void runCopy(std::shared_ptr<FastCopy> copier, std::vector<std::filesystem::path> sources,
                 std::vector<std::string> folder, std::optional<FastCopy::Job> resume);
    void showWaiting();
    void post(std::function<void()> work);
    void checkTestCopy();
    void checkTestBrowse();

    Helper& helper_;
    const CopyFrontHooks hooks_;
    const FastCopyTiming timing_;

    mutable std::mutex lock_;  // guards the fields below; never held across a hook
    std::shared_ptr<FastCopy> copier_;
    bool copyWaiting_ = false;
    std::string statusLine_;  // the copy's current status line ("Copying…")
    std::vector<std::string> destination_;
    Stage lastStage_ = Stage::plugIn;
    std::thread copyThread_;
    std::thread browseThread_;
    std::atomic<bool> browsing_{false};
};

}  // namespace vantry
