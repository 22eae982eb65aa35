#pragma once

#include <QString>

#include <functional>

namespace mv {

// A button's action in the popover's panels; an empty action hides its button.
struct ButtonAction
{
    std::function<void()> fn;
    explicit operator bool() const { return bool(fn); }
};

// What the controller and the senders ask of the popover's content (the main view). Every call
// is made on the main thread.
class MainViewInterface
{
public:
    virtual ~MainViewInterface() = default;

    // Preparing panel with the "preparing to stream" text for the current sender's device.
    virtual void prepareToStream() = 0;
    // Unhides the controls area.
    virtual void showControls() = 0;
    // Back to the idle look after a full stop.
    virtual void updateUIAfterPlaybackFinish() = 0;
    // Points the user at the first screen's row and its mirroring tip.
    virtual void showScreenMirroringTip() = 0;

    // Preparing panel with a phase title and cancel/skip buttons (maximum progress unused).
    virtual void setPhaseTitle(const QString& title, double maxProgressValue, ButtonAction cancel,
                               ButtonAction skip) = 0;
    // The current action title in the preparing panel, with cancel/skip buttons.
    virtual void setActionTitle(const QString& title, double maxProgressValue, ButtonAction cancel,
                                ButtonAction skip) = 0;
    // Progress from 0 to 1 after the current action title.
    virtual void updateProgress(double progress) = 0;
    virtual void willStartCaching() = 0;
    virtual void updateCachingProgress(double progress) = 0;
    virtual void didFinishCaching() = 0;
    // A message in the now-playing panel's title, put back to the item's title 1.5 s later when
    // asked.
    virtual void updateStatusMessage(const QString& message, bool shouldHideAfterDelay) = 0;
    // Now-playing panel for the playing item, starting at the given second.
    virtual void setupUIForStreamingMediaWithStartTime(double seconds) = 0;
    // Mirroring panel for the captured screen.
    virtual void setupUIForMirroring() = 0;
};

} // namespace mv
