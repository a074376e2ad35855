/*
 * Reads HTTP message bodies as their framing delimits them, and writes complete answers.
 * BodyReader::next() turns a length-framed, chunked or close-delimited stream into pieces, using
 * up what the Reader has buffered before it receives from the connection, and reports trouble by
 * throwing BodyError. body() drives it for request bodies, gathering pieces into runs for a sink
 * and turning a BodyError into false. answer() stands apart from the reading side and builds its
 * status line with reasonPhrase().
 */
#include "http/Body.h"

#include <algorithm>

#include "base/Text.h"
#include "http/Http.h"

namespace vantry {

bool body(std::string_view head, Reader& reader, const BodySink& sink) {
    Framing framing = Framing::of(head, true, "");
    if (framing.kind == Framing::Kind::none) return true;
    if (framing.kind == Framing::Kind::untilClose) return false;
    BodyReader in(reader, framing, kBodyWait);
    std::string run;
    bool whole = true;
    try {
        // Asking only for the room left keeps run from growing past kBodyRun: with 4194000 bytes
        // gathered, at most 304 more are requested. The request never reaches 0, because a full
        // run is cleared before the loop comes round.
        while (auto piece = in.next(kBodyRun - run.size())) {
            run += *piece;
            if (run.size() < kBodyRun) continue;
            // A refusing sink ends the call at once: the rest of the body stays unread and the
            // reader's buffer is left as it is.
            if (!sink(run)) return false;
            run.clear();
        }
    } catch (const BodyError&) {
        // No return here, so that the bytes gathered before the break still go to the sink below.
        whole = false;
    }
    // What came with the body is not kept for another request.
    reader.takeBuffered();
    if (!run.empty() && !sink(run)) return false;
    return whole;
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
        // Keeps the status line well formed for an unlisted code: 418 gives "HTTP/1.1 418 Status".
        default:
            return "Status";
    }
}

BodyReader::BodyReader(Reader& reader, Framing framing, Seconds wait, uint64_t cap)
    : reader_(reader), framing_(framing), wait_(wait), cap_(cap), left_(framing.length) {}

std::optional<std::string_view> BodyReader::next(size_t max) {
    // A max of 0 counts as 1, since an empty piece would make no progress and could be taken for
    // the end of a close-delimited body.
    max = std::max<size_t>(max, 1);
    switch (framing_.kind) {
        case Framing::Kind::none: return std::nullopt;
        case Framing::Kind::length: {
            if (left_ == 0) return std::nullopt;
            // Taken plus left is the declared length, so a body over the cap fails on the first
            // call: length 100 with cap 60 throws before a byte is read. The inner min keeps the
            // unsigned subtraction from wrapping.
            if (static_cast<uint64_t>(left_) > cap_ - std::min(cap_, taken_))
                throw BodyError(BodyError::Kind::tooLong,
                                "body of " + std::to_string(framing_.length) + " bytes, past " +
                                    std::to_string(cap_));
            // Never asks for more than the body still holds, so bytes behind it are not taken as
            // part of it.
            size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(max)));
            auto piece = buffered(want);
            if (piece.empty()) piece = receive(want, true);
            left_ -= static_cast<int64_t>(piece.size());
            return counted(piece);
        }
        case Framing::Kind::chunked:
            // Raw bytes may hold nothing but a size line or part of one, so this repeats until
            // some data is decoded or the last chunk is done.
            while (chunkAt_ == chunkData_.size()) {
                if (chunks_.done) return std::nullopt;
                auto raw = buffered(kBodyRead);
                if (raw.empty()) raw = receive(kBodyRead, true);
                chunkData_.clear();
                chunkAt_ = 0;
                size_t used = feedChunks(raw);
                if (used < raw.size()) extra_ = true;
                // A body whose framing is broken ended nowhere we can tell: what came may not be
                // all, or not what was sent.
                if (chunks_.malformed)
                    throw BodyError(BodyError::Kind::broken, "chunk framing malformed");
                // Chunk sizes, extensions and trailers carry no data: bounded apart from it,
                // or a peer could keep a capped reader busy with framing alone. Each chunk
                // carries at least one byte and may take a size line and a line end.
                framingBytes_ += used - chunkData_.size();
                // The allowance grows with the chunks seen: after 10 chunks it is 65536 + 640 =
                // 66176 bytes.
                if (framingBytes_ > kFramingSlack + kChunkFraming * chunks_.chunks)
                    throw BodyError(BodyError::Kind::tooLong,
                                    "chunk framing past " + std::to_string(framingBytes_) +
                                        " bytes");
            }
            {
                // Decoded data beyond max stays in chunkData_ for later calls, which then need no
                // receive.
                size_t n = std::min(max, chunkData_.size() - chunkAt_);
                std::string_view piece(chunkData_.data() + chunkAt_, n);
                chunkAt_ += n;
                return counted(piece);
            }
        case Framing::Kind::untilClose: {
            if (closed_) return std::nullopt;
            auto piece = buffered(max);
            if (piece.empty()) piece = receive(max, false);
            // An empty receive is the regular end here. closed_ remembers it, so later calls do
            // not touch the connection again.
            if (piece.empty()) closed_ = true;
            if (closed_) return std::nullopt;
            return counted(piece);
        }
    }
    return std::nullopt;
}

