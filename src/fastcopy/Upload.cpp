// One file's upload as a resumable part: data from byte 0 first; after any interruption the
// phone is asked how much of the part it holds and only the rest goes, on whichever path
// opens, and an upload over Wi-Fi moves back to the cable once the cable works again.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/Fd.h"
#include "base/Log.h"
#include "base/Text.h"
#include "fastcopy/FastCopy.h"
#include "http/Http.h"
#include "http/PartProtocol.h"
#include "route/MacMeter.h"
#include "route/Route.h"

namespace vantry {
namespace {

inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
inline constexpr int kRefusalsRetried = 5;  // 409s to data; the sixth ends the copy
inline constexpr int kBusyRetried = 10;     // answers of 500 or more; the eleventh ends it
inline constexpr size_t kSmallestBuffer = 4096;

// The phone answered 500 or more.
struct Busy {};
// The cable works again while this attempt runs over Wi-Fi.
struct BackToCable {};

std::string chunkSize(size_t n) {
    char line[24];
    int len = std::snprintf(line, sizeof line, "%zx\r\n", n);
    return std::string(line, static_cast<size_t>(len));
}

// Reads up to buf.size() bytes at offset; 0 at the end of the file. Throws Fail, which the
// attempt loop retries like a broken link.
size_t readAt(const Fd& file, std::string& buf, uint64_t offset) {
    for (;;) {
        ssize_t n = ::pread(file.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) throw Fail("file read: " + errnoText(errno));
    }
}

class Upload {
  public:
    Upload(FastCopy& copier, Route& route, const FastCopyTiming& timing, Fd file, uint64_t size,
           std::string name, std::string path, const std::function<void(int64_t)>& sent)
        : copier_(copier),
          route_(route),
          timing_(timing),
          file_(std::move(file)),
          size_(size),
          name_(std::move(name)),
          path_(std::move(path)),
          sent_(sent) {}

    void run() {
        stopIfCancelled();
        for (;;) {
            Route::Opened path = open();
            // Each attempt has its own connection, cancelled however the attempt ends.
            FastCopy::Attempt attempt(copier_, path.conn);
            try {
                if (askFirst_) {
                    ask(path);
                } else if (data(path)) {
                    return;
                }
                stopIfCancelled();
                continue;
            } catch (const BackToCable&) {
                log("fast copy: going back to the cable");
                avoidCable_ = false;
            } catch (const Busy&) {
                if (busy_ >= kBusyRetried)
                    throw FastCopy::Failed("The iPhone kept failing to take " + name_ + ".");
                ++busy_;
                log("fast copy: the iPhone answered an error, trying again");
                std::this_thread::sleep_for(timing_.busyPause);
                copier_.trouble();
            } catch (const Fail&) {
                stopIfCancelled();  // a connection cut by Stop is no sign of a bad cable
                // A warm connection the phone let go just before: once per file, a fresh one
                // and nothing counted. The next attempt asks what the phone holds first, so
                // no byte lands twice.
                if (!fresh_ && Route::mayGoAgainFresh(path, true))
                    fresh_ = true;
                else
                    broke(path);
            }
            askFirst_ = true;
            stopIfCancelled();
        }
    }

  private:
    // A connection for the next attempt, waiting out paths that do not open.
    Route::Opened open() {
        for (;;) {
            seen_ = route_.attachments();  // a replug cuts the pauses short
            try {
                return route_.open(avoidCable_ && route_.avoidCableOnRetry(), fresh_);
            } catch (const Fail&) {
                copier_.trouble();
                route_.pause(timing_.pause, seen_);
                stopIfCancelled();
            }
        }
    }

    // The link failed under an attempt: Wi-Fi gets a pause, a cable failure is recorded so
    // that the next attempts keep off the cable for a while.
    void broke(const Route::Opened& path) {
        if (path.wifi) {
            route_.pause(timing_.pause, seen_);
        } else {
            route_.cableFailed(path);
            avoidCable_ = true;
        }
        copier_.trouble();
    }

    // How much of the part the phone holds; the next attempt sends from there.
    void ask(const Route::Opened& path) {
        path.conn->put(head({"Content-Length: 0", parts::askLine(part_)}), timing_.sendLimit);
        Reader reader(path.conn);
        auto answer = reader.head(timing_.headLimit);
        if (!answer) throw Fail("no answer");
        const int status = statusCode(*answer);
        if (status == 403) throw FastCopy::Failed(std::string(FastCopy::kReadOnly));
        if (status == 404)
            throw FastCopy::Failed(
                "The folder on the iPhone isn't there any more (or the iPhone's password "
                "changed). " +
                name_ + " wasn't copied.");
        if (status >= 500) throw Busy{};
        auto held = parts::held(*answer);
        if (status != 409 || !held) throw refused(status);
        copier_.fine();
        log(std::string("fast copy: carries on ") + (path.wifi ? "over Wi-Fi" : "on the cable") +
            " from byte " + std::to_string(*held));
        start_ = static_cast<uint64_t>(*held);
        askFirst_ = false;
    }

