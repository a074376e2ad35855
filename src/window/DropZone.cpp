/*
 * Draws the drop panel and switches its children between resting, copying and showing a result.
 * The flags busy_ and showingResult_ hold that state, and ready_ and readOnly_ choose the resting
 * text and whether the menu shows. Drag events go through dragEntered(), dragLeft() and dropped(),
 * which share hover_ with the painting. The destination menu is rebuilt from destination_ and
 * recent_ after each change, before the owner's callback runs.
 */
#include "window/DropZone.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>
#include <algorithm>

#include "platform/DesktopWords.h"

namespace vantry {

namespace {

// Menu item tags.
constexpr int kTop = 0;
// The tags are stored as item data because the row of an entry shifts with the presence of the
// recent folder.
constexpr int kRecent = 1;
constexpr int kChoose = 2;

constexpr int kBarSteps = 1000;

QString joined(const std::vector<std::string>& names) {
    QStringList parts;
    for (const auto& name : names) parts << QString::fromStdString(name);
    return parts.join(QStringLiteral(" › "));
}

QFont systemFont(int pixels, bool bold = false) {
    QFont f;
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

}  // namespace

QPalette Tone::palette() {
    QPalette p;
    // Each group is filled explicitly so that disabled controls get the dimmer text and lose the
    // accent highlight.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool off = group == QPalette::Disabled;
        p.setColor(group, QPalette::Window, Qt::black);
        p.setColor(group, QPalette::WindowText, off ? tertiary : label);
        p.setColor(group, QPalette::Base, QColor(0x1C, 0x1D, 0x20));
        p.setColor(group, QPalette::AlternateBase, QColor(0x24, 0x26, 0x29));
        p.setColor(group, QPalette::Text, off ? tertiary : label);
        p.setColor(group, QPalette::PlaceholderText, tertiary);
        p.setColor(group, QPalette::Button, control);
        p.setColor(group, QPalette::ButtonText, off ? tertiary : label);
        p.setColor(group, QPalette::BrightText, Qt::white);
        p.setColor(group, QPalette::Light, QColor(0x4A, 0x4D, 0x52));
        p.setColor(group, QPalette::Midlight, separator);
        p.setColor(group, QPalette::Mid, QColor(0x26, 0x28, 0x2B));
        p.setColor(group, QPalette::Dark, QColor(0x1A, 0x1B, 0x1D));
        p.setColor(group, QPalette::Shadow, Qt::black);
        p.setColor(group, QPalette::Highlight, off ? separator : accent);
        p.setColor(group, QPalette::HighlightedText, Qt::white);
        p.setColor(group, QPalette::Link, link);
        p.setColor(group, QPalette::LinkVisited, link);
        p.setColor(group, QPalette::ToolTipBase, control);
        p.setColor(group, QPalette::ToolTipText, label);
    }
    return p;
}

DropZone::DropZone(QWidget* parent)
    : QWidget(parent),
      dest(new QComboBox(this)),
      title(new QLabel(this)),
      detail(new QLabel(this)),
      bar(new QProgressBar(this)),
      stop(new QPushButton(QStringLiteral("Stop"), this)) {
    setPalette(Tone::palette());
    setAutoFillBackground(true);
    setAccessibleName(QStringLiteral("Drop files here to copy them to the iPhone"));
    setAcceptDrops(true);

    // A copy's title and detail name files: shown as written, never read as markup.
    title->setTextFormat(Qt::PlainText);
    detail->setTextFormat(Qt::PlainText);
    title->setFont(systemFont(13, true));
    detail->setFont(systemFont(12));
    detail->setWordWrap(true);
    detail->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QPalette quiet = detail->palette();
    quiet.setColor(QPalette::WindowText, Tone::secondary);
    detail->setPalette(quiet);

    dest->setAccessibleName(QStringLiteral("Copy to"));
    dest->setFont(systemFont(12));
    // activated, not currentIndexChanged: rebuilding the menu must not count as a choice.
    connect(dest, &QComboBox::activated, this, &DropZone::destPicked);

    bar->setRange(0, kBarSteps);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setAccessibleName(QStringLiteral("Copy progress"));

    stop->setFont(systemFont(13));
    connect(stop, &QPushButton::clicked, this, &DropZone::stopPressed);

    resize(kSize);
    // Called directly because Qt holds back the resize event of a widget that is not yet shown,
    // and the children need their frames before then.
    layoutChildren();
    refreshDestination();
    idle();
}

void DropZone::idle() {
    busy_ = false;
    showingResult_ = false;
    bar->hide();
    stop->hide();
    if (dest->count() == 0) refreshDestination();
    dest->setVisible(ready_);
    title->setText(QStringLiteral("Fast copy to the iPhone"));
    if (!ready_)
        detail->setText(QStringLiteral("Works once the iPhone is open ") +
                        QString::fromStdString(words::inFileManager()) + QLatin1Char('.'));
    else if (!readOnly_)
        detail->setText(
            QStringLiteral("Drop files or folders here. They go straight to the iPhone at full "
                           "cable speed, faster than copying ") +
            QString::fromStdString(words::inFileManager()) + QLatin1Char('.'));
    else
        // The quoted words are the phone app's own switch, as it labels it.
        detail->setText(
            QStringLiteral("Read-only for now. To copy files onto the iPhone, switch on “Allow "
                           "your Mac to change files” in Vantry there."));
}

void DropZone::progress(const QString& t, const QString& d, double fraction) {
    busy_ = true;
    showingResult_ = false;
    bar->show();
    stop->show();
    dest->hide();
    title->setText(t);
    detail->setText(d);
    // A negative fraction means "no news" (the front end waiting for the phone).
    if (fraction >= 0) bar->setValue(int(std::min(fraction, 1.0) * kBarSteps + 0.5));
}

void DropZone::finished(const QString& t, const QString& d) {
    busy_ = false;
    // While this is set, setReady() and setReadOnly() do not call idle(), so the result text
    // survives a change of connection.
    showingResult_ = true;
    bar->hide();
    stop->hide();
    dest->setVisible(ready_);
    title->setText(t);
    detail->setText(d);
}

// During a copy only the flag changes, since the menu shares its strip with the bar and Stop;
// finished() or idle() applies it afterwards. With a result on show, only the menu appears or
// goes.
void DropZone::setReady(bool ready) {
    if (ready_ == ready) return;
    ready_ = ready;
    if (!busy_ && !showingResult_)
        idle();
    else if (showingResult_)
        dest->setVisible(ready_);
}

void DropZone::setReadOnly(bool readOnly) {
    if (readOnly_ == readOnly) return;
    readOnly_ = readOnly;
    if (!busy_ && !showingResult_) idle();
}

// Does not call onDestination, so the owner can set a stored folder without being told of it
// again.
void DropZone::setDestination(std::vector<std::string> destination) {
    destination_ = std::move(destination);
    refreshDestination();
}

void DropZone::refreshDestination() {
    // recent_ outlives a return to the top: after {"A", "B"} and then an empty destination, the
    // menu still offers A › B. It also means a non-empty destination has its own row to select
    // below.
    if (!destination_.empty() && destination_ != recent_) recent_ = destination_;
    // Clearing and refilling would otherwise send index-change signals for every intermediate
    // state.
    const QSignalBlocker quiet(dest);
    dest->clear();
    dest->addItem(QStringLiteral("Copy to: top of the iPhone's disk"), kTop);
    if (!recent_.empty()) dest->addItem(QStringLiteral("Copy to: ") + joined(recent_), kRecent);
    dest->insertSeparator(dest->count());
    dest->addItem(QStringLiteral("Choose a folder on the iPhone…"), kChoose);
    // Looked up by tag, not row: "Choose a folder" is row 2 without a recent folder and row 3 with
    // one, the separator taking a row too.
    dest->setCurrentIndex(dest->findData(destination_.empty() ? kTop : kRecent));
}

void DropZone::destPicked(int index) {
    const QVariant data = dest->itemData(index);
    // An entry without data, such as the separator, is handled like "Choose a folder".
    const int tag = data.isValid() ? data.toInt() : kChoose;
    if (tag == kRecent) {
        destination_ = recent_;
        refreshDestination();
        if (onDestination) onDestination(recent_);
    } else if (tag == kTop) {
        destination_.clear();
        refreshDestination();
        if (onDestination) onDestination({});
    } else {
        // Back to the current destination: the picker sets a new one only if the user
        // completes it.
        refreshDestination();
        if (onChooseFolder) onChooseFolder();
    }
}

void DropZone::stopPressed() {
    if (onStop) onStop();
}

// Non-local URLs are skipped one by one, so a mixed drag still yields its local files.
// encodeName() gives the byte form Qt uses for file names on this system.
std::vector<std::filesystem::path> DropZone::files(const QMimeData* data) {
    std::vector<std::filesystem::path> out;
    if (!data || !data->hasUrls()) return out;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) out.emplace_back(QFile::encodeName(url.toLocalFile()).toStdString());
    return out;
}

