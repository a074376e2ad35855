// The usbmuxd client against scripted servers, and against the simulated usbmuxd.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "MuxServer.h"
#include "base/Log.h"
#include "platform/Listener.h"
#include "usbmux/MuxWatch.h"
#include "usbmux/Usbmux.h"
#include "usbmux/UsbmuxProtocol.h"
#include "usbmux_support.h"

using namespace vantry;
using vantry::testing::secondsSince;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vantry::testing::eventually;
using vantry::testing::PhonePort;
using vantry::testing::TempDir;

namespace {

// Tests the usbmuxd client functions usbPhone, trusted and usbTunnel, and the event listener
// MuxWatch, over real sockets. Helpers build property lists and frames, broken ones included.
// FakeMux plays a script to its clients and records what they sent, while the SimMux fixture runs
// the full simulated MuxServer. The UsbmuxClient fixture points USBMUXD_SOCKET_ADDRESS at a path
// in a temporary directory, so a server has to be listening there before a client function is
// called. The servers work on threads of their own, which is why many checks wait with eventually
// or seen instead of looking once.
constexpr uint16_t kWebdavPort = 8092;
constexpr const char* kSerial = "00008110-SIMULATED";

// --- property-list helpers ---

PlistPtr parse(std::string_view bytes) {
    // Stays null for empty or unreadable bytes; str and num accept that null.
    plist_t p = nullptr;
    if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &p);
    return PlistPtr(p);
}

std::string xml(plist_t node) {
    return plistXml(node);
}

// A null dict must not reach plist_dict_get_item, so it is treated like a missing key.
std::optional<std::string> str(plist_t dict, const char* key) {
    return plistText(dict ? plist_dict_get_item(dict, key) : nullptr);
}

std::optional<uint64_t> num(plist_t dict, const char* key) {
    return plistUint(dict ? plist_dict_get_item(dict, key) : nullptr);
}

// A device list entry; nullopt leaves the key out.
plist_t entry(std::optional<uint64_t> id, const char* type, std::optional<std::string> serial) {
    // props passes into e below, and e belongs to the caller, who hands it to a list or wraps it
    // in a PlistPtr.
    plist_t props = plist_new_dict();
    plist_dict_set_item(props, "ConnectionType", plist_new_string(type));
    if (serial) plist_dict_set_item(props, "SerialNumber", plist_new_string(serial->c_str()));
    plist_t e = plist_new_dict();
    if (id) plist_dict_set_item(e, "DeviceID", plist_new_uint(*id));
    plist_dict_set_item(e, "Properties", props);
    return e;
}

std::string deviceList(std::vector<plist_t> entries) {
    PlistPtr list(plist_new_array());
    // Appending hands each entry over to the array, so the callers must not free them.
    for (plist_t e : entries) plist_array_append_item(list.get(), e);
    PlistPtr d(plist_new_dict());
    // release is needed because the dictionary now owns the array; otherwise both PlistPtrs would
    // free it.
    plist_dict_set_item(d.get(), "DeviceList", list.release());
    return usbmux::frame(xml(d.get()));
}

// A whole reply frame holding the dictionary made by `fill`.
std::string replyWith(const std::function<void(plist_t)>& fill) {
    // fill adds keys to a dictionary that stays owned here, and must not free it.
    PlistPtr d(plist_new_dict());
    fill(d.get());
    return usbmux::frame(xml(d.get()));
}

// Number 0 means success, as in the tunnel and Listen tests; the tests use 2 and 3 as refusals.
std::string resultFrame(uint64_t number) {
    return replyWith([&](plist_t d) {
        plist_dict_set_item(d, "MessageType", plist_new_string("Result"));
        plist_dict_set_item(d, "Number", plist_new_uint(number));
    });
}

// A header whose length field is `length`, followed by `body`.
std::string rawFrame(uint32_t length, std::string_view body = {}, uint32_t type = 8) {
    // The length is written as given, whatever the size of body, which is how the tests claim too
    // much or too little. It counts the 16 header bytes as well: 16 means an empty body, and 25
    // goes with a body of 9 bytes.
    std::string out;
    for (uint32_t v : {length, 1u, type, 1u}) usbmux::appendLe32(out, v);
    return out.append(body);
}

// Reads one frame; nullopt when the peer closes first.
std::optional<std::pair<usbmux::Header, PlistPtr>> readFrame(Conn& c, Seconds limit = 5s) {
    auto head = c.get(usbmux::kHeaderSize, usbmux::kHeaderSize, limit);
    if (!head || head->size() < usbmux::kHeaderSize) return std::nullopt;
    auto h = usbmux::parseHeader(*head);
    std::string body;
    // The body may arrive in several pieces, so each read asks for what is still missing and is
    // content with one byte.
    while (body.size() < h.length - usbmux::kHeaderSize) {
        auto piece = c.get(h.length - usbmux::kHeaderSize - body.size(), 1, limit);
        if (!piece) return std::nullopt;
        body += *piece;
    }
    return std::make_pair(h, parse(body));
}

// --- a scripted usbmuxd ---

// Serves each connection on its own thread: reads one request frame, then runs the script,
// then waits for the client to close. Records what it saw.
class FakeMux {
  public:
    using Script = std::function<void(Conn&)>;
    struct Seen {
        usbmux::Header header;
        std::string body;
        bool clientClosed = false;  // the client closed after the script (not a time-out)
    };

