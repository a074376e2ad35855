#include "relay/Relay.h"

#include "base/Log.h"
#include "base/Text.h"
#include "http/WebDav.h"
#include "platform/SameUser.h"
#include "relay/Attempts.h"
#include "route/MacMeter.h"

namespace vantry {
namespace {

inline constexpr Seconds kClientOpenLimit{5};
inline constexpr size_t kMethodScan = 2048;
inline constexpr size_t kMethodMax = 24;
// Spooled pieces shorter than this go out joined with their chunk framing in one send.
inline constexpr size_t kJoinBelow = 16 * 1024;

bool plainToken(std::string_view word) {
    if (word.empty() || word.size() > kMethodMax) return false;
    for (char c : word)
        if (!((c >= 'A' && c <= 'Z') || c == '-' || c == '_')) return false;
    return true;
}

// The client's head for carrying on a download: its lines without empty lines and without
// range headers, plus a Range from the next byte still owed, only while the file is the one
// whose first bytes the client has (If-Range with what identified it, when anything did).
std::string rangeHead(std::string_view head, int64_t from, int64_t to,
                      const std::string& validator) {
    std::string out;
    for (std::string_view line : headLines(head)) {
        std::string lower = asciiLower(line.substr(0, 9));
        if (lower.starts_with("range:") || lower.starts_with("if-range:")) continue;
        out.append(line).append("\r\n");
    }
    out += "Range: bytes=" + std::to_string(from) + "-" + std::to_string(to) + "\r\n";
    if (!validator.empty()) out += "If-Range: " + validator + "\r\n";
    return out + "\r\n";
}

// What identifies the file an answer carries for If-Range: a strong ETag, else its date.
std::string validatorOf(std::string_view head) {
    if (auto tag = header(head, "ETag"); tag && tag->starts_with('"')) return *tag;
    return header(head, "Last-Modified").value_or("");
}

// Reads the client's request body into the spool, on its own thread. Pieces are taken from
// the connection's read buffer: the spool keeps its own copy.
void pumpBody(const std::shared_ptr<Conn>& client, Transfers::Id id, Framing framing, bool dechunk,
              const std::string& first, const std::shared_ptr<Spool>& spool) {
    int64_t left = framing.length;
    ChunkEnd chunks;
    std::string_view piece = first;
    for (;;) {
        if (piece.empty()) {
            std::optional<std::string_view> got;
            try {
                got = client->getInPlace(kBodyRead, 1, kClientHeadLimit);
            } catch (const Fail&) {
            }
            if (!got || got->empty()) {
                spool->fail();
                return;
            }
            piece = *got;
        }
        Transfers::shared().requestBody(id, piece.size());
        if (framing.kind == Framing::Kind::length) {
            // Bytes past the announced length are not part of this body.
            auto take =
                static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(piece.size())));
            spool->add(piece.substr(0, take));
            left -= static_cast<int64_t>(take);
            if (left <= 0) {
                spool->finish();
                return;
            }
        } else {
            std::string data = chunks.feed(piece, dechunk);
            spool->add(dechunk ? std::string_view(data) : piece);
            if (chunks.done) {
                spool->finish();
                return;
            }
        }
        piece = {};
    }
}

void answerUnavailable(Conn& client) {
    try {
        client.put(kUnavailable, kSendLimit);
    } catch (const Fail&) {
    }
}

}  // namespace

std::string loggableMethod(std::string_view head) {
    std::string_view line = head.substr(0, std::min(head.find(' '), head.find("\r\n")));
    return plainToken(line) ? std::string(line) : std::string("?");
}

void putPiece(Conn& conn, const Spool::Piece& piece, std::string_view before,
              std::string_view after) {
    const bool framed = !before.empty() || !after.empty();
    if (framed && piece.file < 0 && piece.size <= kJoinBelow) {
        // A short piece costs less to copy once than to send in three.
        std::string chunk;
        chunk.reserve(before.size() + piece.size + after.size());
        chunk.append(before).append(piece.bytes).append(after);
        conn.put(chunk, kSendLimit);
        return;
    }
    if (!before.empty()) conn.put(before, kSendLimit);
    if (piece.file < 0)
        conn.put(piece.bytes, kSendLimit);
    else
        conn.putFile(piece.file, piece.offset, piece.size, kSendLimit);
    if (!after.empty()) conn.put(after, kSendLimit);
}

