/*
 * Moves bytes over Unix, TCP and TLS sockets that never block, while its calls look blocking to
 * the caller: reads and writes try the socket first, and when it is not ready waitFor() sleeps
 * until it is, the deadline passes or cancel() signals wake_. open() comes before any transfer, as
 * it connects and does the TLS handshake. cancel() may come from another thread, so cancelLock_
 * guards the replacing of fd_ and ssl_, and sslLock_ keeps two threads out of one SSL object. A
 * TLS client accepts a server, or a kept session, by the pinned certificate fingerprint alone.
 */
#include "platform/Conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "base/Text.h"

namespace vantry {
namespace {

// The biggest single read any caller asks for (1 MiB bodies, 256 KiB heads).
constexpr size_t kReadBufferSize = 1 << 20;

// Called by the Conn constructor, so it has run before a connection touches OpenSSL. Ignoring
// SIGPIPE holds for the whole process, and programs it starts inherit that.
void processInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Writes to a vanished peer must fail with EPIPE, not kill the process (OpenSSL
        // writes through write(), where MSG_NOSIGNAL cannot be passed).
        std::signal(SIGPIPE, SIG_IGN);
        OPENSSL_init_ssl(0, nullptr);
    });
}

// The slot in an SSL object that holds a pointer to the connection's TlsClient, not a copy. The
// callbacks below read it, so the Conn has to outlive its SSL object.
int connAppIndex() {
    static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Replaces the whole chain verification: the leaf's fingerprint is the only test.
int pinnedVerify(X509_STORE_CTX* store, void*) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!ssl) return 0;
    auto* client = static_cast<const TlsClient*>(SSL_get_ex_data(ssl, connAppIndex()));
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    // An empty pin refuses every certificate instead of accepting any.
    if (!client || client->pin.empty() || !leaf) return 0;
    return certFingerprint(leaf) == client->pin ? 1 : 0;
}

// Whether a session was made with the certificate pinned now.
bool sessionPinned(SSL_SESSION* session, const std::string& pin) {
    // certFingerprint() gives an empty string for a session without a certificate; testing the pin
    // for emptiness first keeps two empty strings from matching.
    return session && !pin.empty() && certFingerprint(SSL_SESSION_get0_peer(session)) == pin;
}

// A session (or, in TLS 1.3, a ticket) the server gave: a copy of it is kept for the next
// connection. The connection that got it goes on changing its own (a later ticket), and the
// kept one is read on other threads: they never share an object.
int newSession(SSL* ssl, SSL_SESSION* session) {
    auto* client = static_cast<const TlsClient*>(SSL_get_ex_data(ssl, connAppIndex()));
    if (!client || !client->resume || !sessionPinned(session, client->pin)) return 0;
    if (SSL_SESSION* copy = SSL_SESSION_dup(session)) client->resume->keep(copy);
    // Returning 0 tells OpenSSL that its own session was not taken over; only the copy belongs to
    // the keeper.
    return 0;
}

// One context for all client connections, made on first use and kept until the process ends. What
// differs between them, the pin and the session store, is found through the SSL object.
SSL_CTX* clientContext() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        // Without SSL_VERIFY_PEER a client would carry on after pinnedVerify() had refused the
        // certificate.
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(c, pinnedVerify, nullptr);
        // Partial writes let SSL_write return after part of the data, so put() can count progress;
        // the other mode allows a retried write to come from a different address.
        SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // A peer that closes without a close_notify then looks like a normal end of stream. The
        // end alone therefore does not prove that a body is whole; its framing has to.
        SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
        // Sessions are kept per destination by TlsResumption, never in the shared context.
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        // OpenSSL calls this from inside its own functions; TLS 1.3 tickets arrive after the
        // handshake, so it can run during a later SSL_read or SSL_peek, with sslLock_ held.
        SSL_CTX_sess_set_new_cb(c, newSession);
        return c;
    }();
    return ctx;
}

void setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Rounds up, so 0.4 ms left gives 1 and not 0, which would make waitFor() spin until the deadline.
// The cap keeps the value within an int; a longer wait just takes another turn of the loop in
// waitFor().
int pollMillis(Clock::time_point deadline) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

Clock::time_point deadlineAfter(Seconds timeout) {
    // Adding a huge timeout to the current time could overflow, so anything above a billion
    // seconds means no deadline.
    if (timeout.count() > 1e9) return Clock::time_point::max();
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
}

