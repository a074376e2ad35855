#pragma once
// The companion app on the simulated phone: its state (open, disk on, Wi-Fi, pairing, the
// disk's top folder, read-only, full), the answers of its control service, and the WebDAV
// server that serves its container folder. No sockets here: the Phone puts it on its ports.
//
// Every operation is safe from any thread. The WebDAV server is a ClosedDisk over a
// FolderAFC of the container; it is rebuilt when the top or read-only setting changes, since
// a ClosedDisk's settings are fixed.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Link.h"
#include "control/ControlProtocol.h"

namespace vantry {
class ClosedDisk;
struct FolderKnobs;
}  // namespace vantry

namespace vantry::sim {

// What the app does with a PAIR: answer with the password, refuse, or keep the user
// "thinking" (hold the connection without answering).
enum class Pairing { allow, deny, wait };

struct AppSettings {
    std::string container;  // folder standing for the app's container; Documents lives in it
    std::string password;   // the disk password; one word
    std::string name;       // the phone's name, given with the password
};

class App {
  public:
    // Why the settings cannot work (password not one printable word, answer too long), or
    // nullopt when they can.
    static std::optional<std::string> refuse(const AppSettings& settings);

    // Creates container/Documents if missing and builds the WebDAV server with the whole of
    // Documents as top. The app starts open, disk on, Wi-Fi on, pairing allowed, writable.
    // Throws Fail for settings refuse() refuses or a container that cannot be used.
    explicit App(AppSettings settings);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    void setOpen(bool open);
    void setDiskOn(bool on);
    void setWifi(bool on);
    void setPairing(Pairing pairing);
    void setReadOnly(bool readOnly);
    void setFull(bool full);
    // The Wi-Fi server's "host:port" and certificate fingerprint; an empty address while it
    // does not listen (the greeting then leaves the Wi-Fi words out).
    void setWifiAddress(std::string hostPort, std::string fingerprint);

    struct View {
        bool open = true;
        bool diskOn = true;
        bool wifi = true;
        bool readOnly = false;
        bool full = false;
        Pairing pairing = Pairing::allow;
        std::vector<std::string> top;  // below Documents; empty: Documents itself
    };
    View view() const;

    // The answer to HELLO in the current state.
    std::string greeting() const;
    // The DOCS word: "/" for Documents, else the top's names percent-encoded, joined by "/".
    std::string docs() const;
    std::string proof() const;  // cablePath of the password: the disk's base path

    // The answer to one command line (without its line end), or nullopt to close without
    // one (the app is closed). PAIR while pairing waits blocks until the knob changes, the app
    // closes, stop() is called or peerGone() returns true (asked every few tenths of a second,
    // never under the app's lock).
    std::optional<std::string> answer(std::string_view line, const std::function<bool()>& peerGone);

    // The WebDAV server for one connection, or an empty function while the app is closed,
    // the disk is off, or no server can be built (the top folder is gone).
    Link::Upstream upstream();

    // Ends every PAIR being held; later ones get no answer.
    void stop();

  private:
    std::string greetingLocked(const std::string& docs, bool worstCase) const;
    std::string root(std::string_view args);
    // A new server for the given top and writes setting; nullptr when it cannot be built.
    std::shared_ptr<ClosedDisk> build(const std::vector<std::string>& top, bool writes) const;

    const AppSettings settings_;
    const std::string proof_;
    const std::shared_ptr<FolderKnobs> knobs_;
    // The read-only switch for requests on connections already open.
    const std::shared_ptr<std::atomic<bool>> readOnlyNow_ =
        std::make_shared<std::atomic<bool>>(false);

    std::mutex buildLock_;  // one rebuild at a time; held over building, never a network wait

    mutable std::mutex lock_;  // guards what follows; short
    std::condition_variable changed_;
    View view_;
    bool stopping_ = false;
    std::string wifiAddress_;
    std::string fingerprint_;
    std::shared_ptr<ClosedDisk> disk_;
};

// The top named by a ROOT path below the Documents folder docsDir: "/" is Documents itself,
// else percent-encoded names joined by "/". nullopt for anything unsafe or absent: an absolute
// path, a name that does not decode, ".", "..", an encoded "/" or NUL, or a path that is not
// an existing folder reached without leaving docsDir (symbolic links included).
std::optional<std::vector<std::string>> folderBelow(const std::string& docsDir,
                                                    std::string_view path);

}  // namespace vantry::sim
