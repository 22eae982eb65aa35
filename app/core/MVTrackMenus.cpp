/*
 * Builds and keeps the subtitle-track and audio-track menus for what the device sender is
 * streaming, and builds a media-information menu on request. It reaches the playing item, the
 * sender, the open panel, alerts and URL opening only through the hooks it is given. Menu actions
 * capture the sender and m_alive weakly, so an action that fires after this object is gone, or
 * after the sender changed, does nothing. A track choice is written into the media and the
 * playlist item, and then the sender restarts HLS. Chosen files are added only if the sender, and
 * for the open panel also the playing item, is still the one that started the choice. It also
 * shows warning alerts and schedules a delayed Chromecast subtitle-style update, which the
 * destructor cancels.
 */
#include "core/MVTrackMenus.h"

#include "base/Localizer.h"
#include "base/MVNotifications.h"
#include "core/AppDelegate.h"
#include "core/MVDeviceSender.h"
#include "media/MVAutoFileMatcher.h"
#include "media/ZRHLSMedia.h"
#include "platform/ByteCount.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

#include <QAction>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHostAddress>
#include <QThreadPool>

#include <cstdio>

namespace {

const QString kApplicationName = QStringLiteral("Mirvane");

// A null sender gives null media, so callers need to test only the media.
std::shared_ptr<ZRHLSMedia> mediaOf(const std::shared_ptr<MVDeviceSender>& sender)
{
    return sender ? sender->streamingMedia() : nullptr;
}

// The sender's own menu action takes a menu item: hand it one that carries the value.
void selectSubtitlesThroughMenuItem(const std::shared_ptr<MVDeviceSender>& sender, int subtitleID)
{
    if (!sender)
        return;
    // The QAction is built only in a process running a QGuiApplication; otherwise the choice is
    // dropped with a console message.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        std::printf("[Controller] No subtitle choice without a user interface.\n");
        return;
    }
    // The QAction lives only for this call and carries the subtitle ID as its data.
    QAction item;
    item.setCheckable(true);
    item.setData(subtitleID);
    sender->selectedSubtitlesDidChange(&item);
}

bool sameAddress(const QString& a, const QString& b)
{
    const QHostAddress first(a);
    const QHostAddress second(b);
    // Both strings must parse as addresses, so an empty or malformed one never matches.
    // TolerantConversion lets a dotted IPv4 address equal the same address written in IPv4-mapped
    // IPv6 form.
    return !first.isNull() && !second.isNull() && first.isEqual(second, QHostAddress::TolerantConversion);
}

} // namespace

const QUrl& MVTrackMenus::screenRecordingHelpUrl()
{
    // Built on first use and kept for the life of the program, so the returned reference stays
    // valid.
    static const QUrl url(QStringLiteral("https://support.tessaly.us/mir-vane/screen-recording.html"));
    return url;
}

MVTrackMenus::MVTrackMenus(Hooks hooks) : m_hooks(std::move(hooks))
{
    // Missing hooks for subtitle selection, URL opening and the subtitle-file probe get defaults
    // here. Later code calls these three without testing them.
    if (!m_hooks.selectSubtitles)
        m_hooks.selectSubtitles = selectSubtitlesThroughMenuItem;
    if (!m_hooks.openUrl)
        m_hooks.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    if (!m_hooks.isTextBasedSubtitleFile)
        m_hooks.isTextBasedSubtitleFile = [](const QString& path) {
            return MVAutoFileMatcher::isTextBasedSubtitleFile(path);
        };
}

MVTrackMenus::~MVTrackMenus()
{
    // Cancels a pending delayed style update, whose lambda captures this.
    mv::MainQueue::cancelPending(&m_styleUpdateOwner);
}

void MVTrackMenus::clearMenus()
{
    // The media-information menu is not stored here; mediaInfoMenu builds it anew on each call.
    m_subtitleTracks.clear();
    m_audioTracks.clear();
}

// ---- Subtitle-track menu

