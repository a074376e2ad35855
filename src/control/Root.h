#pragma once
// Choosing the folder the Mac sees as the disk's top: one "ROOT" exchange through the door.
// makeRoot blocks for up to the door's limits (10 s for the answer) and runs on a worker
// thread, never the controller's; it shares nothing with the controller's own exchanges.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/Door.h"

namespace vantry {

inline constexpr Seconds kRootAnswerLimit{10};

// What makeRoot tells the user, word for word.
inline constexpr std::string_view kRootNoPhone = "Plug in your iPhone and open Vantry first.";
inline constexpr std::string_view kRootNoAnswer =
    "The iPhone didn't answer. Keep Vantry open on it.";
inline constexpr std::string_view kRootDenied =
    "The iPhone said no. Tap Allow on it again (unplug and plug in), then try again.";
inline constexpr std::string_view kRootUpdateApp =
    "Update Vantry on your iPhone to choose the disk's top folder.";

// The folder as ROOT sends it: "/" for the whole tree, else the names percent-encoded
// (only ASCII letters and digits stay) and joined by "/" without a leading one.
std::string rootPath(const std::vector<std::string>& folders);

// The sentence for the app's answer to ROOT; nullopt when the app took the folder.
std::optional<std::string> rootFailure(const std::optional<std::string>& answer);

// Asks the app on phone to make folders the disk's top, with proof (cablePath's "/" + 32 hex
// digits). Returns nullopt on success, after calling remount so the controller shows the new
// top; otherwise a sentence for the user. Without a phone or proof nothing is sent.
std::optional<std::string> makeRoot(const std::optional<Phone>& phone,
                                    const std::optional<std::string>& proof,
                                    const std::vector<std::string>& folders,
                                    const std::function<void()>& remount);

}  // namespace vantry
