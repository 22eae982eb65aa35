#pragma once

#include "ui/AirPlayCredentialWindow.h"

namespace mv {

// The modal window that asks for the code a receiver shows on its screen.
class AirPlayCodeWindowController : public AirPlayCredentialWindow
{
    Q_OBJECT
public:
    explicit AirPlayCodeWindowController(QWidget* parent = nullptr);

    QLabel* labelInfo() const { return m_label; }
    QLineEdit* textFieldCode() const { return m_field; }
};

} // namespace mv