    // The file from start_ to its end as the part's last piece. True once the phone holds
    // the whole file; false for another attempt (the phone was out of step and is asked).
    bool data(const Route::Opened& path) {
        const std::string requestHead =
            head({"Transfer-Encoding: chunked",
                  parts::dataLine(part_, static_cast<int64_t>(start_), true)});
        // A small file gets a small buffer: a fresh 1 MiB one costs more than its send.
        std::string buf(std::clamp<size_t>(size_ + 1, kSmallestBuffer, FastCopy::kChunk), '\0');
        uint64_t position = start_;
        size_t n = readAt(file_, buf, position);
        stopIfCancelled();
        if (n < buf.size()) {
            // The rest fits in one piece (a short read of a plain file is its end): one write
            // with the head, without a sender thread, which would cost a small file more than
            // its bytes.
            std::string body;
            if (n > 0) body = chunkSize(n) + buf.substr(0, n) + "\r\n";
            body += kLastChunk;
            path.conn->put(requestHead + body, timing_.sendLimit);
            MacMeter::addToPhone(body.size());
            sentTo(position + n);
        } else {
            path.conn->put(requestHead, timing_.sendLimit);
            Sender sender(path.conn, MacMeter::addToPhone, timing_.sendLimit);
            for (; n > 0; n = readAt(file_, buf, position)) {
                stopIfCancelled();
                sender.send({chunkSize(n), std::string_view(buf).substr(0, n), "\r\n"});
                position += n;
                sentTo(position);
                if (path.wifi && route_.cableIsBack()) throw BackToCable{};
            }
            sender.send(kLastChunk);
            sender.flush();
        }
        Reader reader(path.conn);
        auto answer = reader.head(timing_.answerLimit);
        if (!answer) throw Fail("no answer");
        const int status = statusCode(*answer);
        if (status == 201 || status == 204) return true;
        if (status == 403) throw FastCopy::Failed(std::string(FastCopy::kReadOnly));
        if (status == 409) {
            if (++refusals_ > kRefusalsRetried)
                throw FastCopy::Failed("The iPhone kept refusing " + name_ + ".");
            askFirst_ = true;
            return false;
        }
        if (status == 507)
            throw FastCopy::Failed("The iPhone is full. " + name_ + " wasn't copied.");
        if (status >= 500) throw Busy{};
        throw refused(status);
    }

    // The phone has been sent the file up to position.
    void sentTo(uint64_t position) {
        if (position <= reported_) return;  // bytes sent again below what was reported are not news
        sent_(static_cast<int64_t>(position - reported_));
        copier_.fine();
        reported_ = position;
    }

    std::string head(std::initializer_list<std::string> lines) const {
        std::string out = "PUT " + path_ + " HTTP/1.1\r\nHost: vantry\r\n";
        for (const auto& l : lines) out += l + "\r\n";
        out += "Connection: close\r\n\r\n";
        return out;
    }

    FastCopy::Failed refused(int status) const {
        return FastCopy::Failed("The iPhone refused " + name_ + " (" + std::to_string(status) +
                                ").");
    }

    void stopIfCancelled() const {
        if (copier_.cancelled()) throw FastCopy::Failed(std::string(FastCopy::kStopped));
    }

    FastCopy& copier_;
    Route& route_;
    const FastCopyTiming& timing_;
    const Fd file_;
    const uint64_t size_;  // when opened; a file that grows is still read to its end
    const std::string name_;  // the file's name here, for messages
    const std::string path_;
    const std::function<void(int64_t)>& sent_;

    // A new part for every call, so a file sent again by a later run starts from byte 0.
    const std::string part_ = randomHex16();
    bool askFirst_ = false;
    uint64_t start_ = 0;     // what the phone said it holds
    uint64_t reported_ = 0;  // the highest position passed to sent_
    int refusals_ = 0;
    int busy_ = 0;
    bool avoidCable_ = false;  // an attempt failed on the cable
    bool fresh_ = false;       // a warm connection failed already: fresh ones only
    uint64_t seen_ = 0;        // the route's attachments() when the last open began
};

}  // namespace

void FastCopy::upload(const std::filesystem::path& source, const std::string& path,
                      const std::function<void(int64_t)>& sent) {
    // Non-blocking, so a FIFO put in the file's place cannot hold the open; only a plain
    // file is read (a folder opens but never reads, a device or FIFO never ends).
    Fd file(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) throw Fail(errnoText(errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw Fail(errnoText(errno));
    if (S_ISDIR(st.st_mode)) throw Fail(errnoText(EISDIR));
    if (!S_ISREG(st.st_mode)) throw Fail("not a plain file");
    // Reads of a plain file never wait anyway; back to blocking for clarity.
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    Upload(*this, *route_, timing_, std::move(file), static_cast<uint64_t>(st.st_size),
           source.filename().string(), path, sent)
        .run();
}

}  // namespace vantry
