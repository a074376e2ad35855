#pragma once
// Fast copy: files and folders from this computer straight to the companion app's WebDAV
// server through the Route (cable first, Wi-Fi, or the closed disk), not through the mount.
// Each file goes in 1 MiB chunks as a resumable part; after any interruption the phone is
// asked how much it holds and only the rest is sent. Up to kInFlight files are under way at
// once, each on its own connection, so that small files do not wait out each other's round
// trips. A journal on disk lets a cut-off copy carry on later; it names only files whose
// upload the phone confirmed.
//
// Threads: run() blocks the thread that calls it (the copy's own thread) and calls
// onProgress and onWaiting there, also for what its worker threads (the files in flight,
// the existence checks) report. cancel() may be called from any thread. The Route is shared
// with the relay and the controller and locks itself. trouble() and fine() may be called
// from any thread.
//
// Files: Job.cpp (the job and its journal), FastCopy.cpp (planning, the run and its window
// of files in flight, the attempt loop, existence checks, folders, free space, the waiting
// rule), Upload.cpp (one file's upload).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/Fail.h"
#include "control/Root.h"

namespace vantry {

class Conn;
class Route;

// The copier's waits, shortened by tests.
struct FastCopyTiming {
    Seconds waitingAfter{5};  // trouble this long: onWaiting("")
    Seconds giveUpAfter{600};
    Seconds pause{1};      // after a failed attempt over Wi-Fi, or no connection
    Seconds busyPause{2};  // after a 5xx answer
    Seconds cableBackAfter{5};
    Seconds sendLimit{30};
    Seconds headLimit{30};     // ask, existence check, folder creation
    Seconds answerLimit{120};  // after a whole file: the phone answers once it is stored
    Seconds spaceLimit{20};
    Seconds spaceBodyLimit{10};
    Seconds reportEvery{0.25};
};

class FastCopy {
  public:
    // What was asked for, where it goes, under which names, and which files arrived. Stored
    // as the journal; components are plain names, never percent-encoded.
    struct Job {
        std::vector<std::string> sources;  // absolute paths on this computer, in the order chosen
        std::vector<std::string> folder;   // destination below the disk's top; empty: the top
        std::vector<std::string> tops;     // the name each source gets inside folder
        std::vector<std::string> done;     // finished files' remote paths joined with "/"
        bool operator==(const Job&) const = default;
    };

    // One entry of a run's plan.
    struct Item {
        std::filesystem::path source;
        std::vector<std::string> remote;  // folder + top name + inner components
        int64_t size = 0;                 // 0 for folders and unreadable sizes
        bool isFolder = false;
    };

    // An expected stop, with a complete sentence for the user.
    class Failed : public std::runtime_error {
      public:
        explicit Failed(const std::string& message) : std::runtime_error(message) {}
        std::string message() const { return what(); }
    };

    struct Result {
        int64_t files = 0;  // plan files (also those done before) less those skipped
        int64_t bytes = 0;  // the plan's total size
    };

    // With several files in flight: name is the one in flight longest, index counts the
    // files finished (also before a resume, and skipped ones) plus one, sent every byte the
    // phone has been sent of all files.
    struct Progress {
        std::string name;  // path relative to the destination ("Trip/a.mov"); empty at the end
        int64_t index = 0;
        int64_t count = 0;
        int64_t sent = 0;
        int64_t total = 0;
        double rate = 0;  // bytes per second over this run
    };

    using Timing = FastCopyTiming;

    // Messages, word for word.
    static constexpr std::string_view kNoPhone = kRootNoPhone;
    static constexpr std::string_view kUpdateApp = "Update Vantry on your iPhone to use fast copy.";
    static constexpr std::string_view kStopped = "Stopped.";
    static constexpr std::string_view kGaveUp = "The iPhone didn't come back within 10 minutes.";
    static constexpr std::string_view kReadOnly =
        "The iPhone's disk is read-only. Switch on “Allow your Mac to change files” in Vantry, "
        "then copy again.";
    static constexpr int64_t kReserve = 104857600;  // kept free on the phone
    static constexpr size_t kChunk = 1048576;
    // Files under way at once. A small file costs a few round trips (the tunnel, the PUT,
    // the phone storing it) and little cable time, so one at a time leaves the link idle;
    // six cover those round trips about twice over on a 1 ms cable while keeping the
    // phone's open parts and the usbmuxd tunnels few. Large files in flight share the cable.
    static constexpr size_t kInFlight = 6;