std::optional<Endpoint> endpointOf(const sockaddr_storage& ss) {
    char host[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        return Endpoint{host, ntohs(a->sin_port)};
    }
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        return Endpoint{host, ntohs(a->sin6_port)};
    }
    // Other families, such as Unix sockets, have no host and port to give.
    return std::nullopt;
}

}  // namespace

// Takes the oldest error in this thread's queue and drops the rest, so that they are not blamed on
// a later call. The fallback is used when the queue is empty.
std::string sslErrorText(const char* fallback) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return fallback;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// The SHA-256 of the whole certificate in hex, or an empty string on failure. Pins are compared
// with it as text, so they must be written the same way.
std::string certFingerprint(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
    return hexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Takes over the caller's reference and frees it with the object.
TlsContext::TlsContext(SSL_CTX* ctx) : ctx_(ctx, SSL_CTX_free) {}

TlsResumption::~TlsResumption() {
    if (session_) SSL_SESSION_free(session_);
}

bool TlsResumption::holds() const {
    std::lock_guard lock(lock_);
    return session_ != nullptr;
}

void TlsResumption::forget() {
    SSL_SESSION* old;
    {
        std::lock_guard lock(lock_);
        old = std::exchange(session_, nullptr);
    }
    // Freed after the lock is released, as the pointer is already out of reach of other threads.
    if (old) SSL_SESSION_free(old);
}

// Adds a reference for the caller, who has to free it. Without that, keep() or forget() on another
// thread could free the session while it is in use.
SSL_SESSION* TlsResumption::session() const {
    std::lock_guard lock(lock_);
    if (session_) SSL_SESSION_up_ref(session_);
    return session_;
}

// Takes ownership of session and frees the one it replaces.
void TlsResumption::keep(SSL_SESSION* session) {
    SSL_SESSION* old;
    {
        std::lock_guard lock(lock_);
        old = std::exchange(session_, session);
    }
    if (old) SSL_SESSION_free(old);
}

Conn::Conn(Kind kind) : kind_(kind) {
    processInit();
    wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Without it cancel() could not wake a waiting thread: fail now rather than hang later.
    if (!wake_) throw Fail("eventfd: " + errnoText(errno));
}

// The factories only record where to go; no socket exists before open(). For this kind host_ holds
// the path.
std::shared_ptr<Conn> Conn::unixSocket(std::string path) {
    std::shared_ptr<Conn> c(new Conn(Kind::unixSocket));
    c->host_ = std::move(path);
    return c;
}

std::shared_ptr<Conn> Conn::tcp(std::string host, uint16_t port) {
    std::shared_ptr<Conn> c(new Conn(Kind::tcp));
    c->host_ = std::move(host);
    c->port_ = port;
    return c;
}

// The kind stays tcp; the presence of tlsClient_ is what makes handshake() act as a client.
std::shared_ptr<Conn> Conn::tls(std::string host, uint16_t port, TlsClient options) {
    auto c = tcp(std::move(host), port);
    c->tlsClient_ = std::move(options);
    return c;
}

// The socket is already connected, so open() skips connecting and does at most the server side of
// a handshake.
std::shared_ptr<Conn> Conn::accepted(Fd fd, std::shared_ptr<TlsContext> server) {
    std::shared_ptr<Conn> c(new Conn(Kind::accepted));
    setNonBlocking(fd.get());
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->fd_ = std::move(fd);
    c->tlsServer_ = std::move(server);
    return c;
}

Conn::~Conn() {
    // SSL_set_fd() leaves the descriptor with its owner, so this does not close it; fd_ does that
    // afterwards.
    if (ssl_) SSL_free(ssl_);
}

// A handler set after cancel() has run is stored but not called.
void Conn::onCancel(std::function<void()> handler) {
    std::lock_guard lock(cancelLock_);
    onCancel_ = std::move(handler);
}

void Conn::cancel() {
    std::function<void()> handler;
    {
        std::lock_guard lock(cancelLock_);
        // Only the first call does the work, so the handler runs at most once.
        if (cancelled_.exchange(true)) return;
        // A thread inside an OpenSSL call holds sslLock_; the close_notify is then left out rather
        // than waited for.
        if (ssl_ && sslLock_.try_lock()) {
            // Best effort close_notify; never waits.
            SSL_shutdown(ssl_);
            sslLock_.unlock();
        }
        // Shut down but not closed: another thread may still be using the descriptor, and a closed
        // number could be given to a different file.
        if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
        // Nothing reads the eventfd back, so it stays readable and later waits end at once too.
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
        handler = std::move(onCancel_);
    }
    // Called without the lock, so the handler may use methods that take it, such as
    // localEndpoint().
    if (handler) handler();
}

void Conn::throwCancelled() const {
    throw Fail("connection cancelled");
}

// Tells the outcomes apart: true when the socket is ready, false when the deadline has passed, an
// exception when cancelled. An error or hang-up on the socket also counts as ready, since the
// caller's next call on it then reports the cause. With no time left it still polls once.
bool Conn::waitFor(short events, Clock::time_point deadline) {
    for (;;) {
        if (cancelled_) throwCancelled();
        pollfd fds[2] = {{fd_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
        int n = ::poll(fds, 2, pollMillis(deadline));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Fail(errnoText(errno));
        }
        if (cancelled_ || fds[1].revents) throwCancelled();
        if (n > 0 && fds[0].revents) return true;
        if (Clock::now() >= deadline) return false;
    }
}

void Conn::connectSocket(Clock::time_point deadline) {
    if (kind_ == Kind::unixSocket) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path needs room for a terminating zero: with the 108 bytes Linux gives sun_path, 107
        // characters fit and 108 are refused.
        if (host_.size() >= sizeof addr.sun_path) throw Fail("socket path too long");
        std::memcpy(addr.sun_path, host_.data(), host_.size());
        Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!sock) throw Fail(errnoText(errno));
        const int fd = sock.get();
        {
            // Published before connecting, so that cancel() can reach the socket while the attempt
            // is going on.
            std::lock_guard lock(cancelLock_);
            fd_ = std::move(sock);
        }
        for (;;) {
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
            // A full backlog answers EAGAIN on Unix sockets; try again until the deadline.
            if (errno == EAGAIN || errno == EINTR) {
                // The short sleep below does not watch wake_, so cancellation is checked by hand
                // on each turn.
                if (cancelled_) throwCancelled();
                if (Clock::now() >= deadline) throw Fail("connect timed out");
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (errno == EINPROGRESS) break;
            throw Fail(errnoText(errno));
        }
        if (!waitFor(POLLOUT, deadline)) throw Fail("connect timed out");
        int err = 0;
        socklen_t len = sizeof err;
        // Being writable only says that the attempt has ended; SO_ERROR says whether it succeeded.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) throw Fail(errnoText(err));
        return;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port_);
    int rc = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) throw Fail(gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);

    // Each failed address overwrites this, so the exception names the last failure; the first text
    // remains only if no address was tried.
    std::string lastError = "no address";
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        Fd sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                         ai->ai_protocol));
        if (!sock) {
            lastError = errnoText(errno);
            continue;
        }
        const int fd = sock.get();
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard lock(cancelLock_);
            fd_ = std::move(sock);  // closes the previous address's attempt
            // A cancel() that came earlier could only shut down the previous socket. Checking
            // under the same lock leaves no gap: either cancel() sees the new descriptor or this
            // line sees the flag.
            if (cancelled_) throwCancelled();
        }
        int err = 0;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                lastError = errnoText(errno);
                continue;
            }
            // The addresses share one deadline, so running out of time ends the whole attempt
            // instead of moving on to the next.
            if (!waitFor(POLLOUT, deadline)) throw Fail("connect timed out");
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
        if (err == 0) return;
        lastError = errnoText(err);
    }
    throw Fail(lastError);
}

