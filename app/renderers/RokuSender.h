#pragma once

#include "core/MVDeviceSender.h"
#include "media/HLSCapturedStreamSegmenter.h"
#include "media/ZRHLSSegmenter.h"
#include "renderers/UPPError.h"
#include "renderers/UPPRokuDevice.h"

#include <QElapsedTimer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <memory>
#include <optional>

class UPPRokuDevice;

namespace mv {
class Operation;
}

// The sender for one Roku player. It hands channel 15985 of the player the URL of a local stream
// over the External Control Protocol (always after the Home key): the file itself from the file
// server ("native playback"), an HLS stream that the media pipeline makes from the file, or the
// live HLS stream of the mirrored screen. It follows the player by asking for its media player's
// state once a second, pauses and resumes with the Play key (a toggle), stops with the Home key,
// and seeks by restarting the HLS stream at the target's segment (the player gets no seek
// command). No volume control.
//
// The end of a file is seen from a state reply with less than one second left, or from "close" (or
// "finished") where the item has played to its end (hasPlayedToTheEnd: the last position plus the
// time the player is known to have played on, until the question that found it closed); it is
// reported once, and nothing else in that reply acts. The player's own length for our item, in its
// replies, is the item's length.
//
// The player runs one channel at a time, and its state reply names it (the "plugin"): positions
// and states count only while that is our channel. Once the player plays another channel our
// stream has ended there: the stream ends without a key to the player and keeps its resume point.
// The Home key stops the player only while it plays our stream or launches it (from our launch
// command on); before the hand-over, a stop ends our own preparation and sends nothing.
// A launch that fails (the Home key before it included) ends the stream with an alert; a 403
// answer tells the user which player setting refuses us. The roles live in three files:
// RokuSender.cpp (control and state), RokuSenderMedia.cpp (preparation, native playback, HLS,
// subtitles), RokuSenderMirroring.cpp.
//
// Main thread only (the segmenters call their delegates there). Always owned through
// std::shared_ptr; replies of the player hold the sender weakly.
class RokuSender : public MVDeviceSender,
                   public ZRHLSSegmenterDelegate,
                   public HLSCapturedStreamSegmenterDelegate
{
public:
    static constexpr int kPollIntervalMs = 1000;
    // How long the player is taken to have played on at its end, at most: three questions that got
    // no answer, each a poll interval and a state question's time limit. A player whose answers
    // run past that limit near the end still has its end judged where it played on to.
    static constexpr double kEndRunOnLimit = 3 * (kPollIntervalMs + UPPRokuDevice::kStateTimeoutMs) / 1000.0;
    static constexpr int kPlaybackStartTimeoutSeconds = 10;
    // A Play key sent to pause during a shortage counts until a reply shows "pause", or this long.
    static constexpr int kPauseConfirmationMs = 3000;
    static constexpr int kRestartDelayMs = 1000;
    // Mirroring is handed to the player at this live segment.
    static constexpr int kMirroringStartSegment = 2;

    explicit RokuSender(std::shared_ptr<UPPRokuDevice> device);
    ~RokuSender() override;

    std::shared_ptr<UPPRokuDevice> rokuDevice() const { return m_device; }
    // Tests shorten the timers.
    void setPollInterval(int milliseconds) { m_pollingTimer.setInterval(milliseconds); }
    void setPlaybackStartTimeout(int milliseconds) { m_startCheckInterval = milliseconds; }

    // ---- Device operations

    void play(const QUrl& url, float startPosition) override;
    using MVDeviceSender::play;
    void togglePlayPause() override;
    void stopPlayback() override;
    // `answered` hears the player's answer to the Home key that stops it.
    void stopPlaybackAndNotify(std::function<void()> answered) override;
    void seek(float seconds) override;
    void startMirroring() override;
    void stopMirroring() override;

    // ---- Device description

    QString deviceFriendlyName() const override;
    QString deviceModel() const override;
    MVDeviceType deviceType() const override { return MVDeviceTypeRoku; }
    bool allowsVolumeControl() const override { return false; }
    int supportedAudioCodecType() const override { return ZRAudioCodecTypeAC3; }
    QString deviceIPAddress() const override;

    // ---- Media road (RokuSenderMedia.cpp)

    // The extension, lower-cased, is one the player takes as it is.
    static bool isRokuCompatibleType(const QString& extension);
    // A compatible file with no external or non-default audio track chosen.
    bool canPlayNatively() const;
    void startStreaming() override;
    void startNativePlayback();
    void configureSegmenterWithLastPlayedSegmentNumber(quint64 segmentNumber) override;
    void startHLS();
    void restartHLS() override;
    void selectSubtitleID(int subtitleID) override;
    // The title handed to the player: the media's "title" tag, else the item's title without
    // its extension.
    QString mediaTitle() const;
    // The lower-case extension of the playing item's URL.
    QString mediaFormat() const;

    // ---- Launches

    // Home key, then the launch; `metadata` null: a video named `title`. A failed Home key or
    // launch ends the stream through playbackDidFailWithError.
    void launch(const QString& title, const QString& format, const std::optional<QVariantMap>& audioMetadata);
    void playbackDidFailWithError(const UPPError& error);
    // The alert's text for a failed launch (the player's limited mode named when it refused us).
    QString failureInfo(const UPPError& error) const;

    // ---- Control

    // 1000 when the user agreed to restart the stream to seek.
    int confirmRestartToSeekToTime(float seconds);
    void resumePlaybackAfterPrecaching();
    bool isPauseForShortagePending() const;

    // ---- Following the player

    void startUpdatingTimeline();
    void stopUpdatingTimeline();
    bool isPolling() const { return m_pollingTimer.isActive(); }
    void getCurrentPlaybackPosition();
    // One state reply of the player, to a question asked at `askedAtMs` on the sender's clock
    // (-1: now).
    void handlePlaybackInfo(const QVariantMap& reply, qint64 askedAtMs = -1);
    void schedulePlaybackStartCheck();
    void invalidatePlaybackStartCheckTimer();
    bool isPlaybackStartCheckPending() const { return m_startCheckTimer.isActive(); }
    void playbackStartTimeoutOccurred();

    // The id of the channel a state reply names; empty when it names none.
    static QString pluginID(const QVariantMap& reply);
    // Whether the player plays our stream or launches it, as far as its replies tell: a stop sends
    // the Home key only then.
    bool isPlayerOnOurStream() const { return m_playerOnOurStream; }

    // The leading integer of "12345 ms"; 0 when there is none.
    static qint64 leadingInteger(const QString& text);
    // Less than one second left of what the player was given: time to ask whether the item has
    // finished (hasPlayedToTheEnd decides).
    static bool isNearEndOfPlayback(qint64 positionMs, qint64 durationMs);

    // ---- Segmenters

    void segmenterDidExtractSegment(int segment) override;
    bool shouldSuspendSegmenting() override;
    void handleNotEnoughSegmentsReadyForDeployment() override;
    void capturedStreamSegmenterDidExtractSegment(int segment) override;
    void doStartMirroring();

protected:
    // Subtitles turned off keep the player's own choice.
    int subtitleIDWhenSubtitlesAreOff() const override;
    void logMessage(const QString& text) const override;

private:
    // The Play key to pause during a shortage, at most once until the player shows it paused.
    void pauseForShortage();
    void postEndOfPlayback(const QString& logLine);
    // The one place where a stop of the player is decided: the Home key, only while the player
    // plays or launches our stream. Answers whether it went.
    bool sendHomeIfOnOurStream(std::function<void()> answered);
    // A reply names another channel than ours.
    void anotherChannelPlays(const QString& plugin);
    void logUnknownState(const QString& state);
    QString localAddress() const;
    std::weak_ptr<RokuSender> weakSelf();

    std::shared_ptr<UPPRokuDevice> m_device;
    QTimer m_pollingTimer;
    QTimer m_startCheckTimer;
    int m_startCheckInterval = kPlaybackStartTimeoutSeconds * 1000;
    bool m_pollOutstanding = false;
    // Counts launches and stops: completions of an earlier one are ignored.
    quint64 m_launch = 0;
    // The end of the current launch was reported; its later replies change nothing.
    bool m_endReported = false;
    // The sender's clock, and when the question was asked whose answer showed our channel playing
    // at the last position (-1: not known to play since).
    QElapsedTimer m_clock;
    qint64 m_playingPositionAskedAtMs = -1;
    // From our launch command until the player is left (Home), or a reply shows another channel
    // or our channel closed.
    bool m_playerOnOurStream = false;
    // A reply of this stream named our channel: another one named later has taken the player over
    // (before that, it may be the channel the player is leaving for our launch).
    bool m_ourChannelSeen = false;
    QString m_loggedOtherChannel;
    QElapsedTimer m_pauseForShortageSent;
    QSet<QString> m_loggedUnknownStates;
    QString m_lastLoggedPlayerInfo; // the state replies' log line is written when this changes
    char m_delayedCallOwner = 0;    // owner of the delayed restart
    QString m_address;              // the local address in the URLs handed over
};
