/*
 * Lists or makes a folder on the phone's disk for a single command, opening the phone afresh each
 * time. A command first turns its words into folder components, then has openPhone go through
 * cable, trust, greeting, saved password and START, and only then sends the listing or folder
 * request over the route it got back. Wrong arguments are therefore settled before the phone is
 * contacted. Failures come back as sentences on err plus an exit status, and nothing is kept
 * between calls.
 */
#include "cli/Folders.h"

#include <iostream>

#include "base/Startup.h"
#include "base/Text.h"
#include "browser/PhoneFolders.h"
#include "control/ControlProtocol.h"
#include "control/Door.h"
#include "control/Greeting.h"
#include "control/Proof.h"
#include "controller/Saved.h"
#include "fastcopy/FastCopy.h"
#include "route/Route.h"
#include "usbmux/Usbmux.h"

namespace vantry {

namespace {

// These three waits are spent one after another in openPhone, so a slow phone can use up to 5 + 5
// + 3 = 13 seconds of them.
constexpr Seconds kHelloWait{5};
constexpr Seconds kStartWait{5};
constexpr Seconds kHelloAgainWait{3};

constexpr int kFailed = 1;
constexpr int kWrongArguments = 2;

constexpr const char* kNotPaired =
    "This iPhone isn't paired yet: run `vantry-cli run` (or Vantry) and tap Allow on the "
    "iPhone.";
constexpr const char* kPasswordChanged =
    "The password changed on the iPhone: run `vantry-cli run` (or Vantry) and tap Allow on "
    "the iPhone.";

// The usage texts carry their own line end because wrong() prints them last and adds none.
constexpr const char* kFoldersUsage = "usage: vantry-cli folders [PHONE-FOLDER]\n";
constexpr const char* kMkdirUsage = "usage: vantry-cli mkdir PHONE-FOLDER\n";

// Returns the status so that a caller can report and leave in one statement; operands() drops it,
// and its callers return kWrongArguments themselves.
int wrong(std::ostream& err, const std::string& why, const char* usage) {
    err << "vantry-cli: " << why << "\n" << usage;
    return kWrongArguments;
}

// The words that are not options; "--" ends the options, so a folder may begin with "-".
// nullopt after naming the unknown option on err.
std::optional<std::vector<std::string>> operands(const std::vector<std::string>& args,
                                                 std::ostream& err, const char* usage) {
    std::vector<std::string> words;
    bool options = true;
    for (const auto& arg : args) {
        // Only the first "--" is dropped: in `-- -- -a` the second "--" and "-a" are both words. A
        // lone "-" is a word even without it, because of the size check below.
        if (options && arg == "--") {
            options = false;
        } else if (options && arg.size() > 1 && arg.starts_with('-')) {
            wrong(err, "unknown option '" + arg + "'", usage);
            return std::nullopt;
        } else {
            words.push_back(arg);
        }
    }
    return words;
}

// The folder's components, or nullopt for a path that steps out of where it names.
std::optional<std::vector<std::string>> phoneFolder(const std::string& text) {
    // An empty result stands for the top of the disk: folders lists it, mkdir refuses it.
    auto pieces = splitDropEmpty(text, '/');
    for (const auto& piece : pieces)
        if (piece == "." || piece == "..") return std::nullopt;
    return pieces;
}

// Runs one listing or folder request, turning its failure into a sentence on err.
template <typename Work>
int attempt(std::ostream& err, Work work) {
    // Status 0 means that work returned without throwing. Exceptions other than these two types
    // pass through to the caller.
    try {
        work();
        return 0;
    } catch (const FastCopy::Failed& e) {
        err << "vantry-cli: " << e.message() << "\n";
    } catch (const Fail& e) {
        err << "vantry-cli: the iPhone could not be reached (" << e.description() << ")\n";
    }
    return kFailed;
}

}  // namespace

std::shared_ptr<Route> openPhone(std::string& why) {
    CableLookup found = lookUpCable();
    if (!found.phone) {
        why = found.unreachable ? "usbmuxd is not running or not reachable at " + usbmuxdAddress() +
                                      " (" + *found.unreachable + ")."
                                : std::string(FastCopy::kNoPhone);
        return nullptr;
    }
    const Phone phone = *found.phone;
    // Asked before the first exchange, so that a phone still waiting for Trust gets its own
    // sentence rather than the one about opening Vantry.
    if (!trusted(phone)) {
        why = "Unlock your iPhone and tap Trust.";
        return nullptr;
    }
    const std::string hello = std::string(control::kHello) + " " + macName();
    auto answer = door(phone, hello, kHelloWait);
    const Greeting greeting = parseGreeting(answer.value_or(""));
    if (!greeting.open) {
        why = "Open Vantry on your iPhone.";
        return nullptr;
    }
    if (!greeting.usable()) {
        why = "Update Vantry on your iPhone to use the cable.";
        return nullptr;
    }
    // Passwords are kept per phone, by serial. Without one there is no proof to send, so this
    // returns before START.
    auto password = Saved::password(phone.serial);
    if (!password) {
        why = kNotPaired;
        return nullptr;
    }
    // The same proof goes into START and becomes the route's base, so both must come from this one
    // value.
    const std::string proof = cablePath(*password);
    auto started = door(phone, std::string(control::kStart) + " " + proof, kStartWait);
    // started is an optional: no answer equals none of the constants and ends in the last, general
    // sentence.
    if (started != control::kOk) {
        if (started == control::kOff)
            why = "The disk is off on your iPhone. Tap Turn on disk there.";
        else if (started == control::kDenied)
            why = kPasswordChanged;
        else
            why = "The iPhone didn't open the disk. Open Vantry on it.";
        return nullptr;
    }
    // The route is built only after START was accepted, so a caller never holds one to a disk that
    // refused to open.
    auto route = Route::make();
    route->setPhone(phone);
    route->setBase(proof);
    // Learnt before asking again because the second greeting is optional: if it doesn't come, the
    // route still goes out with what the first one told.
    route->learn(greeting);
    // Wi-Fi addresses are announced once the disk is open.
    if (auto again = door(phone, hello, kHelloAgainWait)) route->learn(parseGreeting(*again));
    return route;
}

int printFolder(const std::shared_ptr<Route>& route, const std::vector<std::string>& folder,
                std::ostream& out, std::ostream& err) {
    return attempt(err, [&] {
        for (const auto& entry : PhoneFolders(route).list(folder)) {
            if (entry.isFolder)
                out << entry.name << "/\n";
            else
                out << entry.name << "  " << entry.size << "\n";
        }
        out.flush();
    });
}

int foldersCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    auto words = operands(args, err, kFoldersUsage);
    if (!words) return kWrongArguments;
    // Names the first surplus word: `folders a b` reports 'b'.
    if (words->size() > 1)
        return wrong(err, "unexpected argument '" + (*words)[1] + "'", kFoldersUsage);
    auto folder = phoneFolder(words->empty() ? std::string() : words->front());
    if (!folder) return wrong(err, "PHONE-FOLDER may not contain \".\" or \"..\"", kFoldersUsage);
    std::string why;
    auto route = openPhone(why);
    if (!route) {
        err << "vantry-cli: " << why << "\n";
        return kFailed;
    }
    return printFolder(route, *folder, out, err);
}

