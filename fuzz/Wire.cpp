#include "Wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace vantry::fuzzing {

Wire::Wire(std::string_view incoming) : incoming_(incoming) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    peer_.reset(fds[1]);
    conn_ = Conn::accepted(Fd(fds[0]));
    conn_->open(std::chrono::seconds(1));
    pump_ = std::thread([this] { pump(); });
}

Wire::~Wire() {
    answer();
}

std::string Wire::answer() {
    if (pump_.joinable()) {
        conn_->cancel();
        pump_.join();
    }
    return answer_;
}

void Wire::pump() {
    size_t sent = 0;
    bool shut = false;
    char buf[65536];
    for (;;) {
        if (!shut && sent == incoming_.size()) {
            ::shutdown(peer_.get(), SHUT_WR);
            shut = true;
        }
        pollfd p{peer_.get(), static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(peer_.get(), buf, sizeof buf, 0);
            if (n > 0) {
                answer_.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EINTR && errno != EAGAIN)) return;
        }
        if (!shut && (p.revents & POLLOUT)) {
            ssize_t n = ::send(peer_.get(), incoming_.data() + sent, incoming_.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (n < 0 && errno != EINTR && errno != EAGAIN)
                shut = true;  // the near end is gone; keep reading what it sent
        }
    }
}

}  // namespace vantry::fuzzing
