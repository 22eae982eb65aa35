#pragma once

#include <QDialog>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace mv {

// The modal window that asks for the code a receiver shows on its screen: an explanation, the
// code field, OK and Cancel. OK is enabled exactly when the field holds text.
class AirPlayCodeWindowController : public QDialog
{
    Q_OBJECT
public:
    explicit AirPlayCodeWindowController(QWidget* parent = nullptr);
    ~AirPlayCodeWindowController() override;

    void setInfo(const QString& text);
    // Runs the window modally: -1000 for OK, -1001 for Cancel.
    int runModal();
    // The entered code; clearCode() drops it once read.
    QString code() const;
    void clearCode();

    QLabel* labelInfo() const { return m_label; }
    QLineEdit* textFieldCode() const { return m_field; }
    QPushButton* btnOK() const { return m_ok; }
    QPushButton* btnCancel() const { return m_cancel; }

private:
    QLabel* m_label;
    QLineEdit* m_field;
    QDialogButtonBox* m_buttons;
    QPushButton* m_ok;
    QPushButton* m_cancel;
};

} // namespace mv
