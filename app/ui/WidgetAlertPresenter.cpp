/*
 * Shows alerts as a QMessageBox and the open panel as a Qt file dialog, over the window the parent
 * callback answers if that window is visible. runModal maps the request's style, buttons, optional
 * check box and optional countdown onto the box, then returns the index of the pressed button.
 * runOpenPanel sets up the dialog from the request and filters what was chosen. Both block in
 * their own event loop until the user answers.
 */
#include "ui/WidgetAlertPresenter.h"

#include "base/Localizer.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

namespace {

// A file dialog whose Open button takes the selection as it is, folders included (a plain
// QFileDialog opens a selected folder instead). Double-clicking a folder still enters it.
class FilesAndFoldersDialog : public QFileDialog
{
public:
    using QFileDialog::QFileDialog;
    QStringList chosen;

    // QFileDialog::accept is skipped: QDialog::accept closes with the selection as it is, where
    // the file dialog's own accept would enter a selected folder.
    void accept() override
    {
        chosen = selectedFiles();
        QDialog::accept();
    }
};

} // namespace

namespace mv {

WidgetAlertPresenter::WidgetAlertPresenter(std::function<QWidget*()> parent) : m_parent(std::move(parent)) {}

QWidget* WidgetAlertPresenter::parentWidget() const
{
    QWidget* parent = m_parent ? m_parent() : nullptr;
    // A hidden window is not used as parent, so the dialog then stands on its own.
    return parent && parent->isVisible() ? parent : nullptr;
}

AlertResponse WidgetAlertPresenter::runModal(const AlertRequest& request)
{
    QMessageBox box(parentWidget());
    switch (request.style) {
    case AlertStyle::Warning:
        box.setIcon(QMessageBox::Warning);
        break;
    case AlertStyle::Informational:
        box.setIcon(QMessageBox::Information);
        break;
    case AlertStyle::Critical:
        box.setIcon(QMessageBox::Critical);
        break;
    }
    box.setWindowTitle(QApplication::applicationDisplayName());
    box.setText(request.message);
    box.setInformativeText(request.informativeText);
    // The texts can be selected and copied (an address, a path, an error).
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

    // No titles gives a single OK button, so buttons is never empty and first() and last() below
    // are valid.
    QStringList titles = request.buttons;
    if (titles.isEmpty())
        titles << Localizer::okButtonTitle();
    QList<QPushButton*> buttons;
    // Only the first button accepts and all others reject; with one button, that button is both
    // default and escape.
    for (qsizetype i = 0; i < titles.size(); ++i)
        buttons << box.addButton(titles[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
    box.setDefaultButton(buttons.first());
    // Return presses the first button, Escape the last one.
    box.setEscapeButton(buttons.last());
    QCheckBox* suppression = nullptr;
    if (!request.suppressionTitle.isEmpty()) {
        suppression = new QCheckBox(request.suppressionTitle, &box);
        box.setCheckBox(suppression);
    }

    // The countdown runs inside the alert's own event loop.
    QTimer ticker;
    // A countdown runs only when there is a tick callback and tickButton indexes one of the
    // buttons.
    if (request.tick && request.tickButton >= 0 && request.tickButton < buttons.size()) {
        QPushButton* counted = buttons[request.tickButton];
        // Each tick asks for the button's next title; an empty title stops the countdown and
        // presses that button, which closes the box as a user's click would.
        QObject::connect(&ticker, &QTimer::timeout, &box, [&request, &ticker, counted] {
            const QString title = request.tick();
            if (title.isEmpty()) {
                ticker.stop();
                counted->click();
            } else {
                counted->setText(title);
            }
        });
        // Clamped to at least 1 ms, so 0 or a negative interval still ticks.
        ticker.start(std::max(1, request.tickIntervalMs));
    }

    box.exec();
    ticker.stop();
    AlertResponse response;
    // -1 when clickedButton is null or not one of the added buttons; closing the window counts as
    // the escape (last) button.
    response.button = static_cast<int>(buttons.indexOf(qobject_cast<QPushButton*>(box.clickedButton())));
    response.suppressed = suppression && suppression->isChecked();
    return response;
}

QStringList WidgetAlertPresenter::runOpenPanel(const OpenPanelRequest& request)
{
    FilesAndFoldersDialog dialog(parentWidget());
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setOption(QFileDialog::DontResolveSymlinks, true);
    dialog.setOption(QFileDialog::ReadOnly, true); // no folder creation
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, Localizer::openButtonTitle());
    if (!request.message.isEmpty())
        dialog.setWindowTitle(request.message);
    // Folders only: Directory mode listing only folders. Otherwise existing files are selected,
    // one or many, and folders can still be picked because accept takes the selection as it is.
    if (request.canChooseDirectories && !request.canChooseFiles) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        dialog.setFileMode(request.allowsMultipleSelection ? QFileDialog::ExistingFiles
                                                           : QFileDialog::ExistingFile);
    }
    // Each extension becomes one "*.ext" pattern, duplicates dropped: ["mp4","mkv","mp4"] gives
    // "*.mp4 *.mkv".
    if (!request.allowedExtensions.isEmpty()) {
        QStringList patterns;
        for (const QString& extension : request.allowedExtensions)
            if (!patterns.contains(QStringLiteral("*.") + extension))
                patterns << QStringLiteral("*.") + extension;
        dialog.setNameFilter(patterns.join(QLatin1Char(' ')));
    }
    dialog.setDirectory(QDir::homePath());
    if (dialog.exec() != QDialog::Accepted)
        return {};
    QStringList paths;
    // When files cannot be chosen, only the folders of the selection are kept.
    for (const QString& path : dialog.chosen)
        if (request.canChooseFiles || QFileInfo(path).isDir())
            paths << path;
    // A single-selection request returns at most the first path.
    if (!request.allowsMultipleSelection && paths.size() > 1)
        paths = paths.mid(0, 1);
    return paths;
}

} // namespace mv
