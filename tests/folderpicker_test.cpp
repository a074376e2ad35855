// The folder picker over a scripted phone (an in-memory tree whose listings can be held back):
// what the rows and the note show, going in and out, the choice it reports, new folders, a
// folder that vanished, late answers, the new disk top, and `done` running once.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTest>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include "browser/FolderPicker.h"
#include "platform/DesktopWords.h"

namespace vantry {
namespace {

using Entry = PhoneFolders::Entry;
using Path = std::vector<std::string>;

Entry folder(std::string name) {
    return {std::move(name), true, 0};
}
Entry file(std::string name, int64_t size) {
    return {std::move(name), false, size};
}

// The phone: folders by path, listings that wait for a release, the folders made.
struct Phone {
    // Listings and new folders are served on worker threads while the test thread goes on, so the
    // callbacks and hold() take this lock around the maps.
    std::mutex lock;
    std::map<Path, std::vector<Entry>> folders;
    // A shared_future lets several listings of one path wait for the same promise. An entry stays
    // after its release, and later listings of that path then pass straight through.
    std::map<Path, std::shared_future<void>> holds;
    std::map<Path, std::string> listErrors;
    std::optional<std::string> makeError;
    std::vector<Path> made;

    // Listings of path wait until the returned promise is kept.
    std::promise<void> hold(const Path& path) {
        std::promise<void> release;
        std::lock_guard guard(lock);
        // The caller owns the promise and decides when the listing goes on. Destroying it unkept
        // also makes the future ready, so a waiting worker is not stuck for good.
        holds[path] = release.get_future().share();
        return release;
    }
};

// Both callbacks hold the phone by shared_ptr, so a worker that outlasts its dialog still has a
// tree to read.
FolderAccess accessTo(const std::shared_ptr<Phone>& phone) {
    FolderAccess access;
    access.list = [phone](const Path& path) {
        std::shared_future<void> hold;
        {
            std::lock_guard guard(phone->lock);
            // The future is copied out under the lock and waited on after the lock is let go.
            // Waiting inside would block the listings of all other folders, and
            // ALateListingIsNeverShown needs the top to load while "Docs" is held.
            if (auto it = phone->holds.find(path); it != phone->holds.end()) hold = it->second;
        }
        if (hold.valid()) hold.wait();
        std::lock_guard guard(phone->lock);
        // A scripted error goes before the lookup, so a folder that exists can be made to fail
        // too.
        if (auto it = phone->listErrors.find(path); it != phone->listErrors.end())
            throw FastCopy::Failed(it->second);
        // This failure has the same type as the scripted one and differs only in its text.
        // AVanishedFolderMovesUp expects the picker to climb for this one and to stay put for the
        // other, so keep the wording.
        auto it = phone->folders.find(path);
        if (it == phone->folders.end())
            throw FastCopy::Failed("That folder isn't on the iPhone any more.");
        return it->second;
    };
    access.make = [phone](const Path& path) {
        std::lock_guard guard(phone->lock);
        // A refusal throws before anything is recorded, which leaves made and the tree as they
        // were.
        if (phone->makeError) throw FastCopy::Failed(*phone->makeError);
        phone->made.push_back(path);
        // The new path gets an empty listing, so the picker can open it at once. The parent's own
        // entries are not extended.
        phone->folders.emplace(path, std::vector<Entry>{});
    };
    return access;
}

// Runs the GUI thread's events until ok() holds (a generous bound only against hangs).
template <typename Ok>
bool settle(Ok ok) {
    QElapsedTimer timer;
    timer.start();
    // Workers' results reach the dialog through the GUI thread's event loop, so a plain sleep
    // would wait for nothing. The loop has to keep processing events.
    while (!ok() && timer.elapsed() < 10000) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qSleep(1);
    }
    // Asked once more after the loop, so a condition that came true in the last pass still counts
    // and a timeout returns false.
    return ok();
}

// Reads the entries and not the row texts, so file names come without their sizes.
std::vector<std::string> names(const FolderPicker& picker) {
    std::vector<std::string> out;
    for (const Entry& e : picker.entries()) out.push_back(e.name);
    return out;
}

struct Fixture : ::testing::Test {
    std::shared_ptr<Phone> phone = std::make_shared<Phone>();
    std::unique_ptr<FolderPicker> picker;
    int calls = 0;
    // nullopt means the dialog was cancelled, or that done has not run yet; calls tells the two
    // apart. An empty Path is an answer in its own right, reported after a successful new disk
    // top.
    std::optional<Path> result;

