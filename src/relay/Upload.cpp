// The relay's client side of resumable uploads: the body goes out in chunked parts naming a
// fresh identifier, each of at most the part size and confirmed by the phone before the
// next, so the spool forgets each confirmed part; after an interruption the relay asks how
// much the phone holds and sends only the rest, possibly over the other path.

#include <cstdio>
#include <limits>

#include "base/Log.h"
#include "base/Text.h"
#include "http/PartProtocol.h"
#include "relay/Attempts.h"
#include "relay/Relay.h"
#include "route/MacMeter.h"
#include "route/Transfers.h"

namespace vantry {
namespace {

inline constexpr Seconds kAskLimit{30};
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

struct PartRequest {
    std::string requestLine;
    std::vector<std::string> kept;

    PartRequest() = default;
    explicit PartRequest(std::string_view head) {
        auto lines = headLines(head);
        if (lines.empty()) return;
        requestLine = lines.front();
        // The progress header is asked of the relay, not the phone.
        static const std::string progress = asciiLower(kProgressHeader) + ":";
        static const std::string_view dropped[] = {
            "content-length:", "transfer-encoding:", "expect:", "connection:", "host:", progress};
        for (size_t i = 1; i < lines.size(); ++i) {
            std::string l = asciiLower(lines[i]);
            bool drop = false;
            for (std::string_view d : dropped) drop = drop || l.starts_with(d);
            if (!drop) kept.emplace_back(lines[i]);
        }
    }

