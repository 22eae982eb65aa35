#pragma once

#include <QString>

class QSlider;
class QWidget;
class MVImageButton;

namespace mv {

class PanelHost;

// What the now-playing and the mirroring panel do alike with their volume slider (0 to 100, the
// scale of the "Volume" setting) and mute button.
class VolumeControls
{
public:
    VolumeControls() = delete;

    // The volume slider of a panel: 0 to 100, named "volumeSlider"; a click on its groove takes
    // the knob to the point clicked.
    static QSlider* makeVolumeSlider(QWidget* parent);

    // The mute button's image for a volume: "volumeOff" at 0; otherwise of the two level images
    // ("volumeLow", "volumeHigh") the first i with i x step <= volume <= (i + 1) x step, where
    // step = (maximum - minimum) / 2 (so exactly the middle is still "volumeLow"); a volume
    // outside the range takes the nearest end image.
    static QString imageName(double volume, int minimum, int maximum);

    // The user moved the slider to `volume`: sent to the receiver through the controller, stored
    // as the setting and as the volume to restore after a mute; above 0 it ends the mute state.
    static void userDidSetVolume(PanelHost& host, float volume);

    // The mute button: unmutes to the volume before the mute, or mutes (setting 0, remembering
    // the volume); announces the change (object `panel`, so both panels follow) and sends the
    // new state through the controller.
    static void toggleMute(PanelHost& host, const void* panel);

    // The slider takes the volume setting without sending anything.
    static void showVolumeSetting(QSlider* slider);

    // "toolTip.volume" with the volume as a whole number.
    static QString volumeToolTip(double volume);
};

} // namespace mv
