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

bool Path::delay(Conn& from, Conn& to, Line& line) {
    struct Piece {
        std::string bytes;
        Clock::time_point due;
        bool end = false;  // the sender's end of stream
    };
    std::mutex lock;  // guards what follows
    std::condition_variable changed;
    std::deque<Piece> queue;
    size_t held = 0;
    bool over = false;       // failed: both sides cancelled
    bool delivered = false;  // the end of stream was passed on

    auto gone = [&] { return over || from.cancelled() || to.cancelled(); };
    // Waits under l until ready() or `until`; false when the connection is over.
    auto waitFor = [&](std::unique_lock<std::mutex>& l, auto ready, Clock::time_point until) {
        while (!gone() && !ready()) {
            auto now = Clock::now();
            if (now >= until) return true;
            changed.wait_until(l, std::min(until, now + kNap));
        }
        return !gone();
    };
    auto fail = [&] {
        from.cancel();
        to.cancel();
        std::lock_guard g(lock);
        over = true;
        changed.notify_all();
    };

    std::thread writer([&] {
        try {
            std::unique_lock l(lock);
            for (;;) {
                if (!waitFor(l, [&] { return !queue.empty(); }, Clock::time_point::max())) return;
                auto due = queue.front().due;
                if (!waitFor(l, [] { return false; }, due)) return;
                Piece piece = std::move(queue.front());
                queue.pop_front();
                l.unlock();
                if (piece.end) {
                    l.lock();
                    delivered = true;
                    return;
                }
                to.put(piece.bytes, kNoLimit);
                bytes_ += piece.bytes.size();
                l.lock();
                held -= piece.bytes.size();
                changed.notify_all();
            }
        } catch (const Fail&) {
            fail();
        }
    });

    Clock::time_point bookedTo{}, lastDue{};
    bool backlogged = false;  // the last read filled its piece: more was waiting
    try {
        for (;;) {
            auto n = now();
            size_t want = n.bytesPerSecond > 0
                              ? std::clamp(static_cast<size_t>(n.bytesPerSecond * kPieceTime.count()),
                                           kMinPiece, kMaxPiece)
                              : kMaxPiece;
            {
                std::unique_lock l(lock);
                auto ahead = std::chrono::duration_cast<Clock::duration>(kAhead);
                if (bookedTo - Clock::now() > ahead &&
                    !waitFor(l, [] { return false; }, bookedTo - ahead))
                    break;
                if (!waitFor(l, [&] { return held + want <= kHeld; }, Clock::time_point::max()))
                    break;
            }
            auto bytes = from.get(want, 1, kNoLimit);
            auto at = Clock::now();
            Piece piece;
            if (!bytes) {
                piece.end = true;
                piece.due = at + n.oneWay;
            } else if (n.bytesPerSecond > 0) {
                auto earliest = at;
                if (backlogged && at - bookedTo < std::chrono::duration_cast<Clock::duration>(kCatchUp))
                    earliest = std::min(at, bookedTo);
                std::lock_guard g(line.lock);
                auto start = std::max(earliest, line.freeAt);
                line.freeAt = start + span(static_cast<double>(bytes->size()) / n.bytesPerSecond);
                bookedTo = line.freeAt;
                piece.due = line.freeAt + n.oneWay;
            } else {
                piece.due = at + n.oneWay;
            }
            piece.due = std::max(piece.due, lastDue);  // in order, whatever the settings did
            lastDue = piece.due;
            backlogged = bytes && bytes->size() == want;
            bool end = piece.end;
            {
                std::lock_guard g(lock);
                if (bytes) {
                    held += bytes->size();
                    piece.bytes = std::move(*bytes);
                }
                queue.push_back(std::move(piece));
                changed.notify_all();
            }
            if (end) break;
        }
    } catch (const Fail&) {
        fail();
    }
    writer.join();
    if (!delivered) fail();
    return delivered;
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
