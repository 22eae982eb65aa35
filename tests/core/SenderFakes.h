#pragma once

// Fakes around the senders: a main view, a sender host and analytics that record what they are
// asked, and a sender that records the device operations and can post the end of playback.
// Every fake writes into one shared CallLog, so tests can check the order across them.

#include "base/MVNotifications.h"
#include "core/AnalyticsInterface.h"
#include "core/MVDeviceSender.h"
#include "core/MainViewInterface.h"
#include "core/SenderHost.h"
#include "platform/NotificationCenter.h"

#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

namespace mv::test {

struct CallLog
{
    QStringList calls;
    void add(const QString& call) { calls.append(call); }
    int count(const QString& call) const { return int(calls.count(call)); }
    // The entries that begin with the prefix, in order.
    QStringList starting(const QString& prefix) const
    {
        QStringList result;
        for (const QString& call : calls) {
            if (call.startsWith(prefix))
                result.append(call);
        }
        return result;
    }
};

class RecordingMainView : public mv::MainViewInterface
{
public:
    explicit RecordingMainView(CallLog& log) : m_log(log) {}

    void prepareToStream() override { m_log.add(QStringLiteral("view.prepareToStream")); }
    void showControls() override { m_log.add(QStringLiteral("view.showControls")); }
    void updateUIAfterPlaybackFinish() override
    {
        m_log.add(QStringLiteral("view.updateUIAfterPlaybackFinish"));
    }
    void showScreenMirroringTip() override { m_log.add(QStringLiteral("view.showScreenMirroringTip")); }
    void setPhaseTitle(const QString& title, double, mv::ButtonAction cancel, mv::ButtonAction skip) override
    {
        m_log.add(QStringLiteral("view.phase ") + title);
        lastCancel = cancel;
        lastSkip = skip;
    }
    void setActionTitle(const QString& title, double, mv::ButtonAction cancel, mv::ButtonAction skip) override
    {
        m_log.add(QStringLiteral("view.action ") + title);
        lastCancel = cancel;
        lastSkip = skip;
    }
    void updateProgress(double progress) override
    {
        m_log.add(QStringLiteral("view.progress %1").arg(progress));
    }
    void willStartCaching() override { m_log.add(QStringLiteral("view.willStartCaching")); }
    void updateCachingProgress(double progress) override
    {
        m_log.add(QStringLiteral("view.cachingProgress %1").arg(progress));
    }
    void didFinishCaching() override { m_log.add(QStringLiteral("view.didFinishCaching")); }
    void updateStatusMessage(const QString& message, bool hide) override
    {
        m_log.add(QStringLiteral("view.status ") + message + (hide ? QStringLiteral(" [hides]") : QString()));
    }
    void setupUIForStreamingMediaWithStartTime(double seconds) override
    {
        m_log.add(QStringLiteral("view.streamingUI %1").arg(seconds));
    }
    void setupUIForMirroring() override { m_log.add(QStringLiteral("view.mirroringUI")); }

    mv::ButtonAction lastCancel;
    mv::ButtonAction lastSkip;

private:
    CallLog& m_log;
};

class RecordingAnalytics : public mv::AnalyticsInterface
{
public:
    explicit RecordingAnalytics(CallLog& log) : m_log(log) {}
    void sendEvent(const QString& action, const QString& label, qint64 value) override
    {
        m_log.add(QStringLiteral("event %1 %2 %3").arg(action, label).arg(value));
    }

private:
    CallLog& m_log;
};

// A controller stand-in for the sender base's tests.
class FakeSenderHost : public mv::SenderHost
{
public:
    explicit FakeSenderHost(CallLog& log) : m_log(log), view(log), events(log) {}

    mv::MainViewInterface* mainView() const override { return &view; }
    PlaylistItemPtr playingItem() const override { return item; }
    bool isCurrentSender(const MVDeviceSender* sender) const override { return sender == current; }
    void stopPlayback() override { m_log.add(QStringLiteral("host.stopPlayback")); }
    void runAlertWithTitle(const QString& title, const QString& info, mv::AlertStyle) override
    {
        m_log.add(QStringLiteral("host.alert ") + title);
        alertInfos.append(info);
        if (during)
            during();
    }
    void runAlertCouldNotAddSubtitles(const QString& path) override
    {
        m_log.add(QStringLiteral("host.couldNotAddSubtitles ") + path);
    }
    mv::AnalyticsInterface* analytics() const override { return &events; }
    QString serveFileAtPath(const QString& path, const QString& mimeType,
                            const QString& forcedSubtitleURL) override
    {
        return serveFile ? serveFile(path, mimeType, forcedSubtitleURL) : QString();
    }
    quint16 fileServerPort() override { return filePort ? filePort() : 0; }
    QString serveCaptureStream() override { return serveCapture ? serveCapture() : QString(); }

