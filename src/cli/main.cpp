// vantry-cli: the phone on the cable, one control exchange, the relay with its mount URL, or
// the closed disk over Apple's file sharing, from a terminal. It runs the same library code as
// the desktop application.

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "afc/DeviceAFC.h"
#include "afc/MobileDevice.h"
#include "base/Log.h"
#include "base/Startup.h"
#include "base/Text.h"
#include "cli/Copy.h"
#include "cli/Folders.h"
#include "cli/Sending.h"
#include "closeddisk/ClosedDisk.h"
#include "control/ControlProtocol.h"
#include "control/Door.h"
#include "control/Greeting.h"
#include "control/Proof.h"
#include "controller/Helper.h"
#include "controller/Mount.h"
#include "front/CopyFront.h"
#include "platform/OneController.h"
#include "relay/Relay.h"
#include "route/Route.h"
#include "route/Transfers.h"
#include "usbmux/Usbmux.h"
#include "usbspeed/UsbSpeed.h"

using namespace vantry;

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) {
    stopRequested = 1;
}

constexpr auto kSupervise = std::chrono::seconds(2);
// For the device watcher's first events after it subscribes.
constexpr auto kWatcherWait = std::chrono::seconds(5);

constexpr const char* kUsage =
    "usage: vantry-cli devices\n"
    "       vantry-cli door \"<command line>\"\n"
    "       vantry-cli relay --password-file FILE [--port N]\n"
    "       vantry-cli closed [--read-only] [--folder PATH]\n"
    "       vantry-cli run\n"
    "       vantry-cli copy [--to PHONE-FOLDER] PATH...\n"
    "       vantry-cli copy --resume\n"
    "       vantry-cli folders [PHONE-FOLDER]\n"
    "       vantry-cli mkdir PHONE-FOLDER\n"
    "       vantry-cli help\n";

// Exit statuses: 1 for what the phone or usbmuxd said, 2 for a wrong command line.
constexpr int kFailed = 1;
constexpr int kWrongArguments = 2;

int wrongArguments(const std::string& why) {
    std::cerr << "vantry-cli: " << why << "\n" << kUsage;
    return kWrongArguments;
}

// Why there is no phone, in words a person can act on.
std::string noPhoneText(const CableLookup& found) {
    if (!found.unreachable) return "no iPhone on the cable";
    return "usbmuxd is not running or not reachable at " + usbmuxdAddress() + " (" +
           *found.unreachable +
           "); USBMUXD_SOCKET_ADDRESS (UNIX:/path or host:port) names another, such as "
           "vantry-phone-sim's";
}

// The phone on the cable, or nullopt after saying on standard error why there is none.
std::optional<Phone> phoneOrSay() {
    CableLookup found = lookUpCable();
    if (!found.phone) std::cerr << "vantry-cli: " << noPhoneText(found) << "\n";
    return found.phone;
}

int devices() {
    CableLookup found = lookUpCable();
    auto phone = found.phone;
    if (!phone) {
        if (found.unreachable) {
            std::cerr << "vantry-cli: " << noPhoneText(found) << "\n";
        } else {
            std::cout << noPhoneText(found) << "\n";
        }
        return kFailed;
    }
    std::cout << "iPhone " << phone->serial << " (device " << phone->id << "), "
              << (trusted(*phone) ? "trusts this computer" : "does not trust this computer yet");
    static constexpr const char* kMbits[] = {"1.5", "12", "480", "5000", "10000", "20000"};
    if (auto code = UsbSpeed::speed(phone->serial); code && *code >= 0 && *code < 6)
        std::cout << ", USB link at " << kMbits[*code] << " Mbit/s";
    std::cout << "\n";
    return 0;
}

int doorCommand(const std::string& line) {
    auto phone = phoneOrSay();
    if (!phone) return kFailed;
    // PAIR waits for a person to tap Allow on the phone.
    auto answer = door(*phone, line, Seconds(line.starts_with(control::kPair) ? 600 : 10));
    if (!answer) {
        std::cerr << "vantry-cli: no answer\n";
        return kFailed;
    }
    std::cout << loggedAnswer(answer) << "\n";
    // The app refused the command line.
    return answer->starts_with(control::kError) ? kFailed : 0;
}

std::optional<std::string> readPassword(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string password;
    std::getline(in, password);
    while (!password.empty() && (password.back() == '\r' || password.back() == ' '))
        password.pop_back();
    if (password.empty()) return std::nullopt;
    return password;
}

