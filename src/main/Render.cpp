#include "main/Render.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <cstdlib>
#include <memory>

#include "platform/DesktopWords.h"
#include "window/Flow.h"
#include "window/Look.h"
#include "window/TraceView.h"

namespace vantry {

namespace {

// Drawn at 2 pixels per point, as a high-density screen would show them, so the pictures
// stay sharp when shown at their point size.
constexpr qreal kScale = 2.0;

// A PNG that cannot be written is skipped: the folder is never created, and a failed save
// leaves nothing behind.
void writePng(const QImage& image, const QString& folder, const QString& name) {
    if (image.isNull()) return;
    QDir dir(folder);
    if (!dir.exists()) return;
    image.save(dir.filePath(name), "PNG");
}

}  // namespace

int runRender(const std::string& folder, bool slow) {
    // With no display to talk to, Qt would abort when making the application object; the
    // offscreen platform draws just the same.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    static int argc = 1;
    static char name[] = "vantry";
    static char* argv[] = {name, nullptr};
    std::unique_ptr<QApplication> app;
    if (!QApplication::instance()) app = std::make_unique<QApplication>(argc, argv);

    Flow& flow = Flow::shared();
    flow.sample();
    const QString out = QString::fromStdString(folder);

    struct View {
        const char* name;
        bool compact;
    };
    for (View v : {View{"window", false}, View{"menu", true}}) {
        TraceView view(v.compact, nullptr, &flow);
        view.setStatus(QStringLiteral("Open ") + QString::fromStdString(words::inFileManager()));
        view.setSlowCable(slow);
        writePng(view.image(kScale), out, QString(v.name) + ".png");
    }

    // The tray's meter drawn as on a dark panel (the views are dark, and so are the panels of
    // the common desktops), so its drive symbol takes the light label colour.
    writePng(TraceView::barImage(true, flow, Look::ink, kScale), out, "bar.png");
    return 0;
}

}  // namespace vantry
