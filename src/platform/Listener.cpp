/*
 * Opens a listening socket, TCP on a numeric address or Unix at a path, and hands out accepted
 * connections one by one as descriptors. accept() polls the socket together with an eventfd;
 * cancel() sets a flag and writes to that eventfd, which ends the current wait and all later ones.
 * A Unix listener also keeps its path, so that its destructor can remove the socket file.
 */
#include "platform/Listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/Text.h"

namespace vantry {
namespace {

Fd wakeDescriptor() {
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Without it cancel() could not wake accept, and the owner's stop would hang.
    if (!wake) throw Fail("eventfd: " + errnoText(errno));
    return wake;
}

}  // namespace

Listener::Listener(const std::string& host, uint16_t port, int backlog) {
    sockaddr_storage ss{};
    socklen_t len;
    int family;
    if (host.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = family = AF_INET6;
        a->sin6_port = htons(port);
        if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) throw Fail("bad address");
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = family = AF_INET;
        a->sin_port = htons(port);
        if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) throw Fail("bad address");
        len = sizeof *a;
    }
    Fd sock(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) throw Fail(errnoText(errno));
    int one = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(sock.get(), backlog) != 0)
        throw Fail(errnoText(errno));
    // With port 0 the kernel picks a free port, so the real number is read back from the socket.
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &blen) != 0)
        throw Fail(errnoText(errno));
    port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    sock_ = std::move(sock);
    wake_ = wakeDescriptor();
}

namespace {

// Removes a stale socket of an earlier run at path, never some other file.
void clearStaleSocket(const std::string& path) {
    // lstat does not follow links: a symbolic link at path is refused even if it leads to a
    // socket.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISSOCK(st.st_mode)) throw Fail("not a socket: " + path);
    ::unlink(path.c_str());
}

}  // namespace

// The socket is made, limited to this user and listening under a temporary name, then renamed
// into place: whoever sees the path can connect at once, and nobody else ever could. A path
// too long for that is bound as it is.
std::unique_ptr<Listener> Listener::unixSocket(const std::string& path, int backlog) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The limit leaves a byte for the closing zero, which the zeroed addr already holds.
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        throw Fail("socket path too long: " + path);
    // With the 108-byte sun_path of Linux, a path of 103 bytes still gets the suffix (107 in all);
    // one of 104 to 107 is bound directly.
    const std::string temp = path.size() + 4 < sizeof addr.sun_path ? path + ".new" : path;
    std::memcpy(addr.sun_path, temp.data(), temp.size());
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) throw Fail(errnoText(errno));
    // Made before bind creates the file, so a failure here leaves nothing behind.
    Fd wake = wakeDescriptor();
    clearStaleSocket(path);
    // A temporary socket left by an interrupted run would make bind fail with EADDRINUSE.
    clearStaleSocket(temp);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw Fail(path + ": " + errnoText(errno));
    // chmod comes before listen: until then connects are refused, so the mode bind gave the file
    // lets nobody in.
    if (::chmod(temp.c_str(), 0600) != 0 || ::listen(sock.get(), backlog) != 0 ||
        (temp != path && ::rename(temp.c_str(), path.c_str()) != 0)) {
        int err = errno;
        ::unlink(temp.c_str());
        throw Fail(path + ": " + errnoText(err));
    }
    return std::unique_ptr<Listener>(new Listener(std::move(sock), std::move(wake), path));
}

Listener::Listener(Fd sock, Fd wake, std::string path)
    : sock_(std::move(sock)), wake_(std::move(wake)), path_(std::move(path)) {}

Listener::~Listener() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

// Returns an empty Fd once cancelled or when poll fails; other failures are retried.
Fd Listener::accept() {
    for (;;) {
        if (cancelled_) return Fd();
        pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno != EINTR) return Fd();
        // The eventfd is never read, so it stays readable and wakes every later poll too.
        if (cancelled_ || fds[1].revents) return Fd();
        if (n <= 0 || !fds[0].revents) continue;
        // The client may be gone since poll returned. The listening socket is non-blocking, so
        // this then fails and the loop polls again instead of hanging here.
        Fd fd(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd) return fd;
        // The connection stays queued when descriptors or memory run out, so poll would return at
        // once; the pause avoids a busy loop.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            std::this_thread::sleep_for(kAcceptRetry);
    }
}

void Listener::cancel() {
    // The flag is set before the write, so a thread woken by it finds the flag set. Repeated calls
    // do nothing.
    if (cancelled_.exchange(true)) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

}  // namespace vantry
