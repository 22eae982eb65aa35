#!/usr/bin/python3
"""A fake AirPlay receiver for the AirPlay tests, on 127.0.0.1, written from the wire formats.

    fake_airplay_receiver.py [--mode legacy-open|legacy-digest|ap2] [--record FILE]
                             [--password PW] [--pin CODE] [--legacy-pin CODE] [--shared-secret HEX]
                             [--no-event-port] [--no-auto-events] [--refuse-setup STATUS]
                             [--stale-first-report [--stale-position S] [--playing-before-report]]

Prints "PORT n" once it listens.

Without --mode every request is answered with a binary property list (below). With --mode it
plays the receiver of the playback channel:

  legacy-open    HTTP: POST /play (text/parameters "Content-Location: URL\nStart-Position: F\n" or
                 a binary plist {"Content-Location", "Start-Position"}), POST /rate?value=0|1,
                 POST /scrub?position=F, POST /stop, GET /playback-info (XML plist {"duration",
                 "position", "rate", "readyToPlay"}; {} once the item has stopped or ended),
                 GET /scrub (text/parameters "duration: D\nposition: P\n"), GET /server-info (XML
                 plist). POST /reverse with "Upgrade: PTTH/1.0" gets "101 Switching Protocols" and
                 the connection becomes the event channel: the receiver POSTs "/event" requests
                 (XML plist {"state", "reason"?, "userExit"?}) and reads the 200 replies.
  legacy-digest  legacy-open behind digest authentication with --password (default "secret"),
                 until one request of the connection has passed it.
  ap2            RTSP over the encrypted channel after HomeKit-style pairing with --pin (default
                 "1234"; or --shared-secret for a channel without pairing; with --password digest
                 authentication as for legacy-digest, "/pair-pin-start" exempt): SETUP /session
                 (bplist {"sessionUUID", "timingProtocol", "name"}) → {"eventPort": P} (left out
                 with --no-event-port), RECORD, GET /info → bplist, SETUP with "streams" → {"streams":
                 [{"streamID": 5, "type": 130}]}, POST /command with bplist {"params": {"data":
                 bplist(command)}}: insertPlayQueueItem, setRate, seek, playbackInfo,
                 removePlayQueueItem (--refuse-setup "453 Not Enough Bandwidth", say: every
                 SETUP gets that status line instead, over the encrypted channel). The event
                 port takes one connection, encrypted with the events keys (HKDF-SHA-512, salt
                 "Events-Salt"; the receiver writes with "Events-Write-Encryption-Key" and reads
                 with "Events-Read-Encryption-Key"), on which the receiver POSTs "/command"
                 events bplist {"params": {"data": bplist(event)}} and reads the replies.

The URL to play (legacy /play, insertPlayQueueItem) is fetched (only from 127.0.0.1 or localhost)
and probed with ffprobe, which follows an HLS playlist to its segments and decodes the first
three frames; the verdict is recorded.
Without --no-auto-events the receiver reports on the event channel what a receiver would: the
state "playing" once a legacy /play or a rate 1 is taken, "paused" at rate 0, "stopped" at /stop.
A legacy /play sets the rate that /playback-info reports to 1.

--stale-first-report: a receiver still describing the item it played before ours. After each play
request (a legacy /play, insertPlayQueueItem) its reports name that item, 3600 s long and at
1200 s, playing (legacy: /playback-info and GET /scrub; ap2: one playbackInfo event), until the
next "info" command; only then does it say "playing" of ours (without --no-auto-events).
--stale-position S: that item is at S s (1200 by default).
--playing-before-report: with --stale-first-report, the receiver says "playing" on the event
channel as soon as it takes the play request, before its first report (the stale one): legacy
progress answers wait until the sender has answered that event (at most 5 s); on ap2 the event goes
first on the same channel.

Commands on standard input, one JSON object a line, push events on the event channel (waiting up
to 5 s for the sender to connect it):
  {"cmd": "state", "name": "paused", "reason": "ended"?, "userExit": true?}
  {"cmd": "info", "position": 12.5, "duration": 100, "timescale": 1000?, "rate": 0?}  (ap2: a
      playbackInfo event; legacy: the values of /playback-info and GET /scrub, and its rate)
  {"cmd": "ended"}      (ap2: notification itemPlayedToEnd; legacy: state stopped, reason ended)
  {"cmd": "removed", "uuid": "..."?}  (ap2: notification itemRemoved, the played item by default)
  {"cmd": "raw", "path": "/eventX", "plist": {...}, "streamID": 7?}  (any request; "data": the
      plist is wrapped as {"params": {"data": bplist}} on ap2 when "wrap" is true)
  {"cmd": "close-events"}  (ends the event channel)
  {"cmd": "hold-progress"}  (legacy: from now on each answer to GET /scrub or /playback-info waits,
      with the values of the moment it leaves, for a "release-progress" (at most 10 s); the
      connection's later requests wait behind it, as on any HTTP connection; recorded as
      {"event": "held", "uri": ...})
  {"cmd": "release-progress"}  (lets one held answer go)
  {"cmd": "unhold-progress"}  (answers at once again, the held ones too)

Record (--record FILE, else standard output): one JSON object a line, flushed at once:
  {"event": "request", "channel": "control"|"reverse"|"events", "conn": n, "method", "uri",
   "version", "headers": {name as sent: value}, "body": decoded}
      body: a property list as JSON (data that is itself a bplist decoded in place, other data as
      {"hex": ...}), text/parameters as {"text": ...}, else {"hex": ...}; null when empty
  {"event": "reply", "channel": "reverse"|"events", "conn": n, "status": 200, "headers": {...}}
      (the sender's answer to a pushed event)
  {"event": "pushed", "channel": ..., "uri": ..., "body": ...}  (an event the receiver sent)
  {"event": "connected"|"closed", "channel": ..., "conn": n}
  {"event": "fetch", "url": ..., "ok": true|false, "format": ..., "duration": ..., "frames": n,
   "error": ...}
  {"event": "command", "cmd": ...}  (a command from standard input has been carried out)
  {"event": "error", "detail": ...}

Without --mode:

Prints "PORT n" once it listens. Every request is answered with a binary property list
{"method": ..., "uri": ..., "count": n}; "GET /big" adds 3000 bytes of "data", "/tamper" answers
with a broken tag. The status line takes the request's protocol ("RTSP/1.0 200 OK" to an RTSP
request).

--password: digest authentication (RFC 2617 without qop, user "AirPlay" or "iTunes"): a request
without a right Authorization header gets 401 with a realm and a fresh nonce.
--pin: HomeKit-style pairing with that code: "/pair-setup" M1-M6 (SRP-6a, SHA-512, the RFC 5054
3072-bit group with g = 5, identity "Pair-Setup", u = H(PAD(A) | PAD(B)), K = H(S); Ed25519
long-term keys exchanged under ChaCha20-Poly1305 with the "PS-Msg05"/"PS-Msg06" nonces) and
"/pair-verify" M1-M4 (X25519, signatures under "PV-Msg02"/"PV-Msg03"); after M4 the connection
runs in the encrypted framing below with the pair-verify secret. A wrong code gets Error 2 in M4;
--back-off makes M2 an Error 3 with RetryDelay 30.
--legacy-pin: legacy PIN pairing with that code: "/pair-setup-pin" (binary property lists; SRP-6a
with SHA-1 over the RFC 5054 2048-bit group, u = H(A | B) unpadded, K = H(S|00000000) |
H(S|00000001); the client's Ed25519 key arrives under AES-128-GCM with key and IV from SHA-512
of "Pair-Setup-AES-Key"/"Pair-Setup-AES-IV" and K, the IV's last byte plus one) and "/pair-verify"
(X25519; signatures under AES-128-CTR keyed from "Pair-Verify-AES-Key"/"Pair-Verify-AES-IV" and the
shared secret, one key stream for the receiver's signature and then the client's). A wrong code
gets 470. The reply to the client's key {"epk", "authTag"} is the receiver's own Ed25519 key under
the same AES-GCM key and IV; the receiver signs (its X25519 key | the client's) in verification.
--tamper-signature: the receiver's signature in pair-verify (either pairing) has one bit flipped.
--m4-certificate: pair-setup M4 also carries EncryptedData under "PS-Msg04": a 64-byte Signature
and a 300-byte Certificate, as some receivers send.
--misbehave ACTION:STEP[:ARGUMENT]: one step of the control connection answered badly, every time
it comes. STEP: pin-start ("/pair-pin-start"), m1, m3, m5 ("/pair-setup" M1, M3, M5), verify-m1,
verify-m3 ("/pair-verify" M1, M3), setup (the session SETUP), record, info ("GET /info"), setup2
(the stream SETUP), command ("POST /command"), play, reverse, stop (legacy "POST /stop", or the
removePlayQueueItem command). ACTION: close (the connection is closed), silent (no answer at all),
continue ("100 Continue" and nothing more), status (the reply is ARGUMENT, "404 Not
Found" say, without a body), state (pairing: a reply of State ARGUMENT), replay (pairing: the
reply to the request before, again), chunked (200 with a chunked body), garbage (200 with a
binary property list that is none),
event-port-wrap (setup: the event port plus 65536).
--shared-secret: the whole connection runs in the encrypted framing: frames of a 2-byte
little-endian length (also the additional data), ChaCha20-Poly1305 ciphertext and a 16-byte tag,
nonce = 4 zero bytes and the frame counter (8 bytes, little-endian); keys by HKDF-SHA-512 with
salt "Control-Salt" over the shared secret: the client writes with "Control-Write-Encryption-Key"
and reads with "Control-Read-Encryption-Key".
"""

