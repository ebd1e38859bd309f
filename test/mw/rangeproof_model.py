#!/usr/bin/python3
"""Independent model of the extension block's 64-bit range proofs.

Computes, with Python integers and nothing shared with the C++ code, the
proof that libmw/src/crypto/curve/bulletproof.h describes (generators,
transcript, nonce derivation, layout), for the inputs that
test/mw/bulletproof_test.cpp pins. Run it by hand when a convention changes
on purpose, and paste its output into KNOWN_PROOF there:

    python3 test/mw/rangeproof_model.py

It prints the commitment and the 675 proof bytes in hex. It takes a few
seconds: every point product is a plain double-and-add.
"""

import hashlib

P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
GX = 0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798
GY = 0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8
BITS = 64
ROUNDS = 6


def sha256(*parts):
    return hashlib.sha256(b"".join(parts)).digest()


def scalar_of(digest):
    return int.from_bytes(digest, "big") % N


def be32(x):
    return x.to_bytes(32, "big")


def le32(x):
    return x.to_bytes(4, "little")


# --- Points, affine, None for infinity ---------------------------------------

def add(p, q):
    if p is None:
        return q
    if q is None:
        return p
    if p[0] == q[0]:
        if (p[1] + q[1]) % P == 0:
            return None
        lam = 3 * p[0] * p[0] * pow(2 * p[1], P - 2, P) % P
    else:
        lam = (q[1] - p[1]) * pow(q[0] - p[0], P - 2, P) % P
    x = (lam * lam - p[0] - q[0]) % P
    return (x, (lam * (p[0] - x) - p[1]) % P)


# Jacobian doubling and mixed addition keep the many products fast enough.
def jdouble(p):
    x, y, z = p
    if y == 0:
        return (0, 1, 0)
    s = 4 * x * y * y % P
    m = 3 * x * x % P
    x3 = (m * m - 2 * s) % P
    return (x3, (m * (s - x3) - 8 * pow(y, 4, P)) % P, 2 * y * z % P)


def jadd_affine(p, q):
    x1, y1, z1 = p
    if z1 == 0:
        return (q[0], q[1], 1)
    z1z1 = z1 * z1 % P
    u2 = q[0] * z1z1 % P
    s2 = q[1] * z1 * z1z1 % P
    if u2 == x1:
        if s2 == y1:
            return jdouble(p)
        return (0, 1, 0)
    h = (u2 - x1) % P
    r = (s2 - y1) % P
    hh = h * h % P
    hhh = h * hh % P
    x3 = (r * r - hhh - 2 * x1 * hh) % P
    return (x3, (r * (x1 * hh - x3) - y1 * hhh) % P, z1 * h % P)


def affine(p):
    if p[2] == 0:
        return None
    zi = pow(p[2], P - 2, P)
    return (p[0] * zi * zi % P, p[1] * zi * zi * zi % P)


def mul(k, q):
    k %= N
    acc = (0, 1, 0)
    for bit in bin(k)[2:] if k else "":
        acc = jdouble(acc)
        if bit == "1":
            acc = jadd_affine(acc, q)
    return affine(acc)


def msm(terms):
    acc = None
    for k, q in terms:
        acc = add(acc, mul(k, q))
    return acc


def neg(q):
    return (q[0], P - q[1])


