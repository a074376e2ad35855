#include "route/Transfers.h"

#include "base/Text.h"
#include "http/Http.h"

namespace vantry {
namespace {

// Cutting a head at a fixed byte count may split a character; the split one is dropped so
// that the rest still decodes and a long head is still tracked.
std::string_view withoutSplitCharacter(std::string_view s) {
    size_t n = s.size();
    for (size_t back = 1; back <= 4 && back <= n; ++back) {
        auto c = static_cast<unsigned char>(s[n - back]);
        if ((c & 0xC0) == 0x80) continue;
        size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? s.substr(0, n - back) : s;
    }
    return s;
}

}  // namespace

Transfers::Transfers(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

Transfers& Transfers::shared() {
    static Transfers ledger;
    return ledger;
}

void Transfers::noteBulk(size_t count) {
    if (count >= kBulkPiece) lastBulk_ = now_();
}

void Transfers::requestBody(Id, size_t count) {
    std::lock_guard lock(lock_);
    noteBulk(count);
}

void Transfers::request(Id id, std::string_view bytes) {
    std::lock_guard lock(lock_);
    noteBulk(bytes.size());
    bool put = bytes.starts_with("PUT ");
    if (!put && !bytes.starts_with("DELETE ")) return;

    std::string_view head = bytes.substr(0, kLedgerHeadPeek);
    if (size_t end = head.find("\r\n\r\n"); end != std::string_view::npos)
        head = head.substr(0, end);
    else if (bytes.size() > kLedgerHeadPeek)
        head = withoutSplitCharacter(head);
    if (!validUtf8(head)) return;

    auto request = splitDropEmpty(head.substr(0, head.find("\r\n")), ' ');
    if (request.size() < 2) return;
    const std::string& path = request[1];
    auto names = splitDropEmpty(path, '/');
    if (names.empty()) return;
    const std::string& name = names.back();
    if (name.starts_with("._") || name == ".DS_Store") return;

    if (!put) {
        created_.erase(path);
        return;
    }
    if (decimalValue(header(head, "Content-Length").value_or("")) == 0)
        created_.try_emplace(path, now_());
    else
        uploads_[id] = path;
}

void Transfers::answered(Id id, std::string_view head) {
    std::lock_guard lock(lock_);
    noteBulk(head.size());
    if (!head.starts_with("HTTP/")) return;
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return;
    created_.erase(it->second);
    // The file is whole on the phone after all: a copy tried again after a lost phone must
    // not be named as cut off.
    if (int code = statusCode(head); code >= 200 && code <= 299) std::erase(cut_, it->second);
    uploads_.erase(it);
}

void Transfers::answeredBody(Id, size_t count) {
    std::lock_guard lock(lock_);
    noteBulk(count);
}

void Transfers::closed(Id id) {
    std::lock_guard lock(lock_);
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return;
    created_.erase(it->second);
    cut_.push_back(std::move(it->second));
    uploads_.erase(it);
}

std::vector<std::string> Transfers::takeCut() {
    std::lock_guard lock(lock_);
    auto now = now_();
    std::vector<std::string> out = std::move(cut_);
    for (const auto& [path, when] : created_)  // a std::map walks in ascending order
        if (now - when < kCreatedMemory) out.push_back(path);
    cut_.clear();
    created_.clear();
    uploads_.clear();
    return out;
}

bool Transfers::busy(Seconds within) {
    std::lock_guard lock(lock_);
    if (!created_.empty() || !uploads_.empty()) return true;
    return lastBulk_ && now_() - *lastBulk_ < within;
}

}  // namespace vantry