void MVTrackMenus::fillSubtitleTracksMenu()
{
    const PlaylistItemPtr item = m_hooks.playingItem ? m_hooks.playingItem() : nullptr;
    // For an audio-only WebM item the menu is left as it was, not even cleared.
    if (item && item->isAudioWebm())
        return;
    m_subtitleTracks.clear();
    const auto sender = m_hooks.deviceSender ? m_hooks.deviceSender() : nullptr;
    const auto media = mediaOf(sender);
    // No sender or no media yields an empty stream list, and the menu then holds only the add-file
    // command.
    const auto streams =
        media ? media->streamsOfType<ZRSubtitleStream>() : QList<std::shared_ptr<ZRSubtitleStream>>();
    if (!streams.isEmpty()) {
        // A non-empty stream list implies media, and media implies a sender, so sender is not null
        // here.
        const bool chromecast = sender->deviceType() == MVDeviceTypeChromecast;
        const std::weak_ptr<MVDeviceSender> weakSender = sender;
        const auto select = m_hooks.selectSubtitles;
        // A single action serves every item, because it passes the chosen entry's value. It holds
        // the sender weakly and the select hook by value, so choosing an entry after the sender is
        // gone does nothing.
        const MVTrackMenuEntry::Action action = [weakSender, select](const MVTrackMenuEntry& entry) {
            if (const auto target = weakSender.lock())
                select(target, entry.value);
        };
        // A Chromecast menu gets no "selected by device" entry, so there the "disabled" entry sits
        // at index 0.
        if (!chromecast)
            m_subtitleTracks.append(MVTrackMenuEntry::item(
                Localizer::localizedStringForKey(QStringLiteral("menuItemSelectedByDevice")),
                ZRSubtitleIDSelectedByDevice, action));
        m_subtitleTracks.append(MVTrackMenuEntry::item(
            Localizer::localizedStringForKey(QStringLiteral("menuItemSubtitlesDisabled")),
            ZRSubtitleIDDisabled, action));
        // Streams are grouped by type in this fixed order, and each non-empty group starts with a
        // separator. With embedded and external text streams the menu reads: device, off,
        // separator, embedded streams, separator, external text streams, then the trailing
        // separator.
        for (const ZRSubtitleStreamType type :
             {ZRSubtitleStreamTypeEmbedded, ZRSubtitleStreamTypeExternalText,
              ZRSubtitleStreamTypeExternalVobSub}) {
            bool first = true;
            for (const auto& stream : streams) {
                if (stream->type() != type)
                    continue;
                if (first)
                    m_subtitleTracks.append(MVTrackMenuEntry::separatorEntry());
                first = false;
                m_subtitleTracks.append(
                    MVTrackMenuEntry::item(stream->toString(), stream->subindex(), action));
            }
        }
        m_subtitleTracks.append(MVTrackMenuEntry::separatorEntry());
        // "The receiver chooses" is the first entry, any other choice its own. An AirPlay receiver
        // that chooses shows no subtitles until it asks for some: "off" is checked beside it.
        const int current = media->currentSubtitleID();
        // For a device-selected ID on a Chromecast menu, index 0 is the "disabled" entry, and that
        // entry gets checked. An unknown current ID gives -1 and leaves nothing checked.
        m_subtitleTracks.checkOnly(
            current == ZRSubtitleIDSelectedByDevice ? 0 : m_subtitleTracks.indexOfValue(current));
        // Index 1 is "disabled" here because an AirPlay menu has the device entry at 0.
        if (current == ZRSubtitleIDSelectedByDevice && sender->deviceType() == MVDeviceTypeAirPlay)
            m_subtitleTracks.check(1);
    }
    const std::weak_ptr<bool> alive = m_alive;
    // The add-file command is appended whether or not there are streams. Its action captures this,
    // so it tests alive first and does nothing once this object is destroyed.
    m_subtitleTracks.append(MVTrackMenuEntry::command(
        Localizer::localizedStringForKey(QStringLiteral("menuItemTitleAddSubsFromFile")),
        [this, alive](const MVTrackMenuEntry&) {
            if (alive.lock())
                addSubtitleFile();
        }));
}

// ---- Audio-track menu

