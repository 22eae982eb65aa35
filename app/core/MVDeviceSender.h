#pragma once

#include "base/PlaylistItem.h"
#include "core/AlertPresenter.h"
#include "core/MainViewInterface.h"
#include "core/SenderFactory.h"
#include "media/ZRHLSPlaylistBuilder.h"
#include "platform/NotificationCenter.h"
#include "platform/ObserverToken.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <set>

class QAction;
class QScreen;
class ZRHLSMedia;
class ZRHLSServer;
class HLSCapturedStreamServer;
class ZRAllSubtitlesAtOnceExtractionOperation;
class ZRSubtitleConversionOperation;

namespace mv {
class Operation;
class OperationQueue;
class SenderHost;
} // namespace mv

// A sender's stream state. 3 and 9 are never set.
enum MVDeviceSenderState : qint64
{
    MVDeviceSenderStateIdle = 0,
    MVDeviceSenderStateRestarting = 1,    // HLS or native playback restarts after a track change
    MVDeviceSenderStatePlayRequested = 2, // play(url, startPosition) was called
    MVDeviceSenderStatePreparing = 4,     // extracting embedded subtitles
    MVDeviceSenderStateConvertingExternalSubtitles = 5,
    MVDeviceSenderStateMediaInfoParsed = 6,
    MVDeviceSenderStatePresegmenting = 7, // pre-segmenting, or mirroring being set up
    MVDeviceSenderStateConnecting = 8,    // stream handed to the device, which is connecting
    MVDeviceSenderStatePlaying = 10,      // playing (or mirroring) on the device
    MVDeviceSenderStateStopped = 11,      // stopped or finished
};

// The common base of the receivers' senders. One sender exists per stream: the controller makes
// the one that fits the target device (through mv::SenderFactory), gives itself as the host,
// sets it up (start position, or screen and mirroring flag), drives it only through the device
// operations below and releases it when the stream stops.
//
// The base answers the device-description questions with defaults, keeps the per-stream state
// and counters, and is the senders' only road to the user interface (through the host's main
// view), to alerts, to analytics and to the firewall check. Everything runs on the main thread.
//
// The steps every receiver's sender shares live here once, by role: MVDeviceSender.cpp (the
// interface, state, notes, alerts, analytics, the firewall check), MVDeviceSenderMedia.cpp (media
// preparation, native serving, tracks), MVDeviceSenderHLS.cpp (presegmenting, the HLS server,
// restarts, seeks by restart, pre-caching) and MVDeviceSenderCapture.cpp (the live capture that
// mirroring streams).
//
// A sender is always owned through std::shared_ptr (the button actions it hands to the user
// interface hold it weakly: a button pressed after the sender is gone does nothing).
class MVDeviceSender : public QObject, public std::enable_shared_from_this<MVDeviceSender>
{
    Q_OBJECT
public:
    // A button action of the preparing panel: one of the sender's action methods.
    using Action = void (MVDeviceSender::*)();

    static constexpr int kDefaultActiveSessionCheckIntervalMs = 3000;
    static constexpr int kDefaultCachingFallbackDelayMs = 1000;
    // Playback has begun once the position lies this far past the start point: while it loads, a
    // receiver reports its start point back, or a first frame.
    static constexpr double kPlaybackBeganMargin = 1.0;
    // A position closer than this to the item's end is no place to resume from (the stored list
    // drops it), and playback whose positions came that near has played to the end. A film
    // shorter than twice the margin has the second half of its length as its end instead
    // (endMarginForLength).
    static constexpr double kEndMargin = 5.0;
    // The end of an item of `length` whole seconds: its last kEndMargin, at most half of it. A
    // stop early in a short film is no end, and a receiver that reports once a second still
    // reports a position inside the end of a film of a few seconds.
    static double endMarginForLength(qint64 length);

    MVDeviceSender();
    ~MVDeviceSender() override;

    // The controller that made the sender; without one the user-interface hooks, alerts, stop
    // requests and analytics do nothing. A host that is replaced (the sender is released) is told
    // that the sender's session ended (SenderHost::senderSessionDidEnd).
    void setHost(mv::SenderHost* host);
    mv::SenderHost* host() const { return m_host; }

    // ---- Device operations (empty here; every sender implements them)

    virtual void play(const QUrl& url, float startPosition);
    virtual void togglePlayPause();
    virtual void setVolume(float volume); // 0 to 100
    virtual void setMute(bool mute);
    virtual void stopPlayback();
    // Stops as stopPlayback does, and calls `answered` once the receiver has answered the stop,
    // or once it cannot (no connection, an error, the request's own time-out). The base stops and
    // calls it at once; a sender that tells its receiver over the network overrides it. Quitting
    // waits for the answer a short while: the requests need the event loop to leave.
    virtual void stopPlaybackAndNotify(std::function<void()> answered);
    virtual void seek(float seconds);
    virtual void startMirroring();
    virtual void stopMirroring();

