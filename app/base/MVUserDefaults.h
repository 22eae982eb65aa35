#pragma once

#include <QColor>
#include <QString>
#include <QVariantMap>

namespace mv {
class UserDefaults;
}

// The one place that knows the keys, types and defaults of the user's settings. Every accessor
// reads or writes the application's settings store when it is called and keeps nothing itself, so
// a change made anywhere takes effect at the next read. Setters store their value and do nothing
// else, except where noted. The defaults are registered (in memory, never written to the file)
// before the first accessor answers.
//
// Colours are stored as "#AARRGGBB" strings. Receiver pairings and passwords are kept in the
// secret store, never in the settings file.
class MVUserDefaults
{
public:
    MVUserDefaults() = delete;

    // The application's settings store with the defaults registered. The playlist, the resume
    // points and the sound routing write their own keys ("Playlist", "StoppedItems",
    // "DefaultAudioOutputDevice", a sink name) through it.
    static mv::UserDefaults& store();

    static bool wasScreenMirroringTipShown();
    static void setScreenMirroringTipShown(bool shown);
    static bool allowsSendStatistics();
    static void setAllowsSendStatistics(bool allows);
    static bool autoLaunchAtSystemLogin();
    static void setAutoLaunchAtSystemLogin(bool launch);
    static qint64 subFileNameRule();       // 0 name contains, 1 names equal, 2 any file of the folder
    static qint64 externalAudioNameRule(); // as subFileNameRule
    static float volume();                 // 0 to 100
    static void setVolume(float volume);
    static bool isPlaybackResumeEnabled();
    static bool showsTotalTime();
    static void setShowsTotalTime(bool shows);
    static bool usesNativePlaybackWhenStreaming();
    static bool isOpenH264EncoderForced();
    static qint64 streamingQuality(); // video height cap, -1 automatic, 0 the source's own
    static void setStreamingQuality(qint64 quality);
    static qint64 streamingBitrate(); // -1 automatic
    static void setStreamingBitrate(qint64 bitrate);
    static float streamingBufferDuration(); // seconds
    static bool areSubtitlesEnabledWhenStreaming();
    static bool isSubtitlesExtractionEnabled();
    static bool shouldConvertSubsToUTF8();
    static bool dontAskAgainSeekWhenHLS();
    static void setDontAskAgainSeekWhenHLS(bool dontAsk);
    static bool sendsStopBeforePlayingViaDLNA();
    static float subtitleEncodingConfidenceThreshold();
    static quint32 subtitleFallbackEncoding(); // a CFStringEncoding number, 0x08000100 = UTF-8
    static void setSubtitleFallbackEncoding(quint32 encoding);
    static QColor subtitleForegroundColor(); // invalid when no colour is stored or registered
    static QColor subtitleBorderColor();
    static QColor subtitleBackgroundColor();
    static double subtitleScale();
    static void setSubtitleScale(double scale);
    static qint64 subtitlePosition(); // WebVTT cue line position in percent
    static bool shouldFixWebVTTSubPosition();
    static bool shouldFixChromecastSubsBackgroundAlpha();
    static QString chromecastSubtitleFontFamily();
    static bool optionDontAskMeAgainRemoveItemFromPlaylist();
    static void setOptionDontAskMeAgainRemoveItemFromPlaylist(bool dontAsk);
    static bool optionDontAskMeAgainClearPlaylist();
    static void setOptionDontAskMeAgainClearPlaylist(bool dontAsk);
    static bool optionDontAskMeAgainResumePlayback();
    static void setOptionDontAskMeAgainResumePlayback(bool dontAsk);
    static bool capturesCursorWhenMirroring();
    static bool capturesMouseClicksWhenMirroring();
    static bool scalesToFitTVWhenMirroring();
    static qint64 mirroringQuality(); // -1 automatic, 0 the screen's own, 1080, 720
    static void setMirroringQuality(qint64 quality);
    static qint64 playbackStartTimeout(); // seconds
    static bool shouldConvertAudioToMP3WhenAirPlay();
    static bool isFirewallCheckEnabled();

    // Settings without a registered default: absent reads as NO, 0 or empty.
    static QString preferredNetworkInterface();                    // empty: automatic
    static void setPreferredNetworkInterface(const QString& name); // empty removes the key
    static bool dontAskAgainSeekOnRoku();
    static void setDontAskAgainSeekOnRoku(bool dontAsk);
    // This computer's identifier towards AirPlay receivers: 16 upper-case hexadecimal digits, made
    // and stored at the first call, and made afresh when the stored one is not 16 characters long.
    static QString deviceID();
    static void setDeviceID(const QString& deviceID);
    // This computer's stand-in hardware address towards AirPlay 2 receivers when the Ethernet
    // address cannot be read: six lower-case hex pairs joined by ":" (a locally administered
    // unicast address), made and stored at the first call.
    static QString airPlayClientUUID();
    // Receiver identifier -> pairing data (QByteArray values); kept in the secret store.
    static QVariantMap pairedAirPlayDevices();
    static void setPairedAirPlayDevices(const QVariantMap& devices);
    // "address:port" -> password (QString values); kept in the secret store.
    static QVariantMap airPlayDevicePasswords();
    static void setAirPlayDevicePasswords(const QVariantMap& passwords);
    static bool shouldConvertAudioToAC3WhenAirPlay();
    static bool shouldConvertAudioToAACWhenAirPlay();
    static bool shouldConvertAudioToStereo();
    static bool isAirPlay2Forced();
    static bool isIPv4Forced();
    static bool isIPv6Forced();
    static bool isIPAddressPreferredOverHostName();
    static QString movieFolderBookmark(); // a folder path
    static void setMovieFolderBookmark(const QString& path);
    static quint64 playbackFinishedEventCount();
    static void setPlaybackFinishedEventCount(quint64 count); // also writes the settings file at once
    static bool wasPromptedForReview();
    static void setPromptedForReview(bool prompted);

    // Stores NO in the five "don't ask again" settings of the confirmation dialogs.
    static void resetDialogWarnings();
};