    PlaylistItemPtr item;
    // The file server, when the test gives one.
    std::function<QString(const QString&, const QString&, const QString&)> serveFile;
    std::function<quint16()> filePort;
    std::function<QString()> serveCapture;
    const MVDeviceSender* current = nullptr;
    QStringList alertInfos;
    std::function<void()> during; // runs while an alert is "open"

private:
    CallLog& m_log;

public:
    mutable RecordingMainView view;
    mutable RecordingAnalytics events;
};

// A host whose stop operation stops the sender and lets go of it, as the controller does.
class StoppingSenderHost : public FakeSenderHost
{
public:
    using FakeSenderHost::FakeSenderHost;
    void stopPlayback() override
    {
        FakeSenderHost::stopPlayback();
        if (sender) {
            sender->stopPlayback();
            sender->setHost(nullptr);
        }
    }
    MVDeviceSender* sender = nullptr;
};

// A sender that records the device operations ("<name>.play <url> <start>", "<name>.stopPlayback",
// ...). Like the receivers' senders it writes the playing item's resume position when it stops a
// file, and it can post the end of playback from inside its stop.
class FakeDeviceSender : public MVDeviceSender
{
public:
    FakeDeviceSender(CallLog& log, MVDeviceType type, const QString& name = QStringLiteral("sender"))
        : m_log(log), m_type(type), m_name(name)
    {}

    MVDeviceType deviceType() const override { return m_type; }
    QString deviceFriendlyName() const override { return m_name; }
    QString deviceIPAddress() const override { return ipAddress; }

    void play(const QUrl& url, float startPosition) override
    {
        m_log.add(QStringLiteral("%1.play %2 %3").arg(m_name, url.fileName()).arg(double(startPosition)));
        setState(MVDeviceSenderStatePlayRequested);
        if (tracksResumePoint)
            beginResumePoint(startPosition); // as a stream that parses its media first
        else
            setCurrentPosition(startPosition);
    }
    void togglePlayPause() override { m_log.add(m_name + QStringLiteral(".togglePlayPause")); }
    void setVolume(float volume) override
    {
        m_log.add(m_name + QStringLiteral(".setVolume %1").arg(double(volume)));
    }
    void setMute(bool mute) override { m_log.add(m_name + QStringLiteral(".setMute %1").arg(mute)); }
    void seek(float seconds) override { m_log.add(m_name + QStringLiteral(".seek %1").arg(double(seconds))); }
    void startMirroring() override
    {
        m_log.add(m_name + QStringLiteral(".startMirroring"));
        setState(MVDeviceSenderStatePresegmenting);
    }
    void stopMirroring() override { m_log.add(m_name + QStringLiteral(".stopMirroring")); }
    void stopPlayback() override
    {
        m_log.add(m_name + QStringLiteral(".stopPlayback"));
        if (!isMirroring())
            saveStoppedPositionInPlayingItem();
        setState(MVDeviceSenderStateStopped);
        if (postsEndOfPlaybackWhenStopped)
            postEndOfPlayback();
    }
    // The receiver's answer to the stop comes answersStopAfterMs later (at once with 0, never when
    // negative).
    void stopPlaybackAndNotify(std::function<void()> answered) override
    {
        stopPlayback();
        if (onStopRequest)
            onStopRequest();
        if (!answered || answersStopAfterMs < 0)
            return;
        if (answersStopAfterMs == 0)
            answered();
        else
            QTimer::singleShot(answersStopAfterMs, [answered = std::move(answered)] { answered(); });
    }
    void tryToFindAndConvertExternalSubtitles() override
    {
        m_log.add(m_name + QStringLiteral(".tryToFindAndConvertExternalSubtitles"));
    }
    void tryToFindExternalAudioTracksAndStartPlayback() override
    {
        m_log.add(m_name + QStringLiteral(".tryToFindExternalAudioTracksAndStartPlayback"));
    }
    void stopPresegmenting() override { m_log.add(m_name + QStringLiteral(".stopPresegmenting")); }
    // Where the stop request is written to the network, when set (the fake writes nothing itself).
    std::function<void()> onStopRequest;
    void logMessage(const QString& text) const override
    {
        MVDeviceSender::logMessage(text);
        if (onLogLine)
            onLogLine(text);
    }

    // What the receivers' senders post when the device reports the end of the media.
    void postEndOfPlayback()
    {
        mv::NotificationCenter::defaultCenter().post(m_type == MVDeviceTypeAirPlay
                                                         ? MVNotificationAirPlayDeviceDidFinishPlaying
                                                         : MVNotificationExternalPlaybackDidFinish);
    }

    // What the receivers' senders do when the device says the media ended: the item has
    // finished only when its positions came near the end (the last one plus `runOn`, the time the
    // receiver is known to have played on since); otherwise the stream stops.
    void receiverSaysEnded(double runOn = 0)
    {
        if (hasPlayedToTheEnd(runOn))
            postEndOfPlayback();
        else if (host())
            host()->stopPlayback();
    }

    void setSegmentCounts(int precached, int toPrecache)
    {
        precachedSegmentCount = precached;
        segmentCountToPrecache = toPrecache;
    }
    void setSubtitleCounts(quint64 converted, quint64 toConvert)
    {
        convertedSubtitleCount = converted;
        subtitleToConvertCount = toConvert;
    }

    QString name() const { return m_name; }

    QString ipAddress;
    bool postsEndOfPlaybackWhenStopped = false;
    bool tracksResumePoint = false;
    int answersStopAfterMs = 0;
    // Runs on each line of the sender's log as it is written: a step of the test at that moment.
    std::function<void(const QString&)> onLogLine;

private:
    CallLog& m_log;
    MVDeviceType m_type;
    QString m_name;
};

} // namespace mv::test
