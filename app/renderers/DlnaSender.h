#pragma once

#include "core/AlertPresenter.h"
#include "core/MVDeviceSender.h"
#include "media/ZRHLSSegmenter.h"
#include "renderers/UPPError.h"
#include "renderers/UPPEventSubscription.h"

#include <QElapsedTimer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <functional>
#include <memory>

class UPPAVTransportService;
class UPPEventSubscriptionManager;
class UPPMediaRendererDevice;

namespace mv {
class Operation;
}

// The sender for one UPnP MediaRenderer (a DLNA television, receiver or player). It hands the
// renderer a URL on one of the local HTTP servers with a DIDL-Lite description (Stop when the
// setting asks, SetAVTransportURI, Play), then controls it through SOAP actions (play, pause,
// seek, volume, mute) and follows it through GENA events and a position poll once a second.
//
// What the renderer shows decides the course of a hand-over:
// - The start check (PlaybackStartTimeout seconds after Play) is cancelled by progress (a polled
//   position above 0) and by PLAYING, unless every position report since PLAYING said
//   "0:00:00" of "0:00:00": such a renderer took the media up and plays nothing of it (a file it
//   cannot read), and the check ends the stream with the refusal alert. While mirroring (a live
//   stream, with no duration) PLAYING alone ends it.
// - STOPPED before PLAYING, or within a few seconds of PLAYING without progress, is a refusal
//   (alert). After that it ends the item when the position (polled, or the time spent playing
//   for a renderer that reports none) is within 2 s of the duration or was reset to 0; else it is
//   a stop on the device. While mirroring it is an ordinary stop.
// - Positions: a renderer that reports none (RelTime missing, "NOT_IMPLEMENTED" or 0) is shown,
//   and saved as the resume point, at the time spent playing since PLAYING (pauses excluded).
//   A poll that failed or timed out is no position: the end rule counts the playing time since
//   the last answer.
// - Where the subscription failed, or no event told the state while the renderer shows progress,
//   the poll asks GetTransportInfo after each answered GetPositionInfo: STOPPED or
//   NO_MEDIA_PRESENT read after PLAYING ends the stream as the event would. Events, once they tell
//   the state, are its only source.
// - A renderer that does not answer the poll (refused, timed out) for kLostRendererAfterMs is
//   lost: the stream ends as for a lost network (alert, stop, resume point kept).
// - The resume seek is sent once the renderer plays and shows a position above 0: one that says
//   PLAYING while it still opens the media acknowledges a seek and drops it (its length is no
//   sign of the media: some report the previous track's until then). A renderer that reports no
//   position gets it once PLAYING is seen, one still at 0 kResumeReadyWaitMs after. It is
//   checked against the positions that follow: a renderer that acknowledged it but plays on from
//   elsewhere (more than kResumeKeyFrameTolerance short of it, or where playing on from the start
//   since PLAYING would be) is asked again, at most kMaxResumeAttempts times. Only positions of
//   polls sent after the seek was answered count, and one that playing on from the start explains
//   is judged only after kResumeLandingWaitMs (a renderer may land the seek that late). Polls that
//   show no position yet (0:00:00 of a renderer still starting) leave the check open, for at most
//   kMaxResumeChecksWithoutPosition of them.
//
// The roles live in five files: DlnaSender.cpp (construction, hand-over, transport commands,
// seeking, the playing clock), DlnaSenderEvents.cpp (events, polling, the start check, the ends
// of a stream), DlnaSenderMedia.cpp (descriptions, the media road, HLS, native playback),
// DlnaSenderMirroring.cpp and DlnaSenderSubtitles.cpp; the log helpers are in DlnaSenderLog.h.
//
// Main thread only. Always owned through std::shared_ptr; the replies of the renderer hold the
// sender weakly, so a reply that arrives after the sender was released does nothing.
class DlnaSender : public MVDeviceSender, public UPPEventSubscriptionDelegate, public ZRHLSSegmenterDelegate
{
public:
    static constexpr const char* kInstanceID = "0";
    static constexpr const char* kChannel = "Master";
    static constexpr int kPollIntervalMs = 1000;
    static constexpr int kLostRendererAfterMs = 10000;
    static constexpr int kRefusalWindowMs = 5000;
    static constexpr int kMaxResumeAttempts = 4;
    static constexpr int kResumeCheckDelayMs = 1500;
    // Polls after the resume check's delay that may show no position before the check gives up.
    static constexpr int kMaxResumeChecksWithoutPosition = 10;
    static constexpr double kEndTolerance = 2.0;
    // A renderer seeks to the key frame at or before the target: the resume seek lands up to a
    // key-frame interval short of the point. Encoders put one every 2 to 10 s (x264's default is
    // 250 frames, 10 s at 25 frames a second), so a landing this much short is the resume made;
    // one further short is a seek the renderer did not make.
    static constexpr double kResumeKeyFrameTolerance = 10.0;
    // A position counts as the landing of the resume seek only when it lies this much past the
    // time played since PLAYING: less, and playing on from the start explains it (a renderer that
    // dropped a seek sent at once after PLAYING), however small the point.
    static constexpr double kResumeLandingMargin = 2.0;
    // A renderer may land an acknowledged seek a few seconds later (one that opens the media
    // again), reporting positions from the start meanwhile: such positions are judged only once
    // this long has passed since the seek was answered.
    static constexpr int kResumeLandingWaitMs = 5000;
    // A renderer that plays but still reports its position as 0 gets the resume seek this long
    // after PLAYING.
    static constexpr int kResumeReadyWaitMs = 5000;
    // How long the hand-over waits for the album artwork before it goes on without it.
    static constexpr int kArtworkWaitMs = 20000;

