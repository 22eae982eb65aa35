#pragma once

#include "core/AlertPresenter.h"
#include "core/PlaylistItem.h"

#include <QString>

class MVDeviceSender;

namespace mv {

class AnalyticsInterface;
class MainViewInterface;

// What a sender asks of the controller that made it: the user interface, the playing item, the
// one stop operation, modal alerts and analytics. The controller gives itself to every sender it
// makes; tests give a fake. Every call is made on the main thread.
class SenderHost
{
public:
    virtual ~SenderHost() = default;

    // The popover's content; null when there is no user interface.
    virtual MainViewInterface* mainView() const = 0;
    // The item being streamed; null while idle and while mirroring.
    virtual PlaylistItemPtr playingItem() const = 0;
    // Whether the sender is still the controller's current one (a sender that was replaced or
    // stopped leaves the running stream alone).
    virtual bool isCurrentSender(const MVDeviceSender* sender) const = 0;
    // The controller's one stop operation. It stops and releases the current sender; the sender
    // object itself is destroyed later, from the event loop, never inside this call.
    virtual void stopPlayback() = 0;
    // A modal alert (the event loop runs meanwhile: re-check state afterwards).
    virtual void runAlertWithTitle(const QString& title, const QString& infoText,
                                   AlertStyle style = AlertStyle::Warning) = 0;
    // Null when analytics are off.
    virtual AnalyticsInterface* analytics() const { return nullptr; }
};

} // namespace mv
