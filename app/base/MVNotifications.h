#pragma once

// The names of the application's notifications (see platform/NotificationCenter.h) and the keys
// of their userInfo. Object and userInfo of each are listed beside it.

#include <QString>

// Playlist and playing item.
// Object: the controller; no userInfo. Posted on every playlist change.
inline const QString MVNotificationPlaylistDidChange = QStringLiteral("MVNotificationPlaylistDidChange");
// No object, no userInfo.
inline const QString MVNotificationPlaylistHasBeenCleared =
    QStringLiteral("MVNotificationPlaylistHasBeenCleared");
// Object: the controller or the sender (nullptr after a cancelled locate dialog);
// userInfo MVUserInfoKeyItem.
inline const QString MVNotificationPlayingItemStateDidChange =
    QStringLiteral("MVNotificationPlayingItemStateDidChange");
// Object: the controller; userInfo MVUserInfoKeyItem.
inline const QString MVNotificationFileCouldNotBePlayed =
    QStringLiteral("MVNotificationFileCouldNotBePlayed");
// Object: the media info loader; userInfo MVUserInfoKeyItem.
inline const QString MVNotificationMediaInfoPreflightDidFinish =
    QStringLiteral("MVNotificationMediaInfoPreflightDidFinish");

// Device discovery.
// Object: the controller.
inline const QString MVNotificationDeviceDiscoveryRestarted =
    QStringLiteral("MVNotificationDeviceDiscoveryRestarted");
// No object from discovery callbacks; the controller after a UPnP restart.
inline const QString MVNotificationDlnaDevicesDidChange =
    QStringLiteral("MVNotificationDlnaDevicesDidChange");
// No object.
inline const QString MVNotificationChromecastDevicesDidChange =
    QStringLiteral("MVNotificationChromecastDevicesDidChange");
// No object.
inline const QString MVNotificationDeviceSearchTimerExpired =
    QStringLiteral("MVNotificationDeviceSearchTimerExpired");
// No object.
inline const QString MVNotificationAirPlayServiceDidChange =
    QStringLiteral("MVNotificationAirPlayServiceDidChange");
// Searching for one kind of receiver cannot run (no system bus, no Avahi daemon). No object;
// userInfo MVUserInfoKeyDeviceType (the MVDeviceType, qint64) and MVUserInfoKeyError (why).
inline const QString MVNotificationDeviceDiscoveryFailed =
    QStringLiteral("MVNotificationDeviceDiscoveryFailed");
inline const QString MVUserInfoKeyDeviceType = QStringLiteral("deviceType");
inline const QString MVUserInfoKeyError = QStringLiteral("error");

// Audio devices.
// Object: the controller.
inline const QString MVNotificationAudioDriverInstalled =
    QStringLiteral("MVNotificationAudioDriverInstalled");

// Streaming.
// No object.
inline const QString MVNotificationHLSMediaDidFinishParsing =
    QStringLiteral("MVNotificationHLSMediaDidFinishParsing");
// Object: the sender.
inline const QString MVNotificationMediaDurationDidChange =
    QStringLiteral("MVNotificationMediaDurationDidChange");
// Object: the captured screen.
inline const QString MVNotificationScreenMirroringStateDidChange =
    QStringLiteral("MVNotificationScreenMirroringStateDidChange");
// Object: the server (HLS, live or file server); userInfo MVUserInfoKeyPeerAddress and
// MVUserInfoKeyFromReceiver.
inline const QString MVNotificationLocalServerDidReceiveRequest =
    QStringLiteral("MVNotificationLocalServerDidReceiveRequest");
// Object: the server connection; userInfo MVUserInfoKeySid.
inline const QString MVNotificationAirPlayDeviceDidRequestSubtitles =
    QStringLiteral("MVNotificationAirPlayDeviceDidRequestSubtitles");
// Object: the capture engine.
inline const QString MVNotificationCapturedDataAvailable =
    QStringLiteral("MVNotificationCapturedDataAvailable");

// Receivers.
// Object: the sender; userInfo MVUserInfoKeyPosition.
inline const QString MVNotificationAirPlayPositionDidChange =
    QStringLiteral("MVNotificationAirPlayPositionDidChange");
// Object: the sender; userInfo MVUserInfoKeyDuration.
inline const QString MVNotificationAirPlayDurationDidChange =
    QStringLiteral("MVNotificationAirPlayDurationDidChange");
// No object.
inline const QString MVNotificationAirPlayDeviceDidFinishPlaying =
    QStringLiteral("MVNotificationAirPlayDeviceDidFinishPlaying");
// No object.
inline const QString MVNotificationExternalPlaybackDidFinish =
    QStringLiteral("MVNotificationExternalPlaybackDidFinish");
// Object: the sender; userInfo MVUserInfoKeyPosition and MVUserInfoKeyDuration.
inline const QString MVNotificationExternalPlaybackPositionDidChange =
    QStringLiteral("MVNotificationExternalPlaybackPositionDidChange");

// User interface.
// Object: the panel or the sender.
inline const QString MVNotificationPlayerVolumeDidChange =
    QStringLiteral("MVNotificationPlayerVolumeDidChange");
// Object: the mirroring panel.
inline const QString MVNotificationMicrophoneAccessGranted =
    QStringLiteral("MVNotificationMicrophoneAccessGranted");
// Object: the playlist cell.
inline const QString MVNotificationPlaylistItemMoreButtonClicked =
    QStringLiteral("MVNotificationPlaylistItemMoreButtonClicked");
inline const QString MVNotificationPlaylistItemRemoveButtonClicked =
    QStringLiteral("MVNotificationPlaylistItemRemoveButtonClicked");
inline const QString MVNotificationDisplayInfoButtonClicked =
    QStringLiteral("MVNotificationDisplayInfoButtonClicked");

// Application.
// No object; posted once when the application is about to quit.
inline const QString NSApplicationWillTerminateNotification =
    QStringLiteral("NSApplicationWillTerminateNotification");

// userInfo keys.
// The playlist item concerned (a PlaylistItem).
inline const QString MVUserInfoKeyItem = QStringLiteral("item");
// A position in seconds (double).
inline const QString MVUserInfoKeyPosition = QStringLiteral("position");
// A duration in seconds (a double; an integer for Roku receivers).
inline const QString MVUserInfoKeyDuration = QStringLiteral("duration");
// The address of the peer that sent a request to a local server (QString, as QHostAddress
// writes it).
inline const QString MVUserInfoKeyPeerAddress = QStringLiteral("peerAddress");
// bool: the request was the receiver's (the server's one test: from the device's own address or
// asking for the session's own link).
inline const QString MVUserInfoKeyFromReceiver = QStringLiteral("fromReceiver");
// A subtitle number (integer).
inline const QString MVUserInfoKeySid = QStringLiteral("sid");
