// The closed disk on its loopback listener, used by two independent WebDAV clients: curl
// (exact statuses and headers) and rclone (listing, copying, moving, deleting, ranged reads).
// Every case runs twice: over a folder of this computer, and over the simulated iPhone through
// the real libimobiledevice (usbmuxd, lockdownd, house_arrest, AFC); the bytes that land in
// the phone's folder are compared with what was sent.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "Phone.h"
#include "afc/DeviceAFC.h"
#include "afc/FolderAFC.h"
#include "afc/MobileDevice.h"
#include "closeddisk/ClosedDisk.h"
#include "leak_watch.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace vantry;
using namespace vantry::testing;
using namespace std::chrono_literals;

namespace {

// TMPDIR, HOME (and rclone's configuration in it) of our own, set before anything looks at
// them.
const std::string& gTmp = privateTmpdir();
const TempDir& gHome = []() -> const TempDir& {
    const TempDir& home = testHome();
    setenv("RCLONE_CONFIG", (home.path() / "rclone.conf").c_str(), 1);
    std::ofstream(home.path() / "rclone.conf");
    return home;
}();

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

struct Outcome {
    int rc = -1;
    std::string out;
};

// Runs a shell command line; stdout is captured, stderr joins it.
Outcome run(const std::string& command) {
    Outcome r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = ::pclose(p);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

constexpr const char* kSerial = "00008110-C105EDD15C0000E2";

enum class Over { folder, device };

// One simulated phone for the whole run (the watcher and the binding are process-wide); its
// container is also the folder the folder-backed AFC opens.
struct Sim {
    TempDir dir{"closeddisk-phone"};
    fs::path box = dir.path() / "box";
    std::unique_ptr<sim::Phone> phone;
    Sim() {
        fs::create_directories(box);
        sim::PhoneOptions o;
        o.usbmuxd = dir / "usbmuxd";
        o.folder = box.string();
        o.serial = kSerial;
        o.password = "e2e-Closed-7";
        phone = std::make_unique<sim::Phone>(o);
        // libusbmuxd reads the address when the library first reaches usbmuxd.
        ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + o.usbmuxd).c_str(), 1);
        Devices::start();
        // The watcher's own connection to usbmuxd (and the phone's side of it) is up before
        // any case counts what this process holds.
        eventually([] { return Devices::device(kSerial) != nullptr; }, 20s);
    }
};

class ClosedDiskE2E : public ::testing::TestWithParam<Over> {
  protected:
    static std::unique_ptr<Sim>& phone() {
        static std::unique_ptr<Sim> s;
        return s;
    }
    static void SetUpTestSuite() { phone() = std::make_unique<Sim>(); }
    static void TearDownTestSuite() { phone().reset(); }

    TempDir tmp;
    fs::path box = phone()->box;
    fs::path docs = box / "Documents";
    fs::path local = tmp.path() / "local";
    std::shared_ptr<ClosedDisk> disk;
    std::string url;
    std::optional<ProcessSnapshot> before;  // this process before the disk started

    void SetUp() override {
        for (const auto& entry : fs::directory_iterator(docs)) fs::remove_all(entry.path());
        fs::create_directories(docs / "Phone" / "sub");
        fs::create_directories(local);
        spit(docs / "Phone" / "a.txt", "hello world");
        spit(docs / "Phone" / "sub" / "b.txt", "bee");
        spit(docs / "Phone" / ".quillbox-part-0123", "hidden");
        AFCFactory factory = FolderAFC::factory(box.string());
        if (GetParam() == Over::device) {
            ASSERT_TRUE(MobileDevice::apiComplete());
            ASSERT_TRUE(eventually([] { return Devices::device(kSerial) != nullptr; }, 20s));
            factory = deviceAFCFactory(kSerial);
        }
        before = ProcessSnapshot::take(0, gTmp);
        disk = ClosedDisk::create({factory, "/disk", {"Phone"}, true});
        ASSERT_TRUE(disk);
        auto port = disk->listen();
        ASSERT_TRUE(port);
        url = "http://127.0.0.1:" + std::to_string(*port) + "/disk";
    }
    // A stopped disk leaves no thread, descriptor or spill file behind, whatever its clients
    // did (a failed case may have left them anywhere: its failure says enough).
    void TearDown() override {
        if (disk) disk->stop();
        disk.reset();
        if (before && !HasFailure()) {
            EXPECT_EQ(leftOver(*before), "")
                << "before: " << before->summary()
                << "\nnow: " << ProcessSnapshot::take(0, gTmp).summary();
        }
    }