    // ---- Device description (the base's answers)

    // Whether the live stream's segmenter makes silence (true without one).
    virtual bool isMirroringWithoutAudio() const;
    virtual QString deviceFriendlyName() const; // "Unknown"
    virtual QString deviceModel() const;        // "Unknown"
    virtual MVDeviceType deviceType() const { return MVDeviceTypeNone; }
    virtual bool isDevicePasswordProtected() const { return false; }
    virtual bool isDLNA() const { return false; }
    virtual bool allowsVolumeControl() const { return true; }
    virtual int maxSupportedQuality() const { return 1080; }  // video height
    virtual int supportedAudioCodecType() const { return 0; } // ZRAudioCodecType: 0 MP3
    // The receiver's IP address, the one it is controlled at. Empty when not known; then any
    // request counts for the firewall check.
    virtual QString deviceIPAddress() const { return QString(); }
    // Every address of the device known (deviceIPAddress() first): the device's own addresses of
    // the local servers' receiver (mv::StreamReceiver). A device may fetch from still another
    // address; it is then a holder of the session's link.
    virtual QStringList deviceIPAddresses() const;

    // "airplay", "chromecast", "dlna", any other type "roku_ecp".
    QString protocolName() const;

    // ---- Media preparation: the course every sender of a file follows. The steps that depend on
    // the receiver (startStreaming, restartHLS) are empty here; where the senders differ only in
    // detail, a hook below (configureSubtitleExtraction, ...) lets them say how.

    // The start of a file stream, after the sender's own checks: the position, a new media model
    // for the file (the HLS working folder emptied), state 2, the parsing action, and the media
    // information job that calls mediaInfoParsed.
    void startParsingMedia(const QUrl& url, float startPosition);
    // The media information job's answer. A late answer (the state has moved on, another item
    // plays) is dropped; media shorter than 1 s makes the controller go on to the next item.
    // Else the stream is counted and announced, the item's length updated, and mediaDidFinishParsing
    // continues.
    void mediaInfoParsed(const QVariantMap& result);
    // Embedded text subtitles are extracted (when the settings allow, else removed), then the
    // external subtitles and audio tracks follow, and startStreaming.
    void prepareToPlay();
    // The extraction's answer: on failure the embedded text subtitles are removed; the course goes
    // on with the external subtitles. A late answer is dropped.
    void allSubtitlesExtracted(const QVariantMap& result);
    // One conversion's answer (a cancelled conversion sends none); the last one goes on to the
    // external audio tracks.
    void externalSubtitleConverted(const QVariantMap& result);

