#include "window/StatusWindow.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <initializer_list>

#include "controller/Texts.h"
#include "platform/DesktopWords.h"
#include "qt/Text.h"
#include "window/Icons.h"
#include "window/Spinner.h"

namespace vantry {

namespace {

constexpr int kHeight = StatusWindow::kSize.height();
constexpr int kIconSide = 18;
constexpr int kSymbolSide = 16;  // the symbol inside its 18-point box

QFont systemFont(int pixels, QFont::Weight weight = QFont::Normal) {
    QFont f;
    f.setPixelSize(pixels);
    f.setWeight(weight);
    return f;
}

// The frames are bottom-left based in the window's content; Qt's y runs down.
void place(QWidget* child, int x, int y, int w, int h) {
    child->setGeometry(x, kHeight - y - h, w, h);
}

void setTextColour(QWidget* widget, const QColor& colour) {
    if (widget->palette().color(QPalette::WindowText) == colour) return;
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, colour);
    widget->setPalette(p);
}

int stepY(int step) {
    return 342 - 28 * step;
}

}  // namespace

StatusWindow::StatusWindow(Flow* flow, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint),
      drop(new DropZone(this)),
      trace(new TraceView(false, this, flow)),
      line(new QLabel(this)),
      getApp(new QPushButton(this)),
      retry(new QPushButton(QStringLiteral("Try Again"), this)),
      updatePill(new QPushButton(this)),
      appIcon_(new QLabel(this)),
      title_(new QLabel(qs(words::kProduct), this)),
      footer_(new QLabel(QStringLiteral("The drive icon in ") + qs(words::kPanel) +
                             QStringLiteral(" has Eject, Copy to iPhone and Quit."),
                         this)) {
    setWindowTitle(qs(words::kProduct));
    setFixedSize(kSize);
    // Closing only hides the window; it must not end the tray application either.
    setAttribute(Qt::WA_QuitOnClose, false);
    setPalette(Tone::palette());
    setAutoFillBackground(true);

    buildHeader();
    buildSteps();
    buildFooter();
    buildLink();
    buildRetry();
    buildUpdatePill();
    stackChildren();

    if (QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen())
        move(s->availableGeometry().center() - QPoint(width() / 2, height() / 2));
}

// The app's icon, its name and the status sentence above the checklist; the drop zone at the
// bottom and the trace over the checklist's area, hidden until the disk is ready.
void StatusWindow::buildHeader() {
    appIcon_->setPixmap(symbol(Symbol::app, {}, 64, devicePixelRatioF()));
    place(appIcon_, 20, 384, 64, 64);
    // Texts from outside (the status names folders and files, the steps the file manager)
    // are shown as written, never read as markup.
    for (QLabel* text : {title_, line, footer_}) text->setTextFormat(Qt::PlainText);
    title_->setFont(systemFont(15, QFont::Bold));
    place(title_, 100, 422, 320, 22);
    line->setFont(systemFont(13));
    line->setWordWrap(true);
    line->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    place(line, 100, 378, 320, 40);
    place(drop, 20, 36, 400, 118);
    place(trace, 0, 164, 440, 306);
    trace->hide();
}

std::array<QString, StatusWindow::kSteps> StatusWindow::stepTexts() {
    return {QStringLiteral("iPhone plugged in"),
            QStringLiteral("iPhone trusts this ") + qs(words::kComputer),
            QStringLiteral("Vantry open on the iPhone"), QStringLiteral("Allowed on the iPhone"),
            QStringLiteral("Opening the disk ") + QString::fromStdString(words::inFileManager())};
}

// One row per step: its mark (or the spinner standing in for it) and its text.
void StatusWindow::buildSteps() {
    const auto steps = stepTexts();
    for (int k = 0; k < kSteps; ++k) {
        icons_[k] = new QLabel(this);
        icons_[k]->setAlignment(Qt::AlignCenter);
        place(icons_[k], 100, stepY(k), kIconSide, kIconSide);
        spinners_[k] = new Spinner(this, Tone::label);
        place(spinners_[k], 101, stepY(k) - 1, 16, 16);
        labels_[k] = new QLabel(steps[k], this);
        labels_[k]->setTextFormat(Qt::PlainText);
        labels_[k]->setFont(systemFont(13));
        place(labels_[k], 126, stepY(k), 300, 18);
        setMark(k, Mark::waiting);
        setTextColour(labels_[k], Tone::secondary);
    }
}

