#pragma once

#include "base/PlaylistItem.h"
#include "core/SenderHost.h"

#include <QJsonArray>
#include <QJsonObject>

#include <memory>

class MVDeviceSender;
class MVFileServer;

// The controller's part for one sender of a hostile-suite target: it plays the media, stops the
// sender when asked and keeps the alerts the user would see.
class HostileSenderHost : public mv::SenderHost
{
public:
    HostileSenderHost(MVFileServer& files, const QString& mediaPath);

    // Stops the sender before (if any), then plays the media with this one.
    void start(std::shared_ptr<MVDeviceSender> sender);
    // The sender's state, whether it stopped, how often the host was asked to stop, the alerts.
    QJsonObject status() const;

    mv::MainViewInterface* mainView() const override { return nullptr; }
    PlaylistItemPtr playingItem() const override { return m_item; }
    bool isCurrentSender(const MVDeviceSender* sender) const override { return sender == m_sender.get(); }
    void stopPlayback() override;
    void runAlertWithTitle(const QString& title, const QString& info, mv::AlertStyle) override;
    QString serveFileAtPath(const QString& path, const QString& mimeType, const QString& subtitle) override;
    quint16 fileServerPort() override;

private:
    MVFileServer& m_files;
    PlaylistItemPtr m_item;
    std::shared_ptr<MVDeviceSender> m_sender;
    QJsonArray m_alerts;
    int m_stops = 0;
};
