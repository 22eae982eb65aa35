/*
 * Speaks the player's External Control Protocol. Static helpers build the command texts and URLs,
 * and the command methods POST them through a client that is created on first use. A shared helper
 * turns each answer into success, a transport error or a status error. Playback state is fetched
 * the same way and handed to the media-player parser. Stopping has a variant that uses a throwaway
 * client, so the request outlives the device.
 */
#include "renderers/UPPRokuDevice.h"

#include "platform/HeldUntilAnswered.h"
#include "renderers/ECPMediaPlayerStateParser.h"
#include "renderers/UpnpHttpClient.h"

#include <QCoreApplication>

namespace {

// Appended as is and never encoded, so the parentheses reach the player literally instead of as
// "%28" and "%29".
const QString kNull = QStringLiteral("(null)");

// The encoded metadata value, or "(null)" when the key is missing.
QString encodedOrNull(const QVariantMap& metadata, const QString& key)
{
    return metadata.contains(key) ? UPPRokuDevice::urlEncode(metadata.value(key).toString()) : kNull;
}

// The error kind HttpStatus is the one isLimitedModeError tests for.
UPPError statusError(int status)
{
    return UPPError::make(UPPError::HttpStatus, status,
                          QStringLiteral("The player answered status %1.").arg(status), status);
}

// A missing completion drops the answer. A transport error is checked before the status, so a
// failed request never reaches the status test. For example, 204 succeeds while 302 and 403 fail.
void completeCommand(const UPPRokuDevice::CommandCompletion& completion, const mv::UpnpHttpResponse& response)
{
    if (!completion)
        return;
    if (response.error)
        completion(false, response.error);
    else if (response.status < 200 || response.status > 299)
        completion(false, statusError(response.status));
    else
        completion(true, {});
}

} // namespace

UPPRokuDevice::~UPPRokuDevice()
{
    // A sender released from a call still queued when the application object goes away takes
    // its device along; aborting requests then would post to an event queue that is being torn
    // down (and locked). The process is ending: leave the client to it.
    if (QCoreApplication::closingDown())
        (void)m_sessionManager.release();
}

std::shared_ptr<UPPRokuDevice> UPPRokuDevice::deviceWithURN(const QString& urn, const QUrl& baseURL)
{
    return std::make_shared<UPPRokuDevice>(urn, baseURL);
}

// Created on the first request. pendingRequestCount reads it without creating it and reports 0
// until then.
mv::UpnpHttpClient& UPPRokuDevice::sessionManager()
{
    if (!m_sessionManager)
        m_sessionManager = std::make_unique<mv::UpnpHttpClient>();
    return *m_sessionManager;
}

int UPPRokuDevice::pendingRequestCount() const
{
    return m_sessionManager ? m_sessionManager->pendingCount() : 0;
}

// ---- Wire texts

QString UPPRokuDevice::urlEncode(const QString& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    QString encoded;
    // Encodes byte by byte over UTF-8, so "a b" becomes "a%20b" and "é" (bytes C3 A9) becomes
    // "%C3%A9". Even "-", "." and "_" are encoded.
    for (const char c : text.toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')) {
            encoded += QLatin1Char(char(byte));
        } else {
            encoded += u'%';
            encoded += QLatin1Char(kHex[byte >> 4]);
            encoded += QLatin1Char(kHex[byte & 0x0F]);
        }
    }
    return encoded;
}

QUrl UPPRokuDevice::commandURL(const QUrl& baseURL, const QString& command)
{
    // Works on the fully encoded text so that the already-encoded command is concatenated and not
    // encoded a second time.
    QString text = baseURL.toString(QUrl::FullyEncoded);
    if (!text.endsWith(u'/'))
        text += u'/';
    // In strict mode, a text with characters that are not allowed gives an invalid QUrl rather
    // than a silently repaired one.
    return QUrl::fromEncoded((text + command).toUtf8(), QUrl::StrictMode);
}

QString UPPRokuDevice::launchCommand(const QString& url, const QVariantMap& metadata, const QString& format,
                                     bool isVideo)
{
    // The format is encoded too: an odd extension ("m&v", "a b") must not break the query.
    const QString encodedFormat = urlEncode(format);
    QString query;
    if (isVideo) {
        // A video without a "title" key gets a fixed default name. A present but empty title is
        // sent empty.
        const QString name = metadata.contains(QStringLiteral("title"))
                                 ? urlEncode(metadata.value(QStringLiteral("title")).toString())
                                 : QStringLiteral("Mirvane");
        query = QStringLiteral("t=v&u=%1&k=(null)&videoName=%2&videoFormat=%3")
                    .arg(urlEncode(url), name, encodedFormat);
    } else {
        // Each missing song key is sent as the literal "(null)". The format and the media URL are
        // always encoded.
        query = QStringLiteral("t=a&u=%1&k=(null)&songname=%2&artistname=%3&albumname=%4&songformat=%5"
                               "&albumarturl=%6")
                    .arg(urlEncode(url), encodedOrNull(metadata, QStringLiteral("title")),
                         encodedOrNull(metadata, QStringLiteral("artist")),
                         encodedOrNull(metadata, QStringLiteral("album")), encodedFormat,
                         encodedOrNull(metadata, QStringLiteral("albumarturl")));
    }
    // The channel ID goes out unencoded in the path, and the query follows after "?".
    return QStringLiteral("input/%1?%2").arg(QLatin1String(kChannelID), query);
}

