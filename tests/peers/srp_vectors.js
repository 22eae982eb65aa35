#!/usr/bin/env node
// SRP-6a server values from fast-srp-hap, for checking our client against them.
//
//   srp_vectors.js legacy|homekit IDENTITY PASSWORD SALT_HEX SEED [A_HEX]
//
// Prints one JSON line {"B", "K", "M1", "M2"} (hex; without A only {"B"}). legacy: SHA-1 over the
// RFC 5054 2048-bit group (g = 2), K = H(S|00000000) | H(S|00000001); homekit: fast-srp-hap's
// "hap" parameters (SHA-512, 3072-bit, g = 5), K = H(S). The server's secret is SHA-256 of
// "b SEED", so a second run with the same arguments and an A has the same B. fast-srp-hap pads A,
// B and S to the length of N, as the HomeKit variant does; the legacy variant hashes A and B in u
// and S in K at their minimal length, so its vectors keep them full length.
"use strict";
const crypto = require("crypto");
const { SRP, SrpServer } = require("fast-srp-hap");

const [variant, identity, password, saltHex, seed, aHex] = process.argv.slice(2);
const params =
  variant === "homekit"
    ? SRP.params.hap
    : { N_length_bits: 2048, N: SRP.params[2048].N, g: SRP.params[2048].g, hash: "sha1" };
const b = crypto.createHash("sha256").update(`b ${seed}`).digest();
const server = new SrpServer(params, Buffer.from(saltHex, "hex"), Buffer.from(identity), Buffer.from(password), b);
const hex = (buffer) => buffer.toString("hex");
if (!aHex) {
  console.log(JSON.stringify({ B: hex(server.computeB()) }));
} else {
  server.setA(Buffer.from(aHex, "hex"));
  console.log(JSON.stringify({ B: hex(server.computeB()), K: hex(server.computeK()), M1: hex(server._M1), M2: hex(server.computeM2()) }));
}
