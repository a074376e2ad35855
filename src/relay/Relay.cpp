#include "relay/Relay.h"

#include <charconv>

#include "base/Log.h"
#include "base/Text.h"
#include "platform/SameUser.h"
#include "relay/MacMeter.h"
#include "relay/Transfers.h"

namespace vantry {
namespace {

inline constexpr Seconds kClientOpenLimit{5};
inline constexpr size_t kMethodScan = 2048;

std::string methodOf(std::string_view head) {
    std::string_view scan = head.substr(0, kMethodScan);
    if (!validUtf8(scan)) return {};
    auto pieces = splitDropEmpty(scan, ' ');
    return pieces.empty() ? std::string() : pieces.front();
}

// "bytes a-b/total" → (a, b); nullopt for anything else.
std::optional<std::pair<int64_t, int64_t>> contentRange(std::string_view value) {
    auto pieces = splitDropEmpty(value, ' ');
    if (pieces.empty()) return std::nullopt;
    std::string_view last = pieces.back();
    last = last.substr(0, last.find('/'));
    size_t dash = last.find('-');
    if (dash == std::string_view::npos || last.find('-', dash + 1) != std::string_view::npos)
        return std::nullopt;
    auto a = decimalValue(last.substr(0, dash));
    auto b = decimalValue(last.substr(dash + 1));
    if (!a || !b) return std::nullopt;
    return std::pair{*a, *b};
}

// The client's head for carrying on a download: its lines without empty lines and without
// range headers, plus a Range from the next byte still owed.
std::string rangeHead(std::string_view head, int64_t from, int64_t to) {
    std::string out;
    for (std::string_view line : headLines(head)) {
        std::string lower = asciiLower(line.substr(0, 9));
        if (lower.starts_with("range:") || lower.starts_with("if-range:")) continue;
        out.append(line).append("\r\n");
    }
    out += "Range: bytes=" + std::to_string(from) + "-" + std::to_string(to) + "\r\n\r\n";
    return out;
}

// Reads the client's request body into the spool, on its own thread.
void pumpBody(std::shared_ptr<Conn> client, Transfers::Id id, Framing framing, bool dechunk,
              std::string piece, std::shared_ptr<Spool> spool) {
    int64_t left = framing.length;
    ChunkEnd chunks;
    for (;;) {
        if (piece.empty()) {
            std::optional<std::string> got;
            try {
                got = client->get(kBodyRead, 1, kClientHeadLimit);
            } catch (const Fail&) {
            }
            if (!got || got->empty()) {
                spool->fail();
                return;
            }
            piece = std::move(*got);
        }
        Transfers::shared().sent(id, piece);
        if (framing.kind == Framing::Kind::length) {
            // Bytes past the announced length are not part of this body.
            auto take =
                static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(piece.size())));
            spool->add(std::string_view(piece).substr(0, take));
            left -= static_cast<int64_t>(take);
            if (left <= 0) {
                spool->finish();
                return;
            }
        } else {
            std::string data = chunks.feed(piece, dechunk);
            spool->add(dechunk ? data : piece);
            if (chunks.done) {
                spool->finish();
                return;
            }
        }
        piece.clear();
    }
}

}  // namespace

std::shared_ptr<Relay> Relay::start(std::shared_ptr<Route> route, uint16_t port) {
    std::shared_ptr<Relay> relay(new Relay(std::move(route), port));
    relay->acceptThread_ = std::thread([raw = relay.get()] { raw->acceptLoop(); });
    return relay;
}

Relay::Relay(std::shared_ptr<Route> route, uint16_t port)
    : route_(std::move(route)), listener_("127.0.0.1", port) {}

Relay::~Relay() {
    listener_.cancel();
    if (acceptThread_.joinable()) {
        // The last owner may be a request thread finishing after stop().
        if (acceptThread_.get_id() == std::this_thread::get_id())
            acceptThread_.detach();
        else
            acceptThread_.join();
    }
}

void Relay::stop() {
    listener_.cancel();
}

