/*
 * Drives one sender for the hostile suites. start() detaches and stops any earlier sender, clears
 * the recorded alerts and stop count, then attaches the new sender and plays the one playlist item
 * from position 0. The sender calls back into stopPlayback, runAlertWithTitle and the file-server
 * methods, and status() reports what those calls recorded.
 */
#include "HostileSenderHost.h"

#include "core/MVDeviceSender.h"
#include "media/MVFileServer.h"

#include <QUrl>

HostileSenderHost::HostileSenderHost(MVFileServer& files, const QString& mediaPath)
    : m_files(files), m_item(std::make_shared<PlaylistItem>(QUrl::fromLocalFile(mediaPath)))
{}

void HostileSenderHost::start(std::shared_ptr<MVDeviceSender> sender)
{
    // The old sender is unhooked from this host before it is stopped, and the counters are reset
    // only after that.
    if (m_sender) {
        m_sender->setHost(nullptr);
        m_sender->stopPlayback();
    }
    m_alerts = QJsonArray();
    m_stops = 0;
    m_sender = std::move(sender);
    m_sender->setHost(this);
    m_sender->play(m_item->URL(), 0);
}

QJsonObject HostileSenderHost::status() const
{
    // -1 stands for no sender; with none, "stopped" is true.
    return {{"state", m_sender ? qint64(m_sender->state()) : -1},
            {"stopped", !m_sender || m_sender->state() == MVDeviceSenderStateStopped},
            {"stops", m_stops},
            {"alerts", m_alerts}};
}

void HostileSenderHost::stopPlayback()
{
    ++m_stops;
    if (m_sender)
        m_sender->stopPlayback();
}

void HostileSenderHost::runAlertWithTitle(const QString& title, const QString& info, mv::AlertStyle)
{
    // Only the first 200 characters of the info are kept.
    m_alerts.append(title + QStringLiteral(" | ") + info.left(200));
}

QString HostileSenderHost::serveFileAtPath(const QString& path, const QString& mimeType,
                                           const QString& subtitle)
{
    return m_files.serveFileAtPath(path, mimeType, subtitle);
}

quint16 HostileSenderHost::fileServerPort()
{
    return m_files.listeningPort();
}
