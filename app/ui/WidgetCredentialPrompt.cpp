#include "ui/WidgetCredentialPrompt.h"

#include "ui/AirPlayCodeWindowController.h"
#include "ui/AirPlayPasswordWindowController.h"

#include <QTimer>

namespace mv {

WidgetCredentialPrompt::WidgetCredentialPrompt(std::function<QWidget*()> parent) : m_parent(std::move(parent))
{}

void WidgetCredentialPrompt::present(QDialog* window)
{
    // Once the modal loop runs: to the front, and the test's hand if there is one.
    QTimer::singleShot(0, window, [this, window] {
        window->raise();
        window->activateWindow();
        if (m_interaction)
            m_interaction(window);
    });
}

AirPlayCredentialPrompt::Answer WidgetCredentialPrompt::askForCode(const QString& label)
{
    AirPlayCodeWindowController window(m_parent ? m_parent() : nullptr);
    window.setInfo(label);
    present(&window);
    Answer answer;
    answer.result = window.runModal();
    if (answer.result == kOK)
        answer.text = window.code();
    window.clearCode();
    return answer;
}

AirPlayCredentialPrompt::Answer WidgetCredentialPrompt::askForPassword(const QString& label)
{
    AirPlayPasswordWindowController window(m_parent ? m_parent() : nullptr);
    window.setInfo(label);
    present(&window);
    Answer answer;
    answer.result = window.runModal();
    if (answer.result == kOK) {
        answer.text = window.password();
        answer.remember = window.remember();
    }
    window.clearPassword();
    return answer;
}

} // namespace mv
