/*
 * Accepts connections on one thread and hands each to a worker, keeping the live ones in a shared
 * set. acceptLoop() admits a connection, records it, then starts its worker, which opens it and
 * runs the handler. stop() ends only the accepting, while dropAll() cancels what is in the set.
 */
#include "platform/Service.h"

namespace vantry {

Service::Service(std::unique_ptr<Listener> listener, Handler handler, Options options)
    : listener_(std::move(listener)),
      port_(listener_->port()),
      handler_(std::move(handler)),
      options_(std::move(options)),
      workers_(options_.cap) {
    // Started in the body, once the members the loop uses are initialised.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

Service::~Service() {
    stop();
}

void Service::stop() {
    std::lock_guard lock(stopLock_);
    if (!listener_) return;
    listener_->cancel();
    if (acceptThread_.joinable()) acceptThread_.join();
    // Closing the socket refuses new connections at once instead of leaving them queued.
    listener_.reset();
}

void Service::dropAll() {
    std::set<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard lock(open_->lock);
        // Copied so that cancel() runs without the lock, which finishing workers need to remove
        // their entry.
        conns = open_->conns;
    }
    for (const auto& c : conns) c->cancel();
}

void Service::acceptLoop() {
    for (;;) {
        Fd fd = listener_->accept();
        if (!fd) return;
        std::shared_ptr<Conn> conn;
        try {
            conn = Conn::accepted(std::move(fd), options_.tls);
        } catch (const Fail&) {
            continue;  // no wake-up descriptor for it: the socket is closed, the server goes on
        }
        if (options_.admit && !options_.admit(*conn)) {
            conn->cancel();
            continue;
        }
        {
            std::lock_guard lock(open_->lock);
            open_->conns.insert(conn);
        }
        // The worker captures the shared set and copies of the handler and limit, not this, so it
        // can outlive the Service. Done cancels and removes the connection even when open() or the
        // handler throws.
        auto started =
            workers_.start([conn, open = open_, handler = handler_, limit = options_.openLimit] {
                struct Done {
                    const std::shared_ptr<Conn>& c;
                    Open& open;
                    ~Done() {
                        c->cancel();
                        std::lock_guard lock(open.lock);
                        open.conns.erase(c);
                    }
                } done{conn, *open};
                conn->open(limit);
                handler(conn);
            });
        if (started == Workers::Start::started) continue;
        {
            std::lock_guard lock(open_->lock);
            open_->conns.erase(conn);
        }
        if (options_.refuse) options_.refuse(*conn, started);
        conn->cancel();
    }
}

}  // namespace vantry
