#include "ui/AppDelegatePanelHost.h"

#include "core/AnalyticsInterface.h"
#include "core/AppDelegate.h"
#include "core/MVDeviceSender.h"
#include "core/MVTrackMenus.h"
#include "media/MVAudioManager.h"
#include "media/ZRHLSMedia.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>

#include <cstdio>

namespace mv {

AppDelegatePanelHost::AppDelegatePanelHost(AppDelegate& controller, AnalyticsInterface* analytics)
    : m_controller(controller), m_analytics(analytics)
{}

PlaylistItemPtr AppDelegatePanelHost::playingItem() const
{
    return m_controller.playingItem();
}

bool AppDelegatePanelHost::isStreamingActive() const
{
    return m_controller.isStreamingActive();
}

bool AppDelegatePanelHost::isMirroring() const
{
    return m_controller.isMirroring();
}

float AppDelegatePanelHost::currentPosition() const
{
    return m_controller.currentPosition();
}

bool AppDelegatePanelHost::isVolumeMuted() const
{
    return m_controller.isVolumeMuted();
}

void AppDelegatePanelHost::setVolumeMuted(bool muted)
{
    m_controller.setVolumeMuted(muted);
}

float AppDelegatePanelHost::volumeBeforeMute() const
{
    return m_controller.volumeBeforeMute();
}

void AppDelegatePanelHost::setVolumeBeforeMute(float volume)
{
    m_controller.setVolumeBeforeMute(volume);
}

MVDeviceType AppDelegatePanelHost::senderDeviceType() const
{
    const auto sender = m_controller.deviceSender();
    return sender ? sender->deviceType() : MVDeviceTypeNone;
}

bool AppDelegatePanelHost::senderAllowsVolumeControl() const
{
    const auto sender = m_controller.deviceSender();
    return !sender || sender->allowsVolumeControl();
}

bool AppDelegatePanelHost::isMirroringWithoutAudio() const
{
    const auto sender = m_controller.deviceSender();
    return !sender || sender->isMirroringWithoutAudio();
}

double AppDelegatePanelHost::streamingMediaDuration() const
{
    const auto sender = m_controller.deviceSender();
    const auto media = sender ? sender->streamingMedia() : nullptr;
    return media ? media->duration() : 0;
}

void AppDelegatePanelHost::togglePlayPause()
{
    m_controller.togglePlayPause();
}

void AppDelegatePanelHost::playPreviousItem()
{
    m_controller.playPreviousItem();
}

void AppDelegatePanelHost::playNextItem()
{
    m_controller.playNextItem();
}

void AppDelegatePanelHost::seek(float seconds)
{
    m_controller.seek(seconds);
}

void AppDelegatePanelHost::setVolume(float volume)
{
    m_controller.setVolume(volume);
}

void AppDelegatePanelHost::setMute(bool mute)
{
    m_controller.setMute(mute);
}

void AppDelegatePanelHost::stopPlayback()
{
    m_controller.stopPlayback();
}

void AppDelegatePanelHost::restartMirroring()
{
    const auto sender = m_controller.deviceSender();
    if (sender && sender->captureScreen())
        m_controller.startMirroringScreen(sender->captureScreen());
}

void AppDelegatePanelHost::closePopover()
{
    m_controller.closePopover();
}

AlertResponse AppDelegatePanelHost::runModal(const AlertRequest& request)
{
    return m_controller.runModal(request);
}

void AppDelegatePanelHost::runAlertWithTitle(const QString& title, const QString& infoText)
{
    m_controller.runAlertWithTitle(title, infoText, AlertStyle::Warning);
}

const MVTrackMenu* AppDelegatePanelHost::subtitleTracksMenu()
{
    return &m_controller.trackMenus().subtitleTracksMenu();
}

const MVTrackMenu* AppDelegatePanelHost::audioTracksMenu()
{
    return &m_controller.trackMenus().audioTracksMenu();
}

MVTrackMenu AppDelegatePanelHost::mediaInfoMenu()
{
    return m_controller.trackMenus().mediaInfoMenu();
}

bool AppDelegatePanelHost::isAudioDriverInstalled()
{
    return MVAudioManager::sharedAudioManager().isAudioDriverInstalled();
}

MicrophoneAuthorization AppDelegatePanelHost::microphoneAuthorizationStatus()
{
    // Linux desktops let every native program record: access is always granted.
    return MicrophoneAuthorization::Authorized;
}

void AppDelegatePanelHost::requestMicrophoneAccess(std::function<void(bool granted)> done)
{
    if (done)
        done(true);
}

bool AppDelegatePanelHost::openAudioDriverInstaller()
{
    return MVAudioManager::sharedAudioManager().installAudioDriver();
}

void AppDelegatePanelHost::openUrl(const QUrl& url)
{
    if (!QDesktopServices::openUrl(url))
        std::printf("[UI] Could not open %s.\n", url.toString().toUtf8().constData());
}

void AppDelegatePanelHost::revealFile(const QString& path)
{
    // The file manager's D-Bus interface selects the file; without one, the folder opens.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
    if (reply.type() != QDBusMessage::ErrorMessage)
        return;
    openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

void AppDelegatePanelHost::sendAnalyticsEvent(const QString& action, const QString& label, qint64 value)
{
    if (m_analytics)
        m_analytics->sendEvent(action, label, value);
}

} // namespace mv
