#pragma once

#include "platform/ObserverToken.h"

#include <QWidget>

#include <vector>

class MVImageButton;
class QLabel;
class QMenu;
class QSlider;
class QToolButton;

namespace mv {
class PanelHost;
}

// The now-playing panel: the item's title, elapsed and total (or remaining) time, a time slider
// that seeks, play/pause, previous and next, a volume slider with a mute button, and a "more"
// menu with the track menus, the media information and "Show in Finder". Every command goes
// through the controller (PanelHost); the panel keeps no playback state beyond its controls.
//
// Values set by code never come back as commands: the sliders send only what the user does
// (drags, clicks, keys). Position updates leave the time slider alone while the user holds it,
// and a seek is sent once, when the user lets go (or per key press).
// Keys: space toggles play and pause; left and right on the time slider seek by kSeekStepSeconds.
class MVStreamingMediaViewController : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kSeekStepSeconds = 10;
    static constexpr int kPanelHeight = 96;

    explicit MVStreamingMediaViewController(mv::PanelHost* host, QWidget* parent = nullptr);
    ~MVStreamingMediaViewController() override;

    QLabel* lblTitle() const { return m_title; }
    QSlider* timeSlider() const { return m_timeSlider; }
    QSlider* volumeSlider() const { return m_volumeSlider; }
    MVImageButton* btnPlayPause() const { return m_playPause; }
    MVImageButton* btnToggleMute() const { return m_mute; }

    // Set by the main view for each new item.
    void setTitle(const QString& title);
    // The slider's range and position, without sending a seek.
    void setTimeSlider(int maximum, int value);

    void updateTimeDisplayStringWithCurrentTime(double current, double total);
    void updateToolTips();
    void setVolumeControlsEnabled(bool enabled);
    void updatePlayPauseButtonState();
    void gotMediaLength(double length);
    // true: the play symbol; false: the pause symbol.
    void setPlayButton(bool play);

    // Actions (the controls' and the menu's).
    void togglePlayPause();
    void playPrevious();
    void playNext();
    void seekToTime();
    void toggleMute();
    void toggleTotalRemainingTime();
    void showInFinderContextMenuItemAction();
    // The "more" menu, built anew (null while nothing plays); showMoreOptions() pops it up.
    QMenu* buildMoreMenu();
    void showMoreOptions();

    void updateTimeline(const QVariantMap& userInfo);
    void updateDuration(const QVariantMap& userInfo);
    void volumeDidChange();

protected:
    void changeEvent(QEvent* event) override;

private:
    void userDidSetVolume(int value);
    void updateVolumeButtonImage();
    void updateVolumeSliderToolTip();
    void updateVolumeButtonToolTip();
    void applyColours();

    mv::PanelHost* m_host = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_elapsed = nullptr;
    QLabel* m_totalOrRemaining = nullptr;
    QToolButton* m_toggleTime = nullptr;
    QSlider* m_timeSlider = nullptr;
    QSlider* m_volumeSlider = nullptr;
    MVImageButton* m_playPause = nullptr;
    MVImageButton* m_previous = nullptr;
    MVImageButton* m_next = nullptr;
    MVImageButton* m_mute = nullptr;
    MVImageButton* m_more = nullptr;
    std::vector<mv::ObserverToken> m_observers;
};