    // A Unix socket at `path`, or loopback TCP when path is empty.
    FakeMux(std::string path, Script script)
        : listener_(path.empty() ? Listener::tcp() : Listener::unixSocket(path)),
          script_(std::move(script)) {
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~FakeMux() {
        // The order matters. Cancelling the listener ends acceptLoop, and after its join no thread
        // or connection can be added. Cancelling the connections then wakes the serving threads.
        listener_->cancel();
        acceptor_.join();
        {
            std::lock_guard g(lock_);
            for (auto& c : conns_) c->cancel();
        }
        // Joined without the lock, because serve takes it at its end to store the record and would
        // otherwise never finish.
        for (auto& t : threads_) t.join();
    }
    uint16_t tcpPort() const { return listener_->port(); }
    int connections() const { return connections_; }
    // What the n-th connection (in order of arrival) sent, once its thread is done with it.
    Seen seen(size_t n) {
        Seen out;
        bool done = eventually([&] {
            std::lock_guard g(lock_);
            // The flag is set together with the finished record, so a connection still being
            // served is waited for. If the wait fails, the test is marked as failed and an empty
            // record is returned.
            if (n >= seen_.size() || !seen_[n].second) return false;
            out = seen_[n].first;
            return true;
        });
        if (!done) ADD_FAILURE() << "no connection " << n;
        return out;
    }
    // A connection of the test's own, counted like any other once accepted: since connections
    // are accepted in order of arrival, any client's earlier connection is counted by then.
    void mark() {
        auto c = listener_->path().empty() ? Conn::tcp("127.0.0.1", listener_->port())
                                           : Conn::unixSocket(listener_->path());
        // Opening is enough: the server counts the connection when it accepts it, before reading
        // anything. Tests that call mark must therefore allow for one connection more.
        c->open(3s);
        c->cancel();
    }

  private:
    void acceptLoop() {
        for (;;) {
            Fd fd = listener_->accept();
            // An empty descriptor means the listener was cancelled, which is the normal end of the
            // loop.
            if (!fd) return;
            auto c = Conn::accepted(std::move(fd));
            std::lock_guard g(lock_);
            // Fixed under the lock at acceptance, so records keep the order of arrival even when
            // the threads finish in another. serve gets an index and not a reference, since seen_
            // may move its elements as it grows.
            size_t index = seen_.size();
            seen_.emplace_back();
            conns_.push_back(c);
            ++connections_;
            threads_.emplace_back([this, c, index] { serve(*c, index); });
        }
    }
    void serve(Conn& c, size_t index) {
        Seen s;
        try {
            auto f = c.get(usbmux::kHeaderSize, usbmux::kHeaderSize, 5s);
            if (f && f->size() == usbmux::kHeaderSize) {
                s.header = usbmux::parseHeader(*f);
                size_t want =
                    std::max<size_t>(s.header.length, usbmux::kHeaderSize) - usbmux::kHeaderSize;
                while (s.body.size() < want) {
                    auto piece = c.get(want - s.body.size(), 1, 5s);
                    if (!piece) break;
                    s.body += *piece;
                }
            }
            // Runs even when the request was cut short or did not come, so a script must not rely
            // on one.
            script_(c);
            if (!c.cancelled()) {
                // Holds the connection open until the client closes it. More bytes from the client
                // make ended false, and running into the limit shows as cancelled, so clientClosed
                // is true only for a real close.
                bool ended = !c.get(1 << 16, 1, 30s);
                s.clientClosed = ended && !c.cancelled();
            }
        } catch (const Fail&) {
        }
        // Reached after a Fail too, so seen does not wait in vain for a connection that broke.
        std::lock_guard g(lock_);
        seen_[index] = {s, true};
    }

    std::unique_ptr<Listener> listener_;
    Script script_;
    std::thread acceptor_;
    std::mutex lock_;
    // The second value says whether the first is final; both are guarded by lock_.
    std::vector<std::pair<Seen, bool>> seen_;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::vector<std::thread> threads_;
    // Atomic because tests read it without the lock while acceptLoop counts.
    std::atomic<int> connections_{0};
};

FakeMux::Script sends(std::vector<std::string> pieces) {
    // The pieces are captured by value: the script runs on a server thread after this function has
    // returned.
    return [pieces](Conn& c) {
        for (size_t i = 0; i < pieces.size(); ++i) {
            // The pause lets the client read one piece before the next arrives, so it meets a
            // partial frame.
            if (i) std::this_thread::sleep_for(30ms);
            c.put(pieces[i], 5s);
        }
    };
}

FakeMux::Script sendsThenCloses(std::string bytes) {
    return [bytes](Conn& c) {
        if (!bytes.empty()) c.put(bytes, 5s);
        // Ends the connection from the server's side, so serve does not wait for the client and
        // clientClosed stays false.
        c.cancel();
    };
}

class UsbmuxClient : public ::testing::Test {
  protected:
    void SetUp() override {
        vantry::testing::testHome();
        // Nothing listens at this path until a test starts a server on it.
        socket_ = (dir_.path() / "usbmuxd").string();
        ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket_).c_str(), 1);
    }
    TempDir dir_;
    std::string socket_;
};

}  // namespace

TEST_F(UsbmuxClient, RequestFrameCarriesIdentificationOverCallerKeys) {
    FakeMux fake(socket_, sends({deviceList({})}));
    auto c = usbmuxdConnection();
    c->open(3s);
    PlistPtr ask(plist_new_dict());
    plist_dict_set_item(ask.get(), "MessageType", plist_new_string("ListDevices"));
    // A value the client has to overwrite with its own name.
    plist_dict_set_item(ask.get(), "ProgName", plist_new_string("someone else"));
    PlistPtr reply = muxMessage(*c, ask.get());
    EXPECT_NE(plist_dict_get_item(reply.get(), "DeviceList"), nullptr);
    // Without this the server would go on waiting for the client to close, and seen below would
    // have no finished record to return.
    c->cancel();

    auto seen = fake.seen(0);
    // The length in the header counts the header itself, so it is 16 more than the body.
    EXPECT_EQ(seen.header.length, usbmux::kHeaderSize + seen.body.size());
    EXPECT_EQ(seen.header.version, 1u);
    EXPECT_EQ(seen.header.type, 8u);
    EXPECT_EQ(seen.header.tag, 1u);
    EXPECT_TRUE(seen.body.starts_with("<?xml")) << seen.body;
    PlistPtr sent = parse(seen.body);
    EXPECT_EQ(str(sent.get(), "MessageType"), "ListDevices");
    EXPECT_EQ(str(sent.get(), "ProgName"), "VantryMac");
    EXPECT_EQ(str(sent.get(), "ClientVersionString"), "VantryMac");
    EXPECT_EQ(str(ask.get(), "ProgName"), "VantryMac") << "the caller's dictionary is updated";
}

