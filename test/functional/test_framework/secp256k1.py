"""secp256k1 arithmetic in pure Python for tests: public keys of secrets,
key (de)serialisation, public-key recovery from a compact recoverable
signature, and BIP 32 public child derivation.

Not constant-time and not fast: for checking what a node answers, never
for real secrets.

    point = public_point(secret)
    serialize_point(point, compressed=True) -> 33 or 65 bytes
    recover_compact(signature65, message_hash32) -> (point, compressed)
    sign_der(secret, message_hash32) -> DER signature with low S
    derive_public_child((point, chain_code), index) -> (point, chain_code)
"""

import hashlib
import hmac

P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)
HARDENED = 0x80000000


def _inverse(value, modulus):
    return pow(value, modulus - 2, modulus)


# Points in Jacobian coordinates (X, Y, Z); None is the point at infinity.
def _to_jacobian(point):
    return None if point is None else (point[0], point[1], 1)


def _to_affine(jac):
    if jac is None:
        return None
    x, y, z = jac
    zinv = _inverse(z, P)
    return (x * zinv * zinv % P, y * zinv * zinv * zinv % P)


def _double(jac):
    if jac is None or jac[1] == 0:
        return None
    x, y, z = jac
    s = 4 * x * y * y % P
    m = 3 * x * x % P
    nx = (m * m - 2 * s) % P
    ny = (m * (s - nx) - 8 * y**4) % P
    return (nx, ny, 2 * y * z % P)


def _add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    x1, y1, z1 = a
    x2, y2, z2 = b
    z1z1 = z1 * z1 % P
    z2z2 = z2 * z2 % P
    u1 = x1 * z2z2 % P
    u2 = x2 * z1z1 % P
    s1 = y1 * z2 * z2z2 % P
    s2 = y2 * z1 * z1z1 % P
    if u1 == u2:
        return _double(a) if s1 == s2 else None
    h = (u2 - u1) % P
    r = (s2 - s1) % P
    hh = h * h % P
    hhh = h * hh % P
    nx = (r * r - hhh - 2 * u1 * hh) % P
    ny = (r * (u1 * hh - nx) - s1 * hhh) % P
    return (nx, ny, h * z1 * z2 % P)


def point_add(a, b):
    return _to_affine(_add(_to_jacobian(a), _to_jacobian(b)))


def point_mul(point, scalar):
    result = None
    addend = _to_jacobian(point)
    scalar %= N
    while scalar:
        if scalar & 1:
            result = _add(result, addend)
        addend = _double(addend)
        scalar >>= 1
    return _to_affine(result)


def public_point(secret):
    """The public point of a secret in 1 .. N-1."""
    assert 0 < secret < N
    return point_mul(G, secret)


def sign_der(secret, message_hash):
    """A low-S ECDSA signature of a 32-byte hash (read big-endian), in strict
    DER; the nonce is derived from the secret and the hash, so equal inputs
    sign alike."""
    z = int.from_bytes(message_hash, "big")
    seed = secret.to_bytes(32, "big") + bytes(message_hash)
    counter = 0
    while True:
        k = int.from_bytes(hmac.new(seed, counter.to_bytes(4, "big"), hashlib.sha256).digest(),
                           "big") % N
        counter += 1
        if k == 0:
            continue
        r = point_mul(G, k)[0] % N
        s = _inverse(k, N) * (z + r * secret) % N
        if r == 0 or s == 0:
            continue
        s = min(s, N - s)

        def der_int(v):
            raw = v.to_bytes((v.bit_length() + 7) // 8, "big")
            if raw[0] & 0x80:
                raw = b"\0" + raw  # a clear top bit: DER integers are signed
            return b"\x02" + bytes([len(raw)]) + raw

        body = der_int(r) + der_int(s)
        return b"\x30" + bytes([len(body)]) + body


def is_on_curve(point):
    x, y = point
    return (y * y - x * x * x - 7) % P == 0


def serialize_point(point, compressed=True):
    x, y = point
    if compressed:
        return bytes([2 + (y & 1)]) + x.to_bytes(32, "big")
    return b"\x04" + x.to_bytes(32, "big") + y.to_bytes(32, "big")


def lift_x(x, odd):
    """The point with this x and y parity; None when x is not on the curve."""
    if x >= P:
        return None
    y_squared = (pow(x, 3, P) + 7) % P
    y = pow(y_squared, (P + 1) // 4, P)
    if y * y % P != y_squared:
        return None
    return (x, y if (y & 1) == odd else P - y)


def parse_point(data):
    """The point of a 33- or 65-byte key; None when it is not one."""
    if len(data) == 33 and data[0] in (2, 3):
        return lift_x(int.from_bytes(data[1:], "big"), data[0] == 3)
    if len(data) == 65 and data[0] == 4:
        point = (int.from_bytes(data[1:33], "big"), int.from_bytes(data[33:], "big"))
        return point if is_on_curve(point) else None
    return None


def recover_compact(signature, message_hash):
    """The key behind a 65-byte recoverable signature: header 27 + recovery
    id (+4 for a compressed key), then R and S. Returns (point, compressed),
    or (None, None) when no key can be recovered."""
    if len(signature) != 65 or not 27 <= signature[0] <= 34:
        return None, None
    header = signature[0] - 27
    compressed = header >= 4
    recid = header & 3
    r = int.from_bytes(signature[1:33], "big")
    s = int.from_bytes(signature[33:], "big")
    if not (0 < r < N and 0 < s < N):
        return None, None
    x = r + (N if recid & 2 else 0)
    big_r = lift_x(x, recid & 1)
    if big_r is None:
        return None, None
    z = int.from_bytes(message_hash, "big") % N
    rinv = _inverse(r, N)
    # Q = r^-1 (sR - zG)
    point = point_add(point_mul(big_r, s * rinv % N), point_mul(G, (-z * rinv) % N))
    return point, compressed


def derive_public_child(parent, index):
    """BIP 32 CKDpub of (point, chain code) for a non-hardened index."""
    point, chain_code = parent
    assert index < HARDENED
    digest = hmac.new(chain_code, serialize_point(point) + index.to_bytes(4, "big"),
                      hashlib.sha512).digest()
    tweak = int.from_bytes(digest[:32], "big")
    assert tweak < N
    return point_add(point_mul(G, tweak), point), digest[32:]


def parse_extended_public_payload(payload):
    """(point, chain code) of the 78-byte payload of an extended public key
    (4 version bytes, depth, fingerprint, child number, chain code, key)."""
    assert len(payload) == 78
    return parse_point(payload[45:]), payload[13:45]
