#!/usr/bin/env node
// Proves the fake AirPlay receiver's legacy mode (tests/fakes/fake_airplay_receiver.py --mode
// legacy-open) against an independent client, airplay-protocol: the client asks for the server
// information, plays a clip served here over HTTP, reads the playback information and the
// position, seeks, pauses, resumes and stops, and follows the state events the fake sends on the
// reverse channel (playing, paused, stopped).
//
//   prove_fake_airplay_receiver.js PORT CLIP
//
// Prints one JSON line per step ({"step", ...}) and {"step": "done"} once the fake reported the
// stop; the clip is served on until standard input closes (the fake may still be fetching it),
// then it exits 0. On a failure it prints "FAIL: ..." and exits 1.
"use strict";
const fs = require("fs");
const http = require("http");
const AirPlay = require("airplay-protocol");

const [port, clip] = process.argv.slice(2);
const log = (entry) => console.log(JSON.stringify(entry));
const fail = (text) => {
  console.log("FAIL: " + text);
  process.exit(1);
};
const deadline = setTimeout(() => fail("no stop within 60 s"), 60000);

// The clip, with byte ranges (ffprobe reads an MP4 where its index is).
const size = fs.statSync(clip).size;
const media = http.createServer((request, response) => {
  const range = /bytes=(\d+)-(\d*)/.exec(request.headers.range || "");
  const start = range ? Number(range[1]) : 0;
  const end = range && range[2] ? Math.min(Number(range[2]), size - 1) : size - 1;
  response.writeHead(range ? 206 : 200, {
    "Content-Type": "video/mp4",
    "Content-Length": end - start + 1,
    "Accept-Ranges": "bytes",
    ...(range ? { "Content-Range": `bytes ${start}-${end}/${size}` } : {}),
  });
  fs.createReadStream(clip, { start, end }).pipe(response);
});

// Waits for the fake's next state event of that name.
const client = new AirPlay("127.0.0.1", Number(port));
const states = [];
const waiters = [];
client.on("event", (event) => {
  if (!event || !event.state) return;
  states.push(event.state);
  log({ step: "event", state: event.state });
  for (const waiter of waiters.splice(0)) waiter();
});
const state = (name) =>
  new Promise((resolve) => {
    const check = () => (states.includes(name) ? resolve() : waiters.push(check));
    check();
  });
const call = (name, ...args) =>
  new Promise((resolve, reject) =>
    client[name](...args, (error, response, body) => {
      if (error) return reject(new Error(`${name}: ${error.message}`));
      log({ step: name, status: response.statusCode, body: Buffer.isBuffer(body) ? body.toString() : body });
      resolve(body);
    })
  );

media.listen(0, "127.0.0.1", async () => {
  try {
    const url = `http://127.0.0.1:${media.address().port}/clip.mp4`;
    const info = await call("serverInfo");
    if (!info || !info.deviceid) fail("the server information names no device");
    await call("play", url, 0);
    await state("playing");
    await call("scrub", 1.5);
    const progress = await call("scrub");
    if (progress.position !== 1.5) fail(`the position read back is ${progress.position}`);
    const playback = await call("playbackInfo");
    if (!playback || playback.readyToPlay !== true) fail("the playback information is not ready to play");
    states.length = 0;
    await call("pause");
    await state("paused");
    await call("resume");
    const resumed = await call("playbackInfo");
    if (!resumed || resumed.rate !== 1) fail(`the rate after resuming is ${resumed && resumed.rate}`);
    // airplay-protocol ends its connections at the "stopped" event, which may come before the
    // answer to /stop (the request then fails with a hang-up): that waits until both are in.
    const destroy = client.destroy.bind(client);
    client.destroy = () => {};
    await call("stop");
    await state("stopped");
    log({ step: "done" });
    clearTimeout(deadline);
    destroy();
    process.stdin.on("end", () => process.exit(0));
    process.stdin.resume();
  } catch (error) {
    fail(error.message);
  }
});
