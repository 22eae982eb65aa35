#!/usr/bin/python3
"""A fake AirPlay receiver for the control connection's tests, on 127.0.0.1.

    fake_airplay_receiver.py [--password PW] [--shared-secret HEX]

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
--shared-secret: the whole connection runs in the encrypted framing: frames of a 2-byte
little-endian length (also the additional data), ChaCha20-Poly1305 ciphertext and a 16-byte tag,
nonce = 4 zero bytes and the frame counter (8 bytes, little-endian); keys by HKDF-SHA-512 with
salt "Control-Salt" over the shared secret: the client writes with "Control-Write-Encryption-Key"
and reads with "Control-Read-Encryption-Key".
"""

import argparse
import asyncio
import hashlib
import os
import plistlib
import struct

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

    def __init__(self, pin, back_off, tamper=False):
        self.pin, self.back_off, self.tamper = pin.encode(), back_off, tamper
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
            self.K = self.H(to_bytes(S))
            hN, hg = self.H(to_bytes(N3072)), self.H(to_bytes(5))
            expected = self.H(bytes(a ^ b for a, b in zip(hN, hg)), self.H(b"Pair-Setup"), self.salt, A_bytes,
                              to_bytes(self.B), self.K)
            if expected != M1:
                return tlv_encode([(6, b"\4"), (7, b"\2")])
            return tlv_encode([(6, b"\4"), (4, self.H(A_bytes, M1, self.K))])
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
    def __init__(self, secret):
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
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            length = int(headers.get("content-length", "0"))
            if len(buffer) >= head_end + 4 + length:
                body = buffer[head_end + 4:head_end + 4 + length]
                return (lines[0], headers, body), buffer[head_end + 4 + length:]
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--password")
    parser.add_argument("--shared-secret")
    parser.add_argument("--pin")
    parser.add_argument("--back-off", action="store_true")
    parser.add_argument("--legacy-pin")
    parser.add_argument("--tamper-signature", action="store_true")
    args = parser.parse_args()
    secret = bytes.fromhex(args.shared_secret) if args.shared_secret else None
    # One accessory for the whole run: a controller paired on one connection verifies on the next.
    accessory = Accessory(args.pin, args.back_off, args.tamper_signature) if args.pin else None
    legacy = LegacyReceiver(args.legacy_pin, args.tamper_signature) if args.legacy_pin else None

    async def serve(reader, writer):
        channel = Channel(secret) if secret else None
        nonce = os.urandom(8).hex()
        count = 0
        pending = b""
        try:
            while True:
                message, pending = await read_message(reader, channel, pending)
                if message is None:
                    break
                start, headers, request_body = message
                method, uri, version = start.split(" ")
                count += 1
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
                    protocol = "RTSP/1.0" if version == "RTSP/1.0" else "HTTP/1.1"
                    writer.write(("%s 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n"
                                  % (protocol, len(body))).encode() + body)
                    await writer.drain()
                    if body == tlv_encode([(6, b"\4")]) and uri == "/pair-verify":
                        channel = Channel(accessory.shared)
                    continue
                status = "200 OK"
                extra = ""
                body = b""
                if args.password:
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
                if status.startswith("200"):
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
            print("receiver: %r" % error, flush=True)
        writer.close()

    async def run():
        server = await asyncio.start_server(serve, "127.0.0.1", 0)
        print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
        async with server:
            await server.serve_forever()

    asyncio.run(run())


if __name__ == "__main__":
    main()
