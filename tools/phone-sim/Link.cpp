#include "Link.h"

#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "http/Http.h"
#include "base/Fd.h"

namespace vantry::sim {
namespace {

constexpr Seconds kHeadWait{60};       // for the request head, as the phone's server waits
constexpr Seconds kQuietLimit{600};    // one direction silent this long ends the connection
constexpr Seconds kBusyDrain{2};       // reading what a refused client still sends
constexpr size_t kPiece = 65536;       // bytes moved at a time
constexpr uint64_t kPacingSteps = 10;  // pieces per second at a limited rate
constexpr auto kNap = std::chrono::milliseconds(50);  // longest sleep between cancel checks

}  // namespace

// One direction of a carried connection.
struct Link::Pump {
    Link& link;
    std::shared_ptr<Conn> from;
    std::shared_ptr<Conn> to;
    std::shared_ptr<Conn> other;  // cancelled together with `to` when the cut strikes
    uint64_t cutAt = 0;           // armed cut seen when the connection began; 0 none
    uint64_t sent = 0;

    // Pacing: bytes sent since `since` at `paceRate`.
    Clock::time_point since = Clock::now();
    uint64_t paced = 0;
    uint64_t paceRate = 0;

    size_t pieceSize() const {
        uint64_t r = link.rate_;
        return r == 0 ? kPiece
                      : static_cast<size_t>(std::clamp<uint64_t>(r / kPacingSteps, 1, kPiece));
    }

    // Waits until `paced` bytes are due at the current rate. False when cancelled meanwhile.
    bool pace() {
        uint64_t r = link.rate_;
        if (r != paceRate) {
            paceRate = r;
            paced = 0;
            since = Clock::now();
        }
        if (r == 0) return true;
        auto due = since + std::chrono::duration_cast<Clock::duration>(
                               Seconds(static_cast<double>(paced) / static_cast<double>(r)));
        while (Clock::now() < due) {
            if (from->cancelled() || to->cancelled()) return false;
            std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), kNap));
            if (link.rate_ != paceRate) return pace();
        }
        return true;
    }

    // Sends bytes on, paced and counted. False once the connection is over (cut or broken).
    bool forward(std::string_view bytes) {
        while (!bytes.empty()) {
            size_t n = std::min(bytes.size(), pieceSize());
            if (!pace()) return false;
            if (cutAt != 0 && sent + n >= cutAt) {
                uint64_t armed = cutAt;
                if (link.cut_.compare_exchange_strong(armed, 0)) {
                    to->put(bytes.substr(0, cutAt - sent), kSendLimit);
                    to->cancel();
                    other->cancel();
                    return false;
                }
                cutAt = 0;  // another connection took it, or the knob changed
            }
            to->put(bytes.substr(0, n), kSendLimit);
            sent += n;
            paced += n;
            bytes.remove_prefix(n);
        }
        return true;
    }

    // Sends `first`, then moves bytes until `from` ends. True when it ended cleanly (end of
    // stream), false when cut, cancelled, silent too long or broken.
    bool run(std::string_view first = {}) {
        try {
            if (!forward(first)) return false;
            for (;;) {
                auto bytes = from->get(pieceSize(), 1, kQuietLimit);
                if (!bytes) return !from->cancelled();
                if (!forward(*bytes)) return false;
            }
        } catch (const std::exception&) {
            return false;
        }
    }
};

bool Link::takeBusy() {
    uint64_t n = busy_;
    while (n > 0 && !busy_.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
}

void Link::carry(const std::shared_ptr<Conn>& client, Upstream upstream) {
    try {
        Reader reader(client);
        auto head = reader.head(kHeadWait);
        if (!head) {
            client->cancel();
            return;
        }
        if (takeBusy() || !upstream) {
            client->put(kUnavailable, kSendLimit);
            // Read what the client still sends, so that closing does not reset the
            // connection under the answer before the client has read it.
            auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(kBusyDrain);
            while (Clock::now() < until && client->get(kPiece, 1, kBusyDrain / 10)) {
            }
            client->cancel();
            return;
        }

        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            client->cancel();
            return;
        }
        Fd innerFd(pair[0]), servedFd(pair[1]);
        std::shared_ptr<Conn> inner, served;
        try {
            inner = Conn::accepted(std::move(innerFd));
            served = Conn::accepted(std::move(servedFd));
        } catch (const Fail&) {
            client->cancel();  // out of descriptors: this client goes unserved
            return;
        }
        std::thread server([served, upstream = std::move(upstream)] {
            try {
                upstream(served);
            } catch (const std::exception&) {
            }
            served->cancel();
        });

        uint64_t cutAt = cut_;
        Pump up{*this, client, inner, client, cutAt};
        Pump down{*this, inner, client, inner, cutAt};
        std::thread upThread([&] {
            if (up.run(*head + reader.takeBuffered())) {
                ::shutdown(inner->fd(), SHUT_WR);  // the server sees the request's end
            } else {
                inner->cancel();
            }
        });
        down.run();
        client->cancel();
        inner->cancel();
        upThread.join();
        server.join();
    } catch (const std::exception&) {
        client->cancel();
    }
}

}  // namespace vantry::sim