bool BodyReader::complete() const {
    switch (framing_.kind) {
        case Framing::Kind::none: return true;
        case Framing::Kind::length: return left_ == 0;
        // The decoder can be done while decoded bytes still wait to be handed out, so both must
        // hold.
        case Framing::Kind::chunked: return chunks_.done && chunkAt_ == chunkData_.size();
        case Framing::Kind::untilClose: return closed_;
    }
    return false;
}

// Meaningful only after the body's end: before it, body bytes still waiting in the reader's buffer
// count too.
bool BodyReader::extra() const {
    return extra_ || bufAt_ < reader_.buf().size();
}

std::optional<std::string_view> BodyReader::counted(std::string_view piece) {
    // Enforces the cap where no length was declared. A piece that crosses it is refused whole:
    // with cap 10 and 8 taken, 3 more bytes throw instead of yielding 2.
    if (piece.size() > cap_ - std::min(cap_, taken_))
        throw BodyError(BodyError::Kind::tooLong, "body past " + std::to_string(cap_) + " bytes");
    taken_ += piece.size();
    return piece;
}

// Relies on bufAt_ not exceeding the buffer's size, so the reader's buffer must not be emptied or
// shortened while this BodyReader is still in use.
std::string_view BodyReader::buffered(size_t max) {
    const std::string& buf = reader_.buf();
    size_t n = std::min(max, buf.size() - bufAt_);
    std::string_view piece(buf.data() + bufAt_, n);
    bufAt_ += n;
    return piece;
}

std::string_view BodyReader::receive(size_t max, bool endIsShort) {
    std::optional<std::string_view> got;
    const auto& conn = reader_.conn();
    try {
        got = conn->getInPlace(std::min(max, kBodyRead), 1, wait_);
    } catch (const Fail& f) {
        throw BodyError(BodyError::Kind::broken, "body: " + f.description());
    }
    if (!got) {
        // No bytes can mean a time-out or the peer's close; only the cancelled flag tells them
        // apart, so it is tested first.
        if (conn->cancelled()) throw BodyError(BodyError::Kind::stalled, "body timed out");
        if (endIsShort) throw BodyError(BodyError::Kind::cutShort, "body cut short");
        return {};
    }
    return *got;
}

size_t BodyReader::feedChunks(std::string_view raw) {
    size_t i = 0;
    while (i < raw.size() && !chunks_.done) {
        // With 5 data bytes left in the chunk and 3 raw bytes at hand, 3 are fed at once. Outside
        // data it is one byte, so the loop stops right at the body's end and the caller can spot
        // surplus bytes. The max with 1 below guarantees progress when nothing is left.
        size_t n = chunks_.state == 1 ? static_cast<size_t>(std::min<int64_t>(
                                            chunks_.left, static_cast<int64_t>(raw.size() - i)))
                                      : 1;
        chunkData_ += chunks_.feed(raw.substr(i, std::max<size_t>(n, 1)), true);
        i += std::max<size_t>(n, 1);
    }
    return i;
}

void answer(Conn& c, int status, const std::vector<std::string>& headers, std::string_view body,
            std::string_view method) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    bool hasLength = false;
    for (const auto& h : headers) {
        out += h + "\r\n";
        // Compared in lower case, so a caller's own length header is found however it is spelled
        // and no second one is added.
        if (asciiLower(h).starts_with("content-length:")) hasLength = true;
    }
    if (!hasLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    // HEAD still announces the size: a 12-byte body gives "Content-Length: 12" with no bytes after
    // the head.
    if (method != "HEAD") out += body;
    try {
        c.put(out, kSendLimit);
    } catch (const std::exception&) {
    }
}

}  // namespace vantry
