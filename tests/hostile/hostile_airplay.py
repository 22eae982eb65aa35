#!/usr/bin/env python3
"""A misbehaving AirPlay receiver on the loopback against the program's AirPlay connections.

usage: hostile_airplay.py HOSTILE_AIRPLAY_TARGET

Each attack is a receiver on 127.0.0.1 that answers the target's first request badly. What must
hold for each: the target lives, stays under 100 MB, its event loop never stalls a second, and
where the reply is refused the user is told. The summary line counts the attacks tried, those
that succeeded (a check failed) and the crashes; it fails when any attack succeeded or the
target crashed.
"""

import json
import os
import queue
import socket
import struct
import subprocess
import sys
import threading
import time

# Under AddressSanitizer freed memory is held back (256 MB by default) to catch late uses; a
# smaller hold keeps the memory bounds about the program, not about the checker.
if "ASAN_OPTIONS" in os.environ and "quarantine_size_mb" not in os.environ["ASAN_OPTIONS"]:
    os.environ["ASAN_OPTIONS"] += ":quarantine_size_mb=16"

MAX_RSS_KB = 100 * 1024
MAX_STALL_MS = 1000


def log(text):
    print(f"[hostile-airplay] {text}", flush=True)


def binary_plist(objects, ref_size):
    """A binary property list of the objects (bytes each), the first being the top."""
    out, offsets = bytearray(b"bplist00"), []
    for item in objects:
        offsets.append(len(out))
        out += item
    table = len(out)
    out += b"".join(struct.pack(">I", o) for o in offsets)
    return bytes(out) + b"\0" * 6 + bytes([4, ref_size]) + struct.pack(">QQQ", len(objects), 0, table)


def nested_arrays(levels, width):
    ref_size = 4 if levels >= 0xFFFF else 2
    array = bytes([0xA0 | width]) if width < 15 else bytes([0xAF, 0x10, width])
    objects = [array + struct.pack(">I" if ref_size == 4 else ">H", i + 1) * width for i in range(levels)]
    return binary_plist(objects + [b"\x09"], ref_size)


def reply(body, content_type=b"text/x-apple-plist+xml"):
    return (b"HTTP/1.1 200 OK\r\nContent-Type: " + content_type + b"\r\nContent-Length: "
            + str(len(body)).encode() + b"\r\n\r\n" + body)


class Receiver:
    """Accepts connections on 127.0.0.1; each reads one request head, then `behave(socket)`."""

    def __init__(self, behave):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.behave = behave
        self.stopped = False
        self.sent = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.stopped:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(connection,), daemon=True).start()

    def serve(self, connection):
        try:
            connection.settimeout(20)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                head += chunk
            self.behave(self, connection)
        except OSError:
            pass
        finally:
            connection.close()

    def send(self, connection, data):
        connection.sendall(data)
        self.sent += len(data)

    def endless(self, connection, first, piece, limit=256 * 1024 * 1024):
        self.send(connection, first)
        while not self.stopped and self.sent < limit:
            self.send(connection, piece)

    def close(self):
        self.stopped = True
        self.listener.close()


class Target:
    def __init__(self, program):
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()
        self.wait_for("READY", 30)

    def read(self):
        for raw in self.process.stderr:
            self.lines.put(raw.decode(errors="replace").rstrip("\n"))

    def wait_for(self, prefix, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                line = self.lines.get(timeout=0.5)
            except queue.Empty:
                if self.process.poll() is not None:
                    raise RuntimeError(f"the target ended with status {self.process.returncode}")
                continue
            if line == prefix or line.startswith(prefix + " "):
                return line[len(prefix) + 1:]
        raise RuntimeError(f"no {prefix} line from the target")

    def command(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def status(self):
        self.command("status")
        return json.loads(self.wait_for("STATUS", 10))

    def stop(self):
        if self.process.poll() is None:
            try:
                self.command("quit")
                self.process.wait(20)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()


def attacks():
    bomb = nested_arrays(20, 2)
    deep = nested_arrays(100000, 1)
    event = (b"POST /event HTTP/1.1\r\nContent-Type: text/x-apple-plist+xml\r\nContent-Length: 120\r\n\r\n"
             + b"<plist><dict><key>state</key><string>playing</string></dict></plist>".ljust(120))
    # name, command, behaviour, whether the user must be told
    return [
        ("endless head", "play", lambda r, c: r.endless(c, b"HTTP/1.1 200 OK\r\n", b"X-Endless: " + b"h" * 1000 + b"\r\n"),
         True),
        ("endless body", "play", lambda r, c: r.endless(c, b"HTTP/1.1 200 OK\r\nContent-Type: text/parameters\r\n\r\n",
                                                        b"b" * 65536), True),
        ("5-MiB body", "play", lambda r, c: r.send(c, b"HTTP/1.1 200 OK\r\nContent-Length: 5242880\r\n\r\n"
                                                  + b"b" * 5242880), True),
        ("event flood", "events", lambda r, c: r.endless(c, b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: PTTH/1.0\r\n"
                                                         b"Connection: Upgrade\r\n\r\n", event * 64), True),
        # A refused property list in a reply is logged, not shown: only no crash, memory, stall.
        ("plist bomb", "play", lambda r, c: r.send(c, reply(bomb)), False),
        ("deep plist", "play", lambda r, c: r.send(c, reply(deep)), False),
    ]


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    target = Target(sys.argv[1])
    tried = succeeded = crashed = 0
    try:
        target.status()
        for name, command, behave, tell in attacks():
            receiver = Receiver(behave)
            try:
                # Memory is what the attack adds to what the target held before it.
                before_rss = target.status()["rss_kb"]
                target.command(f"{command} {receiver.port}")
                # Watched for 8 s, or for 2 s after the user was told.
                started, status, told = time.time(), None, []
                checks = {}
                while time.time() - started < 8 and not (told and time.time() - started > 2):
                    time.sleep(0.5)
                    status = target.status()
                    told += status["told"]
                    checks["memory"] = checks.get("memory", True) and status["rss_kb"] - before_rss < MAX_RSS_KB
                    checks["stall"] = checks.get("stall", True) and status["stall_ms"] < MAX_STALL_MS
                if tell:
                    checks["told"] = bool(told)
                tried += 1
                failed = [check for check, held in checks.items() if not held]
                if failed:
                    succeeded += 1
                    log(f"ATTACK SUCCEEDED: {name}: {', '.join(failed)} (last status {status})")
                else:
                    log(f"{name}: held ({receiver.sent} bytes sent; told: {told[:1]})")
            finally:
                receiver.close()
            if target.process.poll() is not None:
                crashed += 1
                log(f"THE TARGET CRASHED after: {name}")
                break
    except RuntimeError as error:
        crashed += 1
        log(f"THE TARGET CRASHED: {error}")
    finally:
        target.stop()
    print(f"hostile-airplay: {tried} attacks tried, {succeeded} succeeded, {crashed} crashed", flush=True)
    return 1 if succeeded or crashed else 0


if __name__ == "__main__":
    sys.exit(main())