    explicit DlnaSender(std::shared_ptr<UPPMediaRendererDevice> renderer);
    ~DlnaSender() override;

    std::shared_ptr<UPPMediaRendererDevice> mediaRenderer() const { return m_renderer; }
    // The GENA client; the shared manager unless a test gives another.
    void setEventSubscriptionManager(UPPEventSubscriptionManager* manager)
    {
        m_subscriptionManager = manager;
    }
    // Tests may poll faster, lose a renderer sooner and check a resume sooner.
    void setPollInterval(int milliseconds);
    void setLostRendererTimeout(int milliseconds) { m_lostRendererAfterMs = milliseconds; }
    void setResumeCheckDelay(int milliseconds) { m_resumeCheckDelayMs = milliseconds; }
    void setResumeLandingWait(int milliseconds) { m_resumeLandingWaitMs = milliseconds; }
    void setResumeReadyWait(int milliseconds) { m_resumeReadyWaitMs = milliseconds; }

    // ---- Device operations

    void play(const QUrl& url, float startPosition) override;
    using MVDeviceSender::play;
    void togglePlayPause() override;
    void setVolume(float volume) override;
    // Asks the renderer for its volume (GetVolume); its answer, as its volume events later,
    // becomes the Volume setting that the panels show.
    void readVolume();
    void setMute(bool mute) override;
    void stopPlayback() override;
    void stopPlaybackAndNotify(std::function<void()> answered) override;
    void seek(float seconds) override;
    void startMirroring() override;
    void stopMirroring() override;

    // ---- Device description

    bool isMirroringWithoutAudio() const override;
    QString deviceFriendlyName() const override;
    QString deviceModel() const override;
    MVDeviceType deviceType() const override { return MVDeviceTypeDlna; }
    bool isDLNA() const override { return true; }
    QString deviceIPAddress() const override;

    // ---- Hand-over and control

    // The DIDL-Lite description handed over with the next SetAVTransportURI, in its argument
    // form (escaped once for SOAP).
    QString metadata() const { return m_metadata; }
    void setMetadata(const QString& metadata) { m_metadata = metadata; }
    // The MIME type that the description announces for the main resource.
    QString transferMimeType() const { return m_transferMimeType; }
    void setTransferMimeType(const QString& mimeType) { m_transferMimeType = mimeType; }
    // Where to seek once the renderer plays; -1 for none.
    float resumePosition() const { return m_resumePosition; }
    void setResumePosition(float seconds) { m_resumePosition = seconds; }
    bool isWaitingForStopResponseBeforePlaying() const { return m_waitingForStopResponseBeforePlaying; }
    bool isPolling() const { return m_pollingTimer.isActive(); }
    bool isPlaybackStartCheckPending() const { return m_startCheckTimer.isActive(); }

    // Hands link() and metadata() to the renderer and starts playback: (Stop,) SetAVTransportURI,
    // Play, then the start check, the poll and the event subscription.
    void setAVTransportURI();
    void doSetAVTransportURI();
    // The bare actions with their result handling.
    void play();
    void pause();
    // Pause, then play once the renderer answered (after a seek).
    void pauseThenPlay();
    // Stop, where every Stop of the stream is decided: it goes only while the renderer holds our
    // link (our SetAVTransportURI was taken and the renderer has shown no other link since). While
    // our SetAVTransportURI is unanswered the Stop waits for its answer; with nothing of ours on
    // the renderer nothing is sent. `answered` hears when the renderer answered the Stop (or the
    // request failed), at once when nothing is sent.
    void stop(std::function<void()> answered = {});

