#pragma once

// Words and limits of the Cast control protocol, shared by the channel, its builders and the tests.
//
// A Cast connection is one TLS stream (the device listens on port 8009 and presents a self-signed
// certificate) carrying frames in both directions:
//
//   +----------------------+---------------------------------------------+
//   | length: 4 bytes, BE  | CastMessage, protobuf encoded, `length` long |
//   +----------------------+---------------------------------------------+
//
//   CastMessage (proto2):
//     1 protocol_version  varint   0 (CASTV2_1_0)
//     2 source_id         string   "sender-0" from us, "receiver-0" or a transport id from the device
//     3 destination_id    string
//     4 namespace         string   one of the namespaces below
//     5 payload_type      varint   0 STRING, 1 BINARY
//     6 payload_utf8      string   a JSON object with "type" and, for requests, "requestId"
//     7 payload_binary    bytes    (not used by these namespaces)
//
// A sender first CONNECTs (connection namespace) to "receiver-0", launches an application there
// (receiver namespace), then CONNECTs to the application's transport id and speaks the media
// namespace to it. Both sides PING each other (heartbeat namespace) and answer PONG.
namespace OCCastProtocol {

inline constexpr const char* kNamespaceConnection = "urn:x-cast:com.google.cast.tp.connection";
inline constexpr const char* kNamespaceHeartbeat = "urn:x-cast:com.google.cast.tp.heartbeat";
inline constexpr const char* kNamespaceReceiver = "urn:x-cast:com.google.cast.receiver";
inline constexpr const char* kNamespaceMedia = "urn:x-cast:com.google.cast.media";

inline constexpr const char* kSenderId = "sender-0";
inline constexpr const char* kReceiverId = "receiver-0";

// Frames longer than this end the connection (checked before anything is allocated).
inline constexpr int kMaxFrameLength = 64 * 1024;

// Frames read from one device per second. A device reports a few statuses a second; what comes
// faster waits in the socket (the device is slowed by TCP), and a device that keeps the reading at
// this rate for kFloodSeconds in a row floods the connection, which then ends.
inline constexpr int kMaxFramesPerSecond = 200;
inline constexpr int kFloodSeconds = 3;

// Time-outs of the session steps, and the heartbeat: a device silent for two periods is lost.
inline constexpr int kConnectTimeoutMs = 15000;
inline constexpr int kLaunchTimeoutMs = 15000;
inline constexpr int kLoadTimeoutMs = 15000;
inline constexpr int kHeartbeatIntervalMs = 5000;
inline constexpr int kHeartbeatLossPeriods = 2;

// Payload "type" values.
inline constexpr const char* kConnect = "CONNECT";
inline constexpr const char* kClose = "CLOSE";
inline constexpr const char* kPing = "PING";
inline constexpr const char* kPong = "PONG";
inline constexpr const char* kLaunch = "LAUNCH";
inline constexpr const char* kLaunchError = "LAUNCH_ERROR";
inline constexpr const char* kStop = "STOP";
inline constexpr const char* kGetStatus = "GET_STATUS";
inline constexpr const char* kSetVolume = "SET_VOLUME";
inline constexpr const char* kReceiverStatus = "RECEIVER_STATUS";
inline constexpr const char* kLoad = "LOAD";
inline constexpr const char* kPlay = "PLAY";
inline constexpr const char* kPause = "PAUSE";
inline constexpr const char* kSeek = "SEEK";
inline constexpr const char* kEditTracksInfo = "EDIT_TRACKS_INFO";
inline constexpr const char* kMediaStatus = "MEDIA_STATUS";
inline constexpr const char* kLoadFailed = "LOAD_FAILED";
inline constexpr const char* kLoadCancelled = "LOAD_CANCELLED";
inline constexpr const char* kInvalidRequest = "INVALID_REQUEST";

} // namespace OCCastProtocol

// The application id of the default media receiver.
inline constexpr const char* kOCMediaDefaultReceiverApplicationID = "CC1AD845";
// The namespace the default media receiver controller is registered for.
inline constexpr const char* OpenCastNamespaceReceiver = OCCastProtocol::kNamespaceMedia;
