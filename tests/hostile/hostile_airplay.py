#!/usr/bin/env python3
"""Misbehaving AirPlay receivers against the program's AirPlay connections, sender and discovery.

usage: hostile_airplay.py HOSTILE_AIRPLAY_TARGET

Each receiver attack is a receiver on 127.0.0.1 that answers the target badly: a connection's
first request (endless head or body, a 5-MiB body, an event flood, a plist bomb or a deep plist),
or the sender's whole session (never an answer, 500 to every request, after AirPlay 2 pairing 453
to the session's SETUP over the encrypted channel, and a set-up step answered with what does not
move it on: another status, a State of no step, an earlier pairing reply again, "100 Continue" and
nothing more, a property list that is none, an event port beyond 16 bits, a chunked body, or the
connection closed). The discovery attacks announce receivers from a second network namespace of a
private mDNS network (tests/fakes/mdns_lab.py): 300 by name only that never resolve and then a real
one, 300 at once, and one whose TXT record has 8,000 bytes; they need root and iproute2, and are
left out without them (but with CI=true, where that fails).

What must hold for each: the target lives, adds less than 100 MB to what it held before, its
event loop never stalls a second, and the user is told (a failure, an alert, or the receivers
listed); after a set-up attack within 15 s, with the stream ended and the target idle (under 5 %
of a core) afterwards. The summary line counts the attacks tried, those that succeeded (a check failed) and the
crashes; it fails when any attack succeeded or the target crashed.
"""

import ctypes
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import hostile_common

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
CLONE_NEWNET = 0x40000000
MDNS_GROUP = ("224.0.0.251", 5353)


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


class Receiver(hostile_common.Server):
    """Accepts connections on 127.0.0.1; each reads one request head, then `behave(socket)`."""

    def __init__(self, behave):
        self.behave = behave
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        super().__init__(listener)

    def serve(self, connection):
        try:
            connection.settimeout(20)
            if hostile_common.read_head(connection) is not None:
                self.behave(self, connection)
        except OSError:
            pass
        finally:
            connection.close()

    def endless(self, connection, first, piece, limit=256 * 1024 * 1024):
        self.send(connection, first)
        while not self.stopped and self.sent < limit:
            self.send(connection, piece)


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


def hold(receiver, connection):
    """Reads on and never answers."""
    while not receiver.stopped and connection.recv(4096):
        pass


SERVER_ERROR = b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"


def server_error_loop(receiver, connection):
    """Answers this request and every later one of the connection with 500."""
    pending = b""
    while not receiver.stopped:
        receiver.send(connection, SERVER_ERROR)
        pending = hostile_common.read_head(connection, pending)
        if pending is None:
            return
        head, pending = pending.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1])
        while len(pending) < length:
            chunk = connection.recv(4096)
            if not chunk:
                return
            pending += chunk
        pending = pending[length:]