void StatusWindow::buildFooter() {
    footer_->setFont(systemFont(11));
    setTextColour(footer_, Tone::secondary);
    place(footer_, 20, 10, 400, 18);
}

// The link to the iPhone app, under the checklist while no phone is plugged in.
void StatusWindow::buildLink() {
    // One line where the font allows; a wider font (the usual Linux ones are) breaks it after
    // the question instead of clipping it.
    const QString link =
        QStringLiteral("Don't have Vantry on your iPhone yet? Get it on the App Store");
    getApp->setAccessibleName(link);
    getApp->setFont(systemFont(12));
    getApp->setFlat(true);
    getApp->setCursor(Qt::PointingHandCursor);
    getApp->setStyleSheet(
        QStringLiteral(
            "QPushButton { border: none; background: transparent; padding: 0; text-align: left;"
            " color: %1; }"
            "QPushButton:pressed { color: %2; }")
            .arg(Tone::link.name(), Tone::accent.name()));
    if (QFontMetrics(getApp->font()).horizontalAdvance(link) <= 320) {
        getApp->setText(link);
        place(getApp, 100, 192, 320, 20);
    } else {
        getApp->setText(QString(link).replace(QStringLiteral("? "), QStringLiteral("?\n")));
        // Grown downwards, into the free band above the drop zone.
        place(getApp, 100, 192 - 18, 320, 38);
    }
    connect(getApp, &QPushButton::clicked, this, [this] {
        if (onGetApp) onGetApp();
    });
}

// Try Again, in the link's place after an eject.
void StatusWindow::buildRetry() {
    retry->setFont(systemFont(13));
    place(retry, 96, 190, 110, 28);
    retry->hide();
    connect(retry, &QPushButton::clicked, this, [this] {
        if (onRetry) onRetry();
    });
}

// The pill at the top right while a newer version is offered.
void StatusWindow::buildUpdatePill() {
    updatePill->setText(QStringLiteral("Update Available"));
    updatePill->setIcon(QIcon(symbol(Symbol::update, Qt::white, 14, devicePixelRatioF())));
    updatePill->setIconSize(QSize(14, 14));
    updatePill->setCursor(Qt::PointingHandCursor);
    updatePill->setToolTip(
        QStringLiteral("A new version of ") + qs(words::kProduct) +
        QStringLiteral(" is available. Click to update."));
    updatePill->setStyleSheet(
        QStringLiteral("QPushButton { border: none; border-radius: 11px; padding: 0 8px;"
                       " background: %1; color: white; font-size: 11px; font-weight: 600; }"
                       "QPushButton:pressed { background: %2; }")
            .arg(Tone::pill.name(), Tone::pill.darker(120).name()));
    place(updatePill, 284, 438, 136, 22);
    updatePill->hide();
    connect(updatePill, &QPushButton::clicked, this, [this] {
        if (onUpdate) onUpdate();
    });
}

// Which children belong to the checklist, and which lies on top of which.
void StatusWindow::stackChildren() {
    checklist_ = {appIcon_, title_, line};
    for (int k = 0; k < kSteps; ++k) {
        checklist_.push_back(icons_[k]);
        checklist_.push_back(spinners_[k]);
        checklist_.push_back(labels_[k]);
    }
    checklist_.push_back(getApp);
    checklist_.push_back(retry);

    // Later children lie on top: the trace over the checklist's area, the pill over both.
    for (QWidget* w : std::initializer_list<QWidget*>{appIcon_, title_, line, drop, trace})
        w->raise();
    for (int k = 0; k < kSteps; ++k) {
        icons_[k]->raise();
        spinners_[k]->raise();
        labels_[k]->raise();
    }
    for (QWidget* w : std::initializer_list<QWidget*>{footer_, getApp, retry, updatePill})
        w->raise();
}

