#include "AfcService.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Text.h"

namespace vantry::sim {

using namespace afcwire;

namespace {

constexpr Seconds kIdleLimit{600};       // between packets
constexpr Seconds kPacketLimit{60};      // for a header and its payload, and per data piece
constexpr size_t kPiece = 1 << 20;       // data moves in pieces of this size
constexpr size_t kJoinLimit = 64 << 10;  // answers up to this size go out in one put
constexpr std::string_view kModel = "iPhone14,5";
constexpr uint64_t kBlockSize = 4096;

uint64_t le64(std::string_view b, size_t at) {
    uint64_t v = 0;
    for (size_t i = 8; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

void appendLe64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::string le64Text(uint64_t v) {
    std::string out;
    appendLe64(out, v);
    return out;
}

// The strings of a header payload: count NUL-terminated strings, each present, the last one's
// NUL optional, then nothing but NUL padding. A NUL inside a path shows up as bytes after its end:
// refused.
std::optional<std::vector<std::string_view>> strings(std::string_view payload, size_t count) {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < count; ++i) {
        if (payload.empty()) return std::nullopt;
        size_t nul = payload.find('\0');
        if (nul == std::string_view::npos) {
            if (i + 1 < count) return std::nullopt;
            nul = payload.size();
        }
        out.push_back(payload.substr(0, nul));
        payload.remove_prefix(std::min(nul + 1, payload.size()));
    }
    if (payload.find_first_not_of('\0') != std::string_view::npos) return std::nullopt;
    return out;
}

// Where a device path leads. The container offers only Documents; "/" is answered as the
// folder holding it.
struct Where {
    enum Kind { invalid, outside, root, documents } kind = invalid;
    std::string rel;  // below Documents; "" is Documents itself
};

Where whereOf(std::string_view path) {
    if (path.size() > kMaxPath || !validUtf8(path)) return {};
    auto pieces = splitDropEmpty(path, '/');
    for (const auto& p : pieces)
        if (p == "." || p == ".." || p.size() > kMaxName) return {};
    if (pieces.empty()) return {Where::root, ""};
    if (pieces.front() != "Documents") return {Where::outside, ""};
    std::string rel;
    for (size_t i = 1; i < pieces.size(); ++i) {
        if (!rel.empty()) rel += '/';
        rel += pieces[i];
    }
    return {Where::documents, std::move(rel)};
}

std::string parentOf(const std::string& rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
}

int64_t nanos(AFC::Time t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Key NUL value NUL pairs, as the device lists them.
void addPair(std::string& out, std::string_view key, std::string_view value) {
    out.append(key);
    out.push_back('\0');
    out.append(value);
    out.push_back('\0');
}

std::string describe(const AFC::Info& info) {
    std::string out;
    uint64_t size = info.size > 0 ? static_cast<uint64_t>(info.size) : 0;
    addPair(out, "st_size", std::to_string(size));
    addPair(out, "st_blocks", std::to_string((size + 511) / 512));
    addPair(out, "st_nlink", info.isDir ? "2" : "1");
    // A link reads as a plain file here: the AFC interface describes it without its kind.
    addPair(out, "st_ifmt", info.isDir ? "S_IFDIR" : "S_IFREG");
    addPair(out, "st_mtime", std::to_string(nanos(info.modified)));
    addPair(out, "st_birthtime", std::to_string(nanos(info.created)));
    return out;
}

// One connection's state: its open files and the packet being answered.
class Session {
  public:
    Session(Conn& conn, std::shared_ptr<AFC> afc) : conn_(conn), afc_(std::move(afc)) {}
    ~Session() {
        for (auto& [handle, open] : handles_) open.file->close();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Until the peer goes or a packet cannot be framed. Throws Fail from the connection.
    void run();

  private:
    struct Open {
        std::shared_ptr<AFC::File> file;
        std::string rel;  // for seeks from the end
        uint64_t pos = 0;
        bool readable = false;
        bool writable = false;
    };

    // Hands exactly n bytes to sink in pieces; false when the peer ended or was too slow.
    template <typename Sink>
    bool pump(uint64_t n, Clock::time_point deadline, Sink&& sink);
    bool fill(char* out, size_t n, Clock::time_point deadline);

    // Serves one packet whose header payload has arrived; false when the connection is done.
    bool serve(uint64_t op, std::string_view head, uint64_t dataLen);

    void answer(uint64_t op, std::string_view head, std::string_view data);
    void status(uint64_t code) { answer(opStatus, le64Text(code), {}); }

    void readDir(std::string_view head);
    void fileInfo(std::string_view head);
    void deviceInfo();
    void removePath(std::string_view head);
    void makeDir(std::string_view head);
    void renamePath(std::string_view head);
    void fileOpen(std::string_view head);
    void fileRead(std::string_view head);
    bool fileWrite(std::string_view head, uint64_t dataLen);
    void fileSeek(std::string_view head);
    void fileTell(std::string_view head);
    void fileClose(std::string_view head);

    Open* handle(std::string_view head);
    uint64_t writeFailure();
    uint64_t openFailure(const std::string& rel);

    Conn& conn_;
    std::shared_ptr<AFC> afc_;
    std::map<uint64_t, Open> handles_;
    uint64_t nextHandle_ = 1;  // libimobiledevice takes handle 0 for "none"
    uint64_t num_ = 0;         // the packet number every answer echoes
};

template <typename Sink>
bool Session::pump(uint64_t n, Clock::time_point deadline, Sink&& sink) {
    while (n > 0) {
        auto now = Clock::now();
        if (now >= deadline) {
            conn_.cancel();
            return false;
        }
        size_t want = static_cast<size_t>(std::min<uint64_t>(n, kPiece));
        auto piece = conn_.getInPlace(want, want, Seconds(deadline - now));
        if (!piece) return false;
        sink(*piece);
        n -= piece->size();
    }
    return true;
}

bool Session::fill(char* out, size_t n, Clock::time_point deadline) {
    return pump(n, deadline, [&](std::string_view piece) {
        std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
    });
}

void Session::run() {
    for (;;) {
        char raw[kHeaderSize];
        auto first = conn_.getInPlace(kHeaderSize, 1, kIdleLimit);
        if (!first) return;
        std::memcpy(raw, first->data(), first->size());
        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(kPacketLimit);
        if (!fill(raw + first->size(), kHeaderSize - first->size(), deadline)) return;

        std::string_view h(raw, kHeaderSize);
        uint64_t entire = le64(h, 8);
        uint64_t thisLen = le64(h, 16);
        num_ = le64(h, 24);
        uint64_t op = le64(h, 32);
        // Past a framing fault nothing can be trusted to start a packet: give up the stream.
        if (h.substr(0, kMagic.size()) != kMagic || thisLen < kHeaderSize || entire < thisLen ||
            thisLen - kHeaderSize > kMaxHeadPayload || entire - thisLen > kMaxData) {
            conn_.cancel();
            return;
        }
        std::string head(thisLen - kHeaderSize, '\0');
        if (!fill(head.data(), head.size(), deadline)) return;
        if (!serve(op, head, entire - thisLen)) return;
    }
}

bool Session::serve(uint64_t op, std::string_view head, uint64_t dataLen) {
    if (op == opFileWrite) return fileWrite(head, dataLen);
    // No other request carries data; what a peer sends anyway is read past.
    for (uint64_t left = dataLen; left > 0;) {
        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(kPacketLimit);
        uint64_t n = std::min<uint64_t>(left, kPiece);
        if (!pump(n, deadline, [](std::string_view) {})) return false;
        left -= n;
    }
    switch (op) {
        case opReadDir:
            readDir(head);
            break;
        case opGetFileInfo:
            fileInfo(head);
            break;
        case opGetDevInfo:
            deviceInfo();
            break;
        case opRemovePath:
            removePath(head);
            break;
        case opMakeDir:
            makeDir(head);
            break;
        case opRenamePath:
            renamePath(head);
            break;
        case opFileOpen:
            fileOpen(head);
            break;
        case opFileRead:
            fileRead(head);
            break;
        case opFileSeek:
            fileSeek(head);
            break;
        case opFileTell:
            fileTell(head);
            break;
        case opFileClose:
            fileClose(head);
            break;
        default:
            status(notSupported);
    }
    return true;
}

void Session::answer(uint64_t op, std::string_view head, std::string_view data) {
    std::string out(kMagic);
    appendLe64(out, kHeaderSize + head.size() + data.size());
    appendLe64(out, kHeaderSize + head.size());
    appendLe64(out, num_);
    appendLe64(out, op);
    out.append(head);
    if (data.size() <= kJoinLimit) {
        out.append(data);
        conn_.put(out, kSendLimit);
        return;
    }
    // A long answer goes out from where it was read, each piece with its own send limit.
    conn_.put(out, kSendLimit);
    for (size_t at = 0; at < data.size(); at += kPiece)
        conn_.put(data.substr(at, kPiece), kSendLimit);
}

void Session::readDir(std::string_view head) {
    auto path = strings(head, 1);
    if (!path) return status(invalidArg);
    Where w = whereOf((*path)[0]);
    std::string out;
    out.append(".\0..\0", 5);
    switch (w.kind) {
        case Where::invalid:
            return status(invalidArg);
        case Where::outside:
            return status(notFound);
        case Where::root:
            if (afc_->info("")) out.append("Documents\0", 10);
            return answer(opData, {}, out);
        case Where::documents:
            break;
    }
    auto names = afc_->list(w.rel);
    if (!names) {
        auto info = afc_->info(w.rel);
        return status(!info ? notFound : info->isDir ? readError : invalidArg);
    }
    for (const auto& name : *names) {
        out.append(name);
        out.push_back('\0');
    }
    answer(opData, {}, out);
}

void Session::fileInfo(std::string_view head) {
    auto path = strings(head, 1);
    if (!path) return status(invalidArg);
    Where w = whereOf((*path)[0]);
    if (w.kind == Where::invalid) return status(invalidArg);
    if (w.kind == Where::outside) return status(notFound);
    auto info = afc_->info(w.rel);
    if (w.kind == Where::root) {
        AFC::Info top = info.value_or(AFC::Info{});
        top.isDir = true;
        return answer(opData, {}, describe(top));
    }
    if (!info) return status(notFound);
    answer(opData, {}, describe(*info));
}

void Session::deviceInfo() {
    auto space = afc_->space();
    if (!space) return status(unknownError);
    std::string out;
    addPair(out, "Model", kModel);
    addPair(out, "FSTotalBytes", std::to_string(space->second));
    addPair(out, "FSFreeBytes", std::to_string(space->first));
    addPair(out, "FSBlockSize", std::to_string(kBlockSize));
    answer(opData, {}, out);
}

// Changes are refused outside Documents and on Documents itself.
void Session::removePath(std::string_view head) {
    auto path = strings(head, 1);
    if (!path) return status(invalidArg);
    Where w = whereOf((*path)[0]);
    if (w.kind == Where::invalid) return status(invalidArg);
    if (w.kind != Where::documents || w.rel.empty()) return status(permDenied);
    auto info = afc_->info(w.rel);
    if (!info) return status(notFound);
    if (afc_->remove(w.rel)) return status(success);
    if (info->isDir) {
        auto names = afc_->list(w.rel);
        // libimobiledevice reports this one as "directory not empty".
        if (names && !names->empty()) return status(unknownError);
    }
    status(permDenied);
}

void Session::makeDir(std::string_view head) {
    auto path = strings(head, 1);
    if (!path) return status(invalidArg);
    Where w = whereOf((*path)[0]);
    if (w.kind == Where::invalid) return status(invalidArg);
    if (w.kind != Where::documents) return status(permDenied);
    // An existing folder is no error; the caller wanted it there.
    if (auto info = afc_->info(w.rel)) return status(info->isDir ? success : exists);
    if (w.rel.empty()) return status(permDenied);
    if (afc_->makeFolder(w.rel)) return status(success);
    status(openFailure(w.rel));
}

void Session::renamePath(std::string_view head) {
    auto paths = strings(head, 2);
    if (!paths) return status(invalidArg);
    Where from = whereOf((*paths)[0]);
    Where to = whereOf((*paths)[1]);
    if (from.kind == Where::invalid || to.kind == Where::invalid) return status(invalidArg);
    if (from.kind != Where::documents || to.kind != Where::documents || from.rel.empty() ||
        to.rel.empty()) {
        return status(permDenied);
    }
    auto source = afc_->info(from.rel);
    if (!source) return status(notFound);
    if (afc_->rename(from.rel, to.rel)) return status(success);
    auto target = afc_->info(to.rel);
    if (target && target->isDir && !source->isDir) return status(isDir);
    status(target ? unknownError : openFailure(to.rel));
}

void Session::fileOpen(std::string_view head) {
    if (head.size() < 8) return status(invalidArg);
    uint64_t mode = le64(head, 0);
    auto path = strings(head.substr(8), 1);
    if (!path) return status(invalidArg);
    Where w = whereOf((*path)[0]);
    if (w.kind == Where::invalid) return status(invalidArg);
    if (w.kind == Where::outside) return status(notFound);
    if (w.kind == Where::root || w.rel.empty()) return status(isDir);
    if (mode < 1 || mode > 6) return status(invalidArg);
    if (handles_.size() >= kMaxHandles) return status(noResources);

    // 1 r, 2 r+, 3 w, 4 w+, 5 a, 6 a+; all but r create a missing file, as the phone does
    // (r+ is O_RDWR | O_CREAT: ifuse makes every new file so). The container opens read-write
    // only an existing file, so w+, the appends and r+ of a missing file make or empty it first.
    auto info = afc_->info(w.rel);
    if (info && info->isDir) return status(isDir);
    bool creates = mode >= 2;
    if (!info && !creates) return status(notFound);
    std::shared_ptr<AFC::File> file;
    if (mode == 1 || mode == 3 || (mode == 2 && info)) {
        file = afc_->open(w.rel, mode);
    } else if (mode == 4 || !info) {
        if (auto made = afc_->open(w.rel, AFC::writeNew)) {
            made->close();
            file = afc_->open(w.rel, AFC::readWrite);
        }
    } else {
        file = afc_->open(w.rel, AFC::readWrite);
    }
    if (!file) return status(openFailure(w.rel));

    Open open{file, w.rel, 0, mode != 3 && mode != 5, mode != 1};
    if (mode >= 5) {
        auto now = afc_->info(w.rel);
        open.pos = now && now->size > 0 ? static_cast<uint64_t>(now->size) : 0;
        if (!file->seekTo(open.pos)) {
            file->close();
            return status(readError);
        }
    }
    uint64_t h = nextHandle_++;
    handles_.emplace(h, std::move(open));
    answer(opFileOpenRes, le64Text(h), {});
}

Session::Open* Session::handle(std::string_view head) {
    if (head.size() < 8) return nullptr;
    auto it = handles_.find(le64(head, 0));
    return it == handles_.end() ? nullptr : &it->second;
}

void Session::fileRead(std::string_view head) {
    Open* o = head.size() >= 16 ? handle(head) : nullptr;
    if (!o) return status(invalidArg);
    if (!o->readable) return status(readError);
    // Fewer bytes than asked is a legal answer; a reader asks again.
    uint64_t n = std::min(le64(head, 8), kMaxReadAnswer);
    if (n == 0) return answer(opData, {}, {});
    auto bytes = o->file->read(static_cast<size_t>(n));
    if (!bytes) return status(readError);
    o->pos += bytes->size();
    answer(opData, {}, *bytes);
}

bool Session::fileWrite(std::string_view head, uint64_t dataLen) {
    Open* o = handle(head);
    uint64_t code = !o ? invalidArg : !o->writable ? permDenied : success;
    uint64_t written = 0;
    // Each piece is written as it arrives: no packet-sized buffer, and the disk works while
    // the next piece is on its way. A refused write still reads the rest of the packet.
    for (uint64_t left = dataLen; left > 0;) {
        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(kPacketLimit);
        uint64_t n = std::min<uint64_t>(left, kPiece);
        bool got = pump(n, deadline, [&](std::string_view piece) {
            if (code != success) return;
            if (o->file->write(piece))
                written += piece.size();
            else
                code = writeFailure();
        });
        if (!got) return false;
        left -= n;
    }
    if (o && o->writable) {
        o->pos += written;
        // A failed piece may have landed in part; the position stays after the whole ones.
        if (code != success) (void)o->file->seekTo(o->pos);
    }
    status(code);
    return true;
}

void Session::fileSeek(std::string_view head) {
    Open* o = head.size() >= 24 ? handle(head) : nullptr;
    if (!o) return status(invalidArg);
    uint64_t whence = le64(head, 8);
    auto offset = static_cast<int64_t>(le64(head, 16));
    int64_t base;
    if (whence == 0) {
        base = 0;
    } else if (whence == 1) {
        base = static_cast<int64_t>(o->pos);
    } else if (whence == 2) {
        // The file's size by its path: the AFC interface gives an open file no size.
        auto info = afc_->info(o->rel);
        if (!info) return status(notFound);
        base = info->size;
    } else {
        return status(invalidArg);
    }
    int64_t target;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return status(invalidArg);
    if (!o->file->seekTo(static_cast<uint64_t>(target))) return status(invalidArg);
    o->pos = static_cast<uint64_t>(target);
    status(success);
}

void Session::fileTell(std::string_view head) {
    Open* o = handle(head);
    if (!o) return status(invalidArg);
    answer(opFileTellRes, le64Text(o->pos), {});
}

void Session::fileClose(std::string_view head) {
    Open* o = handle(head);
    if (!o) return status(invalidArg);
    o->file->close();
    handles_.erase(le64(head, 0));
    status(success);
}

uint64_t Session::writeFailure() {
    auto space = afc_->space();
    return space && space->first == 0 ? noSpace : writeError;
}

// Why making rel failed, as far as can be told from outside: no folder to make it in, or not
// allowed there.
uint64_t Session::openFailure(const std::string& rel) {
    auto parent = afc_->info(parentOf(rel));
    return parent && parent->isDir ? permDenied : notFound;
}

}  // namespace

void serveAfc(Conn& conn, const std::shared_ptr<AFC>& container) {
    if (!container) {
        conn.cancel();
        return;
    }
    try {
        Session session(conn, container);
        session.run();
    } catch (const Fail&) {
        // The peer went or the connection was cancelled: nothing to answer any more.
    } catch (const std::exception&) {
        // Out of memory or the like: this connection ends, the simulator goes on.
        conn.cancel();
    }
}

}  // namespace vantry::sim