// Only what reads may go twice. A PUT whose whole body went out may still land after its
// answer was lost, later than a rename or delete that followed the second one: the file would
// come back (the mount's soak saw it).
bool repeatable(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PROPFIND";
}

bool plainRequest(std::string_view head) {
    std::string_view scan = head.substr(0, kMethodScan);
    std::string_view line = scan.substr(0, scan.find("\r\n"));
    if (!validUtf8(line)) return false;
    auto words = splitDropEmpty(line, ' ');
    return words.size() == 3 && plainToken(words[0]) && words[2].starts_with("HTTP/");
}

// What the client has of the answer so far, kept across attempts.
struct Relay::Answer {
    bool headSent = false;  // the client has the final answer head
    bool interimSent = false;
    Framing framing;
    int64_t bodyLeft = 0;  // of a length answer
    int64_t rangeStart = 0;
    int64_t rangeEnd = -1;  // -1: unknown, the answer cannot be carried on
    int64_t delivered = 0;  // body bytes passed to the client
    int64_t total = -1;     // the file's size as the answer gave it; -1 unknown
    std::string validator;  // for If-Range when carrying on

    bool canCarryOn(const Request& rq) const {
        return rq.method == "GET" && rangeEnd >= 0 && framing.kind != Framing::Kind::chunked;
    }
};

std::shared_ptr<Relay> Relay::start(std::shared_ptr<Route> route, uint16_t port, RelayTiming timing,
                                    size_t cap) {
    auto relay = std::make_shared<Relay>(Key{}, std::move(route), timing);
    Service::Options options;
    options.cap = cap;
    options.openLimit = kClientOpenLimit;
    options.admit = [](Conn& conn) {
        auto peer = conn.peerEndpoint();
        auto local = conn.localEndpoint();
        if (peer && local && connectionIsOurs(*peer, *local)) return true;
        log("relay: refused a connection from another user's program");
        return false;
    };
    options.refuse = [](Conn& conn, Workers::Start why) {
        log(why == Workers::Start::full ? "relay: too many connections, answered 503"
                                        : "relay: no thread for a connection, answered 503");
        answerUnavailable(conn);
    };
    std::weak_ptr<Relay> weak = relay;
    relay->service_ = std::make_unique<Service>(
        std::make_unique<Listener>("127.0.0.1", port),
        [weak](std::shared_ptr<Conn> client) {
            if (auto self = weak.lock()) self->serve(client);
        },
        std::move(options));
    return relay;
}

Relay::Relay(Key, std::shared_ptr<Route> route, RelayTiming timing)
    : route_(std::move(route)), timing_(timing) {}

bool Relay::waitIdle(Seconds timeout) const {
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    // A client's worker ends after its pump has been started, so the pumps are looked at last.
    if (!service_->waitIdle(timeout)) return false;
    return pumps_.waitIdle(std::max(Seconds(until - Clock::now()), Seconds(0)));
}

void Relay::giveUp(Request& rq, bool answered) {
    Transfers::shared().closed(rq.id);
    if (!answered) answerUnavailable(*rq.client);
}

void Relay::serve(const std::shared_ptr<Conn>& client) {
    Reader reader(client);
    std::optional<std::string> head;
    try {
        head = reader.head(kClientHeadLimit);
    } catch (const Fail&) {
        return;
    }
    if (!head) return;

    Framing framing = Framing::of(*head, true, "");
    const std::string method = loggableMethod(*head);
    bool resumable = method == "PUT" && route_->state().parts &&
                     ((framing.kind == Framing::Kind::length && framing.length >= kResumableFrom) ||
                      framing.kind == Framing::Kind::chunked);
    // Parts the phone confirmed are never sent again, so a resumable upload's spool keeps only
    // the part on its way and the next; any other request may go again from its start.
    Request rq{client,
               client.get(),
               *head,
               method,
               plainRequest(*head),
               std::make_shared<Spool>(std::string(), resumable ? 2 * timing_.partBytes : 0)};
    rq.wantsProgress = header(rq.head, kProgressHeader) == kProgressAsked &&
                       asciiLower(rq.head.substr(0, rq.head.find("\r\n"))).ends_with(" http/1.1");
    rq.progressEvery = timing_.progressEvery;
    Transfers::shared().request(rq.id, rq.head);
    if (framing.kind == Framing::Kind::length || framing.kind == Framing::Kind::chunked) {
        auto started = pumps_.start([client, id = rq.id, framing, resumable,
                                     piece = reader.takeBuffered(), spool = rq.spool]() mutable {
            pumpBody(client, id, framing, resumable, piece, spool);
        });
        if (started != Workers::Start::started) {
            log("relay: no thread for a request body, answered 503");
            giveUp(rq, false);
            return;
        }
    } else {
        rq.spool->finish();
    }
    {
        // Counted from the head read to the answer's end: what the controller waits for
        // before it gives up on a silent phone.
        requests_.fetch_add(1);
        struct Done {
            std::atomic<int64_t>& count;
            ~Done() { count.fetch_sub(1); }
        } done{requests_};
        if (resumable)
            uploadResumable(rq);
        else
            forward(rq);
    }
    rq.spool->close();
}