bool DropZone::dragEntered(const QMimeData* data) {
    if (!ready_ || busy_ || files(data).empty()) return false;
    // Set only for an accepted drag, so dragMoveEvent() can use it as the verdict without decoding
    // the URLs again.
    hover_ = true;
    update();
    return true;
}

void DropZone::dragLeft() {
    hover_ = false;
    update();
}

bool DropZone::dropped(const QMimeData* data) {
    // Cleared before the checks because Qt sends no leave event after a drop; a refused drop would
    // otherwise leave the highlight on.
    hover_ = false;
    update();
    auto list = files(data);
    // Checked again because a copy may have started or the phone gone since the drag entered.
    if (!ready_ || busy_ || list.empty()) return false;
    if (onDrop) onDrop(list);
    return true;
}

void DropZone::layoutChildren() {
    // The frames are bottom-left based in the zone; Qt's y runs down.
    const int w = width();
    const int h = height();
    // Turns a bottom-based y into Qt's top-based one. At height 118 the menu (y 8, height 26) gets
    // top 118 - 8 - 26 = 84.
    auto place = [h](QWidget* child, int x, int y, int cw, int ch) {
        child->setGeometry(x, h - y - ch, cw, ch);
    };
    place(dest, 12, 8, w - 24, 26);
    place(title, 16, 82, w - 32, 20);
    place(detail, 16, 38, w - 32, 42);
    // The bar and Stop lie over the menu's strip, so the two sets must not be visible together. At
    // width 400 the bar ends at 306 and Stop starts at 312.
    place(bar, 16, 14, w - 110, 16);
    place(stop, w - 88, 8, 72, 28);
}

