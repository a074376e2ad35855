#include "http/Body.h"

#include <algorithm>

#include "base/Text.h"
#include "http/Http.h"

namespace vantry {

bool body(std::string_view head, Reader& reader, const BodySink& sink) {
    std::string pending;
    auto flush = [&](bool final) {
        size_t used = 0;
        while (pending.size() - used >= kBodyRun || (final && pending.size() > used)) {
            size_t n = std::min(kBodyRun, pending.size() - used);
            if (!sink(std::string_view(pending).substr(used, n))) return false;
            used += n;
        }
        pending.erase(0, used);
        return true;
    };
    // The reader's buffered bytes first, then one receive; nullopt at an error or the end.
    bool buffered = true;
    auto obtain = [&]() -> std::optional<std::string> {
        if (buffered) {
            buffered = false;
            std::string b = reader.takeBuffered();
            if (!b.empty()) return b;
        }
        try {
            auto got = reader.conn()->get(kBodyRead, 1, kBodyWait);
            if (!got || got->empty()) return std::nullopt;
            return got;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };

    Framing framing = Framing::of(head, true, "");
    switch (framing.kind) {
        case Framing::Kind::none:
            return true;
        case Framing::Kind::length: {
            int64_t owed = framing.length;
            if (owed <= 0) return flush(true);
            for (;;) {
                auto got = obtain();
                if (!got) {
                    flush(true);
                    return false;
                }
                size_t take = static_cast<size_t>(std::min<int64_t>(owed, got->size()));
                pending.append(*got, 0, take);
                owed -= static_cast<int64_t>(take);
                if (!flush(false)) return false;
                if (owed == 0) return flush(true);
            }
        }
        case Framing::Kind::chunked: {
            ChunkEnd end;
            for (;;) {
                auto got = obtain();
                if (!got) {
                    flush(true);
                    return false;
                }
                pending += end.feed(*got, true);
                if (!flush(false)) return false;
                if (end.done) return flush(true);
            }
        }
        case Framing::Kind::untilClose:
            return false;
    }
    return false;
}

bool drain(std::string_view head, Reader& reader) {
    return body(head, reader, [](std::string_view) { return true; });
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 412:
            return "Precondition Failed";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 507:
            return "Insufficient Storage";
        default:
            return "Status";
    }
}

void answer(Conn& c, int status, const std::vector<std::string>& headers, std::string_view body,
            std::string_view method) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    bool hasLength = false;
    for (const auto& h : headers) {
        out += h + "\r\n";
        if (asciiLower(h).starts_with("content-length:")) hasLength = true;
    }
    if (!hasLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (method != "HEAD") out += body;
    try {
        c.put(out, kSendLimit);
    } catch (const std::exception&) {
    }
}

}  // namespace vantry
