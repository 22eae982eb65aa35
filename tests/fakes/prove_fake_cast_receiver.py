#!/usr/bin/python3
"""Proves the fake Cast receiver against an independent client (pychromecast): the client
connects, launches the default media receiver and plays a clip served over HTTP; the fake must
fetch it and find it decodable. The client sees it play, pause, and (after a seek near its end)
play to the end and end as a real device does (IDLE, FINISHED). With --discover the fake is found over mDNS instead (the caller
announces it, for example with avahi-publish in a network namespace). With --concurrent the fake
serves connections at once (its --concurrent): a second client, connected while the first plays,
finds the same application and media, and when it stops the application the first one hears of it.

Exits 0 on success; prints what failed otherwise."""
import argparse
import functools
import http.server
import json
import os
import queue
import selectors
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def fail(text):
    print("FAIL: " + text, flush=True)
    sys.exit(1)


def start_fake(extra):
    fake = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_cast_receiver.py"), "--fetch"] + extra,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    events = queue.Queue()

    def pump():
        for line in fake.stdout:
            events.put(json.loads(line))
    threading.Thread(target=pump, daemon=True).start()
    return fake, events


def wait_event(events, predicate, seconds, what):
    deadline = time.monotonic() + seconds
    seen = []
    while time.monotonic() < deadline:
        try:
            event = events.get(timeout=0.2)
        except queue.Empty:
            continue
        seen.append(event)
        if predicate(event):
            return event
    fail("no %s from the fake; saw %s" % (what, json.dumps(seen)[-2000:]))


def serialize_sends(cast):
    """pychromecast sends from its socket thread (heartbeats, status requests, connections to the
    app) and from the caller's thread (launch, load, pause) without a lock, and two TLS writes at
    once break the stream (the receiver reads a bad record MAC and the connection starts over,
    losing the launch). One lock around its sends keeps them apart (reentrant: a send to a channel
    not yet open sends its CONNECT first)."""
    client = cast.socket_client
    send = client.send_message
    lock = threading.RLock()

    def locked(*args, **kwargs):
        with lock:
            return send(*args, **kwargs)
    client.send_message = locked


def wait_until(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() >= deadline:
            fail(what)
        time.sleep(0.1)


def prove_a_second_sender(first, url, host, port):
    import pychromecast

    second = pychromecast.get_chromecast_from_host((host, port, None, "Chromecast", "Fake"))
    serialize_sends(second)
    second.wait(timeout=20)
    if second.status.app_id != first.status.app_id or second.status.session_id != first.status.session_id:
        fail("the second client sees application %s session %s, the first %s session %s" %
             (second.status.app_id, second.status.session_id, first.status.app_id, first.status.session_id))
    media = second.media_controller
    wait_until(lambda: media.status.content_id == url and media.status.player_state == "PAUSED", 20,
               "the second client sees %s %s, not the first one's paused media" %
               (media.status.content_id, media.status.player_state))
    second.quit_app()
    wait_until(lambda: first.status.app_id is None, 20,
               "the first client still sees application %s after the second stopped it" % first.status.app_id)
    second.disconnect(timeout=10)
    print("a second client saw the first one's media and stopped the application for both", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--discover", metavar="FRIENDLY_NAME",
                        help="find a fake that the caller started and announced over mDNS, by this name, "
                             "instead of starting one and connecting directly; the caller checks its fetch")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--concurrent", action="store_true",
                        help="a second client joins while the first plays (not with --discover)")
    args = parser.parse_args()
    if args.concurrent and args.discover:
        fail("--concurrent needs a fake of its own, not --discover")

    import pychromecast

    folder = tempfile.mkdtemp(prefix="prove-cast-")
    clip = os.path.join(folder, "clip.mp4")
    # Long enough that the fake, playing in real time, does not reach its end before the seek (silent:
    # a tone this long takes seconds to encode).
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=120",
                    "-f", "lavfi", "-i", "anullsrc=r=8000:cl=stereo", "-t", "120", "-c:v", "libx264", "-preset",
                    "veryfast", "-c:a", "aac", "-shortest", clip], check=True)
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
    web = http.server.ThreadingHTTPServer((args.host, 0), handler)
    threading.Thread(target=web.serve_forever, daemon=True).start()
    url = "http://%s:%d/clip.mp4" % (args.host, web.server_address[1])

    fake, events, browser = None, None, None
    if not args.discover:
        fake, events = start_fake(["--host", args.host, "--port", str(args.port)] +
                                  (["--concurrent"] if args.concurrent else []))
        port = wait_event(events, lambda e: e["event"] == "listening", 30, "listening")["port"]
    try:
        if args.discover:
            # The browser keeps running: the connection resolves the device through it.
            casts, browser = pychromecast.get_listed_chromecasts(friendly_names=[args.discover],
                                                                 discovery_timeout=60)
            if not casts:
                fail("pychromecast did not discover %r" % args.discover)
            cast = casts[0]
            print("discovered %s at %s:%s" % (cast.name, cast.socket_client.host, cast.socket_client.port))
        else:
            cast = pychromecast.get_chromecast_from_host((args.host, port, None, "Chromecast", "Fake"))
        serialize_sends(cast)
        cast.wait(timeout=20)
        controller = cast.media_controller
        controller.play_media(url, "video/mp4", title="Clip")
        controller.block_until_active(timeout=20)
        if events is not None:
            wait_event(events, lambda e: e["event"] == "received" and e["payload"].get("type") == "LAUNCH", 20,
                       "LAUNCH")
            load = wait_event(events, lambda e: e["event"] == "received" and e["payload"].get("type") == "LOAD",
                              20, "LOAD")
            if load["payload"]["media"]["contentId"] != url:
                fail("LOAD named %s" % load["payload"]["media"]["contentId"])
            fetched = wait_event(events, lambda e: e["event"] == "fetched" and e["kind"] == "media", 60, "fetch")
            if not fetched["ok"]:
                fail("the fake could not decode the clip: %s" % fetched["detail"])
        deadline = time.monotonic() + 20
        while controller.status.player_state != "PLAYING" and time.monotonic() < deadline:
            time.sleep(0.1)
        if controller.status.player_state != "PLAYING":
            fail("pychromecast sees %s, not PLAYING" % controller.status.player_state)
        controller.pause()
        deadline = time.monotonic() + 20
        while controller.status.player_state != "PAUSED" and time.monotonic() < deadline:
            time.sleep(0.1)
        if controller.status.player_state != "PAUSED":
            fail("pychromecast sees %s after pause, not PAUSED" % controller.status.player_state)
        if args.concurrent:
            prove_a_second_sender(cast, url, args.host, port)
        else:
            # Near the end it plays on to the end by itself and says so.
            controller.seek(118)
            controller.play()
            wait_until(lambda: controller.status.player_state == "IDLE" and
                       controller.status.idle_reason == "FINISHED", 30,
                       "pychromecast sees %s %s, not the end" %
                       (controller.status.player_state, controller.status.idle_reason))
        cast.disconnect(timeout=10)
        if browser is not None:
            browser.stop_discovery()
        if args.discover:
            # The caller's fake fetches the clip on its own time: keep serving it until the caller
            # closes our input (at most two minutes).
            print("PLAYED", flush=True)
            selector = selectors.DefaultSelector()
            selector.register(sys.stdin, selectors.EVENT_READ)
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                if selector.select(timeout=1) and not sys.stdin.buffer.read1(4096):
                    break
    finally:
        if fake is not None:
            fake.kill()
        web.shutdown()
    print("OK: pychromecast launched the media receiver and played %s through the fake" % url, flush=True)


if __name__ == "__main__":
    main()