int relay(const std::string& passwordFile, uint16_t port) {
    auto password = readPassword(passwordFile);
    if (!password) {
        std::cerr << "vantry-cli: cannot read a password from " << passwordFile << "\n";
        return 2;
    }
    auto phone = phoneOrSay();
    if (!phone) return 1;
    if (!trusted(*phone)) {
        std::cerr << "vantry-cli: unlock the iPhone and tap Trust\n";
        return 1;
    }
    auto hello = door(*phone, "HELLO " + macName(), Seconds(5));
    Greeting greeting = parseGreeting(hello.value_or(""));
    if (!greeting.open) {
        std::cerr << "vantry-cli: open Vantry on the iPhone\n";
        return 1;
    }
    if (!greeting.usable()) {
        std::cerr << "vantry-cli: update Vantry on the iPhone to use the cable\n";
        return 1;
    }
    const std::string proof = cablePath(*password);
    auto started = door(*phone, "START " + proof, Seconds(5));
    if (started != "OK") {
        std::cerr << "vantry-cli: the iPhone did not open the disk ("
                  << (started ? *started : std::string("no answer")) << ")\n";
        return 1;
    }
    auto route = Route::make();
    route->setPhone(*phone);
    route->setBase(proof);
    route->learn(greeting);
    if (auto again = door(*phone, "HELLO " + macName(), Seconds(3)))
        route->learn(parseGreeting(*again));

    auto relay = Relay::start(route, port);
    std::cout << "http://127.0.0.1:" << relay->port() << proof << "/" << std::endl;

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    auto nextCheck = Clock::now();
    while (!stopRequested) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (Clock::now() < nextCheck) continue;
        nextCheck = Clock::now() + kSupervise;
        auto onCable = usbPhone();
        if (onCable != route->state().phone) {
            // A pulled cable drops every tunnel at once; requests move to Wi-Fi.
            if (!onCable) route->dropCable();
            route->setPhone(onCable);
        }
        if (!onCable) continue;
        door(*onCable, "START " + proof, Seconds(2));
        if (auto answer = door(*onCable, "HELLO " + macName(), Seconds(3)))
            route->learn(parseGreeting(*answer));
    }
    relay->stop();
    // What a pulled cable cut off for good, so that the person can copy it again.
    for (const auto& path : Transfers::shared().takeCut()) std::cout << "cut off: " << path << "\n";
    return 0;
}

// The app's folder through Apple's file sharing, for when Vantry is closed on the phone.
int closed(bool writes, const std::string& folder) {
    auto phone = phoneOrSay();
    if (!phone) return kFailed;
    Devices::start();
    if (!MobileDevice::apiComplete()) {
        std::cerr << "vantry-cli: libimobiledevice (" << MobileDevice::kLibrary
                  << ") is missing or incomplete; install libimobiledevice6\n";
        return kFailed;
    }
    auto deadline = Clock::now() + kWatcherWait;
    while (!Devices::device(phone->serial) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto disk = ClosedDisk::create(
        {deviceAFCFactory(phone->serial), "", splitDropEmpty(folder, '/'), writes});
    if (!disk) {
        std::cerr << "vantry-cli: the iPhone did not open Vantry's folder (see " << logPath()
                  << ")\n";
        return kFailed;
    }
    auto port = disk->listen();
    if (!port) {
        std::cerr << "vantry-cli: cannot listen on 127.0.0.1\n";
        return kFailed;
    }
    std::cout << "http://127.0.0.1:" << *port << "/" << std::endl;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    disk->stop();
    return 0;
}

// How long quitting waits for a cycle under way (a pairing request waits up to 600 s).
constexpr Seconds kQuitWait{5};

// The front end's wake-ups: a status change, or a second gone by.
struct FrontLoop {
    std::mutex lock;
    std::condition_variable wake;
    bool changed = false;
};

// Each status line printed, and the fast-copy front end woken for it.
void printStatus(Helper& helper, const std::shared_ptr<FrontLoop>& loop) {
    helper.setOnStatus([loop](const Helper::Snapshot& s) {
        std::cout << s.status << std::endl;
        {
            std::lock_guard hold(loop->lock);
            loop->changed = true;
        }
        loop->wake.notify_one();
    });
}

// Files written to the disk: a line when sending has gone on a while and one when all are
// there. Status changes come through here too, and the controller's ticks while files are on
// their way.
void printSending(const std::shared_ptr<Helper>& helper) {
    helper->setOnChange([weak = std::weak_ptr<Helper>(helper),
                         notes = std::make_shared<cli::SendingNotes>()] {
        auto h = weak.lock();
        if (!h) return;
        const disk::Outgoing outgoing = h->snapshot().outgoing;
        const bool open = h->snapshot().mountPath.has_value();
        if (auto line = notes->next(outgoing, open, Clock::now()))
            std::cout << *line << std::endl;
    });
}

// The fast-copy front end on a thread of its own: it carries on an unfinished copy when the
// disk becomes ready, and reads the test switch files once a second.
void startCopyFront(const std::shared_ptr<Helper>& helper, const std::shared_ptr<FrontLoop>& loop) {
    std::thread([helper, loop] {
        auto lastTitle = std::make_shared<std::string>();
        CopyFrontHooks hooks;
        hooks.progress = [lastTitle](const std::string& title, const std::string&, double) {
            if (title == *lastTitle) return;
            *lastTitle = title;
            std::cout << title << std::endl;
        };
        hooks.result = [lastTitle](const std::string& title, const std::string& detail) {
            lastTitle->clear();
            std::cout << title << ": " << detail << std::endl;
        };
        CopyFront front(*helper, hooks);
        for (;;) {
            bool changed = false;
            {
                std::unique_lock hold(loop->lock);
                loop->wake.wait_for(hold, std::chrono::seconds(1), [&] { return loop->changed; });
                changed = std::exchange(loop->changed, false);
            }
            if (changed) front.statusChanged();
            front.tick();
        }
    }).detach();
}

// Requests from standard input; the end of input leaves the controller running.
void readRequests(const std::shared_ptr<Helper>& helper) {
    std::thread([helper] {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::string word(trimmed(line));
            if (word == "retry") {
                helper->requestRetry();
            } else if (word == "forget") {
                helper->requestForget();
            } else if (word == "eject") {
                helper->requestEject();
            } else if (word == "quit") {
                ::kill(::getpid(), SIGTERM);
                return;
            } else if (!word.empty()) {
                std::cerr << "vantry-cli: unknown request '" << word
                          << "' (retry, forget, eject or quit)\n";
            }
        }
    }).detach();
}