void Relay::forward(Request& rq) {
    Attempts tries(*route_, timing_);
    Answer answer;
    for (;;) {
        auto path = tries.open();
        if (!path) {
            log("relay: " + rq.method + " gave up, neither cable nor Wi-Fi answers");
            giveUp(rq, answer.headSent);
            return;
        }
        if (tries.retrying() && path->wifi) log("relay: " + rq.method + " carried on over Wi-Fi");
        Outcome out = forwardOnce(rq, answer, *path);
        path->conn->cancel();
        // A warm connection the phone had closed just before the request went: no failure.
        if (out.step == Step::broke && out.unheard && !answer.headSent && !answer.interimSent &&
            tries.again(*path, repeatable(rq.method))) {
            log("relay: " + rq.method + " sent again on a fresh connection (" + out.error + ")");
            continue;
        }
        switch (out.step) {
            case Step::broke:
                break;
            case Step::backToCable:
                log("relay: " + rq.method + " back on the cable");
                tries.backToCable();
                continue;
            case Step::bodyFailed:
                Transfers::shared().closed(rq.id);
                return;
            default:  // done, clientGone
                return;
        }
        // A phone that closes a request it cannot read without a word has answered, and would
        // again; the path is fine.
        const bool hopeless = out.quiet && !rq.plain;
        if (!hopeless) tries.broke(*path);
        const bool sent = answer.headSent;
        if ((!sent || answer.canCarryOn(rq)) && !tries.spent() && tries.knowsWifi() && !hopeless) {
            if (out.quiet && !out.progress) tries.pause();
            continue;
        }
        log("relay: " + rq.method + " " + (sent ? "answer" : "request") + " cut off: " + out.error);
        giveUp(rq, sent);
        return;
    }
}

Relay::Outcome Relay::forwardOnce(Request& rq, Answer& answer, const Route::Opened& path) {
    Reader reader(path.conn);
    bool heard = false;
    try {
        Outcome sent = sendRequest(rq, answer, path);
        if (sent.step != Step::again) return sent;
        Outcome head = takeAnswerHead(rq, answer, reader, heard);
        if (head.step != Step::again) return head;
        return streamBody(rq, answer, path, reader);
    } catch (const Fail& e) {
        return Outcome::broke(e.description(), false, !heard && reader.buf().empty());
    }
}

// The request, or for a download being carried on its Range form. `again`: sent.
Relay::Outcome Relay::sendRequest(Request& rq, const Answer& answer, const Route::Opened& path) {
    auto& conn = *path.conn;
    if (answer.headSent) {
        conn.put(rangeHead(rq.head, answer.rangeStart + answer.delivered, answer.rangeEnd,
                           answer.validator),
                 kSendLimit);
        return {Step::again};
    }
    conn.put(rq.head, kSendLimit);
    for (int64_t offset = 0;;) {
        auto piece = rq.spool->piece(offset, kBodyRead);
        if (!piece) return {Step::bodyFailed};
        if (piece->size == 0) return {Step::again};
        putPiece(conn, *piece);
        offset += static_cast<int64_t>(piece->size);
        rq.moved();
        if (path.wifi && route_->cableIsBack()) return {Step::backToCable};
    }
}

