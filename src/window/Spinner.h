#pragma once
// The small spinning indicator of the status window's checklist: twelve spokes whose
// brightness turns round. It is hidden while stopped and keeps a timer (about 12 frames a
// second) only while running and shown, so a closed window costs nothing.
//
// Threads: GUI thread only.

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace vantry {

class Spinner : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kSpokes = 12;
    static constexpr int kFrameMs = 83;

    explicit Spinner(QWidget* parent = nullptr, QColor colour = Qt::white);

    // start shows the spinner, stop hides it.
    void start();
    void stop();
    bool running() const { return running_; }
    bool animating() const { return timer_.isActive(); }

  protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

  private:
    void step();

    QColor colour_;
    QTimer timer_;
    bool running_ = false;
    int phase_ = 0;
};

}  // namespace vantry
