#!/usr/bin/python3
"""A stand-in for a Roku player on a test network: its External Control Protocol over HTTP and
its SSDP answer, written from the protocol's description (not from Mirvane's code).

HTTP (on --address:--port):
  GET  /                     the device description (deviceType urn:roku-com:device:player:1-0)
  POST /keypress/<key>       recorded; "Play" toggles play and pause, "Home" leaves the channel
  POST /input/15985?...      (or /launch/15985?...) recorded; the player fetches the URL in "u" from the sender's
                             servers (the file, or an HLS playlist and its first segments),
                             checks with ffprobe that it decodes, then "plays" it in real time
                             (a live playlist, one without #EXT-X-ENDLIST, plays until stopped)
  GET  /query/media-player   the media player's state as XML; a script may replace it
With --limited, keys and launches are answered 403, as a player in its limited control mode does.
Like a player, it answers a launch at once and then starts the channel: its state is "startup" for
--startup-seconds (1.0 by default) before the channel fetches the stream ("buffer").

SSDP: answers M-SEARCH for "roku:ecp" (and "ssdp:all") on 239.255.255.250:1900 with
LOCATION http://<address>:<port>/.

--log FILE: one JSON object per line for every key press, launch and fetch.
--script FILE: a JSON object read at every state query; {"player": "<xml>"} is answered as it is.
--key-answer-seconds S (0 by default): a busy player; a key press acts and is logged at once, and
its answer leaves S seconds later, logged as "key-answer" with whether the sender still waited.
"""

import argparse
import http.client
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from hls_playlist import playlist_entries

UDN = "uuid:29600009-5406-1005-8080-f0e1d2c3b4a5"
DEVICE_TYPE = "urn:roku-com:device:player:1-0"
MAX_FETCH = 256 * 1024 * 1024
SEGMENTS_TO_FETCH = 2


class Player:
    """The media player: idle ("close"), fetching ("buffer"), playing or paused."""

    def __init__(self, log_path, startup_seconds):
        self.lock = threading.Lock()
        self.log_path = log_path
        self.startup_seconds = startup_seconds
        self.state = "close"
        self.duration_ms = 0
        self.played_ms = 0          # position when last paused or started
        self.started_at = None      # monotonic time of the last start, None while not playing
        self.launch_id = 0
        self.live = False           # a live stream has no end

    def log(self, **event):
        event["time"] = time.time()
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(event) + "\n")

    def position_ms(self):
        if self.started_at is None:
            return self.played_ms
        position = self.played_ms + int((time.monotonic() - self.started_at) * 1000)
        return position if self.live else min(self.duration_ms, position)

    def xml(self):
        with self.lock:
            state = self.state
            position = self.position_ms()
            if state == "play" and not self.live and position >= self.duration_ms:
                state = self.state = "close"   # the channel closes at the end of the media
                self.played_ms, self.started_at = position, None
            # While a channel runs, its player's state names it (the plugin element), also while it
            # fetches the stream; at the home screen the player reports "close" and nothing else.
            plugin = '<plugin bandwidth="20000000 bps" id="15985" name="Fake Channel"/>'
            if state in ("startup", "buffer"):
                return ('<?xml version="1.0" encoding="UTF-8" ?>\n'
                        f'<player error="false" state="{state}">{plugin}'
                        '<position>0 ms</position><is_live>false</is_live></player>')
            if state in ("play", "pause"):
                return ('<?xml version="1.0" encoding="UTF-8" ?>\n'
                        f'<player error="false" state="{state}">{plugin}'
                        f'<position>{position} ms</position><duration>{self.duration_ms} ms</duration>'
                        f'<is_live>{"true" if self.live else "false"}</is_live></player>')
            return f'<?xml version="1.0" encoding="UTF-8" ?>\n<player error="false" state="{state}"/>'

    def key(self, name):
        self.log(event="keypress", key=name)
        with self.lock:
            if name == "Home":
                self.launch_id += 1
                self.state, self.started_at, self.played_ms = "close", None, 0
            elif name == "Play":
                if self.state == "play":
                    self.played_ms, self.started_at, self.state = self.position_ms(), None, "pause"
                elif self.state == "pause":
                    self.started_at, self.state = time.monotonic(), "play"

    def launch(self, params):
        self.log(event="launch", params=params)
        with self.lock:
            self.launch_id += 1
            launch_id = self.launch_id
            self.state, self.started_at, self.played_ms = "startup", None, 0
        threading.Thread(target=self.fetch_and_play, args=(launch_id, params), daemon=True).start()

    def fetch_and_play(self, launch_id, params):
        time.sleep(self.startup_seconds)
        with self.lock:
            if launch_id != self.launch_id:
                return
            self.state = "buffer"
        url = params.get("u", "")
        try:
            live = False
            if params.get("videoFormat") == "hls" or params.get("songformat") == "hls":
                duration, fetched, probe, live = fetch_hls(url)
            else:
                duration, fetched, probe = fetch_file(url)
            ok = probe["decodes"]
        except Exception as error:  # the sender's server failed us: no playback
            duration, fetched, probe, ok = 0, [], {"error": str(error)}, False
        self.log(event="fetch", url=url, ok=ok, fetched=fetched, probe=probe, duration=duration, live=live)
        with self.lock:
            if launch_id != self.launch_id:
                return
            if ok:
                self.live = live
                self.duration_ms = 0 if live else int(duration * 1000)
                self.state, self.played_ms, self.started_at = "play", 0, time.monotonic()
            else:
                self.state = "close"


