// Proves the fake Roku player (fake_roku.py) against an independent client of the External Control
// Protocol, roku-client (pinned in tests/peers): the client finds the player over SSDP, launches
// channel 15985 with a clip that this script serves, follows the media player's state to "play",
// pauses it with the Play key and leaves with Home. Prints "OK: roku-client" at the end.
//
//   node prove_fake_roku.mjs <roku-client's index.js> <clip> <address to serve from>
import { createReadStream, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { pathToFileURL } from 'node:url';

const [modulePath, clip, address] = process.argv.slice(2);
const { RokuClient, Keys } = await import(pathToFileURL(modulePath).href);

function fail(message) {
  console.log(`FAILED: ${message}`);
  process.exit(1);
}

async function waitForState(client, wanted, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  let media = {};
  while (Date.now() < deadline) {
    media = await client.mediaPlayer();
    if (media.state === wanted) return media;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  fail(`the player never reached "${wanted}" (last: ${JSON.stringify(media)})`);
}

const server = createServer((request, response) => {
  response.writeHead(200, { 'Content-Type': 'video/mp4', 'Content-Length': statSync(clip).size });
  if (request.method === 'HEAD') return response.end();
  createReadStream(clip).pipe(response);
});
await new Promise((resolve) => server.listen(0, address, resolve));
const clipUrl = `http://${address}:${server.address().port}/clip.mp4`;

const client = await RokuClient.discover(15000).catch((error) => fail(`discovery: ${error.message}`));
console.log(`found ${client.ip}`);
const query = new URLSearchParams({ t: 'v', u: clipUrl, videoName: 'Clip', videoFormat: 'mp4' });
await client.launch(`15985?${query}`);
const playing = await waitForState(client, 'play', 60000);
if (!playing.plugin || playing.plugin.id !== '15985') fail(`no channel in ${JSON.stringify(playing)}`);
if (!/^\d+ ms$/.test(String(playing.duration))) fail(`no duration in ${JSON.stringify(playing)}`);
await client.keypress(Keys.PLAY);
await waitForState(client, 'pause', 10000);
await client.keypress(Keys.HOME);
await waitForState(client, 'close', 10000);
server.close();
console.log('OK: roku-client');
