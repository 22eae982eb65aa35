#pragma once

#include "core/MVDeviceSender.h"
#include "core/MVTrackMenus.h"
#include "media/HLSCapturedStreamSegmenter.h"
#include "media/ZRHLSSegmenter.h"
#include "renderers/OCDefaultMediaReceiverControllerDelegate.h"
#include "renderers/OCDevice.h"
#include "renderers/OCDeviceManagerDelegate.h"
#include "renderers/OCMediaInformation.h"

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

#include <memory>
#include <optional>

class OCDefaultMediaReceiverController;
class OCDeviceManager;
class ZRSubtitleStream;

namespace mv {
class Operation;
class OperationQueue;
} // namespace mv

// The sender for one Chromecast. It has the file probed and either serves it unchanged through
// the file server (native playback) or segments it into HLS on its own server, then connects to
// the device, launches the default media receiver and has it load the URL with the media's
// metadata, picture and text tracks. The receiver's status callbacks drive position, volume and
// the end of playback. Mirroring hands the receiver the live HLS stream of the screen once four
// segments exist.
//
// A receiver reports its media when the player state changes and when asked, not as the media
// plays on: while a file plays the sender asks for the status every kStatusPollIntervalMs (one
// request at a time), and in between works the position out from the last status (its position,
// the time since, and the playback rate while PLAYING; nothing moves while paused or buffering,
// nor past kRunOnLimit without an answer: a receiver that stalls is not taken to play on). An idle
// receiver's position is no place reached (its end status says 0): where playback got to is worked
// out the same way, and decides whether the item finished (FINISHED within the end of the length
// the receiver itself reports for our item, which becomes the item's length).
//
// A stop goes to the receiver only while it holds our play: the media session that the answer to
// our LOAD names (a stop while the LOAD is on its way waits for that answer, within the load
// time-out and the bound of a quit's wait), and the application when we launched it (one that ran
// before our launch, with another sender's media, is left running). Once another sender's media
// replaced ours there, or another LOAD interrupted ours, our play has ended: our side ends and
// nothing is sent to stop theirs.
//
// The session (ChromecastSender.cpp): connect, launch and load each have a time-out and end with an
// alert and a stop; so does a device that drops the connection or falls silent (the resume point
// is kept, as at every stop of a file). A device that fell silent may play on from its buffer when
// it comes back: it is asked what it plays once reachable again, and told to stop when that is the
// link of the session that ended (CastFoundAgainCheck); a new session that has connected to it and
// launched the receiver ends that check. Stopping sends STOP to the media and the application and
// closes the connection once those have left, without running a nested event loop. Media
// preparation, tracks and restarts: ChromecastSenderMedia.cpp.
//
// Main thread only: the Cast layer, the segmenters and the media jobs all report there. Always
// owned through std::shared_ptr; jobs and deferred calls hold the sender weakly.
class ChromecastSender : public MVDeviceSender,
                         public OCDeviceManagerDelegate,
                         public OCDefaultMediaReceiverControllerDelegate,
                         public ZRHLSSegmenterDelegate,
                         public HLSCapturedStreamSegmenterDelegate,
                         public MVSubtitleStyleUpdating
{
public:
    static constexpr const char* kClientPackageName = "us.tessaly.mirvane";
    static constexpr int kLiveSegmentsBeforeCasting = 4;
    static constexpr int kRestartDelayMs = 1000;
    // The interface hears of the position at most this often, however often the receiver reports.
    static constexpr int kPositionUpdateIntervalMs = 250;
    // While a file plays, the receiver is asked for its media status this often.
    static constexpr int kStatusPollIntervalMs = 1000;

    explicit ChromecastSender(OCDevicePtr device);
    ~ChromecastSender() override;

    OCDevicePtr chromecastDevice() const { return m_device; }
    OCDeviceManager* chromecastDeviceManager() const { return m_deviceManager.get(); }
    OCDefaultMediaReceiverController* chromecastReceiverApp() const { return m_receiverApp.get(); }
    const std::optional<OCMediaInformation>& mediaInformation() const { return m_mediaInformation; }
    double mediaDuration() const { return m_mediaDuration; }

    // Time-outs and heartbeat of the sessions made from now on (tests shorten them); 0 keeps the
    // protocol's default.
    struct SessionTimings
    {
        int connectMs = 0;
        int launchMs = 0;
        int loadMs = 0;
        int heartbeatMs = 0;
        // Of the check of a device lost during a session (CastFoundAgainCheck).
        int foundAgainRetryMs = 0;
        int foundAgainWatchMs = 0;
    };
    void setSessionTimings(const SessionTimings& timings);

    // ---- Device operations

    void play(const QUrl& url, float startPosition) override;
    using MVDeviceSender::play;
    void togglePlayPause() override;
    void setVolume(float volume) override;
    void setMute(bool mute) override;
    void stopPlayback() override;
    // `answered` hears when the stop and the goodbyes have left and the connection has closed.
    void stopPlaybackAndNotify(std::function<void()> answered) override;
    void seek(float seconds) override;
    void startMirroring() override;
    void stopMirroring() override;

    // ---- Device description

    QString deviceFriendlyName() const override;
    QString deviceModel() const override;
    MVDeviceType deviceType() const override { return MVDeviceTypeChromecast; }
    int maxSupportedQuality() const override;
    int supportedAudioCodecType() const override { return 2; } // AAC
    QString deviceIPAddress() const override;

    // ---- Session

    // Stops the media, the HLS stream and (with the flag) the receiver application and the
    // connection; then stops mirroring, or keeps the resume point and removes the working folders.
    // `closed` (when given) hears when the connection has closed after the stop left, at once when
    // nothing is sent.
    void stopAndDisconnect(bool disconnect, std::function<void()> closed = {});
    // Asks the receiver to load mediaInformation (nothing without one).
    void loadMedia();
    void runAlertLaunchErrorWithReason(const OCError& error);
    void resumePlaybackAfterPrecaching();

    // OCDeviceManagerDelegate
    void deviceManagerDidConnect(OCDeviceManager* manager) override;
    void deviceManagerDidFailToConnectWithError(OCDeviceManager* manager, const OCError& error) override;
    void deviceManagerDidDisconnectWithError(OCDeviceManager* manager, const OCError& error) override;
    void deviceManagerDidConnectToCastApplication(OCDeviceManager* manager, const QString& applicationID,
                                                  const QString& sessionID,
                                                  bool launchedApplication) override;
    void deviceManagerDidFailToConnectToApplicationWithError(OCDeviceManager* manager,
                                                             const OCError& error) override;
    void deviceManagerDidDisconnectFromApplicationWithError(OCDeviceManager* manager,
                                                            const OCError& error) override;
    void deviceManagerDidFailToStopApplicationWithError(OCDeviceManager* manager,
                                                        const OCError& error) override;
    void deviceManagerDidReceiveStatusForApplication(OCDeviceManager* manager,
                                                     const QString& applicationID) override;
    void deviceManagerVolumeDidChangeToLevel(OCDeviceManager* manager, double level, bool isMuted) override;

    // OCDefaultMediaReceiverControllerDelegate
    void applicationDidLaunchSuccessfully() override;
    void applicationFailedToLaunchWithError(const OCError& error) override;
    void mediaDidLoadSuccessfully() override;
    void mediaDidFailToLoad(const OCError& error) override;
    void mediaReceiverControllerStatusDidUpdate(OCDefaultMediaReceiverController* controller,
                                                const OCReceiverStatus& status) override;
    void mediaReceiverControllerMediaStatusDidUpdate(OCDefaultMediaReceiverController* controller,
                                                     const OCMediaStatus& status) override;
    void mediaReceiverControllerMediaWasReplaced(OCDefaultMediaReceiverController* controller) override;

    // ZRHLSSegmenterDelegate
    void segmenterDidExtractSegment(int segment) override;
    bool shouldSuspendSegmenting() override;
    void handleNotEnoughSegmentsReadyForDeployment() override;

    // HLSCapturedStreamSegmenterDelegate
    void capturedStreamSegmenterDidExtractSegment(int segment) override;
    void doStartMirroring();
    // The media information of the mirrored screen for the live stream at that address and port.
    // `pathPrefix`: the live server's (HLSCapturedStreamServer::pathPrefix).
    static OCMediaInformation mirroringMediaInformation(const QString& address, quint16 port,
                                                        const QString& pathPrefix);

    // ---- Media preparation (ChromecastSenderMedia.cpp)

    void screenshotTaken(const QVariantMap& result);
    void skipCreatingVideoArt();
    void cancelCreatingVideoArt();
    bool canPlayAudioNatively() const;
    bool canPlayVideoNatively() const;
    void startStreaming() override;
    void startNativePlayback();
    void startNativeAudioPlayback(const QString& artworkPath);
    void restartNativePlayback() override;
    void startHLS();
    void restartHLS() override;
    void cancelPreparingToPlayIfNeeded() override;
    void selectSubtitleID(int subtitleID) override;
    void switchToSubtitle(int subtitleID);
    // The subtitle settings applied to the media information's text track style.
    void setSubtitleStyle();
    // The style sent to the receiver that is playing.
    void updateSubtitleStyle() override;
    // The text tracks of the media: its text subtitles in order, numbered from 1, each at the
    // URL that urlForStream gives (streams without one are left out, keeping the numbering).
    QList<OCMediaTrack> textTracks(const std::function<QString(const ZRSubtitleStream&)>& urlForStream) const;
    // The video art file ("screenshot/screenshot.jpg" under the HLS working folder).
    static QString videoArtPath();

protected:
    // The parsed media: native playback of an audio file, HLS of one, or the video art first.
    void mediaDidFinishParsing() override;
    ZRHLSReceiverTraits hlsReceiverTraits() const override;
    // WebVTT files of their own for the receiver, with the subtitle position setting.
    bool splitsSubtitlesIntoSegments() const override { return false; }
    void configureSubtitleExtraction(ZRAllSubtitlesAtOnceExtractionOperation& operation) override;
    void configureSubtitleConversion(ZRSubtitleConversionOperation& operation) override;
    void logMessage(const QString& text) const override;

private:
    std::weak_ptr<ChromecastSender> weakSelf();
    void makeDeviceManager();
    void retireSession();
    // The session ended because the device fell silent: it is asked what it plays once it can be
    // reached again.
    void watchForTheEndedLink();
    void setCaching(bool caching);
    QString localAddress() const;
    void postPosition();
    // The position and the item's duration to the interface now, or at the end of the interval.
    void schedulePositionUpdate();
    // expected: where playback was by the statuses before.
    void logMediaStatus(const OCMediaStatus& status, double expected);
    static constexpr double kLoggedPositionJump = 2.0;
    // Where playback is now by the last status: its position, moved on by the time since (at most
    // kRunOnLimit) and the playback rate while PLAYING (at most to the media's end).
    double workedOutPosition() const;
    // The length a status of our media carries becomes the item's, while no position the receiver
    // reported lies past it (kLengthSlack); once one has, the receiver's length no longer counts for
    // this stream: the probe's stands, grown to where the receiver played.
    void takeReceiverLength(const OCMediaStatus& status);
    static constexpr double kLengthSlack = 1.0;
    // The receiver's end at the probe's length of an item whose receiver length is far longer (and
    // never played past the probe's): judged with the probe's length, which the item keeps when
    // playback reached its end (judgeEnd).
    bool playedOutToTheProbedLength(const std::function<bool()>& judgeEnd);
    // The last status said PLAYING our media, and no pause or seek was asked since.
    bool playedOnUnpausedSinceStatus() const;
    // Where playback is by the last status and the whole time since, while it played on unpaused
    // (workedOutPosition otherwise).
    double positionRunOnSinceStatus() const;
    // The playing item's length follows the media's duration until the receiver reports its own.
    void updateShownLength();
    // Playback stands at that position from now on (the receiver went idle, or is no longer ours).
    void holdPositionAt(double seconds);
    void pollStatus();
    // Whether the receiver still holds our play (see the class comment).
    bool receiverHoldsOurPlay() const;
    QString titleOfMedia() const;
    OCMediaInformation nativeMediaInformation(bool isAudio, const QString& artworkPath);

    OCDevicePtr m_device;
    std::unique_ptr<OCDeviceManager> m_deviceManager;
    std::unique_ptr<OCDefaultMediaReceiverController> m_receiverApp;
    std::optional<OCMediaInformation> m_mediaInformation;
    std::shared_ptr<mv::OperationQueue> m_videoArtCreationQueue;
    double m_mediaDuration = 0;
    SessionTimings m_timings;
    char m_delayedCallOwner = 0; // owner of the delayed restarts
    QTimer m_positionUpdateTimer;
    QElapsedTimer m_lastPositionUpdate;
    bool m_positionReportedTowardsTarget = false; // the last update reported a seek's target
    QString m_lastLoggedStatus;
    QTimer m_statusPollTimer;
    // The last status of our media: its position, rate, player state and when it came.
    double m_statusPosition = 0;
    double m_statusRate = 1;
    int m_statusPlayerState = 0;
    QElapsedTimer m_statusClock;
    bool m_pauseAskedSinceStatus = false;      // a pause or seek went to the receiver after the last status
    bool m_receiverReportedLength = false;     // a status of our media carried the receiver's length
    double m_furthestStatusPosition = 0;       // the furthest position a status of our media reported
    bool m_receiverLengthContradicted = false; // a position past the receiver's length was reported
    double m_lengthWhereItPlayed = 0;          // the length then: the probe's, grown to the positions
    bool m_playEndedOnReceiver = false;        // another LOAD interrupted ours, or another media replaced it
    QElapsedTimer m_mirroringClock;            // from the cast of the screen to its stop
};
