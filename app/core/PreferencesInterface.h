#pragma once

namespace mv {

// The preferences window as the controller sees it. The window is made once and kept for the run;
// its panes are built the first time it is shown.
class PreferencesInterface
{
public:
    virtual ~PreferencesInterface() = default;

    // Whether the panes have been built (the window was shown at least once).
    virtual bool isWindowLoaded() const = 0;
    // Refreshes the Mirroring pane's audio status (loopback device, microphone).
    virtual void updateAudioStatus() = 0;
    // Builds the panes when needed, then brings the window to the front and activates it.
    virtual void showWindow() = 0;
};

} // namespace mv
