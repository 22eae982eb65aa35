#pragma once

#include "base/PlaylistItem.h"
#include "core/SenderFactory.h"
#include "core/SenderHost.h"
#include "core/StreamingInterface.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class AppDelegate;
class MVDeviceSender;
class QScreen;

namespace mv {

class AnalyticsInterface;
class MirroringSupport;

// The controller's streaming control: which receiver a request goes to, the one sender made for
// it, how a playlist item or a screen is started on it, the forwarders that drive it, the one
// way every stream stops, and the resume points ("StoppedItems") with the start position of a
// new stream.
//
// It works on the controller's state (playing item, current sender, streamingActive, the
// selected receiver), which AppDelegate keeps, and is the host of every sender it makes. The
// program makes one and gives it to the controller as Services::streaming; AppDelegate's
// streaming methods come here. Everything runs on the main thread.
//
// Modal steps (the resume question, the locate dialog, the driver check) run the event loop:
// afterwards the operation goes on only when the stream it was starting is still the current
// one. A sender is never destroyed inside one of its own calls: a released sender is dropped
// from the event loop.
class StreamingControl : public StreamingInterface, public SenderHost
{
public:
    static constexpr int kMaxStoppedItems = 30;
    static constexpr int kResumeCountdownSeconds = 10;

    explicit StreamingControl(AppDelegate& controller);
    ~StreamingControl() override;
    StreamingControl(const StreamingControl&) = delete;
    StreamingControl& operator=(const StreamingControl&) = delete;

    void setMirroringSupport(MirroringSupport* support) { m_mirroring = support; }
    void setAnalytics(AnalyticsInterface* analytics) { m_analytics = analytics; }
    // The countdown step of the resume question (1000 ms; tests shorten it).
    void setResumeCountdownIntervalMs(int milliseconds) { m_countdownIntervalMs = milliseconds; }

    // ---- Starting

    // Chooses the receiver (the selected one, else the first found in the order AirPlay and
    // Chromecast on this computer's network, DLNA, Roku that a sender can serve, which then
    // becomes the selection) and makes its sender. Answers whether a sender was made; shows no
    // alert.
    bool prepareToStream();
    void playByForceOrShowLocateDialogIfNotFoundItem(const PlaylistItemPtr& item) override;
    void playByForceItem(const PlaylistItemPtr& item) override;
    void playByForceItemAtTime(const PlaylistItemPtr& item, std::optional<float> startTime) override;
    void playItem(const PlaylistItemPtr& item) override;
    // The one start of a file; startTime none: from the resume point, after asking.
    void playItem(const PlaylistItemPtr& item, std::optional<float> startTime);
    void startMirroringScreen(QScreen* screen) override;

    // ---- Forwarders to the current sender

    void togglePlayPause() override;
    void setVolume(float volume) override;
    void setMute(bool mute) override;
    void seek(float seconds) override;
    bool isMirroring() const override;
    float currentPosition() const override;

    // ---- Stopping: each does more than the one before

    // Stops and releases the current sender.
    void stopStreaming();
    // Also saves the playing item's resume point, resets it and the main view.
    void doStopPlayback() override;
    // Also keeps the senders' end-of-item notifications from advancing the playlist meanwhile.
    void stopPlayback() override;
    // stopPlayback, then waits for the receiver's answer to the stop (see StreamingInterface):
    // the sender is kept until the wait is over, and a late answer finds nothing to wake.
    void stopPlaybackBeforeQuit(int timeoutMs) override;
    void stopWaitingBeforeQuit() override;

    // ---- Resume points