void Conn::handshake(Clock::time_point deadline) {
    SSL* ssl = SSL_new(tlsClient_ ? clientContext() : tlsServer_->ctx());
    if (!ssl) throw Fail("tls: " + sslErrorText("no session"));
    {
        // From here on the destructor frees it, also when the handshake fails.
        std::lock_guard lock(cancelLock_);
        ssl_ = ssl;
    }
    SSL_set_fd(ssl, fd_.get());
    if (tlsClient_) {
        SSL_set_ex_data(ssl, connAppIndex(), &*tlsClient_);
        if (tlsClient_->resume) {
            // Only a session made with the pinned certificate: a resumed handshake shows none.
            if (SSL_SESSION* session = tlsClient_->resume->session()) {
                // A copy of its own, for the same reason: this connection may change it.
                if (sessionPinned(session, tlsClient_->pin) && SSL_SESSION_is_resumable(session)) {
                    if (SSL_SESSION* copy = SSL_SESSION_dup(session)) {
                        // SSL_set_session() takes a reference of its own, so the copy is freed
                        // straight after.
                        SSL_set_session(ssl, copy);
                        SSL_SESSION_free(copy);
                    }
                }
                SSL_SESSION_free(session);
            }
        }
        SSL_set_connect_state(ssl);
    } else {
        SSL_set_accept_state(ssl);
    }
    for (;;) {
        int rc;
        int err;
        {
            // Held for the OpenSSL call only and not for the wait, so that cancel() has a chance
            // to get it.
            std::lock_guard lock(sslLock_);
            // SSL_get_error() also looks at this thread's error queue, so an error left from
            // earlier would make a plain "try again" look fatal.
            ERR_clear_error();
            rc = SSL_do_handshake(ssl);
            err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
        }
        if (rc == 1) {
            resumed_ = SSL_session_reused(ssl) == 1;
            return;
        }
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (!waitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                throw Fail("connect timed out");
            continue;
        }
        if (tlsClient_ && SSL_get_verify_result(ssl) != X509_V_OK)
            throw Fail("tls: certificate fingerprint does not match");
        throw Fail("tls: " + sslErrorText("handshake failed"));
    }
}