    // The StreamingBufferDuration setting; for an audio file (not "webm") at least the media's
    // duration, up to 375 s.
    virtual float streamingBufferDuration() const;
    // Whether the controller now plays another file than streamingMedia (late callbacks of the
    // preparation queues then do nothing).
    virtual bool isAnotherItemPlaying() const;
    // Gathers the external subtitle files of the stream: the user's files and those matched by
    // name beside the media. VobSub files become bitmap tracks of the media; text files are
    // copied, or converted to UTF-8, into the HLS folder's "subtitles/external". Answers those
    // copies. Runs the ".sub" probes and the charset detection on the calling thread (each probe
    // bounded by MVAutoFileMatcher::kSubProbeTimeoutMs).
    virtual QStringList getAllExternalSubtitleFiles();
    // With external text subtitles: announces the media, state 5 and handleExternalSubtitleFiles;
    // else straight on to tryToFindExternalAudioTracksAndStartPlayback.
    virtual void tryToFindAndConvertExternalSubtitles();
    // Converts the files for the receiver (configureSubtitleConversion), one at a time, with the
    // conversion action; the last one goes on with tryToFindExternalAudioTracksAndStartPlayback.
    virtual void handleExternalSubtitleFiles(const QStringList& paths);
    // Adds the user's external audio files and, for a video, those matched by name; announces the
    // media and calls startStreaming.
    virtual void tryToFindExternalAudioTracksAndStartPlayback();
    virtual void startStreaming() {}
    // Gives the HLS server's segmenter the height cap (maxResolutionForQuality) and the audio
    // codec of the receiver; the segment number is for the senders that extend it.
    virtual void configureSegmenterWithLastPlayedSegmentNumber(quint64 segmentNumber);
    virtual void restartHLS() {}
    // State 7: sets the segmenter's buffer, the number of segments to cache before playing and
    // the caching action, becomes the segmenter's delegate (when the sender is one) and starts
    // segmenting at the current position (first caching the first 25 s when it lies beyond them).
    virtual void doPresegmentMedia();
    // The HLS stream of a file: the playing item's audio track and subtitle, the controller's
    // track menus, a new HLS server and the free-space check. False when the stream was stopped
    // (the server did not start, or the file system has too little room: the user is told).
    bool configureHLS();
    // The pre-segmenting step of a new HLS stream: configureHLS, then doPresegmentMedia.
    void presegmentMedia();
    // A new HLS server for streamingMedia with the receiver's traits; false (logged, the stream
    // stopped) when it does not start.
    bool startHLSServer();
    // Cancels the preparation jobs and stops the stream's HLS server with its segmenter, if any.
    void stopHLS();
    // The start of restartHLS once the old stream is stopped: the stream is to begin again at
    // its first segment (pre-segmenting then starts at the current position), with the
    // "restarting" phase.
    void willRestartHLS();
    // The delayed part of restartHLS: a new HLS server, then pre-segmenting from the current
    // position (nothing when the restart was overtaken by a stop).
    void doRestartHLS();
    // Posts doRestartHLS `delayMs` from now under `owner` (MainQueue::cancelPending(owner) drops
    // it); nothing happens when the sender is gone by then.
    void scheduleDoRestartHLS(const void* owner, int delayMs);
    // The segment length of the HLS stream's segmenter, 0 without HLS.
    double segmentLength() const;
    // The HLS working folder.
    static QString hlsDirectory();
    // Less free space than this for the segments stops an HLS stream (200 MiB).
    static constexpr quint64 kMinimumFreeSpaceForHLS = 209715200;
    // Pre-caching before playback starts or resumes (after a seek, or when the receiver ran
    // short of segments): caching on, a buffer's worth of segments from `segmentNumber` (at most
    // those left; at or past the last segment, the last one) to wait for, the caching text.
    // Segments already made (by any run of the segmenter) count at once. Then, on the main queue:
    // when all are there, the sender hears so as the segmenter's delegate of a segment made (the
    // pass ends as with the last one made); else the segmenter is asked for the first missing one
    // (a run about to make it goes on). False without an HLS stream.
    bool startCachingFromSegment(qint64 segmentNumber);
    // Pre-caching for a seek to `seconds` whose segment is not made yet: startCachingFromSegment,
    // the seek position, and the segmenter restarted at the segment. False without an HLS stream.
    bool startPrecachingBeforeSeekingToPosition(double seconds, int segmentNumber);
    // A seek that starts the HLS stream again at `seconds`: the segments made are removed, the
    // position is announced, and pre-caching starts at `segmentNumber`. False without HLS.
    bool restartHLSForSeekToPosition(double seconds, int segmentNumber);
    // The pre-caching for a seek that restarts the stream is over: the stream now begins at the
    // seek's segment (at or past the end, the last one), and nothing is awaited or sought any
    // more. The sender then hands the stream to its receiver again.
    void beginStreamAtSeekSegment();
    // The receiver ran short of segments during HLS playback: `pauseReceiver` runs, then
    // pre-caching starts (nothing without an HLS stream).
    void startPrecachingForShortage(const std::function<void()>& pauseReceiver);
    // A segment made by the segmenter, counted once when it is one of those awaited (with the
    // caching progress); true when the last awaited one is there.
    bool countPrecachedSegment(int segment);
    // The first awaited segment that is not there yet; -1 when none is missing.
    qint64 firstSegmentNotPrecached() const;
    // Changes with every pass of pre-caching that starts, ends or is dropped: a step that a pass
    // left for later compares it to know that nothing took over since.
    quint64 precachePass() const { return m_precachePass; }
    // A seek that the receiver takes at once overtakes the pre-caching still under way for an
    // earlier seek: that pass is dropped (its end neither seeks nor resumes), and the caching
    // text goes. True when one was dropped: the receiver, paused for it, is to play on.
    bool dropPrecachingForEarlierSeek();
    // Whether segment n of the HLS stream is finished and on disk.
    bool isSegmentMade(qint64 segment) const;
    // A bitmap subtitle file added while a stream runs: it becomes the burnt-in subtitle track
    // and HLS restarts.
    virtual void addVobSubsFromFileAtPath(const QString& path);
    // Detaches the sender from the HLS server's segmenter and stops segmenting (the cancel
    // action of pre-segmenting).
    virtual void stopPresegmenting();

