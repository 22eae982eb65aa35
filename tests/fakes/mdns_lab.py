#!/usr/bin/env python3
"""A small mDNS network for tests: two network namespaces ("client" and "peer") joined by a veth
link, each with its own D-Bus system bus and Avahi daemon, so that DNS-SD browsing and publishing
work without touching the machine's own network, bus or daemon.

    mdns_lab.py lab --tag T --dir DIR [--subnet 10.97.0]

builds the network, prints one line

    READY client_ns=... peer_ns=... client_if=... peer_if=... client_address=... peer_address=...
          client_bus=unix:path=... peer_bus=unix:path=...

and keeps it until its standard input closes or it gets SIGTERM; then it stops the daemons and
removes the namespaces. Programs that publish (avahi-publish, a receiver) reach the peer's daemon
by setting DBUS_SYSTEM_BUS_ADDRESS to peer_bus; a browser uses client_bus. The "host" command is
the part that runs inside one namespace (started by "lab" through "ip netns exec").

Needs root, ip (iproute2), dbus-daemon, dbus-send and avahi-daemon.
"""

import argparse
import os
import selectors
import signal
import subprocess
import sys
import time

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

AVAHI_CONFIG = """[server]
host-name={host_name}
domain-name=local
use-ipv4=yes
use-ipv6=yes
allow-interfaces={interface}
enable-dbus=yes
ratelimit-interval-usec=0

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no

[reflector]

[rlimits]
"""

AVAHI_RUNNING = "int32 2"


def run(*args):
    result = subprocess.run(list(args), capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(args), (result.stderr or result.stdout).strip()))


def stop(process, timeout=5):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def host(args):
    """Inside one namespace: a private /run/avahi-daemon, a bus and an Avahi daemon."""
    os.makedirs(args.dir, exist_ok=True)
    # "ip netns exec" gave us a mount namespace of our own: the daemon's pid file and socket
    # folder stay private to this host.
    os.makedirs("/run/avahi-daemon", exist_ok=True)
    run("mount", "-t", "tmpfs", "tmpfs", "/run/avahi-daemon")
    socket_path = os.path.join(args.dir, "bus")
    bus_config = os.path.join(args.dir, "bus.conf")
    avahi_config = os.path.join(args.dir, "avahi-daemon.conf")
    with open(bus_config, "w") as f:
        f.write(BUS_CONFIG.format(socket=socket_path))
    with open(avahi_config, "w") as f:
        f.write(AVAHI_CONFIG.format(host_name=args.host_name, interface=args.interface))
    address = "unix:path=" + socket_path
    environment = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
    log = open(os.path.join(args.dir, "daemons.log"), "w")
    bus = subprocess.Popen(["dbus-daemon", "--config-file=" + bus_config, "--nofork", "--nopidfile"],
                           stdout=log, stderr=log)
    avahi = None

    def finish(*_):
        stop(avahi)
        stop(bus)
        sys.exit(0)

    signal.signal(signal.SIGTERM, finish)
    signal.signal(signal.SIGINT, finish)
    deadline = time.monotonic() + 20
    while not os.path.exists(socket_path):
        if time.monotonic() > deadline or bus.poll() is not None:
            print("FAILED the bus did not start", flush=True)
            finish()
        time.sleep(0.05)
    avahi = subprocess.Popen(["avahi-daemon", "-f", avahi_config, "--no-drop-root", "--no-chroot",
                              "--no-rlimits", "--no-proc-title"], env=environment, stdout=log, stderr=log)
    state = ""
    while AVAHI_RUNNING not in state:
        if time.monotonic() > deadline or avahi.poll() is not None:
            print("FAILED the Avahi daemon did not start", flush=True)
            finish()
        time.sleep(0.1)
        state = subprocess.run(["dbus-send", "--bus=" + address, "--print-reply", "--dest=org.freedesktop.Avahi",
                                "/", "org.freedesktop.Avahi.Server.GetState"],
                               capture_output=True, text=True).stdout
    print("READY " + address, flush=True)
    while True:
        signal.pause()


def lab(args):
    pid = os.getpid()
    client_ns = "mv%sc%d" % (args.tag, pid)
    peer_ns = "mv%sp%d" % (args.tag, pid)
    client_if = "mv%sc0" % args.tag
    peer_if = "mv%sp0" % args.tag
    client_address = args.subnet + ".1"
    peer_address = args.subnet + ".2"
    hosts = []

    def teardown(*_):
        for process in hosts:
            stop(process)
        for ns in (client_ns, peer_ns):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, teardown)
    signal.signal(signal.SIGINT, teardown)
    try:
        run("ip", "netns", "add", client_ns)
        run("ip", "netns", "add", peer_ns)
        run("ip", "link", "add", client_if, "netns", client_ns, "type", "veth", "peer", "name", peer_if,
            "netns", peer_ns)
        for ns, interface, address in ((client_ns, client_if, client_address), (peer_ns, peer_if, peer_address)):
            run("ip", "-n", ns, "addr", "add", address + "/24", "dev", interface)
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "link", "set", interface, "up")
            run("ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", interface)
        buses = {}
        for role, ns, interface in (("client", client_ns, client_if), ("peer", peer_ns, peer_if)):
            folder = os.path.join(args.dir, role)
            process = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__), "host",
                                        "--dir", folder, "--host-name", "mv%s%s" % (args.tag, role),
                                        "--interface", interface],
                                       stdout=subprocess.PIPE, text=True)
            hosts.append(process)
            line = process.stdout.readline().strip()
            if not line.startswith("READY "):
                raise RuntimeError("%s host: %s" % (role, line or "no answer"))
            buses[role] = line.split(" ", 1)[1]
    except Exception as error:  # report, clean up, fail
        print("FAILED %s" % error, flush=True)
        teardown()
    print("READY client_ns=%s peer_ns=%s client_if=%s peer_if=%s client_address=%s peer_address=%s "
          "client_bus=%s peer_bus=%s" % (client_ns, peer_ns, client_if, peer_if, client_address, peer_address,
                                          buses["client"], buses["peer"]), flush=True)
    selector = selectors.DefaultSelector()
    selector.register(sys.stdin, selectors.EVENT_READ)
    while True:
        selector.select()
        if not sys.stdin.buffer.read1(4096):
            teardown()


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    lab_parser = commands.add_parser("lab")
    lab_parser.add_argument("--tag", required=True)
    lab_parser.add_argument("--dir", required=True)
    lab_parser.add_argument("--subnet", default="10.97.0")
    host_parser = commands.add_parser("host")
    host_parser.add_argument("--dir", required=True)
    host_parser.add_argument("--host-name", required=True)
    host_parser.add_argument("--interface", required=True)
    args = parser.parse_args()
    (lab if args.command == "lab" else host)(args)


if __name__ == "__main__":
    main()
