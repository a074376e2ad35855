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

}  // namespace

int copyCommand(const std::vector<std::string>& args) {
    std::vector<std::string> folder;
    std::vector<fs::path> sources;
    bool resume = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--resume") {
            resume = true;
        } else if (a == "--to") {
            if (i + 1 >= args.size()) return wrong("--to needs a folder on the iPhone");
            folder = splitDropEmpty(args[++i], '/');
            for (const auto& piece : folder)
                if (piece == "." || piece == "..")
                    return wrong("--to is a folder path on the iPhone, without . or ..");
        } else if (a.starts_with("--")) {
            return wrong("unknown option '" + a + "'");
        } else {
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(a, ec))) return wrong("'" + a + "' is not there");
            sources.push_back(fs::absolute(a, ec).lexically_normal());
        }
    }
    std::optional<FastCopy::Job> job;
    if (resume) {
        if (!sources.empty() || !folder.empty())
            return wrong("--resume carries on the unfinished copy; it takes no paths");
        job = FastCopy::readJob();
        if (!job) {
            std::cerr << "vantry-cli: there is no unfinished copy to carry on ("
                      << FastCopy::jobPath() << ")\n";
            return kFailed;
        }
        folder = job->folder;
        sources.assign(job->sources.begin(), job->sources.end());
    } else if (sources.empty()) {
        return wrong("copy needs at least one file or folder");
    }

    // Ctrl-C and SIGTERM stop the copy at its next check; this thread takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::string why;
    auto route = openPhone(why);
    if (!route) {
        std::cerr << "vantry-cli: " << why << "\n";
        return kFailed;
    }

    // Unlike a drop onto a folder the picker showed, --to may name a folder not made yet.
    if (!resume) {
        try {
            PhoneFolders folders(route);
            for (size_t depth = 1; depth <= folder.size(); ++depth)
                folders.make({folder.begin(), folder.begin() + static_cast<ptrdiff_t>(depth)});
        } catch (const std::exception& e) {
            std::cerr << "vantry-cli: " << e.what() << "\n";
            return kFailed;
        }
    }

    auto copier = std::make_shared<FastCopy>(route);
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    const auto begun = Clock::now();
    auto lastLine = begun - std::chrono::seconds(10);
    size_t shownWidth = 0;
    copier->onProgress = [&](const FastCopy::Progress& p) {
        if (p.name.empty()) return;  // the final report; the summary follows
        std::string line =
            progressLine(p, std::chrono::duration<double>(Clock::now() - begun).count());
        if (terminal) {
            std::string padded = line;
            if (padded.size() < shownWidth) padded.append(shownWidth - padded.size(), ' ');
            shownWidth = line.size();
            std::cout << "\r" << padded << std::flush;
        } else if (Clock::now() - lastLine >= std::chrono::seconds(1)) {
            lastLine = Clock::now();
            std::cout << line << std::endl;
        }
    };
    copier->onWaiting = [&](const std::optional<std::string>& text) {
        if (terminal && shownWidth) std::cout << "\n";
        shownWidth = 0;
        std::cout << (text ? "Waiting for the iPhone: it stopped answering. Unlock it and open "
                             "Vantry, or plug the cable back in (up to 10 minutes)."
                           : "Carrying on…")
                  << std::endl;
    };

    std::atomic<bool> interrupted{false};
    std::thread([copier, &interrupted, stopSignals] {
        int sig = 0;
        while (sigwait(&stopSignals, &sig) != 0) {
        }
        interrupted = true;
        copier->cancel();
    }).detach();

    const auto start = Clock::now();
    int status = 0;
    try {
        auto result = copier->run(sources, folder, job);
        FastCopy::clearJob();
        if (terminal && shownWidth) std::cout << "\n";
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::string text =
            CopyFront::summary(result.files, result.bytes, folder, seconds, copier->skipped());
        log("fast copy: " + text);
        std::cout << "Copied to the iPhone: " << text << std::endl;
    } catch (const FastCopy::Failed& e) {
        if (terminal && shownWidth) std::cout << "\n";
        const std::string m = e.message();
        log("fast copy stopped: " + m);
        if (interrupted) {
            // Unlike Stop in the application, an interrupted terminal copy keeps its journal.
            std::cout << "Stopped. Files that finished are on the iPhone; carry on with: "
                         "vantry-cli copy --resume"
                      << std::endl;
            status = kInterrupted;
        } else {
            bool kept = m == FastCopy::kGaveUp;
            if (!kept) FastCopy::clearJob();
            std::cerr << "vantry-cli: " << m
                      << (kept ? " Carry on with: vantry-cli copy --resume" : "") << "\n";
            status = kFailed;
        }
    } catch (const std::exception& e) {
        log(std::string("fast copy failed: ") + e.what());
        std::cerr << "vantry-cli: " << e.what() << "\n";
        status = kFailed;
    }
    // The signal thread waits on for ever; leave without unwinding it.
    std::cout.flush();
    std::_Exit(status);
}

}  // namespace vantry