def get(url, limit=MAX_FETCH, attempts=3):
    """The body of url; like a player, a failed download is tried again (twice)."""
    for attempt in range(attempts):
        try:
            with urllib.request.urlopen(url, timeout=20) as reply:
                data = reply.read(limit + 1)
                length = reply.headers.get("Content-Length")
            if length is not None and len(data) < int(length):
                raise ConnectionError(f"{url}: {len(data)} of {length} bytes")
            break
        except (OSError, http.client.HTTPException) as error:
            sys.stderr.write(f"[Fake Roku] {url}: {error}\n")
            if attempt + 1 == attempts:
                raise
            time.sleep(0.5)
    if len(data) > limit:
        raise ValueError(f"{url}: larger than {limit} bytes")
    return data


def probe_file(path):
    """Decodes every frame with ffprobe; the streams it found, their frame counts, and whether
    everything decoded without an error."""
    run = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-show_entries",
         "stream=codec_type,codec_name,nb_read_frames:format=duration", "-of", "json", path],
        capture_output=True, text=True, timeout=60)
    info = json.loads(run.stdout or "{}")
    streams = [{"type": s.get("codec_type"), "codec": s.get("codec_name"),
                "frames": int(s.get("nb_read_frames") or 0)} for s in info.get("streams", [])]
    decodes = (run.returncode == 0 and not run.stderr.strip() and bool(streams)
               and all(s["frames"] > 0 for s in streams))
    duration = float(info.get("format", {}).get("duration") or 0)
    return {"decodes": decodes, "streams": streams, "errors": run.stderr.strip()[:2000]}, duration


def fetch_file(url):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "media")
        with open(path, "wb") as out:
            out.write(get(url))
        probe, duration = probe_file(path)
    return duration, [urllib.parse.urlsplit(url).path], probe


def fetch_hls(url):
    fetched = [urllib.parse.urlsplit(url).path]
    master = get(url, 1024 * 1024).decode("utf-8")
    variants = playlist_entries(master)
    media_url = urllib.parse.urljoin(url, variants[0][1]) if variants and variants[0][0] is None else url
    if media_url != url:
        media = get(media_url, 4 * 1024 * 1024).decode("utf-8")
        fetched.append(urllib.parse.urlsplit(media_url).path)
    else:
        media = master
    segments = [(d, urllib.parse.urljoin(media_url, uri)) for d, uri in playlist_entries(media)]
    duration = sum(d or 0 for d, _ in segments)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "segments.ts")
        with open(path, "wb") as out:
            for _, segment in segments[:SEGMENTS_TO_FETCH]:
                out.write(get(segment))
                fetched.append(urllib.parse.urlsplit(segment).path)
        probe, _ = probe_file(path)
    return duration, fetched, probe, "#EXT-X-ENDLIST" not in media


