#pragma once
// The disk's WebDAV verbs: folder listings, file info, free space, reads, uploads and the
// small changes (make, remove, move) the file system asks of the loopback server (the relay,
// or the closed disk), which serves the disk below a secret base path "/<proof>". The
// connections are an http/Client's; the answers are read by http/WebDav.
//
// Threads: every call blocks its caller and may run on any thread, many at once; each
// request has a connection of its own (see Client). A Download is used by one thread at a
// time; it shares the connections with its Dav (it may outlive the Dav).
//
// Errors: every call throws DavError, whose err is the errno the file system returns and
// whose text names the method and the path below the base (never the base: it is a secret).
// Nothing here logs.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Fail.h"
#include "http/WebDav.h"

namespace vantry {
class Client;
}

namespace vantry::disk {

// The default limits (DavLimits below).
inline constexpr Seconds kDavConnect{5};       // a loopback connect
inline constexpr Seconds kDavHead{45};         // the relay retries across a pulled cable for 20 s
inline constexpr Seconds kDavBody{30};         // each receive of an answer's body
// An upload gives up when nothing moves for this long: the relay not taking its body, or no
// "102 Processing" and no answer once it is sent. The relay tells progress every 5 s and
// gives up on a silent phone within 120 s, so this is only reached when the relay is stuck.
inline constexpr Seconds kDavPutAnswer{150};
inline constexpr size_t kDavIdle = 32;         // idle keep-alive connections kept

// A listing's entry (http/WebDav.h): its name, whether a folder, size and modification time.
using Entry = DavEntry;

// Free and used bytes; -1 for a value the answer does not carry.
struct Space {
    int64_t free = 0;
    int64_t used = 0;
};

struct DavLimits {
    Seconds connect = kDavConnect;
    Seconds head = kDavHead;
    Seconds body = kDavBody;
    Seconds putAnswer = kDavPutAnswer;
    size_t idle = kDavIdle;
    size_t maxEntries = kDavMaxEntries;  // a listing longer than this is EIO
};

class Dav {
  public:
    // port: a server on 127.0.0.1; base: "/<proof>" without a trailing slash ("" allowed).
    Dav(uint16_t port, std::string base, DavLimits limits = {});
    ~Dav();
    Dav(const Dav&) = delete;
    Dav& operator=(const Dav&) = delete;

    // Points at another server and base. Requests in flight finish on the old one; new ones
    // use the new one; idle connections to the old one are closed.
    void retarget(uint16_t port, std::string base);

    // PROPFIND Depth 1: the folder's entries in the server's order, sifted as FolderListing
    // does (the folder itself, hrefs elsewhere, names no file can have, repeats and files
    // whose length is no byte count left out; names beginning with "." kept). Malformed
    // XML, more than maxEntries entries, a body past kDavListingBytes or cut short: EIO.
    std::vector<Entry> list(const std::string& folder);
    // PROPFIND Depth 0; nullopt on 404. The top's name is "". An answer without the path's
    // own entry, or a file with a bad length: EIO.
    std::optional<Entry> stat(const std::string& path);
    // PROPFIND Depth 0 on the top asking for the quota properties.
    Space space();
    // MKCOL (405: EEXIST; 409: ENOENT, the parent is missing). Other statuses map by
    // errnoOf().
    void mkdir(const std::string& path);
    // DELETE, files and folders (a folder with everything in it).
    void remove(const std::string& path);
    // MOVE with "Overwrite: T": an existing file or folder at `to` is replaced. With
    // replace false, "Overwrite: F": a name at `to` is EEXIST (412), whatever a listing said.
    void move(const std::string& from, const std::string& to, bool replace = true);
    // PUT of the first n bytes of the open file fd (its own offset is left alone), framed by
    // Content-Length and sent straight from the file. It asks the server for "102 Processing"
    // while the body moves on (kProgressHeader) and waits for the answer as long as those
    // come: putAnswer bounds each wait for the server to take more of the body, for a 102 and
    // for the answer, not the whole upload.
    // progress, when set, is called on the calling thread with the body bytes sent so far
    // (starting from 0 again if the request is sent again on a fresh connection). A file
    // shorter than n: EIO, and the server never sees a whole body. 405 (a folder there):
    // EISDIR.
    void put(const std::string& path, int fd, int64_t n,
             const std::function<void(int64_t)>& progress = {});

    // A streaming GET from an offset.
    class Download {
      public:
        struct State;
        explicit Download(std::unique_ptr<State> state);
        // An unfinished body: the connection is closed, not pooled.
        ~Download();
        Download(const Download&) = delete;
        Download& operator=(const Download&) = delete;

        // Up to max bytes into out; 0 at the end of the body. Throws DavError(EIO) when the
        // body breaks, stalls past the body limit or ends short of what the answer announced;
        // never returns bytes other than the file's from offset() on. After a throw every
        // call throws.
        size_t read(char* out, size_t max);
        // The file offset of the next byte read() returns.
        int64_t offset() const;
        // The file's size as the answer gives it (Content-Range's total, or a whole answer's
        // length); -1 when unknown.
        int64_t size() const;

      private:
        std::unique_ptr<State> s_;
    };
    // Asks for the bytes from offset on ("Range: bytes=offset-"). A 416 answer or an empty
    // body gives a Download that is at its end. A server that ignores the range (200) has the
    // bytes before offset skipped. A 206 starting elsewhere, or lengths that disagree: EIO.
    std::unique_ptr<Download> get(const std::string& path, int64_t offset);

    // Ends every request in flight with EIO and refuses new ones: the phone's folder went
    // away, and nothing may wait on it any more. Any thread.
    void cancel();

    // Connections opened so far (for tests and the log).
    uint64_t opened() const;

  private:
    std::shared_ptr<Client> client_;  // shared with the Downloads
    size_t maxEntries_;
};

}  // namespace vantry::disk
