#pragma once

#include "renderers/OCError.h"
#include "renderers/OCMediaStatus.h"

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
// dropped with a log line. A load not answered within the load time-out counts as failed.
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

    // activeTrackIds: nullopt sends none.
    void loadMedia(const OCMediaInformation& media, double playPosition,
                   const std::optional<QList<int>>& activeTrackIds);
    void play();
    void pause();
    void stop();
    void seekToPosition(double seconds);
    // Empty: text tracks off.
    void editTracksInfo(const QList<int>& activeTrackIds);
    void updateSubtitleStyle(const QJsonObject& style);

    qint64 mediaSessionId() const { return m_mediaSessionId; }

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

    QString m_nameSpace;
    OCDefaultMediaReceiverControllerDelegate* m_delegate = nullptr;
    QPointer<OCDeviceManager> m_manager;
    qint64 m_mediaSessionId = 0;
    qint64 m_loadRequestId = -1;
    double m_duration = 0; // last reported; later statuses may leave it out
    int m_loadTimeoutMs;
    QTimer m_loadTimer;
};
