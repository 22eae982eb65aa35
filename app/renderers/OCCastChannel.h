#pragma once

#include "renderers/OCCastMessage.h"
#include "renderers/OCError.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

#include <QSslSocket>

// The transport of one Cast connection: TLS to the device, frames in and out, and the heartbeat.
//
// The device presents a self-signed certificate and offers nothing a sender could check it
// against, so any certificate is accepted: the channel does not authenticate the device.
// Incoming frames are bounded (OCCastProtocol::kMaxFrameLength); an oversized or malformed frame
// ends the connection. Frames are read at a bounded rate (OCCastProtocol::kMaxFramesPerSecond); a
// device that keeps the reading at that rate ends the connection as misbehaving. Once open, the channel PINGs
// every heartbeat period and answers the device's PINGs; when nothing at all arrives for two periods the
// device counts as lost.
//
// Main thread only; the handlers are called from the socket's signals, never re-entrantly from
// a call of the channel's own (except close(), which calls none).
class OCCastChannel : public QObject
{
    Q_OBJECT
public:
    OCCastChannel();
    ~OCCastChannel() override;

    // Starts loading the TLS backend on a worker thread (once per process), so that the first
    // connection does not load it on the event loop. open() waits for it, off the event loop.
    static void prepareTls();

    std::function<void()> onOpen;
    std::function<void(const OCCastMessage&)> onMessage;
    // The connection ended without close() being called (or never opened).
    std::function<void(const OCError&)> onClosed;

    void setConnectTimeout(int milliseconds) { m_connectTimeoutMs = milliseconds; }
    void setHeartbeatInterval(int milliseconds) { m_heartbeatIntervalMs = milliseconds; }

    void open(const QString& host, quint16 port);
    bool isOpen() const { return m_open; }
    bool isOpening() const { return m_socket && !m_open; }
    // Queues one frame; nothing when not open.
    void send(const OCCastMessage& message);
    // Ends the connection after the queued frames have left (no nested event loop: the socket
    // flushes from the event loop and closes itself, also when the channel is gone meanwhile).
    // No handler is called afterwards; `closed` (when given) hears, once, when the connection has
    // closed or was given up after kCloseGraceMs (at once when there was none).
    void close(std::function<void()> closed = {});

private:
    void socketEncrypted();
    void socketReadyRead();
    // Counts the frames of the current second; false once the second's share is used up.
    bool takeFrameAllowance();
    void fail(const OCError& error);
    void resetSilenceTimer();
    void releaseSocket();

    QPointer<QSslSocket> m_socket;
    OCCastFrameDecoder m_decoder;
    bool m_open = false;
    int m_connectTimeoutMs;
    int m_heartbeatIntervalMs;
    QTimer m_connectTimer;
    QTimer m_pingTimer;
    QTimer m_silenceTimer;
    QTimer m_resumeReadingTimer; // reading paused for the rest of a second
    QElapsedTimer m_rateWindow;
    int m_framesInWindow = 0;
    int m_saturatedWindows = 0; // seconds in a row that used up their share
};
