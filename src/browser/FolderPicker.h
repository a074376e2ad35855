#pragma once
// The window in which the user chooses a folder on the phone: where fast copies land ("Copy
// Here") or the folder the computer sees as the disk's top ("Make Disk’s Top"). It browses
// with PhoneFolders, goes into folders and back out, makes new ones, and reports the choice
// through `done`.
//
// Threads: the dialog lives on the GUI thread and every member is called there. Each listing,
// folder creation and `makeTop` runs on a worker thread of its own; its answer is queued back
// to the GUI thread and dropped there when the dialog is gone or (for a listing) when a newer
// listing was started. Workers hold only shared state (the access functions), never the
// dialog, so the dialog may be destroyed at any time; a worker still blocked on the phone then
// finishes on its own (bounded by the connection's deadlines) and its answer is dropped.
//
// Ownership: the caller owns the dialog. Closing (a choice, Cancel, Escape or the window
// manager's close button) hides it and calls `done` once; the caller may then delete it.

#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/PhoneFolders.h"

namespace vantry {

// The picker's way to the phone. Every call blocks its thread (network) and is made on a
// worker thread; it throws FastCopy::Failed (its message is shown as it stands) or any
// std::exception (its what()).
struct FolderAccess {
    std::function<std::vector<PhoneFolders::Entry>(const std::vector<std::string>&)> list;
    std::function<void(const std::vector<std::string>&)> make;

    // Both through `folders`, which the functions keep alive.
    static FolderAccess of(std::shared_ptr<PhoneFolders> folders);
};

class FolderPicker : public QDialog {
    Q_OBJECT
  public:
    static constexpr QSize kSize{460, 420};

    // start: the folder shown first (components below the disk's top; empty is the top).
    // Nothing is listed before load().
    FolderPicker(FolderAccess access, std::vector<std::string> start, QWidget* parent = nullptr);
    ~FolderPicker() override;

    // Called once, on the GUI thread, when the dialog closes: the chosen folder, or nullopt
    // when cancelled. A new disk top closes it with an empty list.
    std::function<void(std::optional<std::vector<std::string>>)> done;
    // Asks for a new disk top; runs on a worker thread; returns an error message, or nullopt
    // on success. Unset counts as success.
    std::function<std::optional<std::string>(const std::vector<std::string>&)> makeTop;

    // Shows `here` and starts listing it.
    void load();

    // The actions behind the buttons and the list's double-click. (openRow, not open:
    // QDialog::open() stays the way to show the dialog.)
    void openRow(int row);
    void goBack();
    void makeFolder();
    void makeDiskTop();
    void chosen();
    void accept() override;  // as "Copy Here"
    void reject() override;  // Cancel, Escape and the window manager's close

    // State, for the caller and for tests.
    const std::vector<std::string>& here() const { return here_; }
    const std::vector<PhoneFolders::Entry>& entries() const { return entries_; }
    // "iPhone › a › b" in full (the label shows it elided at the head).
    QString pathText() const;
    QString noteText() const { return note->text(); }
    bool rowSelectable(int row) const;
    // The New Folder or confirmation sheet while one is open, else nullptr.
    QDialog* sheet() const { return sheet_; }
    // Worker threads of every picker still running (they end by themselves).
    static int workersRunning();

    // The children, for tests.
    QPushButton* back;
    QLabel* pathLabel;
    QListWidget* table;
    QLabel* note;
    QPushButton* newFolderButton;
    QPushButton* makeTopButton;
    QPushButton* cancelButton;
    QPushButton* copyHereButton;

  protected:
    void changeEvent(QEvent* event) override;

  private:
    struct Shared;
    // A GUI-thread step run with the worker's answer.
    using Apply = std::function<void(FolderPicker&)>;

    // Runs work on a worker thread and queues the Apply it returns to the GUI thread.
    void background(std::function<Apply()> work);
    void fillRows();
    void toneNote();
    void listed(uint64_t number, std::vector<PhoneFolders::Entry> entries);
    void listFailed(uint64_t number, const QString& message, bool vanished);
    // Hides the dialog and calls `done` (the first time only).
    void finish(std::optional<std::vector<std::string>> result);
    // A two-button sheet over the dialog; onFirst runs with the field's text (empty without
    // a field) when the first button is chosen.
    void showSheet(const QString& message, const QString& informative, const QString& first,
                   bool withField, std::function<void(const QString&)> onFirst);
    // The selected row's entry when it is a folder.
    std::optional<std::string> selectedFolder() const;

    std::shared_ptr<Shared> shared_;
    std::vector<std::string> here_;
    std::vector<PhoneFolders::Entry> entries_;
    uint64_t loads_ = 0;  // the newest listing's number; older answers are dropped
    QPointer<QDialog> sheet_;
    bool finished_ = false;
};

}  // namespace vantry
