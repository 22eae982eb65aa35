#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace mv {

enum class AlertStyle
{
    Warning,
    Informational,
    Critical,
};

struct AlertRequest
{
    AlertStyle style = AlertStyle::Warning;
    QString message;
    QString informativeText;
    // In order; the first is the default (Return), a last one titled like "No" or "Cancel" is
    // the escape button. At least one.
    QStringList buttons;
    // A "don't ask again" check box with this title; none when empty.
    QString suppressionTitle;
    // A countdown on the button at tickButton (none when -1): while the alert runs, `tick` is
    // called every tickIntervalMs milliseconds and answers the button's new title, or an empty
    // text to press the button, which ends the alert with that button.
    int tickButton = -1;
    int tickIntervalMs = 1000;
    std::function<QString()> tick;
};

struct AlertResponse
{
    // Index of the pressed button; -1 when the alert was closed without a button.
    int button = -1;
    // Whether the suppression check box was ticked when the alert closed.
    bool suppressed = false;
};

struct OpenPanelRequest
{
    bool canChooseFiles = true;
    bool canChooseDirectories = true;
    bool allowsMultipleSelection = true;
    // Extensions (without the dot) of the files offered; empty: any file.
    QStringList allowedExtensions;
    // What to choose, shown with the panel; empty: the panel's own title.
    QString message;
};

// Runs modal alerts and open panels for the core. Each call returns when the user has answered;
// the event loop runs meanwhile, so callers re-check their state afterwards. Tests answer them
// with a fake.
class AlertPresenter
{
public:
    virtual ~AlertPresenter() = default;
    virtual AlertResponse runModal(const AlertRequest& request) = 0;
    // The chosen paths in order; empty when the user cancelled.
    virtual QStringList runOpenPanel(const OpenPanelRequest& request) = 0;
};

} // namespace mv
