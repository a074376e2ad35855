#pragma once
// One request's way through the paths to the phone, shared by the relay's forwarding and its
// resumable uploads: opening a path, the budget counted from the first failure, the pause
// between attempts that got nowhere, the cable's back-off and the move back to the cable.
//
// Used by the one thread serving the request; the Route it borrows outlives it.

#include <optional>
#include <string>

#include "relay/Relay.h"
#include "route/Route.h"

namespace vantry {

class Attempts {
  public:
    Attempts(Route& route, RelayTiming timing)
        : route_(route), pause_(timing.pause), budget_(timing.budget) {}

    // A connection for the next attempt, preferring the cable unless it failed lately;
    // nullopt once no path has opened within the budget. Pauses between failed opens.
    // After again(), a fresh connection rather than a warm one.
    std::optional<Route::Opened> open() {
        for (;;) {
            seen_ = route_.attachments();
            try {
                return route_.open(retrying_ && route_.avoidCableOnRetry(), fresh_);
            } catch (const Fail&) {
                budget_.start();
                if (budget_.spent()) return std::nullopt;
                pause();
            }
        }
    }

    // The attempt over this path broke: a cable failure is recorded and the budget starts.
    void broke(const Route::Opened& path) {
        if (!path.wifi) {
            route_.cableFailed(path);
            retrying_ = true;
        }
        budget_.start();
    }
    // The attempt on a warm connection never reached the phone's program (or may go twice):
    // once per request it goes again on a fresh connection, with nothing counted against
    // the path. False when that was done already.
    bool again(const Route::Opened& path, bool repeatable) {
        if (fresh_ || !Route::mayGoAgainFresh(path, repeatable)) return false;
        fresh_ = true;
        return true;
    }
    // The cable is usable again: the next attempt takes it, with a fresh budget.
    void backToCable() {
        retrying_ = false;
        budget_.reset();
    }
    // Cut short when the phone comes back on the cable since the last open began.
    void pause() const { route_.pause(pause_, seen_); }

    // An earlier attempt failed on the cable.
    bool retrying() const { return retrying_; }
    bool spent() const { return budget_.spent(); }
    bool knowsWifi() const { return route_.state().fp.has_value(); }
    // Over Wi-Fi, whether to leave for the cable now.
    bool cableIsBack(const Route::Opened& path) const { return path.wifi && route_.cableIsBack(); }

  private:
    Route& route_;
    Seconds pause_;
    Budget budget_;
    bool retrying_ = false;
    bool fresh_ = false;  // warm connections are not taken any more
    uint64_t seen_ = 0;  // the route's attachments() when the last open began
};

// How one attempt ended.
enum class Step {
    done,         // the client has its answer (or all it will get)
    again,        // start the next attempt at once (the part protocol's question answered)
    broke,        // the path failed; error says how
    backToCable,  // left Wi-Fi because the cable is back
    clientGone,   // the client stopped taking the answer
    bodyFailed,   // the client's request body stopped arriving
    outOfStep,    // the phone kept refusing the part's offset
    lost,         // the phone holds less than it confirmed, which is no longer here to send
};

struct Relay::Outcome {
    Outcome(Step s = Step::done) : step(s) {}  // NOLINT: a plain step reads as its outcome
    Step step;
    std::string error;
    // The phone closed the connection without a (further) answer rather than failing.
    bool quiet = false;
    // The attempt passed something to the client; only attempts that did not are paused.
    bool progress = false;
    // Not a byte of an answer came on the attempt's connection.
    bool unheard = false;

    static Outcome broke(std::string error, bool quiet = false, bool unheard = false) {
        Outcome out(Step::broke);
        out.error = std::move(error);
        out.quiet = quiet;
        out.unheard = unheard;
        return out;
    }
};

struct Relay::Request {
    std::shared_ptr<Conn> client;
    Transfers::Id id = nullptr;  // the ledger's key: the client connection
    std::string head;
    std::string method;  // for the log and the framing: "?" unless a plain token
    bool plain = false;  // a well-formed request line, something the phone can serve
    std::shared_ptr<Spool> spool;
    bool wantsProgress = false;  // the client asked for kProcessing answers
    Seconds progressEvery = kProgressEvery;
    Clock::time_point lastProgress{};

    // After body bytes moved on toward the phone: a client that asked hears that its request
    // is under way, once its whole body is here (until then it is sending, not waiting).
    void moved() {
        if (!wantsProgress || !spool->finished()) return;
        auto now = Clock::now();
        if (now - lastProgress < progressEvery) return;
        lastProgress = now;
        toClient(kProcessing);
    }

    // False when the client is gone.
    bool toClient(std::string_view bytes) const {
        try {
            client->put(bytes, kSendLimit);
            return true;
        } catch (const Fail&) {
            return false;
        }
    }
};

// The method as the log may show it: a plain upper-case token, else "?". Anything else may
// carry the path, and with it the proof, or a line break.
std::string loggableMethod(std::string_view head);
// Whether the head begins with a request line the phone could serve: a plain method, a
// target, an HTTP version, all UTF-8.
bool plainRequest(std::string_view head);
// Whether the request, sent twice, leaves the phone and its answer as once: reads, and a PUT
// of a whole file without conditions (the same bytes land again).
bool repeatable(std::string_view method, std::string_view head);

// Sends a piece of a spooled body on conn between before and after (a chunk's size line and
// line end): spilled bytes go straight from the spill file. Throws Fail as Conn::put does.
void putPiece(Conn& conn, const Spool::Piece& piece, std::string_view before = {},
              std::string_view after = {});

}  // namespace vantry