void MVTrackMenus::fillAudioTracksMenu()
{
    // Unlike the subtitle menu, this menu is always cleared, even for audio WebM.
    m_audioTracks.clear();
    const auto sender = m_hooks.deviceSender ? m_hooks.deviceSender() : nullptr;
    const auto media = mediaOf(sender);
    const PlaylistItemPtr item = m_hooks.playingItem ? m_hooks.playingItem() : nullptr;
    const std::weak_ptr<bool> alive = m_alive;
    const auto streams =
        media ? media->streamsOfType<ZRAudioStream>() : QList<std::shared_ptr<ZRAudioStream>>();
    if (!streams.isEmpty()) {
        // An entry speaks for the stream that made it, as the subtitle entries do.
        const std::weak_ptr<MVDeviceSender> weakSender = sender;
        // Each action rechecks that its sender is still the current one. An entry left over from
        // an earlier stream therefore cannot change the tracks of a newer one.
        for (const auto& stream : streams)
            m_audioTracks.append(
                MVTrackMenuEntry::item(stream->toString(), stream->subindex(),
                                       [this, alive, weakSender](const MVTrackMenuEntry& entry) {
                                           if (alive.lock() && isCurrentSender(weakSender))
                                               selectedAudioTrackDidChange(entry.value);
                                       }));
        const int current = media->currentAudioID();
        // ZRAudioIDDefault checks the first stream's entry, since no special entries come before
        // the streams. An ID without an entry leaves nothing checked.
        m_audioTracks.checkOnly(current == ZRAudioIDDefault ? 0 : m_audioTracks.indexOfValue(current));
    }
    const QString extension = item ? QFileInfo(item->URL().path()).suffix() : QString();
    // The item's URL suffix decides whether this is video, and BDMV media counts as video whatever
    // the suffix.
    const bool isVideo = AppDelegate::isExtension(extension, MVFileClassVideo) || (media && media->isBDMV());
    if (isVideo && !(item && item->isAudioWebm())) {
        // The separator only goes between stream entries and the command, never at the top of an
        // otherwise empty menu.
        if (!m_audioTracks.isEmpty())
            m_audioTracks.append(MVTrackMenuEntry::separatorEntry());
        m_audioTracks.append(MVTrackMenuEntry::command(
            Localizer::localizedStringForKey(QStringLiteral("menuItemTitleLoadExternalAudio")),
            [this, alive](const MVTrackMenuEntry&) {
                if (alive.lock())
                    addExternalAudioFile();
            }));
    }
}

void MVTrackMenus::selectedAudioTrackDidChange(int audioID)
{
    // The check mark moves first, even when no media is left to take the choice.
    m_audioTracks.checkOnly(m_audioTracks.indexOfValue(audioID));
    const auto sender = m_hooks.deviceSender ? m_hooks.deviceSender() : nullptr;
    const auto media = mediaOf(sender);
    if (!media)
        return;
    media->setCurrentAudioID(audioID);
    if (const PlaylistItemPtr item = m_hooks.playingItem ? m_hooks.playingItem() : nullptr) {
        const auto stream = media->audioStreamWithID(audioID);
        const QString external = stream ? stream->externalAudioPath() : QString();
        // An external track is selected by the item's external path, with the audio ID reset to
        // the default. An internal track stores its ID and clears the external path, so the item
        // never holds both choices.
        if (!external.isEmpty()) {
            item->setSelectedAudioID(ZRAudioIDDefault);
            item->setSelectedExternalAudioTrack(external);
        } else {
            item->setSelectedAudioID(audioID);
            item->setSelectedExternalAudioTrack(QString());
        }
    }
    // sender is not null here, because the media came from it.
    sender->restartHLS();
}

// ---- Adding files

bool MVTrackMenus::isCurrentSender(const std::weak_ptr<MVDeviceSender>& sender) const
{
    const auto target = sender.lock();
    // A sender that has been destroyed, or an unset deviceSender hook, counts as not current.
    return target && m_hooks.deviceSender && m_hooks.deviceSender() == target;
}

QString MVTrackMenus::chooseOneFile(int fileClass)
{
    // Without an open-panel hook nothing can be chosen, and the empty string stands for "no file".
    if (!m_hooks.runOpenPanel)
        return {};
    // The sender and the item are taken before the panel runs, to be compared after it returns.
    const auto sender = m_hooks.deviceSender ? m_hooks.deviceSender() : nullptr;
    const PlaylistItemPtr item = m_hooks.playingItem ? m_hooks.playingItem() : nullptr;
    mv::OpenPanelRequest request;
    request.canChooseFiles = true;
    request.canChooseDirectories = false;
    request.allowsMultipleSelection = false;
    // Only extensions of the requested class can be picked. Any class other than subtitles gets
    // the audio panel title.
    request.allowedExtensions = AppDelegate::getExtensionsForType(fileClass);
    request.message = Localizer::localizedStringForKey(fileClass == MVFileClassSubtitles
                                                           ? QStringLiteral("openPanelTitleAddSubtitles")
                                                           : QStringLiteral("openPanelTitleSelectAudioFile"));
    const QStringList paths = m_hooks.runOpenPanel(request);
    if (paths.isEmpty())
        return {};
    // The panel ran the event loop: the file was chosen for the stream that was playing then.
    const auto senderNow = m_hooks.deviceSender ? m_hooks.deviceSender() : nullptr;
    const PlaylistItemPtr itemNow = m_hooks.playingItem ? m_hooks.playingItem() : nullptr;
    // These are pointer comparisons. Both the same sender streaming another item and another
    // sender with the same item reject the file.
    if (senderNow != sender || itemNow != item) {
        std::printf("[Controller] The stream changed while %s was being chosen; it is not added.\n",
                    QFileInfo(paths.first()).fileName().toUtf8().constData());
        return {};
    }
    // Multiple selection is off, and only the first path is used in any case.
    return paths.first();
}

