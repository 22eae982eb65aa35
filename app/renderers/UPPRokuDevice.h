#pragma once

#include "renderers/UPPBasicDevice.h"
#include "renderers/UPPError.h"

#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace mv {
class UpnpHttpClient;
struct UpnpHttpRequest;
} // namespace mv

// A Roku player found by discovery (deviceType containing "roku") and the client of its External
// Control Protocol: plain HTTP requests to the player's base URL (the location its description
// came from, "http://<player>:8060/"):
//
//   POST keypress/Play | keypress/Home                      the remote's keys (Play toggles)
//   POST input/15985?t=v&u=<url>&k=(null)&videoName=..&videoFormat=..   hands channel 15985 a video
//   POST input/15985?t=a&u=<url>&k=(null)&songname=..&artistname=..&albumname=..&songformat=..
//        &albumarturl=..                                    ... or a song
//   GET  query/media-player                                 the media player's state (XML)
//
// Every request has a time limit and a size limit for its answer; a status outside 200-299 is a
// failure (403: the player's "limited" control mode refuses us). Completions run on the main
// thread, never inside the call, and never after the device object is gone. Main thread only.
class UPPRokuDevice : public UPPBasicDevice
{
public:
    using CommandCompletion = std::function<void(bool success, const UPPError& error)>;
    // state: none for a failed query and for an empty answer.
    using StateCompletion =
        std::function<void(const std::optional<QVariantMap>& state, const UPPError& error)>;

    static constexpr const char* kChannelID = "15985";
    static constexpr const char* kKeyPlay = "Play";
    static constexpr const char* kKeyHome = "Home";
    static constexpr const char* kMediaPlayerQuery = "query/media-player";
    // The player answers a key at once; a launch starts the channel first.
    static constexpr int kCommandTimeoutMs = 10000;
    // Shorter than a few poll ticks: a silent player does not pile up questions.
    static constexpr int kStateTimeoutMs = 3000;
    static constexpr qint64 kMaxCommandAnswerSize = 64 * 1024;
    static constexpr int kForbiddenStatus = 403;

    using UPPBasicDevice::UPPBasicDevice;
    ~UPPRokuDevice() override;

    static std::shared_ptr<UPPRokuDevice> deviceWithURN(const QString& urn, const QUrl& baseURL);

    // ---- Commands

    // A video: the title (a null title is sent empty) and format (the lower-case extension, "hls").
    void playVideoWithURL(const QString& url, const QString& title, const QString& format,
                          CommandCompletion completion);
    // A song; metadata keys "title", "artist", "album", "albumarturl", each optional.
    void playAudioWithURL(const QString& url, const QVariantMap& metadata, const QString& format,
                          CommandCompletion completion);
    void playMediaWithURL(const QString& url, const QVariantMap& metadata, const QString& format,
                          bool isVideo, CommandCompletion completion);
    // The Play key: the player toggles between playing and paused (there is no separate key).
    void togglePlayPauseWithCompletionHandler(CommandCompletion completion);
    void playWithCompletionHandler(CommandCompletion completion);
    void pauseWithCompletionHandler(CommandCompletion completion);
    // The Home key: leaves the channel.
    void stopPlaybackWithCompletionHandler(CommandCompletion completion);
    // The Home key of a decided stop, on a request of its own: it is written and answered, or its
    // time-out (kCommandTimeoutMs) passes, whatever becomes of the device and of the sender that
    // decided it meanwhile. `completion` (if any) hears the answer.
    void stopPlaybackOnItsOwn(CommandCompletion completion);
    // The channel's transport seek (not used by the sender, which restarts the stream instead).
    void seekForward(bool forward, int duration, CommandCompletion completion);
    void sendKey(const QString& key, CommandCompletion completion);
    // POST of the command (path and query, relative to the base URL) without a body.
    void sendCommand(const QString& command, CommandCompletion completion);
    // GET of query/media-player, read by ECPMediaPlayerStateParser.
    void getPlaybackInfoWithCompletionHandler(StateCompletion completion);

    // ---- Wire texts, public for tests

    // Every byte of the UTF-8 text but ASCII letters and digits as "%XX" (upper case).
    static QString urlEncode(const QString& text);
    // The base URL's text with the command appended, "/" inserted only when the base lacks it.
    static QUrl commandURL(const QUrl& baseURL, const QString& command);
    // "input/15985?..." for the media.
    static QString launchCommand(const QString& url, const QVariantMap& metadata, const QString& format,
                                 bool isVideo);
    static QString seekCommand(bool forward, int duration);
    // Whether a failure is the player's refusal in its limited control mode.
    static bool isLimitedModeError(const UPPError& error);

    // Requests under way (tests).
    int pendingRequestCount() const;

protected:
    const char* className() const override { return "UPPRokuDevice"; }

private:
    mv::UpnpHttpClient& sessionManager();
    // The POST of a command, with its time-out and answer bound.
    mv::UpnpHttpRequest commandRequest(const QString& command) const;

    std::unique_ptr<mv::UpnpHttpClient> m_sessionManager;
};
