/*
 * Builds a modal dialog that stacks a wrapping label, one line edit and an OK/Cancel box in a
 * vertical layout, all owned by the dialog. Subclasses choose the title by key and may insert
 * widgets above the buttons; callers set the explanation, call runModal and read text() before the
 * window goes.
 */
#include "ui/AirPlayCredentialWindow.h"

#include "airplay/AirPlayCredentialPrompt.h"
#include "base/Localizer.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace mv {

AirPlayCredentialWindow::AirPlayCredentialWindow(const QString& titleKey, QWidget* parent)
    : QDialog(parent), m_label(new QLabel(this)), m_field(new QLineEdit(this)),
      m_buttons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)),
      m_ok(m_buttons->button(QDialogButtonBox::Ok)), m_cancel(m_buttons->button(QDialogButtonBox::Cancel)),
      m_layout(new QVBoxLayout(this))
{
    setWindowTitle(Localizer::localizedStringForKey(titleKey));
    setModal(true);
    m_label->setWordWrap(true);
    m_field->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    m_ok->setText(Localizer::okButtonTitle());
    m_cancel->setText(Localizer::cancelButtonTitle());
    // OK starts out disabled because the field starts empty, and the textChanged connection keeps
    // it in step.
    m_ok->setEnabled(false);
    connect(m_field, &QLineEdit::textChanged, this,
            [this](const QString& text) { m_ok->setEnabled(!text.isEmpty()); });
    connect(m_buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    m_layout->addWidget(m_label);
    m_layout->addWidget(m_field);
    m_layout->addWidget(m_buttons);
}

AirPlayCredentialWindow::~AirPlayCredentialWindow()
{
    clearText();
}

void AirPlayCredentialWindow::addBeforeButtons(QWidget* widget)
{
    // The widget is inserted at the buttons' current index, which puts it directly above them.
    m_layout->insertWidget(m_layout->indexOf(m_buttons), widget);
}

void AirPlayCredentialWindow::setInfo(const QString& text)
{
    m_label->setText(text);
}

int AirPlayCredentialWindow::runModal()
{
    // Any result other than Accepted counts as Cancel, including the window being closed.
    return exec() == QDialog::Accepted ? AirPlayCredentialPrompt::kOK : AirPlayCredentialPrompt::kCancel;
}

QString AirPlayCredentialWindow::text() const
{
    return m_field->text();
}

void AirPlayCredentialWindow::clearText()
{
    m_field->clear();
}

} // namespace mv