void MVTrackMenus::addSubtitleFile()
{
    const QString path = chooseOneFile(MVFileClassSubtitles);
    if (!path.isEmpty())
        addSubtitleFileAtPath(path);
}

void MVTrackMenus::addSubtitleFileAtPath(const QString& path)
{
    const auto sender = m_hooks.deviceSender ? m_hooks.deviceSender() : nullptr;
    if (!sender || path.isEmpty())
        return;
    // The suffix is lowered, so ".IDX" and ".Sub" are handled like ".idx" and ".sub".
    const QString extension = QFileInfo(path).suffix().toLower();
    // A .idx file is routed as VobSub without probing.
    if (extension == QLatin1String("idx")) {
        routeSubtitleFile(sender, path, false);
        return;
    }
    // Every suffix other than .idx and .sub is taken as text without probing.
    if (extension != QLatin1String("sub")) {
        routeSubtitleFile(sender, path, true);
        return;
    }
    // A ".sub" file is text or VobSub pictures: ask ffmpeg, off the main thread (the probe ends
    // itself after its time-out), then carry on if the stream is still the same.
    const std::weak_ptr<bool> alive = m_alive;
    const std::weak_ptr<MVDeviceSender> weakSender = sender;
    const auto probe = m_hooks.isTextBasedSubtitleFile;
    // The worker task uses only the copied probe hook and the path. Only the continuation posted
    // back to the main queue touches this, and it does so after testing alive.
    QThreadPool::globalInstance()->start([this, alive, weakSender, probe, path] {
        const bool isText = probe(path);
        mv::MainQueue::post([this, alive, weakSender, path, isText] {
            const auto target = weakSender.lock();
            // Both tests run on the main thread: this object must still exist, and the sender that
            // started the probe must still be the current one.
            if (!alive.lock() || !isCurrentSender(weakSender)) {
                std::printf("[Controller] The stream changed while %s was probed; it is not added.\n",
                            QFileInfo(path).fileName().toUtf8().constData());
                return;
            }
            // target was locked before the test and keeps the sender alive, so it is not null once
            // isCurrentSender succeeded.
            routeSubtitleFile(target, path, isText);
        });
    });
}

void MVTrackMenus::routeSubtitleFile(const std::shared_ptr<MVDeviceSender>& sender, const QString& path,
                                     bool isText)
{
    if (isText)
        sender->addTextBasedSubtitlesFromFileAtPath(path);
    else
        sender->addVobSubsFromFileAtPath(path);
}

void MVTrackMenus::addExternalAudioFile()
{
    const QString path = chooseOneFile(MVFileClassAudio);
    if (!path.isEmpty())
        addExternalAudioFileAtPath(path);
}

