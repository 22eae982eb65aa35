#!/usr/bin/python3
"""A fake Cast device for tests: a TLS server speaking the Cast control protocol with a scripted
default media receiver.

Wire format (written from the protocol's published description, not from Mirvane's code):
each frame is a 4-byte big-endian length followed by a protobuf CastMessage
{1 protocol_version varint, 2 source_id, 3 destination_id, 4 namespace, 5 payload_type varint,
6 payload_utf8}; payloads are JSON objects.

The certificate is a throw-away self-signed one made at start (python3-cryptography).

By default it behaves as a real device does: its media plays in real time from the LOAD (after a
short BUFFERING), it sends MEDIA_STATUS when the player state changes (PLAYING, BUFFERING, PAUSED,
IDLE) and when asked (GET_STATUS), never progress by itself, and a media that reaches its
duration ends with the status real devices send: IDLE, idleReason FINISHED, currentTime 0, no
media object; the media session is then over (GET_STATUS answers an empty list). A status carries
the media object only when it changed (the answer to the LOAD, a new contentId) and in the answer
to GET_STATUS. --status-interval N adds a report every N seconds while playing, for the rows about
reports.

Options for receivers that do what real ones do now and then, each named by the case it plays:
  --load hold               a LOAD answered late: only when told (answer_load)
  --renamed-content-id FORM the device names the loaded media's link in another form in its reports,
                            from the answer to the LOAD on: "path" (the path alone) or "host-name"
                            (localhost for the host, no port, the path in lower case)
  --stale-first-report      the IDLE INTERRUPTED status of the media that a LOAD interrupted (its own
                            media session and contentId) comes after the answer to the LOAD, not
                            before it
  --reported-duration S     the device reports the media S seconds long in its statuses, while its
                            player plays it to the length the LOAD gave (an estimate that was off)
  --own-duration S          the device finds the media S seconds long, whatever the LOAD says (a
                            probed length that was off): it reports that length and plays to it

Lines on stdout are JSON events for the test:
  {"event": "listening", "port": N}
  {"event": "received", "ns": ..., "source": ..., "destination": ..., "payload": {...}}
  {"event": "fetched", "url": ..., "ok": bool, "detail": ...}   (media, text tracks, images)
  {"event": "fetched", "kind": "position", "url": ..., "ok": bool, "detail": ...}
      an HLS stream loaded at a currentTime above 0: the segment that holds that time
  {"event": "closed"}
  {"event": "media_stopped", "currentTime": T}   a media STOP came with the media at T
Lines on stdin are JSON commands:
  {"cmd": "status", "playerState": "IDLE", "idleReason": "FINISHED", "currentTime": 3,
   "contentId": "http://..."}   (contentId, when given, replaces the loaded media's; IDLE with
                                 FINISHED sends the end status of a real device)
  {"cmd": "other_sender", "contentId": "http://...", "sameSession": true}
                            another sender loads its media into the running application (launching
                            it when none runs): on the same media session, or (sameSession false) on
                            a new one after an IDLE INTERRUPTED status for the one before
  {"cmd": "volume", "level": 0.5, "muted": true}
  {"cmd": "answer_launch", "after": 0.3, "sessionId": "joined"}
                            with --launch hold: answer the LAUNCH held so far, after the given
                            seconds (0 when not given); the application starts, or, with a
                            sessionId, the answer joins the application of that session as if it
                            had been running already
  {"cmd": "answer_load", "after": 0.3}
                            with --load hold: answer the LOAD held so far, after the given seconds
                            (0 when not given)
  {"cmd": "silence"}        stop answering and stop sending anything (heartbeat loss)
  {"cmd": "stall", "playerState": "PLAYING", "currentTime": 7}
                            the player reports that state and time (where it is, in its state, when
                            not given) and stalls there: it moves no more, and the media's
                            GET_STATUS goes unanswered; the rest is answered as before
  {"cmd": "status_unanswered"}
                            the media's GET_STATUS goes unanswered from now on, while the player
                            plays on and still tells its own changes (its end, a stop)
  {"cmd": "stop_app"}       the application ends by itself (no media session any more)
  {"cmd": "away", "seconds": 2}
                            once this connection has ended, take no connection for that long
  {"cmd": "away", "until": "back"}
                            the same until {"cmd": "back"} comes (a "back" when not away does
                            nothing)
  {"cmd": "close"}          close the connection
  {"cmd": "send", "source": "receiver-0" | "transport", "destination": "*",
   "ns": "connection" | "heartbeat" | "receiver" | "media", "payload": {...}, "count": 1}
                            any message from the device (count copies at once)
  {"cmd": "flood", "per_second": N, "seconds": S}
                            MEDIA_STATUS of the playing media at N a second for S seconds

With --keep-state the application and its media outlive the connection, as on a real device: the
next connection finds them as the last one left them (a silenced connection included).

With --concurrent the device serves its connections at once, as a real one does, and they share
one device: one application, one media. When a connection's request starts or stops the
application, the others hear the device's RECEIVER_STATUS (requestId 0). Commands then go to the
newest open connection, except answer_launch, which answers the LAUNCH held on every open one
(the application starts once; each LAUNCH gets its own answer); "away" has no effect.
"""
import argparse
import datetime
import json
import os
import select
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

