#pragma once

#include <QDialog>

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace mv {

// The modal window that asks for a receiver's password: an explanation, a hidden password field,
// a "remember" box, OK and Cancel. OK is enabled exactly when the field holds text.
class AirPlayPasswordWindowController : public QDialog
{
    Q_OBJECT
public:
    explicit AirPlayPasswordWindowController(QWidget* parent = nullptr);
    ~AirPlayPasswordWindowController() override;

    void setInfo(const QString& text);
    // Runs the window modally: -1000 for OK, -1001 for Cancel.
    int runModal();
    // The entered password; clearPassword() drops it once read.
    QString password() const;
    void clearPassword();
    bool remember() const;

    QLabel* labelDeviceRequiresPasswd() const { return m_label; }
    QLineEdit* secureTextFieldPasswd() const { return m_field; }
    QCheckBox* checkBoxRememberPasswd() const { return m_remember; }
    QPushButton* btnOK() const { return m_ok; }
    QPushButton* btnCancel() const { return m_cancel; }

private:
    QLabel* m_label;
    QLineEdit* m_field;
    QCheckBox* m_remember;
    QDialogButtonBox* m_buttons;
    QPushButton* m_ok;
    QPushButton* m_cancel;
};

} // namespace mv