// Connecting and the handshake share one deadline. Any failure cancels the connection, which also
// runs the handler of onCancel(), and the exception goes on to the caller.
void Conn::open(Seconds timeout) {
    auto deadline = deadlineAfter(timeout);
    try {
        if (cancelled_) throwCancelled();
        if (kind_ != Kind::accepted) connectSocket(deadline);
        if (isTls()) handshake(deadline);
    } catch (...) {
        cancel();
        throw;
    }
}

// The timeout covers the whole call and not each piece. Returning normally means that the socket
// took all the bytes, not that the peer has received them.
void Conn::put(std::string_view bytes, Seconds timeout) {
    auto deadline = deadlineAfter(timeout);
    if (cancelled_) throwCancelled();
    size_t done = 0;
    while (done < bytes.size()) {
        short want = POLLOUT;
        if (ssl_) {
            int rc;
            int err = SSL_ERROR_NONE;
            {
                std::lock_guard lock(sslLock_);
                ERR_clear_error();
                size_t n = bytes.size() - done;
                rc = SSL_write(ssl_, bytes.data() + done,
                               static_cast<int>(std::min<size_t>(n, 1 << 30)));
                if (rc <= 0) err = SSL_get_error(ssl_, rc);
            }
            if (rc > 0) {
                done += static_cast<size_t>(rc);
                continue;
            }
            // TLS may have to read before it can go on writing, so the direction to wait for comes
            // from OpenSSL and not from the call made.
            if (err == SSL_ERROR_WANT_READ)
                want = POLLIN;
            else if (err != SSL_ERROR_WANT_WRITE) {
                // cancel() shuts the socket down, which makes calls in progress fail; the caller
                // should hear of the cancellation and not of the socket error it caused.
                if (cancelled_) throwCancelled();
                if (err == SSL_ERROR_SYSCALL && errno) throw sendError(errno);
                throw Fail(sslErrorText("tls send failed"));
            }
        } else {
            ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                if (cancelled_) throwCancelled();
                throw sendError(errno);
            }
        }
        if (!waitFor(want, deadline)) {
            // Part of the bytes may already be sent, so the stream cannot be used for another
            // message.
            cancel();
            throw Fail("send timed out");
        }
    }
}

// Records that the peer closed or reset the connection; other errors leave the flag as it was.
Fail Conn::sendError(int err) {
    if (err == EPIPE || err == ECONNRESET) peerGoneOnSend_ = true;
    return Fail(errnoText(err));
}

