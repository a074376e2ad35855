#pragma once
// A loopback server standing for a port of the app on the phone, for the usbmuxd suites.

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Conn.h"
#include "platform/Listener.h"
#include "support.h"

namespace vantry::testing {

using namespace std::chrono_literals;

// A loopback TCP server standing for a port of the app on the phone: echoes by default.
class PhonePort {
  public:
    using Body = std::function<void(Conn&)>;
    explicit PhonePort(Body body = echo) : body_(std::move(body)) {
        acceptor_ = std::thread([this] {
            for (;;) {
                Fd fd = listener_.accept();
                if (!fd) return;
                auto c = Conn::accepted(std::move(fd));
                std::lock_guard g(lock_);
                conns_.push_back(c);
                threads_.emplace_back([this, c] {
                    try {
                        body_(*c);
                    } catch (const Fail&) {
                    }
                    c->cancel();
                    ++ended_;
                });
            }
        });
    }
    ~PhonePort() {
        listener_.cancel();
        acceptor_.join();
        std::lock_guard g(lock_);
        for (auto& c : conns_) c->cancel();
        for (auto& t : threads_) t.join();
    }
    uint16_t port() const { return listener_.port(); }
    int ended() const { return ended_; }

    static void echo(Conn& c) {
        while (auto bytes = c.get(1 << 20, 1, 60s)) c.put(*bytes, 60s);
    }

  private:
    Body body_;
    Listener listener_;
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::vector<std::thread> threads_;
    std::atomic<int> ended_{0};
};

}  // namespace vantry::testing
