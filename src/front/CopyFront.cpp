/*
 * Runs fast copies to the phone, one at a time, on a worker thread and turns their progress, waits
 * and outcome into hook calls, notifications and log lines. copy() registers the copier under
 * lock_, runCopy() drives it, and updates go through post() so that the owner can receive them on
 * a thread of its choice. lock_ guards the copier, its thread, the waiting flag, the status line,
 * the destination and the last stage, and is released before hooks run or threads are joined.
 * statusChanged() resumes a kept job when the phone becomes ready; tick() picks up requests left
 * as switch files.
 */
#include "front/CopyFront.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "base/Log.h"
#include "base/Text.h"
#include "browser/PhoneFolders.h"
#include "controller/Mount.h"
#include "controller/Settings.h"

namespace vantry {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWaitingTitle = "Fast copy is waiting";
constexpr std::string_view kWaitingBody =
    "The iPhone stopped answering. Unlock it and open Vantry, or plug the cable back in: the "
    "copy carries on where it stopped.";
constexpr std::string_view kCopied = "Copied to the iPhone";
constexpr std::string_view kCopyStopped = "Copy stopped";
constexpr std::string_view kStoppedTitle = "Fast copy stopped";
// Both tails start with a space because runCopy() appends them directly to the failure message.
constexpr std::string_view kKeptTail =
    " It carries on by itself, from the file under way, when the iPhone is back.";
constexpr std::string_view kDroppedTail =
    " Files that finished are on the iPhone; the one under way isn't.";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Paths named in a summary at most; more end the list with "…".
constexpr size_t kPathsNamed = 5;

// "a, b, c, d, e…": the first paths, for a summary that must stay readable in a notification.
std::string firstPaths(const std::vector<std::string>& paths) {
    // The min keeps the end iterator inside the vector: 2 paths copy 2, while 6 copy 5 and gain
    // the "…". Exactly 5 are shown without it.
    std::vector<std::string> first(paths.begin(),
                                   paths.begin() + std::min(kPathsNamed, paths.size()));
    return join(first, ", ") + (paths.size() > kPathsNamed ? "…" : "");
}

// The switch file's text, deleted once read; nullopt when there is none.
std::optional<std::string> takeSwitchFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    std::error_code ec;
    // Deleting the file makes a request run once instead of on every tick. The error_code overload
    // keeps a failed removal from throwing.
    fs::remove(path, ec);
    return text.str();
}

}  // namespace

CopyFront::CopyFront(Helper& helper, CopyFrontHooks hooks, FastCopyTiming timing)
    : helper_(helper), hooks_(std::move(hooks)), timing_(timing) {
    // With no stored folder the destination is an empty list, which means the top of the disk.
    destination_ = Settings::shared().texts(kFastCopyFolder).value_or(std::vector<std::string>{});
    // Recorded so that statusChanged() reacts to a change into ready, not to a phone that was
    // ready from the start.
    lastStage_ = helper_.snapshot().stage;
}

// The threads use this object, so both must end before its members go; destroying a joinable
// std::thread would also terminate the program. Cancelling first keeps the wait from lasting as
// long as the copy.
CopyFront::~CopyFront() {
    stop();
    waitIdle();
    if (browseThread_.joinable()) browseThread_.join();
}

// Without a post hook the work runs at once on the calling thread. Callers must not hold lock_
// here, since the posted work takes it.
void CopyFront::post(std::function<void()> work) {
    if (hooks_.post)
        hooks_.post(std::move(work));
    else
        work();
}

bool CopyFront::copying() const {
    std::lock_guard hold(lock_);
    return copier_ != nullptr;
}

// The thread is moved out under the lock but joined outside it, because the copy's callbacks may
// need lock_ to finish. A second caller finds an empty thread and returns at once.
void CopyFront::waitIdle() {
    std::thread done;
    {
        std::lock_guard hold(lock_);
        done = std::move(copyThread_);
    }
    if (done.joinable()) done.join();
}

