#pragma once
// A loopback HTTPS server for the update feed's suites: answers each connection with the next
// of its canned replies (then stops accepting) and keeps each request head. Its thread goes
// with it. Its certificate is a throwaway self-signed one, made once per process, which the
// feed is told to trust (setFeedCaFileForTesting): verification stays on. A plain http
// server is there too, to show that the feed never reaches one.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Conn.h"
#include "platform/Listener.h"
#include "support.h"
#include "tls/TlsServer.h"
#include "updates/Feed.h"

namespace vantry::testing {

// A whole HTTP/1.1 answer that closes its connection.
inline std::string httpAnswer(int status, const std::string& body, const std::string& extra = {}) {
    return "HTTP/1.1 " + std::to_string(status) +
           " Canned\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// The throwaway certificate for 127.0.0.1, trusted by the feed from the first call on.
inline const SelfSigned& feedCertificate() {
    static const TempDir dir("feed-tls");
    static const SelfSigned cert = [] {
        SelfSigned made = makeSelfSigned(dir.path().string(), "127.0.0.1");
        setFeedCaFileForTesting(made.certPath);
        return made;
    }();
    return cert;
}

class FeedServer {
  public:
    enum class Scheme { https, http };

    explicit FeedServer(std::vector<std::string> replies, Scheme scheme = Scheme::https)
        : listener_(Listener::tcp()), scheme_(scheme), replies_(std::move(replies)) {
        if (scheme_ == Scheme::https) {
            const SelfSigned& cert = feedCertificate();
            tls_ = std::make_shared<TlsServer>(cert.certPath, cert.keyPath);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~FeedServer() {
        listener_->cancel();
        thread_.join();
    }
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;

    std::string url(const std::string& path = "/appcast.xml") const {
        return std::string(scheme_ == Scheme::https ? "https" : "http") + "://127.0.0.1:" +
               std::to_string(listener_->port()) + path;
    }
    std::vector<std::string> heads() const {
        std::lock_guard lock(mutex_);
        return heads_;
    }

  private:
    void serve() {
        for (const auto& reply : replies_) {
            Fd fd = listener_->accept();
            if (!fd) return;
            try {
                auto conn = Conn::accepted(std::move(fd), tls_);
                conn->open(Seconds(10));
                std::string head;
                while (head.find("\r\n\r\n") == std::string::npos) {
                    auto got = conn->get(65536, 1, Seconds(10));
                    if (!got) break;
                    head += *got;
                }
                {
                    std::lock_guard lock(mutex_);
                    heads_.push_back(head);
                }
                conn->put(reply, Seconds(10));
            } catch (const Fail&) {
                // The client gave up part-way (the size cap, a refused certificate): nothing
                // to answer.
            }
        }
    }

    std::unique_ptr<Listener> listener_;
    const Scheme scheme_;
    std::shared_ptr<TlsServer> tls_;
    const std::vector<std::string> replies_;
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

}  // namespace vantry::testing
