/*
 * Helpers for the volume controls: making a 0–100 slider, choosing the icon and tooltip text for a
 * volume, and keeping the host and stored defaults in step when the user sets a volume or toggles
 * mute. showVolumeSetting copies the stored volume back onto a slider without emitting its
 * signals.
 */
#include "ui/VolumeControls.h"

#include "base/Localizer.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "platform/NotificationCenter.h"
#include "ui/MVJumpSlider.h"
#include "ui/PanelHost.h"

#include <QSignalBlocker>
#include <QSlider>

#include <cmath>

namespace mv {

QSlider* VolumeControls::makeVolumeSlider(QWidget* parent)
{
    // A click on the groove sets the volume clicked, as on the time slider (not a page step).
    auto* slider = new MVJumpSlider(parent);
    slider->setObjectName(QStringLiteral("volumeSlider"));
    slider->setRange(0, 100);
    slider->setFixedWidth(80);
    slider->setAccessibleName(QStringLiteral("Volume"));
    return slider;
}

QString VolumeControls::imageName(double volume, int minimum, int maximum)
{
    static const QString images[] = {QStringLiteral("volumeLow"), QStringLiteral("volumeHigh")};
    constexpr int count = 2;
    if (volume == 0)
        return QStringLiteral("volumeOff");
    // Example with range 0–100: step is 50, so 30 gives volumeLow and 75 gives volumeHigh, while 0
    // gave volumeOff above.
    const double step = double(maximum - minimum) / count;
    for (int i = 0; i < count; ++i)
        if (i * step <= volume && volume <= (i + 1) * step)
            return images[i];
    // Values outside every band fall back to the low or high image; for example 120 gives
    // volumeHigh.
    return volume < minimum + step ? images[0] : images[count - 1];
}

void VolumeControls::userDidSetVolume(PanelHost& host, float volume)
{
    host.setVolume(volume);
    MVUserDefaults::setVolume(volume);
    if (volume > 0)
        host.setVolumeMuted(false);
    // Each volume the user sets becomes the level to return to after a later unmute.
    host.setVolumeBeforeMute(volume);
}

void VolumeControls::toggleMute(PanelHost& host, const void* panel)
{
    const bool mute = !host.isVolumeMuted();
    if (mute) {
        // Muting saves the stored volume and stores 0. Unmuting stores the saved level again.
        host.setVolumeBeforeMute(MVUserDefaults::volume());
        MVUserDefaults::setVolume(0);
    } else {
        MVUserDefaults::setVolume(host.volumeBeforeMute());
    }
    host.setVolumeMuted(mute);
    NotificationCenter::defaultCenter().post(MVNotificationPlayerVolumeDidChange, panel);
    host.setMute(mute);
}

void VolumeControls::showVolumeSetting(QSlider* slider)
{
    // The blocker keeps the slider from emitting valueChanged for this update.
    const QSignalBlocker blocker(slider);
    slider->setValue(int(std::lround(MVUserDefaults::volume())));
}

QString VolumeControls::volumeToolTip(double volume)
{
    // qint64 drops the fraction, so 42.9 is shown as 42.
    return Localizer::format(QStringLiteral("toolTip.volume"), {qint64(volume)});
}

} // namespace mv
