#pragma once
// HTTP/1.1 message framing over blocking connections: cutting off heads, reading headers and
// status codes, classifying bodies, finding the end of a chunked body, and a windowed sender.
// Nothing here interprets methods, paths or WebDAV.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/Text.h"
#include "platform/Conn.h"

namespace vantry {

// Limits shared by every HTTP user.
inline constexpr size_t kHeadLimit = 65536;      // a head may not grow past this
inline constexpr size_t kHeadRead = 262144;      // one read while looking for a head
inline constexpr size_t kBodyRead = 1048576;     // one body read or send
inline constexpr int kSenderWindow = 8;          // sends in flight per Sender
inline constexpr size_t kChunkLineLimit = 4096;  // bytes of a chunk-size or trailer line kept

// The answer of a server that cannot serve the request now: the relay when no path to the
// phone answers, a server past its connection cap, a busy phone (74 bytes).
inline constexpr std::string_view kUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A request header by which a client asks a server that forwards its body (the relay) to say
// "102 Processing" while it still moves the body on, so that the client's wait for the final
// answer can follow progress instead of a fixed time. Asked for, never sent unasked: Go's
// HTTP client as Debian 12's rclone has it fails a request after its fifth 1xx answer.
inline constexpr std::string_view kProgressHeader = "X-Vantry-Progress";
inline constexpr std::string_view kProgressAsked = "102";
inline constexpr std::string_view kProcessing = "HTTP/1.1 102 Processing\r\n\r\n";

// Reads message heads from one connection; bytes after a head stay in buf() for the body.
// Used by one thread at a time.
class Reader {
  public:
    explicit Reader(std::shared_ptr<Conn> c) : c_(std::move(c)) {}

    // The next head up to and including CR LF CR LF, or nullopt if the peer closed or went
    // silent first (partial bytes then stay buffered). The limit applies to each read.
    // Throws Fail("header too long") for a head longer than kHeadLimit bytes (however it
    // arrived), and receive errors.
    std::optional<std::string> head(Seconds timeout);

    // Bytes received but not consumed. Callers drain it before reading the connection.
    std::string& buf() { return buf_; }
    // Moves the buffered bytes out, leaving the buffer empty.
    std::string takeBuffered() { return std::exchange(buf_, {}); }
    const std::shared_ptr<Conn>& conn() const { return c_; }

  private:
    std::shared_ptr<Conn> c_;
    std::string buf_;
};

// The trimmed value of the first header called name (case-insensitive), or nullopt.
// A head that is not UTF-8 has no headers.
std::optional<std::string> header(std::string_view head, std::string_view name);

// The status code of a response head, or 0 when it cannot be read ("HTTP/1.1 200" without a
// reason phrase gives 0).
int statusCode(std::string_view head);

// How a message body is delimited.
struct Framing {
    enum class Kind { length, none, chunked, untilClose };
    Kind kind = Kind::none;
    int64_t length = 0;  // for Kind::length

    static Framing of(std::string_view head, bool request, std::string_view method);
    static Framing ofLength(int64_t n) { return {Kind::length, n}; }
    bool operator==(const Framing&) const = default;
};

// Incremental detector of the end of a chunked body. A malformed size line (also a negative
// size or one beyond 64 bits) counts as the last chunk; the body then ends at the next empty
// line. A line keeps only its first kChunkLineLimit bytes. `malformed` tells such a size line,
// or text where the line end after a chunk's data belongs: a reader of the data must take the
// body as broken, not as ended (a passer-on only needs to find the end).
struct ChunkEnd {
    int state = 0;     // 0 size line, 1 chunk data, 2 line end after data, 3 trailer
    int64_t left = 0;  // data bytes still to come in state 1
    std::string line;
    bool done = false;
    bool malformed = false;
    uint64_t chunks = 0;  // data chunks begun

    // Advances over bytes, stopping once done. Returns the chunk data found in this piece
    // when payload is true, else an empty string.
    std::string feed(std::string_view bytes, bool payload);
};

// Writes one upload's blocks with up to kSenderWindow blocks queued ahead of the wire. One
// writer thread per Sender drains the queue; a write error is kept and thrown by the next
// send() or flush(). Used by one producing thread. The connection stays the caller's. Blocks
// are copied into at most kSenderWindow buffers that the Sender keeps for its life.
class Sender {
  public:
    // Called on the sending thread with each block's size once it is queued (the throughput
    // meter's count of bytes toward the phone).
    using Counter = std::function<void(uint64_t)>;
    // limit: how long a send waits for a free slot and a block may take on the wire.
    explicit Sender(std::shared_ptr<Conn> c, Counter counted = {}, Seconds limit = kSendLimit);
    // Stops the writer; queued blocks not yet written are dropped. When blocks were still
    // unwritten the upload is abandoned: the connection is cancelled (its stream would have a
    // gap), which also wakes a write in progress.
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Queues bytes; waits up to 30 s for a free slot, else cancels the connection and throws
    // Fail("send timed out"). Counts the bytes through the counter.
    void send(std::string_view bytes) { send({bytes}); }
    // The pieces joined into one block, e.g. a chunk's size line, its data and its line end.
    void send(std::initializer_list<std::string_view> pieces);
    // Waits until every queued block is written (30 s per slot). Throws as send does.
    void flush();

  private:
    void writer();
    // Records "send timed out", cancels the connection and throws; lock is released first.
    [[noreturn]] void timedOut(std::unique_lock<std::mutex>& lock);

    std::shared_ptr<Conn> c_;
    Counter counted_;
    Seconds limit_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    std::vector<std::string> spare_;  // written blocks' buffers, reused by send()
    int inFlight_ = 0;                // queued plus being written
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace vantry
