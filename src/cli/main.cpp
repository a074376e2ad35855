// vantry-cli: the phone on the cable, one control exchange, or the relay with its mount URL,
// from a terminal. It runs the same library code as the desktop application.

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "base/Startup.h"
#include "control/Door.h"
#include "control/Greeting.h"
#include "control/Proof.h"
#include "relay/Relay.h"
#include "relay/Route.h"
#include "relay/Transfers.h"
#include "usbmux/Usbmux.h"

using namespace vantry;

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) {
    stopRequested = 1;
}

constexpr auto kSupervise = std::chrono::seconds(2);

int usage() {
    std::cerr << "usage: vantry-cli devices\n"
                 "       vantry-cli door \"<command line>\"\n"
                 "       vantry-cli relay --password-file FILE [--port N]\n";
    return 2;
}

int devices() {
    auto phone = usbPhone();
    if (!phone) {
        std::cout << "no iPhone on the cable\n";
        return 1;
    }
    std::cout << "iPhone " << phone->serial << " (device " << phone->id << "), "
              << (trusted(*phone) ? "trusts this computer" : "does not trust this computer yet")
              << "\n";
    return 0;
}

int doorCommand(const std::string& line) {
    auto phone = usbPhone();
    if (!phone) {
        std::cerr << "vantry-cli: no iPhone on the cable\n";
        return 1;
    }
    auto answer = door(*phone, line, Seconds(line.rfind("PAIR", 0) == 0 ? 600 : 10));
    if (!answer) {
        std::cerr << "vantry-cli: no answer\n";
        return 1;
    }
    std::cout << loggedAnswer(answer) << "\n";
    return 0;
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
    auto phone = usbPhone();
    if (!phone) {
        std::cerr << "vantry-cli: no iPhone on the cable\n";
        return 1;
    }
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

}  // namespace

int main(int argc, char** argv) {
    startUp();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    if (args[0] == "devices" && args.size() == 1) return devices();
    if (args[0] == "door" && args.size() == 2) return doorCommand(args[1]);
    if (args[0] == "relay") {
        std::string file;
        unsigned long port = 0;
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--password-file" && i + 1 < args.size()) {
                file = args[++i];
            } else if (args[i] == "--port" && i + 1 < args.size()) {
                char* end = nullptr;
                port = std::strtoul(args[++i].c_str(), &end, 10);
                if (*end || port > 65535) return usage();
            } else {
                return usage();
            }
        }
        if (file.empty()) return usage();
        try {
            return relay(file, static_cast<uint16_t>(port));
        } catch (const Fail& e) {
            std::cerr << "vantry-cli: " << e.description() << "\n";
            return 1;
        }
    }
    return usage();
}