    // The rules of the course, as pure functions.
    // The buffer for a file: the setting, or for an audio file at least its duration up to 375 s.
    static float bufferDurationForFile(float setting, const QUrl& url, double mediaDuration);
    // Whether the media path is the playing file: equal paths, or for a Blu-ray folder a path
    // inside it (a whole path component: "/m/Film" does not cover "/m/Film 2/...").
    static bool isPlayingFile(const QString& playingPath, const QString& mediaPath, bool isBDMV);
    // The output height cap from the StreamingQuality setting, the session's quality (below 1:
    // none) and the receiver's maximum.
    static int maxResolutionForQuality(qint64 streamingQuality, int sessionQuality, int deviceMaximum);
    // Where pre-segmenting starts and how many segments it waits for.
    struct PresegmentPlan
    {
        quint64 startSegment = 0; // the first segment made (0, or the position's segment after 25 s)
        int segmentCount = 0;     // segments to cache before playing: at least 1, at most those left
    };
    static PresegmentPlan presegmentPlan(double startPosition, float segmentLength, float bufferDuration,
                                         double mediaDuration);
    // Playback from further in than this first caches the beginning of the file.
    static constexpr double kFirstSegmentsCacheDuration = 25.0;

    // State 8 with the phase "connecting to <receiver>" (its cancel button stops the stream).
    void willStartConnecting();
    // The file for a receiver that fetches it unchanged: state 8 (willStartConnecting), native
    // playback, the track menus, link = the file server's URL of the file at that local address.
    // False (logged, the stream stopped) when the file server cannot serve it.
    bool startServingFileNatively(const QString& address);

    // ---- Mirroring as a live HLS stream of the captured screen

    // Mirroring begins: the flag, its announcement and its analytics event.
    void noteMirroringStarted();
    // A new live stream server (its playlists shaped for a Chromecast when asked) whose segmenter
    // captures the mirrored screen at the receiver's height cap and audio codec and reports to
    // the sender (when it is a HLSCapturedStreamSegmenterDelegate); link = its playlist (playlistPath
    // below the server's root) at that local address. False (logged, the stream stopped) when the server does
    // not start. A capture whose ffmpeg ends by itself ends mirroring with the capture alert.
    bool startCapturedStream(const QString& address, bool forChromecast,
                             const QString& playlistPath = QStringLiteral("livestream.m3u8"));
    // Mirroring ends: the live stream stops, the flag, its announcement and analytics event, and
    // the live working folder is removed.
    void stopCapturedStream();
    // Starts the shared capture engine's recording of the mirrored screen: the continuous stream
    // that a renderer reads from the file server. A recording whose ffmpeg ends by itself ends
    // mirroring with the capture alert. Answers the engine's answer.
    bool startScreenRecording();

    // ---- Tracks

    // A subtitle entry of the menu (its data is the subtitle ID): selectSubtitleID.
    virtual void selectedSubtitlesDidChange(QAction* menuItem);
    // The user's subtitle choice during a stream (empty here; every sender implements it, most
    // with applySubtitleChoice).
    virtual void selectSubtitleID(int subtitleID) { Q_UNUSED(subtitleID); }
    // Makes the subtitle choice the media's and the playing item's (a picture subtitle is burnt
    // into the video) and refills the menu. True when the video itself changes (a picture
    // subtitle was or is chosen): HLS must restart.
    bool applySubtitleChoice(int subtitleID);
    // Native playback takes the playing item's saved subtitle: a text stream of the file or an
    // external file becomes the media's choice; a picture stream cannot go with the file, so the
    // item's choice becomes `pictureFallbackID`. Nothing when the item chose the device's own or
    // none.
    void applySavedSubtitleChoiceForNativePlayback(int pictureFallbackID);
    // A text subtitle file the user adds during a stream: a UTF-8 copy (a plain copy for a DLNA
    // renderer with ForceConvertSubtitlesToUTF8 off) in the HLS folder is converted for the
    // receiver (configureSubtitleConversion), becomes the chosen subtitle, and the stream
    // restarts. The playing item records the user's own file (the copy is removed); a file that
    // cannot be read is reported to the user.
    virtual void addTextBasedSubtitlesFromFileAtPath(const QString& path);
    // The restart after a track change during native playback: over to HLS unless the sender
    // restarts the file itself.
    virtual void restartNativePlayback() { restartHLS(); }

    // ---- Notes to the rest of the application

