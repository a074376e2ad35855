#pragma once
// A scriptable stand-in for the companion app's WebDAV server, reachable over the cable
// (through the simulated usbmuxd) and over pinned TLS ("Wi-Fi"), for relay and route tests
// that need exact control of each answer.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MuxServer.h"
#include "http/Http.h"
#include "platform/Conn.h"
#include "platform/Listener.h"
#include "route/Route.h"
#include "support.h"
#include "tls/TlsServer.h"

namespace vantry::testing {

using namespace std::chrono_literals;

// A fresh private folder per call, inside one TempDir that goes with the process (also when
// a test fails). Suites of their own use TempDir directly.
inline std::string scratchDir(const std::string& name) {
    static const TempDir all("scratch");
    static std::atomic<int> n{0};
    auto dir = all / (name + "-" + std::to_string(n++));
    std::filesystem::create_directories(dir);
    return dir;
}

// Reads the body of a request whose head was just read.
inline std::string readBody(Reader& reader, const std::string& head) {
    Framing f = Framing::of(head, true, "");
    std::string body;
    ChunkEnd chunks;
    std::string piece = reader.takeBuffered();
    for (;;) {
        if (f.kind == Framing::Kind::length && static_cast<int64_t>(body.size()) >= f.length) break;
        if (f.kind == Framing::Kind::none) break;
        if (piece.empty()) {
            auto got = reader.conn()->get(kBodyRead, 1, 10s);
            if (!got) break;
            piece = std::move(*got);
        }
        if (f.kind == Framing::Kind::chunked) {
            body += chunks.feed(piece, true);
            if (chunks.done) break;
        } else {
            body += piece;
        }
        piece.clear();
    }
    return body;
}

// Sends a request to the loopback port and returns every byte until the server closes.
inline std::string exchange(uint16_t port, const std::string& request, Seconds limit = 60s) {
    auto c = Conn::tcp("127.0.0.1", port);
    c->open(5s);
    c->put(request, 30s);
    std::string out;
    while (auto got = c->get(kBodyRead, 1, limit)) out += *got;
    return out;
}

inline std::string pattern(size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// A clock the test moves forward, for the cable's 5 s back-off.
struct FakeClock {
    std::atomic<int64_t> ahead{0};
    Route::Now fn() {
        return [this] { return Clock::now() + std::chrono::nanoseconds(ahead.load()); };
    }
    void advance(Seconds s) {
        ahead += std::chrono::duration_cast<std::chrono::nanoseconds>(s).count();
    }
};

class FakeApp {
  public:
    struct Call {
        std::shared_ptr<Conn> conn;
        Reader& reader;
        std::string head;
        bool wifi;
        int index;  // requests counted over both paths, from 0, as their heads arrived
    };
    using Handler = std::function<void(Call&)>;

    explicit FakeApp(Handler handler)
        : cert_(makeSelfSigned(dir_.str(), "fake-app")),
          tls_(std::make_shared<TlsServer>(cert_.certPath, cert_.keyPath)),
          mux_(dir_ / "usbmuxd", "FAKESERIAL"),
          handler_(std::move(handler)) {
        ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (dir_ / "usbmuxd")).c_str(), 1);
        mux_.setPort(control::kWebDavPort, cable_.port());
        acceptors_[0] = std::thread([this] { acceptLoop(cable_, false); });
        acceptors_[1] = std::thread([this] { acceptLoop(wifi_, true); });
    }

    ~FakeApp() {
        cable_.cancel();
        wifi_.cancel();
        for (auto& t : acceptors_) t.join();
        {
            std::lock_guard lock(lock_);
            for (auto& weak : conns_)
                if (auto c = weak.lock()) c->cancel();
        }
        for (auto& t : threads_) t.join();
    }

    Phone phone() const { return Phone{mux_.deviceId(), "FAKESERIAL"}; }
    std::string wifiHost() const { return "127.0.0.1:" + std::to_string(wifi_.port()); }
    const std::string& fingerprint() const { return cert_.fingerprint; }
    sim::MuxServer& mux() { return mux_; }

    // Closes every connection that has not brought a request yet, as a phone does that
    // lets its idle connections go; how many.
    size_t closeIdle() {
        std::vector<std::shared_ptr<Conn>> idle;
        {
            std::lock_guard lock(lock_);
            for (auto& [key, weak] : idle_)
                if (auto c = weak.lock()) idle.push_back(c);
        }
        for (auto& c : idle) c->cancel();
        return idle.size();
    }

    // Requests received so far, over both paths.
    int calls() {
        std::lock_guard lock(lock_);
        return calls_;
    }

    // A route that knows the phone on the cable and the Wi-Fi address.
    std::shared_ptr<Route> route(Route::Now now = Clock::now, bool withWifi = true) {
        auto r = Route::make(nullptr, std::move(now));
        r->setPhone(phone());
        r->setBase("/proof");
        if (withWifi) r->setWifi({wifiHost()}, fingerprint());
        return r;
    }

  private:
    void acceptLoop(Listener& listener, bool wifi) {
        for (;;) {
            int fd = listener.accept().release();
            if (fd < 0) return;
            auto conn = Conn::accepted(Fd(fd), wifi ? tls_ : nullptr);
            std::lock_guard lock(lock_);
            conns_.push_back(conn);
            idle_[conn.get()] = conn;
            threads_.emplace_back([this, conn, wifi] {
                try {
                    conn->open(5s);
                    Reader reader(conn);
                    // A connection opened ahead of need and never used is no call.
                    auto head = reader.head(10s);
                    {
                        std::lock_guard lock(lock_);
                        idle_.erase(conn.get());
                    }
                    if (head) {
                        int index;
                        {
                            std::lock_guard lock(lock_);
                            index = calls_++;
                        }
                        Call call{conn, reader, *head, wifi, index};
                        handler_(call);
                    }
                } catch (const Fail&) {
                }
                conn->cancel();
            });
        }
    }

    TempDir dir_{"fakeapp"};
    SelfSigned cert_;
    std::shared_ptr<TlsServer> tls_;
    Listener cable_;
    Listener wifi_;
    sim::MuxServer mux_;
    Handler handler_;
    std::mutex lock_;
    std::vector<std::weak_ptr<Conn>> conns_;
    std::map<const Conn*, std::weak_ptr<Conn>> idle_;  // accepted, no request yet
    std::thread acceptors_[2];
    std::vector<std::thread> threads_;
    int calls_ = 0;
};

}  // namespace vantry::testing