void MVTrackMenus::addExternalAudioFileAtPath(const QString& path)
{
    const auto sender = m_hooks.deviceSender ? m_hooks.deviceSender() : nullptr;
    const auto media = mediaOf(sender);
    const PlaylistItemPtr item = m_hooks.playingItem ? m_hooks.playingItem() : nullptr;
    // The item is needed as well as the media, because the path is recorded on the item.
    if (!media || !item || path.isEmpty())
        return;

    QStringList tracks = item->externalAudioTracks();
    // A path already in the item's list is not appended again.
    if (!tracks.contains(path)) {
        tracks.append(path);
        item->setExternalAudioTracks(tracks);
    }
    auto findStream = [&media, &path]() -> std::shared_ptr<ZRAudioStream> {
        for (const auto& stream : media->streamsOfType<ZRAudioStream>()) {
            if (stream->externalAudioPath() == path)
                return stream;
        }
        return nullptr;
    };
    // The same file twice is one track; a file the item knows but this media lacks is added.
    std::shared_ptr<ZRAudioStream> stream = findStream();
    if (!stream) {
        // Both counts are taken before addStream. With 3 streams, 2 of them audio, the new stream
        // is made with 3 and 2.
        stream = std::make_shared<ZRAudioStream>(int(media->streams().size()),
                                                 media->countOfStreamsOfType<ZRAudioStream>());
        stream->setExternalAudioPath(path);
        media->addStream(stream);
        // The parsing notification is posted only when a stream was added, and it carries no user
        // info.
        mv::NotificationCenter::defaultCenter().post(MVNotificationHLSMediaDidFinishParsing, nullptr);
    }
    // This is the same split as in selectedAudioTrackDidChange: the item selects the external path
    // with the default audio ID, while the media's current audio ID becomes the stream's subindex.
    item->setSelectedExternalAudioTrack(path);
    item->setSelectedAudioID(ZRAudioIDDefault);
    media->setCurrentAudioID(stream->subindex());
    // The menu is rebuilt so the stream gets its entry, and the check mark lands on it through
    // currentAudioID.
    fillAudioTracksMenu();
    sender->restartHLS();
}

// ---- Subtitles chosen on an AirPlay receiver

void MVTrackMenus::airPlayDeviceDidRequestSubtitles(const QVariantMap& userInfo)
{
    const auto sender = m_hooks.deviceSender ? m_hooks.deviceSender() : nullptr;
    const bool active = m_hooks.isStreamingActive && m_hooks.isStreamingActive();
    // Requests are acted on only while streaming to an AirPlay sender; otherwise they are dropped
    // without a message.
    if (!active || !sender || sender->deviceType() != MVDeviceTypeAirPlay)
        return;
    bool ok = false;
    // A missing or non-numeric sid makes toInt fail, and the request is then logged and dropped.
    // The peer address may be empty.
    const int sid = userInfo.value(MVUserInfoKeySid).toInt(&ok);
    const QString peer = userInfo.value(MVUserInfoKeyPeerAddress).toString();
    if (!ok) {
        std::printf("[Controller] Ignoring a subtitle request without a track number.\n");
        return;
    }
    // The server's own test tells whether the request was the receiver's (a renderer may fetch
    // from another address than the one it is controlled at).
    if (!userInfo.value(MVUserInfoKeyFromReceiver).toBool() &&
        !sameAddress(peer, sender->deviceIPAddress())) {
        // An empty peer never matches in sameAddress, so it ends here unless the server marked the
        // request as the receiver's.
        std::printf("[Controller] Ignoring a subtitle request from %s: it is not the receiver.\n",
                    peer.isEmpty() ? "an unknown address" : peer.toUtf8().constData());
        return;
    }
    const std::weak_ptr<bool> alive = m_alive;
    const std::weak_ptr<MVDeviceSender> weakSender = sender;
    // The choice is applied from the main queue. The sender is held weakly there and checked again
    // when the task runs.
    mv::MainQueue::post([this, alive, weakSender, sid] {
        if (!alive.lock() || !isCurrentSender(weakSender))
            return;
        reflectSubtitleChoice(sid);
    });
}

void MVTrackMenus::reflectSubtitleChoice(int sid)
{
    const auto media = mediaOf(m_hooks.deviceSender());
    if (!media)
        return;
    // A number the menu does not hold checks the first entry; the receiver's choice is taken
    // all the same (the HLS server answers an unknown track with nothing).
    const int index = m_subtitleTracks.indexOfValue(sid);
    // Example: a sid with no entry checks index 0, which is the "receiver chooses" entry in a
    // non-Chromecast menu.
    m_subtitleTracks.checkOnly(index >= 0 ? index : 0);
    // When the sid already equals the media's current ID, only the single check mark changes, so a
    // repeated request changes nothing else.
    if (media->currentSubtitleID() != sid) {
        // The receiver changed the subtitles: "the receiver chooses" is checked as well.
        m_subtitleTracks.check(0);
        media->setCurrentSubtitleID(sid);
        // The media is synchronized with the playing item, and null is passed when the hook is not
        // set.
        media->synchronizeWithItem(m_hooks.playingItem ? m_hooks.playingItem() : nullptr);
    }
}

// ---- Media information