def is_square(a):
    return a != 0 and pow(a, (P - 1) // 2, P) == 1


def lift_x(x):
    if x >= P:
        return None
    y2 = (x * x * x + 7) % P
    y = pow(y2, (P + 1) // 4, P)
    if y * y % P != y2:
        return None
    return (x, y)


def compressed(q):
    return bytes([2 | (q[1] & 1)]) + be32(q[0])


def commitment_bytes(q):
    return bytes([8 if is_square(q[1]) else 9]) + be32(q[0])


def even_y(q):
    return neg(q) if q[1] & 1 else q


G = (GX, GY)
# x = SHA-256 of G's uncompressed encoding, the even root as y.
H = even_y(lift_x(int.from_bytes(sha256(b"\x04" + be32(GX) + be32(GY)), "big")))


def hash_to_curve(data):
    i = 0
    while True:
        x = int.from_bytes(sha256(data, le32(i)), "big")
        point = lift_x(x)
        if point is not None:
            return point if is_square(point[1]) else neg(point)
        i += 1


TABLE_SIZE = 256
SEED = b"Tarnvale/bulletproof/generator" + compressed(G)
GV = [hash_to_curve(SEED + le32(i)) for i in range(BITS)]
HV = [hash_to_curve(SEED + le32(TABLE_SIZE // 2 + i)) for i in range(BITS)]

NONCE_TAG = b"Tarnvale/rangeproof/nonce"
PRIVATE_TAG = b"Tarnvale/rangeproof/private"


def derive(key, e0, a33, label, index=0):
    return scalar_of(sha256(NONCE_TAG, key, e0, a33, bytes([label]), le32(index)))


def inner(a, b):
    return sum(x * y for x, y in zip(a, b)) % N


def prove(value, blind, private_nonce, rewind_nonce, message, extra):
    gamma = int.from_bytes(blind, "big")
    commit = commitment_bytes(add(mul(gamma, G), mul(value, H)))
    e0 = sha256(b"Tarnvale/rangeproof/64", commit, len(extra).to_bytes(8, "little"), extra)

    m = int.from_bytes(bytes(4) + message + value.to_bytes(8, "big"), "big")
    alpha = (derive(rewind_nonce, e0, b"", ord("a")) + m) % N
    seed = sha256(PRIVATE_TAG, private_nonce, e0, blind, value.to_bytes(8, "big"), message,
                  rewind_nonce)
    s_l = [derive(seed, e0, b"", ord("L"), i) for i in range(BITS)]
    s_r = [derive(seed, e0, b"", ord("R"), i) for i in range(BITS)]
    a_l = [(value >> i) & 1 for i in range(BITS)]
    a_r = [(x - 1) % N for x in a_l]

    points = []
    A = msm([(alpha, G)] + list(zip(a_l, GV)) + list(zip(a_r, HV)))
    points.append(A)
    rho = derive(rewind_nonce, e0, compressed(A), ord("r"))
    tau1 = derive(rewind_nonce, e0, compressed(A), ord("1"))
    tau2 = derive(rewind_nonce, e0, compressed(A), ord("2"))
    S = msm([(rho, G)] + list(zip(s_l, GV)) + list(zip(s_r, HV)))
    points.append(S)

    state = sha256(e0, compressed(A), compressed(S))
    y = scalar_of(state)
    state = sha256(state)
    z = scalar_of(state)
    yi = [pow(y, i, N) for i in range(BITS)]
    l0 = [(x - z) % N for x in a_l]
    l1 = s_l
    r0 = [(yi[i] * (a_r[i] + z) + z * z * 2**i) % N for i in range(BITS)]
    r1 = [yi[i] * s_r[i] % N for i in range(BITS)]
    t1 = (inner(l0, r1) + inner(l1, r0)) % N
    t2 = inner(l1, r1)
    T1 = add(mul(tau1, G), mul(t1, H))
    T2 = add(mul(tau2, G), mul(t2, H))
    points += [T1, T2]
    state = sha256(state, compressed(T1), compressed(T2))
    x = scalar_of(state)

    l = [(l0[i] + l1[i] * x) % N for i in range(BITS)]
    r = [(r0[i] + r1[i] * x) % N for i in range(BITS)]
    t = inner(l, r)
    taux = (tau2 * x * x + tau1 * x + z * z * gamma) % N
    mu = (rho * x + alpha) % N
    state = sha256(state, be32(taux), be32(mu), be32(t))
    w = scalar_of(state)

    yinv = pow(y, N - 2, N)
    gs = list(GV)
    hs = [mul(pow(yinv, i, N), HV[i]) for i in range(BITS)]
    a, b = l, r
    while len(a) > 1:
        half = len(a) // 2
        cl = inner(a[:half], b[half:])
        cr = inner(a[half:], b[:half])
        L = msm(list(zip(a[:half], gs[half:])) + list(zip(b[half:], hs[:half])) +
                [(cl * w, H)])
        R = msm(list(zip(a[half:], gs[:half])) + list(zip(b[:half], hs[half:])) +
                [(cr * w, H)])
        points += [L, R]
        state = sha256(state, compressed(L), compressed(R))
        u = scalar_of(state)
        uinv = pow(u, N - 2, N)
        a = [(a[i] * u + a[i + half] * uinv) % N for i in range(half)]
        b = [(b[i] * uinv + b[i + half] * u) % N for i in range(half)]
        gs = [add(mul(uinv, gs[i]), mul(u, gs[i + half])) for i in range(half)]
        hs = [add(mul(u, hs[i]), mul(uinv, hs[i + half])) for i in range(half)]

    proof = b"".join(be32(v) for v in (t, taux, mu, a[0], b[0]))
    proof += b"".join(be32(q[0]) for q in points)
    parity = 0
    for k, q in enumerate(points):
        parity |= (q[1] & 1) << k
    proof += parity.to_bytes(3, "little")
    assert len(proof) == 675
    return commit, proof


def test_bytes(n, seed):
    """Bytes<N>(seed) of test/mw/bulletproof_test.cpp."""
    b = bytearray((seed * 37 + i * 11 + 1) & 0xFF for i in range(n))
    b[0] &= 0x7F
    return bytes(b)


if __name__ == "__main__":
    seed = 8
    commit, proof = prove(2**64 - 1, test_bytes(32, seed), test_bytes(32, seed + 100),
                          test_bytes(32, seed + 200), test_bytes(20, seed + 50), b"\xde\xad")
    print("commitment", commit.hex())
    print("proof", proof.hex())
