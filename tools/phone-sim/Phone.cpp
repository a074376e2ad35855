/*
 * Puts one simulated phone together and changes its state while it runs. Connections to cable_ go
 * through link_ to the upstream of app_; Wi-Fi connections reach the same upstream after crossing
 * wifiPath_ and a TLS layer; control connections get a one-line answer from app_. mux_ maps phone
 * ports to the local control and cable servers, so these must be listening before their ports are
 * handed to it. Admin clients send command lines, which run() applies one at a time under
 * knobLock_ to app_, mux_, link_, the paths and the knobs shared with the device services.
 */
#include "Phone.h"

#include <poll.h>
#include <sys/socket.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "afc/FolderAFC.h"
#include "http/Http.h"

namespace vantry::sim {
namespace {

constexpr Seconds kCommandWait{30};  // for a control command line to arrive
constexpr Seconds kHandshakeLimit{10};  // the Wi-Fi's TLS handshake, once its bytes got through
constexpr Seconds kAdminIdle{3600};  // an admin client silent this long is dropped
constexpr size_t kAdminLineLimit = 4096;
constexpr const char* kLoopback = "127.0.0.1";

// A private folder removed with everything in it when this goes.
class TempDir {
  public:
    explicit TempDir(const std::string& root) {
        std::string pattern = root + "/vantry-phone-sim-XXXXXX";
        // mkdtemp replaces the X's in pattern with the name it picked, so pattern is the folder's
        // path only after the call succeeds.
        if (!::mkdtemp(pattern.data())) throw Fail("cannot make a folder in " + root);
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload does not throw for a file it cannot remove; an exception leaving
        // a destructor would end the program.
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The caller's folder wins, then a TMPDIR that is set and not empty, then /tmp.
std::string tempRoot(const std::string& given) {
    if (!given.empty()) return given;
    const char* env = ::getenv("TMPDIR");
    return env && *env ? env : "/tmp";
}

const char* onOff(bool on) {
    return on ? "on" : "off";
}

const char* pairingWord(Pairing p) {
    switch (p) {
        case Pairing::allow:
            return "allow";
        case Pairing::deny:
            return "deny";
        case Pairing::wait:
            return "wait";
    }
    return "?";
}

// The peer closed its side, or the connection is cancelled.
bool peerGone(Conn& c) {
    if (c.cancelled()) return true;
    // POLLRDHUP has to be asked for, while the other three flags are reported anyway. POLLIN is
    // left out, so unread bytes do not count as a closed peer, and the zero timeout makes this a
    // check that does not wait.
    pollfd p{c.fd(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

}  // namespace

Phone::Phone(PhoneOptions options) : options_(std::move(options)) {
    app_ = std::make_unique<App>(AppSettings{options_.folder, options_.password, options_.name});

    {
        // The key only has to live until the server context has loaded it.
        TempDir dir(tempRoot(options_.tempRoot));
        auto made = makeSelfSigned(dir.path(), options_.name);
        tls_ = std::make_shared<TlsServer>(made.certPath, made.keyPath);
        fingerprint_ = made.fingerprint;
    }

    auto carry = [this](std::shared_ptr<Conn> c) { link_.carry(c, app_->upstream()); };
    control_ = std::make_unique<Server>([this](std::shared_ptr<Conn> c) { serveControl(c); });
    cable_ = std::make_unique<Server>(carry);
    wifi_ = std::make_unique<Server>([this](std::shared_ptr<Conn> c) { serveWifi(c); });
    // Set before listenWifi(), so even the first Wi-Fi client crosses the chosen link model.
    wifiPath_.set(options_.wifiLink);
    control_->listenTcp();
    cable_->listenTcp();
    listenWifi();

    // Keys take a while to make: made before the phone shows up on usbmuxd, so a client that
    // sees it can reach lockdownd at once.
    record_ = std::make_shared<const PairRecord>(PairRecord::make());
    mux_ = std::make_unique<MuxServer>(options_.usbmuxd, options_.serial);
    mux_->cable().set(options_.cableLink);
    trusted_ = !options_.untrusted;
    mux_->setTrusted(trusted_);
    mux_->setPort(control::kControlPort, control_->port());
    mux_->setPort(control::kWebDavPort, cable_->port());

    mux_->setPairRecord(record_->plist(), record_->systemBuid);
    deviceKnobs_->trusted = trusted_;
    afcKnobs_ = std::make_shared<FolderKnobs>();
    DeviceValues values;
    values.serial = options_.serial;
    values.name = options_.name;
    // The services hold on to what they are given: mux_ must outlive them, as the destructor's
    // order ensures. The AFC factory captures a copy of the folder and a share of afcKnobs_, not
    // this, and opens the folder anew on each call.
    services_ = std::make_unique<DeviceServices>(
        *mux_, record_, values, deviceKnobs_,
        [folder = options_.folder, knobs = afcKnobs_]() -> std::shared_ptr<AFC> {
            return FolderAFC::open(folder, knobs);
        });

    if (!options_.admin.empty()) {
        // The admin socket opens last because its commands reach into all the members built above.
        admin_ = std::make_unique<Server>([this](std::shared_ptr<Conn> c) { serveAdmin(c); });
        admin_->listenUnix(options_.admin);
    }
}

// Tears down in dependency order. The admin server goes first because run() uses the other
// members, and services_ goes before mux_, which it was given by reference.
Phone::~Phone() {
    admin_.reset();
    app_->stop();
    services_.reset();
    mux_.reset();
    control_.reset();
    cable_.reset();
    wifi_.reset();
}

void Phone::listenWifi() {
    uint16_t port = 0;
    try {
        // If the earlier port is taken, listenTcp throws Fail and the fallback asks for port 0,
        // which lets the system pick a free one. app_ is told the port actually bound, so the
        // address it has matches the listener in both cases.
        port = wifi_->listenTcp(wifi_->port());  // the address the Mac has learnt, if free
    } catch (const Fail&) {
        port = wifi_->listenTcp(0);
    }
    app_->setWifiAddress(std::string(kLoopback) + ":" + std::to_string(port), fingerprint_);
}

// Closing the app leaves control_ and cable_ listening and only removes their ports from mux_, so
// reopening just maps the same local ports again. Wi-Fi does stop, and returns only if its own
// switch is still on.
void Phone::openApp(bool open) {
    app_->setOpen(open);
    if (open) {
        mux_->setPort(control::kControlPort, control_->port());
        mux_->setPort(control::kWebDavPort, cable_->port());
        if (app_->view().wifi && !wifi_->listening()) listenWifi();
        return;
    }
    // A closed app has no sockets: nothing answers and whatever was open breaks.
    mux_->setPort(control::kControlPort, std::nullopt);
    // Both ports are unmapped before the dropAll() calls below, so a client that reconnects after
    // being dropped finds no mapping and is refused.
    mux_->setPort(control::kWebDavPort, std::nullopt);
    wifi_->stop();
    app_->setWifiAddress({}, {});
    control_->dropAll();
    cable_->dropAll();
}

// The Wi-Fi listener runs only while the app is open and Wi-Fi is on. Switched on with the app
// closed, this only records the wish in app_, and openApp(true) starts listening later.
void Phone::switchWifi(bool on) {
    app_->setWifi(on);
    if (on) {
        if (app_->view().open && !wifi_->listening()) listenWifi();
        return;
    }
    wifi_->stop();
    app_->setWifiAddress({}, {});
}

// Applies one command and returns the line to send back: "ok", the status text, or "error: " with
// the reason. Exceptions are caught here, so a failing command does not end the admin connection;
// steps done before the throw stay done.
std::string Phone::run(const Command& command) {
    using Verb = Command::Verb;
    std::lock_guard g(knobLock_);
    try {
        switch (command.verb) {
            case Verb::plugged:
                if (command.on) {
                    mux_->plug();
                } else {
                    mux_->unplug();
                    // The tunnels are gone; so are the sessions and vends they carried.
                    services_->dropAll();
                }
                break;
            case Verb::app:
                openApp(command.on);
                break;
            case Verb::disk:
                app_->setDiskOn(command.on);
                break;
            case Verb::wifi:
                switchWifi(command.on);
                break;
            case Verb::pairing:
                app_->setPairing(command.pairing);
                break;
            case Verb::trust:
                // Trust is kept in three places that must change together: mux_ decides whether
                // ReadPairRecord finds a record, deviceKnobs_ informs the device services, and
                // trusted_ is what status prints.
                mux_->setTrusted(command.on);
                deviceKnobs_->trusted = command.on;
                trusted_ = command.on;
                break;
            case Verb::readOnly:
                app_->setReadOnly(command.on);
                break;
            case Verb::full:
                // Both ways into the folder have to look full: app_ covers its own upstream,
                // afcKnobs_ the AFC side.
                app_->setFull(command.on);
                afcKnobs_->full = command.on;
                break;
            case Verb::fileSharing:
                deviceKnobs_->fileSharing = command.on;
                break;
            case Verb::lock:
                deviceKnobs_->locked = command.on;
                break;
            case Verb::vend:
                deviceKnobs_->vend = command.on;
                break;
            case Verb::network:
                mux_->setNetworkEntry(command.on);
                network_ = command.on;
                break;
            case Verb::busy:
                link_.setBusy(command.number);
                break;
            case Verb::cut:
                link_.setCut(command.number);
                break;
            case Verb::rate:
                link_.setRate(command.number);
                break;
            case Verb::link:
                // Off clears the model of both paths, while on sets only the path the command
                // names and leaves the other as it was.
                if (!command.on) {
                    mux_->cable().set(std::nullopt);
                    wifiPath_.set(std::nullopt);
                } else {
                    (command.wifiLink ? wifiPath_ : mux_->cable()).set(command.line);
                }
                break;
            case Verb::status:
                break;
            // Nothing to do here: serveAdmin() acts on quit after the "ok" has been sent.
            case Verb::quit:
                break;
        }
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
    if (command.verb == Verb::status) return statusLocked();
    return "ok";
}

std::string Phone::status() const {
    std::lock_guard g(knobLock_);
    return statusLocked();
}

// Expects knobLock_ to be held. run() already holds it when it needs the text, so it calls this
// rather than status(), which takes the lock itself.
std::string Phone::statusLocked() const {
    auto v = app_->view();
    // One line of key=value pairs split by spaces. wifiport is 0 while Wi-Fi is not listening;
    // controlport and cableport keep their numbers with the app closed, since those servers stay
    // up.
    std::string out =
        "plugged=" + std::string(onOff(mux_->plugged())) + " app=" + (v.open ? "open" : "closed") +
        " disk=" + onOff(v.diskOn) + " wifi=" + onOff(v.wifi) +
        " pairing=" + pairingWord(v.pairing) + " trust=" + onOff(trusted_) +
        " readonly=" + onOff(v.readOnly) + " full=" + onOff(v.full) +
        " afc=" + onOff(deviceKnobs_->fileSharing) + " lock=" + onOff(deviceKnobs_->locked) +
        " vend=" + (deviceKnobs_->vend ? "allow" : "deny") + " network=" + onOff(network_) +
        " busy=" + std::to_string(link_.busy()) + " cut=" + std::to_string(link_.cut()) +
        " rate=" + std::to_string(link_.rate()) + " deviceid=" + std::to_string(mux_->deviceId()) +
        " serial=" + options_.serial + " top=" + app_->docs() +
        " controlport=" + std::to_string(control_->port()) +
        " cableport=" + std::to_string(cable_->port()) +
        " wifiport=" + std::to_string(wifi_->listening() ? wifi_->port() : 0) +
        " lockdownport=" + std::to_string(services_->lockdownPort()) +
        " tunnels=" + std::to_string(mux_->openTunnels()) +
        " housearrest=" + std::to_string(services_->houseArrestSessions()) +
        " housearrestrefused=" + std::to_string(services_->houseArrestRefused()) +
        " cablelink=" + describePath(mux_->cable().settings()) +
        " wifilink=" + describePath(wifiPath_.settings()) +
        " cablebytes=" + std::to_string(mux_->cable().bytes()) +
        " wifibytes=" + std::to_string(wifiPath_.bytes());
    return out;
}

std::vector<std::string> Phone::describe() const {
    std::vector<std::string> lines = {
        "usbmuxd: " + options_.usbmuxd + " (serial " + options_.serial + ")",
        "control: phone port " + std::to_string(control::kControlPort) + " -> " + kLoopback + ":" +
            std::to_string(control_->port()),
        "webdav: phone port " + std::to_string(control::kWebDavPort) + " -> " + kLoopback + ":" +
            std::to_string(cable_->port()) + " (folder " + options_.folder + ")",
        "wifi: " + std::string(kLoopback) + ":" + std::to_string(wifi_->port()) + " fingerprint " +
            fingerprint_,
        "device services: lockdownd on phone port " + std::to_string(kLockdownPort) + " -> " +
            kLoopback + ":" + std::to_string(services_->lockdownPort()) + ", house_arrest vends " +
            kAppIdentifier + " (AFC over " + options_.folder + "), HostID " + record_->hostId,
    };
    if (admin_) lines.push_back("admin: " + options_.admin);
    return lines;
}

void Phone::serveControl(const std::shared_ptr<Conn>& c) {
    std::string line;
    // One deadline covers the whole line, not each read: if the first bytes take 10 of the 30
    // seconds, the next get has 20 left. A client sending a byte at a time cannot stretch it.
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(kCommandWait);
    size_t end;
    while ((end = line.find('\n')) == std::string::npos) {
        // A full line without its end is dropped unanswered. This test also keeps the size passed
        // to get below at 1 or more.
        if (line.size() >= control::kCommandLimit) return;
        auto bytes =
            c->get(control::kCommandLimit - line.size(), 1, Seconds(deadline - Clock::now()));
        if (!bytes) {
            if (line.empty() || c->cancelled()) return;
            end = line.size();  // the peer ended its side after the command
            break;
        }
        line += *bytes;
    }
    // Anything after the first line end is discarded. For "hello\r\nmore", end is 6, the resize
    // leaves "hello\r", and the next step removes the '\r'.
    line.resize(end);
    if (!line.empty() && line.back() == '\r') line.pop_back();

    // The callback lets app_ find out while it works whether the asker has left. With no answer,
    // nothing is sent.
    auto answer = app_->answer(line, [&] { return peerGone(*c); });
    if (!answer) return;
    std::string out = *answer + "\n";
    if (out.size() > control::kAnswerLimit) out.resize(control::kAnswerLimit);
    c->put(out, kSendLimit);
}

// Splits the phone's end of a Wi-Fi connection in two with a socket pair: this thread bridges raw
// to near across wifiPath_, and a second thread speaks TLS on served. The link model therefore
// carries the encrypted bytes, handshake included.
void Phone::serveWifi(const std::shared_ptr<Conn>& raw) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    // Both descriptors get an owner at once, so they are closed if either Conn below cannot be
    // made.
    Fd nearFd(pair[0]), servedFd(pair[1]);
    std::shared_ptr<Conn> near, served;
    try {
        near = Conn::accepted(std::move(nearFd));
        served = Conn::accepted(std::move(servedFd), tls_);
    } catch (const Fail&) {
        return;  // out of descriptors: this client goes unserved
    }
    // The thread uses this and is joined before the method returns. It catches exceptions itself,
    // because one leaving a thread function would end the program. Its final cancel lets the
    // bridge see the end of the stream.
    std::thread phone([this, served] {
        try {
            served->open(kHandshakeLimit);
            link_.carry(served, app_->upstream());
        } catch (const std::exception&) {
        }
        served->cancel();
    });
    // TCP's handshake is one round trip before the first byte.
    if (wifiPath_.setUp(*raw)) wifiPath_.bridge(*raw, *near);
    // These run even when setUp fails and no bridge was made. Cancelling near ends the stream for
    // the other thread, which could otherwise keep join() waiting.
    raw->cancel();
    near->cancel();
    phone.join();
}

// buf outlives each command, so lines that arrive together are answered in order without another
// read: from "a\nb\n" the first pass takes "a" and leaves "b\n" for the next.
void Phone::serveAdmin(const std::shared_ptr<Conn>& c) {
    std::string buf;
    for (;;) {
        size_t end;
        while ((end = buf.find('\n')) == std::string::npos) {
            // Tested only while buf has no line end. With 4095 bytes waiting, one more read of up
            // to 4096 can bring buf to 8191 at most.
            if (buf.size() >= kAdminLineLimit) {
                c->put("error: line too long\n", kSendLimit);
                return;
            }
            auto bytes = c->get(kAdminLineLimit, 1, kAdminIdle);
            if (!bytes) {
                if (buf.empty() || c->cancelled()) return;
                end = buf.size();  // a last command without its line end
                // With a line end added, the last command is cut out like the others. buf is then
                // empty, and the next get that returns nothing ends the loop.
                buf.push_back('\n');
                break;
            }
            buf += *bytes;
        }
        std::string line = buf.substr(0, end);
        buf.erase(0, end + 1);

        auto parsed = parseCommand(line);
        // parseCommand gives either a Command or the reason it could not read one. A bad line
        // costs only an error reply, and the client may go on.
        if (auto* why = std::get_if<std::string>(&parsed)) {
            c->put("error: " + *why + "\n", kSendLimit);
            continue;
        }
        const auto& command = std::get<Command>(parsed);
        c->put(run(command) + "\n", kSendLimit);
        // The "ok" has already been sent, so the client gets its answer before onQuit is called.
        if (command.verb == Command::Verb::quit) {
            if (options_.onQuit) options_.onQuit();
            return;
        }
    }
}

}  // namespace vantry::sim
