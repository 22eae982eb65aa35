#pragma once

#include "core/FeedbackReporter.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace mv {

// The feedback and crash report window: the user's address and message, whether the details go
// with them, and the whole report as it will be saved, shown before anything happens. There is
// no report server for this program, so the report is saved to a file the user picks (the
// window says so); nothing leaves the machine by itself.
class FeedbackDialog : public QDialog
{
    Q_OBJECT
public:
    FeedbackDialog(const FeedbackReport& report, bool afterCrash, QWidget* parent = nullptr);

    // The report as it would be saved now.
    QString reportText() const;
    // Writes the report to the file; answers success. The address is remembered.
    bool saveTo(const QString& path);

    QComboBox* emailBox() const { return m_email; }
    QPushButton* saveButton() const { return m_save; }
    QCheckBox* sendDetailsBox() const { return m_sendDetails; }
    QPlainTextEdit* messageBox() const { return m_message; }
    QPlainTextEdit* preview() const { return m_preview; }
    // Shows or hides the report's full text; the window grows or shrinks with it.
    void showDetails(bool show);

private:
    void emailChanged(const QString& text);
    void updatePreview();
    void chooseFileAndSave();

    FeedbackReport m_report;
    QComboBox* m_email = nullptr;
    QPlainTextEdit* m_message = nullptr;
    QCheckBox* m_sendDetails = nullptr;
    QPushButton* m_detailsButton = nullptr;
    QPlainTextEdit* m_preview = nullptr;
    QPushButton* m_save = nullptr;
    bool m_detailsShown = false;
};

} // namespace mv