    // Sets the playing item's state and announces it (object: the sender); nothing when there
    // is no playing item or its state is already that.
    void notePlayingItemStateChanged(MVPlaylistItemState state);
    // When the playing item is the streamed file: its length becomes the media's duration in
    // whole seconds, announced with MVNotificationMediaDurationDidChange; nothing once the receiver
    // reported its own length for our item (correctPlayingItemLength).
    void updatePlayingItemDurationIfNeeded();
    // What a sender does when it stops a file: the playing item's resume position is written in
    // whole seconds, kept within [0, the item's length when known] (a negative or unknown position
    // gives 0). For a stream that startParsingMedia began it is the resume point below; otherwise
    // the current position.
    //
    // The resume point starts as the item's stored point (the start point when the item has
    // none; not a start at 0 that the receiver kind forces) and changes only on evidence:
    // - a position reported while the stream is not stopped, once it lies kPlaybackBeganMargin
    //   past where playback started (or away from where the user last sought to, either way: a
    //   receiver that did not take a seek plays on behind its target): what a receiver reports
    //   while it loads, echoes back, or reports as it fails is no place the user reached;
    // - the user's own seek (noteUserSeek), also before playback began.
    // A position under kPlaybackBeganMargin is never evidence: receivers report 0 as they stop
    // or reset. Nor is one past the probed length while the receiver gave no longer one: no
    // place in the item. One past the receiver's own length refutes that length instead
    // (correctPlayingItemLength) and counts.
    void saveStoppedPositionInPlayingItem();
    // A file stream starts at startPosition: its resume point starts over (startParsingMedia
    // calls it).
    void beginResumePoint(double startPosition);
    // The user's own seek: it becomes the resume point (the user's last command wins), and playback
    // has to move kPlaybackBeganMargin away from its target before reported positions count again.
    void noteUserSeek(double seconds);
    // Whether the item has finished: where playback is now, the resume point that the positions
    // reached, lies within the end (isNearTheEnd). A position that once came near the end and was
    // followed by earlier ones, or the user's seek back, is no finish. A receiver that says
    // "ended" or "finished" without that has stopped, not finished; after the user's seek into the
    // end, the end it reports before a position shows the seek taken is a finish (what was left
    // played out within a report's time). Every sender asks this, and
    // only this, when its receiver reports an end. Without a stream begun by startParsingMedia:
    // whether the current position is that near.
    //
    // `runOn`: how long the receiver is known to have played on since it took the last position,
    // where its answers came late or not at all as it ended (0 when it was not known to play; at
    // most kRunOnLimit is counted). The position that ends is the last one plus that time, so a
    // film of a few seconds that a receiver reporting once a second played out is finished; a stop
    // in its first half is not. The end found, the resume point becomes where playback ended, so
    // that no point short of the end is stored for the finished item.
    // `runOnLimit`: the most run-on that counts, a few of the sender's own missing answers
    // (kRunOnLimit for a receiver that answers within a second and is asked every second).
    bool hasPlayedToTheEnd(double runOn = 0, double runOnLimit = kRunOnLimit) const;
    // As hasPlayedToTheEnd, where the receiver itself said that the item played to its end (after
    // it was last seen playing our item, not paused since): the whole time since the last position
    // counts, up to what was left of the item. The end of the receiver's own length not yet
    // counted, and of the probe's, count as well: a receiver's absurd length (a week for a film
    // of minutes) leaves no film played out unfinished.
    bool hasPlayedOutAsTheReceiverSaid(double runOn) const;
    // As hasPlayedToTheEnd, where the receiver reports that it reached its end (it closed the
    // item, or its position is at its own length): a length of its own that no position has
    // refuted but none has yet confirmed counts for the end as well.
    bool hasPlayedToTheReceiversEnd(double runOn = 0, double runOnLimit = kRunOnLimit) const;
    // Playback is taken to run on past the last position for at most this long: a few missing
    // answers. A receiver that stops answering is not assumed to play on.
    static constexpr double kRunOnLimit = 4.0;
    // No sender counts more run-on than this, however slowly it asks.
    static constexpr double kMaxRunOnLimit = 15.0;
    // The length that the receiver itself reports for our item, in the item's own time (a sender
    // calls it only once the receiver has shown our item; the probed length is only the first
    // guess; the receiver's can be as wrong). It counts once it is consistent with what the
    // receiver plays: at once when it is near the probe's length or longer; far shorter, once a
    // position of ours lay before its end; over kFarLongerFactor times the probe's, once a
    // position lay past the probe's end (until then
    // it counts only for an end the receiver reports, hasPlayedToTheReceiversEnd, and the
    // probe's length stands, though positions up to the receiver's length count). A length shorter
    // than a position the receiver reported is no length of the whole and changes nothing, and a
    // position past a counted length refutes it: the item's length goes back to the probe's, or
    // to where the receiver plays, so that no stored point ever falls to a wrong length.
    // Counted, the playing item's length becomes it in whole seconds, up or down, when the two
    // differ by a second or more: the end, the stored point's bound and the row's shown length
    // follow (MVNotificationMediaDurationDidChange). A non-finite, non-positive or absurd length
    // (over kMaxReportedLength) changes nothing. From then on, for this stream, the media's probed
    // duration no longer sets the item's length (updatePlayingItemDurationIfNeeded). Whether the
    // length changed.
    bool correctPlayingItemLength(double receiverSeconds);
    static constexpr double kMaxReportedLength = 7.0 * 24 * 3600;
    static constexpr qint64 kFarLongerFactor = 4;
    // The receiver's last length, once what it plays agrees with it, becomes the item's; whether
    // the item's length changed.
    bool takeReceiverLengthIfConsistent();
    // The playing item's length, announced when it changes; whether it changed.
    bool setPlayingItemLength(qint64 length);
    // Within the end (endMarginForLength) of the item's length (the media's duration while the
    // item has none); never with the length unknown.
    bool isNearTheEnd(double seconds) const;
    // The lengths whose end counts: the item's, the receiver's own not yet counted, the probe's.
    enum EndLength
    {
        ItemLength = 1,
        ReceiversLength = 2,
        ProbedLength = 4
    };
    bool reachedTheEnd(double runOn, double runOnLimit, int ends) const;
    bool isNearAnEnd(double seconds, int ends) const;
    // The item's length in whole seconds, else the media's duration; 0 when unknown.
    qint64 knownLength() const;
    // The stream can never reach where it stood (its data ends before): no resume point is kept.
    void dropResumePoint();
    // Announces MVNotificationScreenMirroringStateDidChange (object: the captured screen).
    void noteMirroringStateChanged();

