#pragma once
// An accept loop with one thread per connection, for the simulated phone's services: the
// control service, the WebDAV listeners and the admin socket. stop() closes the listening
// socket (new connections are refused), cancels every connection still open and waits for
// their threads, so a stopped Server no longer runs any of its handler.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Conn.h"
#include "tls/TlsServer.h"

namespace vantry::sim {

class Server {
  public:
    // Runs on a thread of its own for each accepted connection, once the connection is open
    // (for TLS: after the handshake; a failed handshake never reaches the handler). The
    // Server cancels the connection when the handler returns.
    using Handler = std::function<void(std::shared_ptr<Conn>)>;

    explicit Server(Handler handler, std::shared_ptr<TlsServer> tls = nullptr);
    ~Server();  // stop()
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on 127.0.0.1:port (0: the system picks) and returns the port. Throws Fail, also
    // when already listening.
    uint16_t listenTcp(uint16_t port = 0);
    // Listens on a Unix socket at path (an existing socket file there is replaced; the file
    // is removed again by stop()). Throws Fail.
    void listenUnix(const std::string& path);

    void stop();
    // Cancels the open connections and keeps listening.
    void dropAll();
    bool listening() const;
    uint16_t port() const;  // the TCP port last listened on, 0 for none

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vantry::sim