std::vector<std::string> CopyFront::destination() const {
    std::lock_guard hold(lock_);
    return destination_;
}

// With store false the folder applies to later copies in this run of the program but is not
// written to the settings.
void CopyFront::setDestination(std::vector<std::string> folder, bool store) {
    if (store) Settings::shared().setTexts(kFastCopyFolder, folder);
    std::lock_guard hold(lock_);
    destination_ = std::move(folder);
}

bool CopyFront::copy(const std::vector<fs::path>& sources,
                     const std::optional<FastCopy::Job>& resume) {
    if (helper_.snapshot().stage != Stage::ready) return false;
    std::shared_ptr<FastCopy> copier;
    std::vector<std::string> folder;
    std::thread previous;
    {
        std::lock_guard hold(lock_);
        // Testing and setting copier_ under one lock means two callers cannot both start a copy.
        if (copier_) return false;
        copier = std::make_shared<FastCopy>(helper_.route, timing_);
        copier_ = copier;
        copyWaiting_ = false;
        statusLine_ = "Copying…";
        // A resumed job goes back to the folder it was started with, even if the destination has
        // been changed since.
        folder = resume ? resume->folder : destination_;
        previous = std::move(copyThread_);
    }
    // The last copy's thread has posted its end already; it is only finishing.
    if (previous.joinable()) previous.join();
    if (hooks_.started) hooks_.started();
    if (hooks_.progress) hooks_.progress("Preparing…", "", 0);

    // Both callbacks run on the copy's thread and hop to the owner.
    copier->onProgress = [this](const FastCopy::Progress& p) {
        post([this, p] {
            std::string title;
            {
                std::lock_guard hold(lock_);
                // A progress update delivered during a wait is dropped, so it cannot overwrite the
                // waiting message.
                if (copyWaiting_) return;
                statusLine_ = "Copying " + std::to_string(p.index) + " of " +
                              std::to_string(p.count) + " to the iPhone";
                title = statusLine_;
            }
            std::string detail = p.name + "\n" + FastCopy::sizeText(p.sent) + " of " +
                                 FastCopy::sizeText(p.total) + " · " +
                                 FastCopy::sizeText(static_cast<int64_t>(p.rate)) + "/s";
            // An empty total counts as complete, which avoids dividing by zero; 50 of 200 bytes
            // gives 0.25.
            double fraction = p.total < 1 ? 1.0 : static_cast<double>(p.sent) / p.total;
            if (hooks_.progress) hooks_.progress(title, detail, fraction);
        });
    };
    copier->onWaiting = [this](const std::optional<std::string>& text) {
        // The notification goes out directly from the copy's thread, without waiting for the owner
        // to handle posted work.
        if (text) notify(std::string(kWaitingTitle), std::string(kWaitingBody));
        bool waiting = text.has_value();
        post([this, waiting] {
            std::string line;
            {
                std::lock_guard hold(lock_);
                copyWaiting_ = waiting;
                // statusLine_ still holds the last "Copying n of m" text, so the title returns as
                // it was when the wait ends.
                line = statusLine_;
            }
            if (waiting)
                showWaiting();
            else if (hooks_.progress)
                hooks_.progress(line, "Carrying on…", -1);
        });
    };

    // Everything is captured by value: the thread outlives this call, and its share of the copier
    // stays valid after copier_ is reset.
    std::thread thread(
        [this, copier, sources, folder, resume] { runCopy(copier, sources, folder, resume); });
    std::lock_guard hold(lock_);
    copyThread_ = std::move(thread);
    return true;
}