    // ---- Button actions and cancellation

    void skipExtractingSubtitles();
    void skipConvertingSubtitles();
    void cancelParsingMedia();
    void cancelExtractingSubtitles();
    void cancelConvertingExternalSubtitles();
    void cancelPresegmenting();
    // Cancels what the three preparation queues still hold.
    virtual void cancelPreparingToPlayIfNeeded();
    // Stops the whole stream through the controller.
    void cancelStreaming();
    // Stops the stream through the controller when this is its current sender; without a
    // controller, the sender stops itself.
    void stopThroughController();
    // Stops the stream first, so that nothing of it runs on while the alert is open, then hands
    // the alert to the controller held from before (it lets go of the sender as it stops).
    void alertAndStop(const QString& title, const QString& info,
                      mv::AlertStyle style = mv::AlertStyle::Warning);
    // The playing item's audio choice for an HLS stream: the stream of its external audio file
    // when that file exists, else its chosen track unless that is -1.
    void chooseAudioTrackForHLS();

    // The action as a callable for the user interface; it holds the sender weakly. A null
    // action gives an empty callable (the button is hidden).
    mv::ButtonAction buttonAction(Action action);

    // ---- User-interface hooks (forwarded to the host's main view)

    void willStartPhaseWithTitle(const QString& title, double maxProgressValue, Action cancelAction,
                                 Action skipAction);
    void willStartActionWithTitle(const QString& title, double maxProgressValue, Action cancelAction,
                                  Action skipAction);
    virtual void increaseCurrentActionProgressBy(double delta) { Q_UNUSED(delta); }
    void updateCurrentActionProgress(double progress); // 0 to 1
    void willStartCaching();
    void updateCachingProgress(double progress); // 0 to 1
    // Pre-caching progress from the segment counters, to the caching progress while caching,
    // else to the current action.
    void noteCachingProgressChanged();
    void didFinishCaching();
    // A status text that hides itself after the panel's delay.
    void updateStatusText(const QString& text);
    void updateStatusText(const QString& text, bool hideAfterDelay);
    // Shows the text; with fallback, the caching text comes back one second later (a newer call
    // replaces a pending fallback).
    void updateStatusTextAndFallbackToCaching(const QString& text, bool fallbackToCaching);
    // While caching: the caching text with its percentage, kept on screen.
    void updateStatusTextToCachingIfNeeded();
    void didStartPlayback();
    void didStartMirroring();
    void noteSubtitlesConversionProgressChanged();

    // ---- Alerts (through the controller, which shows them after the caller has returned;
    // the seek confirmation, which answers, runs at once)

    void runAlertWithTitle(const QString& title, const QString& info,
                           mv::AlertStyle style = mv::AlertStyle::Warning);
    void runAlertNotEnoughDiskSpaceToPresegmentMedia();
    // Does not stop anything; the caller does.
    void runAlertFailedToMirrorScreen();
    // Asks whether to restart the stream to seek: `request` with the warning style and a
    // "Don't ask again" box; a ticked box goes to `dontAskAgain`. 1000 for the first button,
    // else 1001 (also without a controller).
    int runSeekConfirmation(mv::AlertRequest request, void (*dontAskAgain)(bool));

    // ---- Analytics

    void sendGAEventOnStartStreaming();
    void sendGAEventOnStartMirroring();
    void sendGAEventOnStopMirroring();

    // Removes the HLS and "Subs" working folders with their contents.
    void cleanUp();

    // ---- Shared steps of the receivers' senders

    // The HLS stream's subtitle from the playing item's choice (the receiver's, off, a VobSub
    // file, an external text file by name, an embedded stream by subindex); picture subtitles are
    // burnt in.
    void chooseSubtitleForHLS();
    // A media job's progress {"total", "current"} as the current action's progress, at most 1.
    void updateProgress(const QVariantMap& progress);