from hls_playlist import playlist_entries

MAX_FRAME = 64 * 1024
NS_CONNECTION = "urn:x-cast:com.google.cast.tp.connection"
NS_HEARTBEAT = "urn:x-cast:com.google.cast.tp.heartbeat"
NS_RECEIVER = "urn:x-cast:com.google.cast.receiver"
NS_MEDIA = "urn:x-cast:com.google.cast.media"
DEFAULT_MEDIA_RECEIVER = "CC1AD845"
NAMESPACES = {"connection": NS_CONNECTION, "heartbeat": NS_HEARTBEAT, "receiver": NS_RECEIVER,
              "media": NS_MEDIA}

out_lock = threading.Lock()


def emit(event):
    with out_lock:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


# ---- protobuf, by hand

def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def field_bytes(number, data):
    return varint(number << 3 | 2) + varint(len(data)) + data


def encode_message(source, destination, namespace, payload):
    body = (varint(1 << 3 | 0) + varint(0) + field_bytes(2, source.encode()) +
            field_bytes(3, destination.encode()) + field_bytes(4, namespace.encode()) +
            varint(5 << 3 | 0) + varint(0) + field_bytes(6, json.dumps(payload).encode()))
    return struct.pack(">I", len(body)) + body


def read_varint(data, pos):
    value, shift = 0, 0
    while True:
        if pos >= len(data) or shift > 63:
            raise ValueError("bad varint")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, pos
        shift += 7