void CopyFront::runCopy(std::shared_ptr<FastCopy> copier, std::vector<fs::path> sources,
                        std::vector<std::string> folder, std::optional<FastCopy::Job> resume) {
    const auto start = Clock::now();
    std::string title(kCopyStopped), detail;
    try {
        auto result = copier->run(sources, folder, resume);
        // A finished job must be forgotten, or statusChanged() would start it again the next time
        // the phone becomes ready.
        FastCopy::clearJob();
        double seconds =
            std::max(std::chrono::duration<double>(Clock::now() - start).count(), 0.001);
        std::string text = summary(result.files, result.bytes, folder, seconds, copier->skipped(),
                                   copier->leftOutLinks());
        log("fast copy: " + text);
        notify(std::string(kCopied), text);
        title = std::string(kCopied);
        detail = text;
    } catch (const FastCopy::Failed& e) {
        const std::string m = e.message();
        log("fast copy stopped: " + m);
        // Only giving up on an unreachable phone keeps the job for statusChanged() to resume; any
        // other Failed, including a stop by the user, clears it.
        bool kept = m == FastCopy::kGaveUp;
        if (!kept) FastCopy::clearJob();
        detail = m + std::string(kept ? kKeptTail : kDroppedTail);
        if (m != FastCopy::kStopped) notify(std::string(kStoppedTitle), m);
    } catch (const std::exception& e) {
        log(std::string("fast copy failed: ") + e.what());
        detail = e.what();
    }
    // copier_ is released after the result hook returns, so copying() is still true inside the
    // hook and a copy() call from there returns false.
    post([this, title, detail] {
        if (hooks_.result) hooks_.result(title, detail);
        std::lock_guard hold(lock_);
        copier_.reset();
        copyWaiting_ = false;
    });
}

// This only requests the end and does not join; the outcome still arrives through runCopy(), and
// waitIdle() waits for it.
void CopyFront::stop() {
    std::shared_ptr<FastCopy> copier;
    {
        std::lock_guard hold(lock_);
        copier = copier_;
    }
    if (copier) copier->cancel();
}

void CopyFront::showWaiting() {
    {
        std::lock_guard hold(lock_);
        // The wait may have ended before this call was delivered, and statusChanged() calls here
        // whether or not a copy is waiting.
        if (!copyWaiting_) return;
    }
    auto now = helper_.snapshot();
    std::string message = now.stage == Stage::ready
                              ? "The iPhone stopped answering. Unlock it and keep Vantry on screen."
                              : now.status;
    // Status lines are headings without a full stop ("Plug in your iPhone"); here a sentence
    // follows, so the line gets one.
    const bool ended = message.empty() || message.ends_with(".") || message.ends_with("!") ||
                       message.ends_with("?") || message.ends_with("…");
    // "Plug in your iPhone" becomes "Plug in your iPhone." before the next sentence is added.
    if (!ended) message += ".";
    if (hooks_.progress)
        hooks_.progress("Waiting for the iPhone",
                        message + " The copy carries on where it stopped (up to 10 minutes).", -1);
}

void CopyFront::statusChanged() {
    showWaiting();
    Stage now = helper_.snapshot().stage;
    Stage before;
    {
        std::lock_guard hold(lock_);
        before = lastStage_;
        lastStage_ = now;
    }
    // Only the step from another stage into ready resumes a job; repeated ready reports do
    // nothing, nor does a change while a copy is running.
    if (now != Stage::ready || before == Stage::ready || copying()) return;
    auto job = FastCopy::readJob();
    if (!job) return;
    std::vector<fs::path> sources(job->sources.begin(), job->sources.end());
    log("fast copy: carrying on an unfinished copy (" + std::to_string(job->done.size()) +
        " files were done)");
    notify("Carrying on your copy to the iPhone",
           "Files that finished are kept; the one that was cut off is sent again from its start.");
    copy(sources, job);
}

