#pragma once

#include "base/PlaylistItem.h"
#include "core/AlertPresenter.h"
#include "core/MVTrackMenu.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <memory>

class MVDeviceSender;

// A sender that can restyle the subtitles shown on its receiver (the Chromecast sender).
class MVSubtitleStyleUpdating
{
public:
    virtual ~MVSubtitleStyleUpdating() = default;
    virtual void updateSubtitleStyle() = 0;
};

// The controller's track menus and what goes with them: the subtitle-track and audio-track menus
// of the stream that plays, choosing an audio track, adding a subtitle or an audio file to the
// running stream, a subtitle choice made on an AirPlay receiver, the media-information menu, the
// subtitle and screen-recording alerts, and the debounced refresh of a Chromecast's subtitle
// style. The controller owns one and reaches it through Hooks. Main thread only.
class MVTrackMenus
{
public:
    // What the menus need of the controller. Empty hooks do nothing (or answer nothing).
    struct Hooks
    {
        std::function<std::shared_ptr<MVDeviceSender>()> deviceSender;
        std::function<PlaylistItemPtr()> playingItem;
        std::function<bool()> isStreamingActive;
        // A modal alert or open panel (the controller lowers its popover meanwhile).
        std::function<mv::AlertResponse(const mv::AlertRequest&)> runModal;
        std::function<QStringList(const mv::OpenPanelRequest&)> runOpenPanel;
        // Hands a subtitle choice from the menu to the sender.
        std::function<void(const std::shared_ptr<MVDeviceSender>&, int subtitleID)> selectSubtitles;
        // Opens a web page in the browser.
        std::function<void(const QUrl&)> openUrl;
        // Whether a ".sub" file holds text subtitles; runs on a worker thread.
        std::function<bool(const QString& path)> isTextBasedSubtitleFile;
    };

    // The page the screen-recording alert offers.
    static const QUrl& screenRecordingHelpUrl();
    // The delay that gathers a burst of subtitle style changes into one update.
    static constexpr int kSubtitleStyleUpdateDelayMs = 200;

    explicit MVTrackMenus(Hooks hooks);
    ~MVTrackMenus();
    MVTrackMenus(const MVTrackMenus&) = delete;
    MVTrackMenus& operator=(const MVTrackMenus&) = delete;

    MVTrackMenu& subtitleTracksMenu() { return m_subtitleTracks; }
    MVTrackMenu& audioTracksMenu() { return m_audioTracks; }
    // Empties both menus (a new stream starts).
    void clearMenus();

    // Fill the menus from the current sender's media.
    void fillSubtitleTracksMenu();
    void fillAudioTracksMenu();

    // An entry of the audio menu was chosen.
    void selectedAudioTrackDidChange(int audioID);

    // Asks for a subtitle file, then hands it to the sender: ".idx" files as VobSub, ".sub" files
    // after a probe off the main thread (text or VobSub), any other file as text.
    void addSubtitleFile();
    void addSubtitleFileAtPath(const QString& path);
    // Asks for an audio file, then adds it to the running stream as an audio track and selects it.
    void addExternalAudioFile();
    void addExternalAudioFileAtPath(const QString& path);

    // A receiver fetched a subtitle playlist (userInfo "sid" and "peerAddress"). Only the
    // AirPlay receiver of the running stream is heard. Its entry is checked (the first entry for a
    // number the menu does not hold); a number other than the media's becomes its choice, and then
    // the first entry ("the receiver chooses") is checked as well.
    void airPlayDeviceDidRequestSubtitles(const QVariantMap& userInfo);

    // The playing item's size, duration, streams and source, as information lines.
    MVTrackMenu mediaInfoMenu() const;

    void runAlertCouldNotAddSubtitles(const QString& path);
    void runAlertScreenRecordingNotAllowed();

    // Schedules updateChromecastSubtitleStyleIfNeeded() after the delay, replacing a pending one.
    void updateChromecastSubtitleStyleIfNeededAfterDelay();
    void updateChromecastSubtitleStyleIfNeeded();

private:
    // Whether the sender is still the controller's current one.
    bool isCurrentSender(const std::weak_ptr<MVDeviceSender>& sender) const;
    // One file of the class (MVFileClass) from an open panel; empty when none was chosen or the
    // stream changed while the panel ran.
    QString chooseOneFile(int fileClass);
    void routeSubtitleFile(const std::shared_ptr<MVDeviceSender>& sender, const QString& path, bool isText);
    void reflectSubtitleChoice(int sid);
    mv::AlertResponse runModal(const mv::AlertRequest& request);

    Hooks m_hooks;
    MVTrackMenu m_subtitleTracks;
    MVTrackMenu m_audioTracks;
    // Lives as long as the menus: asynchronous steps check it before they touch them.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    char m_styleUpdateOwner = 0;
};
