#pragma once

#include <QString>

namespace mv {

// The status item (tray icon) and the popover window under it. The user interface reports back
// to the controller: AppDelegate::togglePopover() on a click of the status item,
// popoverDidShow()/popoverDidClose() whenever the window appears or goes away (also when the
// system closes it), and popoverWindowLostActivation() when the user works elsewhere (the
// stand-in for a click outside the application).
class PopoverInterface
{
public:
    virtual ~PopoverInterface() = default;

    // Puts the status item on the panel (or, without a system tray, nothing).
    virtual void showStatusItem() = 0;
    virtual void setStatusItemImage(const QString& name) = 0;
    // Empty text: no tool tip.
    virtual void setStatusItemToolTip(const QString& text) = 0;
    virtual void setStatusItemHighlighted(bool highlighted) = 0;

    virtual bool isShown() const = 0;
    // Brings the application to the front and shows the popover under the status item.
    virtual void show() = 0;
    virtual void close() = 0;
    // Raised: above ordinary windows (while nothing modal runs); lowered: so that an alert or an
    // open panel is not hidden behind it.
    virtual void setRaisedLevel(bool raised) = 0;
};

} // namespace mv
