/*
 * Runs one Service at a time behind a listen and stop pair that may be repeated. Listening builds
 * a Listener and hands it to State::start together with the handler and the optional TLS context;
 * stopping takes the Service out of the state and then tears it down. stopLock is held for a whole
 * listen or stop, while lock covers just the field accesses, so port() and listening() still
 * answer while a stop waits for threads.
 */
#include "Server.h"

#include <mutex>

#include "platform/Service.h"

namespace vantry::sim {
namespace {

constexpr Seconds kHandshakeLimit{10};

}  // namespace

struct Server::State {
    Handler handler;
    std::shared_ptr<TlsServer> tls;

    std::mutex stopLock;  // one listen or stop at a time

    mutable std::mutex lock;  // guards what follows
    std::shared_ptr<Service> service;
    uint16_t port = 0;
    bool listening = false;

    std::shared_ptr<Service> current() const {
        std::lock_guard g(lock);
        return service;
    }

    void start(std::unique_ptr<Listener> listener) {
        uint16_t bound = listener->port();
        Service::Options options;
        options.tls = tls;
        options.openLimit = kHandshakeLimit;
        auto made = std::make_shared<Service>(std::move(listener), handler, options);
        std::lock_guard g(lock);
        service = std::move(made);
        listening = true;
        port = bound;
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
    if (state_->current()) throw Fail("already listening");
    state_->start(Listener::tcp("127.0.0.1", port));
    // port() takes lock and not stopLock, which is still held here, so this call cannot block on
    // itself.
    return this->port();
}

void Server::listenUnix(const std::string& path) {
    std::lock_guard g(state_->stopLock);
    if (state_->current()) throw Fail("already listening");
    state_->start(Listener::unixSocket(path));
}

void Server::stop() {
    std::lock_guard g(state_->stopLock);
    std::shared_ptr<Service> service;
    {
        std::lock_guard l(state_->lock);
        state_->listening = false;
        // Emptying the pointer under lock lets a repeated stop() return early, and the join below
        // runs without lock, so a handler that calls port() or dropAll() can still finish.
        service = std::move(state_->service);
    }
    if (!service) return;
    service->stop();  // closes the socket: connections are refused from now on
    service->dropAll();
    service->workers().join();
    service.reset();
}

void Server::dropAll() {
    if (auto service = state_->current()) service->dropAll();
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
