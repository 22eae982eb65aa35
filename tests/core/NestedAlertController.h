#pragma once

// The application's controller and streaming control as the host of a real sender, with an
// alert presenter that behaves like a modal dialog a user is reading: its event loop runs
// (timers fire, sockets are read, deferred deletions of that loop happen) for longer than every
// close timer of the senders' connections before the alert is answered. A sender's handler
// still on the stack under such an alert uses what the loop freed; the tests that use this run
// under valgrind as well, which reports it.

#include "base/PlaylistItem.h"
#include "core/AlertPresenter.h"
#include "core/AppDelegate.h"
#include "core/MVDeviceSender.h"
#include "core/StreamingControl.h"

#include "support/TestUtils.h"

#include <QEventLoop>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

namespace mv::test {

class NestedLoopAlerts : public mv::AlertPresenter
{
public:
    // Longer than the longest close timer of a connection (the AirPlay transport's 5 s, the
    // Cast channel's 2 s), and scaled on top for slow runs.
    static int holdMs() { return 5000 + scaledMs(1500); }

    mv::AlertResponse runModal(const mv::AlertRequest& request) override
    {
        shown << request.message;
        ++depth;
        QEventLoop loop;
        QTimer::singleShot(holdMs(), &loop, &QEventLoop::quit);
        loop.exec();
        --depth;
        if (afterHold)
            afterHold();
        ++answered;
        return {0, false};
    }
    QStringList runOpenPanel(const mv::OpenPanelRequest&) override { return {}; }

    QStringList shown; // the messages, in the order the alerts opened
    int depth = 0;     // alerts open now
    int answered = 0;  // alerts closed
    // Runs when the alert's loop has ended, before it answers.
    std::function<void()> afterHold;
};

// The streaming control, with a stand-in for the file server when the test gives one.
class ServingStreamingControl : public StreamingControl
{
public:
    using StreamingControl::StreamingControl;
    QString serveFileAtPath(const QString& path, const QString& mimeType,
                            const QString& forcedSubtitleURL) override
    {
        return serveFile ? serveFile(path, mimeType, forcedSubtitleURL)
                         : StreamingControl::serveFileAtPath(path, mimeType, forcedSubtitleURL);
    }
    quint16 fileServerPort() override { return filePort ? filePort() : StreamingControl::fileServerPort(); }

    std::function<QString(const QString&, const QString&, const QString&)> serveFile;
    std::function<quint16()> filePort;
};

// A controller with the streaming control as its streaming service and the nested alerts.
// The sender is handed over as the streaming control hands over the one it makes; the test
// keeps only a weak reference, so that the controller's release is the last one.
class NestedAlertController
{
public:
    NestedAlertController() { setDiscovery(nullptr); }
    ~NestedAlertController() { streaming.stopPlayback(); }

    void adopt(const std::shared_ptr<MVDeviceSender>& sender, const QString& path, qint64 length = 20)
    {
        item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(path));
        item->setLength(length);
        item->setState(MVPlaylistItemStatePlaying);
        controller.setPlayingItem(item);
        sender->setHost(&streaming);
        controller.setDeviceSender(sender);
        controller.setStreamingActive(true);
    }
    void setDiscovery(mv::DiscoveryInterface* discovery)
    {
        AppDelegate::Services services;
        services.alerts = &alerts;
        services.streaming = &streaming;
        services.discovery = discovery;
        controller.setServices(services);
    }
    // Whether the alert about the lost device has been answered and the stream is over.
    bool settled() const
    {
        return alerts.answered > 0 && alerts.depth == 0 && !controller.isStreamingActive() &&
               controller.queuedAlertCount() == 0;
    }

    NestedLoopAlerts alerts;
    AppDelegate controller;
    ServingStreamingControl streaming{controller};
    PlaylistItemPtr item;
};

} // namespace mv::test