def decode_message(body):
    fields = {}
    pos = 0
    while pos < len(body):
        key, pos = read_varint(body, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = read_varint(body, pos)
        elif wire == 2:
            length, pos = read_varint(body, pos)
            if pos + length > len(body):
                raise ValueError("truncated field")
            value = body[pos:pos + length]
            pos += length
        elif wire == 1:
            value, pos = body[pos:pos + 8], pos + 8
        elif wire == 5:
            value, pos = body[pos:pos + 4], pos + 4
        else:
            raise ValueError("bad wire type")
        fields[number] = value
    for required in (1, 2, 3, 4, 5):
        if required not in fields:
            raise ValueError("missing field %d" % required)
    payload = json.loads(fields.get(6, b"{}").decode()) if fields[5] == 0 else {}
    return fields[2].decode(), fields[3].decode(), fields[4].decode(), payload


# ---- certificate

def make_certificate(folder):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import NameOID

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "fake-cast-device")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=2)).sign(key, hashes.SHA256()))
    cert_path = os.path.join(folder, "cert.pem")
    key_path = os.path.join(folder, "key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                  serialization.NoEncryption()))
    return cert_path, key_path


# ---- fetching what we are told to play

def probe(url, content_type):
    args = ["ffprobe", "-v", "error", "-rw_timeout", "10000000"]
    if "mpegurl" in content_type.lower():
        args += ["-f", "hls"]
    args += ["-show_entries", "stream=codec_type,codec_name:format=duration", "-of", "json", url]
    try:
        result = subprocess.run(args, capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        return False, "ffprobe timed out", None
    if result.returncode != 0:
        return False, result.stderr.decode(errors="replace")[-400:], None
    found = json.loads(result.stdout or b"{}")
    streams = found.get("streams", [])
    try:
        duration = float(found.get("format", {}).get("duration"))
    except (TypeError, ValueError):
        duration = None
    return bool(streams), [s.get("codec_type", "") + ":" + s.get("codec_name", "") for s in streams], duration


def fetch_text(url, expect_prefix):
    try:
        with urllib.request.urlopen(url, timeout=10) as reply:
            head = reply.read(64 * 1024)
        return head.lstrip(b"\xef\xbb\xbf").startswith(expect_prefix), head[:40].decode(errors="replace")
    except Exception as error:  # noqa: BLE001 - reported to the test
        return False, str(error)


def segment_at(url, position):
    """The URL of the media segment of an HLS stream that holds the position (seconds): the first
    variant of a master playlist, then the segment whose EXTINF span covers it."""
    def text(address):
        with urllib.request.urlopen(address, timeout=10) as reply:
            return reply.read(4 * 1024 * 1024).decode("utf-8", "replace")
    playlist = text(url)
    entries = playlist_entries(playlist)
    if "#EXT-X-STREAM-INF" in playlist and entries:
        url = urllib.parse.urljoin(url + ("" if urllib.parse.urlsplit(url).path else "/"), entries[0][1])
        entries = playlist_entries(text(url))
    start = 0.0
    for duration, uri in entries:
        if duration is not None and start <= position < start + duration:
            return urllib.parse.urljoin(url, uri)
        start += duration or 0
    raise ValueError(f"no segment holds {position} s (the playlist lasts {start} s)")


def fetch_media(media, position=0.0, learned=None):
    """learned (when given) hears the duration the stream has, as a receiver learns it."""
    url = media.get("contentId", "")
    ok, detail, duration = probe(url, media.get("contentType", ""))
    if learned is not None and duration:
        learned(duration)
    emit({"event": "fetched", "kind": "media", "url": url, "ok": ok, "detail": detail})
    if position > 0 and "mpegurl" in media.get("contentType", "").lower():
        try:
            segment = segment_at(url, position)
            ok, detail, _ = probe(segment, "video/mp2t")
        except Exception as error:  # noqa: BLE001 - reported to the test
            segment, ok, detail = url, False, str(error)
        emit({"event": "fetched", "kind": "position", "url": segment, "ok": ok, "detail": detail})
    for track in media.get("tracks", []) or []:
        ok, detail = fetch_text(track.get("trackContentId", ""), b"WEBVTT")
        emit({"event": "fetched", "kind": "track", "url": track.get("trackContentId"), "ok": ok,
              "detail": detail})
    for image in (media.get("metadata", {}) or {}).get("images", []) or []:
        try:
            with urllib.request.urlopen(image.get("url", ""), timeout=10) as reply:
                data = reply.read(8 * 1024 * 1024)
            ok = data[:2] in (b"\xff\xd8", b"\x89P")
        except Exception:  # noqa: BLE001
            ok = False
        emit({"event": "fetched", "kind": "image", "url": image.get("url"), "ok": ok})


# ---- the device

class Device:
    """What the device holds whatever the connection: its application and media."""

    def __init__(self):
        self.app_running = False
        self.media_session = 0
        self.media = None
        self.player_state = "IDLE"
        self.idle_reason = None
        self.position = 0.0
        self.position_at = time.monotonic()
        self.volume = {"level": 1.0, "muted": False}
        self.active_tracks = []
        self.media_changed = False  # the next broadcast carries the media object
        self.buffering_until = None  # BUFFERING after a LOAD turns PLAYING then
        self.ended = False  # the media session ended (FINISHED): nothing to report any more


class Session:
    """One connection to the device."""

    STATE = ("app_running", "media_session", "media", "player_state", "idle_reason", "position",
             "position_at", "volume", "active_tracks", "media_changed", "buffering_until", "ended")

    def __init__(self, conn, args, device=None):
        self.conn = conn
        self.args = args
        self.lock = threading.Lock()
        self.device = device if device is not None else Device()
        # The other connections open on the same device (--concurrent).
        self.others = lambda: []
        self.commands = []
        self.silent = False
        self.session_id = "fake-session-1"
        self.transport_id = "fake-transport-1"
        self.held_launch = None
        self.held_load = None  # --load hold: (source, request, payload)
        self.load_due = None  # when answer_load answers it
        self.stalled = False
        self.status_unanswered = False
        self.away = 0.0
        self.away_until_back = False

    def take_state(self, earlier):
        """The device state an earlier connection left (--keep-state)."""
        for name in self.STATE:
            setattr(self, name, getattr(earlier, name))

    def tell_others(self):
        """The others hear of a change of the application, as the device tells every sender."""
        for other in self.others():
            other.send("receiver-0", "*", NS_RECEIVER, other.receiver_status())

    def send(self, source, destination, namespace, payload):
        if self.silent:
            return
        self.send_raw(encode_message(source, destination, namespace, payload))

    def send_raw(self, data):
        """All of the bytes on the non-blocking connection; False once it is gone."""
        view = memoryview(data)
        with self.lock:
            while view:
                try:
                    view = view[self.conn.send(view[:65536]):]
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                    select.select([], [self.conn], [], 1.0)
                except OSError:
                    return False
        return True

    def flood(self, per_second, seconds):
        """MEDIA_STATUS at the given rate, in bursts every 10 ms, moving on by a millisecond each."""
        bursts = max(1, int(seconds * 100))
        per_burst = max(1, per_second // 100)
        start = time.monotonic()
        sent = 0
        for burst in range(bursts):
            frames = []
            for _ in range(per_burst):
                status = self.media_status()
                for entry in status["status"]:
                    entry["currentTime"] = self.position + sent / 1000.0
                frames.append(encode_message(self.transport_id, "*", NS_MEDIA, status))
                sent += 1
            if not self.send_raw(b"".join(frames)):
                break
            delay = start + (burst + 1) / 100.0 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        emit({"event": "flooded", "count": sent, "seconds": time.monotonic() - start})

    def current_time(self):
        if self.player_state == "PLAYING" and not self.stalled:
            return self.position + (time.monotonic() - self.position_at)
        return self.position

    def set_position(self, position):
        self.position = position
        self.position_at = time.monotonic()

    def receiver_status(self, request_id=0):
        apps = []
        if self.app_running:
            apps.append({"appId": DEFAULT_MEDIA_RECEIVER, "displayName": "Default Media Receiver",
                         "sessionId": self.session_id, "transportId": self.transport_id,
                         "statusText": "Ready To Cast", "isIdleScreen": False,
                         "namespaces": [{"name": NS_MEDIA}]})
        return {"type": "RECEIVER_STATUS", "requestId": request_id,
                "status": {"applications": apps, "volume": dict(self.volume), "isActiveInput": True,
                           "isStandBy": False}}

    def media_status(self, request_id=0, with_media=None):
        """with_media: None sends the media object when it changed since the last status."""
        entries = []
        if self.media_session and not self.ended:
            entry = {"mediaSessionId": self.media_session, "playbackRate": 1,
                     "playerState": self.player_state, "currentTime": self.current_time(),
                     "supportedMediaCommands": 274447, "volume": dict(self.volume),
                     "activeTrackIds": self.active_tracks, "currentItemId": self.media_session}
            if with_media is None:
                with_media, self.media_changed = self.media_changed, False
            if with_media and self.media is not None:
                entry["media"] = self.media
                if self.args.reported_duration > 0:
                    entry["media"] = dict(self.media, duration=self.args.reported_duration)
            if self.player_state == "IDLE" and self.idle_reason:
                entry["idleReason"] = self.idle_reason
            entries.append(entry)
        return {"type": "MEDIA_STATUS", "requestId": request_id, "status": entries}

    def learn_duration(self, duration):
        """The stream's own duration, once fetched, where the LOAD gave none."""
        if self.media is not None and not isinstance(self.media.get("duration"), (int, float)):
            self.media = dict(self.media, duration=duration)

    def end_status(self):
        """What a real device sends when its media played to the end."""
        return {"type": "MEDIA_STATUS", "status": [{
            "mediaSessionId": self.media_session, "playbackRate": 1, "playerState": "IDLE", "currentTime": 0,
            "supportedMediaCommands": 274447, "volume": dict(self.volume), "currentItemId": self.media_session,
            "idleReason": "FINISHED"}], "requestId": 0}

    def finish_media(self):
        self.player_state, self.idle_reason = "IDLE", "FINISHED"
        self.send(self.transport_id, "*", NS_MEDIA, self.end_status())
        self.ended = True

    def play_on(self):
        """The player's own changes: buffering done, the end reached (from the connection's loop)."""
        if self.held_load is not None and self.load_due is not None and time.monotonic() >= self.load_due:
            held, self.held_load, self.load_due = self.held_load, None, None
            self.load(*held)
        if not self.media_session or self.ended or self.stalled:
            return
        now = time.monotonic()
        if self.player_state == "BUFFERING" and self.buffering_until is not None and now >= self.buffering_until:
            self.buffering_until = None
            self.set_position(self.position)
            self.player_state = "PLAYING"
            self.broadcast_media_status()
        duration = (self.media or {}).get("duration")
        if (self.player_state == "PLAYING" and isinstance(duration, (int, float)) and duration > 0 and
                self.current_time() >= duration):
            self.set_position(duration)
            self.finish_media()

    def broadcast_media_status(self, request_id=0):
        self.send(self.transport_id, "*", NS_MEDIA, self.media_status(request_id))

    def complete_launch(self, source, request, app_id):
        self.app_running = app_id == DEFAULT_MEDIA_RECEIVER
        self.send("receiver-0", source, NS_RECEIVER, self.receiver_status(request))
        self.tell_others()

    def handle(self, source, destination, namespace, payload):
        emit({"event": "received", "ns": namespace, "source": source, "destination": destination,
              "payload": payload})
        kind = payload.get("type")
        request = payload.get("requestId", 0)
        if namespace == NS_HEARTBEAT and kind == "PING":
            self.send(destination, source, NS_HEARTBEAT, {"type": "PONG"})
        elif namespace == NS_RECEIVER:
            if kind == "GET_STATUS":
                self.send("receiver-0", source, NS_RECEIVER, self.receiver_status(request))
            elif kind == "LAUNCH":
                if self.args.launch == "error":
                    self.send("receiver-0", source, NS_RECEIVER,
                              {"type": "LAUNCH_ERROR", "requestId": request, "reason": "NOT_FOUND"})
                elif self.args.launch == "ignore":
                    pass
                elif self.args.launch == "hold":
                    self.held_launch = (source, request, payload.get("appId"))
                else:
                    self.complete_launch(source, request, payload.get("appId"))
            elif kind == "STOP":
                self.app_running = False
                self.media_session = 0
                self.send("receiver-0", source, NS_RECEIVER, self.receiver_status(request))
                self.tell_others()
            elif kind == "SET_VOLUME":
                self.volume.update({k: v for k, v in payload.get("volume", {}).items()
                                    if k in ("level", "muted")})
                self.send("receiver-0", source, NS_RECEIVER, self.receiver_status(request))
        elif namespace == NS_MEDIA and destination == self.transport_id:
            self.handle_media(source, kind, request, payload)

    def renamed(self, media):
        """The media as the device names it in its reports (--renamed-content-id)."""
        form = self.args.renamed_content_id
        if not form:
            return media
        parts = urllib.parse.urlsplit(media.get("contentId", ""))
        if form == "path":
            link = parts.path
        else:
            link = parts.scheme + "://localhost" + parts.path.lower()
        return dict(media, contentId=link)

    def load(self, source, request, payload):
        stale = None
        if self.media_session and self.player_state != "IDLE" and not self.ended:
            # The running media is interrupted by the new load.
            self.player_state, self.idle_reason = "IDLE", "INTERRUPTED"
            if self.args.stale_first_report:
                stale = self.media_status(with_media=True)
            else:
                self.broadcast_media_status()
        loaded = payload.get("media", {})
        self.media = self.renamed(loaded)
        if self.args.own_duration > 0:
            self.media = dict(self.media, duration=self.args.own_duration)
        self.media_changed = True
        self.ended = False
        self.media_session += 1
        self.active_tracks = payload.get("activeTrackIds", [])
        self.set_position(float(payload.get("currentTime", 0) or 0))
        # It buffers first, then plays (--buffering); a negative time buffers until told.
        self.player_state, self.idle_reason = "BUFFERING", None
        self.buffering_until = (time.monotonic() + self.args.buffering if self.args.buffering >= 0
                                else None)
        if self.args.buffering == 0:
            self.player_state, self.buffering_until = "PLAYING", None
        if self.args.fetch:
            threading.Thread(target=fetch_media, args=(dict(loaded), self.position, self.learn_duration),
                             daemon=True).start()
        self.send(self.transport_id, source, NS_MEDIA, self.media_status(request))
        if stale is not None:
            self.send(self.transport_id, "*", NS_MEDIA, stale)

    def handle_media(self, source, kind, request, payload):
        if kind == "GET_STATUS":
            if not self.stalled and not self.status_unanswered:
                self.send(self.transport_id, source, NS_MEDIA, self.media_status(request, with_media=True))
        elif kind == "LOAD":
            if self.args.load == "fail":
                self.send(self.transport_id, source, NS_MEDIA, {"type": "LOAD_FAILED", "requestId": request})
                return
            if self.args.load == "ignore":
                return
            if self.args.load == "hold":
                self.held_load = (source, request, payload)
                return
            self.load(source, request, payload)
        elif kind in ("PLAY", "PAUSE", "STOP", "SEEK", "EDIT_TRACKS_INFO"):
            if payload.get("mediaSessionId") != self.media_session or not self.media_session or self.ended:
                self.send(self.transport_id, source, NS_MEDIA,
                          {"type": "INVALID_REQUEST", "requestId": request, "reason": "INVALID_MEDIA_SESSION_ID"})
                return
            if kind == "PLAY":
                self.set_position(self.current_time())
                self.player_state = "PLAYING"
            elif kind == "PAUSE":
                self.set_position(self.current_time())
                self.player_state = "PAUSED"
            elif kind == "STOP":
                self.set_position(self.current_time())
                emit({"event": "media_stopped", "currentTime": self.position})
                self.player_state, self.idle_reason = "IDLE", "CANCELLED"
            elif kind == "SEEK":
                self.set_position(float(payload.get("currentTime", 0) or 0))
            elif kind == "EDIT_TRACKS_INFO" and "activeTrackIds" in payload:
                self.active_tracks = payload["activeTrackIds"]
            self.send(self.transport_id, source, NS_MEDIA, self.media_status(request))

    def command(self, cmd):
        what = cmd.get("cmd")
        if what == "status":
            if "currentTime" in cmd:
                self.set_position(float(cmd["currentTime"]))
            else:
                self.set_position(self.current_time())
            self.player_state = cmd.get("playerState", self.player_state)
            self.idle_reason = cmd.get("idleReason")
            self.buffering_until = None
            if "contentId" in cmd and self.media is not None:
                self.media = dict(self.media, contentId=cmd["contentId"])
                self.media_changed = True
            if self.player_state == "IDLE" and self.idle_reason == "FINISHED" and not self.ended:
                self.finish_media()
            elif self.player_state == "IDLE" and self.idle_reason == "FINISHED":
                self.send(self.transport_id, "*", NS_MEDIA, self.end_status())
            else:
                self.ended = False
                self.broadcast_media_status()
        elif what == "other_sender":
            # Another sender's LOAD into the application that runs (it launches it when none does).
            if not self.app_running:
                self.app_running = True
                self.send("receiver-0", "*", NS_RECEIVER, self.receiver_status())
            if not cmd.get("sameSession", True):
                if self.media_session and not self.ended and self.player_state != "IDLE":
                    self.player_state, self.idle_reason = "IDLE", "INTERRUPTED"
                    self.broadcast_media_status()
                self.media_session += 1
            self.media = {"contentId": cmd.get("contentId", "http://192.0.2.7/theirs.mp4"),
                          "contentType": "video/mp4", "streamType": "BUFFERED", "duration": 3600}
            self.media_changed = True
            self.ended = False
            self.set_position(float(cmd.get("currentTime", 4)))
            self.player_state, self.idle_reason, self.buffering_until = "PLAYING", None, None
            self.broadcast_media_status()
        elif what == "volume":
            self.volume.update({k: cmd[k] for k in ("level", "muted") if k in cmd})
            self.send("receiver-0", "*", NS_RECEIVER, self.receiver_status())
        elif what == "answer_launch":
            # The held LAUNCH completes (after the given seconds): the application runs and the
            # status names it.
            if self.held_launch is not None:
                held, self.held_launch = self.held_launch, None
                if "sessionId" in cmd:
                    self.session_id = str(cmd["sessionId"])
                timer = threading.Timer(float(cmd.get("after", 0)), self.complete_launch, args=held)
                timer.daemon = True
                timer.start()
        elif what == "answer_load":
            if self.held_load is not None:
                self.load_due = time.monotonic() + float(cmd.get("after", 0))
        elif what == "stall":
            self.set_position(float(cmd["currentTime"]) if "currentTime" in cmd else self.current_time())
            self.player_state = cmd.get("playerState", self.player_state)
            self.idle_reason, self.buffering_until = None, None
            self.broadcast_media_status()
            self.stalled = True
        elif what == "status_unanswered":
            self.status_unanswered = True
        elif what == "silence":
            self.silent = True
        elif what == "away":
            self.away = float(cmd.get("seconds", 0))
            self.away_until_back = cmd.get("until") == "back"
        elif what == "back":
            pass  # not away
        elif what == "stop_app":
            self.app_running = False
            self.media_session = 0
            self.send("receiver-0", "*", NS_RECEIVER, self.receiver_status())
            self.tell_others()
        elif what == "close":
            try:
                self.conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        elif what == "frame":
            # Raw bytes (hex) for the tests of bad frames.
            self.send_raw(bytes.fromhex(cmd["hex"]))
        elif what == "send":
            source = self.transport_id if cmd.get("source") == "transport" else cmd.get("source", "receiver-0")
            namespace = NAMESPACES.get(cmd.get("ns"), cmd.get("ns", NS_RECEIVER))
            frame = encode_message(source, cmd.get("destination", "*"), namespace, cmd.get("payload", {}))
            self.send_raw(frame * int(cmd.get("count", 1)))
        elif what == "flood":
            threading.Thread(target=self.flood, args=(int(cmd.get("per_second", 1000)),
                                                      float(cmd.get("seconds", 1))), daemon=True).start()


def _device_field(name):
    return property(lambda self: getattr(self.device, name),
                    lambda self, value: setattr(self.device, name, value))


for _name in Session.STATE:
    setattr(Session, _name, _device_field(_name))


def run_connection(session, commands):
    """Serves one connection until it ends; `commands` are the test's commands for it."""
    conn = session.conn
    buffer = b""
    last_status = time.monotonic()
    alive = True
    while alive:
        while commands:
            session.command(commands.pop(0))
        readable, _, _ = select.select([conn], [], [], 0.05)
        if readable or conn.pending():
            try:
                data = conn.recv(65536)
            except ssl.SSLWantReadError:
                continue
            except OSError:
                data = b""
            if not data:
                alive = False
                break
            if session.silent:
                continue
            buffer += data
            while len(buffer) >= 4:
                (length,) = struct.unpack(">I", buffer[:4])
                if length > MAX_FRAME:
                    emit({"event": "bad_frame", "length": length})
                    alive = False
                    break
                if len(buffer) < 4 + length:
                    break
                body, buffer = buffer[4:4 + length], buffer[4 + length:]
                try:
                    session.handle(*decode_message(body))
                except ValueError as error:
                    emit({"event": "bad_frame", "error": str(error)})
                    alive = False
                    break
        session.play_on()
        # Progress reports now and then, for the rows that ask for them (a real device has none).
        if (session.args.status_interval > 0 and session.player_state == "PLAYING" and session.media_session and
                time.monotonic() - last_status >= session.args.status_interval):
            last_status = time.monotonic()
            session.broadcast_media_status()
    try:
        conn.close()
    except OSError:
        pass
    emit({"event": "closed"})


def secure(raw, context):
    """The TLS side of an accepted connection, non-blocking; None when the handshake failed."""
    try:
        conn = context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        return None
    conn.setblocking(False)
    return conn


def serve(args, server, context):
    commands = []
    earlier = None
    live = []  # --concurrent: the open connections, oldest first
    live_lock = threading.Lock()

    def read_commands():
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            command = json.loads(line)
            if not args.concurrent:
                commands.append(command)
                continue
            with live_lock:
                targets = list(live) if command.get("cmd") == "answer_launch" else live[-1:]
            for session in targets:
                session.commands.append(command)
    threading.Thread(target=read_commands, daemon=True).start()

    if args.concurrent:
        device = Device()

        def serve_connection(raw):
            conn = secure(raw, context)
            if conn is None:
                return
            session = Session(conn, args, device)
            session.others = lambda: [other for other in list(live) if other is not session]
            with live_lock:
                live.append(session)
            try:
                run_connection(session, session.commands)
            finally:
                with live_lock:
                    live.remove(session)

        while True:
            raw, _ = server.accept()
            threading.Thread(target=serve_connection, args=(raw,), daemon=True).start()

    while True:
        raw, _ = server.accept()
        conn = secure(raw, context)
        if conn is None:
            continue
        session = Session(conn, args)
        if args.keep_state and earlier is not None:
            session.take_state(earlier)
        earlier = session
        run_connection(session, commands)
        if args.once:
            return
        if session.away_until_back:
            # The reader thread only appends: the index found stays that of the "back".
            back = None
            while back is None:
                back = next((i for i, c in enumerate(commands) if c.get("cmd") == "back"), None)
                if back is None:
                    time.sleep(0.02)
            del commands[back]
        elif session.away > 0:
            time.sleep(session.away)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--launch", choices=["ok", "error", "ignore", "hold"], default="ok",
                        help="hold: answer a LAUNCH only when told (answer_launch)")
    parser.add_argument("--load", choices=["ok", "fail", "ignore", "hold"], default="ok",
                        help="hold: answer a LOAD only when told (answer_load)")
    parser.add_argument("--renamed-content-id", choices=["path", "host-name"], default=None,
                        help="the device names the loaded media's link in another form")
    parser.add_argument("--stale-first-report", action="store_true",
                        help="the interrupted media's IDLE status comes after the answer to the LOAD")
    parser.add_argument("--reported-duration", type=float, default=0.0,
                        help="the length the statuses report; the player plays to the LOAD's")
    parser.add_argument("--own-duration", type=float, default=0.0,
                        help="the media's length as the device finds it, whatever the LOAD says")
    parser.add_argument("--fetch", action="store_true", help="fetch and probe what is loaded")
    parser.add_argument("--status-interval", type=float, default=0.0,
                        help="also report the progress every N seconds while playing (real devices do not)")
    parser.add_argument("--buffering", type=float, default=0.3,
                        help="seconds a LOAD buffers before it plays; 0 plays at once, negative buffers "
                             "until a status command says otherwise")
    parser.add_argument("--keep-state", action="store_true",
                        help="the application and its media outlive the connection")
    parser.add_argument("--once", action="store_true", help="end after the first connection")
    parser.add_argument("--concurrent", action="store_true",
                        help="serve connections at once, all on one device")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="fake-cast-")
    cert, key = make_certificate(folder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.host, args.port))
    server.listen(4)
    emit({"event": "listening", "port": server.getsockname()[1]})
    try:
        serve(args, server, context)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
