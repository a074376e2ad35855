// A window that drags the files named on its command line, as a file manager does: a press
// inside it starts a drag of their file URLs (text/uri-list), which the test moves with
// xdotool onto the application. Prints the drop's outcome ("copy" or "none") and exits
// a few seconds later, once the target has had the data.
// Usage: drag-source FILE...

#include <QApplication>
#include <QDrag>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <cstdio>

namespace {

class Source : public QLabel {
  public:
    explicit Source(QList<QUrl> urls) : QLabel("drag me"), urls_(std::move(urls)) {
        setWindowTitle("drag-source");
        setAlignment(Qt::AlignCenter);
        setFixedSize(160, 80);
    }

  protected:
    void mousePressEvent(QMouseEvent*) override {
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setUrls(urls_);
        drag->setMimeData(data);
        const Qt::DropAction done = drag->exec(Qt::CopyAction);
        std::printf("%s\n", done == Qt::CopyAction ? "copy" : "none");
        std::fflush(stdout);
        // The target fetches the dropped data from us after the drag: stay a while.
        QTimer::singleShot(5000, [] { QApplication::exit(0); });
    }

  private:
    QList<QUrl> urls_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QList<QUrl> urls;
    for (int i = 1; i < argc; ++i) urls << QUrl::fromLocalFile(QString::fromLocal8Bit(argv[i]));
    Source source(urls);
    source.move(40, 600);
    source.show();
    return QApplication::exec();
}
