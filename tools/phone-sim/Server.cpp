#include "Server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/Fd.h"

namespace vantry::sim {
namespace {

constexpr Seconds kHandshakeLimit{10};
constexpr int kBacklog = 64;

class Acceptor {
  public:
    virtual ~Acceptor() = default;
    // The next connection's descriptor, or -1 once cancelled.
    virtual int acceptFd() = 0;
    virtual void cancel() = 0;
};

class TcpAcceptor : public Acceptor {
  public:
    explicit TcpAcceptor(uint16_t port) : listener_("127.0.0.1", port, kBacklog) {}
    int acceptFd() override { return listener_.acceptFd(); }
    void cancel() override { listener_.cancel(); }
    uint16_t port() const { return listener_.port(); }

  private:
    Listener listener_;
};

class UnixAcceptor : public Acceptor {
  public:
    explicit UnixAcceptor(std::string path) : path_(std::move(path)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path_.empty() || path_.size() >= sizeof addr.sun_path)
            throw Fail("socket path too long: " + path_);
        std::memcpy(addr.sun_path, path_.data(), path_.size());
        if (sock_.get() < 0 || wake_.get() < 0) throw Fail(std::strerror(errno));
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0) {
            // Replace a stale socket of an earlier run, never some other file.
            if (!S_ISSOCK(st.st_mode)) throw Fail("not a socket: " + path_);
            ::unlink(path_.c_str());
        }
        if (::bind(sock_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw Fail(path_ + ": " + std::strerror(errno));
        ::chmod(path_.c_str(), 0600);  // only the user who runs the phone may turn its knobs
        if (::listen(sock_.get(), kBacklog) != 0) {
            int err = errno;
            ::unlink(path_.c_str());
            throw Fail(path_ + ": " + std::strerror(err));
        }
    }
    ~UnixAcceptor() override { ::unlink(path_.c_str()); }

    int acceptFd() override {
        for (;;) {
            pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            int n = ::poll(fds, 2, -1);
            if (n < 0 && errno != EINTR) return -1;
            if (fds[1].revents) return -1;
            if (n > 0 && fds[0].revents) {
                int fd = ::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) return fd;
            }
        }
    }
    void cancel() override {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }

  private:
    std::string path_;
    Fd sock_{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    Fd wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

}  // namespace

struct Server::State {
    Handler handler;
    std::shared_ptr<TlsServer> tls;

    std::mutex stopLock;  // one listen or stop at a time
    std::unique_ptr<Acceptor> acceptor;
    std::thread acceptThread;

    mutable std::mutex lock;  // guards what follows
    std::condition_variable idle;
    std::set<std::shared_ptr<Conn>> open;
    int running = 0;
    uint16_t port = 0;
    bool listening = false;

    static void acceptLoop(std::shared_ptr<State> s, Acceptor* acceptor) {
        for (;;) {
            int fd = acceptor->acceptFd();
            if (fd < 0) return;
            auto c = Conn::accepted(fd, s->tls);
            {
                std::lock_guard g(s->lock);
                s->open.insert(c);
                ++s->running;
            }
            std::thread([s, c] {
                try {
                    c->open(kHandshakeLimit);
                    s->handler(c);
                } catch (const std::exception&) {
                    // A peer that went away or failed its handshake: nothing to tell anyone.
                }
                c->cancel();
                std::lock_guard g(s->lock);
                s->open.erase(c);
                --s->running;
                s->idle.notify_all();
            }).detach();
        }
    }

    void start(std::unique_ptr<Acceptor> a, uint16_t boundPort, std::shared_ptr<State> self) {
        {
            std::lock_guard g(lock);
            listening = true;
            port = boundPort;
        }
        acceptor = std::move(a);
        acceptThread = std::thread(acceptLoop, std::move(self), acceptor.get());
    }
};

Server::Server(Handler handler, std::shared_ptr<TlsServer> tls)
    : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    state_->tls = std::move(tls);
}

Server::~Server() {
    stop();
}

uint16_t Server::listenTcp(uint16_t port) {
    std::lock_guard g(state_->stopLock);
    if (state_->acceptor) throw Fail("already listening");
    auto a = std::make_unique<TcpAcceptor>(port);
    uint16_t bound = a->port();
    state_->start(std::move(a), bound, state_);
    return bound;
}

void Server::listenUnix(const std::string& path) {
    std::lock_guard g(state_->stopLock);
    if (state_->acceptor) throw Fail("already listening");
    state_->start(std::make_unique<UnixAcceptor>(path), 0, state_);
}

void Server::stop() {
    std::lock_guard g(state_->stopLock);
    if (state_->acceptor) {
        state_->acceptor->cancel();
        state_->acceptThread.join();
        state_->acceptor.reset();  // closes the socket: connections are refused from now on
    }
    {
        std::lock_guard l(state_->lock);
        state_->listening = false;
    }
    dropAll();
    std::unique_lock l(state_->lock);
    state_->idle.wait(l, [&] { return state_->running == 0; });
}

void Server::dropAll() {
    std::set<std::shared_ptr<Conn>> open;
    {
        std::lock_guard g(state_->lock);
        open = state_->open;
    }
    for (auto& c : open) c->cancel();
}

bool Server::listening() const {
    std::lock_guard g(state_->lock);
    return state_->listening;
}

uint16_t Server::port() const {
    std::lock_guard g(state_->lock);
    return state_->port;
}

}  // namespace vantry::sim