    explicit FastCopy(std::shared_ptr<Route> route, Timing timing = {});
    FastCopy(const FastCopy&) = delete;
    FastCopy& operator=(const FastCopy&) = delete;

    // The whole copy of sources into folder, resuming job when given. Throws Failed for every
    // expected stop; other errors only from freeSpace.
    Result run(const std::vector<std::filesystem::path>& sources,
               const std::vector<std::string>& folder, const std::optional<Job>& resume);

    // Stop: the run ends with kStopped at its next check (before each item, attempt, chunk);
    // the connections of the files in flight are cancelled at once.
    void cancel();
    // Also true once the run stops its other files because one of them failed.
    bool cancelled() const;

    // One attempt's connection: cancelled by cancel() while the attempt runs (at once when
    // the copy is cancelled already), and when the attempt ends. Any thread.
    class Attempt {
      public:
        Attempt(FastCopy& copier, std::shared_ptr<Conn> conn);
        ~Attempt();
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;

      private:
        FastCopy& copier_;
        const std::shared_ptr<Conn> conn_;
    };

    // Called on the copy's thread.
    std::function<void(const Progress&)> onProgress;
    // "" when the copy starts waiting for the phone; nullopt when it stops waiting.
    std::function<void(const std::optional<std::string>&)> onWaiting;

    // Files that could not be opened here, by their path relative to the destination. Read
    // after run().
    const std::vector<std::string>& skipped() const { return skipped_; }
    // Symbolic links found inside chosen folders and left out, by their path relative to the
    // destination, in plan order. Read after run().
    const std::vector<std::string>& leftOutLinks() const { return links_; }

    // --- The pieces of a run; public so tests can drive them one by one.

    // The request path of components: the route's base, "/", then each component
    // percent-encoded (pathComponent) and joined with "/". nullopt without a base.
    std::optional<std::string> remote(const std::vector<std::string>& components) const;
    // Whether a file or folder exists at the percent-encoded path (PROPFIND Depth 0 → 207).
    bool there(const std::string& path);
    // Creates a folder at path (201, or 405 when it exists). Throws Failed.
    void makeFolder(const std::string& path);
    // The phone's free bytes (quota-available-bytes), or nullopt when it does not say.
    std::optional<int64_t> freeSpace();
    // One file's upload; sent gets each increase of the bytes the phone has been sent.
    // Throws Failed, or Fail/system errors when the file cannot be opened (the run skips it).
    void upload(const std::filesystem::path& source, const std::string& path,
                const std::function<void(int64_t)>& sent);

    // The waiting rule: trouble() at every failed attempt (throws Failed(kGaveUp) past
    // giveUpAfter), fine() at every sign of life.
    void trouble();
    void fine();

    // --- The journal.

    // stateDir() + "/unfinished-copy.json".
    static std::string jobPath();
    // Writes job atomically (temporary file + rename, 0600), making the folder; every error
    // is ignored.
    static void save(const Job& job, const std::string& path = jobPath());
    static void clearJob(const std::string& path = jobPath());
    // The journal, or nullopt when it cannot be read or decoded (the file is then left).
    static std::optional<Job> readJob(const std::string& path = jobPath());
    static std::string encodeJob(const Job& job);
    static std::optional<Job> decodeJob(std::string_view json);

    // Sizes as people read them, in decimal units: "512 bytes", "1.5 MB", "152 MB".
    static std::string sizeText(int64_t bytes);

  private:
    // One run()'s state and steps (FastCopy.cpp), on the copy's thread.
    class Run;

    // Throws Failed(kStopped) when cancelled.
    void checkCancelled() const;
    // Stops every file in flight: cancelled() turns true and their connections are cancelled.
    void halt(bool byUser);

    const std::shared_ptr<Route> route_;
    const Timing timing_;
    mutable std::mutex lock_;  // guards cancelled_, halted_ and live_
    bool cancelled_ = false;
    bool halted_ = false;
    std::vector<std::shared_ptr<Conn>> live_;  // the attempts' connections now in use
    std::mutex waitLock_;                      // guards troubleSince_ and toldWaiting_
    std::optional<Clock::time_point> troubleSince_;
    bool toldWaiting_ = false;
    std::vector<std::string> skipped_;
    std::vector<std::string> links_;
};

// A path component percent-encoded for a request path: ASCII letters and digits and
// @ ! $ & ' ( ) * + , - . : = _ ~ stay; every other byte (also "/", "?", "#", ";", space and
// non-ASCII) becomes "%" and two upper-case hex digits.
std::string pathComponent(std::string_view name);

}  // namespace vantry