void StatusWindow::update(const Helper::Snapshot& state, const std::optional<std::string>& update) {
    const bool ready = state.stage == Stage::ready;

    // 1. The checklist while connecting, the trace once the disk is open. Spinners, the link
    // and Try Again are decided below, each by its own rule.
    for (QWidget* w : checklist_)
        if (w != getApp && w != retry &&
            std::find(spinners_.begin(), spinners_.end(), w) == spinners_.end())
            w->setVisible(!ready);
    const bool traceShown = !trace->isHidden();
    trace->setVisible(ready);

    // 2. Trace inputs; an unchanged state asks the trace for nothing.
    QString status = QString::fromStdString(state.status);
    if (ready && !state.docsWrites) status += QStringLiteral(" · read-only");
    const bool cable = !state.onWifi;
    const bool slow = state.slowCable && !state.onWifi;
    const QString sending = ready && state.outgoing.files > 0
                                ? QString::fromStdString(texts::sendingLine(state.outgoing))
                                : QString();
    const bool changed = trace->cable() != cable || trace->status() != status ||
                         trace->slowCable() != slow || trace->sending() != sending ||
                         traceShown != ready;
    trace->setCable(cable);
    trace->setStatus(status);
    trace->setSlowCable(slow);
    trace->setSending(sending);
    if (changed) trace->refresh();

    // 3. The status sentence.
    line->setText(QString::fromStdString(state.status));
    setTextColour(line, state.problem ? Tone::orange : Tone::label);

    // 4. One mark per step: done before the current stage, a spinner or the problem on it,
    // waiting after it.
    const int current = static_cast<int>(state.stage);
    for (int k = 0; k < kSteps; ++k) {
        Mark m = Mark::waiting;
        if (k < current)
            m = Mark::done;
        else if (k == current)
            m = state.problem ? Mark::problem : Mark::spinning;
        if (m != marks_[k]) setMark(k, m);
        if (m == Mark::spinning && !ready)
            spinners_[k]->start();
        else
            spinners_[k]->stop();
        setTextColour(labels_[k], k > current ? Tone::secondary : Tone::label);
    }

    // 5. The drop zone keeps a copy's progress or result; otherwise it shows its idle text.
    drop->setReady(ready);
    if (!drop->busy() && !drop->showingResult()) drop->idle();

    // 6.
    if (ready) {
        drop->setReadOnly(!state.docsWrites);
        retry->hide();
        getApp->hide();
    } else {
        drop->setReadOnly(false);
        retry->setVisible(state.ejectedSerial.has_value() || state.mountHeld);
        getApp->setVisible(state.stage == Stage::plugIn && !state.ejectedSerial &&
                           !state.mountHeld);
    }

    // 7.
    updatePill->setVisible(update.has_value());
    if (update)
        updatePill->setAccessibleDescription(qs(words::kProduct) + QLatin1Char(' ') +
                                             QString::fromStdString(*update));
}

void StatusWindow::setMark(int step, Mark mark) {
    marks_[step] = mark;
    QLabel* icon = icons_[step];
    const qreal scale = devicePixelRatioF();
    switch (mark) {
        case Mark::done:
            icon->setPixmap(symbol(Symbol::check, Tone::green, kSymbolSide, scale));
            icon->setAccessibleName(QStringLiteral("Done"));
            break;
        case Mark::problem:
            icon->setPixmap(symbol(Symbol::exclamation, Tone::orange, kSymbolSide, scale));
            icon->setAccessibleName(QStringLiteral("Needs you"));
            break;
        case Mark::waiting:
            icon->setPixmap(symbol(Symbol::circle, Tone::tertiary, kSymbolSide, scale));
            icon->setAccessibleName(QStringLiteral("Not yet"));
            break;
        case Mark::spinning:
            // The spinner stands in for the icon.
            icon->clear();
            icon->setAccessibleName(QStringLiteral("Under way"));
            break;
    }
}

StatusWindow::Mark StatusWindow::mark(int step) const {
    return marks_[step];
}

bool StatusWindow::spinning(int step) const {
    return spinners_[step]->running();
}

bool StatusWindow::checklistShown() const {
    return !title_->isHidden();
}

}  // namespace vantry
