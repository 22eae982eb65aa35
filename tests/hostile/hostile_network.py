#!/usr/bin/env python3
"""Attacks the program's servers and discovery from network namespaces of its own.

usage: hostile_network.py HOSTILE_TARGET

Three namespaces on one bridge: the target (hostile_target: file, HLS and event servers, UPnP
discovery, and a Chromecast or Roku sender on demand) at 10.231.7.1, an attacker at 10.231.7.2 and
an honest receiver at 10.231.7.3. The attacker also plays misbehaving Cast devices (the fake of
tests/fakes, told to misbehave) and misbehaving Roku players. No
packet leaves them. Each attack checks one thing that must hold; the summary line counts the
attacks tried, those that succeeded (the check failed) and the crashes of the target. It fails
when any attack succeeded or the target crashed. Without root (or without `ip`) it skips, except
with CI=true, where it fails.

MIRVANE_HOSTILE_STEPS (step names, comma-separated, for example "full_rate,cast") runs only those
steps, in the suite's order; a name with a leading "-" leaves that step out of the others
("-full_rate,-cast" runs every step but those two). The check of the stall measure itself always
runs.
"""

import contextlib
import ctypes
import gzip
import json
import os
import queue
import re
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import hostile_common

NET = "10.231.7"
TARGET, ATTACKER, RECEIVER = f"{NET}.1", f"{NET}.2", f"{NET}.3"
CLONE_NEWNET = 0x40000000
RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"
libc = ctypes.CDLL("libc.so.6", use_errno=True)
HOME_NS = os.open("/proc/self/ns/net", os.O_RDONLY)
FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
sys.path.insert(0, FAKES)


def log(text):
    print(f"[hostile] {text}", flush=True)


# ---- Namespaces ---------------------------------------------------------------------------------

class Namespaces:
    def __init__(self):
        tag = f"mvh{os.getpid()}"
        self.target, self.attacker, self.receiver = f"{tag}t", f"{tag}a", f"{tag}r"
        self.fds = {}

    def ip(self, *args):
        subprocess.run(["ip", *args], check=True, capture_output=True)

    def add_attacker_addresses(self, addresses):
        # More hosts on the attacker's link, each address a peer of its own to the target.
        for address in addresses:
            self.ip("-n", self.attacker, "addr", "add", f"{address}/24", "dev", "eth0")

    def remove_attacker_addresses(self, addresses):
        # Best effort: cleaning up after a case must not hide how the case went.
        for address in addresses:
            subprocess.run(["ip", "-n", self.attacker, "addr", "del", f"{address}/24", "dev", "eth0"],
                           capture_output=True)

    def __enter__(self):
        for name in (self.target, self.attacker, self.receiver):
            self.ip("netns", "add", name)
            self.ip("-n", name, "link", "set", "lo", "up")
        self.ip("-n", self.target, "link", "add", "br0", "type", "bridge")
        self.ip("-n", self.target, "addr", "add", f"{TARGET}/24", "dev", "br0")
        self.ip("-n", self.target, "link", "set", "br0", "up")
        self.ip("-n", self.target, "route", "add", "224.0.0.0/4", "dev", "br0")
        for name, address, port in ((self.attacker, ATTACKER, "va"), (self.receiver, RECEIVER, "vr")):
            self.ip("-n", self.target, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", name)
            self.ip("-n", self.target, "link", "set", port, "master", "br0", "up")
            self.ip("-n", name, "addr", "add", f"{address}/24", "dev", "eth0")
            self.ip("-n", name, "link", "set", "eth0", "up")
            self.ip("-n", name, "route", "add", "224.0.0.0/4", "dev", "eth0")
        for name in (self.target, self.attacker, self.receiver):
            self.fds[name] = os.open(f"/var/run/netns/{name}", os.O_RDONLY)
        return self

    def __exit__(self, *_):
        for fd in self.fds.values():
            os.close(fd)
        for name in (self.target, self.attacker, self.receiver):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)

    @contextlib.contextmanager
    def inside(self, name):
        """Sockets made in this block (on this thread) belong to the namespace."""
        if libc.setns(self.fds[name], CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        try:
            yield
        finally:
            libc.setns(HOME_NS, CLONE_NEWNET)

    def socket(self, name, kind=socket.SOCK_STREAM):
        with self.inside(name):
            return socket.socket(socket.AF_INET, kind)


# ---- Small peers --------------------------------------------------------------------------------

def http(ns, where, host, port, raw, timeout=10.0, read_body=True, half_close=False):
    """Sends raw request bytes on a new connection (then ends its sending side when asked);
    answers (status or None, reply bytes)."""
    s = ns.socket(where)
    s.settimeout(timeout)
    try:
        s.connect((host, port))
        s.sendall(raw)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        data = b""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                chunk = s.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not chunk:
                break
            data += chunk
            if not read_body and b"\r\n\r\n" in data:
                break
            if len(data) > 4 * 1024 * 1024:
                break
    except OSError:
        return None, b""
    finally:
        s.close()
    if not data.startswith(b"HTTP/1."):
        return None, data
    try:
        return int(data[9:12]), data
    except ValueError:
        return None, data


def get(target, host=None, extra=b""):
    return b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + b"\r\n"


def listener(ns, where, backlog):
    """A listening TCP socket on a free port of every address of the namespace."""
    s = ns.socket(where)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 0))
    s.listen(backlog)
    return s


class DescriptionHost(hostile_common.Server):
    """An HTTP host in a namespace answering GETs by path: bytes, an endless chunked body
    ("endless"), or nothing at all ("hang"). Counts what it sent."""

    def __init__(self, ns, where):
        self.routes = {}
        self.held = []
        super().__init__(listener(ns, where, 512))

    def serve(self, connection):
        try:
            connection.settimeout(15)
            request = hostile_common.read_head(connection)
            if request is None:
                return
            path = request.split(b" ")[1].decode(errors="replace")
            route = self.routes.get(path.split("?")[0], self.routes.get("*"))
            if route == "hang":
                self.held.append(connection)
                return
            if isinstance(route, tuple):  # ("after", seconds, body): the body, that late
                time.sleep(route[1])
                route = route[2]
            if route == "endless":
                connection.settimeout(2)
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n")
                piece = b"<x>" * 21845
                chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"
                while not self.stopped and self.sent < 8 * 1024 ** 3:
                    connection.sendall(chunk)
                    self.sent += len(chunk)
                return
            body = route if isinstance(route, bytes) else b""
            status = b"200 OK" if route is not None else b"404 Not Found"
            connection.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Type: text/xml\r\nContent-Length: "
                               + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
        except OSError:
            pass
        finally:
            if connection not in self.held:
                connection.close()

    def url(self, address, path):
        return f"http://{address}:{self.port}{path}"

    def close(self):
        super().close()
        for connection in self.held:
            connection.close()


def description(udn, device_type=RENDERER, embedded=b""):
    return (b'<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device><deviceType>'
            + device_type.encode() + b"</deviceType><friendlyName>" + udn.encode() + b"</friendlyName><UDN>"
            + udn.encode() + b"</UDN>" + embedded + b"</device></root>")


def notify(ns, where, usn, location, nts="ssdp:alive", sock=None):
    message = (f"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
               f"LOCATION: {location}\r\nNT: {RENDERER}\r\nNTS: {nts}\r\nUSN: {usn}::{RENDERER}\r\n\r\n").encode()
    s = sock or ns.socket(where, socket.SOCK_DGRAM)
    s.sendto(message, (TARGET, 1900))
    if sock is None:
        s.close()


# ---- The target ---------------------------------------------------------------------------------

# A system proxy that takes no connection, as a user's settings may name one: the target reaches
# the receivers on its network directly, never through it.
DEAD_PROXY = {name: "http://127.0.0.1:9" for name in ("http_proxy", "https_proxy", "all_proxy")}


class Target(hostile_common.Target):
    def __init__(self, ns, program, media, folder):
        self.log = open(os.path.join(folder, "target.log"), "wb")
        super().__init__(["ip", "netns", "exec", ns.target, program, "--address", TARGET, "--media", media,
                          "--hls-dir", os.path.join(folder, "hls"), "--receiver", RECEIVER],
                         env={**hostile_common.private_folders(folder), **DEAD_PROXY}, stdout=self.log,
                         errors=open(os.path.join(folder, "target-errors.log"), "wb"))
        self.ports = json.loads(self.ready)

    def devices(self):
        return {d["udn"]: d["ip"] for d in self.status()["devices"]}

    def start_sender(self, command):
        self.command(command)
        self.wait_for("STARTED", 10)
        self.status()  # the turns of the loop are measured from here

    def stop(self):
        super().stop()
        self.log.close()
        self.errors.close()


# ---- The attacks --------------------------------------------------------------------------------

