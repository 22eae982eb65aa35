#pragma once

#include "ui/AirPlayCredentialWindow.h"

class QCheckBox;

namespace mv {

// The modal window that asks for a receiver's password: the field hides its text, and a box
// asks to remember the password.
class AirPlayPasswordWindowController : public AirPlayCredentialWindow
{
    Q_OBJECT
public:
    explicit AirPlayPasswordWindowController(QWidget* parent = nullptr);

    bool remember() const;

    QLabel* labelDeviceRequiresPasswd() const { return m_label; }
    QLineEdit* secureTextFieldPasswd() const { return m_field; }
    QCheckBox* checkBoxRememberPasswd() const { return m_remember; }

private:
    QCheckBox* m_remember;
};

} // namespace mv