TEST_F(UsbmuxClient, ReplyFraming) {
    // dict and emptyDict are replies that muxMessage returns. closed is the Fail with the text
    // "usbmuxd closed", and error is a Fail with some other text.
    enum Expect { dict, emptyDict, closed, error };
    PlistPtr d(plist_new_dict());
    plist_dict_set_item(d.get(), "Key", plist_new_string("value"));
    std::string good = xml(d.get());
    PlistPtr array(plist_new_array());
    std::string whole = usbmux::frame(good);
    struct Case {
        const char* name;
        FakeMux::Script script;
        Expect expect;
    };
    // The cuts of the reply in pieces fall at byte 5, inside the 16-byte header, and at byte 35,
    // inside the body. A close before the header is complete counts as closed, while a close
    // within the body is an error.
    const Case cases[] = {
        {"whole reply", sends({whole}), dict},
        {"reply in pieces", sends({whole.substr(0, 5), whole.substr(5, 30), whole.substr(35)}),
         dict},
        {"body not a dictionary", sends({usbmux::frame(xml(array.get()))}), emptyDict},
        {"length 16: empty body", sends({rawFrame(16)}), error},
        {"body not a property list", sends({usbmux::frame("garbage, not a plist")}), error},
        {"body cut short",
         sendsThenCloses(rawFrame(good.size() + 16, good.substr(0, good.size() / 2))), error},
        // Read as far as claimed, the good body would be waited past and then accepted.
        {"length field far too big", sends({rawFrame(0xfffffff0u, good)}), error},
        {"half a header", sendsThenCloses(whole.substr(0, 8)), closed},
        {"closed at once", sendsThenCloses(""), closed},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each round binds the same path again. The server of the round before is gone by then, as
        // it lives inside the loop.
        FakeMux fake(socket_, k.script);
        auto c = usbmuxdConnection();
        c->open(3s);
        PlistPtr ask(plist_new_dict());
        auto start = Clock::now();
        try {
            PlistPtr reply = muxMessage(*c, ask.get());
            ASSERT_TRUE(reply);
            ASSERT_EQ(plist_get_node_type(reply.get()), PLIST_DICT);
            // A well-formed body of another type comes back as an empty dictionary, so the size
            // tells the two good outcomes apart.
            EXPECT_EQ(k.expect, plist_dict_get_size(reply.get()) ? dict : emptyDict);
            if (k.expect == dict) {
                EXPECT_EQ(str(reply.get(), "Key"), "value");
            }
        } catch (const Fail& e) {
            EXPECT_EQ(k.expect, e.description() == "usbmuxd closed" ? closed : error)
                << e.description();
        }
        // Below the client's 15 s reply limit, so a case that waits for bytes which never come
        // fails here even if its error is right.
        EXPECT_LT(secondsSince(start), 10.0);
    }
}

