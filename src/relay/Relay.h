#pragma once
// The loopback WebDAV relay the mount talks to. Every request gets a fresh connection to the
// app's server through the Route; a request that breaks is retried on the other path within
// a 20 s budget, a broken download is carried on with a Range request, a long download over
// Wi-Fi moves back to the cable, and a large PUT goes out in resumable parts.
//
// Threads: one accept thread; one detached thread per client connection plus one per
// request body being received. Only programs of the current user may connect.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "http/Http.h"
#include "platform/Listener.h"
#include "relay/BackToCable.h"
#include "relay/Route.h"
#include "relay/Spool.h"

namespace vantry {

inline constexpr Seconds kRelayBudget{20};  // per request, from its first failure
inline constexpr Seconds kClientHeadLimit{600};
inline constexpr Seconds kPhoneAnswerLimit{120};
inline constexpr int64_t kResumableFrom = 8 * 1024 * 1024;
inline constexpr int64_t kBackToCableAbove = 1024 * 1024;
inline constexpr int kOutOfStepRetries = 5;

// The 20 s a request may spend retrying, counted from its first failure; only a move back to
// the cable resets it, a later success does not.
class Budget {
  public:
    void start() {
        if (!started_) {
            started_ = true;
            until_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(kRelayBudget);
        }
    }
    bool spent() const { return started_ && Clock::now() >= until_; }
    void reset() { started_ = false; }

  private:
    bool started_ = false;
    Clock::time_point until_{};
};

class Relay : public std::enable_shared_from_this<Relay> {
  public:
    // Listens on 127.0.0.1 at port (0: the system picks). Throws Fail.
    static std::shared_ptr<Relay> start(std::shared_ptr<Route> route, uint16_t port = 0);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    uint16_t port() const { return listener_.port(); }
    // Stops accepting; requests in progress run to their end.
    void stop();
    // Client connections being served now.
    int64_t active() const;

  private:
    struct Request {
        std::shared_ptr<Conn> client;
        const void* id = nullptr;  // the ledger's key: the client connection
        std::string head;
        std::string method;
        std::shared_ptr<Spool> spool;
    };
    // Ends a request without an answer: the client's body stopped arriving.
    struct BodyFailed {};
    // Ends a request: the client stopped taking the answer.
    struct ClientGone {};
    Relay(std::shared_ptr<Route> route, uint16_t port);
    void acceptLoop();
    void serve(std::shared_ptr<Conn> client);
    void forward(Request& rq);
    void uploadResumable(Request& rq);
    void refuse(Conn& client, bool alreadyAnswered);

    std::shared_ptr<Route> route_;
    Listener listener_;
    std::thread acceptThread_;
    mutable std::mutex activeLock_;
    int64_t active_ = 0;
};

}  // namespace vantry