int64_t Relay::active() const {
    std::lock_guard lock(activeLock_);
    return active_;
}

void Relay::acceptLoop() {
    for (;;) {
        int fd = listener_.accept().release();
        if (fd < 0) return;
        auto conn = Conn::accepted(fd);
        auto peer = conn->peerEndpoint();
        auto local = conn->localEndpoint();
        if (!peer || !local || !connectionIsOurs(*peer, *local)) {
            log("relay: refused a connection from another user's program");
            conn->cancel();
            continue;
        }
        std::weak_ptr<Relay> weak = weak_from_this();
        std::thread([weak, conn] {
            if (auto self = weak.lock())
                self->serve(conn);
            else
                conn->cancel();
        }).detach();
    }
}

void Relay::refuse(Conn& client, bool alreadyAnswered) {
    if (alreadyAnswered) return;
    try {
        client.put(kUnavailable, kSendLimit);
    } catch (const Fail&) {
    }
}

void Relay::serve(std::shared_ptr<Conn> client) {
    {
        std::lock_guard lock(activeLock_);
        ++active_;
    }
    struct End {
        Relay* relay;
        Conn* client;
        ~End() {
            client->cancel();
            std::lock_guard lock(relay->activeLock_);
            --relay->active_;
        }
    } end{this, client.get()};

    Reader reader(client);
    std::optional<std::string> head;
    try {
        client->open(kClientOpenLimit);
        head = reader.head(kClientHeadLimit);
    } catch (const Fail&) {
        return;
    }
    if (!head) return;

    Request rq{client, client.get(), *head, methodOf(*head), std::make_shared<Spool>()};
    Transfers::shared().sent(rq.id, rq.head);
    Framing framing = Framing::of(rq.head, true, "");
    bool resumable = rq.method == "PUT" && route_->parts() &&
                     ((framing.kind == Framing::Kind::length && framing.length >= kResumableFrom) ||
                      framing.kind == Framing::Kind::chunked);
    if (framing.kind == Framing::Kind::length || framing.kind == Framing::Kind::chunked) {
        std::thread(pumpBody, client, rq.id, framing, resumable, reader.takeBuffered(), rq.spool)
            .detach();
    } else {
        rq.spool->finish();
    }
    try {
        if (resumable)
            uploadResumable(rq);
        else
            forward(rq);
    } catch (const ClientGone&) {
    } catch (const BodyFailed&) {
        Transfers::shared().closed(rq.id);
    }
    rq.spool->close();
}

