#pragma once
// Blocking stream connections with deadlines: Unix sockets, TCP, and TCP with TLS (OpenSSL).
//
// Every operation blocks the calling thread until it is done or its time limit passes; the
// limit is measured on the monotonic clock. A time-out cancels the connection, after which
// every operation fails at once. cancel() may be called from any thread and wakes a thread
// blocked in open, put or get on the same connection. The descriptor is closed only when the
// last owner drops its std::shared_ptr, so a blocked thread never sees its number reused.
//
// Thread rules: one thread may get while another puts on the same connection; two threads must
// not get (or put) at the same time. cancel() and the address accessors are safe anywhere.

#include <openssl/types.h>

// As ssl.h declares it, which this header does not need whole.
typedef struct ssl_session_st SSL_SESSION;

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Fail.h"
#include "base/Fd.h"

namespace vantry {

// How long one send to a peer may wait for the peer to take bytes, everywhere.
inline constexpr Seconds kSendLimit{30};

// An IPv4/IPv6 host and port as the socket reports it; host is numeric text.
struct Endpoint {
    std::string host;
    uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

// The latest TLS session with one server under one pin, offered to the next connection to
// it so that the server may resume it (no certificate, key exchange signature or check; the
// round trips stay as they are in TLS 1.3). Shared by the connections to that host and port
// with that pin only: a session is offered only when the certificate it was made with has
// the connection's pin, so a resumed connection is as pinned as a full one. Any thread.
class TlsResumption {
  public:
    TlsResumption() = default;
    ~TlsResumption();
    TlsResumption(const TlsResumption&) = delete;
    TlsResumption& operator=(const TlsResumption&) = delete;

    bool holds() const;
    void forget();
    // For Conn: a new reference to the session kept (nullptr: none), and keeping one (its
    // reference is taken over).
    SSL_SESSION* session() const;
    void keep(SSL_SESSION* session);

  private:
    mutable std::mutex lock_;
    SSL_SESSION* session_ = nullptr;
};

// TLS client settings. With a pin, the peer is accepted exactly when SHA-256 of its leaf
// certificate's DER bytes, as 64 lower-case hex digits, equals the pin; no CA or host-name
// check is made. Without a pin no certificate is accepted. With resume, sessions are kept
// there and offered again.
struct TlsClient {
    TlsClient(std::string pinned = {}, std::shared_ptr<TlsResumption> resumption = nullptr)
        : pin(std::move(pinned)), resume(std::move(resumption)) {}
    std::string pin;
    std::shared_ptr<TlsResumption> resume;
};

// The server side of TLS: an SSL_CTX shared by the connections accepted with it. Only
// TlsServer (tools/tls) makes one: the program itself serves no TLS.
class TlsContext {
  public:
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    SSL_CTX* ctx() const { return ctx_.get(); }

  protected:
    // Takes ctx over.
    explicit TlsContext(SSL_CTX* ctx);
    ~TlsContext() = default;

  private:
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx_;
};

// OpenSSL's oldest queued error as text, the queue emptied; fallback when there is none.
std::string sslErrorText(const char* fallback);

// SHA-256 of a certificate's DER bytes as 64 lower-case hex digits: what a pin is; empty
// when it cannot be taken.
std::string certFingerprint(X509* cert);

class Conn : public std::enable_shared_from_this<Conn> {
  public:
    // Unopened connections; open() makes them ready. Every Conn makes its wake-up eventfd at
    // once and throws Fail when it cannot, so that cancel() can always wake a waiting thread.
    static std::shared_ptr<Conn> unixSocket(std::string path);
    static std::shared_ptr<Conn> tcp(std::string host, uint16_t port);
    static std::shared_ptr<Conn> tls(std::string host, uint16_t port, TlsClient options);
    // An accepted socket, which it owns from now on. With a server context, open() runs the
    // TLS handshake; without one, open() returns at once.
    static std::shared_ptr<Conn> accepted(Fd fd, std::shared_ptr<TlsContext> server = nullptr);

    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Returns when the connection is ready. Throws Fail("connect timed out") or Fail with the
    // system's or TLS's error text; either way the connection is then cancelled.
    void open(Seconds timeout);

