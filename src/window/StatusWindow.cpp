#include "window/StatusWindow.h"

namespace vantry {

class Spinner : public QWidget {};

StatusWindow::StatusWindow(Flow* flow, QWidget* parent)
    : QWidget(parent),
      drop(new DropZone(this)),
      trace(new TraceView(false, this, flow)),
      line(new QLabel(this)),
      getApp(new QPushButton(this)),
      retry(new QPushButton(QStringLiteral("Try Again"), this)),
      updatePill(new QPushButton(this)) {
    setWindowTitle(QStringLiteral("Vantry for Mac"));
    setFixedSize(kSize);
}

void StatusWindow::update(const Helper::Snapshot& state, const std::optional<std::string>&) {
    line->setText(QString::fromStdString(state.status));
}
StatusWindow::Mark StatusWindow::mark(int step) const {
    return marks_[step];
}
bool StatusWindow::spinning(int step) const {
    return marks_[step] == Mark::spinning;
}
bool StatusWindow::checklistShown() const {
    return !trace->isVisible();
}

}  // namespace vantry
