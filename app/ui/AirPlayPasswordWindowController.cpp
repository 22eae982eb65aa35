/*
 * Builds the password prompt on the shared credential window, which supplies the title key, label
 * and field; this class masks the field's text and adds a remember box placed before the buttons.
 */
#include "ui/AirPlayPasswordWindowController.h"

#include "base/Localizer.h"

#include <QCheckBox>
#include <QLineEdit>

namespace mv {

AirPlayPasswordWindowController::AirPlayPasswordWindowController(QWidget* parent)
    : AirPlayCredentialWindow(QStringLiteral("promptAirPlayDevicePasswdTitle"), parent),
      m_remember(new QCheckBox(
          Localizer::localizedStringForKey(QStringLiteral("checkBoxRememberPasswdTitle")), this))
{
    m_field->setEchoMode(QLineEdit::Password);
    // The hidden-text hint also tells input methods not to predict or show what is typed.
    m_field->setInputMethodHints(m_field->inputMethodHints() | Qt::ImhHiddenText);
    addBeforeButtons(m_remember);
}

bool AirPlayPasswordWindowController::remember() const
{
    return m_remember->isChecked();
}

} // namespace mv