    // Stores the item's resume point when it lies at least 5 s before the end (and is not 0),
    // else drops it; but an item of unknown length that stops at its stored point keeps it.
    void saveLastPlayedPositionOfItem(const PlaylistItemPtr& item);
    // The item's entry in the stored list in whole seconds; 0 without one.
    static int storedPointOfItem(const PlaylistItemPtr& item);
    void removeFromStoppedItemsItem(const PlaylistItemPtr& item) override;
    // The position to start the item at on a receiver of the type (may ask the user).
    float startPositionForItem(const PlaylistItemPtr& item, std::optional<float> startTime,
                               MVDeviceType type);
    // Asks whether to go on from the given second; answers true to resume. Without an answer the
    // question ends by itself after kResumeCountdownSeconds steps with "restart".
    bool runAlertResumePlayingFromTime(int seconds);
    // One countdown step: the restart button's new title, or empty when the count reached 0.
    QString timerRestartPlaybackFireMethod();
    // "mm:ss", or "h:mm:ss" from one hour on.
    static QString resumeTimeText(int seconds);

    void airPlayDeviceDidRequestSubtitles(const QVariantMap& userInfo) override;

    // ---- SenderHost

    MainViewInterface* mainView() const override;
    PlaylistItemPtr playingItem() const override;
    bool isCurrentSender(const MVDeviceSender* sender) const override;
    void runAlertWithTitle(const QString& title, const QString& infoText,
                           AlertStyle style = AlertStyle::Warning) override;
    AnalyticsInterface* analytics() const override { return m_analytics; }
    AlertResponse runModalAlert(const AlertRequest& request) override;
    void runAlertCouldNotAddSubtitles(const QString& path) override;
    void handleTargetDeviceDisappeared() override;
    void restartDlnaDevicesDiscovery() override;
    void playNextItemFromPlaylist() override;
    void fillSubtitleTracksMenu() override;
    void fillAudioTracksMenu() override;
    QString serveFileAtPath(const QString& path, const QString& mimeType,
                            const QString& forcedSubtitleURL) override;
    quint16 fileServerPort() override;
    void setCaptureStreamContentType(const QString& type) override;
    QString serveCaptureStream() override;
    void stopServingCaptureStream() override;
    void senderSessionDidEnd(const MVDeviceSender* sender) override;
    void setVolumeMuted(bool muted) override;
    void setVolumeBeforeMute(float volume) override;

private:
    // With nothing selected: the first receiver found, in the order AirPlay and Chromecast on
    // this computer's network, DLNA, Roku, that a sender can be made for; it becomes the
    // selection and its sender is answered. Null (and no selection) when none can be served.
    std::shared_ptr<MVDeviceSender> chooseFallbackDevice();
    // Runs a stop with the end-of-item notifications unobserved (once, however deeply nested).
    void withEndOfItemPaused(const std::function<void()>& stop);
    void releaseSender();
    // stopStreaming and doStopPlayback; `answered` (when given) hears when the receiver answered
    // the stop, at once when nothing streams.
    void stopStreaming(std::function<void()> answered);
    void doStopPlayback(std::function<void()> answered);
    // Detaches the sender and lets it go from the event loop.
    void dropSender(std::shared_ptr<MVDeviceSender> sender);
    // Before a new stream: stops the running one, keeps its item's resume point, resets the
    // item's state and empties the track menus (the item stays the playing one).
    void leaveRunningStream();
    void resetPlayingItem(const PlaylistItemPtr& item);
    void postPlayingItemStateChanged(const PlaylistItemPtr& item, const void* object);
    void emptyTrackMenus();
    void runAlertNoDevicesFound();
    QString restartButtonTitle(int seconds) const;
    // Starts the current sender's session on the file server, ending an earlier sender's: the
    // file server's receiver is the current sender's device.
    void noteFileServerReceiver();

    AppDelegate& m_controller;
    MirroringSupport* m_mirroring = nullptr;
    AnalyticsInterface* m_analytics = nullptr;
    int m_countdownIntervalMs = 1000;
    bool m_stopping = false;
    char m_advanceOwner = 0; // owner of the delayed advance past a missing file
    // While stopPlaybackBeforeQuit waits.
    struct QuitWait;
    std::shared_ptr<QuitWait> m_quitWait;
    bool m_quitInHaste = false; // asked again to quit before the wait began
    // The sender whose session the file server serves, and the names served for it.
    const MVDeviceSender* m_servingSender = nullptr;
    QStringList m_servedNames;
};

} // namespace mv