// The one-per-user lock, or why not (said on standard error).
std::optional<OneController> takeController() {
    try {
        auto one = OneController::take();
        if (!one)
            std::cerr << "vantry-cli: Vantry is already running for this user ("
                      << OneController::lockPath() << " is held)\n";
        return one;
    } catch (const Fail& e) {
        std::cerr << "vantry-cli: " << e.description() << "\n";
        return std::nullopt;
    }
}

// The controller without a desktop: status lines on standard output, one-word requests on
// standard input, the disk closed with force on quit, SIGINT, SIGTERM or SIGHUP.
int runController() {
    const auto one = takeController();
    if (!one) return kFailed;
    const StopSignals stop;

    Devices::start();
    // Shared with the input thread, which may still be reading when we leave.
    auto helper = std::make_shared<Helper>();
    std::cerr << "vantry-cli: the disk is mounted on " << helper->mountFolder()
              << "; type retry, forget, eject or quit\n";
    std::cout << helper->snapshot().status << std::endl;

    auto loop = std::make_shared<FrontLoop>();
    printStatus(*helper, loop);
    // Where the open phone's files are, once per opening, after its status line.
    helper->setOpenFolder([](const std::string& folder) {
        std::cout << cli::kFilesIn << folder << std::endl;
    });
    printSending(helper);
    helper->run();
    startCopyFront(helper, loop);
    readRequests(helper);

    stop.wait();
    // A cycle stuck in a long exchange is not waited for past kQuitWait. A copy under way
    // is left as it is: its journal carries it on at the next start.
    helper->quit(kQuitWait);
    std::cout.flush();
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return wrongArguments("no command");
    const std::string& command = args[0];
    if (command == "help" || command == "--help" || command == "-h") {
        std::cout << kUsage;
        return 0;
    }
    startUp();
    if (command == "devices") {
        if (args.size() > 1) return wrongArguments("unexpected argument '" + args[1] + "'");
        return devices();
    }
    if (command == "door") {
        if (args.size() < 2) return wrongArguments("door needs a command line");
        if (args.size() > 2)
            return wrongArguments("unexpected argument '" + args[2] +
                                  "' (quote the command line as one argument)");
        return doorCommand(args[1]);
    }
    if (command == "relay") {
        std::string file;
        unsigned long port = 0;
        for (size_t i = 1; i < args.size(); ++i) {
            const std::string& option = args[i];
            bool valued = option == "--password-file" || option == "--port";
            if (!valued) return wrongArguments("unknown option '" + option + "'");
            if (i + 1 >= args.size()) return wrongArguments(option + " needs a value");
            const std::string& value = args[++i];
            if (option == "--password-file") {
                file = value;
            } else {
                auto parsed = portValue(value);
                if (!parsed) return wrongArguments("bad port '" + value + "'");
                port = *parsed;
            }
        }
        if (file.empty()) return wrongArguments("relay needs --password-file FILE");
        try {
            return relay(file, static_cast<uint16_t>(port));
        } catch (const Fail& e) {
            std::cerr << "vantry-cli: " << e.description() << "\n";
            return kFailed;
        }
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "copy") return copyCommand(rest);
    if (command == "folders") return foldersCommand(rest);
    if (command == "mkdir") return mkdirCommand(rest);
    if (command == "run") {
        if (args.size() > 1) return wrongArguments("unexpected argument '" + args[1] + "'");
        return runController();
    }
    if (command == "closed") {
        bool writes = true;
        std::string folder;
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--read-only") {
                writes = false;
            } else if (args[i] == "--folder") {
                if (i + 1 >= args.size()) return wrongArguments("--folder needs a value");
                folder = args[++i];
                for (const auto& piece : splitDropEmpty(folder, '/'))
                    if (piece == "." || piece == "..")
                        return wrongArguments("--folder is a path inside Vantry's folder");
            } else {
                return wrongArguments("unknown option '" + args[i] + "'");
            }
        }
        try {
            return closed(writes, folder);
        } catch (const Fail& e) {
            std::cerr << "vantry-cli: " << e.description() << "\n";
            return kFailed;
        }
    }
    return wrongArguments("unknown command '" + command + "'");
}