    // ---- Firewall check: a receiver that was told to play must fetch something from the local
    // servers within the check interval, else the user is warned and the stream stops.

    // Arms the check (when EnableFirewallCheck is on); a pending check starts again.
    void scheduleActiveSessionCheckTimerIfNeeded();
    void invalidateActiveSessionCheckTimer();
    bool isActiveSessionCheckPending() const { return m_activeSessionCheckTimer.isActive(); }
    // A local server's request notification: a request that the server found to be the
    // receiver's (MVUserInfoKeyFromReceiver; from the device's own address or asking for the
    // session's own link) clears the check; without that key, one from the device's address.
    void localServerDidReceiveRequest(const mv::Notification& notification);
    // Observe the local servers' requests from now on / no more.
    void startObservingLocalServerRequests();
    void stopObservingLocalServerRequests();

    // Time can be shortened in tests.
    void setActiveSessionCheckInterval(int milliseconds);
    void setCachingFallbackDelay(int milliseconds) { m_cachingFallbackDelayMs = milliseconds; }
    // The number of pending fallbacks to the caching text (0 or 1).
    int pendingCachingFallbackCount() const;

    // ---- State

    MVDeviceSenderState state() const { return m_state; }
    void setState(MVDeviceSenderState state) { m_state = state; }
    QString link() const { return m_link; }
    void setLink(const QString& link) { m_link = link; }
    double currentPosition() const { return m_currentPosition; }
    // Mostly what the receiver reports; see saveStoppedPositionInPlayingItem for when it moves the
    // resume point.
    void setCurrentPosition(double seconds);
    double seekPosition() const { return m_seekPosition; } // -1 when none
    void setSeekPosition(double seconds) { m_seekPosition = seconds; }
    bool isNativePlaybackActive() const { return m_nativePlaybackActive; }
    void setNativePlaybackActive(bool active) { m_nativePlaybackActive = active; }
    std::shared_ptr<ZRHLSMedia> streamingMedia() const { return m_streamingMedia; }
    void setStreamingMedia(const std::shared_ptr<ZRHLSMedia>& media) { m_streamingMedia = media; }
    std::shared_ptr<ZRHLSServer> hlsServer() const { return m_hlsServer; }
    void setHlsServer(const std::shared_ptr<ZRHLSServer>& server) { m_hlsServer = server; }
    std::shared_ptr<mv::OperationQueue> getInfoQueue() const { return m_getInfoQueue; }
    void setGetInfoQueue(const std::shared_ptr<mv::OperationQueue>& queue) { m_getInfoQueue = queue; }
    std::shared_ptr<mv::OperationQueue> subtitleExtractionQueue() const { return m_subtitleExtractionQueue; }
    void setSubtitleExtractionQueue(const std::shared_ptr<mv::OperationQueue>& queue)
    {
        m_subtitleExtractionQueue = queue;
    }
    std::shared_ptr<mv::OperationQueue> subtitleConversionQueue() const { return m_subtitleConversionQueue; }
    void setSubtitleConversionQueue(const std::shared_ptr<mv::OperationQueue>& queue)
    {
        m_subtitleConversionQueue = queue;
    }
    bool isCachingInProgress() const { return m_cachingInProgress; }
    void setCachingInProgress(bool caching) { m_cachingInProgress = caching; }
    int quality() const { return m_quality; } // below 1: no cap
    void setQuality(int quality) { m_quality = quality; }
    bool isMirroring() const { return m_mirroring; }
    void setMirroring(bool mirroring) { m_mirroring = mirroring; }
    // The screen being mirrored (null when none or when it went away).
    QScreen* captureScreen() const;
    void setCaptureScreen(QScreen* screen);
    std::shared_ptr<HLSCapturedStreamServer> capturedStreamHLSServer() const
    {
        return m_capturedStreamHLSServer;
    }
    void setCapturedStreamHLSServer(const std::shared_ptr<HLSCapturedStreamServer>& server)
    {
        m_capturedStreamHLSServer = server;
    }
    double sessionDuration() const { return m_sessionDuration; }
    void setSessionDuration(double seconds) { m_sessionDuration = seconds; }
    // One more second of the session while mirroring or while the playing item plays (the
    // senders that poll their receiver once a second).
    void countSessionSecond();

protected:
    // ---- Hooks of the preparation course