std::string CopyFront::summary(int64_t files, int64_t bytes,
                               const std::vector<std::string>& destination, double seconds,
                               const std::vector<std::string>& skipped,
                               const std::vector<std::string>& links) {
    // The floor keeps the rate from dividing by zero. Time is rounded for display but not for the
    // rate: 1000 bytes in 0.4 s shows "0 s" with a rate of 2500 bytes per second.
    seconds = std::max(seconds, 0.001);
    std::string text = std::to_string(files) + " file" + (files == 1 ? "" : "s") + " into " +
                       (destination.empty() ? "the top of the disk" : join(destination, " › ")) +
                       ", " + FastCopy::sizeText(bytes) + " in " +
                       std::to_string(static_cast<int64_t>(std::llround(seconds))) + " s (" +
                       FastCopy::sizeText(static_cast<int64_t>(bytes / seconds)) + "/s).";
    if (!skipped.empty())
        text += " Not copied (no longer on this computer): " + firstPaths(skipped);
    if (!links.empty()) {
        // The list of skipped paths has no full stop, so one is added before the links sentence
        // unless the list was cut short with "…".
        if (!skipped.empty() && !text.ends_with("…")) text += ".";
        text +=
            std::string(links.size() == 1 ? " Not copied (a link): " : " Not copied (links): ") +
            firstPaths(links);
    }
    return text;
}

void CopyFront::tick() {
    checkTestCopy();
    checkTestBrowse();
}

void CopyFront::checkTestCopy() {
    // Checked before the file is taken, so a request stays on disk until the phone is ready and no
    // copy is running.
    if (copying() || helper_.snapshot().stage != Stage::ready) return;
    auto text = takeSwitchFile(stateDir() + "/test-fastcopy");
    if (!text) return;
    auto lines = splitDropEmpty(*text, '\n');
    // An optional first line such as "into:A/B" sets the destination to A, then B; the remaining
    // lines are source paths, one each.
    if (!lines.empty() && lines.front().starts_with("into:")) {
        setDestination(splitDropEmpty(std::string_view(lines.front()).substr(5), '/'), false);
        lines.erase(lines.begin());
    }
    std::vector<fs::path> sources(lines.begin(), lines.end());
    copy(sources);
}

void CopyFront::checkTestBrowse() {
    if (helper_.snapshot().stage != Stage::ready || browsing_) return;
    auto text = takeSwitchFile(stateDir() + "/test-browse");
    if (!text) return;
    std::string request(trimmed(*text));
    // Split once at the first ":", empty pieces dropped: the argument is the last piece.
    std::vector<std::string> pieces;
    if (auto colon = request.find(':'); colon != std::string::npos)
        pieces = {request.substr(0, colon), request.substr(colon + 1)};
    else
        pieces = {request};
    std::erase(pieces, std::string());
    std::string argument = pieces.empty() ? std::string() : pieces.back();
    auto folder = splitDropEmpty(argument, '/');
    // With browsing_ false the last browse has done its work, but its thread may still be
    // joinable, and assigning over a joinable thread terminates the program.
    if (browseThread_.joinable()) browseThread_.join();
    // Set before the thread starts; set afterwards, it could overwrite the false of a quick browse
    // and block later ones.
    browsing_ = true;
    browseThread_ = std::thread([this, request, folder] {
        try {
            PhoneFolders folders(helper_.route);
            if (request.starts_with("make:")) {
                folders.make(folder);
                log("browse: made " + join(folder, "/"));
            } else if (request.starts_with("top:")) {
                auto why = helper_.makeRoot(folder);
                log("browse: top " + join(folder, "/") + " -> " + why.value_or("OK"));
            } else {
                // Requests without a make: or top: prefix list a folder, so "A/B" and "list:A/B"
                // log the same entries: folders in brackets, files with their size in bytes.
                std::vector<std::string> shown;
                for (const auto& e : folders.list(folder))
                    shown.push_back(e.isFolder ? "[" + e.name + "]"
                                               : e.name + " " + std::to_string(e.size));
                log("browse " + join(folder, "/") + ": " + join(shown, ", "));
            }
        } catch (const FastCopy::Failed& e) {
            log("browse failed: " + e.message());
        } catch (const std::exception& e) {
            log(std::string("browse failed: ") + e.what());
        }
        // Placed after the handlers so that a failed browse also lets the next request in.
        browsing_ = false;
    });
}

}  // namespace vantry
