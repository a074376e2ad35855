#pragma once
// A connection server: a Listener, one accept thread, and one counted worker per accepted
// connection (Workers), with a cap on connections served at once. Used by the relay, the
// closed disk and the simulated phone's services, so each of them only says what to do with a
// connection.
//
// Threads: the accept thread runs admit and refuse; each connection's worker runs the
// handler. Any thread may call stop, dropAll and the accessors.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/Conn.h"
#include "platform/Listener.h"
#include "platform/Workers.h"

namespace vantry {

class Service {
  public:
    using Handler = std::function<void(std::shared_ptr<Conn>)>;

    struct Options {
        // Connections served at once; past it `full` is called instead of the handler.
        size_t cap = Workers::kNoCap;
        // With a context, the TLS handshake runs on the worker before the handler, within
        // openLimit; a failed handshake never reaches the handler.
        std::shared_ptr<TlsContext> tls;
        Seconds openLimit{10};
        // Called on the accept thread before anything else; false closes the connection
        // unanswered. Empty: every connection is admitted.
        std::function<bool(Conn&)> admit;
        // Called on the accept thread for a connection past the cap, or when no thread could
        // be made for it; the connection is closed afterwards. Empty: closed unanswered.
        std::function<void(Conn&, Workers::Start why)> refuse;
    };

    // Starts accepting at once. The handler runs on the connection's worker thread; the
    // Service cancels the connection when the handler returns.
    Service(std::unique_ptr<Listener> listener, Handler handler, Options options);
    // stop(); never waits for the workers (a handler may hold the last reference to the
    // Service's owner).
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Stops accepting and closes the listening socket, so new connections are refused;
    // connections in progress run on. Waits for the accept thread, so it must not be called
    // from admit or refuse. Idempotent.
    void stop();
    // Cancels every connection being served; they end soon after.
    void dropAll();

    uint16_t port() const { return port_; }
    // Connections being served now.
    size_t active() const { return workers_.count(); }
    bool waitIdle(Seconds timeout) const { return workers_.waitIdle(timeout); }
    const Workers& workers() const { return workers_; }

  private:
    struct Open {
        std::mutex lock;
        std::set<std::shared_ptr<Conn>> conns;
    };
    void acceptLoop();

    std::mutex stopLock_;
    std::unique_ptr<Listener> listener_;  // reset by stop()
    uint16_t port_ = 0;
    Handler handler_;
    Options options_;
    Workers workers_;
    std::shared_ptr<Open> open_ = std::make_shared<Open>();
    std::thread acceptThread_;
};

}  // namespace vantry