QString UPPRokuDevice::seekCommand(bool forward, int duration)
{
    // The direction is written as a word and the duration as a decimal integer, with no range
    // check.
    return QStringLiteral("input/%1?id=8&type=transport&command=seek&direction=%2&duration=%3")
        .arg(QLatin1String(kChannelID), forward ? QStringLiteral("forward") : QStringLiteral("backward"))
        .arg(duration);
}

bool UPPRokuDevice::isLimitedModeError(const UPPError& error)
{
    // A transport error or any other status is not treated as the limited mode.
    return error.kind == UPPError::HttpStatus && error.httpStatus == kForbiddenStatus;
}

// ---- Commands

void UPPRokuDevice::playVideoWithURL(const QString& url, const QString& title, const QString& format,
                                     CommandCompletion completion)
{
    // A null title is sent as an empty name.
    const QVariantMap metadata{{QStringLiteral("title"), title}};
    playMediaWithURL(url, metadata, format, true, std::move(completion));
}

void UPPRokuDevice::playAudioWithURL(const QString& url, const QVariantMap& metadata, const QString& format,
                                     CommandCompletion completion)
{
    playMediaWithURL(url, metadata, format, false, std::move(completion));
}

void UPPRokuDevice::playMediaWithURL(const QString& url, const QVariantMap& metadata, const QString& format,
                                     bool isVideo, CommandCompletion completion)
{
    sendCommand(launchCommand(url, metadata, format, isVideo), std::move(completion));
}

void UPPRokuDevice::togglePlayPauseWithCompletionHandler(CommandCompletion completion)
{
    sendKey(QLatin1String(kKeyPlay), std::move(completion));
}

void UPPRokuDevice::playWithCompletionHandler(CommandCompletion completion)
{
    // Play and pause send the same toggling key, so asking for play while the player is already
    // playing pauses it.
    togglePlayPauseWithCompletionHandler(std::move(completion));
}

void UPPRokuDevice::pauseWithCompletionHandler(CommandCompletion completion)
{
    // Shares the toggle with play, so the effect depends on the player's current state.
    togglePlayPauseWithCompletionHandler(std::move(completion));
}

void UPPRokuDevice::stopPlaybackWithCompletionHandler(CommandCompletion completion)
{
    // Home leaves the channel and does not stop a stream inside it, so the player ends up on its
    // home screen.
    sendKey(QLatin1String(kKeyHome), std::move(completion));
}

void UPPRokuDevice::stopPlaybackOnItsOwn(CommandCompletion completion)
{
    // Its own client, held until the request has ended: not the device's, which goes with it.
    const auto client = std::make_shared<mv::UpnpHttpClient>();
    // The lambda holds the client through the hold token, so the request is neither aborted nor
    // freed when the device goes away. Releasing the hold before the completion runs ends it even
    // when there is no completion.
    client->send(commandRequest(QStringLiteral("keypress/") + QLatin1String(kKeyHome)),
                 [held = mv::HeldUntilAnswered::hold(client),
                  completion = std::move(completion)](const mv::UpnpHttpResponse& response) {
                     mv::HeldUntilAnswered::release(held);
                     completeCommand(completion, response);
                 });
}

void UPPRokuDevice::seekForward(bool forward, int duration, CommandCompletion completion)
{
    sendCommand(seekCommand(forward, duration), std::move(completion));
}

void UPPRokuDevice::sendKey(const QString& key, CommandCompletion completion)
{
    // Keys use the same POST path as launches, so they share its time-out and answer limit.
    sendCommand(QStringLiteral("keypress/") + key, std::move(completion));
}

mv::UpnpHttpRequest UPPRokuDevice::commandRequest(const QString& command) const
{
    mv::UpnpHttpRequest request;
    // No body is set, and the answer size is capped at kMaxCommandAnswerSize.
    request.method = "POST";
    request.url = commandURL(baseURL(), command);
    request.timeoutMs = kCommandTimeoutMs;
    request.maxResponseSize = kMaxCommandAnswerSize;
    return request;
}

void UPPRokuDevice::sendCommand(const QString& command, CommandCompletion completion)
{
    // The completion is moved into the callback. A null one is tolerated because completeCommand
    // checks for it.
    sessionManager().send(commandRequest(command),
                          [completion = std::move(completion)](const mv::UpnpHttpResponse& response) {
                              completeCommand(completion, response);
                          });
}

void UPPRokuDevice::getPlaybackInfoWithCompletionHandler(StateCompletion completion)
{
    mv::UpnpHttpRequest request;
    // This uses the same URL building as commands, with a shorter time-out and the parser's own
    // size limit.
    request.url = commandURL(baseURL(), QLatin1String(kMediaPlayerQuery));
    request.timeoutMs = kStateTimeoutMs;
    request.maxResponseSize = ECPMediaPlayerStateParser::kMaxSize;
    sessionManager().send(
        request, [completion = std::move(completion)](const mv::UpnpHttpResponse& response) {
            if (!completion)
                return;
            if (response.error) {
                completion(std::nullopt, response.error);
                return;
            }
            // A non-2xx status is reported without parsing the body, so a refusal page is never
            // read as state.
            if (response.status < 200 || response.status > 299) {
                completion(std::nullopt, statusError(response.status));
                return;
            }
            // The parser's state and error are passed on as they are. An empty or unreadable
            // answer can therefore arrive with no state.
            const ECPMediaPlayerStateParser::Result parsed = ECPMediaPlayerStateParser::parse(response.body);
            completion(parsed.state, parsed.error);
        });
}