    // A GENA event of the AVTransport service.
    void eventReceived(const QVariantMap& event) override;

    void startUpdatingTimeline();
    void getPositionAndTrackInfo();
    void stopRequestingPositionInfoAndUnsubscribeFromEvents();

    void playbackDidFinish();
    void mirroringDidFinish();
    void errorDidOccur();
    // Ends a stream this sender gave up on: the Stop (where the renderer holds our link), then the
    // alert, as the user's Stop would leave it.
    void stopOnTheRendererAndAlert(const QString& title, const QString& info);

    void schedulePlaybackStartCheck();
    void invalidatePlaybackStartCheckTimer();
    void playbackStartTimeoutOccurred();

    // ---- Descriptions (the argument form, escaped once for SOAP)

    QString metadataForMediaItem(const QString& title, const QString& uri, bool isAudio,
                                 const QString& artist, const QString& albumName, const QString& artURI,
                                 const QStringList& subtitleURIs) const;
    QString metadataForVideoItem(const QString& title, const QString& uri,
                                 const QStringList& subtitleURIs) const;
    QString metadataForAudioItem(const QString& uri, const QString& artURI) const;
    QString metadataForScreenCapture() const;

    // ---- Media road

    // The MIME types of a ConnectionManager "Sink" list: the third part of every entry with
    // exactly four ":"-separated parts, in order (spaces around entries ignored).
    static QStringList supportedMimeTypesFromSink(const QString& sink);
    // The MIME type to announce for native playback: with "*" supported the first candidate,
    // else the first candidate (in the candidates' order) that is supported; empty when none.
    static QString chooseTransferMimeType(const QStringList& candidates, const QStringList& supported);
    // The MIME type to announce (and serve) for an HLS stream: the first HLS type of the
    // renderer's list, as the renderer wrote it (for a video, a video or application type before
    // an audio one), else "application/x-mpegURL".
    static QString hlsMimeTypeForSink(const QStringList& supported, bool isVideo);
    // The MPEG-TS type to announce and serve for mirroring: the first MPEG-TS type of the
    // renderer's list, as written there, else "video/vnd.dlna.mpeg-tts".
    static QString mpegTsMimeTypeForSink(const QStringList& supported);
    // Whether the file may be sent unchanged (no external or non-default audio track chosen, no
    // ProRes or DNxHD video, a webm with video).
    bool canPlayNatively() const;
    // The local address that the renderer reaches us on (IPv4, on its subnet).
    QString localAddress() const;

    // The renderer's answer to GetProtocolInfo (an empty answer: none came).
    void protocolInfoReceived(const QVariantMap& response, const UPPError& error, bool isAudio);
    void startStreaming() override;
    void configureSegmenterWithLastPlayedSegmentNumber(quint64 segmentNumber) override;
    void startHLS();
    void restartHLS() override;
    // 1000 when the user agreed to the seek.
    int confirmToSeekWhenHLSToTime(float seconds);
    void resumePlaybackAfterPrecaching();

    // ---- Native playback (the file served unchanged by the file server)

    void startNativePlayback();
    void startNativeAudioPlayback(const QString& artworkPath);
    void restartNativePlayback() override;

    // ---- Subtitles

    void subtitleReconverted(const QVariantMap& result);
    void selectSubtitleID(int subtitleID) override;

    // ---- Segmenter (main thread)

