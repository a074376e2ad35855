// vantry-phone-sim: the simulated iPhone, for tests and demos. See Phone.h for what it serves
// and Admin.h for the knobs.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "Phone.h"
#include "base/Text.h"

using namespace vantry;
using namespace vantry::sim;

namespace {

constexpr int kBadArguments = 2;
constexpr std::string_view kUsage =
    "usage: vantry-phone-sim --usbmuxd PATH --folder DIR [--admin PATH] [--serial S] "
    "[--password-file FILE] [--untrusted] [--name NAME] [--link-cable RTT_MS,MB_PER_S] "
    "[--link-wifi RTT_MS,MB_PER_S]";
// --help's text after the usage line.
constexpr std::string_view kOptionsHelp =
    "The simulated iPhone with Vantry open: a usbmuxd socket with the phone on it, the app's\n"
    "control service and WebDAV server behind it, the same server over TLS as its Wi-Fi, and an\n"
    "admin socket whose commands act on the phone. Runs until Ctrl-C, SIGTERM or `quit`.\n"
    "\n"
    "  --usbmuxd PATH        the usbmuxd socket to serve (required)\n"
    "  --folder DIR          the app's container; the disk is DIR/Documents (required)\n"
    "  --admin PATH          the admin socket (unplug, plug, wifi off, app close, status, ...)\n"
    "  --serial S            the phone's serial number, one word\n"
    "  --password-file FILE  the disk password, from the file's first line (else a random one)\n"
    "  --untrusted           start without a pair record\n"
    "  --name NAME           the phone's name, given with the password\n"
    "  --link-cable RTT_MS,MB_PER_S\n"
    "  --link-wifi RTT_MS,MB_PER_S\n"
    "                        start with the cable's or the Wi-Fi's link model on\n"
    "  --help, -h            this text\n";

// The first line of the file without trailing CR or spaces; nullopt when unreadable or empty.
// A file rather than an argument, since any user can read another process's command line.
std::optional<std::string> readPassword(const std::string& path) {
    // A missing final newline is no error: getline keeps the text it read and bad() stays false.
    // An empty file also gets past bad() and is caught by the empty check further down.
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string password;
    std::getline(in, password);
    if (in.bad()) return std::nullopt;
    // "secret \r" becomes "secret". Leading spaces and tabs stay part of the password, and a line
    // of nothing but spaces ends up empty and is refused.
    while (!password.empty() && (password.back() == '\r' || password.back() == ' '))
        password.pop_back();
    if (password.empty()) return std::nullopt;
    return password;
}

// "RTT_MS,MB_PER_S" into a link model, or why not.
std::optional<std::string> linkOption(std::string_view name, std::string_view value,
                                      std::optional<PathSettings>& out) {
    auto parsed = parsePathPair(value);
    // The parser returns either the settings or a text saying why not. The option's name goes in
    // front so the user can tell which of the two link options was wrong, and out is left
    // untouched.
    if (auto* why = std::get_if<std::string>(&parsed)) return std::string(name) + ": " + *why;
    out = std::get<PathSettings>(parsed);
    return std::nullopt;
}

// The options, or why they are bad. help is set, and nothing else checked, at --help.
std::optional<std::string> parse(int argc, char** argv, PhoneOptions& o, bool& help) {
    std::optional<std::string> passwordFile;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Returning here skips the checks for required options, so --help works alone. An earlier
        // bad argument is still reported first, and in "--usbmuxd --help" the second word is taken
        // as the socket path.
        if (arg == "--help" || arg == "-h") {
            help = true;
            return std::nullopt;
        }
        if (arg == "--untrusted") {
            o.untrusted = true;
            continue;
        }
        if (arg == "--link-cable" || arg == "--link-wifi") {
            if (i + 1 >= argc) return std::string(arg) + " needs a value";
            // A reference to the optional itself, so the model is switched on only when the value
            // parses. Given twice, the later value wins.
            auto& target = arg == "--link-cable" ? o.cableLink : o.wifiLink;
            if (auto why = linkOption(arg, argv[++i], target)) return why;
            continue;
        }
        // The table below takes the address of the string inside passwordFile, so that string has
        // to exist first. An engaged passwordFile also tells the code after the loop that a file
        // was asked for.
        if (arg == "--password-file") passwordFile.emplace();
        std::string* target = arg == "--usbmuxd"         ? &o.usbmuxd
                              : arg == "--folder"        ? &o.folder
                              : arg == "--admin"         ? &o.admin
                              : arg == "--serial"        ? &o.serial
                              : arg == "--password-file" ? &*passwordFile
                              : arg == "--name"          ? &o.name
                                                         : nullptr;
        // Checked before the missing value, so a stray last word is reported as unknown and not as
        // lacking a value.
        if (!target) return "unknown argument " + std::string(arg);
        if (i + 1 >= argc) return std::string(arg) + " needs a value";
        *target = argv[++i];
    }
    if (o.usbmuxd.empty()) return std::string("--usbmuxd is required");
    if (o.folder.empty()) return std::string("--folder is required");
    // The default serial passes, so this catches just values from the command line: "" and "AB 12"
    // are both refused.
    if (o.serial.empty() || o.serial.find_first_of(" \t\r\n") != std::string::npos)
        return std::string("--serial must be one word");
    // Read after the loop, so with a repeated --password-file only the last file is opened.
    if (passwordFile) {
        auto password = readPassword(*passwordFile);
        if (!password)
            return "cannot read a password from " + *passwordFile +
                   " (unreadable, or its first line is empty)";
        o.password = *password;
    } else {
        o.password = randomHex16();
    }
    // Comes last because it needs the final password, whether read or random. A refusal here is
    // reported with the usage line and exit status 2, while a failure inside Phone's constructor
    // ends with status 1.
    if (auto why = App::refuse({o.folder, o.password, o.name})) return *why;
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    PhoneOptions options;
    bool help = false;
    if (auto why = parse(argc, argv, options, help)) {
        std::cerr << "vantry-phone-sim: " << *why << "\n" << kUsage << "\n";
        return kBadArguments;
    }
    if (help) {
        std::cout << kUsage << "\n\n" << kOptionsHelp << std::flush;
        return 0;
    }

    // Every thread inherits the blocked signals; the main thread takes them with sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Has to happen before Phone is built, since its threads copy the mask when they start. A
    // thread with SIGTERM unblocked could take the default action and end the process without
    // running Phone's destructor.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // "quit" on the admin socket ends the process the same way as a signal.
    options.onQuit = [] { ::kill(::getpid(), SIGTERM); };

    try {
        // Phone's lifetime is the try block: leaving it after the signal runs the destructor,
        // which stops the services and removes the sockets before main returns.
        Phone phone(options);
        for (const auto& line : phone.describe()) std::cout << line << "\n";
        // When stdout is a pipe or a file the lines would otherwise sit in the buffer while main
        // sleeps in sigwait, and a script waiting for them would see nothing.
        std::cout.flush();
        int sig = 0;
        // sigwait returns 0 once it has taken a signal and an error number otherwise, so errors
        // are retried. A signal sent during startup stays pending and ends the wait at once.
        while (sigwait(&stopSignals, &sig) != 0) {
        }
    } catch (const std::exception& e) {
        std::cerr << "vantry-phone-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
