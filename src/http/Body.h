#pragma once
// Message bodies. For servers that answer one request per connection (the closed disk, the
// simulated phone, test servers): reading a request's body framed by its head in bounded
// runs, and writing a complete answer with "Connection: close"; each call runs on the thread
// serving the connection, nothing is kept between calls, and errors on the connection are
// outcomes (false, or ignored for answers), never exceptions. For clients: an answer's body
// pulled a piece at a time up to a cap (BodyReader), used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Fail.h"
#include "http/Http.h"
#include "platform/Conn.h"

namespace vantry {

inline constexpr size_t kBodyRun = 4194304;  // body bytes handed to a sink at a time
inline constexpr Seconds kBodyWait{120};     // each receive of a request body

// Receives one run of body bytes; false stops the body.
using BodySink = std::function<bool(std::string_view)>;

// Reads the request body framed by head from reader (its buffered bytes first, then its
// connection, kBodyRead at a time), handing it to sink in runs of at most kBodyRun. True when
// the whole body arrived and every sink call succeeded. Bytes received before a broken
// connection still reach the sink. A body delimited by connection close is refused (false)
// without reading.
bool body(std::string_view head, Reader& reader, const BodySink& sink);
// body() with a sink that discards everything.
bool drain(std::string_view head, Reader& reader);

// The reason phrase of a status code ("Status" for one we do not name).
const char* reasonPhrase(int status);

// Writes a whole answer in one send (kSendLimit): status line, headers, Content-Length unless
// one is among the headers, "Connection: close", then the body unless method is HEAD. Send
// errors are ignored: the peer is gone either way.
void answer(Conn& c, int status, const std::vector<std::string>& headers, std::string_view body,
            std::string_view method);

// Why an answer's body could not be read to its end. The text says it for a log.
struct BodyError : Fail {
    enum class Kind {
        broken,    // a receive failed, or the connection was cancelled
        stalled,   // nothing came for the wait (the connection is then cancelled)
        cutShort,  // the peer closed before the end its framing promised
        tooLong,   // past the cap
    };
    Kind kind;
    BodyError(Kind kind, const std::string& what) : Fail(what), kind(kind) {}
};

// An answer's body as its framing delimits it, pulled a piece at a time: the reader's
// buffered bytes first, then its connection. The reader's buffer is read, not consumed; the
// reader must outlive this.
class BodyReader {
  public:
    static constexpr uint64_t kNoCap = std::numeric_limits<uint64_t>::max();
    // Chunk framing (sizes, extensions, trailers) may take this much plus kChunkFraming a
    // chunk; past it the body is tooLong whatever the cap. Small chunks are framing's honest
    // use (a stream of 8-byte chunks is half framing).
    static constexpr uint64_t kFramingSlack = 65536;
    static constexpr uint64_t kChunkFraming = 64;

    // wait bounds each receive; cap the body's bytes (a Content-Length past it is refused
    // before anything is read).
    BodyReader(Reader& reader, Framing framing, Seconds wait, uint64_t cap = kNoCap);

    // The next piece of at most max bytes, valid until the next call, or nullopt at the end.
    // Throws BodyError; after a throw the body is unusable.
    std::optional<std::string_view> next(size_t max);
    // Whether the end is known without another receive.
    bool complete() const;
    // Bytes arrived after the body's end: the connection's stream is out of step.
    bool extra() const;
    // The body's bytes handed out so far.
    uint64_t taken() const { return taken_; }

  private:
    std::string_view buffered(size_t max);
    // Receives up to max bytes; an empty view at the end of the stream when that is allowed.
    std::string_view receive(size_t max, bool endIsShort);
    // Feeds raw bytes to the chunk decoder: data runs whole, the lines between them byte by
    // byte, so that the decoder's end is known to the byte. Returns the bytes consumed.
    size_t feedChunks(std::string_view raw);
    std::optional<std::string_view> counted(std::string_view piece);

    Reader& reader_;
    Framing framing_;
    Seconds wait_;
    uint64_t cap_;
    uint64_t taken_ = 0;
    int64_t left_;
    size_t bufAt_ = 0;
    ChunkEnd chunks_;
    std::string chunkData_;
    size_t chunkAt_ = 0;
    bool closed_ = false;
    bool extra_ = false;
    uint64_t framingBytes_ = 0;  // chunk lines and trailers so far
};

}  // namespace vantry
