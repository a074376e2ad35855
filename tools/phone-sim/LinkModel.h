#pragma once
// A model of one path between the computer and the phone (the cable, or Wi-Fi): a delay line
// with a one-way delay (half the round trip) and a byte rate that every connection of the path
// shares, each direction on its own, as one cable is shared. Off (the default), bytes pass
// straight through; either way the bytes delivered are counted.
//
// A shaped direction of a connection runs two threads: a reader that takes bytes off the
// sender, books them on the shared line and queues them with the time they leave it (when
// the line is free for them + size/rate + the one-way delay), and a writer that hands each
// piece to the receiver at that time, in order. So a reader keeps reading while earlier bytes
// are on the wire and a long transfer reaches the full rate. A reader books at most kAhead of
// line time beyond now, so a bulk transfer cannot push another connection's small request
// behind megabytes; at most kHeld bytes wait per direction, so a receiver that does not read
// stops the sender.
//
// Threads: set(), settings(), bytes() and setUp() from any thread. bridge() blocks its caller
// until the connection is over and joins every thread it started before it returns; no bytes
// stay behind. The Path must outlive every bridge() on it. A change of settings applies to
// connections made afterwards, and to the rate and delay of shaped ones already running; a
// connection made while the path was off stays unshaped.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/Conn.h"

namespace vantry::sim {

struct PathSettings {
    double rttMs = 0;               // round trip in milliseconds; 0: no delay
    double megabytesPerSecond = 0;  // 10^6 bytes a second each way; 0: no limit
    bool operator==(const PathSettings&) const = default;
};

inline constexpr double kMaxRttMs = 10000;
inline constexpr double kMaxMegabytesPerSecond = 100000;
// Below this a piece would take seconds on the line; nothing real is that slow.
inline constexpr double kMinMegabytesPerSecond = 0.001;

// Settings from the two words "RTT_MS" and "MB_PER_S" (plain decimals such as 0.5 or 12.5),
// or why they are not acceptable.
std::variant<PathSettings, std::string> parsePathSettings(std::string_view rttMs,
                                                          std::string_view megabytesPerSecond);
// The same from one word "RTT_MS,MB_PER_S" (e.g. "1,35"), as the start options give them.
std::variant<PathSettings, std::string> parsePathPair(std::string_view rttAndRate);
// Why these settings are not acceptable, or nullopt.
std::optional<std::string> refusePathSettings(const PathSettings& s);
// "1,35", "0.5,12.5"; "off" for none.
std::string describePath(const std::optional<PathSettings>& s);

class Path {
  public:
    // Line time one connection may book beyond now.
    static constexpr Seconds kAhead{0.002};
    // Bytes waiting in one direction of one connection.
    static constexpr size_t kHeld = 4u << 20;

    // nullopt turns the model off. Throws Fail (nothing changed) for unacceptable settings.
    void set(std::optional<PathSettings> s);
    std::optional<PathSettings> settings() const;
    // Bytes delivered across the path in both directions since it was made.
    uint64_t bytes() const { return bytes_.load(); }

    // A connection's set-up: one round trip. False when c was cancelled meanwhile.
    bool setUp(const Conn& c) const;

    // Carries both directions between the computer's side and the phone's until both have
    // ended (each end of stream passed on as a half-close) or one fails, which cancels both.
    void bridge(Conn& computer, Conn& phone);

  private:
    struct Line {
        std::mutex lock;
        Clock::time_point freeAt{};
    };
    struct Now {
        double bytesPerSecond = 0;
        Clock::duration oneWay{};
    };
    Now now() const;
    // One shaped direction's reader and writer (LinkModel.cpp).
    class Delay;
    // One direction, until end of stream (true, passed on) or a failure (false).
    bool pump(Conn& from, Conn& to);
    bool delay(Conn& from, Conn& to, Line& line);

    mutable std::mutex lock_;  // guards settings_
    std::optional<PathSettings> settings_;
    Line toPhone_, toComputer_;
    std::atomic<uint64_t> bytes_{0};
};

}  // namespace vantry::sim