int mkdirCommand(const std::vector<std::string>& args, std::ostream& /*out*/, std::ostream& err) {
    auto words = operands(args, err, kMkdirUsage);
    if (!words) return kWrongArguments;
    if (words->empty()) return wrong(err, "mkdir needs a PHONE-FOLDER", kMkdirUsage);
    if (words->size() > 1)
        return wrong(err, "unexpected argument '" + (*words)[1] + "'", kMkdirUsage);
    auto folder = phoneFolder(words->front());
    if (!folder) return wrong(err, "PHONE-FOLDER may not contain \".\" or \"..\"", kMkdirUsage);
    // A path with no components, such as "/", passes phoneFolder() and has to be caught here.
    if (folder->empty()) return wrong(err, "the top of the disk is there already", kMkdirUsage);
    std::string why;
    auto route = openPhone(why);
    if (!route) {
        err << "vantry-cli: " << why << "\n";
        return kFailed;
    }
    // Success prints nothing; the exit status alone tells it.
    return attempt(err, [&] { PhoneFolders(route).make(*folder); });
}

int foldersCommand(const std::vector<std::string>& args) {
    return foldersCommand(args, std::cout, std::cerr);
}

int mkdirCommand(const std::vector<std::string>& args) {
    return mkdirCommand(args, std::cout, std::cerr);
}

}  // namespace vantry