    // What follows the parsed media: prepareToPlay unless the sender first has its own steps.
    virtual void mediaDidFinishParsing() { prepareToPlay(); }
    // What the HLS server must know of the receiver.
    virtual ZRHLSReceiverTraits hlsReceiverTraits() const { return {}; }
    // The media's subtitle when the user turned subtitles off (chooseSubtitleForHLS).
    virtual int subtitleIDWhenSubtitlesAreOff() const;
    // Whether the HLS stream carries the subtitles as segmented WebVTT: the extracted and
    // converted files are then parsed into cues.
    virtual bool splitsSubtitlesIntoSegments() const { return true; }
    // The receiver's format and options for the embedded text subtitles (WebVTT unless set).
    virtual void configureSubtitleExtraction(ZRAllSubtitlesAtOnceExtractionOperation& operation)
    {
        Q_UNUSED(operation);
    }
    // The receiver's format and options for an external text subtitle file (WebVTT unless set).
    virtual void configureSubtitleConversion(ZRSubtitleConversionOperation& operation)
    {
        Q_UNUSED(operation);
    }
    // One line of the sender's log ("[Sender] <text>" unless the sender names itself).
    virtual void logMessage(const QString& text) const;

    // Segment and subtitle counters of the preparation course.
    int precachedSegmentCount = 0;
    int segmentCountToPrecache = 0;
    quint64 subtitleToConvertCount = 0;
    quint64 convertedSubtitleCount = 0;

private:
    // Where pre-caching for a shortage begins: the segment of the current position or the one
    // after the last one made, whichever is later, so that it waits for new segments.
    qint64 firstSegmentAfterShortage() const;
    // Awaits the `count` segments from `first`, counting those already made.
    void awaitSegments(qint64 first, int count);
    // The step of startCachingFromSegment on the main queue (nothing once the pass is over).
    void continuePrecaching(quint64 pass);
    // The segmenter's main run ended by itself after `lastSegment` (-1: it made none) before the
    // media's end: the awaited segments past it never come. The pass ends with those there, or,
    // when none of them can be made, the user is told and the stream stops.
    void segmenterEndedEarly(int lastSegment);
    void reportInactiveSessionState();
    // The mirroring capture's ffmpeg ended by itself (the capture has switched the sound back):
    // from a fresh turn of the main loop, while the sender still mirrors, the stream stops and
    // the user is told that the screen could not be captured, and why.
    void captureEndedByItself(const QString& reason);
    mv::MainViewInterface* mainView() const;
    void sendAnalyticsEvent(const QString& action, const QString& label, qint64 value) const;

    mv::SenderHost* m_host = nullptr;

    MVDeviceSenderState m_state = MVDeviceSenderStateIdle;
    QString m_link;
    double m_currentPosition = 0;
    // The resume point of a stream that startParsingMedia began (see
    // saveStoppedPositionInPlayingItem): where playback started or was last sought to, whether it
    // has yet to move on from there (from a seek's target), and the point.
    bool m_tracksResumePoint = false;
    double m_streamStartPoint = 0;
    bool m_awaitingPlayback = false;
    bool m_awaitingSoughtPosition = false;
    // Moves to where playback ended once hasPlayedToTheEnd finds the end reached.
    mutable double m_resumePoint = 0;
    // The receiver's own length for our item counts in this stream (correctPlayingItemLength).
    bool m_lengthFromReceiver = false;
    // The last length the receiver reported for our item in this stream, counted or not (0: none
    // or refuted), the probe's length, and the earliest and furthest positions that moved the
    // resume point.
    double m_receiverLength = 0;
    qint64 m_probedLength = 0;
    std::optional<double> m_earliestPosition;
    std::optional<double> m_furthestPosition;
    double m_seekPosition = -1.0;
    bool m_nativePlaybackActive = false;
    std::shared_ptr<ZRHLSMedia> m_streamingMedia;
    std::shared_ptr<ZRHLSServer> m_hlsServer;
    std::shared_ptr<mv::OperationQueue> m_getInfoQueue;
    std::shared_ptr<mv::OperationQueue> m_subtitleExtractionQueue;
    std::shared_ptr<mv::OperationQueue> m_subtitleConversionQueue;
    bool m_cachingInProgress = false;
    int m_quality = -1;
    bool m_mirroring = false;
    QPointer<QScreen> m_captureScreen;
    std::shared_ptr<HLSCapturedStreamServer> m_capturedStreamHLSServer;
    double m_sessionDuration = 0;
    std::shared_ptr<mv::Operation> m_extractionOperation;

    // The segments awaited by the running pass: the first, those there, and the pass.
    qint64 m_awaitedFirstSegment = 0;
    std::set<qint64> m_awaitedSegments;
    quint64 m_precachePass = 0;

    QTimer m_activeSessionCheckTimer;
    mv::ObserverToken m_localServerRequestObserver;
    int m_cachingFallbackDelayMs = kDefaultCachingFallbackDelayMs;
    char m_cachingFallbackOwner = 0; // owner of the delayed fallback calls
};