// Reads past interim answers to the final head and passes it on (or, carrying a download
// on, checks it). `again`: the body follows.
Relay::Outcome Relay::takeAnswerHead(Request& rq, Answer& answer, Reader& reader, bool& heard) {
    std::string head;
    for (;;) {
        auto got = reader.head(kPhoneAnswerLimit);
        if (!got) return Outcome::broke("no answer", true, !heard && reader.buf().empty());
        heard = true;
        int code = statusCode(*got);
        if (code < 100 || code > 199) {
            head = std::move(*got);
            break;
        }
        if (!answer.interimSent && !answer.headSent) {
            if (!rq.toClient(*got)) return {Step::clientGone};
            answer.interimSent = true;
        }
    }
    int code = statusCode(head);
    if (answer.headSent) {
        // Only the bytes asked for, of the same file, framed by their length, may follow what
        // the client already has: they are passed on as the first answer's framing says.
        auto range = contentRange(header(head, "Content-Range").value_or(""));
        const int64_t from = answer.rangeStart + answer.delivered;
        const Framing framing = Framing::of(head, false, rq.method);
        const bool same = code == 206 && range && range->first == from &&
                          range->last == answer.rangeEnd && range->total == answer.total &&
                          framing == Framing::ofLength(answer.rangeEnd - from + 1);
        if (!same) {
            log("relay: " + rq.method + " couldn't carry on (" + std::to_string(code) +
                (code == 206 ? ", other bytes" : "") + ")");
            Transfers::shared().closed(rq.id);
            return {Step::done};
        }
        log("relay: download carried on from byte " +
            std::to_string(answer.rangeStart + answer.delivered));
        return {Step::again};
    }
    Transfers::shared().answered(rq.id, head);
    if (!rq.toClient(head)) return {Step::clientGone};
    answer.headSent = true;
    answer.framing = Framing::of(head, false, rq.method);
    if (answer.framing.kind == Framing::Kind::none) return {Step::done};
    if (answer.framing.kind == Framing::Kind::length) {
        answer.bodyLeft = answer.framing.length;
        if (rq.method == "GET" && code == 200) {
            answer.rangeStart = 0;
            answer.rangeEnd = answer.framing.length - 1;
            answer.total = answer.framing.length;
        } else if (rq.method == "GET" && code == 206) {
            auto range = contentRange(header(head, "Content-Range").value_or(""));
            if (range && range->first >= 0 &&
                range->last - range->first + 1 == answer.framing.length) {
                answer.rangeStart = range->first;
                answer.rangeEnd = range->last;
                answer.total = range->total;
            }
        }
        answer.validator = validatorOf(head);
    }
    return {Step::again};
}

Relay::Outcome Relay::streamBody(Request& rq, Answer& answer, const Route::Opened& path,
                                 Reader& reader) {
    const auto kind = answer.framing.kind;
    ChunkEnd chunks;
    const std::string buffered = reader.takeBuffered();
    std::string_view piece = buffered;
    bool progress = false;
    // After n more body bytes reached the client: the meter, what is owed, and whether to stop.
    auto passed = [&](size_t n, int64_t leftBefore) -> std::optional<Outcome> {
        MacMeter::addToMac(n);
        progress = true;
        answer.delivered += static_cast<int64_t>(n);
        if (kind == Framing::Kind::length) answer.bodyLeft -= static_cast<int64_t>(n);
        if (rq.method == "GET" && answer.rangeEnd >= 0 && leftBefore > kBackToCableAbove &&
            path.wifi && route_->cableIsBack())
            return Outcome{Step::backToCable};
        if (kind == Framing::Kind::length && answer.bodyLeft <= 0) return Outcome{Step::done};
        return std::nullopt;
    };
    auto cutOff = [&] {
        Outcome cut = Outcome::broke("answer cut off", true);
        cut.progress = progress;
        return cut;
    };

    for (;;) {
        if (piece.empty()) {
            // Passed on from the read buffer itself: the answer body is the relay's hot path.
            auto got = path.conn->getInPlace(kBodyRead, 1, kPhoneAnswerLimit);
            if (!got) {
                if (kind == Framing::Kind::untilClose) return {Step::done};
                return cutOff();
            }
            piece = *got;
            if (piece.empty()) continue;
        }
        if (kind == Framing::Kind::length && static_cast<int64_t>(piece.size()) > answer.bodyLeft)
            piece = piece.substr(0, static_cast<size_t>(std::max<int64_t>(answer.bodyLeft, 0)));
        const int64_t leftBefore = answer.bodyLeft;
        Transfers::shared().answeredBody(rq.id, piece.size());
        if (!rq.toClient(piece)) return {Step::clientGone};
        if (auto end = passed(piece.size(), leftBefore)) return *end;
        if (kind == Framing::Kind::chunked) {
            chunks.feed(piece, false);
            if (chunks.done) return {Step::done};
        }
        piece = {};
    }
}

}  // namespace vantry
