#include "ui/AirPlayPasswordWindowController.h"

#include "airplay/AirPlayCredentialPrompt.h"
#include "base/Localizer.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace mv {

AirPlayPasswordWindowController::AirPlayPasswordWindowController(QWidget* parent)
    : QDialog(parent), m_label(new QLabel(this)), m_field(new QLineEdit(this)),
      m_remember(new QCheckBox(
          Localizer::localizedStringForKey(QStringLiteral("checkBoxRememberPasswdTitle")), this)),
      m_buttons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)),
      m_ok(m_buttons->button(QDialogButtonBox::Ok)), m_cancel(m_buttons->button(QDialogButtonBox::Cancel))
{
    setWindowTitle(Localizer::localizedStringForKey(QStringLiteral("promptAirPlayDevicePasswdTitle")));
    setModal(true);
    m_label->setWordWrap(true);
    m_field->setEchoMode(QLineEdit::Password);
    m_field->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhHiddenText | Qt::ImhNoPredictiveText);
    m_ok->setText(Localizer::okButtonTitle());
    m_cancel->setText(Localizer::cancelButtonTitle());
    m_ok->setEnabled(false);
    connect(m_field, &QLineEdit::textChanged, this,
            [this](const QString& text) { m_ok->setEnabled(!text.isEmpty()); });
    connect(m_buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_label);
    layout->addWidget(m_field);
    layout->addWidget(m_remember);
    layout->addWidget(m_buttons);
}

AirPlayPasswordWindowController::~AirPlayPasswordWindowController()
{
    clearPassword();
}

void AirPlayPasswordWindowController::setInfo(const QString& text)
{
    m_label->setText(text);
}

int AirPlayPasswordWindowController::runModal()
{
    return exec() == QDialog::Accepted ? AirPlayCredentialPrompt::kOK : AirPlayCredentialPrompt::kCancel;
}

QString AirPlayPasswordWindowController::password() const
{
    return m_field->text();
}

void AirPlayPasswordWindowController::clearPassword()
{
    m_field->clear();
}

bool AirPlayPasswordWindowController::remember() const
{
    return m_remember->isChecked();
}

} // namespace mv