// Looks without waiting. Silence means open, a hang-up or an error means not, and waiting bytes
// need a closer look.
bool Conn::unusedAndOpen() {
    if (cancelled_ || !fd_) return false;
    pollfd p{fd_.get(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return false;
    if (!(p.revents & POLLIN)) return true;
    // A server says nothing before the request, but TLS 1.3 sends its tickets after the
    // handshake: those are read (and kept), anything else means the connection is spoilt.
    if (!ssl_) return false;
    std::lock_guard lock(sslLock_);
    ERR_clear_error();
    char c;
    // Peeking makes OpenSSL process waiting tickets without consuming any data of the application.
    // If it then wants more input, there was nothing else; data, or a close_notify from the
    // server, gives false.
    int rc = SSL_peek(ssl_, &c, 1);
    const bool quiet = rc <= 0 && SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_READ;
    ERR_clear_error();
    return quiet;
}

// Copies the bytes, so the result stays valid after further reads.
std::optional<std::string> Conn::get(size_t max, size_t min, Seconds timeout) {
    auto view = getInPlace(max, min, timeout);
    if (!view) return std::nullopt;
    return std::string(*view);
}

// Reads until at least min bytes are there, the stream ends or the deadline passes. The view
// points into this thread's buffer, so the next read on the same thread, from any Conn, overwrites
// it. nullopt stands for the end and for a timeout; cancellation and errors throw.
std::optional<std::string_view> Conn::getInPlace(size_t max, size_t min, Seconds timeout) {
    auto deadline = deadlineAfter(timeout);
    if (cancelled_) throwCancelled();
    if (eof_ || max == 0) return std::nullopt;
    if (max > kReadBufferSize) max = kReadBufferSize;
    // With max 10, a min of 50 becomes 10 and a min of 0 becomes 1. The early return for a max of
    // 0 keeps the bounds in order.
    min = std::clamp<size_t>(min, 1, max);

    // One buffer per thread: a fresh 1 MiB string per read would cost more than the read.
    // Left uninitialised, so a short-lived thread touches only the pages it reads into.
    thread_local auto buffer = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
    size_t have = 0;
    for (;;) {
        short want = POLLIN;
        if (ssl_) {
            int rc;
            int err = SSL_ERROR_NONE;
            {
                std::lock_guard lock(sslLock_);
                ERR_clear_error();
                rc = SSL_read(ssl_, buffer.get() + have, static_cast<int>(max - have));
                if (rc <= 0) err = SSL_get_error(ssl_, rc);
            }
            if (rc > 0) {
                have += static_cast<size_t>(rc);
                if (have >= min) break;
                continue;
            }
            if (err == SSL_ERROR_ZERO_RETURN) {
                // Bytes read before the end are still returned below; the next call then gives
                // nullopt.
                eof_ = true;
                break;
            }
            if (err == SSL_ERROR_WANT_WRITE)
                want = POLLOUT;
            else if (err != SSL_ERROR_WANT_READ) {
                if (cancelled_) throwCancelled();
                if (err == SSL_ERROR_SYSCALL && errno == 0) {
                    eof_ = true;
                    break;
                }
                throw Fail(err == SSL_ERROR_SYSCALL ? errnoText(errno)
                                                    : sslErrorText("tls receive failed"));
            }
        } else {
            ssize_t n = ::recv(fd_.get(), buffer.get() + have, max - have, 0);
            if (n > 0) {
                have += static_cast<size_t>(n);
                if (have >= min) break;
                continue;
            }
            if (n == 0) {
                eof_ = true;
                break;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                if (cancelled_) throwCancelled();
                throw Fail(errnoText(errno));
            }
        }
        if (!waitFor(want, deadline)) {
            // Bytes read so far in this call are dropped, so the connection is ended too: a later
            // read would continue after a gap.
            cancel();
            return std::nullopt;
        }
    }
    if (have == 0) return std::nullopt;
    return std::string_view(buffer.get(), have);
}

// sendfile() moves the local offset at and leaves the file's own position alone, so that position
// neither matters nor changes.
void Conn::putFile(int file, int64_t offset, size_t n, Seconds timeout) {
    auto deadline = deadlineAfter(timeout);
    if (cancelled_) throwCancelled();
    // sendfile() writes straight to the socket, so on a TLS connection the file would go out
    // unencrypted.
    if (isTls()) throw Fail("putFile needs a plain socket");
    off_t at = offset;
    while (n > 0) {
        ssize_t sent = ::sendfile(fd(), file, &at, n);
        if (sent > 0) {
            n -= static_cast<size_t>(sent);
            continue;
        }
        // The file ended before n bytes were sent, and trying again would never finish.
        if (sent == 0) throw Fail("file ended early");
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            if (cancelled_) throwCancelled();
            throw sendError(errno);
        }
        if (!waitFor(POLLOUT, deadline)) {
            cancel();
            throw Fail("send timed out");
        }
    }
}

std::optional<Endpoint> Conn::localEndpoint() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Under the lock: open() may be replacing the descriptor on another thread.
    std::lock_guard lock(cancelLock_);
    if (!fd_ || getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return endpointOf(ss);
}

std::optional<Endpoint> Conn::peerEndpoint() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    std::lock_guard lock(cancelLock_);
    if (!fd_ || getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return endpointOf(ss);
}

}  // namespace vantry
