#include "controller/Saved.h"

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/Log.h"
#include "platform/DesktopWords.h"

namespace vantry::Saved {

namespace {

// The items' label and service attribute: the program's name.
const char* service() {
    static const std::string name(words::kProduct);
    return name.c_str();
}

// Items are found by their attributes alone, whichever program made them.
const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema v{};
        v.name = "org.vantry.Password";
        v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return &s;
}

struct GObjectFree {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectFree>;

// A GError the call fills in, freed when it goes.
class Error {
  public:
    Error() = default;
    ~Error() {
        if (e_) g_error_free(e_);
    }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    GError** out() { return &e_; }
    explicit operator bool() const { return e_ != nullptr; }
    std::string reason() const {
        if (g_error_matches(e_, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            return "no answer in " + std::to_string(kKeychainDeadline.count()) + " s";
        return e_->message;
    }

  private:
    GError* e_ = nullptr;
};

// A GCancellable that a timer thread cancels once the keychain deadline passes, so a hung
// keyring daemon cannot hold the calling thread longer. The timer ends with this object.
class Deadline {
  public:
    Deadline() : cancellable_(g_cancellable_new()) {
        timer_ = std::thread([this] {
            std::unique_lock lock(m_);
            if (!cv_.wait_for(lock, kKeychainDeadline, [this] { return done_; }))
                g_cancellable_cancel(cancellable_.get());
        });
    }
    ~Deadline() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_one();
        timer_.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    GCancellable* get() const { return cancellable_.get(); }

  private:
    GPtr<GCancellable> cancellable_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread timer_;
};

// Passwords set while the keychain did not answer; this run only.
std::mutex memoryLock;
std::map<std::string, std::string> memory;

void unavailable(const std::string& reason) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) log("keychain: unavailable (" + reason + ")");
}

// Storing into a locked collection would ask for a password prompt nobody answers.
std::optional<std::string> whyNotWritable(GCancellable* cancel) {
    Error err;
    GPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, cancel, err.out()));
    if (err || !service) return err ? err.reason() : "no Secret Service";
    GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, err.out()));
    if (err) return err.reason();
    if (!collection) return "no default collection";
    if (secret_collection_get_locked(collection.get())) return "collection locked";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> password(const std::string& serial) {
    {
        // Only a set that missed the keychain leaves a password here: it is the newest.
        std::lock_guard lock(memoryLock);
        if (auto it = memory.find(serial); it != memory.end()) return it->second;
    }
    Deadline deadline;
    Error err;
    gchar* found = secret_password_lookup_sync(schema(), deadline.get(), err.out(), "service",
                                               service(), "account", serial.c_str(), nullptr);
    if (err) {
        unavailable(err.reason());
        return std::nullopt;
    }
    if (!found) return std::nullopt;
    std::optional<std::string> out;
    if (g_utf8_validate(found, -1, nullptr)) out = found;
    secret_password_free(found);
    return out;
}

void set(const std::string& serial, const std::string& password) {
    forget(serial);
    Deadline deadline;
    std::optional<std::string> why = whyNotWritable(deadline.get());
    if (!why) {
        Error err;
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, service(), password.c_str(),
                                   deadline.get(), err.out(), "service", service(), "account",
                                   serial.c_str(), nullptr);
        if (!err) return;
        why = err.reason();
    }
    unavailable(*why);
    std::lock_guard lock(memoryLock);
    memory[serial] = password;
}

void forget(const std::string& serial) {
    {
        std::lock_guard lock(memoryLock);
        memory.erase(serial);
    }
    Deadline deadline;
    Error err;
    secret_password_clear_sync(schema(), deadline.get(), err.out(), "service", service(), "account",
                               serial.c_str(), nullptr);
    if (err) unavailable(err.reason());
}

}  // namespace vantry::Saved