class FakeReceiver:
    """The fake AirPlay receiver of tests/fakes with these arguments."""

    def __init__(self, *arguments):
        self.process = subprocess.Popen([sys.executable, os.path.join(FAKES, "fake_airplay_receiver.py"), *arguments],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode()
        if not line.startswith("PORT "):
            raise RuntimeError(f"the fake receiver did not start: {line!r}")
        self.port = int(line.split()[1])
        threading.Thread(target=self.process.stdout.read, daemon=True).start()
        self.sent = 0

    def close(self):
        self.process.kill()
        self.process.wait()


def cpu_share(pid, seconds=2.0):
    """The share of one core the process used over the next `seconds`."""
    def used():
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime
    first, started = used(), time.time()
    time.sleep(seconds)
    return (used() - first) / os.sysconf("SC_CLK_TCK") / (time.time() - started)


def watched(tally, target, name, command, receiver, tell, seconds=8, within=None, ends=False, names=None):
    """Runs the command against the receiver and counts the attack: watched for `seconds`, or for
    2 s after the user was told. `within`: the user must be told within that many seconds, and
    afterwards the target must idle (under 5 % of a core); `ends`: the sender's stream ends; `names`:
    what the user is told names what the receiver did with these words."""
    watch = hostile_common.Watch(target)
    target.command(command)
    started, told, told_after = time.time(), [], []

    def done(status):
        told.extend(status["told"])
        if told and not told_after:
            told_after.append(time.time() - started)
        return told and time.time() - started > 2

    watch.until(done, seconds, interval=0.5)
    checks = watch.checks()
    if tell:
        checks["the user is told"] = bool(told)
    if within is not None:
        checks[f"the user is told within {within} s"] = bool(told_after) and told_after[0] <= within
        share = cpu_share(target.process.pid)
        checks[f"CPU after the attack under 5 % (was {share:.0%})"] = share < 0.05
    if names is not None:
        checks[f'the user is told what happened ("{names}")'] = any(names in text for text in told)
    if ends:
        checks["the stream ends"] = bool(watch.last.get("sender", {}).get("stopped"))
    failed = [check for check, held in checks.items() if not held]
    if tally.attack(f"{name}: {', '.join(failed)} (last status {watch.last})", not failed):
        log(f"{name}: held ({receiver.sent} bytes sent; told: {told[:1]}; {watch.summary()})")


def receiver_attacks(tally, target):
    for name, command, behave, tell in attacks():
        receiver = Receiver(behave)
        try:
            # Up to 20 s for the user to be told (the event channel's bound is 16 MB within 10 s,
            # which a loaded machine may take a while to send); 8 s of watching otherwise.
            watched(tally, target, name, f"{command} {receiver.port}", receiver, tell, seconds=20 if tell else 8)
        finally:
            receiver.close()
        if not tally.check_alive(name):
            return
    for name, generation, behave in (("a receiver that never answers", "legacy", hold),
                                     ("a legacy receiver answering 500 to every request", "legacy", server_error_loop)):
        receiver = Receiver(behave)
        try:
            # The reply deadline is 10 s; the retries after a 500 take a few seconds.
            watched(tally, target, name, f"sender {receiver.port} {generation}", receiver, True, seconds=30)
            if behave is server_error_loop:
                answered = receiver.sent // len(SERVER_ERROR)
                tally.attack(f"{name}: the sender gave up only after {answered} requests", answered <= 10)
        finally:
            receiver.close()
        if not tally.check_alive(name):
            return
    fake = FakeReceiver("--mode", "ap2", "--pin", "1234", "--refuse-setup", "453 Not Enough Bandwidth")
    try:
        watched(tally, target, "453 to SETUP once the channel is encrypted", f"sender {fake.port} ap2", fake, True,
                seconds=45)
    finally:
        fake.close()
    if not tally.check_alive("453 after encryption"):
        return
    setup_attacks(tally, target)


# Set-up steps answered with what does not move them on, an earlier reply again, or a closed
# connection: (name, generation, the fake receiver's --misbehave, what the user is told names).
SETUP_ATTACKS = [
    ("/pair-pin-start answered 404", "ap2", "status:pin-start:404 Not Found", "404 Not Found"),
    ("/pair-pin-start closed", "ap2", "close:pin-start", "closed the control connection"),
    ("100 Continue to /pair-pin-start, then nothing", "ap2", "continue:pin-start", "did not answer"),
    ("pair-setup M2 with State 7", "ap2", "state:m1:7", "State 07"),
    ("pair-setup M1 closed", "ap2", "close:m1", "closed the control connection"),
    ("pair-setup M2 again for M3", "ap2", "replay:m3", "State 02"),
    ("pair-setup M3 closed", "ap2", "close:m3", "closed the control connection"),
    ("pair-setup M4 again for M5", "ap2", "replay:m5", "State 04"),
    ("pair-verify M2 with State 9", "ap2", "state:verify-m1:9", "State 09"),
    ("pair-verify M2 again for M3", "ap2", "replay:verify-m3", "State 02"),
    ("pair-verify M3 closed", "ap2", "close:verify-m3", "closed the control connection"),
    ("500 to the session SETUP", "ap2", "status:setup:500 Internal Server Error", "500 Internal Server Error"),
    ("an event port beyond 16 bits", "ap2", "event-port-wrap:setup", "event port"),
    ("GET /info answered with no property list", "ap2", "garbage:info", "GET /info"),
    ("the stream SETUP answered with no property list", "ap2", "garbage:setup2", "stream SETUP"),
    ("404 to POST /command", "ap2", "status:command:404 Not Found", "404 Not Found"),
    ("legacy /play answered 404", "legacy", "status:play:404 Not Found", "404 Not Found"),
    ("legacy /play answered 101", "legacy", "status:play:101 Switching Protocols", "101 Switching Protocols"),
    ("100 Continue to legacy /play, then nothing", "legacy", "continue:play", "did not answer"),
    ("a chunked 200 to legacy /play", "legacy", "chunked:play", "chunked"),
    ("legacy /play closed", "legacy", "close:play", "closed the control connection"),
    ("legacy /reverse closed", "legacy", "close:reverse", "closed the reverse connection"),
]


def setup_attacks(tally, target):
    # Each step's deadline is 10 s (the reply deadline); a slow machine gets 5 s more.
    for name, generation, misbehave, names in SETUP_ATTACKS:
        mode = ["--mode", "ap2", "--pin", "1234"] if generation == "ap2" else ["--mode", "legacy-open"]
        fake = FakeReceiver(*mode, "--misbehave", misbehave)
        try:
            watched(tally, target, name, f"sender {fake.port} {generation}", fake, True, seconds=30, within=15,
                    ends=True, names=names)
        finally:
            fake.close()
        if not tally.check_alive(name):
            return


# ---- Discovery ----------------------------------------------------------------------------------

def dns_name(name):
    return b"".join(bytes([len(label)]) + label for label in name.encode().split(b".")) + b"\0"


def dns_record(name, kind, data, unique=True, ttl=120):
    return dns_name(name) + struct.pack(">HHIH", kind, 0x8001 if unique else 1, ttl, len(data)) + data


def txt_data(items):
    return b"".join(bytes([len(item)]) + item for item in items)


def announcement(services, host, address, port):
    """An mDNS response announcing the receivers [(instance name, TXT items)] at host:port."""
    records = []
    for instance, txt in services:
        full = f"{instance}._airplay._tcp.local"
        records.append(dns_record("_airplay._tcp.local", 12, dns_name(full), unique=False))
        records.append(dns_record(full, 33, struct.pack(">HHH", 0, 0, port) + dns_name(host)))
        records.append(dns_record(full, 16, txt_data(txt)))
    records.append(dns_record(host, 1, socket.inet_aton(address)))
    return struct.pack(">HHHHHH", 0, 0x8400, 0, len(records), 0, 0) + b"".join(records)


class MdnsLab:
    """The private mDNS network of tests/fakes/mdns_lab.py: the target browses in the client
    namespace; the announcements come from the peer namespace's mDNS port."""

    def __init__(self, folder):
        self.process = subprocess.Popen([sys.executable, os.path.join(FAKES, "mdns_lab.py"), "lab", "--tag", "ha",
                                         "--dir", folder, "--subnet", "10.98.7"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        if not line.startswith("READY "):
            self.close()
            raise RuntimeError(f"the mDNS network did not start: {line or 'no answer'}")
        self.fields = dict(field.split("=", 1) for field in line.split()[1:])

    def announcer(self):
        """A socket on the peer's mDNS port (shared with its daemon)."""
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        home = os.open("/proc/self/ns/net", os.O_RDONLY)
        peer = os.open(f"/var/run/netns/{self.fields['peer_ns']}", os.O_RDONLY)
        try:
            if libc.setns(peer, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
                s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
                s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(self.fields["peer_address"]))
                s.bind(("", 5353))
                return s
            finally:
                libc.setns(home, CLONE_NEWNET)
        finally:
            os.close(home)
            os.close(peer)

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def bogus_receivers(tally, target, announcer, address):
    """300 receivers announced by name only, which never resolve, then a real one whose TXT record
    repeats a key: it is listed, with the first value, however full the list was."""
    names = [f"Bogus {i:03d}" for i in range(300)]

    def pointers(ttl):
        for first in range(0, len(names), 20):
            records = [dns_record("_airplay._tcp.local", 12, dns_name(f"{name}._airplay._tcp.local"), unique=False,
                                  ttl=ttl) for name in names[first:first + 20]]
            announcer.sendto(struct.pack(">HHHHHH", 0, 0x8400, 0, len(records), 0, 0) + b"".join(records), MDNS_GROUP)

    watch = hostile_common.Watch(target)
    pointers(120)
    bogus = lambda status: sum(r["name"].startswith("Bogus ") for r in status["receivers"])
    watch.until(lambda status: bogus(status) >= 200, 20)
    time.sleep(1)
    started = time.time()
    txt = [b"features=0x5A7FFFF7,0x1E", b"model=RealE", b"model=RealF", b"deviceid=AA:BB:CC:DD:EE:01"]
    announcer.sendto(announcement([("Real", txt)], "real.local", address, 7200), MDNS_GROUP)
    real = lambda status: [r for r in status["receivers"] if r["name"] == "Real" and r["model"]]
    shown = watch.until(lambda status: bool(real(status)), 30)
    log(f"300 receivers that never resolve, then a real one: listed after "
        f"{f'{time.time() - started:.1f} s' if shown else 'never'} ({bogus(watch.last)} others listed), "
        f"model {real(watch.last)[0]['model'] if shown else None}; {watch.summary()}")
    checks = watch.checks()
    checks["the real receiver is listed"] = shown
    checks["a repeated TXT key keeps its first value"] = shown and real(watch.last)[0]["model"] == "RealE"
    tally.checks("a flood of receivers that never resolve", checks)
    # Withdrawn again, so that the attacks after this one find the list as they expect.
    pointers(0)
    watch.until(lambda status: bogus(status) == 0, 10)
    tally.check_alive("a flood of receivers that never resolve")


def discovery_attacks(tally, program, media, folder):
    lab = MdnsLab(os.path.join(folder, "lab"))
    target = None
    try:
        target = hostile_common.Target(["ip", "netns", "exec", lab.fields["client_ns"], program, "--media", media],
                                       env={**hostile_common.private_folders(folder),
                                            "DBUS_SYSTEM_BUS_ADDRESS": lab.fields["client_bus"]})
        tally.target = target
        target.command("browse")
        announcer = lab.announcer()
        address = lab.fields["peer_address"]
        features = b"features=0x5A7FFFF7,0x1E"

        bogus_receivers(tally, target, announcer, address)
        if not target.alive():
            return

        # One receiver whose TXT record has over 8,000 bytes: 32 items of 255 bytes and its own. (Before
        # the flood below: the list keeps 256 receivers, and that flood fills it.)
        watch = hostile_common.Watch(target)
        txt = [features, b"model=Huge1,1"] + [b"x%02d=" % i + b"t" * 251 for i in range(32)]
        assert sum(len(item) + 1 for item in txt) >= 8000
        announcer.sendto(announcement([("Huge", txt)], "huge.local", address, 7100), MDNS_GROUP)
        huge = lambda status: [r for r in status["receivers"] if r["name"] == "Huge" and r["port"] == 7100]
        shown = watch.until(lambda status: bool(huge(status)), 30)
        log(f"a TXT record of 8,000 bytes: {huge(watch.last)}; {watch.summary()}")
        checks = watch.checks()
        checks["the receiver is listed with its model"] = shown and huge(watch.last)[0]["model"] == "Huge1,1"
        tally.checks("a TXT record of 8,000 bytes", checks)
        if not tally.check_alive("a TXT record of 8,000 bytes"):
            return

        # 300 receivers announced at once, six to a datagram.
        watch = hostile_common.Watch(target)
        names = [f"Flood {i:03d}" for i in range(300)]
        for first in range(0, len(names), 6):
            services = [(name, [features, b"model=AppleTV5,3", b"deviceid=AA:BB:CC:00:%02X:%02X" % divmod(i, 256)])
                        for i, name in enumerate(names[first:first + 6], first)]
            announcer.sendto(announcement(services, "flood.local", address, 7000), MDNS_GROUP)
        listed = lambda status: sum(r["name"].startswith("Flood ") for r in status["receivers"])
        watch.until(lambda status: listed(status) >= 200, 30)
        time.sleep(2)
        count = listed(watch.sample())
        log(f"300 receivers announced: {count} listed; {watch.summary()}")
        checks = watch.checks()
        checks["the receivers are listed, at most 300"] = 200 <= count <= 300
        tally.checks("300 receivers announced at once", checks)
        tally.check_alive("300 receivers announced at once")

        announcer.close()
    finally:
        if target:
            target.stop()
            if tally.crashed == 0 and target.process.returncode not in (0, None):
                tally.crash(f"the browsing target ended with status {target.process.returncode}")
        lab.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    program = os.path.abspath(sys.argv[1])
    tally = hostile_common.Tally("hostile-airplay", log)
    with tempfile.TemporaryDirectory() as folder:
        media = os.path.join(folder, "movie.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi",
                        "-i", "sine=frequency=440", "-t", "20", "-c:v", "libx264", "-preset", "ultrafast",
                        "-c:a", "aac", media], check=True)
        target = None
        try:
            target = hostile_common.Target([program, "--media", media], env=hostile_common.private_folders(folder),
                                           ready_timeout=30)
            tally.target = target
            receiver_attacks(tally, target)
        except RuntimeError as error:
            tally.crash(error)
        finally:
            if target:
                target.stop()
                if tally.crashed == 0 and target.process.returncode not in (0, None):
                    tally.crash(f"the target ended with status {target.process.returncode}")
        if os.geteuid() == 0 and subprocess.run(["which", "ip"], capture_output=True).returncode == 0:
            try:
                discovery_attacks(tally, program, media, folder)
            except RuntimeError as error:
                tally.crash(error)
        elif os.environ.get("CI") == "true":
            tally.crash("the discovery attacks need root and iproute2")
        else:
            log("the discovery attacks need root and iproute2: left out")
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
