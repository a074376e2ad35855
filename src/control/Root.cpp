/*
 * Turns a folder choice into one ROOT request and the app's reply into a sentence for the user.
 * makeRoot builds the line with rootPath, sends it through the door and lets rootFailure judge the
 * reply, where a nullopt result means success.
 */
#include "control/Root.h"

#include "base/Text.h"

namespace vantry {

std::string rootPath(const std::vector<std::string>& folders) {
    if (folders.empty()) return "/";
    std::string path;
    for (const auto& name : folders) {
        // The separator goes in only once path holds something: {"My Docs", "a"} gives
        // "My%20Docs/a".
        if (!path.empty()) path += '/';
        path += percentEncodeStrict(name);
    }
    return path;
}

std::optional<std::string> rootFailure(const std::optional<std::string>& answer) {
    using namespace control;
    if (!answer) return std::string(kRootNoAnswer);
    if (*answer == kOk) return std::nullopt;
    if (*answer == kDenied) return std::string(kRootDenied);
    // An app too old for ROOT refuses it, or reads it as a greeting.
    if (answer->starts_with(kError) || answer->starts_with(std::string(kOk) + " "))
        return std::string(kRootUpdateApp);
    return "The iPhone couldn't use that folder (" + *answer + ").";
}

std::optional<std::string> makeRoot(const std::optional<Phone>& phone,
                                    const std::optional<std::string>& proof,
                                    const std::vector<std::string>& folders,
                                    const std::function<void()>& remount) {
    if (!phone || !proof) return std::string(kRootNoPhone);
    auto line = std::string(control::kRoot) + " " + *proof + " " + rootPath(folders);
    auto failure = rootFailure(door(*phone, line, kRootAnswerLimit));
    // remount may be empty, and it runs only after the app's OK, so a refusal leaves the open disk
    // alone.
    if (!failure && remount) remount();
    return failure;
}

}  // namespace vantry
