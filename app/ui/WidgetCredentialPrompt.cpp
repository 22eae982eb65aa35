/*
 * Asks for an AirPlay code or password in a modal window and returns the result, with the text
 * only on OK. Both askers build their window over the parent callback's widget and share run. run
 * sets the label, brings the window forward once its modal loop runs, and clears the text
 * afterwards.
 */
#include "ui/WidgetCredentialPrompt.h"

#include "ui/AirPlayCodeWindowController.h"
#include "ui/AirPlayPasswordWindowController.h"

#include <QTimer>

namespace mv {

WidgetCredentialPrompt::WidgetCredentialPrompt(std::function<QWidget*()> parent) : m_parent(std::move(parent))
{}

AirPlayCredentialPrompt::Answer WidgetCredentialPrompt::run(AirPlayCredentialWindow& window,
                                                            const QString& label)
{
    window.setInfo(label);
    // Once the modal loop runs: to the front, and the test's hand if there is one.
    QTimer::singleShot(0, &window, [this, &window] {
        window.raise();
        window.activateWindow();
        if (m_interaction)
            m_interaction(&window);
    });
    Answer answer;
    answer.result = window.runModal();
    if (answer.result == kOK)
        answer.text = window.text();
    // Cleared after reading, so the entered text does not stay in the window.
    window.clearText();
    return answer;
}

AirPlayCredentialPrompt::Answer WidgetCredentialPrompt::askForCode(const QString& label)
{
    AirPlayCodeWindowController window(m_parent ? m_parent() : nullptr);
    return run(window, label);
}

AirPlayCredentialPrompt::Answer WidgetCredentialPrompt::askForPassword(const QString& label)
{
    AirPlayPasswordWindowController window(m_parent ? m_parent() : nullptr);
    Answer answer = run(window, label);
    // Remember is set only when OK was pressed.
    answer.remember = answer.result == kOK && window.remember();
    return answer;
}

} // namespace mv