void Relay::forward(Request& rq) {
    bool retrying = false;
    Budget budget;
    bool headSent = false;
    bool interimSent = false;
    Framing answer;
    int64_t bodyLeft = 0;
    int64_t rangeStart = 0;
    int64_t rangeEnd = -1;
    int64_t delivered = 0;
    const bool isGet = rq.method == "GET";
    auto toClient = [&](std::string_view bytes) {
        try {
            rq.client->put(bytes, kSendLimit);
        } catch (const Fail&) {
            throw ClientGone{};
        }
    };

    for (;;) {
        bool avoidCable = retrying && route_->avoidCableOnRetry();
        Route::Opened phone;
        try {
            phone = route_->open(avoidCable);
        } catch (const Fail&) {
            budget.start();
            if (budget.spent()) {
                log("relay: " + rq.method + " gave up, neither cable nor Wi-Fi answers");
                Transfers::shared().closed(rq.id);
                refuse(*rq.client, headSent);
                return;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        if (retrying && phone.wifi) log("relay: " + rq.method + " carried on over Wi-Fi");
        auto& conn = phone.conn;

        try {
            if (headSent) {
                conn->put(rangeHead(rq.head, rangeStart + delivered, rangeEnd), kSendLimit);
            } else {
                conn->put(rq.head, kSendLimit);
                for (int64_t offset = 0;;) {
                    auto piece = rq.spool->read(offset, kBodyRead);
                    if (!piece) {
                        conn->cancel();
                        throw BodyFailed{};
                    }
                    if (piece->empty()) break;
                    conn->put(*piece, kSendLimit);
                    offset += static_cast<int64_t>(piece->size());
                    if (phone.wifi && route_->cableIsBack()) throw BackToCable{};
                }
            }

            Reader reader(conn);
            std::string head;
            for (;;) {
                auto got = reader.head(kPhoneAnswerLimit);
                if (!got) throw Fail("no answer");
                int code = statusCode(*got);
                if (code >= 100 && code <= 199) {
                    if (!interimSent && !headSent) {
                        toClient(*got);
                        interimSent = true;
                    }
                    continue;
                }
                head = std::move(*got);
                break;
            }

            int code = statusCode(head);
            if (headSent) {
                if (code != 206) {
                    log("relay: " + rq.method + " couldn't carry on (" + std::to_string(code) +
                        ")");
                    Transfers::shared().closed(rq.id);
                    conn->cancel();
                    return;
                }
                log("relay: download carried on from byte " +
                    std::to_string(rangeStart + delivered));
            } else {
                Transfers::shared().answered(rq.id, head);
                toClient(head);
                headSent = true;
                answer = Framing::of(head, false, rq.method);
                if (answer.kind == Framing::Kind::none) {
                    conn->cancel();
                    return;
                }
                if (answer.kind == Framing::Kind::length) {
                    bodyLeft = answer.length;
                    if (isGet && code == 200) {
                        rangeStart = 0;
                        rangeEnd = answer.length - 1;
                    } else if (isGet && code == 206) {
                        if (auto range = contentRange(header(head, "Content-Range").value_or(""))) {
                            rangeStart = range->first;
                            rangeEnd = range->second;
                        }
                    }
                }
            }

            ChunkEnd chunks;
            const std::string buffered = reader.takeBuffered();
            std::string_view piece = buffered;
            for (;;) {
                if (piece.empty()) {
                    // Passed on from the read buffer itself: the answer body is the relay's
                    // hot path.
                    auto got = conn->getInPlace(kBodyRead, 1, kPhoneAnswerLimit);
                    if (!got) {
                        if (answer.kind == Framing::Kind::untilClose) {
                            conn->cancel();
                            return;
                        }
                        throw Fail("answer cut off");
                    }
                    piece = *got;
                    if (piece.empty()) continue;
                }
                if (answer.kind == Framing::Kind::length &&
                    static_cast<int64_t>(piece.size()) > bodyLeft)
                    piece = piece.substr(0, static_cast<size_t>(std::max<int64_t>(bodyLeft, 0)));
                int64_t leftBefore = bodyLeft;
                Transfers::shared().answered(rq.id, piece);
                toClient(piece);
                MacMeter::addToMac(piece.size());
                delivered += static_cast<int64_t>(piece.size());
                if (answer.kind == Framing::Kind::length)
                    bodyLeft -= static_cast<int64_t>(piece.size());
                if (phone.wifi && isGet && rangeEnd >= 0 && leftBefore > kBackToCableAbove &&
                    route_->cableIsBack())
                    throw BackToCable{};
                if (answer.kind == Framing::Kind::length && bodyLeft <= 0) break;
                if (answer.kind == Framing::Kind::chunked) {
                    chunks.feed(piece, false);
                    if (chunks.done) break;
                }
                piece = {};
            }
            conn->cancel();
            return;
        } catch (const BackToCable&) {
            log("relay: " + rq.method + " back on the cable");
            retrying = false;
            budget.reset();
            conn->cancel();
        } catch (const Fail& e) {
            conn->cancel();
            if (!phone.wifi) {
                route_->cableFailed();
                retrying = true;
            }
            budget.start();
            bool sent = headSent;
            bool resumable = isGet && rangeEnd >= 0 && answer.kind != Framing::Kind::chunked;
            if (!(sent && !resumable) && !budget.spent() && route_->fp()) continue;
            log("relay: " + rq.method + " " + (sent ? "answer" : "request") +
                " cut off: " + e.description());
            Transfers::shared().closed(rq.id);
            refuse(*rq.client, sent);
            return;
        }
    }
}

}  // namespace vantry
