#include "disk/Outbox.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/Log.h"
#include "base/Text.h"
#include "disk/Paths.h"

namespace vantry::disk {

namespace {

int64_t now() {
    return ::time(nullptr);
}

int errorOf(const std::exception& e) {
    if (auto d = dynamic_cast<const DavError*>(&e)) return d->err;
    return EIO;
}

// path below top, as one path from the app's folder.
std::string joined(const std::string& top, const std::string& path) {
    return joinPath({top, path});
}

// An absolute path as a path below top; nullopt when it lies elsewhere.
std::optional<std::string> belowTop(const std::string& top, const std::string& absolute) {
    if (top.empty() || top == "/") return absolute;
    if (absolute == top) return std::nullopt;
    if (!below(absolute, top)) return std::nullopt;
    return absolute.substr(top.size());
}

}  // namespace

Outbox::Outbox(Dav& dav, std::string dir, std::string top, Hooks hooks)
    : dav_(dav), copies_(std::move(dir)), top_(std::move(top)), hooks_(std::move(hooks)) {
    for (auto& r : copies_.recorded()) {
        auto& copy = r.copy;
        if (r.kept) continue;  // kept for the user, never sent
        if (!r.top.empty() && !top_.empty() && r.top != top_) {
            auto here = belowTop(top_, joined(r.top, copy->target));
            if (!here) {
                log("disk: “" + nameOf(copy->target) + "” waits for the disk's top " + r.top +
                    " to be sent; kept in " + copy->local());
                continue;
            }
            copy->target = *here;
            copies_.record(*copy, top_);
        }
        live_[copy->target] = copy;
        waiting_.insert(copy);
        out_[copy] = copy->bytes;
        total_.files++;
        total_.bytes += copy->bytes;
        log("disk: “" + nameOf(copy->target) + "” waits to be sent to the iPhone, kept in " +
            copy->local());
    }
    resender_ = std::thread([this] { resendLoop(); });
}

Outbox::~Outbox() {
    // Closed but not sent (the disk went first): it waits for the disk's return.
    park();
}

void Outbox::stopResending() {
    {
        std::lock_guard hold(lock_);
        stopping_ = true;
    }
    outChanged_.notify_all();
    if (resender_.joinable() && resender_.get_id() != std::this_thread::get_id()) resender_.join();
}

// --- Looking up.

std::shared_ptr<Copy> Outbox::find(const std::string& path) const {
    std::lock_guard hold(lock_);
    auto it = live_.find(path);
    return it == live_.end() ? nullptr : it->second;
}

std::optional<Attr> Outbox::attrOf(const std::string& path) const {
    auto copy = find(path);
    if (!copy) return std::nullopt;
    {
        std::lock_guard hold(copy->lock);
        if (!copy->filled) return std::nullopt;
    }
    const int64_t size = copy->size();
    std::lock_guard hold(copy->lock);
    return Attr{false, size, copy->mtime, copy->hidden == Hidden::link};
}

std::vector<std::pair<std::string, Attr>> Outbox::within(const std::string& folder) const {
    std::vector<std::string> paths;
    {
        std::lock_guard hold(lock_);
        // "/a.txt" sorts between "/a" and "/a/x": start at the folder's own prefix.
        const std::string prefix = folder == "/" ? folder : folder + "/";
        for (auto it = live_.lower_bound(prefix);
             it != live_.end() && it->first.starts_with(prefix); ++it)
            if (parentOf(it->first) == folder) paths.push_back(it->first);
    }
    std::vector<std::pair<std::string, Attr>> out;
    for (auto& path : paths)
        if (auto attr = attrOf(path)) out.emplace_back(nameOf(path), *attr);
    return out;
}

// --- Writers.

std::shared_ptr<Copy> Outbox::join(const std::string& path) {
    std::lock_guard hold(lock_);
    auto it = live_.find(path);
    if (it == live_.end()) return nullptr;
    std::lock_guard c(it->second->lock);
    it->second->writers++;
    return it->second;
}

std::shared_ptr<Copy> Outbox::make(const std::string& path, bool made, bool filled, Hidden hidden) {
    auto copy = copies_.make(path);
    std::lock_guard c(copy->lock);
    copy->changes = made ? 1 : 0;  // a new file is sent even when empty
    copy->mtime = now();
    copy->writers = 1;
    copy->hidden = hidden;
    copy->made = made;
    copy->filled = filled;
    return copy;
}

std::shared_ptr<Copy> Outbox::create(const std::string& path, bool made, bool filled,
                                     Hidden hidden) {
    auto copy = make(path, made, filled, hidden);
    std::shared_ptr<Copy> replaced;
    {
        std::lock_guard hold(lock_);
        if (auto it = live_.find(path); it != live_.end()) {
            replaced = it->second;
            std::lock_guard c(replaced->lock);
            replaced->removed = true;
        }
        live_[path] = copy;
    }
    if (replaced) {
        // An upload of it under way lands before the new file's, never after; its record
        // goes now, so a restart cannot send it over what replaced it.
        { std::lock_guard wait(replaced->sendLock); }
        copies_.unrecord(*replaced);
        settle(replaced);
    }
    return copy;
}

std::shared_ptr<Copy> Outbox::createHidden(const std::string& path, Hidden hidden) {
    auto copy = make(path, true, true, hidden);
    {
        // Two programs taking the same lock: one gets EEXIST, as from a local disk.
        std::lock_guard hold(lock_);
        if (!live_.contains(path)) {
            live_[path] = copy;
            return copy;
        }
    }
    copies_.drop(*copy);
    return nullptr;
}

std::shared_ptr<Copy> Outbox::writer(const std::string& path) {
    if (auto copy = join(path)) return copy;
    auto fresh = copies_.make(path);
    {
        std::lock_guard c(fresh->lock);
        fresh->mtime = now();
        fresh->writers = 1;
        fresh->filled = false;
    }
    std::lock_guard hold(lock_);
    if (auto it = live_.find(path); it != live_.end()) {
        // Another writer made one meanwhile.
        copies_.drop(*fresh);
        std::lock_guard c(it->second->lock);
        it->second->writers++;
        return it->second;
    }
    live_[path] = fresh;
    return fresh;
}

void Outbox::fill(Copy& copy) {
    std::lock_guard one(copy.fillLock);
    std::string target;
    {
        std::lock_guard hold(copy.lock);
        if (copy.filled) return;
        target = copy.target;
    }
    Fd fd = copy.open();
    auto download = dav_.get(target, 0);
    std::vector<char> buf(1 << 20);
    int64_t at = 0;
    for (size_t got; (got = download->read(buf.data(), buf.size())) > 0; at += got) {
        if (::pwrite(fd.get(), buf.data(), got, at) != static_cast<ssize_t>(got))
            throw DavError(errno ? errno : EIO, "local copy: " + std::string(std::strerror(errno)));
    }
    std::lock_guard hold(copy.lock);
    copy.filled = true;
}

void Outbox::empty(Copy& copy, int fd) {
    std::lock_guard one(copy.fillLock);
    if (::ftruncate(fd, 0) != 0)
        throw DavError(errno, "local copy: " + std::string(std::strerror(errno)));
    std::lock_guard hold(copy.lock);
    copy.filled = true;
    copy.changes++;
    copy.mtime = now();
}

std::vector<std::shared_ptr<Copy>> Outbox::under(const std::string& path) const {
    std::vector<std::shared_ptr<Copy>> out;
    std::lock_guard hold(lock_);
    for (auto it = live_.lower_bound(path); it != live_.end(); ++it) {
        if (it->first != path && !below(it->first, path)) {
            if (it->first > path + "/") break;
            continue;
        }
        out.push_back(it->second);
    }
    return out;
}

void Outbox::keepForWriters(const std::vector<std::shared_ptr<Copy>>& copies) {
    for (auto& c : copies) {
        bool needed;
        {
            std::lock_guard hold(c->lock);
            needed = c->writers > 0 && !c->filled;
        }
        if (needed) fill(*c);
    }
}

std::vector<std::shared_ptr<Copy>> Outbox::unrecord(const std::vector<std::shared_ptr<Copy>>& copies) {
    std::vector<std::shared_ptr<Copy>> done;
    for (auto& c : copies) {
        bool recorded;
        {
            std::lock_guard hold(c->lock);
            recorded = c->recorded;
        }
        if (!recorded) continue;
        copies_.unrecord(*c);
        done.push_back(c);
    }
    return done;
}

void Outbox::rerecord(const std::vector<std::shared_ptr<Copy>>& copies) {
    for (auto& c : copies) copies_.record(*c, top_);
}

void Outbox::forgetLocked(const std::vector<std::shared_ptr<Copy>>& copies) {
    for (auto& c : copies) {
        std::lock_guard hold(c->lock);
        c->removed = true;
        if (auto it = live_.find(c->target); it != live_.end() && it->second == c) live_.erase(it);
        waiting_.erase(c);
    }
}

// --- Sending.

void Outbox::track(const std::shared_ptr<Copy>& copy, bool out) {
    std::lock_guard hold(lock_);
    auto it = out_.find(copy);
    if (it != out_.end()) {
        total_.files--;
        total_.bytes -= it->second;
        out_.erase(it);
    }
    if (!out) return;
    int64_t bytes;
    {
        std::lock_guard c(copy->lock);
        bytes = copy->bytes;
    }
    out_[copy] = bytes;
    total_.files++;
    total_.bytes += bytes;
}

int Outbox::send(const std::shared_ptr<Copy>& copy) {
    std::lock_guard one(copy->sendLock);
    return sendHeld(copy);
}

int Outbox::sendHeld(const std::shared_ptr<Copy>& copy) {
    uint64_t snapshot;
    std::string target;
    {
        std::lock_guard c(copy->lock);
        if (copy->removed || !copy->dirty() || copy->localOnly()) return 0;
        if (copy->held) return EIO;
        snapshot = copy->changes;
        target = copy->target;
    }
    if (parked()) return EIO;
    const int64_t size = copy->size();
    {
        std::lock_guard c(copy->lock);
        copy->bytes = size;
    }
    track(copy, true);
    changed();
    int err = 0;
    std::string why;
    try {
        Fd fd = copy->open();
        dav_.put(target, fd.get(), size);
    } catch (const std::exception& e) {
        err = errorOf(e);
        why = e.what();
    }
    bool named = false, wasUnsent = false, removed = false;
    {
        std::lock_guard c(copy->lock);
        wasUnsent = copy->unsent;
        removed = copy->removed;
        if (!err) {
            copy->sentAt = snapshot;
            copy->unsent = false;
        } else if (!copy->unsent && !copy->removed) {
            copy->unsent = named = true;
        }
    }
    if (!err) {
        if (wasUnsent) log("disk: “" + nameOf(target) + "” reached the iPhone");
        copies_.unrecord(*copy);
        {
            std::lock_guard hold(lock_);
            waiting_.erase(copy);
        }
        track(copy, false);
        if (hooks_.sent) hooks_.sent(target, Attr{false, size, now()});
        changed();
        return 0;
    }
    if (named || !wasUnsent) log("disk: “" + nameOf(target) + "” was not sent to the iPhone: " + why);
    if (removed) {
        track(copy, false);
        changed();
        return err;
    }
    if (err == ENOENT) {
        // Its folder is gone from the phone: offering it again would fail for ever.
        keep(copy, "its folder is gone from the iPhone");
        changed();
        return err;
    }
    {
        std::lock_guard hold(lock_);
        waiting_.insert(copy);
    }
    if (named) {
        copies_.record(*copy, top_);
        log("disk: “" + nameOf(target) + "” is kept in " + copy->local() +
            " and is sent again when the disk is back");
        if (hooks_.onUnsent) hooks_.onUnsent(target, copy->local());
    }
    changed();
    return err;
}

// Keeps the copy here for good, recorded and named, and never sends it.
void Outbox::keep(const std::shared_ptr<Copy>& copy, const std::string& why) {
    std::string target;
    {
        std::lock_guard hold(lock_);
        std::lock_guard c(copy->lock);
        copy->held = true;
        target = copy->target;
        if (auto it = live_.find(target); it != live_.end() && it->second == copy) live_.erase(it);
        waiting_.erase(copy);
    }
    track(copy, false);
    copies_.record(*copy, top_, true);
    log("disk: “" + nameOf(target) + "” is not sent (" + why + "); kept in " + copy->local());
    if (hooks_.onKept)
        hooks_.onKept(target, copy->local(), why);
    else if (hooks_.onUnsent)
        hooks_.onUnsent(target, copy->local());
}

void Outbox::release(const std::shared_ptr<Copy>& copy, bool cutShort) {
    bool last, keepIt = false;
    {
        std::lock_guard c(copy->lock);
        last = --copy->writers == 0;
        keepIt = cutShort && last && !copy->made && copy->dirty() && !copy->removed;
    }
    if (keepIt) {
        keep(copy, "the program writing it was stopped before it finished");
    } else if (last) {
        // Pages written through a mapping may arrive after the last close.
        send(copy);
    }
    settle(copy);
}

void Outbox::unjoin(const std::shared_ptr<Copy>& copy) {
    {
        std::lock_guard c(copy->lock);
        copy->writers--;
    }
    settle(copy);
}

void Outbox::settle(const std::shared_ptr<Copy>& copy) {
    {
        std::lock_guard hold(lock_);
        std::lock_guard c(copy->lock);
        if (copy->writers > 0) return;
        if (copy->held) return;  // kept for the user
        if (copy->dirty() && !copy->removed) return;
        if (auto it = live_.find(copy->target); it != live_.end() && it->second == copy)
            live_.erase(it);
        waiting_.erase(copy);
    }
    track(copy, false);
    copies_.drop(*copy);
    changed();
}

// --- Changes of names.

int Outbox::remove(const std::string& path, bool folder, const std::function<void()>& onPhone) {
    auto gone = under(path);
    if (!folder) std::erase_if(gone, [&](const std::shared_ptr<Copy>& c) {
        std::lock_guard hold(c->lock);
        return c->target != path;
    });
    std::shared_ptr<Copy> copy = !folder && !gone.empty() ? gone.front() : nullptr;
    bool localOnly = false, onPhone_ = true;
    if (copy) {
        std::lock_guard c(copy->lock);
        localOnly = copy->localOnly();
        onPhone_ = copy->sentAt > 0 || !copy->made;
    }
    // An upload of the file under way lands before the phone's copy is removed, never after.
    std::unique_lock<std::mutex> one;
    if (copy) one = std::unique_lock(copy->sendLock);
    keepForWriters(gone);
    // The records go first: a restart after the phone's change must not send them again.
    const auto unrecorded = unrecord(gone);
    int err = 0;
    if (!localOnly) {
        try {
            onPhone();
        } catch (const std::exception& e) {
            err = errorOf(e);
            // A file made here and not sent yet is only on this computer.
            if (err == ENOENT && copy && !onPhone_) err = 0;
        }
    }
    if (err) {
        rerecord(unrecorded);
        return err;
    }
    {
        std::lock_guard hold(lock_);
        forgetLocked(gone);
    }
    if (one) one.unlock();
    for (auto& c : gone) settle(c);
    return 0;
}

// Sends the copy's bytes to path, as a temporary taking its real name does; nothing changes
// here when the phone refuses. The copy's sendLock is held.
static int putAs(Dav& dav, const std::shared_ptr<Copy>& copy, const std::string& path) {
    uint64_t snapshot;
    {
        std::lock_guard c(copy->lock);
        snapshot = copy->changes;
    }
    try {
        Fd fd = copy->open();
        dav.put(path, fd.get(), copy->size());
    } catch (const std::exception& e) {
        log("disk: “" + nameOf(path) + "” was not sent to the iPhone: " + e.what());
        return errorOf(e);
    }
    std::lock_guard c(copy->lock);
    copy->sentAt = snapshot;
    return 0;
}

int Outbox::rename(const std::string& from, const std::string& to, Hidden becomes,
                   bool replace, const std::function<void()>& onPhone) {
    // Every copy at either name or below them keeps still while the names change: an upload
    // under way lands first, under the name it was meant for.
    auto moving = under(from);
    auto replaced = under(to);
    std::erase_if(replaced, [&](const std::shared_ptr<Copy>& c) {
        return std::find(moving.begin(), moving.end(), c) != moving.end();
    });
    std::vector<std::shared_ptr<Copy>> all(moving);
    all.insert(all.end(), replaced.begin(), replaced.end());
    std::sort(all.begin(), all.end());
    std::vector<std::unique_lock<std::mutex>> held;
    for (auto& c : all) held.emplace_back(c->sendLock);

    std::shared_ptr<Copy> source;
    for (auto& c : moving) {
        std::lock_guard l(c->lock);
        if (c->target == from) source = c;
    }
    bool temporary = false, phoneLacks = false;
    if (source) {
        std::lock_guard c(source->lock);
        temporary = source->localOnly();
    }
    keepForWriters(replaced);
    // The replaced copies' records go first: a restart after the phone's change must not
    // send them again.
    const auto unrecorded = unrecord(replaced);
    auto undo = [&](int err) {
        rerecord(unrecorded);
        return err;
    };
    if (temporary) {
        // The save by rename is this: the phone takes the bytes under the real name, or the
        // rename fails and nothing changed.
        if (becomes == Hidden::none) {
            // The listing that said the name was free may be a second old: the phone decides.
            if (!replace) {
                try {
                    if (dav_.stat(to)) return undo(EEXIST);
                } catch (const std::exception& e) {
                    return undo(errorOf(e));
                }
            }
            if (int err = putAs(dav_, source, to)) return undo(err);
        }
    } else {
        if (source) {
            // What was written under the old name reaches the phone before it moves; a file
            // the phone never had moves here alone, and waits under its new name.
            int err = sendHeld(source);
            std::lock_guard c(source->lock);
            phoneLacks = source->made && source->sentAt == 0;
            if (err && !phoneLacks && !source->unsent) return undo(err);
        }
        if (!phoneLacks) {
            try {
                onPhone();
            } catch (const std::exception& e) {
                return undo(errorOf(e));
            }
        }
    }
    {
        std::lock_guard hold(lock_);
        forgetLocked(replaced);
        for (auto& c : moving) {
            std::lock_guard l(c->lock);
            if (auto it = live_.find(c->target); it != live_.end() && it->second == c)
                live_.erase(it);
        }
        for (auto& c : moving) {
            std::lock_guard l(c->lock);
            c->target = to + c->target.substr(from.size());
            if (c == source && temporary) c->hidden = becomes;
            live_[c->target] = c;
        }
    }
    // The records name where the copies go now, before the rename is answered.
    for (auto& c : moving) {
        bool recorded;
        {
            std::lock_guard l(c->lock);
            recorded = c->recorded || (c->unsent && !c->removed);
        }
        if (recorded) copies_.record(*c, top_);
    }
    held.clear();
    for (auto& c : replaced) settle(c);
    if (source) settle(source);
    return 0;
}

// --- The phone's absence.

void Outbox::park() {
    std::vector<std::shared_ptr<Copy>> all;
    {
        std::lock_guard hold(lock_);
        if (parked_) return;
        parked_ = true;
        for (auto& [path, copy] : live_) all.push_back(copy);
    }
    stopResending();
    for (auto& copy : all) {
        // An upload under way ends before the copies are handed to whoever comes next.
        { std::lock_guard wait(copy->sendLock); }
        Hidden hidden;
        bool waits;
        std::string target;
        {
            std::lock_guard c(copy->lock);
            hidden = copy->hidden;
            target = copy->target;
            waits = copy->dirty() && !copy->removed && !copy->held;
        }
        if (hidden != Hidden::none) {
            if (hidden == Hidden::temporary)
                log("disk: the temporary file “" + nameOf(target) +
                    "” was never given its real name and is not kept");
            else
                log("disk: the lock file “" + nameOf(target) + "” goes with the iPhone's folder");
            {
                std::lock_guard hold(lock_);
                std::lock_guard c(copy->lock);
                copy->removed = true;
                live_.erase(target);
            }
            copies_.drop(*copy);
        } else if (waits) {
            // Open or closed, what was written waits for the phone's return.
            const int64_t bytes = copy->size();
            {
                std::lock_guard c(copy->lock);
                copy->unsent = true;
                copy->bytes = bytes;
            }
            copies_.record(*copy, top_);
            track(copy, true);
        }
    }
    outChanged_.notify_all();
}

bool Outbox::parked() const {
    std::lock_guard hold(lock_);
    return parked_;
}

// --- What is on its way.

Outgoing Outbox::outgoing() const {
    std::lock_guard hold(lock_);
    return total_;
}

std::vector<std::string> Outbox::unsent() const {
    std::vector<std::shared_ptr<Copy>> copies;
    {
        std::lock_guard hold(lock_);
        for (auto& [copy, bytes] : out_) copies.push_back(copy);
    }
    std::vector<std::string> out;
    for (auto& c : copies) {
        std::lock_guard hold(c->lock);
        out.push_back(c->target);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void Outbox::changed() {
    outChanged_.notify_all();
    if (hooks_.onOutgoing) hooks_.onOutgoing(outgoing());
}

void Outbox::resendLoop() {
    std::unique_lock hold(lock_);
    while (!stopping_) {
        // With nothing waiting, an idle disk does no work at all.
        outChanged_.wait(hold, [&] { return stopping_ || !waiting_.empty(); });
        outChanged_.wait_for(hold, kResendEvery, [&] { return stopping_ || kick_; });
        kick_ = false;
        if (stopping_) break;
        std::vector<std::shared_ptr<Copy>> waiting(waiting_.begin(), waiting_.end());
        resending_ = true;
        hold.unlock();
        for (auto& copy : waiting) {
            {
                std::lock_guard c(copy->lock);
                if (copy->writers > 0) continue;
            }
            if (send(copy) == 0) settle(copy);
            std::lock_guard again(lock_);
            if (stopping_) break;
        }
        hold.lock();
        resending_ = false;
        outChanged_.notify_all();
    }
}

bool Outbox::waitSent(Seconds timeout) {
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    std::unique_lock hold(lock_);
    if (out_.empty()) return true;
    if (parked_ || stopping_) return false;
    // The resender sends what waits at once; this thread only watches, so a phone that stops
    // answering costs no more than timeout.
    kick_ = true;
    outChanged_.notify_all();
    return outChanged_.wait_until(hold, until, [&] { return out_.empty() && !resending_; });
}

}  // namespace vantry::disk
