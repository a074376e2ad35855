#pragma once
// The fast-copy panel at the bottom of the status window: takes drops of files and folders
// from the file manager, offers the destination on the phone, and shows a copy's progress
// and result. It holds no copy logic: drops, Stop, the choice of a destination and "choose a
// folder" go to its owner through the callbacks.
//
// Threads: GUI thread only; the callbacks run there.

#include <QColor>
#include <QComboBox>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class QMimeData;

namespace vantry {

// The fixed colours of the status window and its drop zone: dark whatever the desktop's
// theme, so the desktop's palette is never asked.
namespace Tone {
inline const QColor label{0xF4, 0xF6, 0xF8};
inline const QColor secondary{0x8A, 0x90, 0x99};
inline const QColor tertiary{0x50, 0x55, 0x5C};
inline const QColor separator{0x3A, 0x3D, 0x42};
inline const QColor accent{0x0A, 0x84, 0xFF};
inline const QColor link{0x41, 0x9C, 0xFF};
inline const QColor green{0x34, 0xC7, 0x59};
inline const QColor orange{0xFF, 0x9F, 0x0A};
inline const QColor control{0x2C, 0x2E, 0x32};  // button and menu faces
inline const QColor pill{0x7C, 0x5C, 0xFF};     // the update pill
// These colours as a palette, for the window and every control in it.
QPalette palette();
}  // namespace Tone

class DropZone : public QWidget {
    Q_OBJECT
  public:
    static constexpr QSize kSize{400, 118};

    explicit DropZone(QWidget* parent = nullptr);

    std::function<void(const std::vector<std::filesystem::path>&)> onDrop;
    std::function<void()> onStop;
    std::function<void()> onChooseFolder;
    // The user picked the top or the recent folder (empty: the top); the owner stores it.
    std::function<void(const std::vector<std::string>&)> onDestination;

    // The resting state: title, the detail for ready / read-only / not ready, the
    // destination menu when ready.
    void idle();
    // A copy under way; a negative fraction leaves the bar where it is.
    void progress(const QString& title, const QString& detail, double fraction);
    // A copy's result; it stays until the next copy starts.
    void finished(const QString& title, const QString& detail);

    // The owner sets these (the status window from the connection's state). Changing
    // readOnly returns an idle zone to its idle text.
    void setReady(bool ready);
    void setReadOnly(bool readOnly);
    bool ready() const { return ready_; }
    bool readOnly() const { return readOnly_; }
    bool busy() const { return busy_; }
    bool showingResult() const { return showingResult_; }
    bool hover() const { return hover_; }

    // Folder names from the top of the disk; empty is the top.
    void setDestination(std::vector<std::string> destination);
    const std::vector<std::string>& destination() const { return destination_; }
    const std::vector<std::string>& recent() const { return recent_; }
    void refreshDestination();

    // The files of a drag: its local file URLs only (anything else yields none).
    static std::vector<std::filesystem::path> files(const QMimeData* data);
    // What a drag entering, leaving and dropping does; the event handlers call these and
    // tests call them directly. True when accepted.
    bool dragEntered(const QMimeData* data);
    void dragLeft();
    bool dropped(const QMimeData* data);

    // The children, for the status window's layout and for tests.
    QComboBox* dest;
    QLabel* title;
    QLabel* detail;
    QProgressBar* bar;
    QPushButton* stop;

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void dragEnterEvent(QDragEnterEvent*) override;
    void dragMoveEvent(QDragMoveEvent*) override;
    void dragLeaveEvent(QDragLeaveEvent*) override;
    void dropEvent(QDropEvent*) override;

  private:
    void layoutChildren();
    void destPicked(int index);
    void stopPressed();

    std::vector<std::string> destination_;
    std::vector<std::string> recent_;
    bool ready_ = false;
    bool readOnly_ = false;
    bool busy_ = false;
    bool showingResult_ = false;
    bool hover_ = false;
};

}  // namespace vantry
