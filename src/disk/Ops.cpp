// The operations table: one trampoline per operation, each holding the one try/catch and the
// one reply. The operations (Fs.cpp) return 0 or an errno and never reply themselves.

#include <cerrno>

#include "base/Log.h"
#include "disk/Fs.h"

namespace vantry::disk {

namespace {

// The session's user data is taken to be the Fs, so no trampoline needs a captured pointer. It is
// read out of the request, so this must run before the reply, which frees the request.
Fs& fsOf(fuse_req_t req) {
    return *static_cast<Fs*>(fuse_req_userdata(req));
}

// The calling process's id, or 0 when the request carries no context. The operations given a pid
// have to accept 0.
pid_t pidOf(fuse_req_t req) {
    const fuse_ctx* ctx = fuse_req_ctx(req);
    return ctx ? ctx->pid : 0;
}

// Runs one operation; its errno, or the errno of what it threw.
template <typename Op>
int call(Op op) {
    // The callers are C library code that no exception may cross, so what an operation throws
    // becomes a return value here.
    try {
        return op();
    } catch (const DavError& e) {
        // Caught ahead of the general handler so that its own errno survives: a DavError carrying
        // ENOENT answers ENOENT, while a std::bad_alloc is logged and answers EIO.
        return e.err;
    } catch (const std::exception& e) {
        log(std::string("disk: ") + e.what());
        return EIO;
    }
}

// Shared by the plain and the "plus" listing, which differ only in the flag handed on. Fs fills
// buf, and its final size is the reply's length; an empty buffer is a successful reply that tells
// the kernel the listing has ended.
void readdir(fuse_req_t r, size_t s, off_t off, fuse_file_info* fi, bool plus) {
    std::vector<char> buf;
    if (int err = call([&] { return fsOf(r).readdir(r, fi, s, off, plus, buf); }))
        return (void)fuse_reply_err(r, err);
    fuse_reply_buf(r, buf.data(), buf.size());
}

// The lambdas capture nothing, which is what lets them convert to the C function pointers of the
// table. Entries not set here stay null from the value-initialisation, and libfuse answers those
// itself.
fuse_lowlevel_ops makeOperations() {
    fuse_lowlevel_ops o{};
    // There is no request yet at this point, so the Fs comes straight from the user data and
    // nothing is replied.
    o.init = [](void* data, fuse_conn_info* conn) { static_cast<Fs*>(data)->init(conn); };
    o.lookup = [](fuse_req_t r, fuse_ino_t p, const char* n) {
        fuse_entry_param e{};
        if (int err = call([&] { return fsOf(r).lookup(p, n, e); })) return (void)fuse_reply_err(r, err);
        fuse_reply_entry(r, &e);
    };
    // The kernel expects no answer to a forget; fuse_reply_none only frees the request.
    o.forget = [](fuse_req_t r, fuse_ino_t i, uint64_t n) {
        fsOf(r).forget(i, n);
        fuse_reply_none(r);
    };
    o.forget_multi = [](fuse_req_t r, size_t count, fuse_forget_data* list) {
        // The batch is one request: three entries make three forget calls but a single
        // fuse_reply_none.
        for (size_t i = 0; i < count; ++i) fsOf(r).forget(list[i].ino, list[i].nlookup);
        fuse_reply_none(r);
    };
    o.getattr = [](fuse_req_t r, fuse_ino_t i, fuse_file_info*) {
        struct stat st {};
        // Stays 0, meaning the kernel may not cache the attributes, unless getattr sets it.
        double timeout = 0;
        if (int err = call([&] { return fsOf(r).getattr(i, st, timeout); }))
            return (void)fuse_reply_err(r, err);
        fuse_reply_attr(r, &st, timeout);
    };
    // The bits of s say which fields of *a the caller wants changed; the others hold nothing
    // meaningful. fi is null when the change does not come through an open file.
    o.setattr = [](fuse_req_t r, fuse_ino_t i, struct stat* a, int s, fuse_file_info* fi) {
        struct stat st {};
        double timeout = 0;
        if (int err = call([&] { return fsOf(r).setattr(i, *a, s, fi, st, timeout); }))
            return (void)fuse_reply_err(r, err);
        fuse_reply_attr(r, &st, timeout);
    };
    // The requested mode is dropped, here and in create.
    o.mkdir = [](fuse_req_t r, fuse_ino_t p, const char* n, mode_t) {
        fuse_entry_param e{};
        if (int err = call([&] { return fsOf(r).mkdir(p, n, e); }))
            return (void)fuse_reply_err(r, err);
        fuse_reply_entry(r, &e);
    };
    o.unlink = [](fuse_req_t r, fuse_ino_t p, const char* n) {
        // fuse_reply_err with 0 is the success reply, so an operation that returns no data passes
        // its result straight on.
        fuse_reply_err(r, call([&] { return fsOf(r).unlink(p, n); }));
    };
    o.rmdir = [](fuse_req_t r, fuse_ino_t p, const char* n) {
        fuse_reply_err(r, call([&] { return fsOf(r).rmdir(p, n); }));
    };
    o.rename = [](fuse_req_t r, fuse_ino_t p, const char* n, fuse_ino_t np, const char* nn,
                  unsigned f) {
        fuse_reply_err(r, call([&] { return fsOf(r).rename(p, n, np, nn, f, pidOf(r)); }));
    };
    // Links, symbolic links and special files have no counterpart on the phone (but for
    // Emacs' lock, kept here).
    o.link = [](fuse_req_t r, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(r, EPERM); };
    o.symlink = [](fuse_req_t r, const char* target, fuse_ino_t p, const char* n) {
        fuse_entry_param e{};
        if (int err = call([&] { return fsOf(r).symlink(target, p, n, pidOf(r), e); }))
            return (void)fuse_reply_err(r, err);
        fuse_reply_entry(r, &e);
    };
    o.readlink = [](fuse_req_t r, fuse_ino_t i) {
        std::string target;
        if (int err = call([&] { return fsOf(r).readlink(i, target); }))
            return (void)fuse_reply_err(r, err);
        fuse_reply_readlink(r, target.c_str());
    };
    o.mknod = [](fuse_req_t r, fuse_ino_t, const char*, mode_t, dev_t) {
        fuse_reply_err(r, EPERM);
    };
    o.open = [](fuse_req_t r, fuse_ino_t i, fuse_file_info* fi) {
        if (int err = call([&] { return fsOf(r).open(i, fi); })) return (void)fuse_reply_err(r, err);
        // An open the caller gave up on meanwhile is closed here.
        if (fuse_reply_open(r, fi) != 0) fsOf(r).release(fi);
    };
    o.create = [](fuse_req_t r, fuse_ino_t p, const char* n, mode_t, fuse_file_info* fi) {
        fuse_entry_param e{};
        if (int err = call([&] { return fsOf(r).create(p, n, fi, pidOf(r), e); }))
            return (void)fuse_reply_err(r, err);
        // As for open: when the reply fails the kernel never got the handle and will send no
        // release for it.
        if (fuse_reply_create(r, &e, fi) != 0) fsOf(r).release(fi);
    };
    o.read = [](fuse_req_t r, fuse_ino_t, size_t s, off_t off, fuse_file_info* fi) {
        std::vector<char> buf;
        if (int err = call([&] { return fsOf(r).read(fi, s, off, buf); }))
            return (void)fuse_reply_err(r, err);
        // The reply is as long as buf, not as s: fewer bytes than asked for means a short read,
        // and none means end of file.
        fuse_reply_buf(r, buf.data(), buf.size());
    };
    o.write = [](fuse_req_t r, fuse_ino_t, const char* b, size_t s, off_t off,
                 fuse_file_info* fi) {
        size_t written = 0;
        if (int err = call([&] { return fsOf(r).write(fi, b, s, off, written); }))
            return (void)fuse_reply_err(r, err);
        fuse_reply_write(r, written);
    };
    // Sent for each close of a descriptor, so one open file can be flushed several times after a
    // dup. The errno returned here is the one close() reports.
    o.flush = [](fuse_req_t r, fuse_ino_t, fuse_file_info* fi) {
        fuse_reply_err(r, call([&] { return fsOf(r).flush(fi, pidOf(r)); }));
    };
    o.release = [](fuse_req_t r, fuse_ino_t, fuse_file_info* fi) {
        // The close has returned already: the answer cannot wait for the send. The request
        // is gone once answered.
        Fs& fs = fsOf(r);
        fuse_reply_err(r, 0);
        // The result is dropped because the reply has gone out; call is still needed to stop an
        // exception from reaching libfuse.
        call([&] {
            fs.release(fi);
            return 0;
        });
    };
    // The ignored int asks for data only, so fsync and fdatasync do the same work.
    o.fsync = [](fuse_req_t r, fuse_ino_t i, int, fuse_file_info* fi) {
        fuse_reply_err(r, call([&] { return fsOf(r).fsync(i, fi); }));
    };
    o.opendir = [](fuse_req_t r, fuse_ino_t i, fuse_file_info* fi) {
        if (int err = call([&] { return fsOf(r).opendir(i, fi); }))
            return (void)fuse_reply_err(r, err);
        if (fuse_reply_open(r, fi) != 0) fsOf(r).releasedir(fi);
    };
    o.readdir = [](fuse_req_t r, fuse_ino_t, size_t s, off_t off, fuse_file_info* fi) {
        readdir(r, s, off, fi, false);
    };
    o.readdirplus = [](fuse_req_t r, fuse_ino_t, size_t s, off_t off, fuse_file_info* fi) {
        readdir(r, s, off, fi, true);
    };
    o.releasedir = [](fuse_req_t r, fuse_ino_t, fuse_file_info* fi) {
        fsOf(r).releasedir(fi);
        fuse_reply_err(r, 0);
    };
    // Answers success without asking Fs.
    o.fsyncdir = [](fuse_req_t r, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(r, 0); };
    o.statfs = [](fuse_req_t r, fuse_ino_t i) {
        struct statvfs st {};
        if (int err = call([&] { return fsOf(r).statfs(i, st); }))
            return (void)fuse_reply_err(r, err);
        fuse_reply_statfs(r, &st);
    };
    return o;
}

}  // namespace

const fuse_lowlevel_ops& Fs::operations() {
    // Built on the first call and kept for the life of the program. One table serves any number of
    // Fs objects, since the instance comes with each request.
    static const fuse_lowlevel_ops ops = makeOperations();
    return ops;
}

}  // namespace vantry::disk
