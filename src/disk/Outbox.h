#pragma once
// The disk's outbox: the local copies of one phone's folder on their way to the phone.
// A copy is sent whole on close and fsync; one the phone did not take is recorded (Copies.h)
// and offered again every kResendEvery until the phone has it; a copy removed or replaced
// here is never sent again, and its record goes before the reply that says so.
//
// Threads: any thread. lock_ guards the map of live copies and the outgoing sets; it is taken
// before a Copy's own lock, never the other way round, and never held across a request. A
// copy's sendLock is held across its upload and across the phone's change (DELETE, MOVE) of
// the file it names, so that an upload and a change of the same name never cross. The hooks
// run without any of these locks.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "disk/Copies.h"
#include "disk/Dav.h"
#include "disk/DiskOptions.h"

namespace vantry::disk {

// How often copies the phone did not take are offered again.
inline constexpr Seconds kResendEvery{5};

class Outbox {
  public:
    struct Hooks {
        // The phone holds path now as attr says (a send went through).
        std::function<void(const std::string& path, const Attr& attr)> sent;
        // A copy not taken: its phone path and local file.
        std::function<void(const std::string& path, const std::string& local)> onUnsent;
        // A copy kept here for good, never sent: path, local file and why. Unset: onUnsent.
        std::function<void(const std::string& path, const std::string& local,
                           const std::string& why)>
            onKept;
        std::function<void(Outgoing)> onOutgoing;
    };
    // dir: the phone's private folder of copies; top: the folder the server's paths are
    // relative to ("" unknown). Copies recorded by an earlier run are taken up; one recorded
    // under another top goes where it was meant when that lies below this top, else waits
    // (named) for a disk with its top.
    Outbox(Dav& dav, std::string dir, std::string top, Hooks hooks);
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // The live copy of path; null when none.
    std::shared_ptr<Copy> find(const std::string& path) const;
    // A live copy's size and time; nullopt when none, or when it does not hold the file yet.
    std::optional<Attr> attrOf(const std::string& path) const;
    // The live copies directly in folder that hold their file, with their attributes.
    std::vector<std::pair<std::string, Attr>> within(const std::string& folder) const;

    // The live copy of path, counted as one more writer; null when none.
    std::shared_ptr<Copy> join(const std::string& path);
    // A new empty copy for path counted as a writer, in place of any other (removed for
    // good). made: the phone has no file of that name; filled: the copy stands for the whole
    // file (else its bytes are fetched before its first change); hidden: a program's hidden
    // file, kept here. Throws DavError.
    std::shared_ptr<Copy> create(const std::string& path, bool made, bool filled,
                                 Hidden hidden = Hidden::none);
    // A new hidden file kept here, counted as a writer, only when no copy holds path (the
    // O_EXCL and symlink of names the phone never sees); null when one does. Throws DavError.
    std::shared_ptr<Copy> createHidden(const std::string& path, Hidden hidden);
    // The copy of path for writing: the live one, or a new one not yet filled.
    std::shared_ptr<Copy> writer(const std::string& path);

    // Fetches the phone's bytes into a copy that does not hold them yet. Throws DavError.
    void fill(Copy& copy);
    // Empties the copy for a writer that truncates it (no fetch needed any more).
    void empty(Copy& copy, int fd);

    // A writer that sends nothing (its own request already did, or it failed) goes.
    void unjoin(const std::shared_ptr<Copy>& copy);

    // Sends the copy if it has changes the phone lacks; 0 or the errno of the refusal (the
    // copy is then recorded and offered again).
    int send(const std::shared_ptr<Copy>& copy);
    // A writer closed. cutShort: its program was killed: a new file is sent as it stands; a
    // replaced file's bytes are kept here and named, never sent over the phone's file.
    void release(const std::shared_ptr<Copy>& copy, bool cutShort);
    // Drops the copy once nobody writes it and the phone holds it (or it was removed).
    void settle(const std::shared_ptr<Copy>& copy);

    // Removes path: its copy is never sent again; an upload of it under way ends first, then
    // onPhone runs (it throws DavError to refuse; a copy the phone never had counts ENOENT as
    // done). 0 or the errno.
    int remove(const std::string& path, bool folder, const std::function<void()>& onPhone);
    // Renames from to to: what was written under from reaches the phone first, then
    // onPhone moves it there; the copies below follow, a copy at to is removed for good. A
    // program's hidden file is renamed here alone and sent under its new name unless that is
    // hidden too (becomes: what the new name is); without replace, not over a file the phone
    // has (EEXIST). 0 or the errno.
    int rename(const std::string& from, const std::string& to, Hidden becomes, bool replace,
               const std::function<void()>& onPhone);

    // The phone went away: every copy with changes (open ones too) is recorded for the
    // phone's return, programs' hidden files are let go, and nothing is sent any more.
    void park();
    bool parked() const;

    Outgoing outgoing() const;
    std::vector<std::string> unsent() const;
    // Sends what waits at once, then waits until nothing is outgoing; true when all went.
    bool waitSent(Seconds timeout);

  private:
    int sendHeld(const std::shared_ptr<Copy>& copy);
    // The live copies at path and below it.
    std::vector<std::shared_ptr<Copy>> under(const std::string& path) const;
    std::shared_ptr<Copy> make(const std::string& path, bool made, bool filled, Hidden hidden);
    // What open writers of copies about to lose their name will still read: fetched now.
    void keepForWriters(const std::vector<std::shared_ptr<Copy>>& copies);
    // Removes the records of those copies that have one; returns them, for rerecord() if the
    // phone refuses the change they were removed for.
    std::vector<std::shared_ptr<Copy>> unrecord(const std::vector<std::shared_ptr<Copy>>& copies);
    void rerecord(const std::vector<std::shared_ptr<Copy>>& copies);
    // Marks the copies removed and lets them out of the live and waiting sets; lock_ is held.
    void forgetLocked(const std::vector<std::shared_ptr<Copy>>& copies);
    void keep(const std::shared_ptr<Copy>& copy, const std::string& why);
    void track(const std::shared_ptr<Copy>& copy, bool out);
    void changed();
    void resendLoop();
    void stopResending();

    Dav& dav_;
    Copies copies_;
    std::string top_;
    Hooks hooks_;

    mutable std::mutex lock_;
    std::condition_variable outChanged_;
    std::map<std::string, std::shared_ptr<Copy>> live_;  // by phone path
    std::map<std::shared_ptr<Copy>, int64_t> out_;        // sending or waiting: their bytes
    std::set<std::shared_ptr<Copy>> waiting_;             // not taken, to be offered again
    Outgoing total_;
    bool parked_ = false;
    bool stopping_ = false;
    bool kick_ = false;      // waitSent asks the resender to go now
    bool resending_ = false;  // a pass is under way: what it sent may not be settled yet
    std::thread resender_;
};

}  // namespace vantry::disk
