/*
 * Builds the feedback window: a sender box, a message field, a check box for the details and a
 * read-only preview of the report as it will be saved. Every edit of the address, the message or
 * the check box rebuilds the preview through updatePreview, which asks the stored report for its
 * text via reportText. Save stays disabled until the address passes
 * FeedbackReporter::isValidEmail. A valid address is written to the user defaults under the
 * last-sender key both while typing and after a successful save. Save asks for a path, writes the
 * file through saveTo and closes the window only when the write succeeded.
 */
#include "ui/FeedbackDialog.h"

#include "base/Localizer.h"
#include "base/MVUserDefaults.h"
#include "platform/UserDefaults.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QVBoxLayout>

namespace mv {

FeedbackDialog::FeedbackDialog(const FeedbackReport& report, bool afterCrash, QWidget* parent)
    : QDialog(parent), m_report(report)
{
    setWindowTitle(afterCrash ? Localizer::localizedStringForKey(QStringLiteral("feedback.title.crash"))
                              : Localizer::localizedStringForKey(QStringLiteral("feedback.title")));
    auto* layout = new QVBoxLayout(this);

    auto* heading =
        new QLabel(afterCrash ? Localizer::localizedStringForKey(QStringLiteral("feedback.heading.crash"))
                              : Localizer::localizedStringForKey(QStringLiteral("feedback.heading")),
                   this);
    heading->setWordWrap(true);
    layout->addWidget(heading);
    auto* destination =
        new QLabel(Localizer::localizedStringForKey(QStringLiteral("feedback.destination")), this);
    destination->setObjectName(QStringLiteral("destination"));
    destination->setWordWrap(true);
    layout->addWidget(destination);

    // The address box offers only the last address used, else "anonymous".
    const UserDefaults& settings = MVUserDefaults::store();
    // Two keys are read: the last address used and a sender address; the last one wins when both
    // are set.
    const QString lastSender = settings.stringForKey(QString::fromLatin1(FeedbackReporter::kLastSenderKey));
    const QString sender = settings.stringForKey(QString::fromLatin1(FeedbackReporter::kSenderKey));
    m_email = new QComboBox(this);
    m_email->setEditable(true);
    m_email->lineEdit()->setPlaceholderText(
        Localizer::localizedStringForKey(QStringLiteral("feedback.emailPlaceholder")));
    // The drop-down always holds exactly one item: the last address, or the localized "anonymous"
    // entry when none is remembered.
    const QString entry = lastSender.isEmpty()
                              ? Localizer::localizedStringForKey(QStringLiteral("feedback.anonymous"))
                              : lastSender;
    m_email->addItem(entry);
    const QString selected = lastSender.isEmpty() ? sender : lastSender;
    // The item is preselected only when it is the address chosen in the line above. Otherwise the
    // edit text starts empty and the entry stays in the drop-down. With no last address, this
    // happens unless the sender key holds exactly the "anonymous" text.
    if (entry == selected && !selected.isEmpty())
        m_email->setCurrentIndex(0);
    else
        m_email->setEditText(QString());
    auto* emailRow = new QHBoxLayout;
    emailRow->addWidget(new QLabel(Localizer::localizedStringForKey(QStringLiteral("feedback.email")), this));
    emailRow->addWidget(m_email, 1);
    layout->addLayout(emailRow);

    m_message = new QPlainTextEdit(this);
    m_message->setPlaceholderText(Localizer::localizedStringForKey(QStringLiteral("feedback.message")));
    layout->addWidget(m_message, 1);

    m_sendDetails =
        new QCheckBox(Localizer::localizedStringForKey(QStringLiteral("feedback.sendDetails")), this);
    // The details are included by default, and the preview shows them from the start.
    m_sendDetails->setChecked(true);
    m_detailsButton =
        new QPushButton(Localizer::localizedStringForKey(QStringLiteral("feedback.showReport")), this);
    m_detailsButton->setCheckable(true);
    auto* detailsRow = new QHBoxLayout;
    detailsRow->addWidget(m_sendDetails);
    detailsRow->addStretch(1);
    detailsRow->addWidget(m_detailsButton);
    layout->addLayout(detailsRow);

    m_preview = new QPlainTextEdit(this);
    m_preview->setReadOnly(true);
    m_preview->setMinimumHeight(200);
    // The preview starts hidden, matching m_detailsShown's initial false. The details button's
    // checked state drives it.
    m_preview->hide();
    layout->addWidget(m_preview, 2);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(Localizer::cancelButtonTitle(), this);
    m_save = new QPushButton(Localizer::localizedStringForKey(QStringLiteral("feedback.save")), this);
    m_save->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(m_save);
    layout->addLayout(buttons);

    connect(m_email, &QComboBox::editTextChanged, this, &FeedbackDialog::emailChanged);
    connect(m_message, &QPlainTextEdit::textChanged, this, &FeedbackDialog::updatePreview);
    connect(m_sendDetails, &QCheckBox::toggled, this, &FeedbackDialog::updatePreview);
    connect(m_detailsButton, &QPushButton::toggled, this, &FeedbackDialog::showDetails);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Only the Save button leads to accept(); Cancel and closing the window reject.
    connect(m_save, &QPushButton::clicked, this, &FeedbackDialog::chooseFileAndSave);

    // Runs the address check once by hand so that Save's enabled state and the first preview match
    // the starting text. Setting that text above happened before these connections existed.
    emailChanged(m_email->currentText());
    resize(520, 380);
}

QString FeedbackDialog::reportText() const
{
    return m_report.text(m_email->currentText(), m_message->toPlainText(), m_sendDetails->isChecked());
}

void FeedbackDialog::emailChanged(const QString& text)
{
    const bool valid = FeedbackReporter::isValidEmail(text);
    m_save->setEnabled(valid);
    // The address is remembered as soon as it is valid, even if the window is later cancelled.
    if (valid)
        MVUserDefaults::store().setObject(QString::fromLatin1(FeedbackReporter::kLastSenderKey), text);
    updatePreview();
}

void FeedbackDialog::updatePreview()
{
    m_preview->setPlainText(reportText());
}

void FeedbackDialog::showDetails(bool show)
{
    // The guard also stops the loop through the details button: setChecked below emits toggled,
    // which calls this method again with the same value.
    if (show == m_detailsShown)
        return;
    m_detailsShown = show;
    // Measured before the visibility changes. For example, a 200-pixel preview plus a layout
    // spacing of 6 gives 206, so a 380-pixel window grows to 586.
    const int delta = m_preview->minimumHeight() + layout()->spacing();
    m_preview->setVisible(show);
    m_detailsButton->setChecked(show);
    m_detailsButton->setText(show ? Localizer::localizedStringForKey(QStringLiteral("feedback.hideReport"))
                                  : Localizer::localizedStringForKey(QStringLiteral("feedback.showReport")));
    // Shrinking never goes below the layout's minimum height, so the remaining widgets are not
    // squeezed.
    resize(width(), show ? height() + delta : qMax(minimumSizeHint().height(), height() - delta));
}

bool FeedbackDialog::saveTo(const QString& path)
{
    // QSaveFile writes to a temporary file and replaces the target only on commit(), so a failed
    // or short write leaves any existing file as it was.
    QSaveFile file(path);
    const QByteArray bytes = reportText().toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return false;
    // Stores the current text as-is; this method does not check it is a valid address.
    MVUserDefaults::store().setObject(QString::fromLatin1(FeedbackReporter::kLastSenderKey),
                                      m_email->currentText());
    return true;
}

void FeedbackDialog::chooseFileAndSave()
{
    // The suggested name sits in the home directory and carries today's date in ISO form
    // (year-month-day).
    const QString suggested =
        QDir::homePath() +
        QStringLiteral("/Mirvane-report-%1.txt").arg(QDate::currentDate().toString(Qt::ISODate));
    const QString path = QFileDialog::getSaveFileName(
        this, Localizer::localizedStringForKey(QStringLiteral("feedback.savePanelTitle")), suggested,
        Localizer::localizedStringForKey(QStringLiteral("feedback.saveFilter")));
    // An empty path means the file dialog was cancelled; the window stays open.
    if (path.isEmpty())
        return;
    // On failure the warning names the path and the window stays open, so the user can try another
    // location.
    if (!saveTo(path)) {
        QMessageBox::warning(this, windowTitle(),
                             Localizer::format(QStringLiteral("feedback.saveFailed"), {path}));
        return;
    }
    accept();
}

} // namespace mv