TEST_F(UsbmuxClient, UsbPhoneFromTheDeviceList) {
    struct Case {
        const char* name;
        std::string reply;
        std::optional<Phone> expect;
    };
    // The first usable USB entry wins. Entries with another connection type, without a numeric
    // DeviceID or without a Properties dictionary are passed over, and a reply with nothing usable
    // gives nullopt instead of an error.
    const Case cases[] = {
        {"Wi-Fi entry first, then USB",
         deviceList({entry(5, "Network", "NET"), entry(7, "USB", "SER7")}), Phone{7, "SER7"}},
        {"no SerialNumber: the decimal id", deviceList({entry(9, "USB", std::nullopt)}),
         Phone{9, "9"}},
        {"missing DeviceID skipped",
         deviceList({entry(std::nullopt, "USB", "A"), entry(11, "USB", "B")}), Phone{11, "B"}},
        {"DeviceID of the wrong type skipped",
         deviceList({[] {
                         plist_t e = entry(std::nullopt, "USB", "A");
                         plist_dict_set_item(e, "DeviceID", plist_new_string("3"));
                         return e;
                     }(),
                     entry(12, "USB", "C")}),
         Phone{12, "C"}},
        {"Properties of the wrong type skipped",
         deviceList({[] {
                         plist_t e = entry(4, "USB", "A");
                         // Setting the key again replaces the dictionary that entry put there.
                         plist_dict_set_item(e, "Properties", plist_new_string("USB"));
                         return e;
                     }(),
                     entry(13, "USB", "D")}),
         Phone{13, "D"}},
        {"only Wi-Fi", deviceList({entry(5, "Network", "NET")}), std::nullopt},
        {"empty list", deviceList({}), std::nullopt},
        {"DeviceList of the wrong type", replyWith([](plist_t d) {
             plist_dict_set_item(d, "DeviceList", plist_new_string("USB"));
         }),
         std::nullopt},
        {"body not a dictionary", usbmux::frame(xml(PlistPtr(plist_new_array()).get())),
         std::nullopt},
        {"length 16: parse error swallowed", rawFrame(16), std::nullopt},
        {"truncated header", rawFrame(500).substr(0, 10), std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The server closes after the reply, so a truncated frame ends at once instead of at the
        // client's time limit.
        FakeMux fake(socket_, sendsThenCloses(k.reply));
        EXPECT_EQ(usbPhone(), k.expect);
        // Checked for the nullopt cases as well: it shows that the service was really asked and
        // the empty result comes from its reply.
        EXPECT_EQ(str(parse(fake.seen(0).body).get(), "MessageType"), "ListDevices");
    }
}

TEST_F(UsbmuxClient, ServiceConnectionsAreClosedAfterUse) {
    // This script leaves the connection open after the reply, so clientClosed can only come from
    // the client.
    FakeMux fake(socket_, sends({deviceList({entry(7, "USB", "S")})}));
    ASSERT_TRUE(usbPhone());
    EXPECT_TRUE(fake.seen(0).clientClosed);
    // Takes over the path while the first server still exists; clients from here on reach this
    // one.
    FakeMux fake2(socket_, sends({resultFrame(2)}));
    EXPECT_FALSE(trusted(Phone{7, "S"}));
    EXPECT_TRUE(fake2.seen(0).clientClosed);
}

TEST_F(UsbmuxClient, TrustedIsThePresenceOfPairRecordData) {
    struct Case {
        const char* name;
        FakeMux::Script script;
        bool expect;
    };
    // Having the key is what counts: a value of another type is still trusted. Errors, an early
    // close and an unreadable reply all give false, not an exception.
    const Case cases[] = {
        {"record", sends({replyWith([](plist_t d) {
             plist_dict_set_item(d, "PairRecordData", plist_new_data("rec", 3));
         })}),
         true},
        {"record of another type", sends({replyWith([](plist_t d) {
             plist_dict_set_item(d, "PairRecordData", plist_new_string(""));
         })}),
         true},
        {"error result", sends({resultFrame(2)}), false},
        {"closed before replying", sendsThenCloses(""), false},
        {"garbage", sends({usbmux::frame("<plist>")}), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        FakeMux fake(socket_, k.script);
        EXPECT_EQ(trusted(Phone{3, "SERIAL-3"}), k.expect);
        PlistPtr sent = parse(fake.seen(0).body);
        EXPECT_EQ(str(sent.get(), "MessageType"), "ReadPairRecord");
        // The record is asked for by serial number, not by the device id 3.
        EXPECT_EQ(str(sent.get(), "PairRecordID"), "SERIAL-3");
    }
}

TEST_F(UsbmuxClient, TunnelSendsSwappedPortAndKeepsTheBytesThatFollow) {
    struct Case {
        uint16_t port;
        uint64_t sent;
    };
    // The port is sent with its two bytes swapped: 8092 is 0x1F9C and goes out as 0x9C1F, which is
    // 39967. Likewise 8091 becomes 39711, and 1 becomes 256.
    for (auto [port, sent] : {Case{8092, 39967}, Case{8091, 39711}, Case{1, 256}}) {
        SCOPED_TRACE(port);
        // The stream's first bytes come in the same write as the reply.
        FakeMux fake(socket_, [](Conn& c) {
            c.put(resultFrame(0) + "hello", 5s);
            auto got = c.get(4, 4, 5s);
            c.put("echo:" + got.value_or(""), 5s);
        });
        auto t = usbTunnel(Phone{42, "S"}, port);
        // These bytes came in together with the reply. If the client read past the reply's frame
        // and dropped the rest, they would be missing here.
        EXPECT_EQ(t->get(5, 5, 5s), "hello");
        t->put("ping", 5s);
        EXPECT_EQ(t->get(9, 9, 5s), "echo:ping");
        // Lets the server finish its record, which is read next.
        t->cancel();
        PlistPtr req = parse(fake.seen(0).body);
        EXPECT_EQ(str(req.get(), "MessageType"), "Connect");
        EXPECT_EQ(num(req.get(), "DeviceID"), 42u);
        EXPECT_EQ(num(req.get(), "PortNumber"), sent);
    }
}

TEST_F(UsbmuxClient, TunnelRefusalClosesTheConnection) {
    struct Case {
        const char* name;
        std::string reply;
    };
    // Only a numeric 0 is a success. A missing Number and the text "0" are refusals just like 3.
    const Case cases[] = {
        {"non-zero Number", resultFrame(3)},
        {"Number missing", replyWith([](plist_t) {})},
        {"Number not an integer",
         replyWith([](plist_t d) { plist_dict_set_item(d, "Number", plist_new_string("0")); })},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        FakeMux fake(socket_, sends({k.reply}));
        try {
            usbTunnel(Phone{1, "S"}, kWebdavPort);
            ADD_FAILURE() << "no refusal";
        } catch (const Fail& e) {
            EXPECT_EQ(e.description(), "phone refused port 8092");
        }
        EXPECT_TRUE(fake.seen(0).clientClosed);
    }
    // A close without a reply keeps its own error text and is not reported as a refusal by the
    // phone.
    FakeMux closing(socket_, sendsThenCloses(""));
    try {
        usbTunnel(Phone{1, "S"}, kWebdavPort);
        ADD_FAILURE() << "no error";
    } catch (const Fail& e) {
        EXPECT_EQ(e.description(), "usbmuxd closed");
    }
}

TEST_F(UsbmuxClient, NoServiceMeansNothingFalseAndTheOpenError) {
    // No server is started in this test, so the socket file does not exist and opening it fails
    // immediately. usbPhone and trusted swallow that error, while usbTunnel passes it on.
    auto start = Clock::now();
    EXPECT_EQ(usbPhone(), std::nullopt);
    EXPECT_FALSE(trusted(Phone{1, "S"}));
    try {
        usbTunnel(Phone{1, "S"}, kWebdavPort);
        ADD_FAILURE() << "no error";
    } catch (const Fail& e) {
        EXPECT_NE(e.description().find("No such file"), std::string::npos) << e.description();
    }
    EXPECT_LT(secondsSince(start), 8.0);  // at once, not after the open limits
}

TEST_F(UsbmuxClient, SilentServiceGivesUpWithinTheReplyLimit) {
    FakeMux fake(socket_, [](Conn& c) { c.get(1, 1, 60s); });  // reads, never answers
    auto start = Clock::now();
    // The three calls run side by side, so together they take about one reply limit. One after the
    // other they would need about 45 s and miss the bound below.
    auto phone = std::async(std::launch::async, [] { return usbPhone(); });
    auto trust = std::async(std::launch::async, [] { return trusted(Phone{1, "S"}); });
    auto tunnel = std::async(std::launch::async, [] {
        try {
            usbTunnel(Phone{1, "S"}, kWebdavPort);
            return std::string("tunnel");
        } catch (const Fail& e) {
            return e.description();
        }
    });
    EXPECT_EQ(phone.get(), std::nullopt);
    EXPECT_FALSE(trust.get());
    // Running into the limit gives the same text as a close by the service.
    EXPECT_EQ(tunnel.get(), "usbmuxd closed");
    EXPECT_LT(secondsSince(start), 25.0);  // one 15 s reply limit, not more
}

TEST_F(UsbmuxClient, UnpluggedSwitchSkipsTheService) {
    FakeMux fake(socket_, sends({deviceList({entry(7, "USB", "S")})}));
    fs::create_directories(fs::path(switchPath(Switch::unplugged)).parent_path());
    // The file switches by being there; a single newline is content enough.
    std::ofstream(switchPath(Switch::unplugged)).put('\n');
    EXPECT_EQ(usbPhone(), std::nullopt);
    // The server is up and would name a phone, so no connection means that the switch is looked at
    // before the service is asked.
    EXPECT_EQ(fake.connections(), 0);
    fs::remove(switchPath(Switch::unplugged));
    // With the file gone the same process finds the phone again, so the switch is read on each
    // call and not remembered.
    EXPECT_EQ(usbPhone(), (Phone{7, "S"}));
}

TEST_F(UsbmuxClient, SocketAddressFromTheEnvironment) {
    auto script = sends({deviceList({entry(7, "USB", "S")})});
    FakeMux unixFake(socket_, script);
    FakeMux tcpFake("", script);
    std::string port = std::to_string(tcpFake.tcpPort());
    struct Case {
        std::string value;
        int unixHits;
        int tcpHits;
    };
    const Case cases[] = {
        {"UNIX:" + socket_, 1, 0},
        {"127.0.0.1:" + port, 0, 1},
        {"[127.0.0.1]:" + port, 0, 1},
        // Not libusbmuxd's forms: the default socket is used instead.
        {socket_, 0, 0},
        {"UNIX:", 0, 0},
        {"127.0.0.1:" + port + "x", 0, 0},
        {"127.0.0.1:0", 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.value);
        // The servers live through all the cases, so hits are counted from here.
        int u = unixFake.connections(), t = tcpFake.connections();
        ::setenv("USBMUXD_SOCKET_ADDRESS", k.value.c_str(), 1);
        auto c = usbmuxdConnection();
        try {
            // The cases that fall back to the default socket may find no daemon there. Only the
            // hits on the two fakes count, so a failed open is ignored.
            c->open(3s);
        } catch (const Fail&) {
        }
        c->cancel();
        unixFake.mark();
        tcpFake.mark();
        EXPECT_TRUE(eventually([&] {
            // The extra one is the test's own mark. For the first case the Unix server gains 2 and
            // the TCP server 1. As the mark arrives after the client, a stray hit would already be
            // included.
            return unixFake.connections() - u == k.unixHits + 1 &&
                   tcpFake.connections() - t == k.tcpHits + 1;
        })) << unixFake.connections() - u
            << " " << tcpFake.connections() - t;
    }
}

// --- against the simulated usbmuxd ---

namespace {

// A tunnel that does open is dropped at once, so calling this leaves no connection in use.
std::string refusal(const Phone& phone, uint16_t port) {
    try {
        usbTunnel(phone, port);
        return "connected";
    } catch (const Fail& e) {
        return e.description();
    }
}

class SimMux : public UsbmuxClient {
  protected:
    void SetUp() override {
        // Must come first, because it sets the socket path the server is started on.
        UsbmuxClient::SetUp();
        sim_.emplace(socket_, kSerial);
    }
    // Asks for the device id on each call, so the result changes after a replug. A test that needs
    // the old phone must keep a copy.
    Phone phone() const { return Phone{sim_->deviceId(), kSerial}; }
    // Optional so that a test can stop and restart the server. As a member of the derived class it
    // is destroyed before the temporary directory its socket lies in.
    std::optional<sim::MuxServer> sim_;
};

// Whether the peer ends the connection (orderly, or with a reset when it left our bytes
// unread) rather than letting the read time out.
bool closedByPeer(Conn& c) {
    try {
        // Data from the peer makes this false as well: the tests that use it expect a close
        // without a reply.
        return !c.get(1 << 16, 1, 10s) && !c.cancelled();
    } catch (const Fail&) {
        return !c.cancelled();
    }
}

// Bytes received on c's socket that nobody has read yet.
int unreadBytes(Conn& c) {
    int n = 0;
    // A failed call counts as nothing unread, so a caller waiting for bytes simply goes on
    // waiting.
    return ::ioctl(c.fd(), FIONREAD, &n) == 0 ? n : 0;
}

size_t countEntries(const char* dir) {
    size_t n = 0;
    // When listing /proc/self/fd the iterator's own descriptor is counted too. That happens in
    // each count, so two counts can still be compared.
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace

TEST_F(SimMux, ListsTheUsbPhoneAndItsTrust) {
    EXPECT_EQ(usbPhone(), phone());
    sim_->setNetworkEntry(true);
    EXPECT_EQ(usbPhone(), phone());
    EXPECT_TRUE(trusted(phone()));
    // The id is right and only the serial differs, so trust goes by the serial.
    EXPECT_FALSE(trusted(Phone{phone().id, "another phone"}));
    sim_->setTrusted(false);
    EXPECT_FALSE(trusted(phone()));
    sim_->unplug();
    EXPECT_EQ(usbPhone(), std::nullopt);  // the Wi-Fi entry alone does not count
}

TEST_F(SimMux, TunnelCarriesBytesBothWaysIntact) {
    PhonePort app;
    sim_->setPort(kWebdavPort, app.port());
    auto t = usbTunnel(phone(), kWebdavPort);
    EXPECT_TRUE(eventually([&] { return sim_->openTunnels() == 1; }));

    std::string data(4 << 20, '\0');
    std::mt19937 rng(7);
    for (auto& ch : data) ch = static_cast<char>(rng());
    // Has to run while the data is written: 4 MiB coming back unread could fill the buffers along
    // the way and stop the writer.
    auto reader = std::async(std::launch::async, [&] {
        std::string back;
        while (back.size() < data.size())
            if (auto b = t->get(data.size() - back.size(), 1, 10s))
                back += *b;
            else
                break;
        return back;
    });
    t->put(data, 10s);
    EXPECT_TRUE(reader.get() == data);
    t->cancel();
    // The reader uses t by reference, so this is possible only after its result has been taken
    // above.
    t.reset();
    EXPECT_TRUE(eventually([&] { return sim_->openTunnels() == 0; }));
    EXPECT_TRUE(eventually([&] { return app.ended() == 1; })) << "phone side not closed";
}

TEST_F(SimMux, RefusedConnects) {
    PhonePort app;
    uint16_t deadPort;
    {
        // Gives a port number that was just in use and is closed again when the block ends, so
        // connecting to it fails.
        Listener gone;
        deadPort = gone.port();
    }
    sim_->setPort(kWebdavPort, app.port());
    sim_->setPort(8091, deadPort);
    EXPECT_EQ(refusal(phone(), 8093), "phone refused port 8093");  // not mapped
    EXPECT_EQ(refusal(phone(), 8091), "phone refused port 8091");  // nothing listens
    // The port is mapped and served, but the device id belongs to no plugged phone.
    EXPECT_EQ(refusal(Phone{phone().id + 1, kSerial}, kWebdavPort), "phone refused port 8092");
    sim_->setPort(kWebdavPort, std::nullopt);
    EXPECT_EQ(refusal(phone(), kWebdavPort), "phone refused port 8092");
    // No refused attempt may stay counted as a tunnel.
    EXPECT_EQ(sim_->openTunnels(), 0u);
}

TEST_F(SimMux, UnplugDropsEveryTunnelAtOnce) {
    // One idle tunnel, and one whose bridge is stuck writing to a client that never reads.
    PhonePort idle;
    PhonePort flood([](Conn& c) {
        std::string block(1 << 20, 'x');
        // The loop ends by the Fail that put throws once the connection is dropped. PhonePort
        // catches it and counts the body as ended.
        for (;;) c.put(block, 60s);
    });
    sim_->setPort(kWebdavPort, idle.port());
    sim_->setPort(9000, flood.port());
    auto a = usbTunnel(phone(), kWebdavPort);
    auto b = usbTunnel(phone(), 9000);
    ASSERT_TRUE(eventually([&] { return sim_->openTunnels() == 2; }));
    // The flood's bridge writes megabyte blocks into a socket that holds far less: once bytes
    // wait unread, it is stuck in its write.
    ASSERT_TRUE(eventually([&] { return unreadBytes(*b) >= 64 * 1024; }));

    auto start = Clock::now();
    sim_->unplug();
    EXPECT_LT(secondsSince(start), 20.0);  // sanity only: unplug never waits for a bridge
    auto blocked = Clock::now();
    // The read may wait for 60 s but must return within 30, so a tunnel that is left open cannot
    // pass as a dropped one.
    EXPECT_EQ(a->get(100, 1, 60s), std::nullopt);
    EXPECT_LT(secondsSince(blocked), 30.0);  // dropped, not timed out
    // The connections behind the simulator, on the app's side, must end as well, including the one
    // stuck in its write.
    EXPECT_TRUE(eventually([&] { return idle.ended() == 1 && flood.ended() == 1; }));
    EXPECT_TRUE(eventually([&] { return sim_->openTunnels() == 0; }));
    EXPECT_EQ(usbPhone(), std::nullopt);
    EXPECT_EQ(refusal(phone(), kWebdavPort), "phone refused port 8092");
}

TEST_F(SimMux, ReplugGivesANewDeviceId) {
    PhonePort app;
    sim_->setPort(kWebdavPort, app.port());
    Phone before = phone();
    sim_->unplug();
    EXPECT_FALSE(sim_->plugged());
    sim_->plug();
    Phone after = phone();
    EXPECT_NE(after.id, before.id);
    EXPECT_EQ(usbPhone(), after);
    // The old id is refused although the port is still mapped. The mapping survives the replug, as
    // the next line connects without setting it again.
    EXPECT_EQ(refusal(before, kWebdavPort), "phone refused port 8092");
    EXPECT_EQ(refusal(after, kWebdavPort), "connected");
}

TEST_F(SimMux, BadInputClosesThatClientOnly) {
    struct Case {
        const char* name;
        std::string bytes;
        bool halfClose;  // the client stops sending after the bytes
    };
    // The truncated frame claims 200 bytes, so 184 of body, and sends 13.
    const Case cases[] = {
        {"length far too big", rawFrame(0x7fffffffu, "<?xml"), false},
        {"length below the header", rawFrame(4), false},
        {"empty body", rawFrame(16), false},
        {"not a property-list message", usbmux::frame("<dict/>", 1, 3), false},
        {"garbage body", usbmux::frame("\x01\x02garbage"), false},
        {"not a dictionary", usbmux::frame(xml(PlistPtr(plist_new_array()).get())), false},
        {"truncated frame", rawFrame(200, "<?xml version"), true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = Conn::unixSocket(socket_);
        c->open(3s);
        c->put(k.bytes, 5s);
        // Closes only the sending direction. The server then sees the end of its input instead of
        // waiting for the rest, and this side can still read the server's close.
        if (k.halfClose) ::shutdown(c->fd(), SHUT_WR);
        EXPECT_TRUE(closedByPeer(*c));
        // Another client is still served, so the bad input cost just the one connection.
        EXPECT_EQ(usbPhone(), phone());
    }
}

TEST_F(SimMux, UnknownRequestsAndListenEvents) {
    // Returns the connection still open, because the reply and later events are read from it. The
    // tag is chosen by the caller to check that the reply repeats it.
    auto ask = [&](const char* type, uint32_t tag) {
        auto c = Conn::unixSocket(socket_);
        c->open(3s);
        PlistPtr d(plist_new_dict());
        plist_dict_set_item(d.get(), "MessageType", plist_new_string(type));
        c->put(usbmux::frame(xml(d.get()), tag), 5s);
        return c;
    };
    {
        auto c = ask("ReadBUID", 7);
        auto r = readFrame(*c);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->first.tag, 7u);
        EXPECT_EQ(str(r->second.get(), "MessageType"), "Result");
        // A reply without a Number is read as 0 and fails this check as well.
        EXPECT_NE(num(r->second.get(), "Number").value_or(0), 0u);
    }

    auto listener = ask("Listen", 9);
    auto r = readFrame(*listener);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first.tag, 9u);
    EXPECT_EQ(num(r->second.get(), "Number"), 0u);

    // The device id has to appear twice, in the event itself and inside its Properties.
    auto expectAttached = [&](int64_t id) {
        auto e = readFrame(*listener);
        ASSERT_TRUE(e);
        EXPECT_EQ(str(e->second.get(), "MessageType"), "Attached");
        EXPECT_EQ(num(e->second.get(), "DeviceID"), static_cast<uint64_t>(id));
        plist_t props = plist_dict_get_item(e->second.get(), "Properties");
        EXPECT_EQ(str(props, "ConnectionType"), "USB");
        EXPECT_EQ(str(props, "SerialNumber"), kSerial);
        EXPECT_EQ(num(props, "DeviceID"), static_cast<uint64_t>(id));
        EXPECT_TRUE(num(props, "LocationID"));
        EXPECT_TRUE(num(props, "ProductID"));
    };
    int64_t first = sim_->deviceId();
    // The phone was plugged in before the client began to listen, and is reported all the same.
    expectAttached(first);
    sim_->unplug();
    auto gone = readFrame(*listener);
    ASSERT_TRUE(gone);
    EXPECT_EQ(str(gone->second.get(), "MessageType"), "Detached");
    EXPECT_EQ(num(gone->second.get(), "DeviceID"), static_cast<uint64_t>(first));
    sim_->plug();
    expectAttached(sim_->deviceId());
}

TEST_F(SimMux, StopsWithoutLeakingThreadsOrDescriptors) {
    // The fixture has already started a server. It is stopped first so that the counts below are
    // taken without one.
    sim_.reset();
    size_t fds = countEntries("/proc/self/fd");
    size_t threads = countEntries("/proc/self/task");
    {
        PhonePort app;
        sim_.emplace(socket_, kSerial);
        sim_->setPort(kWebdavPort, app.port());
        auto tunnel = usbTunnel(phone(), kWebdavPort);
        auto listening = Conn::unixSocket(socket_);
        listening->open(3s);
        PlistPtr d(plist_new_dict());
        plist_dict_set_item(d.get(), "MessageType", plist_new_string("Listen"));
        listening->put(usbmux::frame(xml(d.get())), 5s);
        ASSERT_TRUE(readFrame(*listening));
        auto halfSent = Conn::unixSocket(socket_);
        halfSent->open(3s);
        // Claims 300 bytes and sends only 5 of the body, so the server is in the middle of reading
        // this frame when it is stopped.
        halfSent->put(rawFrame(300, "<?xml"), 5s);
        // Waits until the tunnel is counted, so that the stop really meets a running bridge.
        ASSERT_TRUE(eventually([&] { return sim_->openTunnels() == 1; }));

        auto start = Clock::now();
        sim_.reset();
        EXPECT_LT(secondsSince(start), 20.0);  // sanity only: nothing waits for a time limit
        EXPECT_FALSE(fs::exists(socket_));
        // The client's end of the tunnel sees a close and is not left hanging.
        EXPECT_EQ(tunnel->get(10, 1, 5s), std::nullopt);
    }
    // At most as many as before: the threads of the fixture's own server, stopped just before
    // the count, may still be on their way out then.
    EXPECT_TRUE(eventually([&] { return countEntries("/proc/self/task") <= threads; }))
        << countEntries("/proc/self/task") << " threads, " << threads << " before";
    // Must match exactly: the clients and the app server of the block above have been destroyed by
    // now.
    EXPECT_EQ(countEntries("/proc/self/fd"), fds);
}

// --- usbmuxd's events ---

namespace {

using vantry::testing::LogWatch;

PlistPtr dict(const std::function<void(plist_t)>& fill) {
    PlistPtr d(plist_new_dict());
    fill(d.get());
    return d;
}

PlistPtr attached(uint64_t id, const char* type, std::optional<std::string> serial) {
    // An event looks like an entry of the device list with a message type added. The PlistPtr
    // takes over the node that entry returns.
    PlistPtr e(entry(id, type, std::move(serial)));
    plist_dict_set_item(e.get(), "MessageType", plist_new_string("Attached"));
    return e;
}

PlistPtr detached(uint64_t id) {
    return dict([&](plist_t d) {
        plist_dict_set_item(d, "MessageType", plist_new_string("Detached"));
        plist_dict_set_item(d, "DeviceID", plist_new_uint(id));
    });
}

std::string eventFrame(const PlistPtr& event, uint32_t type = usbmux::kPlistMessage) {
    // Events carry a tag of their own because they answer no request. Tests pass another type to
    // make a frame the watch has to reject.
    return usbmux::frame(xml(event.get()), usbmux::kEventTag, type);
}

// The events a watch handed over, read on the test's thread.
struct Heard {
    std::mutex lock;
    std::vector<MuxEvent> events;
    MuxWatch::OnEvent take() {
        // The callback runs on the watch's thread and keeps a pointer to this object, so a Heard
        // must be declared before its MuxWatch and outlive it.
        return [this](const MuxEvent& e) {
            std::lock_guard g(lock);
            events.push_back(e);
        };
    }
    std::vector<MuxEvent> all() {
        std::lock_guard g(lock);
        // Returns a copy, so a test can look through it while more events come in.
        return events;
    }
};

}  // namespace

TEST(MuxEvents, WhatEachEventSays) {
    using Kind = MuxEvent::Kind;
    struct Case {
        const char* name;
        PlistPtr event;
        std::optional<MuxEvent> says;  // nullopt: refused
    };
    // Not const, because one of the events is changed below.
    Case cases[] = {
        {"usb", attached(7, "USB", kSerial), MuxEvent{Kind::attached, 7, kSerial, true}},
        {"wifi entry", attached(8, "Network", kSerial),
         MuxEvent{Kind::attached, 8, kSerial, false}},
        {"no serial", attached(9, "USB", std::nullopt), MuxEvent{Kind::attached, 9, "9", true}},
        {"properties not a dict",
         dict([](plist_t d) {
             plist_dict_set_item(d, "MessageType", plist_new_string("Attached"));
             plist_dict_set_item(d, "DeviceID", plist_new_uint(4));
             plist_dict_set_item(d, "Properties", plist_new_string("USB"));
         }),
         MuxEvent{Kind::attached, 4, "4", false}},
        {"detached", detached(7), MuxEvent{Kind::detached, 7, "", false}},
        {"paired",
         dict([](plist_t d) {
             // A message type the parser does not know is no error: it gives a default MuxEvent,
             // which is different from the refused cases.
             plist_dict_set_item(d, "MessageType", plist_new_string("Paired"));
             plist_dict_set_item(d, "DeviceID", plist_new_uint(7));
         }),
         MuxEvent{}},
        {"attached without id", attached(0, "USB", kSerial), std::nullopt},
        {"detached id as text",
         dict([](plist_t d) {
             plist_dict_set_item(d, "MessageType", plist_new_string("Detached"));
             plist_dict_set_item(d, "DeviceID", plist_new_string("7"));
         }),
         std::nullopt},
        {"no message type", dict([](plist_t d) {
             plist_dict_set_item(d, "DeviceID", plist_new_uint(7));
         }),
         std::nullopt},
        {"an array", PlistPtr(plist_new_array()), std::nullopt},
    };
    // Takes the id out of the case "attached without id", which attached can only build with one.
    // The index must follow if cases are inserted before it.
    plist_dict_remove_item(cases[6].event.get(), "DeviceID");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.says) {
            EXPECT_THROW(parseMuxEvent(c.event.get()), Fail);
            continue;
        }
        MuxEvent got = parseMuxEvent(c.event.get());
        EXPECT_EQ(got.kind, c.says->kind);
        EXPECT_EQ(got.id, c.says->id);
        EXPECT_EQ(got.serial, c.says->serial);
        EXPECT_EQ(got.usb, c.says->usb);
    }
}

// Whatever breaks the event stream, the events before it are handed over, the loss is logged
// once, and a usbmuxd that then refuses every connection is retried without a word more.
TEST_F(UsbmuxClient, AWatchSaysOnceWhenItsEventsStop) {
    struct Case {
        const char* name;
        std::string listenAnswer;
        std::string after;  // sent after the answer and one good Attached
        bool closes;
        size_t heard;
        std::string why;
    };
    const std::string good = eventFrame(attached(7, "USB", kSerial));
    // Each of these ends the first connection in its own way. "not a plist" is a complete frame of
    // 16 + 9 bytes, so only its content is wrong. 0xfffffff0 is the 4294967280 in the message. In
    // the last case Listen itself is refused, so no event is heard.
    const Case cases[] = {
        {"not a plist", resultFrame(0), rawFrame(16 + 9, "not xml!!"), false, 1,
         "not a property list"},
        {"wrong frame type", resultFrame(0), eventFrame(detached(7), 1), false, 1,
         "a frame of type 1"},
        {"missing device id", resultFrame(0),
         eventFrame(dict([](plist_t d) {
             plist_dict_set_item(d, "MessageType", plist_new_string("Detached"));
         })),
         false, 1, "Detached without a device id"},
        {"huge length", resultFrame(0), rawFrame(0xfffffff0u), false, 1,
         "an event of length 4294967280"},
        {"length below the header", resultFrame(0), rawFrame(4), false, 1,
         "an event of length 4"},
        {"cut short", resultFrame(0), rawFrame(300, "<?xml"), true, 1, "cut an event short"},
        {"closed", resultFrame(0), "", true, 1, "closed the event connection"},
        {"listen refused", resultFrame(3), "", false, 0, "refused to listen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(socket_);
        // Declared before the server, whose threads use it by reference, so it is destroyed after
        // them.
        std::atomic<int> served{0};
        FakeMux mux(socket_, [&](Conn& conn) {
            // Only the first connection is answered: usbmuxd then stays away.
            if (served++ > 0) return conn.cancel();
            conn.put(c.listenAnswer, 5s);
            if (c.heard) conn.put(good, 5s);
            if (!c.after.empty()) conn.put(c.after, 5s);
            if (c.closes) conn.cancel();
        });
        LogWatch log;
        Heard heard;
        {
            MuxWatch watch(heard.take(), 0.02s);
            // One answered connection and at least three closed ones. The loss is still counted
            // once, so failed retries do not add to it.
            ASSERT_TRUE(eventually([&] { return mux.connections() >= 4; }));
            EXPECT_EQ(watch.losses(), 1u);
            EXPECT_FALSE(watch.listening());
        }
        EXPECT_NE(mux.seen(0).body.find("<string>Listen</string>"), std::string::npos);
        EXPECT_EQ(heard.all().size(), c.heard);
        // A log watch for each case, so this counts the lines of one case and shows that the
        // retries stayed silent.
        EXPECT_EQ(log.count("usbmuxd events: "), 1u) << log.text();
        EXPECT_TRUE(log.has(c.why)) << log.text();
    }
}

// After a loss the watch listens again and takes the devices present as news; it stops at
// once while waiting for an event that never comes, and leaves no thread.
TEST_F(UsbmuxClient, AWatchListensAgainAndStopsAtOnce) {
    // Numbers the connections through their device ids: the first sends 10 and is closed, the
    // second sends 11 and stays open.
    std::atomic<uint64_t> next{10};
    FakeMux mux(socket_, [&](Conn& conn) {
        uint64_t id = next++;
        conn.put(resultFrame(0) + eventFrame(attached(id, "USB", kSerial)), 5s);
        if (id == 10) conn.cancel();
    });
    Heard heard;
    LogWatch log;
    auto watch = std::make_unique<MuxWatch>(heard.take(), 0.02s);
    EXPECT_EQ(MuxWatch::running(), 1u);
    // Both events and a connection still listening: the watch has recovered and is now waiting on
    // the second connection.
    ASSERT_TRUE(eventually([&] { return heard.all().size() == 2 && watch->listening(); }));
    EXPECT_EQ(heard.all()[1].id, 11);
    EXPECT_EQ(watch->listens(), 2u);
    EXPECT_EQ(log.count("usbmuxd events: usbmuxd closed the event connection"), 1u)
        << log.text();
    auto start = Clock::now();
    // The server holds the second connection open and sends nothing more, so the watch is waiting
    // in a read when it is destroyed.
    watch.reset();
    EXPECT_LT(secondsSince(start), 5.0);  // sanity only: the cancel wakes it
    EXPECT_EQ(MuxWatch::running(), 0u);
}

TEST_F(SimMux, AWatchHearsPlugsAndTheWifiEntry) {
    Heard heard;
    MuxWatch watch(heard.take());
    const int64_t first = sim_->deviceId();
    // Waits for the first event before unplugging; otherwise the watch might begin to listen only
    // after the phone is gone and miss it.
    ASSERT_TRUE(eventually([&] { return heard.all().size() == 1; }));
    sim_->unplug();
    // Set while no phone is plugged, so the Wi-Fi entry is heard between the Detached and the new
    // USB phone. That makes four events in all.
    sim_->setNetworkEntry(true);
    sim_->plug();
    ASSERT_TRUE(eventually([&] { return heard.all().size() == 4; }));
    auto events = heard.all();
    using Kind = MuxEvent::Kind;
    EXPECT_EQ(events[0].kind, Kind::attached);
    EXPECT_EQ(events[0].id, first);
    EXPECT_TRUE(events[0].usb);
    EXPECT_EQ(events[0].serial, kSerial);
    EXPECT_EQ(events[1].kind, Kind::detached);
    EXPECT_EQ(events[1].id, first);
    EXPECT_EQ(events[2].kind, Kind::attached);
    EXPECT_FALSE(events[2].usb);
    EXPECT_EQ(events[3].kind, Kind::attached);
    EXPECT_EQ(events[3].id, sim_->deviceId());
    // A replug gives a new id, so the last event cannot be mistaken for a repeat of the first.
    EXPECT_NE(events[3].id, first);
    EXPECT_TRUE(events[3].usb);
}
