// The relay's client side of resumable uploads: the body goes out in one chunked part naming
// a fresh identifier; after an interruption the relay asks how much the phone holds and
// sends only the rest, possibly over the other path.

#include <cstdio>

#include "base/Log.h"
#include "base/Text.h"
#include "relay/MacMeter.h"
#include "relay/Relay.h"
#include "relay/Transfers.h"

namespace vantry {
namespace {

inline constexpr Seconds kAskLimit{30};
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

struct PartRequest {
    std::string requestLine;
    std::vector<std::string> kept;

    explicit PartRequest(std::string_view head) {
        auto lines = headLines(head);
        if (lines.empty()) return;
        requestLine = lines.front();
        static const char* dropped[] = {
            "content-length:", "transfer-encoding:", "expect:", "connection:", "host:"};
        for (size_t i = 1; i < lines.size(); ++i) {
            std::string l = asciiLower(lines[i]);
            bool drop = false;
            for (const char* d : dropped) drop = drop || l.rfind(d, 0) == 0;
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

}  // namespace

void Relay::uploadResumable(Request& rq) {
    auto& ledger = Transfers::shared();
    const std::string id = randomHex16();
    const PartRequest part(rq.head);

    if (asciiLower(header(rq.head, "Expect").value_or("")).find("100-continue") !=
        std::string::npos) {
        try {
            rq.client->put(kContinue, kSendLimit);
        } catch (const Fail&) {
        }
    }

    bool asking = false;
    int64_t have = 0;
    int outOfStep = 0;
    bool retrying = false;
    Budget budget;
    auto passOn = [&](const std::string& head) {
        ledger.answered(rq.id, head);
        try {
            rq.client->put(head, kSendLimit);
        } catch (const Fail&) {
        }
    };
    auto giveUp = [&] {
        ledger.closed(rq.id);
        refuse(*rq.client, false);
    };

    for (;;) {
        Route::Opened phone;
        try {
            phone = route_->open(retrying && route_->avoidCableOnRetry());
        } catch (const Fail&) {
            budget.start();
            if (budget.spent()) {
                log("relay: PUT gave up at byte " + std::to_string(have) +
                    ", neither cable nor Wi-Fi answers");
                giveUp();
                return;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        auto& conn = phone.conn;

        try {
            if (asking) {
                conn->put(part.build({"Content-Length: 0", "X-Vantry-Part: " + id + " ?"}),
                          kSendLimit);
                Reader reader(conn);
                auto head = reader.head(kAskLimit);
                if (!head) throw Fail("no answer");
                auto held = decimalValue(header(*head, "X-Vantry-Have").value_or(""));
                if (statusCode(*head) == 409 && held && *held >= 0 && *held <= rq.spool->count()) {
                    log(std::string("relay: PUT carries on ") +
                        (phone.wifi ? "over Wi-Fi" : "on the cable") + " from byte " +
                        std::to_string(*held));
                    have = *held;
                    asking = false;
                    conn->cancel();
                    continue;
                }
                passOn(*head);
                conn->cancel();
                return;
            }

            conn->put(part.build({"Transfer-Encoding: chunked",
                                  "X-Vantry-Part: " + id + " " + std::to_string(have) + " last"}),
                      kSendLimit);
            {
                Sender sender(conn, MacMeter::addToPhone);
                // On any failure the connection is cancelled before the sender is destroyed,
                // so its writer never waits out a send deadline.
                struct CancelOnThrow {
                    Conn& c;
                    int uncaught = std::uncaught_exceptions();
                    ~CancelOnThrow() {
                        if (std::uncaught_exceptions() > uncaught) c.cancel();
                    }
                } guard{*conn};
                for (int64_t offset = have;;) {
                    auto piece = rq.spool->read(offset, kBodyRead);
                    if (!piece) {
                        conn->cancel();
                        throw BodyFailed{};
                    }
                    if (piece->empty()) {
                        sender.send("0\r\n\r\n");
                        sender.flush();
                        break;
                    }
                    offset += static_cast<int64_t>(piece->size());
                    sender.send({chunkSize(piece->size()), *piece, "\r\n"});
                    if (phone.wifi && route_->cableIsBack()) throw BackToCable{};
                }
            }
            Reader reader(conn);
            auto head = reader.head(kPhoneAnswerLimit);
            if (!head) throw Fail("no answer");
            if (statusCode(*head) == 409) {
                conn->cancel();
                if (outOfStep < kOutOfStepRetries) {
                    ++outOfStep;
                    asking = true;
                    continue;
                }
                log("relay: PUT kept being out of step");
                giveUp();
                return;
            }
            passOn(*head);
            conn->cancel();
            return;
        } catch (const BackToCable&) {
            budget.reset();
            log("relay: PUT going back to the cable");
            retrying = false;
        } catch (const Fail& e) {
            if (!phone.wifi) {
                route_->cableFailed();
                retrying = true;
            }
            budget.start();
            if (budget.spent() || (phone.wifi && !route_->fp())) {
                log("relay: PUT cut off near byte " + std::to_string(have) + ": " +
                    e.description());
                giveUp();
                conn->cancel();
                return;
            }
        }
        conn->cancel();
        asking = true;
    }
}

}  // namespace vantry
