#include "http/Http.h"

#include <algorithm>
#include <limits>

#include "base/Text.h"

namespace vantry {
namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr size_t kStatusPeek = 16;  // the status code must sit in a head's first bytes

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// A chunk size: hex digits with an optional '+', nothing else. A value that does not fit
// (or a negative one) is malformed: a size that cannot be represented can never be counted
// down, so it is no safer to honour than to treat as the last chunk.
std::optional<int64_t> chunkSize(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        int d = hexValue(c);
        if (d < 0 || v > (std::numeric_limits<int64_t>::max() - d) / 16) return std::nullopt;
        v = v * 16 + d;
    }
    return v;
}

}  // namespace

std::optional<std::string> Reader::head(Seconds timeout) {
    size_t searched = 0;  // the blank line cannot start before this offset
    for (;;) {
        size_t at = buf_.find(kBlankLine, searched);
        // The limit holds however the head arrived, also whole in one read.
        if (at != std::string::npos && at + kBlankLine.size() > kHeadLimit)
            throw Fail("header too long");
        if (at != std::string::npos) {
            std::string head = buf_.substr(0, at + kBlankLine.size());
            buf_.erase(0, at + kBlankLine.size());
            return head;
        }
        if (buf_.size() > kHeadLimit) throw Fail("header too long");
        searched = buf_.size() < kBlankLine.size() ? 0 : buf_.size() - (kBlankLine.size() - 1);
        auto got = c_->get(kHeadRead, 1, timeout);
        if (!got) return std::nullopt;
        buf_ += *got;
    }
}

std::optional<std::string> header(std::string_view head, std::string_view name) {
    if (!validUtf8(head)) return std::nullopt;
    const std::string wanted = lowered(name);
    size_t pos = head.find("\r\n");  // the request or status line is never a header
    while (pos != std::string_view::npos) {
        size_t start = pos + 2;
        pos = head.find("\r\n", start);
        std::string_view line = head.substr(
            start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (lowered(trimmed(line.substr(0, colon))) == wanted)
            return std::string(trimmed(line.substr(colon + 1)));
    }
    return std::nullopt;
}

int statusCode(std::string_view head) {
    std::string_view peek = head.substr(0, kStatusPeek);
    if (!validUtf8(peek)) return 0;
    auto pieces = splitDropEmpty(peek, ' ');
    if (pieces.size() < 2) return 0;
    auto code = decimalValue(pieces[1]);
    // Within 16 bytes a number can outgrow int; such a line has no readable code.
    if (!code || *code < std::numeric_limits<int>::min() || *code > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(*code);
}

Framing Framing::of(std::string_view head, bool request, std::string_view method) {
    if (!request) {
        int code = statusCode(head);
        if (method == "HEAD" || (code >= 100 && code <= 199) || code == 204 || code == 304)
            return {Kind::none};
    }
    if (auto te = header(head, "Transfer-Encoding");
        te && lowered(*te).find("chunked") != std::string::npos)
        return {Kind::chunked};
    if (auto text = header(head, "Content-Length")) {
        // A negative length delimits nothing; it is ignored like one that does not parse.
        if (auto n = decimalValue(*text); n && *n >= 0)
            return *n == 0 ? Framing{Kind::none} : ofLength(*n);
    }
    return {request ? Kind::none : Kind::untilClose};
}

std::string ChunkEnd::feed(std::string_view bytes, bool payload) {
    std::string data;
    size_t i = 0;
    while (i < bytes.size() && !done) {
        if (state == 1) {
            auto n = static_cast<size_t>(
                std::clamp<int64_t>(left, 0, static_cast<int64_t>(bytes.size() - i)));
            if (payload) data.append(bytes.substr(i, n));
            left -= static_cast<int64_t>(n);
            i += n;
            if (left == 0) {
                state = 2;
                line.clear();
            }
            continue;
        }
        char b = bytes[i++];
        if (b == '\r') continue;
        if (b != '\n') {
            // Only a line's beginning matters (the size, or whether a trailer line is empty),
            // so a peer cannot make the line grow without bound.
            if (line.size() < kChunkLineLimit) line.push_back(b);
            continue;
        }
        if (state == 2) {
            if (!line.empty()) malformed = true;
            state = 0;
        } else if (state == 3) {
            if (line.empty()) done = true;
        } else {
            std::optional<int64_t> size;
            bool ascii = std::none_of(line.begin(), line.end(),
                                      [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
            if (ascii) {
                auto pieces = splitDropEmpty(line, ';');
                if (!pieces.empty()) size = chunkSize(trimmed(pieces.front()));
            }
            if (!size) malformed = true;
            if (size.value_or(0) == 0) {
                state = 3;
            } else {
                state = 1;
                left = *size;
                ++chunks;
            }
        }
        line.clear();
    }
    return data;
}

Sender::Sender(std::shared_ptr<Conn> c, Counter counted, Seconds limit)
    : c_(std::move(c)), counted_(std::move(counted)), limit_(limit) {
    thread_ = std::thread([this] { writer(); });
}

Sender::~Sender() {
    bool abandoned;
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
        queue_.clear();
        abandoned = inFlight_ > 0;
    }
    changed_.notify_all();
    // A block cut off half-way leaves the stream unusable; cancelling also wakes the writer.
    if (abandoned) c_->cancel();
    thread_.join();
}

void Sender::send(std::initializer_list<std::string_view> pieces) {
    uint64_t count = 0;
    for (auto piece : pieces) count += piece.size();
    std::string block;
    {
        std::unique_lock lock(lock_);
        if (failure_) std::rethrow_exception(failure_);
        if (!changed_.wait_for(lock, limit_,
                               [&] { return inFlight_ < kSenderWindow || failure_; })) {
            timedOut(lock);
        }
        if (failure_) std::rethrow_exception(failure_);
        ++inFlight_;  // the slot is ours; only this thread sends
        if (!spare_.empty()) {
            block = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    // The bytes are copied into a buffer this Sender keeps, and the caller keeps its own.
    // Handing the caller's block to the writer to free made the allocator give each new block
    // fresh pages: several times slower than a plain write loop.
    block.clear();
    for (auto piece : pieces) block.append(piece);
    {
        std::lock_guard lock(lock_);
        queue_.push_back(std::move(block));
    }
    changed_.notify_all();
    if (counted_) counted_(count);
}

void Sender::flush() {
    std::unique_lock lock(lock_);
    while (inFlight_ > 0) {
        // Each block that completes earns the next one the full limit again.
        int before = inFlight_;
        if (!changed_.wait_for(lock, limit_, [&] { return inFlight_ < before; })) timedOut(lock);
    }
    if (failure_) std::rethrow_exception(failure_);
}

void Sender::timedOut(std::unique_lock<std::mutex>& lock) {
    if (!failure_) failure_ = std::make_exception_ptr(Fail("send timed out"));
    lock.unlock();
    c_->cancel();
    throw Fail("send timed out");
}

void Sender::writer() {
    for (;;) {
        std::string block;
        {
            std::unique_lock lock(lock_);
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            block = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            c_->put(block, limit_);
        } catch (...) {
            std::lock_guard lock(lock_);
            if (!failure_) failure_ = std::current_exception();
        }
        {
            std::lock_guard lock(lock_);
            spare_.push_back(std::move(block));
            --inFlight_;
        }
        changed_.notify_all();
    }
}

}  // namespace vantry
