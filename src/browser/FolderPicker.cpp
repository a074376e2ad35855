/*
 * Shows the phone's folders in a dialog and hands the chosen path, or nothing on cancel, to a
 * callback. here_ is the open folder as a list of names; going in or back changes it and calls
 * load(), which empties the rows and asks for a listing on a worker thread. The answer returns to
 * the GUI thread as an Apply function and fills entries_, from which fillRows() builds the table.
 * Making a folder and changing the disk's top first ask in a small sheet, then take the same
 * worker route. Every way of closing through accept() or reject() ends in finish().
 */
#include "browser/FolderPicker.h"

#include <QDialogButtonBox>
#include <QEvent>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/Log.h"
#include "fastcopy/FastCopy.h"
#include "platform/DesktopWords.h"
#include "qt/Text.h"

namespace vantry {

namespace {

// Counts the workers of every picker in the process. A worker may outlive its dialog, so the count
// can't live in one.
std::atomic<int> workers{0};

const QString kSeparator = QStringLiteral(" \u203A ");

// A colour part way from the background to the text colour: the secondary and tertiary
// label colours of the palette in use, light or dark.
QColor between(const QPalette& palette, double share) {
    const QColor text = palette.color(QPalette::Text), base = palette.color(QPalette::Base);
    // A share of 0 gives the background and 1 the text colour; the 0.5 rounds to the nearest step.
    // Black text on white at 0.55: 255 - 140.25 + 0.5 = 115.25, so 115.
    auto mix = [share](int a, int b) { return static_cast<int>(b + (a - b) * share + 0.5); };
    return QColor(mix(text.red(), base.red()), mix(text.green(), base.green()),
                  mix(text.blue(), base.blue()));
}

// Our two row symbols, 18 x 18 points: a filled folder and the outline of a page.
QIcon symbol(bool folder, const QColor& colour, qreal scale) {
    // The pixmap has 18 * scale pixels a side, and the ratio set on it lets the drawing below keep
    // to 18 x 18 coordinates: at scale 2 it is 36 x 36 pixels and stays sharp.
    QPixmap pixmap(QSize(18, 18) * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    if (folder) {
        p.setPen(Qt::NoPen);
        // The tab and the back are drawn in a darker tone first; the front then covers all but
        // their upper edge.
        p.setBrush(colour.darker(112));
        p.drawRoundedRect(QRectF(1.5, 3, 7, 4), 1.2, 1.2);
        p.drawRoundedRect(QRectF(1.5, 4.5, 15, 11), 2, 2);
        p.setBrush(colour);
        p.drawRoundedRect(QRectF(1.5, 6.5, 15, 9), 2, 2);
    } else {
        QPainterPath page;
        page.moveTo(4, 2);
        page.lineTo(10.5, 2);
        page.lineTo(14.5, 6);
        page.lineTo(14.5, 16);
        page.lineTo(4, 16);
        page.closeSubpath();
        // A second, open subpath draws the fold at the page's corner.
        page.moveTo(10.5, 2);
        page.lineTo(10.5, 6);
        page.lineTo(14.5, 6);
        p.setPen(QPen(colour, 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(page);
    }
    return QIcon(pixmap);
}

}  // namespace

// Each function holds its own share of folders, so the object stays alive while a worker still
// runs a copy of one, even after the dialog is gone.
FolderAccess FolderAccess::of(std::shared_ptr<PhoneFolders> folders) {
    FolderAccess access;
    access.list = [folders](const std::vector<std::string>& folder) {
        return folders->list(folder);
    };
    access.make = [folders](const std::vector<std::string>& folder) { folders->make(folder); };
    return access;
}

// What workers share with the dialog. `owner` is cleared by the dialog's destructor under
// `lock`, and a worker queues its answer under the same lock, so it never queues to a dialog
// that is gone; answers already queued die with the dialog (Qt drops an object's posted
// events when it is destroyed).
struct FolderPicker::Shared {
    FolderAccess access;
    std::mutex lock;
    FolderPicker* owner = nullptr;
};

// Builds the dialog with the start path shown but asks the phone for nothing; the rows come with
// the first load().
FolderPicker::FolderPicker(FolderAccess access, std::vector<std::string> start, QWidget* parent)
    : QDialog(parent),
      back(new QPushButton(QStringLiteral("← Back"), this)),
      pathLabel(new QLabel(this)),
      table(new QListWidget(this)),
      note(new QLabel(this)),
      newFolderButton(new QPushButton(QStringLiteral("New Folder…"), this)),
      makeTopButton(new QPushButton(QStringLiteral("Make Disk’s Top"), this)),
      cancelButton(new QPushButton(QStringLiteral("Cancel"), this)),
      copyHereButton(new QPushButton(QStringLiteral("Copy Here"), this)),
      shared_(std::make_shared<Shared>()),
      here_(std::move(start)) {
    shared_->access = std::move(access);
    shared_->owner = this;

    setWindowTitle(QStringLiteral("Choose a folder on the iPhone"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(kSize);

    // The frames of the original layout, measured from the top.
    back->setGeometry(16, 12, 80, 28);
    pathLabel->setGeometry(104, 16, 340, 20);
    table->setGeometry(16, 48, 428, 276);
    note->setGeometry(16, 332, 428, 34);
    // The bottom row's frames include the bezel's margin, which Qt's buttons draw edge to
    // edge: inset so that they stand apart and line up with the list.
    const QMargins bezel(4, 2, 4, 2);
    newFolderButton->setGeometry(QRect(12, 376, 112, 32) - bezel);
    makeTopButton->setGeometry(QRect(124, 376, 124, 32) - bezel);
    cancelButton->setGeometry(QRect(252, 376, 86, 32) - bezel);
    copyHereButton->setGeometry(QRect(340, 376, 108, 32) - bezel);

    table->setAccessibleName(QStringLiteral("Folders on the iPhone"));
    table->setIconSize(QSize(18, 18));
    table->setUniformItemSizes(true);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setTextElideMode(Qt::ElideMiddle);
    // Folder names and the phone's errors are shown as they are, never read as markup.
    pathLabel->setTextFormat(Qt::PlainText);
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QFont small = note->font();
    // Scales whatever size the platform gives: 13 points become 11.
    small.setPointSizeF(small.pointSizeF() * 11 / 13);
    note->setFont(small);
    makeTopButton->setToolTip(
        QStringLiteral("Your computer then sees only this folder as the iPhone's disk, and "
                       "fast copies land in it."));

    // Return chooses; Escape is QDialog's own reject().
    for (QPushButton* b : {back, newFolderButton, makeTopButton, cancelButton})
        b->setAutoDefault(false);
    // Buttons in a QDialog are auto-default unless told otherwise, and one with the focus would
    // take Return from this button.
    copyHereButton->setDefault(true);

    connect(back, &QPushButton::clicked, this, [this] { goBack(); });
    connect(newFolderButton, &QPushButton::clicked, this, [this] { makeFolder(); });
    connect(makeTopButton, &QPushButton::clicked, this, [this] { makeDiskTop(); });
    connect(cancelButton, &QPushButton::clicked, this, [this] { reject(); });
    connect(copyHereButton, &QPushButton::clicked, this, [this] { chosen(); });
    connect(table, &QListWidget::doubleClicked, this,
            [this](const QModelIndex& index) { openRow(index.row()); });

    pathLabel->setText(pathText());
    back->setEnabled(!here_.empty());
    toneNote();
}

// If a worker is queueing its answer at this moment, the lock makes the destructor wait until that
// is done; workers that finish later find no owner and drop theirs.
FolderPicker::~FolderPicker() {
    std::lock_guard guard(shared_->lock);
    shared_->owner = nullptr;
}

// Counts calls still running, not answers still waiting: a worker leaves the count once its answer
// is queued or dropped, which may be before the dialog has applied it.
int FolderPicker::workersRunning() {
    return workers.load();
}

// Runs work on a new thread and the Apply it returns on the GUI thread. work must not touch the
// dialog, so callers copy what it needs into its captures, and it must catch its own exceptions,
// since one that leaves a thread's function ends the program.
void FolderPicker::background(std::function<Apply()> work) {
    ++workers;
    // A thread of its own rather than a pool: a call may block for its full deadline, and
    // quitting the program must not wait for one.
    std::thread([shared = shared_, self = QPointer<FolderPicker>(this), work = std::move(work)] {
        // Called without the lock, so that closing the dialog doesn't wait for a slow phone.
        Apply apply = work();
        {
            std::lock_guard guard(shared->lock);
            if (shared->owner)
                // Back to the GUI thread: the dialog is touched only there.
                QMetaObject::invokeMethod(
                    shared->owner,
                    [self, apply = std::move(apply)] {
                        if (self) apply(*self);
                    },
                    Qt::QueuedConnection);
        }
        --workers;
    }).detach();
}

// For example "iPhone › Trips › 2024"; the top is just "iPhone".
QString FolderPicker::pathText() const {
    QString text = QStringLiteral("iPhone");
    for (const std::string& part : here_) text += kSeparator + qs(part);
    return text;
}

// False for a row outside the table too, where item() gives null.
bool FolderPicker::rowSelectable(int row) const {
    const QListWidgetItem* item = table->item(row);
    return item && item->flags().testFlag(Qt::ItemIsSelectable);
}

// Shows the folder in here_: clears the old rows at once, then lists on a worker. The result comes
// back later through listed() or listFailed(), so callers set here_ first and must not expect rows
// when this returns.
void FolderPicker::load() {
    const QString path = pathText();
    pathLabel->setText(
        pathLabel->fontMetrics().elidedText(path, Qt::ElideLeft, pathLabel->width()));
    pathLabel->setToolTip(path);
    back->setEnabled(!here_.empty());
    note->setText(QStringLiteral("Loading…"));
    // The rows of the folder just left must not be opened under the new path.
    entries_.clear();
    fillRows();

    // Numbers each request so that a late answer can be told apart. If a folder is opened as load
    // 1 and left again as load 2, answer 1 finds loads_ at 2 and is dropped.
    const uint64_t number = ++loads_;
    // folder and list are copies, because the user may change here_ or close the dialog while the
    // call runs.
    background([number, folder = here_, list = shared_->access.list]() -> Apply {
        QString message;
        bool vanished = false;
        try {
            std::vector<PhoneFolders::Entry> listed = list(folder);
            return [number, listed](FolderPicker& p) { p.listed(number, listed); };
        } catch (const FastCopy::Failed& e) {
            message = qs(e.message());
            // A folder that is gone is recognised by the wording of the error alone. If that
            // wording changes, listFailed() no longer steps up to the parent.
            vanished = e.message().find("isn't on the iPhone") != std::string::npos;
        } catch (const std::exception& e) {
            message = qs(e.what());
        }
        return [number, message, vanished](FolderPicker& p) {
            p.listFailed(number, message, vanished);
        };
    });
}

// Takes a successful listing. entries_ and the table must keep the same order and length, because
// openRow() and selectedFolder() use a row number as an index into entries_; that is why a skipped
// entry is left out of entries_ and not just hidden.
void FolderPicker::listed(uint64_t number, std::vector<PhoneFolders::Entry> entries) {
    if (number != loads_) return;  // the user has moved on
    entries_.clear();
    int files = 0;
    for (PhoneFolders::Entry& entry : entries) {
        if (!entry.isFolder) ++files;
        // The app keeps the camera roll at its top for itself; copies never go there.
        if (here_.empty() && entry.name == "Camera Roll") continue;
        entries_.push_back(std::move(entry));
    }
    QString text = QStringLiteral("Fast copies land in “") + pathText() +
                   QStringLiteral("”. Double-click a folder to open it.");
    // arg() applies to this literal alone, not to the text before it, so a "%1" in a folder's name
    // stays as it is. One file gives " 1 file here.", three give " 3 files here."
    if (files != 0)
        text += QStringLiteral(" %1 file%2 here.").arg(files).arg(files == 1 ? "" : "s");
    note->setText(text);
    fillRows();
    log("picker: listed " + pathText().toStdString());
}

// Shows the error in place of the rows. For a folder that is gone it also moves to the parent and
// lists that.
void FolderPicker::listFailed(uint64_t number, const QString& message, bool vanished) {
    if (number != loads_) return;
    entries_.clear();
    note->setText(message);
    fillRows();
    // Each failure of this kind takes one name off here_, so the retries end at the first folder
    // that can be listed or at the top. The message goes to the log before the step up because
    // load() replaces the note and the path at once.
    if (vanished && !here_.empty()) {
        log("picker: " + message.toStdString() + " (" + pathText().toStdString() + ")");
        here_.pop_back();
        load();
    }
}

// Rebuilds the table with one row for each entry, in the order of entries_. Clearing it also drops
// the selection.
void FolderPicker::fillRows() {
    table->clear();
    const QPalette palette = table->palette();
    const qreal scale = devicePixelRatioF();
    // The symbols are painted in fixed colours at the window's current pixel ratio, so they are
    // made again on each fill.
    QIcon folder = symbol(true, palette.color(QPalette::Highlight), scale);
    // On the selection (the accent itself) the folder takes the selected text's colour.
    folder.addPixmap(
        symbol(true, palette.color(QPalette::HighlightedText), scale).pixmap(QSize(18, 18)),
        QIcon::Selected);
    const QIcon file = symbol(false, between(palette, 0.3), scale);
    const QColor secondary = between(palette, 0.55);
    for (const PhoneFolders::Entry& entry : entries_) {
        // Giving the table as parent appends the item, which keeps the rows in step with entries_.
        auto* item = new QListWidgetItem(table);
        item->setSizeHint(QSize(0, 24));
        if (entry.isFolder) {
            item->setText(qs(entry.name));
            item->setIcon(folder);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        } else {
            item->setText(qs(entry.name + "  " + FastCopy::sizeText(entry.size)));
            item->setIcon(file);
            item->setForeground(secondary);
            // Without the selectable flag a file can be seen but not picked as a target.
            item->setFlags(Qt::ItemIsEnabled);
        }
    }
}

void FolderPicker::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // Light or dark changed: the secondary tones are made anew from the palette.
    if (event->type() != QEvent::PaletteChange) return;
    toneNote();
    fillRows();
}

// Takes the tone from the dialog's palette, not the note's own: that one already holds the mixed
// colour, and mixing again would fade it further with each change.
void FolderPicker::toneNote() {
    QPalette notePalette = note->palette();
    notePalette.setColor(QPalette::WindowText, between(palette(), 0.55));
    note->setPalette(notePalette);
}

// The name of the selected folder inside here_, or nothing. An item can be current without being
// selected, so both are checked; otherwise a folder that isn't highlighted could become the
// target.
std::optional<std::string> FolderPicker::selectedFolder() const {
    const int row = table->currentRow();
    const QListWidgetItem* item = table->currentItem();
    if (!item || !item->isSelected() || row < 0 || row >= static_cast<int>(entries_.size()) ||
        !entries_[row].isFolder)
        return std::nullopt;
    return entries_[row].name;
}

// A negative row stands for the current one. Files and rows out of range are ignored, so a
// double-click on a file does nothing.
void FolderPicker::openRow(int row) {
    if (row < 0) row = table->currentRow();
    if (row < 0 || row >= static_cast<int>(entries_.size()) || !entries_[row].isFolder) return;
    here_.push_back(entries_[row].name);
    load();
}

void FolderPicker::goBack() {
    if (here_.empty()) return;
    here_.pop_back();
    load();
}

// A selected folder counts as chosen without being opened: with "Trips" open and "2024" selected
// the result is {"Trips", "2024"}, with no selection {"Trips"}.
void FolderPicker::chosen() {
    std::vector<std::string> result = here_;
    if (auto folder = selectedFolder()) result.push_back(*folder);
    finish(std::move(result));
}

// Overrides QDialog's version so that accepting the dialog by any route delivers a path.
void FolderPicker::accept() {
    chosen();
}

// Escape and the Cancel button both arrive here. Nothing is passed rather than an empty path,
// because an empty path means the phone's top.
void FolderPicker::reject() {
    finish(std::nullopt);
}

// Closes the dialog and runs the done callback at most once, however many times it is called.
void FolderPicker::finish(std::optional<std::vector<std::string>> result) {
    // An open sheet is closed as refused, so its action doesn't run. Its finished handler sets
    // sheet_ back to null.
    if (sheet_) sheet_->reject();
    // Qualified because the member named done, the callback, hides QDialog's function of that
    // name.
    QDialog::done(result ? QDialog::Accepted : QDialog::Rejected);
    if (finished_) return;
    finished_ = true;
    // Cleared before the call, so that nothing the callback does can run it again.
    auto callback = std::move(done);
    done = nullptr;
    // Runs last and from a local variable, so finish() touches no member afterwards.
    if (callback) callback(std::move(result));
}

// Asks for a name, makes the folder on a worker and, on success, opens it, so that Copy Here then
// lands inside it.
void FolderPicker::makeFolder() {
    showSheet(QStringLiteral("New folder on the iPhone"), QStringLiteral("In ") + pathText(),
              QStringLiteral("Create"), true, [this](const QString& text) {
                  QString name = text.trimmed();
                  // A slash can't be part of one folder's name: "2024/05" becomes "2024-05".
                  name.replace('/', '-');
                  // Such a name ends the request without a message; the sheet has closed by now.
                  if (name.isEmpty() || name.startsWith('.')) return;
                  std::vector<std::string> target = here_;
                  target.push_back(name.toStdString());
                  background([target, make = shared_->access.make]() -> Apply {
                      QString message;
                      try {
                          make(target);
                          return [target](FolderPicker& p) {
                              p.here_ = target;
                              p.load();
                          };
                      } catch (const std::exception& e) {
                          message = qs(e.what());
                      }
                      // On failure the open folder and its rows stay, and the note alone changes.
                      return [message](FolderPicker& p) { p.note->setText(message); };
                  });
              });
}

// Makes the selected folder, or else the open one, the top of the phone's disk. At the phone's top
// with nothing selected the target is empty, and the sheet then offers to show everything again.
void FolderPicker::makeDiskTop() {
    // Fixed before the sheet opens, so the folder named in the question is the one sent to the
    // phone.
    std::vector<std::string> target = here_;
    if (auto folder = selectedFolder()) target.push_back(*folder);
    const bool all = target.empty();
    showSheet(
        all ? QStringLiteral("Show all of Vantry on your computer again?")
            : QStringLiteral("Make “") + qs(target.back()) + QStringLiteral("” the disk’s top?"),
        all ? QStringLiteral("Your computer sees everything Vantry shares.")
            : QStringLiteral("Your computer will see only this folder as the iPhone’s disk, "
                             "and fast copies land in it. The disk reopens ") +
                  qs(words::inFileManager()) + QStringLiteral("."),
        all ? QStringLiteral("Show All") : QStringLiteral("Make Top"), false,
        [this, target](const QString&) {
            note->setText(QStringLiteral("Asking the iPhone…"));
            // Keeps a second request from starting while this one runs; the answer enables the
            // button again whether it succeeded or not.
            makeTopButton->setEnabled(false);
            // makeTop is copied here on the GUI thread, so the worker doesn't read the dialog's
            // member.
            background([target, ask = makeTop]() -> Apply {
                std::optional<std::string> error;
                try {
                    if (ask) error = ask(target);
                } catch (const std::exception& e) {
                    error = e.what();
                }
                // An error keeps the dialog open and shows its text. Success closes it with an
                // empty path, which stands for the top, and not with target.
                return [error](FolderPicker& p) {
                    p.makeTopButton->setEnabled(true);
                    if (error)
                        p.note->setText(qs(*error));
                    else
                        p.finish(std::vector<std::string>{});
                };
            });
        });
}

// Opens a question over the dialog and returns at once; onFirst runs later, and only when the
// first button is chosen. It receives the field's text, or an empty string when there is no field.
void FolderPicker::showSheet(const QString& message, const QString& informative,
                             const QString& first, bool withField,
                             std::function<void(const QString&)> onFirst) {
    // One sheet at a time, and none once the result has been delivered.
    if (sheet_ || finished_) return;
    auto* sheet = new QDialog(this);
    // The sheet frees itself after closing, so sheet_ must be cleared when it finishes.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowTitle(windowTitle());
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(20, 18, 20, 14);
    layout->setSpacing(8);
    // The question names the phone's folders: shown as they are, never read as markup.
    auto* title = new QLabel(message, sheet);
    title->setTextFormat(Qt::PlainText);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    title->setWordWrap(true);
    layout->addWidget(title);
    auto* detail = new QLabel(informative, sheet);
    detail->setTextFormat(Qt::PlainText);
    detail->setWordWrap(true);
    layout->addWidget(detail);
    QLineEdit* field = nullptr;
    if (withField) {
        field = new QLineEdit(sheet);
        field->setPlaceholderText(QStringLiteral("Folder name"));
        field->setFixedSize(260, 24);
        layout->addWidget(field);
    }
    layout->addSpacing(6);
    auto* buttons = new QDialogButtonBox(sheet);
    QPushButton* yes = buttons->addButton(first, QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    yes->setDefault(true);
    layout->addWidget(buttons);
    sheet->setFixedWidth(340);
    connect(buttons, &QDialogButtonBox::accepted, sheet, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, sheet, &QDialog::reject);
    connect(sheet, &QDialog::finished, this,
            [this, field, onFirst = std::move(onFirst)](int result) {
                // Cleared before onFirst runs, so that the action could open a sheet of its own.
                // field belongs to the sheet and can still be read here, because Qt puts off
                // deleting it until control is back in the event loop.
                sheet_ = nullptr;
                if (result == QDialog::Accepted) onFirst(field ? field->text() : QString());
            });
    sheet_ = sheet;
    // open() doesn't block, unlike exec(): the event loop goes on, and answers from workers can
    // still arrive while the sheet is up.
    sheet->open();
    if (field) field->setFocus();
}

}  // namespace vantry
