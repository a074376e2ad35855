#pragma once
// The file chooser for a fast copy: files and folders, several at once, in one dialog.
// Qt's own chooser picks either files or one folder, so this is its non-native dialog with
// the list opened up to several items of both kinds and the accept button taking them.
//
// Threads: GUI thread only.

#include <QFileDialog>
#include <filesystem>
#include <functional>
#include <vector>

namespace vantry {

class FileChooser : public QFileDialog {
    Q_OBJECT
  public:
    // A window-modal chooser over parent, starting in folder, with the button "Copy to
    // iPhone". chosen gets the items when the user confirms, never when cancelled; the
    // dialog deletes itself when closed.
    FileChooser(QWidget* parent, const QString& folder,
                std::function<void(const std::vector<std::filesystem::path>&)> chosen);

    // The items selected in the list now (files and folders).
    std::vector<std::filesystem::path> selection() const;
    // Confirms as the button does (tests).
    void confirm();

  private:
    std::function<void(const std::vector<std::filesystem::path>&)> chosen_;
};

}  // namespace vantry
