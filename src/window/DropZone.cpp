#include "window/DropZone.h"

#include <QMimeData>
#include <QPainter>
#include <QUrl>

namespace vantry {

DropZone::DropZone(QWidget* parent)
    : QWidget(parent),
      dest(new QComboBox(this)),
      title(new QLabel(this)),
      detail(new QLabel(this)),
      bar(new QProgressBar(this)),
      stop(new QPushButton(QStringLiteral("Stop"), this)) {
    resize(kSize);
    setAcceptDrops(true);
    idle();
}

void DropZone::idle() {
    busy_ = false;
    showingResult_ = false;
    title->setText(QStringLiteral("Fast copy to the iPhone"));
}
void DropZone::progress(const QString& t, const QString& d, double fraction) {
    busy_ = true;
    showingResult_ = false;
    title->setText(t);
    detail->setText(d);
    if (fraction >= 0) bar->setValue(int(fraction * 1000));
}
void DropZone::finished(const QString& t, const QString& d) {
    busy_ = false;
    showingResult_ = true;
    title->setText(t);
    detail->setText(d);
}
void DropZone::setReady(bool ready) {
    ready_ = ready;
}
void DropZone::setReadOnly(bool readOnly) {
    readOnly_ = readOnly;
}
void DropZone::setDestination(std::vector<std::string> destination) {
    destination_ = std::move(destination);
    refreshDestination();
}
void DropZone::refreshDestination() {}
std::vector<std::filesystem::path> DropZone::files(const QMimeData* data) {
    std::vector<std::filesystem::path> out;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) out.emplace_back(url.toLocalFile().toStdString());
    return out;
}
bool DropZone::dragEntered(const QMimeData* data) {
    return ready_ && !busy_ && !files(data).empty();
}
void DropZone::dragLeft() {}
bool DropZone::dropped(const QMimeData* data) {
    auto list = files(data);
    if (!ready_ || busy_ || list.empty()) return false;
    if (onDrop) onDrop(list);
    return true;
}
void DropZone::destPicked(int) {}
void DropZone::stopPressed() {
    if (onStop) onStop();
}
void DropZone::paintEvent(QPaintEvent*) {}
void DropZone::resizeEvent(QResizeEvent*) {}
void DropZone::dragEnterEvent(QDragEnterEvent*) {}
void DropZone::dragLeaveEvent(QDragLeaveEvent*) {}
void DropZone::dropEvent(QDropEvent*) {}

}  // namespace vantry