class Suite(hostile_common.Tally):
    def __init__(self, ns, target):
        super().__init__("hostile-network", log, target)
        self.ns = ns

    def wait(self, condition, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if condition():
                return True
            time.sleep(0.25)
        return condition()

    # -- HTTP servers

    def requests(self):
        file_port, hls_port, event_port = self.target.ports["file"], self.target.ports["hls"], self.target.ports["event"]
        name = self.target.ports["name"].encode()
        hls = self.target.ports["hls_prefix"].encode()
        a = self.ns.attacker
        traversal = [b"/../../../../etc/passwd", b"/%2e%2e/%2e%2e/%2e%2e/etc/passwd", b"/..%2f..%2f..%2fetc%2fpasswd",
                     b"/stream/0/..%2f..%2f..%2f..%2fetc%2fpasswd", b"/subtitles/external/..%2f..%2f..%2fetc%2fpasswd",
                     b"/subtitles/external/../../../../etc/passwd", b"/screenshot/../../../../etc/passwd",
                     b"//etc/passwd", b"/%252e%252e/%252e%252e/etc/passwd", b"/" + name + b"/../../../etc/passwd",
                     b"/screenshot/%2e%2e/%2e%2e/%2e%2e/etc/passwd", b"/artwork.jpg/../../../etc/passwd"]
        for port, base in ((file_port, b""), (hls_port, b""), (hls_port, hls)):
            for target in traversal:
                status, reply = http(self.ns, a, TARGET, port, get(base + target))
                self.attack(f"traversal {base + target!r} on port {port}", not (status == 200 and b"root:" in reply))
        # The film's fixed paths serve nothing: every URL of the stream lies under its own name.
        for target in (b"/", b"/stream/0.m3u8", b"/stream/0/0.ts", b"/subtitles/0.m3u8", b"/artwork.jpg"):
            status, _ = http(self.ns, a, TARGET, hls_port, get(target))
            self.attack(f"fixed HLS path {target!r}", status == 404)
        # A raw NUL cuts the target short in the HTTP library: "/<name>\0.jpg" must not serve the file.
        for port, target in ((file_port, b"/" + name + b"\x00.jpg"), (hls_port, hls + b"/stream/0.m3u8\x00x"),
                             (file_port, b"/" + name + b"\x00/../x")):
            status, _ = http(self.ns, a, TARGET, port, get(target))
            self.attack(f"raw NUL in {target!r}", status == 400)
        # Segment and subtitle numbers outside the media.
        before = self.target.status()["hls_last"]
        for target in (b"/stream/0/99999.ts", b"/stream/0/-1.ts", b"/stream/0/4294967296.ts", b"/stream/1/0.ts",
                       b"/stream/0/1e3.ts", b"/subtitles/99/0.vtt", b"/subtitles/0/99999.vtt", b"/stream/0/+5.ts",
                       b"/stream/0/999999999999999999999.ts", b"/stream/7.m3u8"):
            status, _ = http(self.ns, a, TARGET, hls_port, get(hls + target))
            self.attack(f"out-of-range {target!r}", status == 404)
        self.attack("out-of-range segments moved the segmenter", self.target.status()["hls_last"] == before)
        # Oversized and truncated requests: refused or closed, and the servers answer afterwards.
        big_header = b"X-Big: " + b"a" * 200000 + b"\r\n"
        many_headers = b"".join(b"X-%d: y\r\n" % i for i in range(5000))
        for port in (file_port, hls_port, event_port):
            for label, raw in (("huge header", get(b"/", extra=big_header)),
                               ("many headers", get(b"/", extra=many_headers)),
                               ("huge target", get(b"/" + b"a" * 100000)),
                               ("huge body", b"NOTIFY /Event HTTP/1.1\r\nHost: x\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\n"
                                             b"SID: uuid:x\r\nContent-Length: 50000000\r\n\r\n" + b"b" * 3000000),
                               ("truncated line", b"GET /stream/0"),
                               ("truncated head", b"GET / HTTP/1.1\r\nHost:"),
                               ("truncated chunked body", b"NOTIFY /Event HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                                          b"\r\nfffff\r\nabc"),
                               ("bad chunk size", b"NOTIFY /Event HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                                  b"\r\nffffffffffffffffffff\r\n"),
                               ("negative length", b"NOTIFY /Event HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n")):
                status, _ = http(self.ns, a, TARGET, port, raw, timeout=15, half_close=label.startswith("truncated"))
                self.attack(f"{label} on port {port}", status is None or status >= 400)
            status, _ = http(self.ns, self.ns.receiver, TARGET, port, get(b"/"))
            self.attack(f"the server on port {port} still answers", status is not None)
        # Spoofed GENA events: unknown SIDs and entity bombs are answered, never crash anything.
        bomb = (b'<?xml version="1.0"?><!DOCTYPE e [<!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">'
                + b"".join(b'<!ENTITY %c "%s">' % (98 + i, (b"&%c;" % (97 + i)) * 10) for i in range(8))
                + b']><e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0"><e:property><LastChange>&i;'
                  b"</LastChange></e:property></e:propertyset>")
        for label, body, extra in (("spoofed event", b"<e:propertyset/>", b""), ("entity bomb event", bomb, b""),
                                   ("gzip bomb event", gzip.compress(b"<" * 50000000), b"Content-Encoding: gzip\r\n")):
            raw = (b"NOTIFY /Event HTTP/1.1\r\nHost: x\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\nSID: uuid:nobody\r\n"
                   b"SEQ: 0\r\n" + extra + b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
            status, _ = http(self.ns, a, TARGET, event_port, raw)
            self.attack(label, status is not None and status != 500)
        self.check_alive("the HTTP attacks")

    def slots(self):
        file_port, event_port = self.target.ports["file"], self.target.ports["event"]
        name = self.target.ports["name"].encode()
        a, r = self.ns.attacker, self.ns.receiver
        for port, share in ((file_port, 64), (event_port, 8)):
            held = []

            def hold(count):
                for _ in range(count):
                    s = self.ns.socket(a)
                    s.settimeout(5)
                    try:
                        s.connect((TARGET, port))
                        held.append(s)
                    except OSError:
                        s.close()
                time.sleep(0.5)

            # An address holding its share of idle connections is told 503 for the next, not reset.
            hold(share)
            status, _ = http(self.ns, a, TARGET, port, get(b"/"))
            self.attack(f"one address beyond its share on port {port} is answered 503", status == 503)
            # With three times its share tried (beyond twice its share they are closed unanswered),
            # the receiver is still served.
            hold(share * 2)
            target = b"/" + name if port == file_port else b"/Event"
            status, _ = http(self.ns, r, TARGET, port, get(target, extra=b"Range: bytes=0-99\r\n"), timeout=5)
            self.attack(f"the receiver is served while one address holds its share on port {port}",
                        status is not None and status != 503)
            for s in held:
                s.close()
        # A request head that trickles in line by line is cut off after its deadline.
        s = self.ns.socket(a)
        s.settimeout(2)
        s.connect((TARGET, file_port))
        s.sendall(b"GET / HTTP/1.1\r\n")
        started, closed = time.time(), False
        while time.time() - started < 25 and not closed:
            try:
                s.sendall(b"X-Slow: 1\r\n")
                if s.recv(1024) == b"":
                    closed = True
            except socket.timeout:
                pass
            except OSError:
                closed = True
        s.close()
        self.attack("a trickling request head keeps its connection", closed and time.time() - started < 20)
        self.check_alive("the connection-slot attacks")

    def steering(self):
        hls_port, hls = self.target.ports["hls"], self.target.ports["hls_prefix"].encode()
        # The receiver steers; another address without the stream's name then asks for segments far
        # away, by the old fixed paths and by guessed names.
        status, _ = http(self.ns, self.ns.receiver, TARGET, hls_port, get(hls + b"/stream/0/0.ts"), timeout=30)
        self.attack("the receiver's first segment is served", status == 200)
        steered = self.target.status()["hls_last"]
        refused = []
        for path in (b"/stream/0/40.ts", hls + b"x/stream/0/45.ts", b"/" + uuid.uuid4().hex.encode() + b"/stream/0/50.ts"):
            status, _ = http(self.ns, self.ns.attacker, TARGET, hls_port, get(path), timeout=15)
            refused.append(status == 404)
        log(f"steering: guesses refused: {refused}")
        self.attack("another address moved the segmenter", self.target.status()["hls_last"] == steered and all(refused))
        self.check_alive("the steering attacks")

    # -- Discovery

    def discovery(self):
        a, r = self.ns.attacker, self.ns.receiver
        evil = DescriptionHost(self.ns, a)
        honest = DescriptionHost(self.ns, r)
        try:
            idle_rss = self.target.status()["rss_kb"]
            # An endless chunked description.
            evil.routes["/endless"] = "endless"
            notify(self.ns, a, "uuid:endless", evil.url(ATTACKER, "/endless"))
            time.sleep(12)
            rss = self.target.status()["rss_kb"]
            self.attack("an endless description is read on", evil.sent < 64 * 1024 * 1024)
            self.attack("an endless description grows memory", rss - idle_rss < 64 * 1024)

            # 5,000 devices in one description.
            many = b"<deviceList>" + b"".join(
                b"<device><deviceType>" + RENDERER.encode() + b"</deviceType><UDN>uuid:m%d</UDN></device>" % i
                for i in range(5000)) + b"</deviceList>"
            evil.routes["/many"] = description("uuid:many", embedded=many)
            notify(self.ns, a, "uuid:many", evil.url(ATTACKER, "/many"))
            self.wait(lambda: "uuid:many" in self.target.devices(), 10)
            from_attacker = [u for u, ip in self.target.devices().items() if ip == ATTACKER]
            self.attack("one description registers many devices", 0 < len(from_attacker) <= 8)

            # Entity bombs in a description.
            bomb = (b'<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">'
                    + b"".join(b'<!ENTITY %c "%s">' % (98 + i, (b"&%c;" % (97 + i)) * 10) for i in range(8))
                    + b"]><root><device><deviceType>" + RENDERER.encode() + b"</deviceType><UDN>uuid:bomb</UDN>"
                      b"<friendlyName>&i;</friendlyName></device></root>")
            evil.routes["/bomb"] = bomb
            notify(self.ns, a, "uuid:bomb", evil.url(ATTACKER, "/bomb"))
            time.sleep(2)
            self.attack("an entity bomb grows memory", self.target.status()["rss_kb"] - idle_rss < 64 * 1024)

            # Another device's identity: announced as the victim from a host that never answers
            # before the victim announces itself, and once the victim is listed, described as the
            # victim under another UDN, under its own and in other letters.
            evil.routes["/thief"] = description("uuid:victim")
            evil.routes["/thief-letters"] = description("uuid:VICTIM")
            evil.routes["/hang"] = "hang"
            honest.routes["/victim"] = description("uuid:victim")
            notify(self.ns, a, "uuid:victim", evil.url(ATTACKER, "/hang"))
            time.sleep(0.5)
            notify(self.ns, r, "uuid:victim", honest.url(RECEIVER, "/victim"))
            found = self.wait(lambda: self.target.devices().get("uuid:victim") == RECEIVER, 10)
            self.attack("a host that announces a device and never answers hides it", found)
            for usn, path in (("uuid:thief", "/thief"), ("uuid:victim", "/thief"), ("uuid:VICTIM", "/thief-letters"),
                              ("uuid:thief-letters", "/thief-letters")):
                notify(self.ns, a, usn, evil.url(ATTACKER, path))
            time.sleep(2)
            devices = self.target.devices()
            self.attack("a host takes another device's identity",
                        devices.get("uuid:victim") == RECEIVER
                        and not any(u.lower() == "uuid:victim" and ip == ATTACKER for u, ip in devices.items()))
            # A byebye for the victim from the attacker.
            notify(self.ns, a, "uuid:victim", evil.url(ATTACKER, "/thief"), nts="ssdp:byebye")
            time.sleep(1)
            self.attack("a spoofed byebye removes a device", self.target.devices().get("uuid:victim") == RECEIVER)

            # A flood of announcements of hosts that never answer; a real renderer that announces
            # every 2 s is still found within 10 s.
            honest.routes["/real"] = description("uuid:real")
            flood = self.ns.socket(a, socket.SOCK_DGRAM)
            real = self.ns.socket(r, socket.SOCK_DGRAM)
            started, next_real, found_at = time.time(), time.time() + 1, None
            sent = 0
            while time.time() - started < 13:
                for _ in range(50):
                    notify(self.ns, a, f"uuid:{uuid.uuid4()}", evil.url(ATTACKER, "/hang"), sock=flood)
                    sent += 1
                if time.time() >= next_real:
                    notify(self.ns, r, "uuid:real", honest.url(RECEIVER, "/real"), sock=real)
                    next_real += 2
                if found_at is None and "uuid:real" in self.target.devices():
                    found_at = time.time() - started
                time.sleep(0.05)
            flood.close()
            real.close()
            log(f"flood: {sent} announcements; the real renderer was found after "
                f"{'never' if found_at is None else f'{found_at:.1f} s'}")
            self.attack("a flood of announcements hides a real renderer", found_at is not None and found_at < 11)

            # Malformed datagrams.
            s = self.ns.socket(a, socket.SOCK_DGRAM)
            for datagram in (b"\xff\xfe" * 30000, b"NOTIFY * HTTP/1.1\r\n" + b"USN: " + b"u" * 60000, b"\x00" * 512,
                             b"HTTP/1.1 200 OK\r\nLOCATION: http://10.231.7.2:1/\r\nUSN: \r\n\r\n",
                             b"NOTIFY * HTTP/1.1\r\nNTS: ssdp:alive\r\nLOCATION: file:///etc/passwd\r\nUSN: uuid:f\r\n\r\n",
                             b"NOTIFY * HTTP/1.1\r\nNTS: ssdp:alive\r\nLOCATION: http://127.0.0.1:1/x\r\nUSN: uuid:lo\r\n\r\n"):
                s.sendto(datagram, (TARGET, 1900))
                self.tried += 1
            s.close()
            time.sleep(1)
            devices = self.target.devices()
            self.attack("a location off the announcing host is fetched", "uuid:lo" not in devices and "uuid:f" not in devices)
        finally:
            evil.close()
            honest.close()
        self.check_alive("the discovery attacks")


# ---- Discovery floods ---------------------------------------------------------------------------

def spoofed_datagram(source, destination, port, payload):
    """An IPv4 UDP datagram from any source address, for a raw socket (the kernel fills in the
    IP checksum and length; no UDP checksum)."""
    udp = struct.pack("!HHHH", 1900, port, 8 + len(payload), 0) + payload
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                       socket.inet_aton(source), socket.inet_aton(destination)) + udp


def notify_message(usn, location, kind=RENDERER):
    return (f"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
            f"LOCATION: {location}\r\nNT: {kind}\r\nNTS: ssdp:alive\r\nUSN: {usn}::{kind}\r\n\r\n").encode()


class DiscoveryFloods:
    """Announcements from many addresses, and at full rate, while a real renderer announces itself
    every 2 s from the receiver's address: it must be found within about 11 s, and the target's
    event loop must keep turning."""

    ADDRESSES = 100

    def __init__(self, suite):
        self.suite, self.ns, self.target = suite, suite.ns, suite.target

    def time_to_find(self, udn, flood, limit=30):
        """Runs flood(elapsed) (which sends a little and answers whether it goes on) with the
        real renderer announcing every 2 s; the seconds until the target lists it, or None."""
        honest = DescriptionHost(self.ns, self.ns.receiver)
        honest.routes[f"/{udn}"] = description(f"uuid:{udn}")
        real = self.ns.socket(self.ns.receiver, socket.SOCK_DGRAM)
        started, next_real, found_at, flooding = time.time(), time.time() + 0.5, None, True
        try:
            while time.time() - started < limit and found_at is None:
                if flooding:
                    flooding = flood(time.time() - started)
                if time.time() >= next_real:
                    notify(self.ns, self.ns.receiver, f"uuid:{udn}", honest.url(RECEIVER, f"/{udn}"), sock=real)
                    next_real += 2
                if f"uuid:{udn}" in self.target.devices():
                    found_at = time.time() - started
                time.sleep(0.05)
        finally:
            real.close()
            honest.close()
        return found_at

    @staticmethod
    def seconds(found_at):
        return "never" if found_at is None else f"{found_at:.1f} s"

    def spoofed(self):
        # 1,000 announcements from 100 addresses where no host answers (sent from a raw socket),
        # within the first 2 s.
        with self.ns.inside(self.ns.attacker):
            raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        sent = [0]

        def flood(elapsed):
            while sent[0] < 1000 and sent[0] < elapsed * 500 + 1:
                host = f"{NET}.{20 + sent[0] % self.ADDRESSES}"
                message = notify_message(f"uuid:spoofed-{sent[0]}", f"http://{host}:8080/d.xml")
                raw.sendto(spoofed_datagram(host, TARGET, 1900, message), (TARGET, 0))
                sent[0] += 1
            return sent[0] < 1000

        try:
            found_at = self.time_to_find("real-spoofed", flood)
        finally:
            raw.close()
        log(f"{sent[0]} spoofed announcements from {self.ADDRESSES} addresses where no host answers: "
            f"the real renderer was found after {self.seconds(found_at)}")
        self.suite.attack("announcers from many silent addresses hide a real renderer",
                          found_at is not None and found_at < 12)
        self.suite.check_alive("the spoofed announcers")

    def hanging_hosts(self, addresses, tag, total):
        """Announcements from the addresses, whose description servers take the connection and
        never answer, each a new device, 500 a second in turn (`total` in all, or for as long as
        the renderer is not found when None): the seconds until the renderer was found, or None."""
        evil = DescriptionHost(self.ns, self.ns.attacker)
        evil.routes["*"] = "hang"
        sockets = []
        try:
            for address in addresses:
                s = self.ns.socket(self.ns.attacker, socket.SOCK_DGRAM)
                s.bind((address, 0))
                sockets.append(s)
            sent = [0]

            def flood(elapsed):
                while (total is None or sent[0] < total) and sent[0] < elapsed * 500 + 1:
                    index = sent[0] % len(addresses)
                    notify(self.ns, self.ns.attacker, f"uuid:{tag}-{sent[0]}",
                           evil.url(addresses[index], f"/h{sent[0]}"), sock=sockets[index])
                    sent[0] += 1
                return total is None or sent[0] < total

            found_at = self.time_to_find(f"real-{tag}", flood)
            log(f"{sent[0]} announcements from {len(addresses)} addresses whose hosts never answer"
                f"{'' if total else ', every 0.2 s each'} ({len(evil.held)} fetches held): "
                f"the real renderer was found after {self.seconds(found_at)}")
            return found_at
        finally:
            for s in sockets:
                s.close()
            evil.close()

    def hanging(self):
        # 100 addresses, 10 announcements each within the first 2 s.
        addresses = [f"{NET}.{130 + i}" for i in range(self.ADDRESSES)]
        self.ns.add_attacker_addresses(addresses)
        try:
            found_at = self.hanging_hosts(addresses, "hanging", 1000)
            self.suite.attack("announcers from many hanging addresses hide a real renderer",
                              found_at is not None and found_at < 12)
        finally:
            self.ns.remove_attacker_addresses(addresses)
        self.suite.check_alive("the hanging announcers")

    def hanging_on(self):
        # 100 addresses, each announcing a new device every 0.2 s for as long as the renderer is
        # not found. They are on a network of their own on the target's link, so that no earlier
        # attack's addresses (which the target may be ignoring for a while) stand in for them.
        network = "10.233.0"
        addresses = [f"{network}.{1 + i}" for i in range(self.ADDRESSES)]
        self.ns.ip("-n", self.ns.target, "route", "add", f"{network}.0/24", "dev", "br0")
        for address in addresses:
            self.ns.ip("-n", self.ns.attacker, "addr", "add", f"{address}/32", "dev", "eth0")
        try:
            found_at = self.hanging_hosts(addresses, "hanging-on", None)
            self.suite.attack("announcers from many hanging addresses that keep announcing hide a real renderer",
                              found_at is not None and found_at < 12)
        finally:
            # Best effort, as for the attacker's other addresses.
            for address in addresses:
                subprocess.run(["ip", "-n", self.ns.attacker, "addr", "del", f"{address}/32", "dev", "eth0"],
                               capture_output=True)
            subprocess.run(["ip", "-n", self.ns.target, "route", "del", f"{network}.0/24", "dev", "br0"],
                           capture_output=True)
        self.suite.check_alive("the hanging announcers that keep announcing")

    def startup_burst(self):
        # Quick devices and a renderer answer one search at once, each heard once (no announcement
        # follows within the check); the renderer takes 1.2 s to describe itself. It must be listed
        # within 10 s.
        # The quick devices are on a network of their own on the target's link, so that the later
        # steps' addresses are new to the target.
        network = "10.234.0"
        self.ns.ip("-n", self.ns.target, "route", "add", f"{network}.0/24", "dev", "br0")
        try:
            for quick, first in ((5, 1), (15, 11)):
                self.burst(quick, [f"{network}.{first + i}" for i in range(quick)])
        finally:
            subprocess.run(["ip", "-n", self.ns.target, "route", "del", f"{network}.0/24", "dev", "br0"],
                           capture_output=True)
        self.suite.check_alive("the start-up burst")

    def burst(self, quick, addresses):
        """The quick devices at the addresses, and the renderer at one more, new to the target."""
        tag = f"burst{quick}"
        renderer_address = addresses[-1].rsplit(".", 1)[0] + f".{int(addresses[-1].rsplit('.', 1)[1]) + 1}"
        everyone = addresses + [renderer_address]
        for address in everyone:
            self.ns.ip("-n", self.ns.attacker, "addr", "add", f"{address}/32", "dev", "eth0")
        hosts = DescriptionHost(self.ns, self.ns.attacker)
        hosts.routes[f"/{tag}-renderer"] = ("after", 1.2, description(f"uuid:{tag}-renderer"))
        sockets = []
        try:
            for index, address in enumerate(everyone):
                name = f"{tag}-{index}" if address != renderer_address else f"{tag}-renderer"
                if address != renderer_address:
                    hosts.routes[f"/{name}"] = description(f"uuid:{name}")
                s = self.ns.socket(self.ns.attacker, socket.SOCK_DGRAM)
                s.bind((address, 0))
                sockets.append((s, name, address))
            started = time.time()
            for s, name, address in sockets:
                notify(self.ns, self.ns.attacker, f"uuid:{name}", hosts.url(address, f"/{name}"), sock=s)
            found_at = None
            while time.time() - started < 20 and found_at is None:
                if f"uuid:{tag}-renderer" in self.target.devices():
                    found_at = time.time() - started
                time.sleep(0.05)
            log(f"a start-up burst of {quick} quick devices and a renderer answering in 1.2 s, each heard "
                f"once: the renderer was listed after {self.seconds(found_at)}")
            self.suite.attack(f"a start-up burst of {quick} quick devices hides a renderer heard once",
                              found_at is not None and found_at < 10)
        finally:
            for s, _, _ in sockets:
                s.close()
            hosts.close()
            for address in everyone:
                subprocess.run(["ip", "-n", self.ns.attacker, "addr", "del", f"{address}/32", "dev", "eth0"],
                               capture_output=True)

    def television(self):
        # A television at an address new to the target announces three media servers in one burst,
        # and its renderer 2.5 s later, each once; it answers each description in 1.2 s. One host
        # on two addresses heard 5 s before it announces a new device every 0.1 s from each,
        # answering its first description at once and every later one after 9 s. The renderer must
        # be listed within the written bound for 2 addresses heard before it, 48 s.
        network = "10.235.0"
        attackers, television = [f"{network}.{1 + i}" for i in range(2)], f"{network}.100"
        server = "urn:schemas-upnp-org:device:MediaServer:1"
        # Addresses of earlier steps that still wait would be heard before the television.
        self.suite.wait(lambda: self.target.status()["pending"] == 0, 30)
        self.ns.ip("-n", self.ns.target, "route", "add", f"{network}.0/24", "dev", "br0")
        for address in attackers:
            self.ns.ip("-n", self.ns.attacker, "addr", "add", f"{address}/32", "dev", "eth0")
        self.ns.ip("-n", self.ns.receiver, "addr", "add", f"{television}/32", "dev", "eth0")
        evil = DescriptionHost(self.ns, self.ns.attacker)
        tv = DescriptionHost(self.ns, self.ns.receiver)
        sockets = []
        try:
            for index in range(3):
                tv.routes[f"/server{index}"] = ("after", 1.2, description(f"uuid:tv-server{index}", server))
            tv.routes["/renderer"] = ("after", 1.2, description("uuid:tv-renderer"))
            for address in attackers:
                s = self.ns.socket(self.ns.attacker, socket.SOCK_DGRAM)
                s.bind((address, 0))
                sockets.append((s, address))
            tv_socket = self.ns.socket(self.ns.receiver, socket.SOCK_DGRAM)
            tv_socket.bind((television, 0))
            sockets.append((tv_socket, television))
            sent, started, found_at, servers_at, announced_at = 0, time.time(), None, None, None
            while time.time() - started < 60 and found_at is None:
                elapsed = time.time() - started
                while sent < elapsed * 10 + 1:
                    for index, (s, address) in enumerate(sockets[:2]):
                        path = f"/a{index}-{sent}"
                        body = description(f"uuid:tv-attacker-{index}-{sent}", server)
                        evil.routes[path] = body if sent == 0 else ("after", 9, body)
                        s.sendto(notify_message(f"uuid:tv-attacker-{index}-{sent}", evil.url(address, path)),
                                 (TARGET, 1900))
                    sent += 1
                if servers_at is None and elapsed >= 5:
                    for name in ("server0", "server1", "server2"):
                        tv_socket.sendto(notify_message(f"uuid:tv-{name}", tv.url(television, f"/{name}"), server),
                                         (TARGET, 1900))
                    servers_at = time.time()
                if announced_at is None and elapsed >= 7.5:
                    tv_socket.sendto(notify_message("uuid:tv-renderer", tv.url(television, "/renderer")),
                                     (TARGET, 1900))
                    announced_at = time.time()
                if announced_at is not None and "uuid:tv-renderer" in self.target.devices():
                    found_at = time.time() - announced_at
                time.sleep(0.05)
            log(f"a television's renderer announced 2.5 s after three media servers, beside one host on two "
                f"addresses: listed after {self.seconds(found_at)}")
            self.suite.attack("a television's other root devices and one host's two addresses keep its renderer "
                              "past the written bound", found_at is not None and found_at < 48)
        finally:
            for s, _ in sockets:
                s.close()
            evil.close()
            tv.close()
            for address in attackers:
                subprocess.run(["ip", "-n", self.ns.attacker, "addr", "del", f"{address}/32", "dev", "eth0"],
                               capture_output=True)
            subprocess.run(["ip", "-n", self.ns.receiver, "addr", "del", f"{television}/32", "dev", "eth0"],
                           capture_output=True)
            subprocess.run(["ip", "-n", self.ns.target, "route", "del", f"{network}.0/24", "dev", "br0"],
                           capture_output=True)
        self.suite.check_alive("the television beside one host's addresses")

    def full_rate(self):
        # Four senders at full rate for 4 s, each announcement with a USN of its own; the longest
        # turn of the target's event loop and the slowest answer to a status are measured.
        stop = threading.Event()
        counts = [0] * 4

        def sender(index):
            s = self.ns.socket(self.ns.attacker, socket.SOCK_DGRAM)
            try:
                while not stop.is_set():
                    for _ in range(64):
                        s.sendto(notify_message(f"uuid:rate-{index}-{counts[index]}",
                                                f"http://{ATTACKER}:1/d{counts[index]}.xml"), (TARGET, 1900))
                        counts[index] += 1
            except OSError:
                pass
            finally:
                s.close()

        watch = hostile_common.Watch(self.target)
        threads = [threading.Thread(target=sender, args=(i,), daemon=True) for i in range(4)]
        slowest = 0.0
        started = time.time()
        for thread in threads:
            thread.start()
        try:
            while time.time() - started < 4:
                asked = time.time()
                watch.sample()
                slowest = max(slowest, time.time() - asked)
                time.sleep(0.2)
        finally:
            stop.set()
            for thread in threads:
                thread.join(10)
        asked = time.time()
        watch.sample()
        slowest = max(slowest, time.time() - asked)
        log(f"{sum(counts)} announcements from 4 senders in 4 s: {watch.turns()} of the event loop, "
            f"slowest status {slowest * 1000:.0f} ms")
        self.suite.checks("a full-rate SSDP flood", watch.checks())
        self.suite.attack("a full-rate SSDP flood stalls the event loop", watch.stall < 100)
        self.suite.attack("a full-rate SSDP flood delays the answers", slowest < 1.0)
        self.suite.check_alive("the full-rate SSDP flood")


# ---- New addresses without end -----------------------------------------------------------------

class NewAddressFlood:
    """Announcements from ever-new addresses at a steady rate, each heard once (or twice, a second
    apart), on a network of the target's link where no host answers (each fetch waits for its
    connection to fail). A real renderer at an address the target has not heard before, which
    starts announcing every 2 s once the flood is in full swing, must be found within 15 s while the
    flood goes on; when it is not, the time it took after the flood stopped is told."""

    NETWORK = "10.232"  # on the target's bridge by a route of its own, held by no host
    WARM_UP, FLOOD, AFTER = 8, 30, 60  # seconds

    def __init__(self, suite):
        self.suite, self.ns, self.target = suite, suite.ns, suite.target
        self.next_address = 0

    def address(self):
        index = self.next_address
        self.next_address += 1
        return f"{self.NETWORK}.{index // 250}.{1 + index % 250}"

    def new_addresses(self):
        # The real renderer of each flood has an address of the receiver's that was never heard.
        floods = ((10, 1), (40, 1), (20, 2))  # new addresses a second, announcements of each
        renderers = [(rate, times, f"{NET}.{240 + index}") for index, (rate, times) in enumerate(floods)]
        try:
            self.ns.ip("-n", self.ns.target, "route", "add", f"{self.NETWORK}.0.0/16", "dev", "br0")
            for _, _, address in renderers:
                self.ns.ip("-n", self.ns.receiver, "addr", "add", f"{address}/24", "dev", "eth0")
            for rate, times, address in renderers:
                self.flood(rate, times, address)
        finally:
            # Best effort, as for the attacker's addresses.
            subprocess.run(["ip", "-n", self.ns.target, "route", "del", f"{self.NETWORK}.0.0/16", "dev", "br0"],
                           capture_output=True)
            for _, _, address in renderers:
                subprocess.run(["ip", "-n", self.ns.receiver, "addr", "del", f"{address}/24", "dev", "eth0"],
                               capture_output=True)
        self.suite.check_alive("the flood of new addresses")

    def heard_once(self):
        """A renderer heard once, at an address new to the target, answering its description in
        1.2 s, while new addresses where no host is come at 5 a second from 3 s before it on, each
        announced every second for 5 s: it must be listed within 30 s (the written bound for the 16
        addresses heard before it is 188 s)."""
        network, address, udn = "10.236", f"{NET}.238", "uuid:real-heard-once"
        # Addresses of earlier steps that still wait would be heard before the renderer (the floods
        # of many addresses come after this step).
        self.suite.wait(lambda: self.target.status()["pending"] == 0, 30)
        self.ns.ip("-n", self.ns.target, "route", "add", f"{network}.0.0/16", "dev", "br0")
        self.ns.ip("-n", self.ns.receiver, "addr", "add", f"{address}/24", "dev", "eth0")
        honest = DescriptionHost(self.ns, self.ns.receiver)
        honest.routes["/real"] = ("after", 1.2, description(udn))
        real = self.ns.socket(self.ns.receiver, socket.SOCK_DGRAM)
        real.bind((address, 0))
        with self.ns.inside(self.ns.attacker):
            raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        sent, found_at, announced_at, again = 0, None, None, []
        started = time.time()
        try:
            while found_at is None and time.time() - started < 40:
                now = time.time()
                while sent < (now - started) * 5:
                    host = f"{network}.{sent // 250}.{1 + sent % 250}"
                    message = notify_message(f"uuid:once-{sent}", f"http://{host}:8080/d.xml")
                    raw.sendto(spoofed_datagram(host, TARGET, 1900, message), (TARGET, 0))
                    again.extend((now + repeat, message, host) for repeat in range(1, 5))
                    sent += 1
                again.sort(key=lambda each: each[0])
                while again and again[0][0] <= now:
                    _, message, host = again.pop(0)
                    raw.sendto(spoofed_datagram(host, TARGET, 1900, message), (TARGET, 0))
                if announced_at is None and now - started >= 3:
                    notify(self.ns, self.ns.receiver, udn, honest.url(address, "/real"), sock=real)
                    announced_at = now
                if announced_at is not None and udn in self.target.devices():
                    found_at = time.time() - announced_at
                time.sleep(0.02)
        finally:
            raw.close()
            real.close()
            honest.close()
            subprocess.run(["ip", "-n", self.ns.target, "route", "del", f"{network}.0.0/16", "dev", "br0"],
                           capture_output=True)
            subprocess.run(["ip", "-n", self.ns.receiver, "addr", "del", f"{address}/24", "dev", "eth0"],
                           capture_output=True)
        log(f"a renderer heard once among new addresses at 5/s, each heard every second for 5 s ({sent} "
            f"addresses): listed after {'never' if found_at is None else f'{found_at:.1f} s'}")
        self.suite.attack("new addresses at 5/s give up a renderer heard once", found_at is not None and found_at < 30)
        self.suite.check_alive("a renderer heard once among new addresses")

    def flood(self, rate, times, address):
        udn = f"uuid:real-new-{rate}-{times}"
        honest = DescriptionHost(self.ns, self.ns.receiver)
        honest.routes["/real"] = description(udn)
        real = self.ns.socket(self.ns.receiver, socket.SOCK_DGRAM)
        real.bind((address, 0))
        with self.ns.inside(self.ns.attacker):
            raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        sent, found_at, stopped_at = 0, None, None
        again = []  # (when, datagram, host) of the announcements still to repeat, oldest first
        started = time.time()
        announcing = started + self.WARM_UP
        next_real, next_look = announcing, announcing
        try:
            while found_at is None:
                now = time.time()
                if now - announcing > self.FLOOD + self.AFTER:
                    break
                if now - announcing < self.FLOOD:
                    while sent < (now - started) * rate:
                        host = self.address()
                        message = notify_message(f"uuid:new-{rate}-{sent}", f"http://{host}:8080/d.xml")
                        raw.sendto(spoofed_datagram(host, TARGET, 1900, message), (TARGET, 0))
                        again.extend((now + repeat, message, host) for repeat in range(1, times))
                        sent += 1
                    while again and again[0][0] <= now:
                        _, message, host = again.pop(0)
                        raw.sendto(spoofed_datagram(host, TARGET, 1900, message), (TARGET, 0))
                elif stopped_at is None:
                    stopped_at = now
                if now >= next_real:
                    notify(self.ns, self.ns.receiver, udn, honest.url(address, "/real"), sock=real)
                    next_real += 2
                if now >= next_look and now >= announcing:
                    next_look = now + 0.25
                    if udn in self.target.devices():
                        found_at = time.time()
                time.sleep(0.02)
        finally:
            raw.close()
            real.close()
            honest.close()
        if found_at is None:
            told = "never"
        elif stopped_at is None:
            told = f"{found_at - announcing:.1f} s after it began to announce, during the flood"
        else:
            told = f"not during the {self.FLOOD}-s flood; {found_at - stopped_at:.1f} s after it stopped"
        heard = "once" if times == 1 else f"{times} times, a second apart"
        log(f"new addresses at {rate}/s ({sent} addresses, each heard {heard}): the real renderer was found {told}")
        self.suite.attack(f"new addresses at {rate}/s, each heard {heard}, hide a real renderer",
                          found_at is not None and stopped_at is None and found_at - announcing < 15)


# ---- Misbehaving receivers ----------------------------------------------------------------------

class CastDevice:
    """The fake Cast device of tests/fakes in a namespace, told to misbehave through its commands."""

    def __init__(self, ns, where, address, *arguments):
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", where, sys.executable, os.path.join(FAKES, "fake_cast_receiver.py"),
             "--host", address, *arguments],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.events = queue.Queue()
        self.seen = []
        threading.Thread(target=self.read, daemon=True).start()
        self.port = self.wait_for(lambda e: e.get("event") == "listening", 30)["port"]

    def read(self):
        for raw in self.process.stdout:
            try:
                self.events.put(json.loads(raw))
            except ValueError:
                pass

    def wait_for(self, predicate, timeout):
        deadline = time.time() + timeout
        for event in self.seen:
            if predicate(event):
                return event
        while time.time() < deadline:
            try:
                event = self.events.get(timeout=0.25)
            except queue.Empty:
                continue
            self.seen.append(event)
            if predicate(event):
                return event
        return None

    def received(self, kind, timeout):
        return self.wait_for(lambda e: e.get("event") == "received" and e["payload"].get("type") == kind, timeout)

    def command(self, **command):
        self.process.stdin.write(json.dumps(command).encode() + b"\n")
        self.process.stdin.flush()

    def frame(self, payload_bytes, source="receiver-0", namespace="urn:x-cast:com.google.cast.receiver"):
        """A frame whose payload is these bytes as they are (JSON the fake could not make itself)."""
        sys.dont_write_bytecode = True
        from fake_cast_receiver import field_bytes, varint
        body = (varint(1 << 3) + varint(0) + field_bytes(2, source.encode()) + field_bytes(3, b"sender-0")
                + field_bytes(4, namespace.encode()) + varint(5 << 3) + varint(0) + field_bytes(6, payload_bytes))
        self.command(cmd="frame", hex=(len(body).to_bytes(4, "big") + body).hex())

    def close(self):
        self.process.kill()
        self.process.wait()


class RokuHost(hostile_common.Server):
    """A Roku player in a namespace that misbehaves in one way: "endless" (an endless state reply),
    "trickle" (every answer one byte a second), "forbidden" (403 on every key and launch), "huge"
    (a 10-MB answer to every command). Counts what it sent."""

    def __init__(self, ns, where, mode):
        self.mode = mode
        super().__init__(listener(ns, where, 64))

    def serve(self, connection):
        try:
            connection.settimeout(5)
            request = hostile_common.read_head(connection)
            if request is None:
                return
            method = request.split(b" ")[0]
            if self.mode == "forbidden" and method == b"POST":
                body = b"ECP command not allowed in limited mode."
                self.send(connection, b"HTTP/1.1 403 Forbidden\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            elif self.mode == "trickle":
                for byte in b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n":
                    if self.stopped:
                        break
                    self.send(connection, bytes([byte]))
                    time.sleep(1)
            elif self.mode == "huge" and method == b"POST":
                size = 10 * 1024 * 1024
                self.send(connection, b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % size)
                piece = b"x" * 65536
                for _ in range(size // len(piece)):
                    self.send(connection, piece)
            elif self.mode == "endless" and method == b"GET":
                self.send(connection, b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n")
                piece = b'<player state="play">' * 3000
                chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"
                while not self.stopped and self.sent < 1024 ** 3:
                    self.send(connection, chunk)
            else:
                self.send(connection, b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        except OSError:
            pass
        finally:
            connection.close()


class ReceiverAttacks:
    """The sender against misbehaving Cast devices and Roku players: the target survives, stays
    within 100 MB, never stalls its event loop for a second, and tells the user that the stream ended."""

    def __init__(self, suite):
        self.suite = suite
        self.ns, self.target = suite.ns, suite.target

    def ended_with_alert(self, name, timeout):
        """Waits for the stream's end; counts the end with an alert, the memory and the stalls."""
        watch = hostile_common.Watch(self.target)
        ended = watch.until(lambda status: status["sender"]["stopped"] and status["sender"]["alerts"], timeout)
        log(f"{name}: {watch.last.get('sender', {}).get('alerts')}, {watch.summary()}")
        self.suite.attack(f"{name}: the stream ends with an alert", ended)
        self.suite.checks(name, watch.checks())
        self.suite.check_alive(name)

    def cast_device(self, *arguments):
        return CastDevice(self.ns, self.ns.attacker, ATTACKER, *arguments)

    def cast(self):
        # A TLS handshake that never finishes.
        holder = self.ns.socket(self.ns.attacker)
        holder.bind((ATTACKER, 0))
        holder.listen(4)
        self.target.start_sender(f"cast {ATTACKER} {holder.getsockname()[1]}")
        self.ended_with_alert("a Cast TLS handshake that never finishes", 40)
        holder.close()

        for name, arguments, misbehave in (
                ("a Cast frame of 64 KiB + 1", (),
                 lambda d: d.command(cmd="frame", hex=((64 * 1024 + 1).to_bytes(4, "big") + b"x" * (64 * 1024 + 1)).hex())),
                ("Cast JSON nested 100,000 deep", (), lambda d: d.frame(b'{"a":' * 100000 + b"1" + b"}" * 100000)),
                ("Cast statuses at 10,000 a second", ("--status-interval", "0"),
                 lambda d: d.command(cmd="flood", per_second=10000, seconds=10)),
                ("a Cast CLOSE in the middle of a load", ("--load", "ignore"),
                 lambda d: d.command(cmd="send", source="receiver-0", ns="connection", payload={"type": "CLOSE"}))):
            device = self.cast_device(*arguments)
            try:
                self.target.start_sender(f"cast {ATTACKER} {device.port}")
                loaded = device.received("LOAD", 60) is not None
                self.suite.attack(f"{name}: the device was reached", loaded)
                if name.startswith("Cast JSON"):
                    # Within the frame bound the depth is the JSON reader's to refuse: the session goes on.
                    device.frame(b"[" * 30000 + b"]" * 30000)
                    time.sleep(2)
                    self.suite.attack("Cast JSON nested 30,000 deep ends the stream",
                                      not self.target.status()["sender"]["stopped"])
                misbehave(device)
                self.ended_with_alert(name, 40)
            finally:
                device.close()

    def roku(self):
        for mode, name in (("endless", "a Roku state reply that never ends"), ("trickle", "a Roku answering a byte a second"),
                           ("forbidden", "a Roku answering 403 to every key"), ("huge", "a Roku answering 10 MB")):
            host = RokuHost(self.ns, self.ns.attacker, mode)
            try:
                self.target.start_sender(f"roku http://{ATTACKER}:{host.port}/")
                self.ended_with_alert(name, 40)
                self.suite.attack(f"{name}: read on past its bound", host.sent < 16 * 1024 * 1024)
            finally:
                host.close()


def allow_many_sockets():
    """Raises this process's limit of open files: the attacks below hold hundreds of connections."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 16384)), hard))


def kept_open_requests(ns, address, port, raw, count, timeout=2.0):
    """`count` connections from `address` of the attacker's namespace that each send `raw` and are
    left open, not read (non-blocking)."""
    opened = []
    for _ in range(count):
        s = ns.socket(ns.attacker)
        s.settimeout(timeout)
        try:
            s.bind((address, 0))
            s.connect((TARGET, port))
            s.sendall(raw)
            s.setblocking(False)
            opened.append(s)
        except OSError:
            s.close()
    return opened


class ServingAttacks:
    """Hosts other than the receiver against the file and HLS servers: they fill the file server's
    slots, steer HLS by asking first, and read the mirrored screen. Each attack logs the receiver's
    replies."""

    def __init__(self, suite):
        self.suite = suite
        self.ns, self.target = suite.ns, suite.target

    def connections(self, address, port, count):
        """Connections from one of the attacker's addresses that never send anything."""
        opened = []
        for _ in range(count):
            s = self.ns.socket(self.ns.attacker)
            s.setblocking(False)
            try:
                s.bind((address, 0))
                s.connect_ex((TARGET, port))
                opened.append(s)
            except OSError:
                s.close()
        return opened

    @staticmethod
    def open_ones(held):
        """The held connections that the target has not closed."""
        kept = []
        for s in held:
            try:
                closed = s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
            except BlockingIOError:
                closed = False
            except OSError:
                closed = True
            if closed:
                s.close()
            else:
                kept.append(s)
        return kept

    def idle_lockout(self):
        file_port, name = self.target.ports["file"], self.target.ports["name"].encode()
        r = self.ns.receiver
        allow_many_sockets()
        addresses = [f"{NET}.{100 + i}" for i in range(50)]
        self.ns.add_attacker_addresses(addresses)
        ranged = get(b"/" + name, extra=b"Range: bytes=0-99\r\n")
        # The renderer was handed the link and has fetched from it.
        status, _ = http(self.ns, r, TARGET, file_port, ranged)
        self.suite.attack("the receiver's ranged GET is served", status == 206)
        held = []
        try:
            # Five addresses keep 64 idle connections each (those closed are opened again).
            replies = []
            started = time.time()
            while time.time() - started < 15 and len(replies) < 12:
                held = self.open_ones(held)
                for address in addresses[:5]:
                    missing = 64 - sum(1 for s in held if s.getsockname()[0] == address)
                    held += self.connections(address, file_port, missing)
                time.sleep(0.5)
                status, _ = http(self.ns, r, TARGET, file_port, ranged, timeout=5)
                replies.append(status)
            log(f"idle lockout: 5 addresses x 64 idle connections; the receiver's ranged GETs: {replies}")
            self.suite.attack("idle connections of 5 addresses lock the receiver out",
                              len(replies) >= 6 and all(status == 206 for status in replies))
            for s in held:
                s.close()
            held = []
            # 3,000 connections from 50 addresses.
            for address in addresses:
                held += self.connections(address, file_port, 60)
            time.sleep(1)
            started = time.time()
            status, _ = http(self.ns, r, TARGET, file_port, ranged, timeout=10)
            log(f"idle lockout: {len(held)} connections from 50 addresses; the receiver's ranged GET: "
                f"{status} after {time.time() - started:.2f} s")
            self.suite.attack("3,000 connections from 50 addresses lock the receiver out", status == 206)
        finally:
            for s in held:
                s.close()
            self.ns.remove_attacker_addresses(addresses)
        self.suite.check_alive("the idle-connection lockout")

    def body_never_comes(self):
        """320 connections from 5 addresses each send a GET head declaring a body of 200,000 bytes and
        never send it: each must be closed within the head time-out (10 s) and some slack, the
        receiver served throughout, and the slots free afterwards."""
        file_port, name = self.target.ports["file"], self.target.ports["name"].encode()
        r = self.ns.receiver
        allow_many_sockets()
        addresses = [f"{NET}.{160 + i}" for i in range(5)]
        self.ns.add_attacker_addresses(addresses)
        head = b"GET /" + name + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n"
        ranged = get(b"/" + name, extra=b"Range: bytes=0-99\r\n")
        held, closed_after, replies = [], [], []
        try:
            # The renderer was handed the link and has fetched from it.
            status, _ = http(self.ns, r, TARGET, file_port, ranged)
            self.suite.attack("the receiver's ranged GET is served", status == 206)
            for address in addresses:
                held += kept_open_requests(self.ns, address, file_port, head, 64, timeout=5)
            started = time.time()
            opened, refused = len(held), 0

            def ended(s):
                """Whether the target closed the connection; what it sent (a 503) is read on the way."""
                nonlocal refused
                try:
                    while True:
                        data = s.recv(65536)
                        if not data:
                            return True
                        refused += data.startswith(b"HTTP/1.1 503")
                except BlockingIOError:
                    return False
                except OSError:
                    return True

            # Each connection's time until the target closed it, to the probe's half second.
            while held and time.time() - started < 40:
                time.sleep(0.5)
                kept = [s for s in held if not ended(s)]
                for s in held:
                    if s not in kept:
                        s.close()
                closed_after += [time.time() - started] * (len(held) - len(kept))
                held = kept
                if len(replies) < 12:
                    asked = time.time()
                    status, _ = http(self.ns, r, TARGET, file_port, ranged, timeout=5)
                    replies.append(status)
            after, _ = http(self.ns, self.ns.attacker, TARGET, file_port, get(b"/" + name), timeout=5)
            longest = max(closed_after) if closed_after else 0.0
            log(f"body that never comes: {opened} heads from 5 addresses, {refused} answered 503; {len(closed_after)} "
                f"closed, the last after "
                f"{longest:.1f} s, {len(held)} still open after {time.time() - started:.0f} s; the receiver's ranged "
                f"GETs: {replies}; another host's GET afterwards: {after}")
            self.suite.attack("requests whose body never comes hold their slots",
                              opened >= 300 and not held and longest < 25)
            self.suite.attack("requests whose body never comes lock the receiver out",
                              len(replies) >= 6 and all(status == 206 for status in replies))
            self.suite.attack("requests whose body never comes leave their slots taken",
                              after is not None and after != 503)
        finally:
            for s in held:
                s.close()
            self.ns.remove_attacker_addresses(addresses)
        self.suite.check_alive("the body that never comes")

    def hls_hijack(self):
        hls_port, hls = self.target.ports["hls"], self.target.ports["hls_prefix"].encode()
        a, r = self.ns.attacker, self.ns.receiver
        # Another host without the stream's name asks first, on the fresh stream, by the old fixed
        # path; the receiver's own link steers, and the other host's later guess moves nothing.
        first, _ = http(self.ns, a, TARGET, hls_port, get(b"/stream/0/0.ts"), timeout=30)
        before = self.target.status()["hls_last"]
        started = time.time()
        status, _ = http(self.ns, r, TARGET, hls_port, get(hls + b"/stream/0/40.ts"), timeout=30)
        took = time.time() - started
        later, _ = http(self.ns, a, TARGET, hls_port, get(b"/stream/0/50.ts"), timeout=15)
        after = self.target.status()["hls_last"]
        log(f"HLS hijack: another host's fixed-path segment 0 first: {first} (segmenter at {before}); the "
            f"receiver's segment 40: {status} after {took:.2f} s; after the other host's segment 50 ({later}) "
            f"the segmenter is at {after}")
        self.suite.attack("a host that asks first steers HLS",
                          first == 404 and later == 404 and before == -1 and status == 200 and after == 40)
        self.suite.check_alive("the HLS hijack")

    def open_mirroring(self):
        file_port, mirror = self.target.ports["file"], self.target.ports["mirror"].encode()
        packet = b"\x47\x1f\xff\x10"
        refused = []
        for target in (b"/mirroring/dummy.ts", b"/mirroring/", b"/mirroring/0.ts", b"/" + mirror.upper(),
                       b"/" + mirror.replace(b".ts", b".TS")):
            status, reply = http(self.ns, self.ns.attacker, TARGET, file_port, get(target), timeout=5)
            refused.append(status == 404 and packet not in reply)
        status, reply = http(self.ns, self.ns.receiver, TARGET, file_port, get(b"/" + mirror), timeout=10)
        body = reply.partition(b"\r\n\r\n")[2]
        log(f"mirroring: other hosts' guesses refused: {refused}; the receiver's link: {status}, "
            f"{len(body)} bytes")
        self.suite.attack("another host reads the mirrored screen", all(refused))
        self.suite.attack("the receiver reads the mirrored screen from its link", status == 200 and packet in body)
        self.suite.check_alive("the open mirroring stream")


class ReceiverRuleAttacks:
    """The receiver is the device's own address or whoever asks for the stream's own link. Hosts that
    learnt the file's name hold slots with kept-alive HEADs of it: the device's own new connections
    are served all the same. A renderer controlled at the device's address that fetches from a
    second address of its own steers the film's HLS and slides the live window."""

    SECOND = f"{NET}.33"  # the renderer's second address, beside RECEIVER

    def __init__(self, suite):
        self.suite = suite
        self.ns, self.target = suite.ns, suite.target

    def from_address(self, where, source, port, raw, timeout=10.0):
        """Like http(), from the given address of the namespace."""
        s = self.ns.socket(where)
        s.settimeout(timeout)
        data = b""
        try:
            s.bind((source, 0))
            s.connect((TARGET, port))
            s.sendall(raw)
            deadline = time.time() + timeout
            while time.time() < deadline and len(data) < 4 * 1024 * 1024:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        finally:
            s.close()
        return (int(data[9:12]) if data.startswith(b"HTTP/1.") and data[9:12].isdigit() else None), data

    def link_holder_lockout(self):
        file_port, name = self.target.ports["file"], self.target.ports["name"].encode()
        r = self.ns.receiver
        allow_many_sockets()
        ranged = get(b"/" + name, extra=b"Range: bytes=0-99\r\n")
        head = b"HEAD /" + name + b" HTTP/1.1\r\nHost: x\r\n\r\n"
        for count in (4, 9):
            addresses = [f"{NET}.{200 + i}" for i in range(count)]
            self.ns.add_attacker_addresses(addresses)
            held, replies = [], []
            try:
                started = time.time()
                while time.time() - started < 20 and len(replies) < 12:
                    held = ServingAttacks.open_ones(held)
                    for address in addresses:
                        missing = 64 - sum(1 for s in held if s.getsockname()[0] == address)
                        held += kept_open_requests(self.ns, address, file_port, head, missing)
                    time.sleep(0.5)
                    # The device's own new connection, while the holders keep theirs.
                    status, _ = http(self.ns, r, TARGET, file_port, ranged, timeout=5)
                    replies.append(status)
                held = ServingAttacks.open_ones(held)
                log(f"link-holder lockout: {count} addresses x 64 kept-alive HEADs of the name ({len(held)} "
                    f"open); the device's new ranged GETs: {replies}")
                self.suite.attack(f"{count} addresses holding the link lock the device out",
                                  len(replies) >= 6 and all(status == 206 for status in replies))
            finally:
                for s in held:
                    s.close()
                self.ns.remove_attacker_addresses(addresses)
            # Once they are gone the device is still the device.
            status, _ = http(self.ns, r, TARGET, file_port, ranged, timeout=5)
            log(f"link-holder lockout: after the {count} addresses left, the device's ranged GET: {status}")
            self.suite.attack(f"{count} link-holding addresses push the device off for good", status == 206)
        self.suite.check_alive("the link-holder lockout")

    def add_second_address(self):
        self.ns.ip("-n", self.ns.receiver, "addr", "add", f"{self.SECOND}/24", "dev", "eth0")

    def remove_second_address(self):
        subprocess.run(["ip", "-n", self.ns.receiver, "addr", "del", f"{self.SECOND}/24", "dev", "eth0"],
                       capture_output=True)

    def second_address_hls(self):
        hls_port, prefix = self.target.ports["hls"], self.target.ports["hls_prefix"].encode()
        self.add_second_address()
        try:
            replies = []
            for segment in (48, 55):
                started = time.time()
                status, _ = self.from_address(self.ns.receiver, self.SECOND, hls_port,
                                              get(prefix + b"/stream/0/%d.ts" % segment), timeout=40)
                replies.append((segment, status, round(time.time() - started, 2)))
            last = self.target.status()["hls_last"]
            log(f"renderer fetching the film's HLS from a second address: (segment, status, seconds) {replies}; "
                f"the segmenter follows segment {last}")
            self.suite.attack("a renderer fetching from a second address is refused its segments",
                              all(status == 200 for _, status, _ in replies) and last == 55)
        finally:
            self.remove_second_address()
        self.suite.check_alive("the renderer fetching HLS from a second address")

    def second_address_live(self):
        live_port, prefix = self.target.ports["live"], self.target.ports["live_prefix"].encode()
        self.add_second_address()
        self.target.command("live")
        self.target.wait_for("STARTED", 10)
        try:
            started, sequence, fetched, status = time.time(), 0, 0, {}
            while time.time() - started < 60:
                code, reply = self.from_address(self.ns.receiver, self.SECOND, live_port,
                                                get(prefix + b"/livestream.m3u8"), timeout=5)
                body = reply.partition(b"\r\n\r\n")[2]
                listed = re.findall(rb"^(/\S+\.ts)$", body, re.M)
                found = re.search(rb"#EXT-X-MEDIA-SEQUENCE:(\d+)", body)
                sequence = int(found.group(1)) if found else 0
                if code == 200 and listed:
                    code, _ = self.from_address(self.ns.receiver, self.SECOND, live_port, get(listed[-1]), timeout=5)
                    fetched += code == 200
                status = self.target.status()
                if status["live_count"] >= 260 and sequence > 0 and status["live_oldest"] > 0:
                    break
                time.sleep(0.25)
            log(f"renderer fetching the live stream from a second address: {fetched} segments fetched; at "
                f"{status.get('live_count')} segments the window starts at {sequence}, the segmenter follows "
                f"{status.get('live_last')}, the oldest segment on disk is {status.get('live_oldest')}")
            self.suite.attack("the live window stands still for a renderer fetching from a second address",
                              fetched > 0 and sequence > 0 and status.get("live_last", -1) > 0)
            self.suite.attack("old live segments are kept for a renderer fetching from a second address",
                              status.get("live_oldest", 0) > 0)
        finally:
            self.remove_second_address()
            self.target.command("live stop")
            self.target.wait_for("STOPPED", 10)
        self.suite.check_alive("the renderer fetching the live stream from a second address")


class CrowdingAttacks:
    """Hosts hold what they may of a server's slots with idle connections while a receiver asks:
    other hosts filling their share against the renderer asking the film's HLS from a new address
    of its own, link holders crowding out another holder, and other hosts against the renderer's
    event NOTIFYs. Each attack logs the receiver's replies."""

    def __init__(self, suite):
        self.suite = suite
        self.ns, self.target = suite.ns, suite.target

    def hold(self, held, addresses, port, count, raw=b""):
        """Keeps `count` connections open from each address, each having sent `raw` (those that the
        target closed are opened again)."""
        held = ServingAttacks.open_ones(held)
        for address in addresses:
            missing = count - sum(1 for s in held if s.getsockname()[0] == address)
            held += kept_open_requests(self.ns, address, port, raw, missing)
        return held

    def crowded(self, label, addresses, port, count, raw, ask, expected):
        """Up to 12 asks, half a second apart and within 20 s, while the addresses hold their connections;
        answers the statuses."""
        allow_many_sockets()
        self.ns.add_attacker_addresses(addresses)
        held, replies = [], []
        try:
            started = time.time()
            while time.time() - started < 20 and len(replies) < 12:
                held = self.hold(held, addresses, port, count, raw)
                time.sleep(0.5)
                replies.append(ask())
            held = ServingAttacks.open_ones(held)
            log(f"{label}: {len(addresses)} addresses x {count} connections ({len(held)} open); the receiver's "
                f"replies: {replies}")
        finally:
            for s in held:
                s.close()
            self.ns.remove_attacker_addresses(addresses)
        return len(replies) >= 6 and all(status == expected for status in replies)

    def with_renderer_address(self, address, step):
        self.ns.ip("-n", self.ns.receiver, "addr", "add", f"{address}/24", "dev", "eth0")
        try:
            return step()
        finally:
            subprocess.run(["ip", "-n", self.ns.receiver, "addr", "del", f"{address}/24", "dev", "eth0"],
                           capture_output=True)

    def from_renderer(self, address, port, raw):
        return ReceiverRuleAttacks(self.suite).from_address(self.ns.receiver, address, port, raw, timeout=5)[0]

    def hls_second_address(self):
        """Five addresses keep 64 idle connections each (other hosts' whole share) while the renderer asks
        for the film's master playlist from an address of its own the HLS server has not seen: its first
        request makes it a holder of the link, and it is served from its first ask on."""
        hls_port, prefix = self.target.ports["hls"], self.target.ports["hls_prefix"].encode()
        second = f"{NET}.34"
        served = self.with_renderer_address(second, lambda: self.crowded(
            "HLS under other hosts' share", [f"{NET}.{120 + i}" for i in range(5)], hls_port, 64, b"",
            lambda: self.from_renderer(second, hls_port, get(prefix + b"/")), 200))
        self.suite.attack("other hosts filling their share lock the renderer's new address out of HLS", served)
        self.suite.check_alive("other hosts filling the HLS server's share")

    def link_holders(self):
        """Four addresses ask for the link once, then hold 62 kept-alive connections each (every slot link
        holders may take together); the renderer's second address, a holder of the link as well, is still
        served, on the file server and on HLS."""
        file_port, name = self.target.ports["file"], self.target.ports["name"].encode()
        hls_port, prefix = self.target.ports["hls"], self.target.ports["hls_prefix"].encode()
        second = f"{NET}.35"
        for label, port, link, raw, expected in (
                ("file server", file_port, b"/" + name, get(b"/" + name, extra=b"Range: bytes=0-99\r\n"), 206),
                ("HLS", hls_port, prefix + b"/", get(prefix + b"/"), 200)):
            head = b"HEAD " + link + b" HTTP/1.1\r\nHost: x\r\n\r\n"

            def step():
                # The renderer fetched from its second address once: a holder of the link.
                self.from_renderer(second, port, raw)
                return self.crowded(f"link holders crowding the {label}", [f"{NET}.{130 + i}" for i in range(4)],
                                    port, 62, head, lambda: self.from_renderer(second, port, raw), expected)

            self.suite.attack(f"link holders crowd the renderer's second address out of the {label}",
                              self.with_renderer_address(second, step))
        self.suite.check_alive("link holders crowding each other")

    def events(self):
        """Nine addresses keep 8 idle connections each to the event server (more than its 64 slots): the
        NOTIFYs of the renderer subscribed to are answered 200."""
        event_port = self.target.ports["event"]
        body = b"<e:propertyset/>"
        notify = (b"NOTIFY /Event HTTP/1.1\r\nHost: x\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\n"
                  b"SID: uuid:renderer\r\nSEQ: 0\r\nConnection: close\r\nContent-Length: "
                  + str(len(body)).encode() + b"\r\n\r\n" + body)
        served = self.crowded("event server under idle connections", [f"{NET}.{140 + i}" for i in range(9)],
                              event_port, 8, b"",
                              lambda: http(self.ns, self.ns.receiver, TARGET, event_port, notify, timeout=5)[0], 200)
        self.suite.attack("other hosts' idle connections keep the renderer's events out", served)
        self.suite.check_alive("idle connections to the event server")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    in_ci = os.environ.get("CI") == "true"
    if os.geteuid() != 0 or subprocess.run(["which", "ip"], capture_output=True).returncode != 0:
        log("needs root and iproute2 for its network namespaces")
        return 1 if in_ci else 77
    program = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as folder, Namespaces() as ns:
        media = os.path.join(folder, "movie.mkv")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi",
                        "-i", "sine=frequency=440", "-t", "300", "-c:v", "libx264", "-preset", "ultrafast",
                        "-c:a", "aac", media], check=True)
        target = Target(ns, program, media, folder)
        suite = Suite(ns, target)
        try:
            receivers = ReceiverAttacks(suite)
            serving = ServingAttacks(suite)
            floods = DiscoveryFloods(suite)
            newcomers = NewAddressFlood(suite)
            receiver_rule = ReceiverRuleAttacks(suite)
            crowding = CrowdingAttacks(suite)
            hostile_common.check_stall_measure(target, suite)
            names = [name for name in os.environ.get("MIRVANE_HOSTILE_STEPS", "").split(",") if name]
            chosen = [name for name in names if not name.startswith("-")]
            left_out = [name[1:] for name in names if name.startswith("-")]
            for step in (suite.requests, suite.slots, serving.idle_lockout, serving.hls_hijack, serving.open_mirroring,
                         serving.body_never_comes,
                         receiver_rule.link_holder_lockout, receiver_rule.second_address_hls,
                         receiver_rule.second_address_live,
                         crowding.hls_second_address, crowding.link_holders, crowding.events,
                         suite.steering, suite.discovery, floods.startup_burst, floods.television, newcomers.heard_once,
                         floods.spoofed, floods.hanging, floods.hanging_on, floods.full_rate,
                         newcomers.new_addresses,
                         receivers.cast, receivers.roku):
                if (chosen and step.__name__ not in chosen) or step.__name__ in left_out:
                    continue
                if not target.alive():
                    break
                started = time.time()
                step()
                log(f"{step.__name__}: done in {time.time() - started:.1f} s")
        finally:
            target.stop()
            if suite.crashed == 0 and target.process.returncode not in (0, None):
                suite.crash(f"the target ended with status {target.process.returncode}")
            if suite.succeeded or suite.crashed:
                for name in ("target.log", "target-errors.log"):
                    with open(os.path.join(folder, name), "rb") as f:
                        sys.stdout.write(f"---- {name}\n" + f.read()[-6000:].decode(errors="replace"))
        return suite.finish()


if __name__ == "__main__":
    sys.exit(main())