    // Sends all bytes in order. Throws Fail("send timed out") (and cancels) or the send error.
    void put(std::string_view bytes, Seconds timeout);

    // Receives between min and max bytes (min is at least 1). Returns the bytes, or nullopt at
    // the peer's end of stream or after a time-out (which cancels). Bytes already received
    // when the peer closes are returned even if fewer than min. Throws Fail on a receive
    // error or on a cancelled connection.
    std::optional<std::string> get(size_t max, size_t min, Seconds timeout);
    // The same without a copy: the bytes stay in this thread's read buffer and are valid
    // until the thread's next get. For passing data straight on.
    std::optional<std::string_view> getInPlace(size_t max, size_t min, Seconds timeout);

    // Sends n bytes of the open file fd from offset (the file's own offset is left alone)
    // straight from the file, with no copy through this process. Plain sockets only: Fail on
    // TLS, whose bytes must be encrypted here. Throws as put does, and Fail when the file
    // cannot be read or ends first (the bytes before that are sent).
    void putFile(int fd, int64_t offset, size_t n, Seconds timeout);

    // Marks the connection cancelled, shuts the socket down and wakes blocked threads.
    // Idempotent; the first call runs the cancel handler.
    void cancel();
    bool cancelled() const { return cancelled_.load(); }

    // Called once, on the cancelling thread, when the connection is cancelled. Set it before
    // handing the connection to other threads.
    void onCancel(std::function<void()> handler);

    // Addresses of a connected TCP socket; nullopt for Unix sockets or when unknown. Safe on
    // any thread, also while open() is connecting.
    std::optional<Endpoint> localEndpoint() const;
    std::optional<Endpoint> peerEndpoint() const;

    bool isTls() const { return tlsClient_.has_value() || tlsServer_ != nullptr; }
    // Whether the TLS handshake resumed an earlier session.
    bool resumed() const { return resumed_; }

    // For an opened connection nothing has been sent on yet, by the thread that holds it:
    // whether the peer still keeps it open and has sent nothing (over TLS, nothing but
    // messages after the handshake, which are taken in here). Never waits.
    bool unusedAndOpen();
    // Whether a send failed because the peer had closed or reset the connection (EPIPE,
    // ECONNRESET): the bytes from that send on never reached the peer's program.
    bool peerGoneOnSend() const { return peerGoneOnSend_.load(); }
    // The socket's descriptor (-1 before open() made it), for shutdown() and poll() by the
    // thread that opened the connection or got it ready; the Conn keeps owning it.
    int fd() const { return fd_.get(); }

  private:
    enum class Kind { unixSocket, tcp, accepted };
    Conn(Kind kind);

    void connectSocket(Clock::time_point deadline);
    void handshake(Clock::time_point deadline);
    // Waits until fd is readable (POLLIN) or writable (POLLOUT) or the deadline passes.
    // Returns false at the deadline; throws when cancelled.
    bool waitFor(short events, Clock::time_point deadline);
    [[noreturn]] void throwCancelled() const;

    Kind kind_;
    std::string host_;
    uint16_t port_ = 0;
    Fd fd_;    // set by open() (or at accept) under cancelLock_, then fixed
    Fd wake_;  // eventfd written by cancel() so that poll wakes for sure
    std::atomic<bool> cancelled_{false};
    mutable std::mutex cancelLock_;  // guards fd_ while it changes, ssl_ and onCancel_
    std::function<void()> onCancel_;

    std::optional<TlsClient> tlsClient_;
    std::shared_ptr<TlsContext> tlsServer_;
    SSL_CTX* clientCtx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::mutex sslLock_;  // OpenSSL forbids concurrent calls on one SSL; held per call only
    bool eof_ = false;
    bool resumed_ = false;
    std::atomic<bool> peerGoneOnSend_{false};
    // Sets peerGoneOnSend_ for a send error err; the error's Fail.
    Fail sendError(int err);
};

}  // namespace vantry
