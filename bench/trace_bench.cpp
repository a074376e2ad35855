// What drawing the throughput trace costs: one frame of the full and the compact look with a
// busy 30-second history, at 1x and 2x. The trace animates at 30 frames a second while the
// last 30 seconds saw traffic, so a frame's cost times 30 is its share of a core.
// Usage: trace_bench [FRAMES]      (--smoke: 3 frames, that every look still draws)

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "window/TraceView.h"

using namespace vantry;

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    const int frames = smoke ? 3 : argc > 1 ? std::atoi(argv[1]) : 300;
    Flow flow([] { return MacMeter::Counts{}; });
    flow.sample();
    for (bool compact : {false, true})
        for (qreal scale : {1.0, 2.0}) {
            TraceView view(compact, nullptr, &flow);
            QImage image(view.size() * scale, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(scale);
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < frames; ++i) {
                QPainter painter(&image);
                view.draw(painter, view.size());
            }
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count() /
                frames;
            std::printf("%-7s %.0fx: %6.2f ms a frame, %5.1f %% of a core at 30 frames a second\n",
                        compact ? "compact" : "full", scale, ms, ms * 30 / 10);
        }
}
