#pragma once

#include "core/AppDelegate.h"
#include "core/MVDeviceSender.h"
#include "core/StreamingControl.h"
#include "platform/UserDefaults.h"

#include <QElapsedTimer>

#include <memory>

namespace mv::test {

// The program's controller and streaming control around a sender that already streams: the sender
// becomes the controller's current one, hosted by the streaming control, and quit() runs the
// program's quit sequence.
class ControllerQuitRig
{
public:
    explicit ControllerQuitRig(const std::shared_ptr<MVDeviceSender>& sender)
    {
        AppDelegate::Services services;
        services.streaming = &m_streaming;
        m_controller.setServices(services);
        m_controller.applicationDidFinishLaunching({QStringLiteral("auto")});
        sender->setHost(&m_streaming);
        m_controller.setDeviceSender(sender);
        m_controller.setStreamingActive(true);
    }
    ~ControllerQuitRig() { mv::UserDefaults::standard().removeObjectForKey(QStringLiteral("Playlist")); }
    ControllerQuitRig(const ControllerQuitRig&) = delete;
    ControllerQuitRig& operator=(const ControllerQuitRig&) = delete;

    // The quit sequence, as the program runs it when the event loop ends; answers its duration in
    // milliseconds. Nothing runs the event loop afterwards here: what the quit did not send stays
    // unsent, as when the process ends.
    qint64 quit()
    {
        QElapsedTimer clock;
        clock.start();
        m_controller.applicationWillTerminate();
        return clock.elapsed();
    }
    AppDelegate& controller() { return m_controller; }

private:
    AppDelegate m_controller;
    mv::StreamingControl m_streaming{m_controller};
};

} // namespace mv::test