    // curl's status code and, with headers, the answer head as well.
    Outcome curl(const std::string& args) {
        return run("curl -sS --max-time 60 -o /dev/null -w '%{http_code}' " + args);
    }
    Outcome rclone(const std::string& args) {
        return run("rclone --webdav-url " + quote(url) +
                   " --webdav-vendor other --low-level-retries 1 --retries 1 " + args);
    }
};

TEST_P(ClosedDiskE2E, CurlSeesExactAnswers) {
    spit(local / "up.bin", letters(3 * 1024 * 1024));
    const std::string id = "00112233445566778899aabbccddeeff";
    struct Case {
        std::string args;
        std::string code;
    };
    const Case cases[] = {
        {quote(url + "/a.txt"), "200"},
        {"-r 2-4 " + quote(url + "/a.txt"), "206"},
        {"-r 100- " + quote(url + "/a.txt"), "416"},
        {"-I " + quote(url + "/a.txt"), "200"},
        {"--path-as-is " + quote(url + "/../disk/a.txt"), "404"},
        {quote(url + "/sub%2Fb.txt"), "404"},
        {quote("http://" + url.substr(7, url.find("/disk") - 7) + "/elsewhere/a.txt"), "404"},
        {"-X PROPFIND -H 'Depth: infinity' " + quote(url + "/"), "400"},
        {"-X PROPFIND -H 'Depth: 1' " + quote(url + "/"), "207"},
        {"-X MKCOL " + quote(url + "/made"), "201"},
        {"-X MKCOL " + quote(url + "/made"), "405"},
        {"-T " + quote((local / "up.bin").string()) + " " + quote(url + "/made/up.bin"), "201"},
        {"-T " + quote((local / "up.bin").string()) + " " + quote(url + "/made/up.bin"), "204"},
        {"-X PUT -H 'X-Vantry-Part: " + id + " ?' " + quote(url + "/made/p.bin"), "409"},
        {"-X PUT -H 'X-Vantry-Part: " + id + " 0' --data-binary abc " + quote(url + "/made/p.bin"),
         "202"},
        {"-X PUT -H 'X-Vantry-Part: " + id + " 3 last' --data-binary def " +
             quote(url + "/made/p.bin"),
         "201"},
        {"-X MOVE -H " + quote("Destination: " + url + "/made/moved.txt") + " " +
             quote(url + "/a.txt"),
         "201"},
        {"-X MOVE -H 'Destination: http://example.com/disk/x' " + quote(url + "/made/moved.txt"),
         "502"},
        {"-X COPY -H " + quote("Destination: " + url + "/c.txt") + " " + quote(url + "/sub/b.txt"),
         "501"},
        {"-X PUT --data-binary x " + quote(url + "/._a.txt"), "201"},
        {"-X DELETE " + quote(url + "/sub"), "204"},
        {"-X DELETE " + quote(url + "/"), "404"},
    };
    for (const auto& c : cases) {
        Outcome r = curl(c.args);
        EXPECT_EQ(r.out, c.code) << c.args;
    }
    EXPECT_EQ(slurp(docs / "Phone" / "made" / "up.bin"), letters(3 * 1024 * 1024));
    EXPECT_EQ(slurp(docs / "Phone" / "made" / "p.bin"), "abcdef");
    EXPECT_EQ(slurp(docs / "Phone" / "made" / "moved.txt"), "hello world");
    EXPECT_FALSE(fs::exists(docs / "Phone" / "sub"));
    EXPECT_FALSE(fs::exists(docs / "Phone" / "._a.txt"));

    // Heads as curl receives them.
    Outcome r = run("curl -sS -i -r 6- " + quote(url + "/made/moved.txt"));
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n"
                          "Last-Modified: \\w{3}, \\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"
                          "Accept-Ranges: bytes\r\nContent-Type: application/octet-stream\r\n"
                          "Connection: close\r\nContent-Range: bytes 6-10/11\r\n\r\nworld")))
        << r.out;
    r = run("curl -sS -i -X OPTIONS -A 'WebDAVFS/3.0.0' " + quote(url + "/"));
    EXPECT_EQ(r.out,
              "HTTP/1.1 200 OK\r\nDAV: 1, 2\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    r = run("curl -sS -i -X LOCK -H 'Timeout: Infinite' --data-binary '<lockinfo/>' " +
            quote(url + "/made/moved.txt"));
    EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200 OK\r\n")) << r.out;
    EXPECT_NE(r.out.find("\r\nLock-Token: <urn:uuid:"), std::string::npos);
    EXPECT_NE(r.out.find("<D:timeout>Infinite</D:timeout>"), std::string::npos);
}

