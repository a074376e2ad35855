// vantry-cli copy: a fast copy from a terminal, on a route of its own to the phone on the
// cable (the same route code the application uses), with a progress line, the waiting notice,
// and Ctrl-C leaving the journal for `vantry-cli copy --resume`.

#include "cli/Copy.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <thread>

#include "base/Log.h"
#include "base/Text.h"
#include "browser/PhoneFolders.h"
#include "cli/Folders.h"
#include "fastcopy/FastCopy.h"
#include "front/CopyFront.h"

namespace vantry {

namespace fs = std::filesystem;

namespace {

constexpr int kFailed = 1;
constexpr int kWrongArguments = 2;
constexpr int kInterrupted = 130;

int wrong(const std::string& why) {
    std::cerr << "vantry-cli: " << why << "\n"
              << "usage: vantry-cli copy [--to PHONE-FOLDER] PATH...\n"
              << "       vantry-cli copy --resume\n";
    return kWrongArguments;
}

std::string clock(double seconds) {
    auto s = static_cast<int64_t>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    return buf;
}

// One line of progress: the file, bytes, rate and time left. The time left waits until the
// rate means something: a few seconds in, or a twentieth of the bytes sent.
std::string progressLine(const FastCopy::Progress& p, double elapsed) {
    std::string line = "[" + std::to_string(p.index) + "/" + std::to_string(p.count) + "] " +
                       p.name + "  " + FastCopy::sizeText(p.sent) + " of " +
                       FastCopy::sizeText(p.total) + " copied, " +
                       FastCopy::sizeText(static_cast<int64_t>(p.rate)) + "/s";
    bool settled = elapsed >= 3 || p.sent * 20 >= p.total;
    if (settled && p.rate > 0 && p.total > p.sent)
        line += ", " + clock(static_cast<double>(p.total - p.sent) / p.rate) + " left";
    return line;
}

// What the command line asked for.
struct Request {
    std::vector<std::string> folder;  // on the phone, below the disk's top
    std::vector<fs::path> sources;
    bool resume = false;
    std::optional<FastCopy::Job> job;  // the journal carried on, with --resume
};

// The arguments into request; the exit status when they are wrong.
std::optional<int> readArguments(const std::vector<std::string>& args, Request& request) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--resume") {
            request.resume = true;
        } else if (a == "--to") {
            if (i + 1 >= args.size()) return wrong("--to needs a folder on the iPhone");
            request.folder = splitDropEmpty(args[++i], '/');
            for (const auto& piece : request.folder)
                if (piece == "." || piece == "..")
                    return wrong("--to is a folder path on the iPhone, without . or ..");
        } else if (a.starts_with("--")) {
            return wrong("unknown option '" + a + "'");
        } else {
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(a, ec))) return wrong("'" + a + "' is not there");
            request.sources.push_back(fs::absolute(a, ec).lexically_normal());
        }
    }
    return std::nullopt;
}

// --resume takes its sources and folder from the journal; a new copy needs a source. The exit
// status when there is nothing to do.
std::optional<int> takeJournal(Request& request) {
    if (!request.resume) {
        if (request.sources.empty()) return wrong("copy needs at least one file or folder");
        return std::nullopt;
    }
    if (!request.sources.empty() || !request.folder.empty())
        return wrong("--resume carries on the unfinished copy; it takes no paths");
    request.job = FastCopy::readJob();
    if (!request.job) {
        std::cerr << "vantry-cli: there is no unfinished copy to carry on (" << FastCopy::jobPath()
                  << ")\n";
        return kFailed;
    }
    request.folder = request.job->folder;
    request.sources.assign(request.job->sources.begin(), request.job->sources.end());
    return std::nullopt;
}

// Blocked in every thread from here on, so that only the thread waiting for them takes them.
sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

// Unlike a drop onto a folder the picker showed, --to may name a folder not made yet. The exit
// status when it cannot be made.
std::optional<int> makeFolder(const std::shared_ptr<Route>& route,
                              const std::vector<std::string>& folder) {
    try {
        PhoneFolders folders(route);
        for (size_t depth = 1; depth <= folder.size(); ++depth)
            folders.make({folder.begin(), folder.begin() + static_cast<ptrdiff_t>(depth)});
    } catch (const std::exception& e) {
        std::cerr << "vantry-cli: " << e.what() << "\n";
        return kFailed;
    }
    return std::nullopt;
}