    Fixture() {
        // "Camera Roll" appears both here and inside "Docs", so a test can tell hiding it at the
        // top from hiding it everywhere.
        phone->folders[{}] = {folder("Camera Roll"), folder("Docs"), folder("Movies"),
                              file("top.txt", 10)};
        phone->folders[{"Docs"}] = {folder("Camera Roll"), folder("Work"),
                                    file("notes.txt", 12345)};
        // An empty folder, unlike a path absent from the map, lists without an error.
        phone->folders[{"Docs", "Work"}] = {};
        phone->folders[{"Movies"}] = {file("a.mov", 1), file("b.mov", 2)};
    }
    ~Fixture() override {
        // The dialog goes first, then its workers are waited for. The count is static and covers
        // every dialog, so a worker left over here would upset the next test's wait for zero.
        picker.reset();
        // Nothing left running behind a test.
        EXPECT_TRUE(settle([] { return FolderPicker::workersRunning() == 0; }));
    }

    FolderPicker& open(Path start = {}) {
        // Assigning destroys the previous dialog, so a reference returned by an earlier open()
        // dangles from here on. Tests that open several times must use the newest reference or
        // picker itself.
        picker = std::make_unique<FolderPicker>(accessTo(phone), std::move(start));
        // Set before load(), so an answer cannot come while nobody is listening.
        picker->done = [this](std::optional<Path> chosen) {
            ++calls;
            result = std::move(chosen);
        };
        picker->show();
        picker->load();
        EXPECT_TRUE(loaded());
        return *picker;
    }
    bool loaded() {
        // The note doubles as the loading flag. It also changes when a listing fails, so true
        // means the listing was answered, not that it succeeded.
        return settle([this] { return picker->noteText() != "Loading…"; });
    }
    QPushButton* sheetButton(const QString& text) {
        // Null both when no sheet is open and when the sheet has no button with this text.
        if (!picker->sheet()) return nullptr;
        for (auto* b : picker->sheet()->findChildren<QPushButton*>())
            if (b->text() == text) return b;
        return nullptr;
    }
    // A click, then the double-click event itself (what the window system sends second).
    void doubleClick(int row) {
        // An item view takes its mouse events on the viewport, and visualItemRect() gives
        // coordinates in that same space.
        QWidget* viewport = picker->table->viewport();
        const QPoint at = picker->table->visualItemRect(picker->table->item(row)).center();
        QTest::mouseClick(viewport, Qt::LeftButton, {}, at);
        QMouseEvent event(QEvent::MouseButtonDblClick, at, viewport->mapToGlobal(at),
                          Qt::LeftButton, Qt::LeftButton, {});
        QApplication::sendEvent(viewport, &event);
    }
};

TEST_F(Fixture, CameraRollIsHiddenOnlyAtTheTop) {
    FolderPicker& p = open();
    EXPECT_EQ(names(p), (std::vector<std::string>{"Docs", "Movies", "top.txt"}));
    EXPECT_EQ(p.table->count(), 3);
    EXPECT_FALSE(p.back->isEnabled());
    // Rows are numbered as shown. With "Camera Roll" hidden, row 0 is "Docs", although it is
    // second in the phone's listing.
    p.openRow(0);
    ASSERT_TRUE(loaded());
    EXPECT_EQ(p.here(), Path{"Docs"});
    EXPECT_EQ(names(p), (std::vector<std::string>{"Camera Roll", "Work", "notes.txt"}));
    EXPECT_TRUE(p.back->isEnabled());
}

TEST_F(Fixture, RowsAndNote) {
    FolderPicker& p = open({"Docs"});
    ASSERT_EQ(p.table->count(), 3);
    EXPECT_TRUE(p.rowSelectable(0));
    EXPECT_TRUE(p.rowSelectable(1));
    EXPECT_FALSE(p.rowSelectable(2));
    EXPECT_EQ(p.table->item(1)->text(), "Work");
    // A file's row carries its size after two spaces, and 12345 bytes read as "12 kB". A folder's
    // row is the bare name.
    EXPECT_EQ(p.table->item(2)->text(), "notes.txt  12 kB");
    // File rows are drawn in another colour than normal text, to go with their not being
    // selectable.
    EXPECT_NE(p.table->item(2)->foreground().color(), p.table->palette().color(QPalette::Text));
    EXPECT_EQ(p.pathText(), "iPhone › Docs");

    // The count of files, singular and plural, and none.
    struct Row {
        Path at;
        QString note;
    };
    // Only files are counted. "Docs" holds two folders and one file, so it says "1 file here.";
    // with no files, as in "Work", the sentence is left out altogether.
    const Row rows[] = {
        {{"Docs"},
         "Fast copies land in “iPhone › Docs”. Double-click a folder to open it. 1 file here."},
        {{"Movies"},
         "Fast copies land in “iPhone › Movies”. Double-click a folder to open it. 2 files "
         "here."},
        {{"Docs", "Work"},
         "Fast copies land in “iPhone › Docs › Work”. Double-click a folder to open it."},
        // The hidden Camera Roll is a folder: the top still counts its one file.
        {{}, "Fast copies land in “iPhone”. Double-click a folder to open it. 1 file here."},
    };
    // A deep path keeps its end in view.
    const Path deep{"Photographs from the summer holidays", "Second week at the lake",
                    "Evening walks", "Sunsets"};
    // The path must exist in the tree, or the picker would take it for a vanished folder and climb
    // to the top.
    phone->folders[deep] = {};
    open(deep);
    EXPECT_TRUE(picker->pathLabel->text().startsWith("…"));
    EXPECT_TRUE(picker->pathLabel->text().endsWith("Evening walks › Sunsets"));

    for (const Row& row : rows) {
        // p still refers to the first dialog, which the later open() calls destroy, so the checks
        // below go through picker.
        open(row.at);
        SCOPED_TRACE(picker->pathText().toStdString());
        EXPECT_EQ(picker->noteText(), row.note);
    }
}

TEST_F(Fixture, DoubleClickOpensFoldersOnly) {
    open({"Docs"});
    doubleClick(2);  // notes.txt
    QApplication::processEvents();
    EXPECT_EQ(picker->here(), Path{"Docs"});
    // The double-click on a file must not even start a listing.
    EXPECT_NE(picker->noteText(), "Loading…");
    EXPECT_FALSE(picker->table->item(2)->isSelected());

    FolderPicker& p = open({"Docs"});
    doubleClick(1);  // Work
    ASSERT_TRUE(loaded());
    EXPECT_EQ(p.here(), (Path{"Docs", "Work"}));
    EXPECT_EQ(p.pathText(), "iPhone › Docs › Work");
    // Back drops the last name of the path and lists the parent again.
    p.back->click();
    ASSERT_TRUE(loaded());
    EXPECT_EQ(p.here(), Path{"Docs"});
    EXPECT_EQ(p.table->count(), 3);
}

TEST_F(Fixture, TheChoiceReported) {
    // How the dialog ends, with which row selected, and what `done` receives.
    enum class End { copyHere, returnKey, cancel, escape, windowClose };
    struct Row {
        const char* name;
        int select;  // -1: none
        End end;
        // The picker's own folder, with the selected folder's name added if there is one: "Docs"
        // with row 1 selected gives {"Docs", "Work"}.
        std::optional<Path> result;
    };
    const Row rows[] = {
        {"copy here, nothing selected", -1, End::copyHere, Path{"Docs"}},
        {"copy here, a folder selected", 1, End::copyHere, Path{"Docs", "Work"}},
        {"copy here, the file clicked", 2, End::copyHere, Path{"Docs"}},
        {"return, a folder selected", 1, End::returnKey, Path{"Docs", "Work"}},
        {"cancel", 1, End::cancel, std::nullopt},
        {"escape", -1, End::escape, std::nullopt},
        {"closed by the window manager", 1, End::windowClose, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // One fixture serves every row, so the count and the answer of the row before must be
        // cleared.
        calls = 0;
        result.reset();
        FolderPicker& p = open({"Docs"});
        if (row.select >= 0) {
            const QRect rect = p.table->visualItemRect(p.table->item(row.select));
            // A real click and not setCurrentRow(), so the file row refuses selection just as it
            // does for a user. That is why "copy here" on it reports "Docs" alone.
            QTest::mouseClick(p.table->viewport(), Qt::LeftButton, {}, rect.center());
        }
        switch (row.end) {
            case End::copyHere:
                p.copyHereButton->click();
                break;
            case End::returnKey:
                // The key goes to the list, where the focus would be, and must act like the copy
                // button.
                QTest::keyClick(p.table, Qt::Key_Return);
                break;
            case End::cancel:
                p.cancelButton->click();
                break;
            case End::escape:
                QTest::keyClick(p.table, Qt::Key_Escape);
                break;
            case End::windowClose:
                // Closing the window has to report a cancel as well, or the caller would wait for
                // an answer that does not come.
                p.close();
                break;
        }
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(result, row.result);
        EXPECT_FALSE(p.isVisible());
    }
}

TEST_F(Fixture, NewFolder) {
    struct Row {
        QString typed;
        bool create;  // "Create" rather than "Cancel"
        std::optional<Path> made;
    };
    // The typed name is trimmed and a slash becomes a dash, so "  a/b " makes "a-b" and not a
    // folder "b" inside "a". A name that is empty after trimming, or that starts with a dot, makes
    // nothing.
    const Row rows[] = {
        {"  a/b ", true, Path{"Docs", "a-b"}},
        {"Trip\n", true, Path{"Docs", "Trip"}},
        {"", true, std::nullopt},
        {"   ", true, std::nullopt},
        {".hidden", true, std::nullopt},
        {"Fine", false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed.toStdString());
        // The phone is shared by all rows, so folders made for the previous one would otherwise be
        // counted again.
        phone->made.clear();
        FolderPicker& p = open({"Docs"});
        p.newFolderButton->click();
        ASSERT_NE(p.sheet(), nullptr);
        EXPECT_TRUE(p.sheet()->findChildren<QLabel*>().size() >= 2);
        // The question names the phone's folders: never read as markup.
        QStringList texts;
        for (auto* label : p.sheet()->findChildren<QLabel*>()) {
            texts << label->text();
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
        EXPECT_TRUE(texts.contains("New folder on the iPhone"));
        EXPECT_TRUE(texts.contains("In iPhone › Docs"));
        auto* field = p.sheet()->findChild<QLineEdit*>();
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->placeholderText(), "Folder name");
        field->setText(row.typed);
        ASSERT_NE(sheetButton(row.create ? "Create" : "Cancel"), nullptr);
        sheetButton(row.create ? "Create" : "Cancel")->click();
        // Waiting for the workers also gives a wrongly started request time to show up in made. A
        // finished worker's result may still be queued for the GUI thread, so the move into the
        // new folder is waited for separately.
        ASSERT_TRUE(settle([] { return FolderPicker::workersRunning() == 0; }));
        if (row.made) {
            ASSERT_TRUE(settle([&] { return p.here() == *row.made; }));
        }
        // Opening the new folder starts a listing of its own, which must be over before the
        // checks.
        ASSERT_TRUE(loaded());
        if (row.made) {
            EXPECT_EQ(phone->made, std::vector<Path>{*row.made});
            EXPECT_EQ(p.here(), *row.made);  // the new folder is open
        } else {
            EXPECT_TRUE(phone->made.empty());
            EXPECT_EQ(p.here(), Path{"Docs"});
        }
        EXPECT_EQ(p.sheet(), nullptr);
    }

    // A refusal is shown in the note and the folder stays.
    phone->makeError =
        "The iPhone's disk is read-only. Switch on “Allow your Mac to change files” in Vantry.";
    FolderPicker& p = open({"Docs"});
    p.newFolderButton->click();
    p.sheet()->findChild<QLineEdit*>()->setText("New");
    sheetButton("Create")->click();
    // The phone's message must arrive in the note word for word.
    ASSERT_TRUE(settle([&] { return p.noteText().toStdString() == *phone->makeError; }));
    EXPECT_EQ(p.here(), Path{"Docs"});
}

TEST_F(Fixture, AVanishedFolderMovesUp) {
    // Both levels are gone: it climbs to the top, one level at a time.
    FolderPicker& p = open({"Gone", "Deeper"});
    // open() may return between two steps of the climb, so the wait asks for both the top's path
    // and a finished listing. The steps are {"Gone", "Deeper"}, then {"Gone"}, then the top.
    ASSERT_TRUE(settle([&] { return p.here().empty() && p.noteText() != "Loading…"; }));
    EXPECT_EQ(names(p), (std::vector<std::string>{"Docs", "Movies", "top.txt"}));
    EXPECT_EQ(p.pathText(), "iPhone");

    // Any other failure stays in the note, in the same folder.
    phone->listErrors[{"Docs"}] = "The iPhone couldn't list the folder (500).";
    open({"Docs"});
    EXPECT_EQ(picker->noteText(), "The iPhone couldn't list the folder (500).");
    EXPECT_EQ(picker->here(), Path{"Docs"});
    // A failed listing shows no rows, so nothing can be picked from a folder that was not read.
    EXPECT_EQ(picker->table->count(), 0);
}

TEST_F(Fixture, ALateListingIsNeverShown) {
    FolderPicker& p = open();
    // Held only after open() has listed the top. Just "Docs" waits, and going back can still load.
    std::promise<void> release = phone->hold({"Docs"});
    p.openRow(0);  // Docs: held
    EXPECT_EQ(p.noteText(), "Loading…");
    EXPECT_EQ(p.table->count(), 0);  // the top's rows are not offered under "Docs"
    p.goBack();
    ASSERT_TRUE(loaded());
    // The answer for "Docs" arrives only now, when the top is already shown. It must be dropped,
    // or the rows would belong to another folder than the path.
    release.set_value();
    ASSERT_TRUE(settle([] { return FolderPicker::workersRunning() == 0; }));
    // The worker is done, but its result may still sit in the event queue. This delivers it before
    // the checks, so that a wrongly accepted answer would be seen.
    QApplication::processEvents();
    EXPECT_TRUE(p.here().empty());
    EXPECT_EQ(names(p), (std::vector<std::string>{"Docs", "Movies", "top.txt"}));
    EXPECT_EQ(p.noteText(),
              "Fast copies land in “iPhone”. Double-click a folder to open it. 1 file here.");
}

TEST_F(Fixture, ADialogDestroyedWhileAWorkerWaits) {
    std::promise<void> release = phone->hold({"Docs"});
    open();
    picker->openRow(0);
    // The worker is still blocked in its listing. When released, it must finish without touching
    // the dialog that is gone.
    picker.reset();
    release.set_value();
    EXPECT_TRUE(settle([] { return FolderPicker::workersRunning() == 0; }));
    QApplication::processEvents();
    // Destroying the dialog is not an answer: done does not run, not even as a cancel.
    EXPECT_EQ(calls, 0);
}

TEST_F(Fixture, MakeDiskTop) {
    // The confirmation for the folder shown, a selected folder and the top.
    struct Ask {
        Path at;
        int select;
        QString message, informative, first;
        Path target;
    };
    // The confirmation names the computer's file manager, so it is fixed here to keep the expected
    // text the same on every desktop.
    words::setFileManagerForTesting("Files");
    const QString only =
        "Your computer will see only this folder as the iPhone’s disk, and fast copies land in "
        "it. The disk reopens in Files.";
    // With no selection the folder shown becomes the top; a selected one is added to the path and
    // named in the question. At the phone's top the target is the empty path, which asks to show
    // everything again and so has its own wording.
    const Ask asks[] = {
        {{"Docs"}, -1, "Make “Docs” the disk’s top?", only, "Make Top", {"Docs"}},
        {{"Docs"}, 1, "Make “Work” the disk’s top?", only, "Make Top", {"Docs", "Work"}},
        {{},
         -1,
         "Show all of Vantry on your computer again?",
         "Your computer sees everything Vantry shares.",
         "Show All",
         {}},
    };
    for (const Ask& ask : asks) {
        SCOPED_TRACE(ask.message.toStdString());
        calls = 0;
        std::vector<Path> asked;
        FolderPicker& p = open(ask.at);
        EXPECT_EQ(p.makeTopButton->toolTip(),
                  "Your computer then sees only this folder as the iPhone's disk, and fast "
                  "copies land in it.");
        std::promise<void> release;
        std::shared_future<void> held = release.get_future().share();
        auto lock = std::make_shared<std::mutex>();
        // Returns the error text, or nullopt for success. It runs on a worker and waits for held,
        // so the test can see the "Asking the iPhone…" note before any answer comes.
        p.makeTop = [held, lock, &asked](const Path& target) -> std::optional<std::string> {
            held.wait();
            std::lock_guard guard(*lock);
            asked.push_back(target);
            return "The iPhone said no.";
        };
        // Row 1 under "Docs" is "Work".
        if (ask.select >= 0) p.table->setCurrentRow(ask.select);
        p.makeTopButton->click();
        ASSERT_NE(p.sheet(), nullptr);
        QStringList texts;
        for (auto* label : p.sheet()->findChildren<QLabel*>()) {
            texts << label->text();
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
        EXPECT_TRUE(texts.contains(ask.message)) << texts.join('|').toStdString();
        EXPECT_TRUE(texts.contains(ask.informative));
        ASSERT_NE(sheetButton(ask.first), nullptr);
        sheetButton(ask.first)->click();
        EXPECT_EQ(p.noteText(), "Asking the iPhone…");
        release.set_value();
        // An error stays in the note; the dialog stays open.
        ASSERT_TRUE(settle([&] { return p.noteText() == "The iPhone said no."; }));
        EXPECT_TRUE(p.isVisible());
        EXPECT_EQ(calls, 0);
        // asked is filled on the worker's thread, so it is read under the same lock.
        std::lock_guard guard(*lock);
        EXPECT_EQ(asked, std::vector<Path>{ask.target});
    }

    // Success closes with an empty list; unset counts as success.
    for (bool set : {true, false}) {
        SCOPED_TRACE(set ? "makeTop set" : "makeTop unset");
        calls = 0;
        FolderPicker& p = open({"Docs"});
        // An empty optional means there was no error.
        if (set) p.makeTop = [](const Path&) -> std::optional<std::string> { return {}; };
        p.makeTopButton->click();
        sheetButton("Make Top")->click();
        // Waits for done and not for the note, because a success closes the dialog.
        ASSERT_TRUE(settle([&] { return calls > 0; }));
        // An empty Path, not nullopt: the new top was accepted, which the caller must be able to
        // tell from a cancel.
        EXPECT_EQ(result, Path{});
        EXPECT_FALSE(p.isVisible());
    }
}

TEST_F(Fixture, DoneRunsOnce) {
    FolderPicker& p = open({"Docs"});
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    p.makeTop = [held](const Path&) -> std::optional<std::string> {
        held.wait();
        return {};
    };
    p.makeTopButton->click();
    sheetButton("Make Top")->click();
    // This is the one answer that counts. The cancel, the close and the worker's late success each
    // try to end the dialog again.
    p.copyHereButton->click();  // chosen while the new top is still being asked for
    p.cancelButton->click();
    p.close();
    release.set_value();
    ASSERT_TRUE(settle([] { return FolderPicker::workersRunning() == 0; }));
    QApplication::processEvents();
    EXPECT_EQ(calls, 1);
    // A second run of done would have replaced this with nullopt or with the empty path.
    EXPECT_EQ(result, Path{"Docs"});
}

// Light and dark: the note and the file rows in secondary tones of the palette in use. With
// VANTRY_SHOTS set, the pictures are written there for a person to look at.
TEST_F(Fixture, FollowsThePalette) {
    QPalette dark;
    const QColor window(0x2b, 0x2d, 0x31), base(0x1e, 0x1f, 0x22), text(0xf2, 0xf3, 0xf5);
    for (auto role : {QPalette::Window, QPalette::Button, QPalette::AlternateBase})
        dark.setColor(role, window);
    dark.setColor(QPalette::Base, base);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        dark.setColor(role, text);
    dark.setColor(QPalette::Highlight, QColor(0x3d, 0x8b, 0xfd));
    dark.setColor(QPalette::HighlightedText, Qt::white);

    for (bool isDark : {false, true}) {
        SCOPED_TRACE(isDark ? "dark" : "light");
        FolderPicker& p = open({"Docs"});
        // Set after the rows and the note have been built, so the picker has to recolour them when
        // the palette changes and not just when it loads.
        if (isDark) p.setPalette(dark);
        p.table->setCurrentRow(1);
        const QColor fileText = p.table->item(2)->foreground().color();
        const QColor plain = p.table->palette().color(QPalette::Text);
        const QColor back = p.table->palette().color(QPalette::Base);
        // Part way between the text and the background, in the palette in use.
        EXPECT_LT(std::abs(fileText.lightness() - back.lightness()),
                  std::abs(plain.lightness() - back.lightness()));
        // Nearer the background than normal text, but still more than 40 lightness steps (of 255)
        // away from it, so the file rows stay readable.
        EXPECT_GT(std::abs(fileText.lightness() - back.lightness()), 40);
        // The note must be light on dark and dark on light. The light pass uses the application's
        // own palette, so that one has to be light for this to hold.
        EXPECT_EQ(p.note->palette().color(QPalette::WindowText).lightness() > 128, isDark);
        if (const char* dir = std::getenv("VANTRY_SHOTS")) {
            p.grab().save(QString("%1/picker-%2.png").arg(dir, isDark ? "dark" : "light"));
            p.newFolderButton->click();
            p.sheet()->findChild<QLineEdit*>()->setText("Trip");
            p.sheet()->grab().save(
                QString("%1/newfolder-%2.png").arg(dir, isDark ? "dark" : "light"));
            // sheet() gives the sheet that is open now, so this one is dismissed before the next
            // button opens another. Rejecting it makes no folder.
            p.sheet()->reject();
            p.makeTopButton->click();
            p.sheet()->grab().save(
                QString("%1/maketop-%2.png").arg(dir, isDark ? "dark" : "light"));
            p.sheet()->reject();
        }
    }
}

}  // namespace
}  // namespace vantry
