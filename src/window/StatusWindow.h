#pragma once
// The application's one window: the five-step connection checklist with a spinner on the
// step under way, the trace once the disk is ready (its activity line telling of files on
// their way to the phone), and the drop zone at the bottom. Dark whatever the desktop's
// theme, like the trace it holds. Closing it only hides it.
//
// Threads: GUI thread only.

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>
#include <string>

#include "controller/Helper.h"
#include "window/DropZone.h"
#include "window/TraceView.h"

namespace vantry {

class Spinner;

class StatusWindow : public QWidget {
    Q_OBJECT
  public:
    static constexpr QSize kSize{440, 470};
    static constexpr int kSteps = 5;
    // The steps' texts, the last naming the desktop's file manager.
    static std::array<QString, kSteps> stepTexts();

    // What a step shows.
    enum class Mark { done, spinning, problem, waiting };

    explicit StatusWindow(Flow* flow = nullptr, QWidget* parent = nullptr);

    // Brings every view in line with the controller's state and an update known to be
    // available (its version), as the window shows them.
    void update(const Helper::Snapshot& state, const std::optional<std::string>& update = {});

    // The buttons' actions, set by the application.
    std::function<void()> onRetry;
    std::function<void()> onGetApp;
    std::function<void()> onUpdate;

    // For the application and tests.
    DropZone* drop;
    TraceView* trace;
    QLabel* line;
    QPushButton* getApp;
    QPushButton* retry;
    QPushButton* updatePill;
    Mark mark(int step) const;
    bool spinning(int step) const;
    QLabel* label(int step) const { return labels_[step]; }
    Spinner* spinner(int step) const { return spinners_[step]; }
    bool checklistShown() const;

  private:
    // The constructor's steps, each making and placing one part of the window.
    void buildHeader();
    void buildSteps();
    void buildFooter();
    void buildLink();
    void buildRetry();
    void buildUpdatePill();
    void stackChildren();
    void setMark(int step, Mark mark);

    QLabel* appIcon_;
    QLabel* title_;
    QLabel* footer_;
    std::array<QLabel*, kSteps> icons_{};
    std::array<Spinner*, kSteps> spinners_{};
    std::array<QLabel*, kSteps> labels_{};
    // What each step shows now; update() redraws a mark only when it changes.
    std::array<Mark, kSteps> marks_{};
    std::vector<QWidget*> checklist_;
};

}  // namespace vantry
