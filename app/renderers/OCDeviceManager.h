#pragma once

#include "renderers/OCCastChannel.h"
#include "renderers/OCDevice.h"
#include "renderers/OCError.h"
#include "renderers/OCMediaStatus.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class OCDefaultMediaReceiverController;
class OCDeviceManagerDelegate;

// The session with one Cast device: the connection (OCCastChannel), the device's own receiver
// namespace (launch and stop of an application, volume, the device's status), and the routing of
// an application's namespaces to the controllers added with addChannel().
//
// Connect: TLS, then CONNECT to the device; deviceManagerDidConnect follows (or a failure after
// at most the connect time-out). launchApplication(): LAUNCH; once the device's status lists the
// application, CONNECT to its transport and applicationDidLaunchSuccessfully on the controllers
// (or a failure after the launch time-out). A device that closes or falls silent ends the session
// with deviceManagerDidDisconnectWithError.
//
// Main thread only. setDelegate(nullptr) stops every further callback to the delegate.
class OCDeviceManager : public QObject
{
    Q_OBJECT
public:
    // How long a disconnect() after a stop during an unanswered LAUNCH waits for the device to name
    // the launched session, and a quit's disconnect() after a stop during our unanswered LOAD for
    // the device to name our media session, so that it can be stopped: as long as quitting waits
    // for a receiver's answer to its stop. Any other stop waits for our LOAD's answer up to the
    // load time-out.
    static constexpr int kLaunchAnswerAfterStopMs = 2000;

    OCDeviceManager(OCDevicePtr device, QString clientPackageName);
    ~OCDeviceManager() override;

    OCDevicePtr device() const { return m_device; }
    void setDelegate(OCDeviceManagerDelegate* delegate) { m_delegate = delegate; }
    OCDeviceManagerDelegate* delegate() const { return m_delegate; }

    // Test seams.
    void setConnectTimeout(int milliseconds) { m_channel.setConnectTimeout(milliseconds); }
    void setLaunchTimeout(int milliseconds) { m_launchTimeoutMs = milliseconds; }
    void setHeartbeatInterval(int milliseconds) { m_channel.setHeartbeatInterval(milliseconds); }

    // Nothing when connected or connecting. A stop still waiting for a launch's answer on the same
    // device (stopApplication() during an unanswered LAUNCH) is given up: the application that
    // launch starts is this session's to use.
    void connect();
    bool isConnected() const { return m_connected; }
    void addChannel(OCDefaultMediaReceiverController* controller);
    void launchApplication(const QString& applicationID);
    void setVolume(double level); // 0 to 1
    void setMuted(bool muted);
    // STOP of the launched application. While its LAUNCH is unanswered, the application is stopped
    // as soon as the device's answer to that LAUNCH names its session (or not at all when the
    // launch fails, or when only the device's statuses to every sender name a session). An
    // application that ran before our LAUNCH (the device answered by joining another sender's) is
    // not ours to stop: nothing is sent.
    void stopApplication();
    // Whether the device answered our LAUNCH with the session of an application that was running
    // before it.
    bool joinedRunningApplication() const { return m_joinedRunningApplication; }
    // Leaves the application and the device (CLOSE to both) and closes the connection once those
    // frames have left; reports deviceManagerDidDisconnectWithError with no error. After a
    // stopApplication() during an unanswered LAUNCH, the connection stays open (quietly, no
    // callbacks) until the launch is answered and the application stopped, fails or times out, or
    // a new session connects to the device, for kLaunchAnswerAfterStopMs at most. So it does after
    // a controller's stop during its unanswered LOAD in an application that ran before our launch
    // (which is not ours to stop): until the LOAD is answered and our media stopped, fails or times
    // out (OCDefaultMediaReceiverController::stopsWhenLoaded), for `loadAnswerWaitMs` at most (the
    // load time-out when negative). `closed` (when given) hears when the connection has closed (at
    // once when there was none), also after the manager is gone.
    void disconnect(std::function<void()> closed = {}, int loadAnswerWaitMs = -1);
    // Lets go of the manager: no callbacks any more, and it deletes itself from the event loop, or,
    // while a disconnect() waits for the launch's answer, once that wait is over.
    void retire();

    // The launched application (empty until launched).
    QString applicationSessionID() const { return m_sessionID; }
    QString applicationTransportID() const { return m_transportID; }
    // For the controllers: a message to the application's transport (also while a disconnect()
    // waits for an answer); false when none is joined.
    bool sendToApplication(const QString& nameSpace, const QJsonObject& payload);
    qint64 nextRequestId() { return ++m_requestId; }
    // For the controllers: a stop that waited for the answer to a LOAD has gone, or will not.
    void mediaStopSettled();

private:
    void channelOpened();
    void channelClosed(const OCError& error);
    void messageReceived(const OCCastMessage& message);
    void receiverStatusReceived(const QJsonObject& payload);
    void launchFailed(const OCError& error);
    // A new session of ours connects to the device: the stop waiting for the launch's answer is
    // given up, and a disconnect() that waited for it closes now.
    void leaveLaunchToNewSession();
    // The end of a disconnect() that waited for the launch's answer.
    void finishClosing();
    void sendToReceiver(const QString& nameSpace, const QJsonObject& payload);
    QList<OCDefaultMediaReceiverController*> liveControllers() const;
    // A controller's stop waits for the answer to its LOAD.
    bool aStopWaitsForALoad() const;
    // The longest load time-out of the controllers whose stop waits for their LOAD's answer.
    int longestLoadTimeout() const;

    OCDevicePtr m_device;
    QString m_clientPackageName;
    OCDeviceManagerDelegate* m_delegate = nullptr;
    OCCastChannel m_channel;
    QList<QPointer<OCDefaultMediaReceiverController>> m_controllers;
    bool m_connected = false;
    QString m_launchingApplicationID; // set from LAUNCH until the application runs or fails
    bool m_stopWhenLaunched = false;  // stopApplication() came while the launch was unanswered
    bool m_closing = false;           // disconnected, the connection open until the launch is answered
    bool m_retired = false;           // retire() came while closing: deleted once closed
    QTimer m_closingTimer;            // the bound of the closing wait
    int m_closingWaitMs = kLaunchAnswerAfterStopMs;
    std::function<void()> m_closed; // the disconnect()'s `closed` meanwhile
    qint64 m_launchRequestId = -1;
    qint64 m_connectStatusRequestId = -1;
    // The application sessions the device reported before our LAUNCH (someone else's).
    QStringList m_sessionsRunningBefore;
    bool m_joinedRunningApplication = false;
    // The session that the answer to our LAUNCH named, until it runs (its transport known).
    QString m_launchedSessionID;
    QString m_applicationID;
    QString m_sessionID;
    QString m_transportID;
    qint64 m_requestId = 0;
    int m_launchTimeoutMs;
    QTimer m_launchTimer;
};
