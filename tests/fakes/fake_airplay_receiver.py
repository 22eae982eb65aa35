#!/usr/bin/python3
"""A fake AirPlay receiver for the control connection's tests, on 127.0.0.1.

    fake_airplay_receiver.py [--password PW] [--shared-secret HEX]

Prints "PORT n" once it listens. Every request is answered with a binary property list
{"method": ..., "uri": ..., "count": n}; "GET /big" adds 3000 bytes of "data", "/tamper" answers
with a broken tag. The status line takes the request's protocol ("RTSP/1.0 200 OK" to an RTSP
request).

--password: digest authentication (RFC 2617 without qop, user "AirPlay" or "iTunes"): a request
without a right Authorization header gets 401 with a realm and a fresh nonce.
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

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def hkdf(secret, salt, info):
    return HKDF(algorithm=hashes.SHA512(), length=32, salt=salt, info=info).derive(secret)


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
    args = parser.parse_args()
    secret = bytes.fromhex(args.shared_secret) if args.shared_secret else None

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
                start, headers, _ = message
                method, uri, version = start.split(" ")
                count += 1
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
