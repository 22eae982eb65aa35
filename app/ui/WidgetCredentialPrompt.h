#pragma once

#include "airplay/AirPlayCredentialPrompt.h"

#include <QDialog>
#include <QWidget>

#include <functional>

namespace mv {

class AirPlayCredentialWindow;

// The credential prompt of the desktop: the code and password windows, run modally over the
// window that `parent` names (none: a window of their own), brought to the front.
class WidgetCredentialPrompt : public AirPlayCredentialPrompt
{
public:
    explicit WidgetCredentialPrompt(std::function<QWidget*()> parent = {});

    Answer askForCode(const QString& label) override;
    Answer askForPassword(const QString& label) override;

    // Tests: called with the window once it is shown, instead of waiting for the user.
    void setInteractionForTesting(std::function<void(QDialog*)> interaction)
    {
        m_interaction = std::move(interaction);
    }

private:
    Answer run(AirPlayCredentialWindow& window, const QString& label);

    std::function<QWidget*()> m_parent;
    std::function<void(QDialog*)> m_interaction;
};

} // namespace mv
