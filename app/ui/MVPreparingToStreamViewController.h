#pragma once

#include <QWidget>

#include <functional>

class MVButton;
class QLabel;

// The preparing panel: the status line of the stream being prepared with its Skip and Cancel
// buttons (secondary, small radius). The main view writes the status line and sets each
// button's action at every phase; an action replaces the previous one, and a hidden button has
// none.
class MVPreparingToStreamViewController : public QWidget
{
    Q_OBJECT
public:
    explicit MVPreparingToStreamViewController(QWidget* parent = nullptr);

    QLabel* lblStatusText() const { return m_status; }
    MVButton* btnSkip() const { return m_skip; }
    MVButton* btnCancel() const { return m_cancel; }

    // Hides or shows the button and gives it the action (hidden buttons get no action).
    void setButton(MVButton* button, bool hidden, std::function<void()> action);

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyColours();

    QLabel* m_status = nullptr;
    MVButton* m_skip = nullptr;
    MVButton* m_cancel = nullptr;
};