    void segmenterDidExtractSegment(int segment) override;
    bool shouldSuspendSegmenting() override;
    void handleNotEnoughSegmentsReadyForDeployment() override;

protected:
    // The parsed media: the renderer's protocol list first when the file may go unchanged.
    void mediaDidFinishParsing() override;
    // A Samsung TV gets at most one subtitle entry.
    ZRHLSReceiverTraits hlsReceiverTraits() const override;
    // Native playback sends SRT (or ASS) files beside the file; HLS carries segmented WebVTT.
    bool splitsSubtitlesIntoSegments() const override { return !isNativePlaybackActive(); }
    void configureSubtitleExtraction(ZRAllSubtitlesAtOnceExtractionOperation& operation) override;
    void configureSubtitleConversion(ZRSubtitleConversionOperation& operation) override;
    void logMessage(const QString& text) const override;

private:
    void sendResumeSeekIfPending();
    void checkResumePosition(double position, bool reported);
    // The renderer plays and has shown that it holds the media: the resume seek can be made.
    bool readyForTheResumeSeek() const;
    void sendFirstResumeSeekIfReady();
    void noteProgress();
    void handlePositionInfo(const QVariantMap& response);
    // "Position Info:" with the reply, when it tells something new: another value than the last
    // reply's beside the running times, or a position that moved otherwise than by the time
    // played since (a seek, a jump).
    void logPositionInfoIfChanged(const QVariantMap& response);
    // "Protocol Info:" with the Sink list once per renderer and list; a shorter line after.
    void logProtocolInfo(const QVariantMap& response, const QStringList& supported) const;
    void handlePollFailure(const UPPError& error);
    // Whether the poll asks the transport state too: the subscription failed, or no event told it
    // while the renderer shows that it plays.
    bool pollsTransportState() const;
    // GetTransportInfo, as the second question of the poll of `handOver`.
    void getTransportState(quint64 handOver);
    void handleTransportInfo(const QVariantMap& response);
    void targetLost();
    void handOverFailed(const UPPError& error);
    void noteSupportedMimeTypes(const QStringList& supported);
    void continueHLSHandOver();
    void continueMirroringHandOver();
    // Extracts the media's album artwork into the HLS folder, then calls `next` once on the main
    // thread with its path; after kArtworkWaitMs without an answer, with an empty path, so that a
    // stuck or lost extraction never holds the hand-over back. Not called once the sender is gone.
    void extractArtworkThen(std::function<void(DlnaSender& self, const QString& path)> next);
    // The time spent playing since the last anchor, added to the anchor's position: the position
    // of a renderer that reports none, or since its last answer.
    // The clock counts only up to the renderer's last sign of playing (an event, an answered poll):
    // a renderer that stops answering has played nothing since.
    double estimatedPosition() const;
    void anchorClock(double position);
    void startClock();
    void stopClock();
    // The renderer just showed that it plays (or played until now).
    void confirmClock();
    void setCaching(bool caching);
    QString segmentPath(int segment) const;
    void handleStopped(const QVariantMap& variables);
    // The answer to our SetAVTransportURI of `handOver`: whether the renderer took our link. A
    // Stop decided while it was on its way goes now, or not at all.
    void handOverAnswered(quint64 handOver, bool taken);
    // Whether `uri` is one of the links this sender handed over, in any form a renderer writes it:
    // it carries the unique name of one (or, for a link without one, names the same host, port
    // and path, or a resource under it).
    bool isOurLink(const QString& uri) const;
    // Whether a report's track URI is of our stream (for its track's length).
    bool reportsOurTrack(const QString& trackURI) const;
    // A link the renderer reports (in `source`: the transport URI or the track URI): a network
    // link that is not ours, once that same report had shown ours, means another sender's link
    // replaced ours; other values are no evidence.
    // Ends our side (see rendererPlaysAnotherLink) and returns true then.
    bool noteReportedLink(const QString& source, const QString& uri);
    // Another sender's link plays on the renderer: our stream has ended there. Our side ends
    // without a word to the renderer, and the resume point stays where our positions left it.
    void rendererPlaysAnotherLink(const QString& uri);
    // The stream has ended on the renderer (lost, or replaced): our side ends, with the position
    // of a renderer that reports none at the time it played, and nothing is sent to it.
    void endedOnTheRenderer();
    // The renderer's own volume (0 to 100; more is held to 100), from GetVolume or an event.
    void rendererVolumeDidChange(const QString& volume);
    QString nativePlaybackTip() const;
    // The renderer's AVTransport for a command; none once the stream's stop is decided, so that
    // nothing from a pass still under way (a seek, a play, a hand-over) follows the Stop.
    std::shared_ptr<UPPAVTransportService> avTransport() const;
    // The renderer's AVTransport whatever was decided: for the Stop itself and the unsubscribe.
    std::shared_ptr<UPPAVTransportService> rendererTransport() const;
    // The reply handling of a control command (play, pause, volume, mute, seek): logs
    // "<command> succeeded." and runs onSuccess, or logs "<command> failed with error: <text>."
    // and shows the status text that failureStatusText makes of the error text. Holds the
    // sender weakly: a reply after the sender was released does nothing.
    std::function<void(bool, const UPPError&)>
    commandCompletion(const QString& command,
                      std::function<QString(const QString& errorText)> failureStatusText,
                      std::function<void(DlnaSender& self)> onSuccess = {});
    std::weak_ptr<DlnaSender> weakSelf();

    std::shared_ptr<UPPMediaRendererDevice> m_renderer;
    UPPEventSubscriptionManager* m_subscriptionManager = nullptr;

    QString m_metadata;
    QString m_transferMimeType;
    float m_resumePosition = -1;
    bool m_waitingForStopResponseBeforePlaying = false;

