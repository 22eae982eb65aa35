#!/usr/bin/python3
"""An SRP-6a server (verifier) for checking the client, built on Debian's python3-srp.

    srp_server.py legacy|homekit IDENTITY PASSWORD [N_HEX]

Reads A (hex) from the first line of standard input, prints "s B" (hex), reads the client's M
(hex), prints "H_AMK K" (hex) when M is right, else "FAIL".

legacy:  SHA-1, RFC 5054 2048-bit group, u = H(A | B) unpadded, K = H(S|00000000) | H(S|00000001)
homekit: SHA-512, the 3072-bit group given as N_HEX (g = 5), u = H(PAD(A) | PAD(B)), K = H(PAD(S))
Both: k = H(N | PAD(g)), M = H(H(N) xor H(g) | H(I) | s | A | B | K) with g unpadded in H(g).
python3-srp computes B, u and S (the server's own formula S = (A v^u)^b); k, K, M and H_AMK are
put together here from its helpers where its options do not cover the variant.
"""

import hashlib
import sys

import srp
import srp._pysrp as pysrp


def main():
    mode, identity, password = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
    if mode == "homekit":
        hash_alg, ng, hash_class = srp.SHA512, srp.NG_CUSTOM, hashlib.sha512
        n_hex, g_hex = sys.argv[4], "5"
        pysrp.rfc5054_enable(True)  # u over padded A and B
    else:
        hash_alg, ng, hash_class = srp.SHA1, srp.NG_2048, hashlib.sha1
        n_hex, g_hex = None, None
    N, g = pysrp.get_ng(ng, n_hex, g_hex)
    width = len(pysrp.long_to_bytes(N))
    k = hash_class(pysrp.long_to_bytes(N) + pysrp.long_to_bytes(g).rjust(width, b"\0")).hexdigest()
    salt, verifier = pysrp.create_salted_verification_key(identity, password, hash_alg=hash_alg, ng_type=ng,
                                                          n_hex=n_hex, g_hex=g_hex, salt_len=16)
    A = bytes.fromhex(sys.stdin.readline().strip())
    server = pysrp.Verifier(identity, salt, verifier, A, hash_alg=hash_alg, ng_type=ng, n_hex=n_hex, g_hex=g_hex,
                            k_hex=k)
    s, B = server.get_challenge()
    print(s.hex(), B.hex(), flush=True)
    M = bytes.fromhex(sys.stdin.readline().strip())
    server._derive_H_AMK()  # computes u and S
    S = pysrp.long_to_bytes(server.S)
    if mode == "homekit":
        K = hash_class(S.rjust(width, b"\0")).digest()
    else:
        K = hash_class(S + b"\0\0\0\0").digest() + hash_class(S + b"\0\0\0\1").digest()
    hN = hash_class(pysrp.long_to_bytes(N)).digest()
    hg = hash_class(pysrp.long_to_bytes(g)).digest()
    h = hash_class()
    h.update(bytes(x ^ y for x, y in zip(hN, hg)))
    h.update(hash_class(identity).digest())
    h.update(pysrp.long_to_bytes(server.s))
    h.update(A)
    h.update(B)
    h.update(K)
    if h.digest() != M:
        print("FAIL", flush=True)
        return
    print(pysrp.calculate_H_AMK(hash_class, server.A, M, K).hex(), K.hex(), flush=True)


if __name__ == "__main__":
    main()
