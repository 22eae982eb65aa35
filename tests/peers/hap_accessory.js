#!/usr/bin/env node
// A HomeKit accessory of hap-nodejs on 127.0.0.1, for the pairing tests: pair-setup with its setup
// code, pair-verify, then requests over the encrypted channel.
//
//   hap_accessory.js STORAGE_DIR SETUP_CODE
//
// Prints "PORT n" once it listens; runs until standard input closes. It is not announced over
// mDNS (the advertiser is replaced by one that does nothing), so nothing leaves the loopback, and
// its replies carry a length instead of chunks (below).
"use strict";
const { EventEmitter } = require("events");
const hap = require("hap-nodejs");
const advertisers = require("hap-nodejs/dist/lib/Advertiser");

class SilentAdvertiser extends EventEmitter {
  startAdvertising() {
    return Promise.resolve();
  }
  initPort() {}
  updateAdvertisement() {}
  destroy() {
    return Promise.resolve();
  }
  shutdown() {
    return Promise.resolve();
  }
}
advertisers.CiaoAdvertiser = SilentAdvertiser;

// Replies carry a Content-Length, as a receiver's do: the accessory's server writes its head
// before the body, which makes Node send the body in chunks; here the head waits for the body.
const http = require("http");
const writeHead = http.ServerResponse.prototype.writeHead;
http.ServerResponse.prototype._implicitHeader = function () {
  writeHead.call(this, this.statusCode);
};
http.ServerResponse.prototype.writeHead = function (status, reason, headers) {
  this.statusCode = status;
  for (const [name, value] of Object.entries((typeof reason === "string" ? headers : reason) || {}))
    this.setHeader(name, value);
  return this;
};

const [storage, code] = process.argv.slice(2);
hap.HAPStorage.setCustomStoragePath(storage);
const accessory = new hap.Accessory("Mirvane Test Lamp", hap.uuid.generate("mirvane.test.lamp"));
accessory.addService(hap.Service.Lightbulb, "Lamp");
accessory.on("listening", (port) => console.log(`PORT ${port}`));
accessory.publish({
  username: "CC:22:3D:E3:CE:30",
  pincode: code,
  port: 0,
  bind: "127.0.0.1",
  category: hap.Categories.LIGHTBULB,
});
process.stdin.on("end", () => accessory.unpublish().then(() => process.exit(0)));
process.stdin.resume();