    QTimer m_pollingTimer;
    QTimer m_startCheckTimer;
    bool m_pollOutstanding = false;
    bool m_subscribed = false;
    bool m_subscribedToVolume = false;
    // Counts hand-overs: replies and polls of an earlier link are ignored.
    quint64 m_handOver = 0;
    // What of ours the renderer holds: nothing, the link of our SetAVTransportURI still on its way
    // (of hand-over m_ourLinkHandOver), or our link, taken and not replaced by another since.
    enum class OurLink
    {
        None,
        Asked,
        Taken
    };
    OurLink m_ourLink = OurLink::None;
    quint64 m_ourLinkHandOver = 0;
    // A Stop decided while our SetAVTransportURI was on its way, and who waits for its answer.
    bool m_stopHeld = false;
    std::function<void()> m_heldStopAnswered;
    // A Stop held for the answer to a hand-over, where this sender is gone before the answer comes:
    // the answer's own callback still sends it.
    struct StopAfterHandOver
    {
        bool held = false;
        std::function<void()> answered;
    };
    std::shared_ptr<StopAfterHandOver> m_stopAfterHandOver;
    // The answer to the hand-over came after this sender was gone: the held Stop goes where the
    // renderer took our link; who waited for it is answered either way.
    // Stop on the renderer, answered to `answered`; the request holds the service until it ends.
    static void sendStop(const std::shared_ptr<UPPAVTransportService>& transport,
                         std::function<void()> answered);
    static void stopAfterHandOver(std::shared_ptr<UPPAVTransportService> transport, StopAfterHandOver& held,
                                  bool taken);
    // The links handed over by this sender (the latest few), and the reports (transport URI,
    // track URI) that have shown ours since the last hand-over.
    QStringList m_ourLinks;
    QStringList m_ourLinkNames; // the unique names that m_ourLinks carry
    QSet<QString> m_ourLinkShownIn;
    // The user, the quit or an error stopped this stream: only the Stop goes to the renderer
    // (until a new stream or mirroring starts).
    bool m_stopDecided = false;
    // Since the last hand-over: the renderer reported PLAYING / a polled position above 0.
    bool m_playingSeen = false;
    bool m_progressSeen = false;
    bool m_noPositionReported = false; // the last poll's RelTime was no time ("NOT_IMPLEMENTED", none)
    QElapsedTimer m_playingSince;
    // Position reports since PLAYING that said 0 of 0 / anything else.
    int m_zeroReportsSincePlaying = 0;
    bool m_otherReportSincePlaying = false;
    // The playing clock.
    double m_anchorPosition = 0;
    QElapsedTimer m_anchorTimer;
    bool m_clockRunning = false;
    qint64 m_confirmedMs = 0; // on the anchor timer
    // The last poll reply without its running times, its RelTime and when it came.
    QVariantMap m_lastPollReply;
    double m_lastPollRelTime = -1;
    QElapsedTimer m_lastPollAt;
    // Since when polls fail without an answer; invalid while they are answered.
    QElapsedTimer m_pollsFailingSince;
    int m_lostRendererAfterMs = kLostRendererAfterMs;
    // The resume seek in progress: its target (-1 none), tries, and when it was accepted.
    float m_resumeTarget = -1;
    int m_resumeAttempts = 0;
    bool m_resumeSeekOutstanding = false;
    QElapsedTimer m_resumeAcceptedAt;
    int m_resumeChecksWithoutPosition = 0;
    int m_resumeCheckDelayMs = kResumeCheckDelayMs;
    int m_resumeLandingWaitMs = kResumeLandingWaitMs;
    int m_resumeReadyWaitMs = kResumeReadyWaitMs;
    // The polls sent, the one whose answer is being handled, and the last one sent before the
    // resume seek was answered (its positions may be from before the seek).
    quint64 m_pollsSent = 0;
    quint64 m_answeredPoll = 0;
    quint64 m_resumeAnsweredAfterPoll = 0;
    // Since the last hand-over: the subscription failed / an event told the transport state; the
    // last state the poll read.
    bool m_subscriptionFailed = false;
    bool m_transportEventSeen = false;
    bool m_transportInfoUnanswered = false;
    QString m_lastPolledTransportState;
    // The poll read PLAYING (or PAUSED_PLAYBACK) since the hand-over: a STOPPED read before is of
    // the previous link (a Stop of ours answered late).
    bool m_transportPlayingPolled = false;
    // The renderer's Sink list, once asked (also for HLS: it names the HLS type it takes).
    QStringList m_supportedMimeTypes;
    bool m_protocolInfoAsked = false;
    char m_delayedCallOwner = 0; // owner of the delayed restarts
    QString m_address;           // the local address in the URLs handed over
    // The running extraction: it reports only while someone holds it.
};
