/*
 * Builds Qt's own file dialog with its list opened up to files and folders together, and hands the
 * picked paths to a callback. The constructor reaches into the dialog's child widgets by object
 * name, so each lookup copes with a missing child. It also reroutes the accept button to confirm,
 * which gathers the items through selection, closes the dialog and then calls the callback.
 */
#include "app/FileChooser.h"

#include <QAbstractItemView>
#include <QDialogButtonBox>
#include <QFileSystemModel>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <set>

namespace vantry {

FileChooser::FileChooser(QWidget* parent, const QString& folder,
                         std::function<void(const std::vector<std::filesystem::path>&)> chosen)
    : QFileDialog(parent, QStringLiteral("Copy to iPhone"), folder), chosen_(std::move(chosen)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setOption(QFileDialog::DontUseNativeDialog);
    setFileMode(QFileDialog::ExistingFiles);
    setAcceptMode(QFileDialog::AcceptOpen);
    setLabelText(QFileDialog::Accept, QStringLiteral("Copy to iPhone"));
    // Folders are items to copy here, not only places to go into.
    for (auto* view : findChildren<QAbstractItemView*>(QStringLiteral("listView")))
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    for (auto* view : findChildren<QAbstractItemView*>(QStringLiteral("treeView")))
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);

    if (auto* grid = qobject_cast<QGridLayout*>(layout())) {
        auto* message = new QLabel(
            QStringLiteral("Choose files or folders to copy to the iPhone at full cable speed."),
            this);
        message->setWordWrap(true);
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
    // The accept button takes the selection as it stands, folders included, instead of
    // going into a selected folder.
    if (auto* box = findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))) {
        if (QPushButton* accept = box->button(QDialogButtonBox::Open)) {
            // Drops the dialog's own handler as well; left connected, it would still run its
            // accept logic beside confirm.
            disconnect(box, &QDialogButtonBox::accepted, nullptr, nullptr);
            connect(box, &QDialogButtonBox::accepted, this, [this] { confirm(); });
            // The button starts enabled with nothing selected; confirm returns on an empty
            // selection and the dialog stays open.
            accept->setEnabled(true);
        }
    }
}

std::vector<std::filesystem::path> FileChooser::selection() const {
    std::set<std::string> seen;
    std::vector<std::filesystem::path> out;
    for (auto* view : findChildren<QAbstractItemView*>()) {
        auto* model = qobject_cast<QFileSystemModel*>(view->model());
        // Views over other models, hidden views and views without a selection are passed over, so
        // only the list on screen counts.
        if (!model || !view->isVisible() || !view->selectionModel()) continue;
        for (const QModelIndex& index : view->selectionModel()->selectedRows()) {
            const std::string path = model->filePath(index).toStdString();
            // A path is kept once, at its first appearance, even if two views report it.
            if (!path.empty() && seen.insert(path).second) out.emplace_back(path);
        }
    }
    // Nothing picked in the list: what the name field holds, as the plain dialog reads it.
    if (out.empty())
        for (const QString& file : selectedFiles())
            if (QFileInfo::exists(file)) out.emplace_back(file.toStdString());
    return out;
}

void FileChooser::confirm() {
    const auto items = selection();
    if (items.empty()) return;
    // The callback moves to a local first, because done closes a dialog that deletes itself on
    // close.
    auto chosen = std::move(chosen_);
    done(QDialog::Accepted);
    if (chosen) chosen(items);
}

}  // namespace vantry