    std::string build(std::initializer_list<std::string> extra) const {
        std::string out = requestLine + "\r\nHost: vantry\r\n";
        for (const auto& l : kept) out += l + "\r\n";
        for (const auto& l : extra) out += l + "\r\n";
        out += "Connection: close\r\n\r\n";
        return out;
    }
};

// A chunk's size line for data of n bytes.
std::string chunkSize(size_t n) {
    char line[24];
    int len = std::snprintf(line, sizeof line, "%zx\r\n", n);
    return std::string(line, static_cast<size_t>(len));
}

// How much to take from the spool at offset for a part ending at end.
size_t runUpTo(int64_t offset, int64_t end) {
    return static_cast<size_t>(std::min<int64_t>(end - offset, kBodyRead));
}

// Cancels the connection on the way out unless disarmed, so that a Sender destroyed after a
// failure never waits out a send deadline.
struct CancelUnlessDone {
    Conn& conn;
    bool done = false;
    ~CancelUnlessDone() {
        if (!done) conn.cancel();
    }
};

}  // namespace

// One upload's place in the part protocol, kept across attempts.
struct Relay::Part {
    std::string id = randomHex16();
    PartRequest request;
    int64_t have = 0;     // bytes the phone holds, as far as we know
    int64_t total = -1;   // the body's announced length; -1 for a chunked body
    bool asking = false;  // ask before sending more
    int outOfStep = 0;
    bool begun = false;  // a data request went out: the phone may hold a part file
};

void Relay::uploadResumable(Request& rq) {
    Part part;
    part.request = PartRequest(rq.head);
    if (Framing f = Framing::of(rq.head, true, ""); f.kind == Framing::Kind::length)
        part.total = f.length;
    if (asciiLower(header(rq.head, "Expect").value_or("")).find("100-continue") !=
        std::string::npos)
        rq.toClient(kContinue);

    Attempts tries(*route_, timing_);
    // Gives up: 503 to the client, then the phone's part file is emptied.
    auto abandon = [&](bool answer) {
        if (answer)
            giveUp(rq, false);
        else
            Transfers::shared().closed(rq.id);
        if (part.begun) discardPart(part, tries.retrying() && route_->avoidCableOnRetry());
    };
    for (;;) {
        auto path = tries.open();
        if (!path) {
            log("relay: PUT gave up at byte " + std::to_string(part.have) +
                ", neither cable nor Wi-Fi answers");
            abandon(true);
            return;
        }
        Outcome out;
        try {
            out = part.asking ? askPart(rq, part, *path) : sendPart(rq, part, *path);
        } catch (const Fail& e) {
            out = Outcome::broke(e.description());
        }
        path->conn->cancel();
        switch (out.step) {
            case Step::done:
                return;
            case Step::again:
                continue;
            case Step::outOfStep:
                log("relay: PUT kept being out of step");
                abandon(true);
                return;
            case Step::lost:
                log("relay: PUT can't carry on, the phone holds less than it confirmed");
                abandon(true);
                return;
            case Step::bodyFailed:
            case Step::clientGone:
                abandon(false);
                return;
            case Step::backToCable:
                log("relay: PUT going back to the cable");
                tries.backToCable();
                part.asking = true;
                continue;
            case Step::broke:
                break;
        }
        // A warm connection the phone let go just before: once, a fresh one with nothing
        // counted. The next attempt asks what the phone holds, so no byte lands twice.
        if (tries.again(*path, true)) {
            part.asking = true;
            continue;
        }
        const bool hopeless = out.quiet && !rq.plain;  // as in forward()
        if (!hopeless) tries.broke(*path);
        if (tries.spent() || (path->wifi && !tries.knowsWifi()) || hopeless) {
            log("relay: PUT cut off near byte " + std::to_string(part.have) + ": " + out.error);
            abandon(true);
            return;
        }
        if (out.quiet) tries.pause();
        part.asking = true;
    }
}

// Asks how much the phone holds. `again`: it told, send the rest next.
Relay::Outcome Relay::askPart(Request& rq, Part& part, const Route::Opened& path) {
    path.conn->put(part.request.build({"Content-Length: 0", parts::askLine(part.id)}), kSendLimit);
    Reader reader(path.conn);
    auto head = reader.head(kAskLimit);
    if (!head) return Outcome::broke("no answer", true);
    auto held = parts::held(*head);
    // Bytes the phone confirmed are forgotten here; it cannot be sent them again.
    if (statusCode(*head) == 409 && held && *held < rq.spool->forgotten()) return {Step::lost};
    if (statusCode(*head) == 409 && held && *held <= rq.spool->count()) {
        log(std::string("relay: PUT carries on ") + (path.wifi ? "over Wi-Fi" : "on the cable") +
            " from byte " + std::to_string(*held));
        part.have = *held;
        part.asking = false;
        rq.spool->forget(part.have);
        return {Step::again};
    }
    Transfers::shared().answered(rq.id, *head);
    rq.toClient(*head);
    return {Step::done};
}

// Sends the next part from what the phone holds: the rest of the body, marked last, once it
// is known to fit in one part; else up to a part's size (less when a chunked body ends
// within it), which the phone confirms with 202 before the next. The last part's answer is
// passed on.
Relay::Outcome Relay::sendPart(Request& rq, Part& part, const Route::Opened& path) {
    auto& conn = path.conn;
    const int64_t size = timing_.partBytes;
    const bool last = part.total >= 0
                          ? part.total - part.have <= size
                          : rq.spool->finished() && rq.spool->count() - part.have <= size;
    const int64_t end = last ? std::numeric_limits<int64_t>::max() : part.have + size;
    conn->put(part.request.build(
                  {"Transfer-Encoding: chunked", parts::dataLine(part.id, part.have, last)}),
              kSendLimit);
    part.begun = true;
    int64_t offset = part.have;
    if (conn->isTls()) {
        if (auto stop = sendPartBuffered(rq, path, offset, end)) return *stop;
    } else {
        // A plain socket takes spilled bytes straight from the spill file; the meter counts
        // each chunk as the Sender would.
        CancelUnlessDone guard{*conn};
        for (;;) {
            auto piece = offset < end ? rq.spool->piece(offset, runUpTo(offset, end))
                                      : std::optional(Spool::Piece{});
            if (!piece) return {Step::bodyFailed};
            if (piece->size == 0) {
                MacMeter::addToPhone(kLastChunk.size());
                conn->put(kLastChunk, kSendLimit);
                break;
            }
            offset += static_cast<int64_t>(piece->size);
            std::string line = chunkSize(piece->size);
            MacMeter::addToPhone(line.size() + piece->size + 2);
            putPiece(*conn, *piece, line, "\r\n");
            rq.moved();
            if (path.wifi && route_->cableIsBack()) return {Step::backToCable};
        }
        guard.done = true;
    }
    Reader reader(conn);
    auto head = reader.head(kPhoneAnswerLimit);
    if (!head) return Outcome::broke("no answer", true);
    const int code = statusCode(*head);
    auto held = parts::held(*head);
    if (!last && code == 202 && held == offset) {
        part.have = offset;
        rq.spool->forget(offset);
        rq.moved();
        return {Step::again};
    }
    // 409, or a part confirmed short or long: ask what the phone holds.
    if (code == 409 || (!last && code == 202)) {
        if (part.outOfStep >= kOutOfStepRetries) return {Step::outOfStep};
        ++part.outOfStep;
        part.asking = true;
        return {Step::again};
    }
    Transfers::shared().answered(rq.id, *head);
    rq.toClient(*head);
    return {Step::done};
}

// The part's bytes from offset up to end (or the body's end) as chunks through a Sender,
// which encrypts the next block while the last is on the wire; offset follows what was sent.
// A stop other than the part's end, or nullopt once the last chunk is written.
std::optional<Relay::Outcome> Relay::sendPartBuffered(Request& rq, const Route::Opened& path,
                                                      int64_t& offset, int64_t end) {
    auto& conn = path.conn;
    Sender sender(conn, MacMeter::addToPhone);
    CancelUnlessDone guard{*conn};
    for (;;) {
        auto piece = offset < end ? rq.spool->read(offset, runUpTo(offset, end))
                                  : std::optional(std::string());
        if (!piece) return Outcome{Step::bodyFailed};
        if (piece->empty()) {
            sender.send(kLastChunk);
            sender.flush();
            break;
        }
        offset += static_cast<int64_t>(piece->size());
        sender.send({chunkSize(piece->size()), *piece, "\r\n"});
        rq.moved();
        if (path.wifi && route_->cableIsBack()) return Outcome{Step::backToCable};
    }
    guard.done = true;
    return std::nullopt;
}

// Empties the part the phone holds for an upload given up on: a zero-offset empty part makes
// the phone drop what it held, so no abandoned bytes stay on it. One try, as far as it goes.
void Relay::discardPart(const Part& part, bool avoidCable) {
    try {
        auto path = route_->open(avoidCable);
        path.conn->put(
            part.request.build({"Content-Length: 0", parts::dataLine(part.id, 0, false)}),
            kSendLimit);
        Reader reader(path.conn);
        reader.head(kAskLimit);
        path.conn->cancel();
    } catch (const Fail&) {
    }
}

}  // namespace vantry
