#pragma once
// What `vantry-cli run` says about files written to the disk on their way to the phone: one
// line when sending has gone on for a second and one when the last of them is there, never
// a line per file.
//
// Threads: one caller at a time (the helper's notifier thread, where onChange runs); it
// holds no lock and owns nothing but its own flag.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/Fail.h"

#include "controller/Texts.h"
#include "disk/Disk.h"

namespace vantry::cli {

inline constexpr std::string_view kAllSent = "All files are on the iPhone.";
// Before the open phone's app folder, on a line of its own, each time the phone opens.
inline constexpr std::string_view kFilesIn = "The iPhone's files are in ";
// Sending that ends sooner is not announced: a program saving small files one after another
// would otherwise print two lines per file.
inline constexpr Seconds kAnnounceAfter{1};

class SendingNotes {
  public:
    // The line to print now, if any, for the files on their way at now. mounted: whether the
    // phone's folder is still open on the disk. Called on every change and, while files are
    // on their way, at least every few seconds. The count also falls to none when the
    // phone's folder closes with files kept on this computer (they go at the phone's return);
    // that is no arrival to announce, and the folder is closed before the count is cleared.
    std::optional<std::string> next(const disk::Outgoing& outgoing, bool mounted,
                                     Clock::time_point now) {
        if (outgoing.files > 0) {
            if (!since_) since_ = now;
            if (announced_ || now - *since_ < kAnnounceAfter) return std::nullopt;
            announced_ = true;
            return texts::sendingLine(outgoing);
        }
        since_.reset();
        if (!std::exchange(announced_, false)) return std::nullopt;
        if (mounted) return std::string(kAllSent);
        return std::nullopt;
    }

    // Whether the start of sending was announced and its end not yet.
    bool announced() const { return announced_; }

  private:
    std::optional<Clock::time_point> since_;
    bool announced_ = false;
};

}  // namespace vantry::cli