void DropZone::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal width = 1.5;
    QPen pen(hover_ ? Tone::accent : Tone::separator, width);
    // Qt's dash lengths are in pen widths: 6 on, 4 off.
    pen.setDashPattern({6 / width, 4 / width});
    // Qt's default square cap would lengthen each dash by half the pen width at both ends, turning
    // 6 on and 4 off into 7.5 and 2.5.
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    QColor fill = Tone::accent;
    fill.setAlphaF(0.08f);
    painter.setBrush(hover_ ? QBrush(fill) : QBrush(Qt::NoBrush));
    // The stroke reaches 0.75 beyond its path, so an inset of 1 keeps it from being clipped at the
    // widget's edge.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
}

void DropZone::resizeEvent(QResizeEvent*) {
    layoutChildren();
}

void DropZone::dragEnterEvent(QDragEnterEvent* event) {
    if (dragEntered(event->mimeData())) {
        // Copy is set whatever the source proposed, so a file manager offering a move is not told
        // to remove its originals. A changed action needs accept(), as acceptProposedAction()
        // would put the proposed one back.
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void DropZone::dragMoveEvent(QDragMoveEvent* event) {
    if (hover_) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void DropZone::dragLeaveEvent(QDragLeaveEvent*) {
    dragLeft();
}

void DropZone::dropEvent(QDropEvent* event) {
    if (dropped(event->mimeData())) {
        // The action set here is what the drag's source gets back as the outcome, so it must be
        // Copy again at the drop.
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

}  // namespace vantry