import argparse
import asyncio
import email.utils
import hashlib
import json
import os
import plistlib
import struct
import sys
import urllib.parse

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def hkdf(secret, salt, info):
    return HKDF(algorithm=hashes.SHA512(), length=32, salt=salt, info=info).derive(secret)


N3072 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
    "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF", 16)


def tlv_encode(items):
    out = b""
    for tag, value in items:
        for offset in range(0, len(value), 255):
            piece = value[offset:offset + 255]
            out += bytes([tag, len(piece)]) + piece
    return out


def tlv_decode(data):
    items, last_tag, last_length, position = {}, None, 0, 0
    while position + 2 <= len(data):
        tag, length = data[position], data[position + 1]
        value = data[position + 2:position + 2 + length]
        if tag == last_tag and last_length == 255:
            items[tag] += value
        elif tag not in items:
            items[tag] = value
        last_tag, last_length, position = tag, length, position + 2 + length
    return items


def to_bytes(number, width=None):
    data = number.to_bytes((number.bit_length() + 7) // 8, "big")
    return data.rjust(width, b"\0") if width else data


def flip(signature, tamper):
    """The signature, with one bit flipped when tampering."""
    return bytes([signature[0] ^ 1]) + signature[1:] if tamper else signature


def raw(key):
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


class Accessory:
    """The accessory side of HomeKit-style pairing, for one connection."""

    identifier = b"FA:KE:AC:CE:55:01"

    def __init__(self, pin, back_off, tamper=False, certificate=False):
        self.pin, self.back_off, self.tamper, self.certificate = pin.encode(), back_off, tamper, certificate
        self.ltsk = Ed25519PrivateKey.generate()
        self.controller_ltpk = None
        self.shared = None

    @staticmethod
    def H(*parts):
        return hashlib.sha512(b"".join(parts)).digest()

    def setup(self, items):
        state = items.get(6, b"\0")[0]
        if state == 1:
            if self.back_off:
                return tlv_encode([(6, b"\2"), (7, b"\3"), (8, bytes([30]))])
            g, width = 5, 384
            self.salt = os.urandom(16)
            x = int.from_bytes(self.H(self.salt, self.H(b"Pair-Setup:" + self.pin)), "big")
            self.v = pow(g, x, N3072)
            self.b = int.from_bytes(os.urandom(32), "big")
            k = int.from_bytes(self.H(to_bytes(N3072), to_bytes(g, width)), "big")
            self.B = (k * self.v + pow(g, self.b, N3072)) % N3072
            return tlv_encode([(6, b"\2"), (2, self.salt), (3, to_bytes(self.B))])
        if state == 3:
            width = 384
            A_bytes, M1 = items[3], items[4]
            A = int.from_bytes(A_bytes, "big")
            u = int.from_bytes(self.H(to_bytes(A, width), to_bytes(self.B, width)), "big")
            S = pow(A * pow(self.v, u, N3072), self.b, N3072)
            self.K = self.H(to_bytes(S, width))
            hN, hg = self.H(to_bytes(N3072)), self.H(to_bytes(5))
            expected = self.H(bytes(a ^ b for a, b in zip(hN, hg)), self.H(b"Pair-Setup"), self.salt, A_bytes,
                              to_bytes(self.B), self.K)
            if expected != M1:
                return tlv_encode([(6, b"\4"), (7, b"\2")])
            items = [(6, b"\4"), (4, self.H(A_bytes, M1, self.K))]
            if self.certificate:
                key = hkdf(self.K, b"Pair-Setup-Encrypt-Salt", b"Pair-Setup-Encrypt-Info")
                inner = tlv_encode([(10, os.urandom(64)), (9, os.urandom(300))])
                items.append((5, ChaCha20Poly1305(key).encrypt(b"\0\0\0\0PS-Msg04", inner, None)))
            return tlv_encode(items)
        if state == 5:
            key = hkdf(self.K, b"Pair-Setup-Encrypt-Salt", b"Pair-Setup-Encrypt-Info")
            sub = tlv_decode(ChaCha20Poly1305(key).decrypt(b"\0\0\0\0PS-Msg05", items[5], None))
            device_x = hkdf(self.K, b"Pair-Setup-Controller-Sign-Salt", b"Pair-Setup-Controller-Sign-Info")
            Ed25519PublicKey.from_public_bytes(sub[3]).verify(sub[10], device_x + sub[1] + sub[3])
            self.controller_ltpk, self.controller_id = sub[3], sub[1]
            accessory_x = hkdf(self.K, b"Pair-Setup-Accessory-Sign-Salt", b"Pair-Setup-Accessory-Sign-Info")
            ltpk = raw(self.ltsk.public_key())
            signature = self.ltsk.sign(accessory_x + self.identifier + ltpk)
            inner = tlv_encode([(1, self.identifier), (3, ltpk), (10, signature)])
            return tlv_encode([(6, b"\6"), (5, ChaCha20Poly1305(key).encrypt(b"\0\0\0\0PS-Msg06", inner, None))])
        raise ValueError("pair-setup state %d" % state)

    def verify(self, items):
        state = items.get(6, b"\0")[0]
        if state == 1:
            self.controller_curve = items[3]
            own = X25519PrivateKey.generate()
            self.curve = raw(own.public_key())
            self.shared = own.exchange(X25519PublicKey.from_public_bytes(self.controller_curve))
            self.verify_key = hkdf(self.shared, b"Pair-Verify-Encrypt-Salt", b"Pair-Verify-Encrypt-Info")
            signature = flip(self.ltsk.sign(self.curve + self.identifier + self.controller_curve), self.tamper)
            inner = tlv_encode([(1, self.identifier), (10, signature)])
            sealed = ChaCha20Poly1305(self.verify_key).encrypt(b"\0\0\0\0PV-Msg02", inner, None)
            return tlv_encode([(6, b"\2"), (3, self.curve), (5, sealed)])
        if state == 3:
            sub = tlv_decode(ChaCha20Poly1305(self.verify_key).decrypt(b"\0\0\0\0PV-Msg03", items[5], None))
            Ed25519PublicKey.from_public_bytes(self.controller_ltpk).verify(
                sub[10], self.controller_curve + sub[1] + self.curve)
            return tlv_encode([(6, b"\4")])
        raise ValueError("pair-verify state %d" % state)


N2048 = int(
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13D"
    "D52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
    "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481"
    "F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F5475"
    "9B65E372FCD68EF20FA7111F9E4AFF73", 16)


class LegacyReceiver:
    """The receiver side of legacy PIN pairing and verification."""

    def __init__(self, pin, tamper=False):
        self.pin, self.tamper = pin.encode(), tamper
        self.key = Ed25519PrivateKey.generate()
        self.controller_key = None

    @staticmethod
    def H(*parts):
        return hashlib.sha1(b"".join(parts)).digest()

    def setup(self, request):
        """The reply (status, property list) to one "/pair-setup-pin" body."""
        if request.get("method") == "pin":
            self.user = request["user"].encode()
            self.salt = os.urandom(16)
            x = int.from_bytes(self.H(self.salt, self.H(self.user + b":" + self.pin)), "big")
            self.v = pow(2, x, N2048)
            self.b = int.from_bytes(os.urandom(32), "big")
            k = int.from_bytes(self.H(to_bytes(N2048), to_bytes(2, 256)), "big")
            self.B = (k * self.v + pow(2, self.b, N2048)) % N2048
            return 200, {"pk": to_bytes(self.B), "salt": self.salt}
        if "proof" in request:
            A_bytes, M1 = request["pk"], request["proof"]
            A = int.from_bytes(A_bytes, "big")
            u = int.from_bytes(self.H(A_bytes, to_bytes(self.B)), "big")
            S = to_bytes(pow(A * pow(self.v, u, N2048), self.b, N2048))
            self.K = self.H(S, b"\0\0\0\0") + self.H(S, b"\0\0\0\1")
            hN, hg = self.H(to_bytes(N2048)), self.H(to_bytes(2))
            expected = self.H(bytes(a ^ b for a, b in zip(hN, hg)), self.H(self.user), self.salt, A_bytes,
                              to_bytes(self.B), self.K)
            if expected != M1:
                return 470, None
            return 200, {"proof": self.H(A_bytes, M1, self.K)}
        if "epk" in request:
            key = hashlib.sha512(b"Pair-Setup-AES-Key" + self.K).digest()[:16]
            iv = bytearray(hashlib.sha512(b"Pair-Setup-AES-IV" + self.K).digest()[:16])
            iv[15] = (iv[15] + 1) % 256
            self.controller_key = AESGCM(key).decrypt(bytes(iv), request["epk"] + request["authTag"], None)
            sealed = AESGCM(key).encrypt(bytes(iv), raw(self.key.public_key()), None)
            return 200, {"epk": sealed[:-16], "authTag": sealed[-16:]}
        return 400, None

    def verify(self, body):
        """The reply (status, bytes) to one "/pair-verify" body."""
        if body[:4] == b"\1\0\0\0" and len(body) == 68:
            if body[36:] != self.controller_key:
                return 500, b""
            self.controller_curve = body[4:36]
            own = X25519PrivateKey.generate()
            self.curve = raw(own.public_key())
            shared = own.exchange(X25519PublicKey.from_public_bytes(self.controller_curve))
            key = hashlib.sha512(b"Pair-Verify-AES-Key" + shared).digest()[:16]
            iv = hashlib.sha512(b"Pair-Verify-AES-IV" + shared).digest()[:16]
            self.stream = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
            signature = self.stream.update(flip(self.key.sign(self.curve + self.controller_curve), self.tamper))
            return 200, self.curve + signature
        if body[:4] == b"\0\0\0\0" and len(body) == 68:
            signature = self.stream.update(body[4:])
            Ed25519PublicKey.from_public_bytes(self.controller_key).verify(
                signature, self.controller_curve + self.curve)
            return 200, b""
        return 400, b""


def md5hex(text):
    return hashlib.md5(text.encode()).hexdigest()


class Channel:
    def __init__(self, secret, events=False):
        if events:
            # The receiver writes the events: the sender reads with the "write" key.
            self.read = ChaCha20Poly1305(hkdf(secret, b"Events-Salt", b"Events-Read-Encryption-Key"))
            self.write = ChaCha20Poly1305(hkdf(secret, b"Events-Salt", b"Events-Write-Encryption-Key"))
        else:
            self.read = ChaCha20Poly1305(hkdf(secret, b"Control-Salt", b"Control-Write-Encryption-Key"))
            self.write = ChaCha20Poly1305(hkdf(secret, b"Control-Salt", b"Control-Read-Encryption-Key"))
        self.read_count = 0
        self.write_count = 0

    def seal(self, data, tamper=False):
        out = b""
        for offset in range(0, len(data), 1024):
            piece = data[offset:offset + 1024]
            length = struct.pack("<H", len(piece))
            nonce = b"\0\0\0\0" + struct.pack("<Q", self.write_count)
            self.write_count += 1
            sealed = bytearray(self.write.encrypt(nonce, piece, length))
            if tamper:
                sealed[-1] ^= 1
            out += length + bytes(sealed)
        return out


async def read_message(reader, channel, pending):
    """One request: (start line, headers, body), or None at the end of the stream."""
    buffer = pending
    while True:
        head_end = buffer.find(b"\r\n\r\n")
        if head_end >= 0:
            lines = buffer[:head_end].decode("utf-8", "replace").split("\r\n")
            headers, sent = {}, {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
                sent.setdefault(name.strip(), value.strip())
            length = int(headers.get("content-length", "0"))
            if len(buffer) >= head_end + 4 + length:
                body = buffer[head_end + 4:head_end + 4 + length]
                return (lines[0], headers, body, sent), buffer[head_end + 4 + length:]
        if channel is None:
            chunk = await reader.read(4096)
            if not chunk:
                return None, b""
            buffer += chunk
        else:
            header = await reader.readexactly(2)
            (length,) = struct.unpack("<H", header)
            frame = await reader.readexactly(length + 16)
            nonce = b"\0\0\0\0" + struct.pack("<Q", channel.read_count)
            channel.read_count += 1
            buffer += channel.read.decrypt(nonce, frame, header)


def jsonable(value):
    """A property-list value as JSON: data holding a binary plist is decoded in place."""
    if isinstance(value, dict):
        return {str(k): jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [jsonable(v) for v in value]
    if isinstance(value, (bytes, bytearray)):
        if bytes(value[:8]) == b"bplist00":
            try:
                return jsonable(plistlib.loads(bytes(value)))
            except Exception:
                pass
        return {"hex": bytes(value).hex()}
    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    return str(value)


def decode_body(headers, body):
    if not body:
        return None
    kind = headers.get("content-type", "")
    if kind == "text/parameters":
        return {"text": body.decode("utf-8", "replace")}
    if body[:8] == b"bplist00" or body.lstrip()[:5] == b"<?xml":
        try:
            return jsonable(plistlib.loads(body))
        except Exception:
            pass
    return {"hex": body.hex()}


def text_parameters(text):
    values = {}
    for line in text.split("\n"):
        name, colon, value = line.partition(":")
        if colon:
            values[name.strip()] = value.strip()
    return values


class Playback:
    """The playback family of a receiver (see the top of this file), shared by its connections."""

    STALE_DURATION, STALE_POSITION = 3600.0, 1200.0

    def __init__(self, mode, record_path, no_event_port, auto_events, stale_first_report=False,
                 stale_position=None, playing_before_report=False):
        self.mode = mode
        self.stale_first_report = stale_first_report
        if stale_position is not None:
            self.STALE_POSITION = float(stale_position)
        self.playing_before_report = playing_before_report
        self.event_replies = 0      # replies the sender gave on the event channel
        self.playing_answered_at = None  # legacy: progress answers wait for this many of them
        self.stale = False          # the reports still describe the item played before ours
        self.ap2 = mode == "ap2"
        self.record_file = open(record_path, "a") if record_path else sys.stdout
        self.no_event_port = no_event_port
        self.auto_events = auto_events
        self.connections = 0
        self.shared = None          # the pair-verify secret of the control channel (ap2)
        self.refuse_setup = None    # the status line of every SETUP, when refused
        self.event_server = None
        self.events = None          # (writer, channel or None, protocol, conn)
        self.events_ready = asyncio.Event()
        self.event_lock = asyncio.Lock()
        self.item_uuid = None
        self.stopped = False
        self.position, self.duration, self.rate = 0.0, 0.0, 0.0
        self.tasks = set()
        self.progress_held = False
        self.progress_waiting = 0
        self.progress_releases = asyncio.Semaphore(0)

    def record(self, entry):
        self.record_file.write(json.dumps(entry) + "\n")
        self.record_file.flush()

    def next_connection(self):
        self.connections += 1
        return self.connections

    def spawn(self, coroutine):
        task = asyncio.ensure_future(coroutine)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def fetch(self, url):
        """Probes the URL to play with ffprobe (only local addresses) and records the verdict."""
        entry = {"event": "fetch", "url": url, "ok": False}
        host = urllib.parse.urlsplit(url).hostname or ""
        if host not in ("127.0.0.1", "localhost"):
            entry["error"] = "not a local address"
            self.record(entry)
            return
        try:
            process = await asyncio.create_subprocess_exec(
                "ffprobe", "-v", "error", "-read_intervals", "%+#3", "-show_entries",
                "format=format_name,duration:frame=media_type", "-of", "json", url,
                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
            out, err = await asyncio.wait_for(process.communicate(), 60)
            probed = json.loads(out or b"{}")
            found = probed.get("format", {})
            # The first frames must decode, not only the container's head read.
            entry["frames"] = len(probed.get("frames", []))
            entry["ok"] = process.returncode == 0 and bool(found.get("format_name")) and entry["frames"] > 0
            entry["format"] = found.get("format_name")
            entry["duration"] = found.get("duration")
            if not entry["ok"]:
                entry["error"] = err.decode("utf-8", "replace")[-400:]
        except asyncio.TimeoutError:
            process.kill()
            entry["error"] = "ffprobe took longer than 60 s"
        except Exception as error:
            entry["error"] = repr(error)
        self.record(entry)

    # The control channel ------------------------------------------------------------------------

    async def answer(self, method, uri, headers, body):
        """(status line, extra header text, body) of the reply to one control request."""
        if self.ap2:
            return await self.answer_ap2(method, uri, headers, body)
        if self.playing_answered_at is not None and method == "GET" and uri in ("/scrub", "/playback-info"):
            # The sender has taken the "playing" said before this first report.
            for _ in range(500):
                if self.event_replies >= self.playing_answered_at:
                    break
                await asyncio.sleep(0.01)
            self.playing_answered_at = None
        if self.progress_held and method == "GET" and uri in ("/scrub", "/playback-info"):
            self.record({"event": "held", "uri": uri})
            self.progress_waiting += 1
            try:
                await asyncio.wait_for(self.progress_releases.acquire(), 10)
            except asyncio.TimeoutError:
                pass
            finally:
                self.progress_waiting -= 1
        return self.answer_legacy(method, uri, headers, body)

    def answer_legacy(self, method, uri, headers, body):
        path, _, query = uri.partition("?")
        arguments = urllib.parse.parse_qs(query)
        xml = "Content-Type: text/x-apple-plist+xml\r\n"
        if method == "POST" and path == "/play":
            if headers.get("content-type") == "text/parameters":
                values = text_parameters(body.decode("utf-8", "replace"))
            else:
                values = plistlib.loads(body)
            # A receiver plays what /play hands it: its playback-info says rate 1 from now on, as
            # its event says "playing" (a rate left at 0 would make every poll report a pause).
            self.stopped = False
            self.position, self.rate = 0.0, 1.0
            self.spawn(self.fetch(values.get("Content-Location", "")))
            if self.stale_first_report:
                self.stale = True
                self.position, self.duration = self.STALE_POSITION, self.STALE_DURATION
                if self.playing_before_report:
                    self.playing_answered_at = self.event_replies + 1
                    self.spawn(self.push_state("playing"))
            elif self.auto_events:
                self.spawn(self.push_state("playing"))
            return "200 OK", "", b""
        if method == "POST" and path == "/rate":
            self.rate = float(arguments.get("value", ["0"])[0])
            if self.auto_events:
                self.spawn(self.push_state("playing" if self.rate else "paused"))
            return "200 OK", "", b""
        if method == "POST" and path == "/scrub":
            self.position = float(arguments.get("position", ["0"])[0])
            return "200 OK", "", b""
        if method == "POST" and path == "/stop":
            self.stopped = True
            # The stop is told on the channel of the session it ends, never on one a later session
            # opens (a sender that restarts the stream connects a new one at once).
            if self.auto_events and self.events is not None:
                self.spawn(self.push_state("stopped", on_conn=self.events[3]))
            return "200 OK", "", b""
        if method == "GET" and path == "/playback-info":
            info = {} if self.stopped else {"duration": self.duration, "position": self.position,
                                            "rate": self.rate, "readyToPlay": True}
            return "200 OK", xml, plistlib.dumps(info)
        if method == "GET" and path == "/scrub":
            text = "duration: %f\nposition: %f\n" % (self.duration, self.position)
            return "200 OK", "Content-Type: text/parameters\r\n", text.encode()
        if method == "GET" and path == "/server-info":
            info = {"deviceid": "FA:KE:00:00:00:01", "features": 0x5A7FFFF7, "model": "AppleTV3,2",
                    "protocolVers": "1.0", "srcvers": "220.68"}
            return "200 OK", xml, plistlib.dumps(info)
        return "404 Not Found", "", b""

    async def answer_ap2(self, method, uri, headers, body):
        binary = "Content-Type: application/x-apple-binary-plist\r\n"
        dumps = lambda value: plistlib.dumps(value, fmt=plistlib.FMT_BINARY)
        if uri == "/pair-pin-start":
            return "200 OK", "", b""
        if method == "SETUP" and self.refuse_setup:
            return self.refuse_setup, "", b""
        if method == "SETUP":
            request = plistlib.loads(body) if body else {}
            if "streams" in request:
                return "200 OK", binary, dumps({"streams": [{"streamID": 5, "type": 130, "dataPort": 0}]})
            if self.no_event_port:
                return "200 OK", binary, dumps({"timingPort": 0})
            if self.event_server is None:
                self.event_server = await asyncio.start_server(self.serve_events, "127.0.0.1", 0)
            port = self.event_server.sockets[0].getsockname()[1]
            return "200 OK", binary, dumps({"eventPort": port, "timingPort": 0})
        if method == "RECORD":
            return "200 OK", "", b""
        if method == "GET" and uri == "/info":
            return "200 OK", binary, dumps({"deviceID": "FA:KE:00:00:00:02", "model": "AppleTV6,2",
                                            "name": "Fake", "features": 0x1C340405F8A00})
        if method == "POST" and uri == "/command":
            command = plistlib.loads(plistlib.loads(body)["params"]["data"])
            kind = command.get("type")
            if kind == "insertPlayQueueItem":
                item = command.get("item", {})
                self.item_uuid = item.get("uuid")
                self.stopped = False
                self.spawn(self.fetch(item.get("Content-Location", "")))
                if self.stale_first_report:
                    self.stale = True
                    self.position, self.duration = self.STALE_POSITION, self.STALE_DURATION
                    self.spawn(self.playing_then_stale_info() if self.playing_before_report
                               else self.push_info(1))
            elif kind == "setRate":
                self.rate = float(command.get("rate", "0"))
                if self.auto_events and not self.stale:
                    self.spawn(self.push_state("playing" if self.rate else "paused"))
            elif kind == "seek":
                time = command.get("time", {})
                if time.get("timescale"):
                    self.position = time.get("value", 0) / time["timescale"]
            elif kind == "removePlayQueueItem":
                self.stopped = True
            elif kind == "playbackInfo":
                scale = 1000000
                info = {"position": {"value": int(self.position * scale), "timescale": scale},
                        "duration": {"value": int(self.duration * scale), "timescale": scale}}
                return "200 OK", binary, dumps({"info": info})
            return "200 OK", "", b""
        return "404 Not Found", "", b""

    # The event channel --------------------------------------------------------------------------

    async def serve_events(self, reader, writer):
        """The ap2 event port: one encrypted connection on which this side sends the requests."""
        conn = self.next_connection()
        self.record({"event": "connected", "channel": "events", "conn": conn})
        if self.shared is None:
            self.record({"event": "error", "detail": "event connection before pair-verify"})
            writer.close()
            return
        channel = Channel(self.shared, events=True)
        self.events = (writer, channel, "RTSP/1.0", conn)
        self.events_ready.set()
        await self.read_replies(reader, channel, "events", conn)

    async def become_reverse(self, reader, writer, pending, conn):
        """A legacy connection after its 101: this side sends the requests from now on."""
        self.events = (writer, None, "HTTP/1.1", conn)
        self.events_ready.set()
        await self.read_replies(reader, None, "reverse", conn, pending)

    async def read_replies(self, reader, channel, name, conn, pending=b""):
        try:
            while True:
                message, pending = await read_message(reader, channel, pending)
                if message is None:
                    break
                start, headers, body, sent = message
                parts = start.split(" ")
                status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None
                self.event_replies += 1
                self.record({"event": "reply", "channel": name, "conn": conn, "status": status, "start": start,
                             "headers": sent, "body": decode_body(headers, body)})
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        except Exception as error:
            self.record({"event": "error", "detail": "%s channel: %r" % (name, error)})
        self.record({"event": "closed", "channel": name, "conn": conn})
        if self.events and self.events[3] == conn:
            self.events = None
            self.events_ready.clear()

    async def push(self, path, plist=None, stream_id=1, wrap=True, xml=False, on_conn=None):
        """Sends one request on the event channel (recorded as "pushed"); with `on_conn`, only on that
        connection, and not at all once it is gone."""
        async with self.event_lock:
            if on_conn is not None and (self.events is None or self.events[3] != on_conn):
                self.record({"event": "dropped", "uri": path, "conn": on_conn})
                return
            if self.events is None:
                # The sender may still be connecting the channel.
                try:
                    await asyncio.wait_for(self.events_ready.wait(), 5)
                except asyncio.TimeoutError:
                    pass
            if self.events is None:
                self.record({"event": "error", "detail": "no event channel for %s" % path})
                return
            writer, channel, protocol, conn = self.events
            body = b""
            kind = ""
            if plist is not None:
                if self.ap2 and wrap:
                    data = plistlib.dumps(plist, fmt=plistlib.FMT_BINARY)
                    body = plistlib.dumps({"params": {"data": data}}, fmt=plistlib.FMT_BINARY)
                    kind = "application/x-apple-binary-plist"
                elif xml or not self.ap2:
                    body = plistlib.dumps(plist)
                    kind = "text/x-apple-plist+xml"
                else:
                    body = plistlib.dumps(plist, fmt=plistlib.FMT_BINARY)
                    kind = "application/x-apple-binary-plist"
            head = "POST %s %s\r\n" % (path, protocol)
            if protocol == "HTTP/1.1":
                head += "Host: %s\r\n" % writer.get_extra_info("peername")[0]  # HTTP/1.1 wants one
            if kind:
                head += "Content-Type: %s\r\n" % kind
            head += "Content-Length: %d\r\n" % len(body)
            if stream_id is not None:
                head += ("X-Apple-StreamID: %d\r\n" % stream_id) if self.ap2 else "X-Apple-Session-ID: fake\r\n"
            data = (head + "\r\n").encode() + body
            self.record({"event": "pushed", "channel": "events" if self.ap2 else "reverse", "conn": conn,
                         "uri": path, "body": jsonable(plist)})
            writer.write(channel.seal(data) if channel else data)
            await writer.drain()

    async def playing_then_stale_info(self):
        await self.push_state("playing")
        await self.push_info(1)

    async def push_info(self, scale):
        """An ap2 playbackInfo event of the position and duration now."""
        info = {"position": {"value": int(self.position * scale), "timescale": scale},
                "duration": {"value": int(self.duration * scale), "timescale": scale}}
        await self.push("/command", {"type": "playbackInfo", "info": info})

    async def push_state(self, name, reason=None, user_exit=None, on_conn=None):
        if self.ap2:
            event = {"type": "playbackState", "name": name}
        else:
            event = {"state": name, "category": "video"}
        if reason is not None:
            event["reason"] = reason
        if user_exit is not None:
            event["userExit"] = user_exit
        await self.push("/command" if self.ap2 else "/event", event, on_conn=on_conn)

    async def command(self, line):
        try:
            order = json.loads(line)
        except ValueError:
            self.record({"event": "error", "detail": "not a command: %r" % line})
            return
        cmd = order.get("cmd")
        if cmd == "state":
            await self.push_state(order["name"], order.get("reason"), order.get("userExit"))
        elif cmd == "info":
            self.position, self.duration = float(order["position"]), float(order["duration"])
            if "rate" in order:
                self.rate = float(order["rate"])
            if self.ap2:
                await self.push_info(int(order.get("timescale", 1000)))
            if self.stale:
                # Our item plays now.
                self.stale = False
                if self.auto_events and self.rate:
                    await self.push_state("playing")
        elif cmd == "ended":
            self.stopped = True
            if self.ap2:
                await self.push("/command", {"type": "notification", "name": "itemPlayedToEnd",
                                             "item": {"uuid": self.item_uuid or ""}})
            else:
                await self.push_state("stopped", "ended")
        elif cmd == "removed":
            await self.push("/command", {"type": "notification", "name": "itemRemoved",
                                         "item": {"uuid": order.get("uuid", self.item_uuid or "")}})
        elif cmd == "raw":
            await self.push(order["path"], order.get("plist"), order.get("streamID"), order.get("wrap", False))
        elif cmd == "hold-progress":
            self.progress_held = True
        elif cmd == "release-progress":
            self.progress_releases.release()
        elif cmd == "unhold-progress":
            self.progress_held = False
            for _ in range(self.progress_waiting):
                self.progress_releases.release()
        elif cmd == "close-events":
            if self.events:
                self.events[0].close()
                self.events = None
                self.events_ready.clear()
        else:
            self.record({"event": "error", "detail": "unknown command %r" % cmd})
            return
        self.record({"event": "command", "cmd": cmd})

    async def read_commands(self):
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                return
            if line.strip():
                await self.command(line)


def step_of(method, uri, body):
    """The control connection's step a request is, in the names of --misbehave."""
    if uri in ("/pair-setup", "/pair-verify"):
        state = tlv_decode(body).get(6, b"\0")[0] if body else 0
        return ("m%d" if uri == "/pair-setup" else "verify-m%d") % state
    if method == "SETUP":
        return "setup2" if b"streams" in body else "setup"
    if uri == "/stop" or (uri == "/command" and b"removePlayQueueItem" in body):
        return "stop"
    return {"/pair-pin-start": "pin-start", "/info": "info", "/command": "command", "/play": "play",
            "/reverse": "reverse"}.get(uri, method.lower() if method == "RECORD" else None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--password")
    parser.add_argument("--shared-secret")
    parser.add_argument("--pin")
    parser.add_argument("--back-off", action="store_true")
    parser.add_argument("--legacy-pin")
    parser.add_argument("--tamper-signature", action="store_true")
    parser.add_argument("--mode", choices=["legacy-open", "legacy-digest", "ap2"])
    parser.add_argument("--record")
    parser.add_argument("--no-event-port", action="store_true")
    parser.add_argument("--no-auto-events", action="store_true")
    parser.add_argument("--refuse-setup")
    parser.add_argument("--m4-certificate", action="store_true")
    parser.add_argument("--misbehave")
    parser.add_argument("--stale-first-report", action="store_true")
    parser.add_argument("--stale-position", type=float)
    parser.add_argument("--playing-before-report", action="store_true")
    args = parser.parse_args()
    misbehave = (args.misbehave.split(":", 2) + [""])[:3] if args.misbehave else None
    if args.mode == "legacy-digest" and not args.password:
        args.password = "secret"
    if args.mode == "ap2" and not args.pin and not args.shared_secret:
        args.pin = "1234"
    secret = bytes.fromhex(args.shared_secret) if args.shared_secret else None
    playback = (Playback(args.mode, args.record, args.no_event_port, not args.no_auto_events,
                         args.stale_first_report, args.stale_position, args.playing_before_report)
                if args.mode else None)
    if playback:
        playback.shared = secret
        playback.refuse_setup = args.refuse_setup
    # One accessory for the whole run: a controller paired on one connection verifies on the next.
    accessory = Accessory(args.pin, args.back_off, args.tamper_signature, args.m4_certificate) if args.pin else None
    legacy = LegacyReceiver(args.legacy_pin, args.tamper_signature) if args.legacy_pin else None

    async def serve(reader, writer):
        channel = Channel(secret) if secret else None
        nonce = os.urandom(8).hex()
        count = 0
        pending = b""
        last_pairing = b""
        conn = playback.next_connection() if playback else 0
        authenticated = False
        if playback:
            playback.record({"event": "connected", "channel": "control", "conn": conn})
        try:
            while True:
                message, pending = await read_message(reader, channel, pending)
                if message is None:
                    break
                start, headers, request_body, sent_headers = message
                method, uri, version = start.split(" ")
                count += 1
                if playback:
                    playback.record({"event": "request", "channel": "control", "conn": conn, "method": method,
                                     "uri": uri, "version": version, "headers": sent_headers,
                                     "body": decode_body(headers, request_body)})
                if misbehave and misbehave[1] == step_of(method, uri, request_body):
                    action, _, argument = misbehave
                    protocol = "RTSP/1.0" if version == "RTSP/1.0" else "HTTP/1.1"
                    reply = None
                    if action == "close":
                        break
                    if action == "silent":
                        continue
                    if action == "continue":
                        reply = ("%s 100 Continue\r\n\r\n" % protocol).encode()
                    elif action == "status":
                        reply = ("%s %s\r\nContent-Length: 0\r\n\r\n" % (protocol, argument)).encode()
                    elif action == "chunked":
                        reply = ("%s 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"
                                 % protocol).encode()
                    elif action == "garbage":
                        body = b"bplist00 that is none"
                        reply = ("%s 200 OK\r\nContent-Type: application/x-apple-binary-plist\r\n"
                                 "Content-Length: %d\r\n\r\n" % (protocol, len(body))).encode() + body
                    elif action in ("state", "replay"):
                        body = tlv_encode([(6, bytes([int(argument)]))]) if action == "state" else last_pairing
                        reply = ("%s 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n"
                                 % (protocol, len(body))).encode() + body
                    if reply is not None:
                        writer.write(channel.seal(reply) if channel is not None else reply)
                        await writer.drain()
                        continue
                if legacy is not None and uri in ("/pair-setup-pin", "/pair-verify"):
                    if uri == "/pair-setup-pin":
                        status, answer = legacy.setup(plistlib.loads(request_body))
                        body = plistlib.dumps(answer, fmt=plistlib.FMT_BINARY) if answer is not None else b""
                        kind = "application/x-apple-binary-plist"
                    else:
                        status, body = legacy.verify(request_body)
                        kind = "application/octet-stream"
                    head = "HTTP/1.1 %d %s\r\n" % (status, "OK" if status == 200 else "Error")
                    if body:
                        head += "Content-Type: %s\r\nContent-Length: %d\r\n" % (kind, len(body))
                    writer.write((head + "\r\n").encode() + body)
                    await writer.drain()
                    continue
                if accessory is not None and uri in ("/pair-setup", "/pair-verify"):
                    step = accessory.setup if uri == "/pair-setup" else accessory.verify
                    body = step(tlv_decode(request_body))
                    last_pairing = body
                    protocol = "RTSP/1.0" if version == "RTSP/1.0" else "HTTP/1.1"
                    writer.write(("%s 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n"
                                  % (protocol, len(body))).encode() + body)
                    await writer.drain()
                    if body == tlv_encode([(6, b"\4")]) and uri == "/pair-verify":
                        channel = Channel(accessory.shared)
                        if playback:
                            playback.shared = accessory.shared
                    continue
                status = "200 OK"
                extra = ""
                body = b""
                if args.password and not authenticated and uri != "/pair-pin-start":
                    authorization = headers.get("authorization", "")
                    fields = dict(part.strip().split("=", 1) for part in authorization[7:].split(",") if "=" in part)
                    fields = {k: v.strip('"') for k, v in fields.items()}
                    user = fields.get("username", "")
                    expected = md5hex("%s:%s:%s" % (md5hex("%s:raop:%s" % (user, args.password)), nonce,
                                                    md5hex("%s:%s" % (method, uri))))
                    if not (authorization.startswith("Digest ") and user in ("AirPlay", "iTunes")
                            and fields.get("nonce") == nonce and fields.get("uri") == uri
                            and fields.get("response") == expected):
                        status = "401 Unauthorized"
                        extra = 'WWW-Authenticate: Digest realm="raop", nonce="%s"\r\n' % nonce
                    elif playback:
                        authenticated = True  # a connection authenticates once
                if playback and status.startswith("200") and uri == "/reverse" and not playback.ap2:
                    writer.write(("HTTP/1.1 101 Switching Protocols\r\nDate: %s\r\nUpgrade: PTTH/1.0\r\n"
                                  "Connection: Upgrade\r\n\r\n" % email.utils.formatdate(usegmt=True)).encode())
                    await writer.drain()
                    await playback.become_reverse(reader, writer, pending, conn)
                    return
                if playback and status.startswith("200"):
                    status, extra, body = await playback.answer(method, uri, headers, request_body)
                    if misbehave and misbehave[:2] == ["event-port-wrap", "setup"] and body:
                        answer = plistlib.loads(body)
                        if "eventPort" in answer:
                            answer["eventPort"] += 65536
                            body = plistlib.dumps(answer, fmt=plistlib.FMT_BINARY)
                elif status.startswith("200"):
                    answer = {"method": method, "uri": uri, "count": count}
                    if uri == "/big":
                        answer["data"] = b"x" * 3000
                    body = plistlib.dumps(answer, fmt=plistlib.FMT_BINARY)
                    extra = "Content-Type: application/x-apple-binary-plist\r\n"
                protocol = "RTSP/1.0" if version == "RTSP/1.0" else "HTTP/1.1"
                reply = ("%s %s\r\n%sContent-Length: %d\r\n\r\n" % (protocol, status, extra, len(body))).encode() + body
                if channel is not None:
                    reply = channel.seal(reply, tamper=(uri == "/tamper"))
                writer.write(reply)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        except Exception as error:  # a frame that fails its tag, a malformed request
            if playback:
                playback.record({"event": "error", "detail": repr(error)})
            print("receiver: %r" % error, flush=True)
        if playback:
            playback.record({"event": "closed", "channel": "control", "conn": conn})
        writer.close()

    async def run():
        server = await asyncio.start_server(serve, "127.0.0.1", 0)
        print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
        if playback:
            playback.spawn(playback.read_commands())
        async with server:
            await server.serve_forever()

    asyncio.run(run())


if __name__ == "__main__":
    main()
