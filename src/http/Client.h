#pragma once
// A keep-alive HTTP client of one loopback server below a base path (the relay, or the
// closed disk, which serve the disk below "/<proof>"): a pool of idle connections, requests
// sent once more on a fresh connection when a reused one turns out closed, and answers whose
// bodies are pulled a piece at a time.
//
// Threads: send() blocks its caller and may run on any thread, many at once; each request
// has a connection of its own, taken from the pool or opened afresh, and given back only
// after its answer's body was read to its end. The pool's lock is held only to take or give
// a connection, never across the network. An Answer is used by one thread at a time and may
// outlive the Client's owner (it keeps the Client).
//
// Errors: DavError, whose err is EIO for anything on the connection and whose text names the
// method and the path below the base (never the base: it is a secret).

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Fail.h"
#include "http/Body.h"
#include "http/Http.h"

namespace vantry {

// An error answer's body is read to its end (to keep the connection) only up to this size;
// a longer one costs its connection instead.
inline constexpr size_t kDrainLimit = 1 << 20;

struct ClientLimits {
    Seconds connect;  // a loopback connect
    Seconds head;     // an answer's head
    Seconds body;     // each receive of an answer's body
    // An upload (a request with a file body) gives up when nothing moves for this long: the
    // server not taking its body, or no "102 Processing" and no answer once it is sent.
    Seconds upload;
    size_t idle;  // idle keep-alive connections kept
};

class Client : public std::enable_shared_from_this<Client> {
  public:
    struct Request {
        std::string method;
        std::string path;         // raw, below the base
        bool collection = false;  // the target gets a trailing "/"
        std::vector<std::string> headers = {};
        std::string body = {};
        int fd = -1;  // a file body of n bytes, sent after `body`, straight from the file
        int64_t n = 0;
        // Called on the sending thread with the file bytes sent so far (from 0 again when the
        // request goes again on a fresh connection).
        const std::function<void(int64_t)>* progress = nullptr;
        std::optional<std::string> destination = {};  // the Destination's raw path (MOVE)
    };

    class Answer;

    // port: a server on 127.0.0.1; base: "/<proof>" without a trailing slash ("" allowed).
    // Made by make_shared: answers keep it.
    Client(uint16_t port, std::string base, ClientLimits limits);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const ClientLimits limits;

    // Points at another server and base. Requests in flight finish on the old one; new ones
    // use the new one; idle connections to the old one are closed.
    void retarget(uint16_t port, std::string base);
    // Ends every request in flight with EIO and refuses new ones. Any thread.
    void cancel();
    // Connections opened so far.
    uint64_t opened() const;

    // Sends a request and returns its answer once the head has arrived, interim answers
    // ("100 Continue", and the "102 Processing" an upload may ask for) skipped. A request
    // that fails on a reused connection before any answer goes once more on a fresh one.
    // Throws DavError(EIO), or DavError(EINVAL) for a path davTarget() refuses.
    Answer send(const Request& r);

  private:
    struct Target {
        uint16_t port = 0;
        std::string base;
        uint64_t generation = 0;
    };
    struct Lease {
        std::shared_ptr<Conn> conn;
        uint64_t generation = 0;
        bool reused = false;
    };

    Target target() const;
    // The most recently used idle connection that is still quiet, else a fresh one.
    Lease take(const Target& t);
    Lease fresh(const Target& t);
    // Connections in use are known, so that cancel() can wake the threads waiting on them.
    Lease lend(Lease l);
    // An idle connection back to the pool, or closed when the pool is full or retargeted.
    void give(std::shared_ptr<Conn> c, uint64_t generation);
    std::optional<Answer> attempt(const Lease& lease, const std::string& bytes, const Request& r,
                                  std::string& why, bool& again);

    mutable std::mutex lock_;  // guards what follows but opened_
    bool cancelled_ = false;
    std::vector<std::weak_ptr<Conn>> lent_;
    uint16_t port_;
    std::string base_;
    uint64_t generation_ = 0;
    std::vector<std::shared_ptr<Conn>> idle_;
    std::atomic<uint64_t> opened_{0};
};

// One answer whose head has arrived. Its connection goes back to the pool once its body was
// read to a clean end (release(), finish()), and is closed otherwise, at the latest when the
// Answer goes.
class Client::Answer {
  public:
    Answer(Answer&&) noexcept;
    Answer& operator=(Answer&&) = delete;
    ~Answer();

    int status() const { return status_; }
    const std::string& head() const { return head_; }
    const Framing& framing() const { return framing_; }
    // The base the request was sent under.
    const std::string& base() const { return base_; }

    // Reads a body delimited by the connection's close as length bytes; the connection goes
    // anyway. Before the first next().
    void bound(int64_t length);
    // The body's bytes past this are refused (DavError). Before the first next().
    void cap(uint64_t bytes) { cap_ = bytes; }

    // The body's next piece of at most max bytes, valid until the next call, or nullopt at
    // its end. Throws DavError(EIO) when the body breaks, stalls past the body limit, ends
    // early or passes the cap; the connection is then closed.
    std::optional<std::string_view> next(size_t max);
    // Whether the body's end is known without another receive.
    bool complete() const;
    // After the body's end: pools the connection when the body ended cleanly and the server
    // keeps it open, else closes it.
    void release();
    // Reads the body to its end and pools the connection; a body past kDrainLimit, or one
    // delimited by the connection's close, costs the connection instead. Never throws.
    void finish();
    // Closes the connection and throws DavError(EIO) naming the request and why.
    [[noreturn]] void fail(const std::string& why);
    // Finishes and throws DavError(err) naming the request and its status.
    [[noreturn]] void refuse(int err);
    // Finishes; a status not in ok is refused with its errnoOf() (EIO for a 2xx).
    void expect(std::initializer_list<int> ok);

  private:
    friend class Client;
    Answer() = default;

    BodyReader& body();

    std::shared_ptr<Client> client_;
    std::shared_ptr<Conn> conn_;
    std::unique_ptr<Reader> reader_;  // apart, so the body reader's reference survives a move
    std::optional<BodyReader> body_;
    uint64_t generation_ = 0;
    std::string base_;
    std::string what_;  // method and path, for error texts
    std::string head_;
    int status_ = 0;
    Framing framing_;
    bool keep_ = false;
    uint64_t cap_ = BodyReader::kNoCap;
};

}  // namespace vantry
