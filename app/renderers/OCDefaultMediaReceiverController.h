#pragma once

#include "renderers/OCError.h"
#include "renderers/OCMediaStatus.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <optional>

class OCDefaultMediaReceiverControllerDelegate;
class OCDeviceManager;
class OCMediaInformation;

// Controls the default media receiver application through the media namespace: load, play,
// pause, stop, seek and text tracks, and reports its media status. Added to a device manager with
// addChannel(); commands before the application runs, or before a media session exists, are
// dropped with a log line, except a stop while our LOAD is on its way: our media is stopped once the
// answer names its session (stopsWhenLoaded), unless the LOAD fails or the load time-out passes
// first. A load not answered within the load time-out counts as failed.
//
// Only our media is reported and commanded: the media session that the answer to our LOAD names,
// or that a status names with our content (its unique name, in any form). Other senders may load
// their media into the same application, on our media session or a new one: a status that names
// another content, on our media session or on another that holds media, means ours was replaced
// (mediaReceiverControllerMediaWasReplaced): from then on no command names a media session and no
// status is reported, until our next LOAD. A session renumbered without another content is no
// such evidence.
//
// Main thread only.
class OCDefaultMediaReceiverController : public QObject
{
    Q_OBJECT
public:
    explicit OCDefaultMediaReceiverController(QString nameSpace);
    ~OCDefaultMediaReceiverController() override;

    QString nameSpace() const { return m_nameSpace; }
    void setDelegate(OCDefaultMediaReceiverControllerDelegate* delegate) { m_delegate = delegate; }
    void setLoadTimeout(int milliseconds) { m_loadTimeoutMs = milliseconds; }
    int loadTimeoutMs() const { return m_loadTimeoutMs; }

    // activeTrackIds: nullopt sends none.
    void loadMedia(const OCMediaInformation& media, double playPosition,
                   const std::optional<QList<int>>& activeTrackIds);
    void play();
    void pause();
    // STOP of our media session; while our LOAD is unanswered, once its answer names the session
    // (that answer is then reported to nobody: our media ends there).
    void stop();
    // A stop waits for the answer to our LOAD. The device manager hears when that wait ends
    // (OCDeviceManager::mediaStopSettled).
    bool stopsWhenLoaded() const { return m_stopWhenLoaded; }
    void seekToPosition(double seconds);
    // Empty: text tracks off.
    void editTracksInfo(const QList<int>& activeTrackIds);
    void updateSubtitleStyle(const QJsonObject& style);

    // Asks for the status of our media; nothing without a media session of ours, or while an
    // earlier request still waits for its answer (kStatusAnswerMs at most).
    void requestStatus();
    static constexpr int kStatusAnswerMs = 5000;

    // Our media session; 0 before the receiver names it, and once another sender's media replaced it.
    qint64 mediaSessionId() const { return m_mediaSessionId; }
    // The contentId of our last LOAD.
    QString loadedContentId() const { return m_contentId; }
    bool mediaWasReplaced() const { return m_replaced; }

    // From the device manager.
    void attachToDeviceManager(OCDeviceManager* manager) { m_manager = manager; }
    void applicationDidLaunch();
    void applicationDidFailToLaunch(const OCError& error);
    void receiverStatusDidUpdate(const OCReceiverStatus& status);
    void messageReceived(const QJsonObject& payload);

private:
    bool sendMediaCommand(const char* what,
                          const std::function<QJsonObject(qint64 session, qint64 request)>& make);
    void loadFailed(const OCError& error);
    // The stop that waited for our LOAD's answer has gone, or will not.
    void endStopWhenLoaded();
    // Whether a content is ours: our contentId, or any content that carries its unique name.
    bool namesOurContent(const QString& contentId) const;
    // Whether a status is about our media.
    bool isOurs(const OCMediaStatus& status, bool answersLoad) const;
    // Whether a status that is not about our media means another sender's media replaced ours.
    bool replacesOurs(const OCMediaStatus& status) const;

    QString m_nameSpace;
    OCDefaultMediaReceiverControllerDelegate* m_delegate = nullptr;
    QPointer<OCDeviceManager> m_manager;
    qint64 m_mediaSessionId = 0;
    qint64 m_loadRequestId = -1;
    bool m_stopWhenLoaded = false; // stop() came while the LOAD was unanswered
    QString m_contentId;
    bool m_replaced = false;
    qint64 m_statusRequestId = -1;
    QElapsedTimer m_statusRequestClock;
    double m_duration = 0; // last reported; later statuses may leave it out
    int m_loadTimeoutMs;
    QTimer m_loadTimer;
};
