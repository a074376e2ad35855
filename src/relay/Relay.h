#pragma once
// The loopback WebDAV relay the mount talks to. Every request gets a fresh connection to the
// app's server through the Route; a request that breaks is retried on the other path within
// a 20 s budget, a broken download is carried on with a Range request, a long download over
// Wi-Fi moves back to the cable, and a large PUT goes out in resumable parts.
//
// Threads: a Service (one accept thread, one counted worker per client connection, at most
// kRelayClients at once, answered 503 past that) plus one counted body pump per request body
// being received. Only programs of the current user may connect. Any thread may call the
// public operations. The Relay owns its threads' bookkeeping; a request in progress keeps
// the Relay alive until it ends.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/Http.h"
#include "platform/Service.h"
#include "platform/Workers.h"
#include "relay/Spool.h"
#include "route/Route.h"
#include "route/Transfers.h"

namespace vantry {

inline constexpr Seconds kRelayBudget{20};  // per request, from its first failure
inline constexpr Seconds kRelayPause{1};    // between attempts that got nowhere
inline constexpr Seconds kClientHeadLimit{600};
inline constexpr Seconds kPhoneAnswerLimit{120};
inline constexpr int64_t kResumableFrom = 8 * 1024 * 1024;
inline constexpr int64_t kBackToCableAbove = 1024 * 1024;
inline constexpr int kOutOfStepRetries = 5;
// A large upload goes to the phone in parts of this size, each confirmed before the next, so
// the relay holds at most two (the one on its way and the next, read ahead from the client):
// a 5 GB file costs this computer its private copy, not a second one in the temporary folder.
// Each part costs a new connection and a round trip: a few tens of ms against a part's 5 s
// on Wi-Fi (an estimate; not yet measured on the link model).
inline constexpr int64_t kPartBytes = 64 * 1024 * 1024;
// A client that asks for them (kProgressHeader) gets "102 Processing" at most this often while
// the relay moves its whole body on to the phone, so its wait follows progress.
inline constexpr Seconds kProgressEvery{5};
// Client connections served at once: each request may hold a kSpoolMemory spool.
inline constexpr size_t kRelayClients = 64;

// The relay's waits and part size, made small by tests.
struct RelayTiming {
    Seconds budget = kRelayBudget;
    Seconds pause = kRelayPause;
    int64_t partBytes = kPartBytes;
    Seconds progressEvery = kProgressEvery;
};

// The time a request may spend retrying, counted from its first failure; only a move back to
// the cable resets it, a later success does not.
class Budget {
  public:
    explicit Budget(Seconds length = kRelayBudget) : length_(length) {}
    void start() {
        if (until_ == kNotStarted)
            until_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(length_);
    }
    bool spent() const { return until_ != kNotStarted && Clock::now() >= until_; }
    void reset() { until_ = kNotStarted; }

  private:
    // A plain sentinel: GCC takes an optional time point here for maybe-uninitialized.
    static constexpr Clock::time_point kNotStarted = Clock::time_point::max();
    Seconds length_;
    Clock::time_point until_ = kNotStarted;
};

class Relay : public std::enable_shared_from_this<Relay> {
    struct Key {};

  public:
    // Listens on 127.0.0.1 at port (0: the system picks). Throws Fail.
    static std::shared_ptr<Relay> start(std::shared_ptr<Route> route, uint16_t port = 0,
                                        RelayTiming timing = {}, size_t cap = kRelayClients);
    Relay(Key, std::shared_ptr<Route> route, RelayTiming timing);
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    uint16_t port() const { return service_->port(); }
    // Stops accepting; requests in progress run to their end.
    void stop() { service_->stop(); }
    // Client connections being served now.
    int64_t active() const { return static_cast<int64_t>(service_->active()); }
    // Requests being forwarded now (an idle keep-alive connection counts in active(), not
    // here).
    int64_t requestsInProgress() const { return requests_.load(); }
    // Every thread the relay runs now: client connections and body pumps.
    size_t threads() const { return service_->active() + pumps_.count(); }
    // Waits until no client connection and no body pump runs; true when idle.
    bool waitIdle(Seconds timeout) const;

  private:
    struct Request;
    struct Outcome;
    struct Answer;
    struct Part;
    void serve(const std::shared_ptr<Conn>& client);
    void forward(Request& rq);
    Outcome forwardOnce(Request& rq, Answer& answer, const Route::Opened& path);
    Outcome sendRequest(Request& rq, const Answer& answer, const Route::Opened& path);
    // heard: an answer head (interim or final) came.
    Outcome takeAnswerHead(Request& rq, Answer& answer, Reader& reader, bool& heard);
    Outcome streamBody(Request& rq, Answer& answer, const Route::Opened& path, Reader& reader);
    void uploadResumable(Request& rq);
    Outcome askPart(Request& rq, Part& part, const Route::Opened& path);
    Outcome sendPart(Request& rq, Part& part, const Route::Opened& path);
    std::optional<Outcome> sendPartBuffered(Request& rq, const Route::Opened& path,
                                            int64_t& offset, int64_t end);
    void discardPart(const Part& part, bool avoidCable);
    // Records the request as cut off and answers 503 unless the client has its answer head.
    void giveUp(Request& rq, bool answered);

    std::shared_ptr<Route> route_;
    RelayTiming timing_;
    Workers pumps_;
    std::unique_ptr<Service> service_;
    std::atomic<int64_t> requests_{0};
};

}  // namespace vantry
