#!/usr/bin/env node
// SRP-6a server values from fast-srp-hap, for checking our client against them.
//
//   srp_vectors.js legacy|homekit IDENTITY PASSWORD SALT_HEX zero-b|full [A_HEX]
//
// Prints one JSON line {"B", "K", "M1", "M2"} (hex; without A only {"B"}). legacy: SHA-1 over the
// RFC 5054 2048-bit group (g = 2), K = H(S|00000000) | H(S|00000001); homekit: fast-srp-hap's
// "hap" parameters (SHA-512, 3072-bit, g = 5), K = H(S). The server's secret is the first of a
// fixed sequence that gives a B beginning with a zero byte ("zero-b") or not ("full"), so a
// second run with the same arguments and an A has the same B. fast-srp-hap pads A, B and S to
// the length of N, as the HomeKit variant does; the legacy variant hashes A and B in u and S in K
// at their minimal length, so its vectors keep them full length.
"use strict";
const crypto = require("crypto");
const { SRP, SrpServer } = require("fast-srp-hap");

const [variant, identity, password, saltHex, leadingZero, aHex] = process.argv.slice(2);
const params =
  variant === "homekit"
    ? SRP.params.hap
    : { N_length_bits: 2048, N: SRP.params[2048].N, g: SRP.params[2048].g, hash: "sha1" };
const salt = Buffer.from(saltHex, "hex");
for (let attempt = 0; attempt < 10000; ++attempt) {
  const b = crypto.createHash("sha256").update(`b ${attempt}`).digest();
  const server = new SrpServer(params, salt, Buffer.from(identity), Buffer.from(password), b);
  const B = server.computeB();
  if ((B[0] === 0) !== (leadingZero === "zero-b")) continue;
  const hex = (buffer) => buffer.toString("hex");
  if (!aHex) {
    console.log(JSON.stringify({ B: hex(B) }));
    process.exit(0);
  }
  server.setA(Buffer.from(aHex, "hex"));
  console.log(JSON.stringify({ B: hex(B), K: hex(server.computeK()), M1: hex(server._M1), M2: hex(server.computeM2()) }));
  process.exit(0);
}
console.error("no secret gave the B asked for");
process.exit(1);
