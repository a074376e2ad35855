/*
 * Plays the remote end of a connection over a local socket pair: a Conn gets one end, and the
 * other feeds it the input and collects its reply. Input of up to kDirectInput bytes is queued in
 * the constructor, and if all of it fits, no thread starts and the reply waits in the socket
 * buffer until answer() drains it. Otherwise a pump thread sends and receives side by side, and
 * answer_ is its own until answer() has cancelled the Conn and joined it.
 */
#include "Wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace vantry::fuzzing {

namespace {

// As large as allowed: the forced form needs CAP_NET_ADMIN.
void widen(int fd, int forced, int plain) {
    if (::setsockopt(fd, SOL_SOCKET, forced, &kAnswerRoom, sizeof kAnswerRoom) != 0)
        ::setsockopt(fd, SOL_SOCKET, plain, &kAnswerRoom, sizeof kAnswerRoom);
}

}  // namespace

Wire::Wire(std::string_view incoming) : incoming_(incoming) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    Fd near(fds[0]);
    peer_.reset(fds[1]);
    // Unread bytes on a Unix stream socket count against the sender's buffer, so this one bounds
    // the reply and the next the input.
    widen(near.get(), SO_SNDBUFFORCE, SO_SNDBUF);
    widen(peer_.get(), SO_SNDBUFFORCE, SO_SNDBUF);
    conn_ = Conn::accepted(std::move(near));
    conn_->open(std::chrono::seconds(1));

    if (incoming_.size() <= kDirectInput) {
        size_t sent = 0;
        while (sent < incoming_.size()) {
            ssize_t n = ::send(peer_.get(), incoming_.data() + sent, incoming_.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;  // the buffer is smaller than it should be: the pump sends the rest
            }
        }
        // Keeps only the unsent tail, since pump() starts at offset 0: 100 bytes with 60 sent
        // leave 40.
        incoming_.erase(0, sent);
        if (incoming_.empty()) {
            ::shutdown(peer_.get(), SHUT_WR);
            return;
        }
    }
    pump_ = std::thread([this] { pump(); });
}

Wire::~Wire() {
    answer();
}

std::string Wire::answer() {
    if (done_) return answer_;
    done_ = true;
    conn_->cancel();
    if (pump_.joinable())
        pump_.join();
    else
        drain();
    return answer_;
}

// Everything queued for the peer, up to the end of stream the cancelled near end gave.
void Wire::drain() {
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(peer_.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            answer_.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return;
    }
}

// Polls without a timeout and ends only at end of stream or on an error, so the join in answer()
// needs the cancel before it.
void Wire::pump() {
    size_t sent = 0;
    bool shut = false;
    char buf[65536];
    for (;;) {
        if (!shut && sent == incoming_.size()) {
            ::shutdown(peer_.get(), SHUT_WR);
            shut = true;
        }
        // After the shutdown POLLOUT must go, or a writable socket would wake poll at once, over
        // and over.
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