// The copy's progress and waiting notices on standard output: one line redrawn on a terminal,
// else a line a second at most, so a log stays short. Used on the copy's thread only.
class Screen {
  public:
    void attach(FastCopy& copier) {
        copier.onProgress = [this](const FastCopy::Progress& p) { progress(p); };
        copier.onWaiting = [this](const std::optional<std::string>& text) { waiting(text); };
    }

    // Ends the redrawn line before other output.
    void endLine() const {
        if (terminal_ && shownWidth_) std::cout << "\n";
    }

  private:
    void progress(const FastCopy::Progress& p) {
        if (p.name.empty()) return;  // the final report; the summary follows
        std::string line =
            progressLine(p, std::chrono::duration<double>(Clock::now() - begun_).count());
        if (terminal_) {
            std::string padded = line;
            if (padded.size() < shownWidth_) padded.append(shownWidth_ - padded.size(), ' ');
            shownWidth_ = line.size();
            std::cout << "\r" << padded << std::flush;
        } else if (Clock::now() - lastLine_ >= std::chrono::seconds(1)) {
            lastLine_ = Clock::now();
            std::cout << line << std::endl;
        }
    }

    void waiting(const std::optional<std::string>& text) {
        endLine();
        shownWidth_ = 0;
        std::cout << (text ? "Waiting for the iPhone: it stopped answering. Unlock it and open "
                             "Vantry, or plug the cable back in (up to 10 minutes)."
                           : "Carrying on…")
                  << std::endl;
    }

    const bool terminal_ = ::isatty(STDOUT_FILENO) == 1;
    const Clock::time_point begun_ = Clock::now();
    Clock::time_point lastLine_ = begun_ - std::chrono::seconds(10);
    size_t shownWidth_ = 0;
};

// A thread of its own waits for Ctrl-C or SIGTERM and stops the copy at its next check. It
// waits on for ever when none comes, so the command leaves without unwinding it.
void stopOnSignal(std::shared_ptr<FastCopy> copier, std::atomic<bool>& interrupted,
                  sigset_t stopSignals) {
    std::thread([copier, &interrupted, stopSignals] {
        int sig = 0;
        while (sigwait(&stopSignals, &sig) != 0) {
        }
        interrupted = true;
        copier->cancel();
    }).detach();
}

// The copy, then its summary or why it stopped; the exit status.
int copyAndReport(FastCopy& copier, const Request& request, const Screen& screen,
                  const std::atomic<bool>& interrupted) {
    const auto start = Clock::now();
    try {
        auto result = copier.run(request.sources, request.folder, request.job);
        FastCopy::clearJob();
        screen.endLine();
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::string text = CopyFront::summary(result.files, result.bytes, request.folder, seconds,
                                              copier.skipped(), copier.leftOutLinks());
        log("fast copy: " + text);
        std::cout << "Copied to the iPhone: " << text << std::endl;
        return 0;
    } catch (const FastCopy::Failed& e) {
        screen.endLine();
        const std::string m = e.message();
        log("fast copy stopped: " + m);
        if (interrupted) {
            // Unlike Stop in the application, an interrupted terminal copy keeps its journal.
            std::cout << "Stopped. Files that finished are on the iPhone; carry on with: "
                         "vantry-cli copy --resume"
                      << std::endl;
            return kInterrupted;
        }
        bool kept = m == FastCopy::kGaveUp;
        if (!kept) FastCopy::clearJob();
        std::cerr << "vantry-cli: " << m << (kept ? " Carry on with: vantry-cli copy --resume" : "")
                  << "\n";
        return kFailed;
    } catch (const std::exception& e) {
        log(std::string("fast copy failed: ") + e.what());
        std::cerr << "vantry-cli: " << e.what() << "\n";
        return kFailed;
    }
}

}  // namespace

int copyCommand(const std::vector<std::string>& args) {
    Request request;
    if (auto status = readArguments(args, request)) return *status;
    if (auto status = takeJournal(request)) return *status;
    const sigset_t stopSignals = blockStopSignals();

    std::string why;
    auto route = openPhone(why);
    if (!route) {
        std::cerr << "vantry-cli: " << why << "\n";
        return kFailed;
    }
    if (!request.resume)
        if (auto status = makeFolder(route, request.folder)) return *status;

    auto copier = std::make_shared<FastCopy>(route);
    Screen screen;
    screen.attach(*copier);
    std::atomic<bool> interrupted{false};
    stopOnSignal(copier, interrupted, stopSignals);
    const int status = copyAndReport(*copier, request, screen, interrupted);
    // The signal thread waits on for ever; leave without unwinding it.
    std::cout.flush();
    std::_Exit(status);
}

}  // namespace vantry