TEST_P(ClosedDiskE2E, RcloneWorksTheDisk) {
    // Listing: folders end in "/", hidden names are never shown.
    Outcome r = rclone("lsf :webdav:");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, "a.txt\nsub/\n");

    // Copying a tree up, and single files to new names.
    fs::create_directories(local / "tree" / "inner");
    const std::string big = letters(9 * 1024 * 1024 + 3);
    spit(local / "tree" / "big.bin", big);
    spit(local / "tree" / "inner" / "name with spaces & more.txt", "spaced");
    r = rclone("copy " + quote((local / "tree").string()) + " :webdav:tree");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(slurp(docs / "Phone" / "tree" / "big.bin"), big);
    EXPECT_EQ(slurp(docs / "Phone" / "tree" / "inner" / "name with spaces & more.txt"), "spaced");
    r = rclone("copyto " + quote((local / "tree" / "big.bin").string()) + " :webdav:sub/copy.bin");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(slurp(docs / "Phone" / "sub" / "copy.bin"), big);
    r = rclone("lsf -R :webdav:tree");
    EXPECT_EQ(r.out, "big.bin\ninner/\ninner/name with spaces & more.txt\n");

    // Moving on the server, and deleting.
    r = rclone("moveto :webdav:a.txt ':webdav:sub/moved a.txt'");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_FALSE(fs::exists(docs / "Phone" / "a.txt"));
    EXPECT_EQ(slurp(docs / "Phone" / "sub" / "moved a.txt"), "hello world");
    r = rclone("deletefile :webdav:sub/b.txt");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_FALSE(fs::exists(docs / "Phone" / "sub" / "b.txt"));

    // Ranged reads and a whole download back.
    r = rclone("cat --offset 3 --count 4 ':webdav:sub/moved a.txt'");
    EXPECT_EQ(r.out, "lo w");
    r = rclone("cat --offset 5000000 --count 10 :webdav:tree/big.bin");
    EXPECT_EQ(r.out, big.substr(5000000, 10));
    r = rclone("copyto :webdav:tree/big.bin " + quote((local / "back.bin").string()));
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(slurp(local / "back.bin"), big);

    // A missing file is an error for rclone, not an empty success.
    r = rclone("cat :webdav:nothing.txt");
    EXPECT_NE(r.rc, 0);
    EXPECT_TRUE(fs::exists(docs / "Phone" / ".quillbox-part-0123"));
}

INSTANTIATE_TEST_SUITE_P(Over, ClosedDiskE2E, ::testing::Values(Over::folder, Over::device),
                         [](const auto& info) {
                             return info.param == Over::folder ? "Folder" : "Device";
                         });

}  // namespace