MVTrackMenu MVTrackMenus::mediaInfoMenu() const
{
    // The menu is built fresh and returned by value with no change handler, so nothing keeps it up
    // to date afterwards.
    MVTrackMenu menu;
    const PlaylistItemPtr item = m_hooks.playingItem ? m_hooks.playingItem() : nullptr;
    const auto media = mediaOf(m_hooks.deviceSender ? m_hooks.deviceSender() : nullptr);
    // Without a playing item the menu is empty, whatever the media holds.
    if (!item)
        return menu;
    const QString size = mv::formatByteCount(qint64(item->fileSize()));
    menu.append(
        MVTrackMenuEntry::information(Localizer::format(QStringLiteral("mediaInfo.fileSize"), {size})));
    menu.append(MVTrackMenuEntry::information(
        Localizer::format(QStringLiteral("mediaInfo.duration"), {item->displayLength()})));
    if (media) {
        const auto videos = media->streamsOfType<ZRVideoStream>();
        // Video streams are listed when there are any; only media without video lists its audio
        // streams, in their long form.
        if (!videos.isEmpty()) {
            for (const auto& video : videos)
                menu.append(MVTrackMenuEntry::information(video->toString()));
        } else {
            for (const auto& audio : media->streamsOfType<ZRAudioStream>())
                menu.append(MVTrackMenuEntry::information(audio->longDescription()));
        }
    }
    menu.append(MVTrackMenuEntry::information(
        Localizer::format(QStringLiteral("mediaInfo.source"), {item->URL().path()})));
    return menu;
}

// ---- Alerts

mv::AlertResponse MVTrackMenus::runModal(const mv::AlertRequest& request)
{
    // Without a modal hook the alert is only logged, and a default-constructed response is
    // returned.
    if (!m_hooks.runModal) {
        std::printf("[Controller] No alert can be shown: %s\n", request.message.toUtf8().constData());
        return {};
    }
    return m_hooks.runModal(request);
}

void MVTrackMenus::runAlertCouldNotAddSubtitles(const QString& path)
{
    mv::AlertRequest request;
    request.style = mv::AlertStyle::Warning;
    request.message = Localizer::localizedStringForKey(QStringLiteral("alert.failedToAddSubtitles.title"));
    request.informativeText =
        Localizer::format(QStringLiteral("alert.failedToAddSubtitles.info"), {kApplicationName, path});
    request.buttons = {Localizer::okButtonTitle()};
    runModal(request);
}

void MVTrackMenus::runAlertScreenRecordingNotAllowed()
{
    mv::AlertRequest request;
    request.style = mv::AlertStyle::Warning;
    request.message = Localizer::localizedStringForKey(QStringLiteral("alert.allowScreenRecording.title"));
    request.informativeText =
        Localizer::format(QStringLiteral("alert.allowScreenRecording.info"), {kApplicationName});
    request.buttons = {
        Localizer::localizedStringForKey(QStringLiteral("alert.microphoneAccessRequired.btnOpenPrefs")),
        Localizer::cancelButtonTitle()};
    // Button 0 is the first listed button, the one that opens the preferences, and only that
    // button opens the help page.
    if (runModal(request).button == 0)
        m_hooks.openUrl(screenRecordingHelpUrl());
}

// ---- Chromecast subtitle style

void MVTrackMenus::updateChromecastSubtitleStyleIfNeededAfterDelay()
{
    // Cancelling first folds repeated calls into one update, which runs
    // kSubtitleStyleUpdateDelayMs after the last call.
    mv::MainQueue::cancelPending(&m_styleUpdateOwner);
    mv::MainQueue::postAfter(&m_styleUpdateOwner, kSubtitleStyleUpdateDelayMs,
                             [this] { updateChromecastSubtitleStyleIfNeeded(); });
}

void MVTrackMenus::updateChromecastSubtitleStyleIfNeeded()
{
    const auto sender = m_hooks.deviceSender ? m_hooks.deviceSender() : nullptr;
    const bool active = m_hooks.isStreamingActive && m_hooks.isStreamingActive();
    if (!active || !sender || sender->deviceType() != MVDeviceTypeChromecast)
        return;
    // Only senders that implement MVSubtitleStyleUpdating get the update; any other sender is
    // skipped without a message.
    if (auto* styled = dynamic_cast<MVSubtitleStyleUpdating*>(sender.get()))
        styled->updateSubtitleStyle();
}
