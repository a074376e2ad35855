#pragma once
// One command to a simulated iPhone run as a child process, through its admin socket.

#include <string>

#include "platform/Conn.h"

namespace vantry::testing {

// The first line of the simulator's answer ("ok", "error: ...", or the status line).
inline std::string simAdmin(const std::string& socketPath, const std::string& command) {
    using namespace std::chrono_literals;
    auto c = Conn::unixSocket(socketPath);
    c->open(5s);
    c->put(command + "\n", 5s);
    std::string answer;
    while (answer.find('\n') == std::string::npos) {
        auto got = c->get(4096, 1, 10s);
        if (!got) break;
        answer += *got;
    }
    c->cancel();
    return answer.substr(0, answer.find('\n'));
}

}  // namespace vantry::testing
