// The file manager's name as the desktop gives it, and the texts built from it.

#include "platform/DesktopWords.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support.h"

namespace vantry {
namespace {

using testing::TempDir;

// Checks how the default folder handler's name is found and worded. Each lookup case is written
// out as a desktop entry and a mimeapps.list in its own temporary folder, then looked up in a
// forked child whose XDG variables point there; the answer returns through a pipe and is compared
// in the parent. The wording test needs none of this: it sets the name directly and checks the
// built texts.
struct Desktop {
    std::string entry;      // the desktop entry's text, "" for none
    std::string mimeapps;   // mimeapps.list, "" for none
    std::optional<std::string> expected;
};

// GLib reads the XDG folders once per process, so each desktop is looked at in a child.
std::optional<std::string> lookUpIn(const TempDir& dir, const Desktop& d) {
    std::filesystem::create_directories(dir.path() / "data/applications");
    std::filesystem::create_directories(dir.path() / "config");
    // An empty text leaves the file out altogether, so the lookup meets a missing file, not an
    // empty one.
    if (!d.entry.empty()) std::ofstream(dir / "data/applications/files.desktop") << d.entry;
    if (!d.mimeapps.empty()) std::ofstream(dir / "config/mimeapps.list") << d.mimeapps;
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_t child = ::fork();
    // The environment changes stay in the child, so the parent and later cases keep their own.
    if (child == 0) {
        ::close(out[0]);
        ::setenv("XDG_DATA_HOME", std::string(dir / "data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", std::string(dir / "none").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", std::string(dir / "config").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", std::string(dir / "none").c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        auto name = words::defaultFileManager();
        // The first byte tells the outcomes apart: "Files" travels as "=Files" and no name as "-",
        // so an empty answer can only mean that nothing was written.
        std::string answer = name ? "=" + *name : "-";
        (void)!::write(out[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string answer;
    char buf[256];
    // Ends when no write end is open, which is why the parent closes its own copy first.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (answer.empty()) throw std::runtime_error("the child said nothing");
    if (answer == "-") return std::nullopt;
    return answer.substr(1);
}

TEST(DesktopWords, FileManagerIsTheDefaultFolderHandlerByName) {
    const std::string files =
        "[Desktop Entry]\nType=Application\nName=Files\nExec=true %U\n"
        "MimeType=inode/directory;\n";
    // The name here must match the file lookUpIn writes, files.desktop.
    const std::string defaults = "[Default Applications]\ninode/directory=files.desktop\n";
    const std::vector<std::pair<std::string, Desktop>> cases = {
        {"the default handler", {files, defaults, "Files"}},
        {"a default naming no entry",
         {"", "[Default Applications]\ninode/directory=gone.desktop\n", std::nullopt}},
        {"no handler at all", {"", "", std::nullopt}},
        {"a name too long for a sentence",
         {"[Desktop Entry]\nType=Application\nName=" + std::string(60, 'x') +
              "\nExec=true\nMimeType=inode/directory;\n",
          defaults, std::nullopt}},
    };
    for (const auto& [what, desktop] : cases) {
        SCOPED_TRACE(what);
        // A new folder for each case keeps one case's entry from answering the next.
        TempDir dir("words");
        EXPECT_EQ(lookUpIn(dir, desktop), desktop.expected);
    }
}

TEST(DesktopWords, TextsNameTheFileManagerOrSayTheFileManager) {
    words::setFileManagerForTesting("Dolphin");
    EXPECT_EQ(words::showInFileManager(), "Show in Dolphin");
    EXPECT_EQ(words::inFileManager(), "in Dolphin");
    words::setFileManagerForTesting(std::nullopt);
    EXPECT_EQ(words::showInFileManager(), "Show in the file manager");
    EXPECT_EQ(words::fileManager(), words::kUnknownFileManager);
}

}  // namespace
}  // namespace vantry
