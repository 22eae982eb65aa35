#pragma once

#include <QDialog>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace mv {

// What the code and password windows share: a modal window with an explanation, one field, OK and
// Cancel. OK is enabled exactly when the field holds text; the text is dropped when the window
// goes.
class AirPlayCredentialWindow : public QDialog
{
    Q_OBJECT
public:
    ~AirPlayCredentialWindow() override;

    void setInfo(const QString& text);
    // Runs the window modally: -1000 for OK, -1001 for Cancel.
    int runModal();
    QString text() const;
    void clearText();

    QPushButton* btnOK() const { return m_ok; }
    QPushButton* btnCancel() const { return m_cancel; }

protected:
    // `titleKey`: the localized window title.
    AirPlayCredentialWindow(const QString& titleKey, QWidget* parent);
    // Places a widget between the field and the buttons.
    void addBeforeButtons(QWidget* widget);

    QLabel* m_label;
    QLineEdit* m_field;

private:
    QDialogButtonBox* m_buttons;
    QPushButton* m_ok;
    QPushButton* m_cancel;
    QVBoxLayout* m_layout;
};

} // namespace mv
