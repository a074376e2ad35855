#include "LinkModel.h"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <thread>

namespace vantry::sim {
namespace {

constexpr Seconds kNoLimit{1e10};  // idle connections wait as long as they like
constexpr size_t kPumpChunk = 1u << 20;
// A shaped piece is about this much line time, so bookings stay fine-grained.
constexpr Seconds kPieceTime{0.001};
constexpr size_t kMinPiece = 1024;
constexpr size_t kMaxPiece = 256u << 10;
// A reader that had more to send but woke late (a busy machine) books from where its last
// piece ended, up to this far back, so scheduling delays do not slow a transfer down.
constexpr Seconds kCatchUp{0.02};
// Longest wait between looks at the connections, for a cancel that wakes no one here.
constexpr auto kNap = std::chrono::milliseconds(50);
constexpr double kBytesPerMegabyte = 1e6;
constexpr double kMillisecondsPerSecond = 1e3;

std::optional<double> decimal(std::string_view w) {
    // A digit first: no sign, no "inf" or "nan".
    if (w.empty() || w.front() < '0' || w.front() > '9') return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || end != w.data() + w.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::string shortest(double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

Clock::duration span(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

}  // namespace

std::variant<PathSettings, std::string> parsePathPair(std::string_view rttAndRate) {
    auto comma = rttAndRate.find(',');
    if (comma == std::string_view::npos) return std::string("RTT_MS,MB_PER_S expected (e.g. 1,35)");
    return parsePathSettings(rttAndRate.substr(0, comma), rttAndRate.substr(comma + 1));
}

std::optional<std::string> refusePathSettings(const PathSettings& s) {
    if (!std::isfinite(s.rttMs) || s.rttMs < 0 || s.rttMs > kMaxRttMs)
        return "the round trip must be 0 to " + shortest(kMaxRttMs) + " ms";
    if (!std::isfinite(s.megabytesPerSecond) || s.megabytesPerSecond < 0 ||
        s.megabytesPerSecond > kMaxMegabytesPerSecond ||
        (s.megabytesPerSecond > 0 && s.megabytesPerSecond < kMinMegabytesPerSecond))
        return "the rate must be 0 (no limit) or " + shortest(kMinMegabytesPerSecond) + " to " +
               shortest(kMaxMegabytesPerSecond) + " MB/s";
    return std::nullopt;
}

std::variant<PathSettings, std::string> parsePathSettings(std::string_view rttMs,
                                                          std::string_view megabytesPerSecond) {
    auto rtt = decimal(rttMs);
    if (!rtt)
        return "round trip \"" + std::string(rttMs) + "\" is not a decimal number of ms (e.g. 1 or 0.5)";
    auto rate = decimal(megabytesPerSecond);
    if (!rate)
        return "rate \"" + std::string(megabytesPerSecond) +
               "\" is not a decimal number of MB/s (e.g. 35 or 12.5)";
    PathSettings s{*rtt, *rate};
    if (auto why = refusePathSettings(s)) return *why;
    return s;
}

std::string describePath(const std::optional<PathSettings>& s) {
    if (!s) return "off";
    return shortest(s->rttMs) + "," + shortest(s->megabytesPerSecond);
}

void Path::set(std::optional<PathSettings> s) {
    if (s) {
        if (auto why = refusePathSettings(*s)) throw Fail(*why);
    }
    std::lock_guard g(lock_);
    settings_ = s;
}

std::optional<PathSettings> Path::settings() const {
    std::lock_guard g(lock_);
    return settings_;
}

Path::Now Path::now() const {
    auto s = settings();
    if (!s) return {};
    return {s->megabytesPerSecond * kBytesPerMegabyte,
            span(s->rttMs / kMillisecondsPerSecond / 2)};
}

bool Path::setUp(const Conn& c) const {
    auto until = Clock::now() + 2 * now().oneWay;
    while (!c.cancelled()) {
        auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(left, kNap));
    }
    return false;
}

bool Path::pump(Conn& from, Conn& to) {
    try {
        for (;;) {
            auto bytes = from.getInPlace(kPumpChunk, 1, kNoLimit);
            if (!bytes) return true;
            to.put(*bytes, kNoLimit);
            bytes_ += bytes->size();
        }
    } catch (const Fail&) {
        return false;
    }
}

// One shaped direction: the reader (the thread that calls run()) books pieces on the line and
// queues them; the writer thread hands each to the receiver when it is due. lock_ guards the
// queue and the flags; the reader's bookings are its own.
class Path::Delay {
  public:
    Delay(Path& path, Conn& from, Conn& to, Line& line)
        : path_(path), from_(from), to_(to), line_(line) {}

    // Until end of stream (true, passed on) or a failure (false, both sides cancelled).
    bool run() {
        std::thread writer([this] { deliver(); });
        read();
        writer.join();
        if (!delivered_) fail();
        return delivered_;
    }

  private:
    struct Piece {
        std::string bytes;
        Clock::time_point due;
        bool end = false;  // the sender's end of stream
    };

    bool gone() const { return over_ || from_.cancelled() || to_.cancelled(); }

    // Waits under l until ready() or `until`; false when the connection is over.
    template <class Ready>
    bool waitFor(std::unique_lock<std::mutex>& l, Ready ready, Clock::time_point until) {
        while (!gone() && !ready()) {
            auto now = Clock::now();
            if (now >= until) return true;
            changed_.wait_until(l, std::min(until, now + kNap));
        }
        return !gone();
    }

    void fail() {
        from_.cancel();
        to_.cancel();
        std::lock_guard g(lock_);
        over_ = true;
        changed_.notify_all();
    }

    // The writer: each piece at its time, in order, until the end of stream is due.
    void deliver() {
        try {
            std::unique_lock l(lock_);
            for (;;) {
                if (!waitFor(l, [&] { return !queue_.empty(); }, Clock::time_point::max())) return;
                auto due = queue_.front().due;
                if (!waitFor(l, [] { return false; }, due)) return;
                Piece piece = std::move(queue_.front());
                queue_.pop_front();
                l.unlock();
                if (piece.end) {
                    l.lock();
                    delivered_ = true;
                    return;
                }
                to_.put(piece.bytes, kNoLimit);
                path_.bytes_ += piece.bytes.size();
                l.lock();
                held_ -= piece.bytes.size();
                changed_.notify_all();
            }
        } catch (const Fail&) {
            fail();
        }
    }

    // The reader: one piece at a time off the sender, booked and queued, until its end of
    // stream is queued or the connection is over.
    void read() {
        try {
            for (;;) {
                auto n = path_.now();
                size_t want =
                    n.bytesPerSecond > 0
                        ? std::clamp(static_cast<size_t>(n.bytesPerSecond * kPieceTime.count()),
                                     kMinPiece, kMaxPiece)
                        : kMaxPiece;
                if (!makeRoom(want)) break;
                auto bytes = from_.get(want, 1, kNoLimit);
                Piece piece = book(bytes, want, n);
                bool end = piece.end;
                {
                    std::lock_guard g(lock_);
                    if (bytes) {
                        held_ += bytes->size();
                        piece.bytes = std::move(*bytes);
                    }
                    queue_.push_back(std::move(piece));
                    changed_.notify_all();
                }
                if (end) break;
            }
        } catch (const Fail&) {
            fail();
        }
    }

    // Waits until this connection's bookings are within kAhead of now and want more bytes
    // may be held; false when the connection is over.
    bool makeRoom(size_t want) {
        std::unique_lock l(lock_);
        auto ahead = std::chrono::duration_cast<Clock::duration>(kAhead);
        auto never = [] { return false; };
        if (bookedTo_ - Clock::now() > ahead && !waitFor(l, never, bookedTo_ - ahead)) return false;
        return waitFor(l, [&] { return held_ + want <= kHeld; }, Clock::time_point::max());
    }

    // When the piece just read (nullopt: the end of stream) is due at the receiver: after
    // its time on the shared line, if the path has a rate, and the one-way delay.
    Piece book(const std::optional<std::string>& bytes, size_t want, const Now& n) {
        auto at = Clock::now();
        Piece piece;
        if (!bytes) {
            piece.end = true;
            piece.due = at + n.oneWay;
        } else if (n.bytesPerSecond > 0) {
            auto earliest = at;
            if (backlogged_ &&
                at - bookedTo_ < std::chrono::duration_cast<Clock::duration>(kCatchUp))
                earliest = std::min(at, bookedTo_);
            std::lock_guard g(line_.lock);
            auto start = std::max(earliest, line_.freeAt);
            line_.freeAt = start + span(static_cast<double>(bytes->size()) / n.bytesPerSecond);
            bookedTo_ = line_.freeAt;
            piece.due = line_.freeAt + n.oneWay;
        } else {
            piece.due = at + n.oneWay;
        }
        piece.due = std::max(piece.due, lastDue_);  // in order, whatever the settings did
        lastDue_ = piece.due;
        backlogged_ = bytes && bytes->size() == want;
        return piece;
    }

    Path& path_;
    Conn& from_;
    Conn& to_;
    Line& line_;

    std::mutex lock_;  // guards what follows
    std::condition_variable changed_;
    std::deque<Piece> queue_;
    size_t held_ = 0;
    bool over_ = false;       // failed: both sides cancelled
    bool delivered_ = false;  // the end of stream was passed on

    // The reader's own.
    Clock::time_point bookedTo_{}, lastDue_{};
    bool backlogged_ = false;  // the last read filled its piece: more was waiting
};

bool Path::delay(Conn& from, Conn& to, Line& line) {
    return Delay(*this, from, to, line).run();
}

void Path::bridge(Conn& computer, Conn& phone) {
    bool shaped = settings().has_value();
    auto oneWay = [&](Conn& from, Conn& to, Line& line) {
        if (shaped ? delay(from, to, line) : pump(from, to)) {
            ::shutdown(to.fd(), SHUT_WR);
        } else {
            from.cancel();
            to.cancel();
        }
    };
    std::thread back([&] { oneWay(phone, computer, toComputer_); });
    oneWay(computer, phone, toPhone_);
    back.join();
}

}  // namespace vantry::sim