def description(address, port):
    return f"""<?xml version="1.0" encoding="UTF-8" ?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>{DEVICE_TYPE}</deviceType>
<friendlyName>Fake Roku</friendlyName>
<manufacturer>Roku</manufacturer>
<manufacturerURL>http://www.roku.com/</manufacturerURL>
<modelDescription>Roku Streaming Player Network Media</modelDescription>
<modelName>Roku Express</modelName>
<modelNumber>3930X</modelNumber>
<serialNumber>FAKE00000001</serialNumber>
<UDN>{UDN}</UDN>
<serviceList><service>
<serviceType>urn:roku-com:service:ecp:1</serviceType>
<serviceId>urn:roku-com:serviceId:ecp1-0</serviceId>
<controlURL/><eventSubURL/><SCPDURL>ecp_SCPD.xml</SCPDURL>
</service></serviceList>
</device>
</root>
"""


def make_handler(player, args):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *values):
            sys.stderr.write("[Fake Roku] " + fmt % values + "\n")

        def answer(self, status, body=b"", content_type="text/xml; charset=utf-8"):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def sender_waits(self):
            """Whether the sender's connection is still open (it has not closed its side)."""
            try:
                self.connection.setblocking(False)
                return self.connection.recv(1, socket.MSG_PEEK) != b""
            except BlockingIOError:
                return True
            except OSError:
                return False
            finally:
                self.connection.setblocking(True)

        def do_GET(self):
            path = urllib.parse.urlsplit(self.path).path
            if path == "/":
                self.answer(200, description(args.address, args.port).encode())
            elif path == "/query/media-player":
                script = {}
                if args.script and os.path.exists(args.script):
                    try:
                        with open(args.script, encoding="utf-8") as f:
                            script = json.load(f)
                    except ValueError:
                        script = {}
                xml = script.get("player") or player.xml()
                self.answer(200, xml.encode())
            else:
                self.answer(404)

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length:
                self.rfile.read(min(length, 65536))
            parts = urllib.parse.urlsplit(self.path)
            if args.limited and parts.path.startswith(("/keypress/", "/input/", "/launch/")):
                player.log(event="refused", path=parts.path)
                self.answer(403, b"ECP command not allowed in limited mode.", "text/plain")
                return
            if parts.path.startswith("/keypress/"):
                key = urllib.parse.unquote(parts.path[len("/keypress/"):])
                player.key(key)
                if args.key_answer_seconds > 0:
                    time.sleep(args.key_answer_seconds)
                    player.log(event="key-answer", key=key, waiting=self.sender_waits())
                self.answer(200)
            elif parts.path in ("/input/15985", "/launch/15985"):
                # keep_blank_values: "videoFormat=" is a value too
                params = dict(urllib.parse.parse_qsl(parts.query, keep_blank_values=True))
                params["raw"] = parts.query
                player.launch(params)
                self.answer(200)
            else:
                self.answer(404)

    return Handler


def ssdp_responder(args, stop):
    group = "239.255.255.250"
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", 1900))
    membership = struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton(args.address))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    sock.settimeout(0.5)
    while not stop.is_set():
        try:
            data, sender = sock.recvfrom(8192)
        except socket.timeout:
            continue
        text = data.decode("utf-8", "replace")
        if not text.startswith("M-SEARCH"):
            continue
        headers = {}
        for line in text.split("\r\n")[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        target = headers.get("st", "")
        if target not in ("roku:ecp", "ssdp:all"):
            continue
        reply = ("HTTP/1.1 200 OK\r\n"
                 "Cache-Control: max-age=3600\r\n"
                 "ST: roku:ecp\r\n"
                 f"USN: {UDN}::roku:ecp\r\n"
                 "Ext: \r\n"
                 "Server: Roku/12.0.0 UPnP/1.0 Roku/12.0.0\r\n"
                 f"LOCATION: http://{args.address}:{args.port}/\r\n\r\n")
        sock.sendto(reply.encode(), sender)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, default=8060)
    parser.add_argument("--log", required=True)
    parser.add_argument("--script")
    parser.add_argument("--limited", action="store_true")
    parser.add_argument("--startup-seconds", type=float, default=1.0)
    parser.add_argument("--key-answer-seconds", type=float, default=0.0)
    parser.add_argument("--no-ssdp", action="store_true")
    args = parser.parse_args()

    player = Player(args.log, args.startup_seconds)
    server = ThreadingHTTPServer((args.address, args.port), make_handler(player, args))
    stop = threading.Event()
    if not args.no_ssdp:
        threading.Thread(target=ssdp_responder, args=(args, stop), daemon=True).start()
    player.log(event="ready", address=args.address, port=server.server_address[1])
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        stop.set()
        server.server_close()


if __name__ == "__main__":
    main()
