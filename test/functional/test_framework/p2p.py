"""A peer speaking the node's P2P protocol, for the functional tests.

Framing: the network's 4-byte message start (regtest fc ba b6 d3), a
12-byte NUL-padded command, the payload size (32-bit little-endian) and the
first 4 bytes of the payload's double SHA-256, then the payload.

The messages of the handshake, pings and addresses are built and parsed
here ("version", "verack", "ping", "pong", "addr", "addrv2", "getaddr",
"sendaddrv2", "wtxidrelay"), and those of the chain: "headers",
"getheaders", "getblocks", "inv", "getdata", "notfound" and "block" (whose
transactions are kept as raw bytes); anything else travels as raw payload
bytes, and
raw byte strings (bad magic, oversize headers, truncated payloads) can be
written as they stand.

P2PConnection connects to a node; P2PListener accepts the node's outbound
connections. Every socket is closed by close() or by leaving a with block,
also when a test fails. Only loopback (or a test's own network namespace)
is ever contacted.
"""

import hashlib
import random
import socket
import struct
import time

REGTEST_MAGIC = bytes.fromhex("fcbab6d3")
HEADER_SIZE = 24
MAX_PROTOCOL_MESSAGE_LENGTH = 4000000
PROTOCOL_VERSION = 70017

NODE_NETWORK = 1 << 0
NODE_WITNESS = 1 << 3
NODE_NETWORK_LIMITED = 1 << 10
NODE_MWEB = 1 << 24
FULL_SERVICES = NODE_NETWORK | NODE_WITNESS | NODE_MWEB

# BIP155 network ids.
NET_IPV4 = 1
NET_IPV6 = 2


class P2PError(Exception):
    pass


def hash256(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def compact_size(n):
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


def read_compact_size(data, pos):
    """Returns (value, new position); refuses non-canonical forms."""
    if pos >= len(data):
        raise P2PError("truncated compact size")
    first = data[pos]
    if first < 253:
        return first, pos + 1
    width, minimum = {253: (2, 253), 254: (4, 0x10000), 255: (8, 0x100000000)}[first]
    if pos + 1 + width > len(data):
        raise P2PError("truncated compact size")
    value = int.from_bytes(data[pos + 1:pos + 1 + width], "little")
    if value < minimum:
        raise P2PError("non-canonical compact size")
    return value, pos + 1 + width


def frame(command, payload=b"", magic=REGTEST_MAGIC, checksum=None, size=None):
    """One message on the wire; checksum and size may be forced."""
    name = command.encode("ascii") if isinstance(command, str) else command
    if len(name) > 12:
        raise P2PError("command longer than 12 bytes")
    header = magic + name.ljust(12, b"\0")
    header += struct.pack("<I", len(payload) if size is None else size)
    header += hash256(payload)[:4] if checksum is None else checksum
    return header + payload


def parse_header(header, magic=REGTEST_MAGIC):
    """Returns (command, size, checksum) of a 24-byte header."""
    if len(header) != HEADER_SIZE:
        raise P2PError("short header")
    if header[:4] != magic:
        raise P2PError(f"bad magic {header[:4].hex()}")
    command = header[4:16].split(b"\0", 1)[0].decode("ascii", "replace")
    (size,) = struct.unpack("<I", header[16:20])
    return command, size, header[20:24]


# --- Payloads -------------------------------------------------------------

def ipv4_mapped(ip):
    return b"\0" * 10 + b"\xff\xff" + socket.inet_aton(ip)


def net_addr(ip="0.0.0.0", port=0, services=0, time_field=None):
    """A legacy address record; with time_field, preceded by the time."""
    out = b"" if time_field is None else struct.pack("<I", time_field)
    return out + struct.pack("<Q", services) + ipv4_mapped(ip) + struct.pack(">H", port)


def net_addr_v2(ip, port, services, time_field):
    """A BIP155 IPv4 record."""
    return (struct.pack("<I", time_field) + compact_size(services) + bytes([NET_IPV4]) +
            compact_size(4) + socket.inet_aton(ip) + struct.pack(">H", port))


def version_payload(version=PROTOCOL_VERSION, services=FULL_SERVICES, timestamp=None,
                    nonce=None, user_agent=b"/p2p-test:0.1/", start_height=0, relay=1,
                    keep_fields=9):
    """A "version" payload; fields after keep_fields (4 to 9) are left out."""
    timestamp = int(time.time()) if timestamp is None else timestamp
    nonce = random.getrandbits(64) if nonce is None else nonce
    out = struct.pack("<iQq", version, services, timestamp)
    out += net_addr(services=services)
    if keep_fields >= 6:
        out += net_addr(services=services) + struct.pack("<Q", nonce)
    if keep_fields >= 7:
        out += compact_size(len(user_agent)) + user_agent
    if keep_fields >= 8:
        out += struct.pack("<i", start_height)
    if keep_fields >= 9:
        out += bytes([relay])
    return out


def parse_version(payload):
    version, services, timestamp = struct.unpack_from("<iQq", payload, 0)
    pos = 20 + 26 + 26
    (nonce,) = struct.unpack_from("<Q", payload, pos)
    ua_len, pos = read_compact_size(payload, pos + 8)
    user_agent = payload[pos:pos + ua_len]
    pos += ua_len
    (start_height,) = struct.unpack_from("<i", payload, pos)
    relay = payload[pos + 4] if len(payload) > pos + 4 else 1
    return {"version": version, "services": services, "timestamp": timestamp, "nonce": nonce,
            "user_agent": user_agent, "start_height": start_height, "relay": relay}


def u64_payload(value):
    return struct.pack("<Q", value)


def addr_payload(records, v2=False):
    """records: (ip, port, services, time) tuples."""
    out = compact_size(len(records))
    for ip, port, services, t in records:
        out += net_addr_v2(ip, port, services, t) if v2 else net_addr(ip, port, services, t)
    return out


def parse_addr(payload, v2=False):
    """Returns (ip text or raw bytes hex, port, services, time) tuples."""
    count, pos = read_compact_size(payload, 0)
    out = []
    for _ in range(count):
        (t,) = struct.unpack_from("<I", payload, pos)
        pos += 4
        if v2:
            services, pos = read_compact_size(payload, pos)
            net = payload[pos]
            length, pos = read_compact_size(payload, pos + 1)
            raw = payload[pos:pos + length]
            pos += length
            ip = socket.inet_ntoa(raw) if net == NET_IPV4 and length == 4 else raw.hex()
        else:
            (services,) = struct.unpack_from("<Q", payload, pos)
            raw = payload[pos + 8:pos + 24]
            pos += 24
            ip = socket.inet_ntoa(raw[12:]) if raw[:12] == b"\0" * 10 + b"\xff\xff" else raw.hex()
        (port,) = struct.unpack_from(">H", payload, pos)
        pos += 2
        out.append((ip, port, services, t))
    if pos != len(payload):
        raise P2PError("trailing bytes after the address list")
    return out


# --- Chain messages ----------------------------------------------------------

INV_TX = 1
INV_BLOCK = 2
INV_FILTERED_BLOCK = 3
INV_CMPCT_BLOCK = 4
INV_WTX = 5
INV_MWEB_FLAG = 1 << 29
INV_WITNESS_FLAG = 1 << 30
INV_WITNESS_BLOCK = INV_BLOCK | INV_WITNESS_FLAG
INV_MWEB_BLOCK = INV_WITNESS_BLOCK | INV_MWEB_FLAG
MAX_HEADERS_RESULTS = 2000
MAX_LOCATOR_SZ = 101
MAX_INV_SZ = 50000


def block_hash(header80):
    """The block's name: double SHA-256 of the 80-byte header, as the
    big-endian hex the RPC interface shows."""
    return hash256(header80)[::-1].hex()


def hex_to_hash(text):
    """RPC hex (big-endian) to the 32 wire bytes."""
    return bytes.fromhex(text)[::-1]


def hash_to_hex(raw):
    return raw[::-1].hex()


def header_fields(header80):
    version, prev, merkle, t, bits, nonce = struct.unpack("<i32s32sIII", header80)
    return {"version": version, "prev": hash_to_hex(prev), "merkle_root": hash_to_hex(merkle),
            "time": t, "bits": bits, "nonce": nonce, "hash": block_hash(header80)}


def build_header(version, prev_hex, merkle_hex, t, bits, nonce):
    return struct.pack("<i32s32sIII", version, hex_to_hash(prev_hex), hex_to_hash(merkle_hex),
                       t, bits, nonce)


def headers_payload(headers):
    """headers: 80-byte headers; each is followed by a zero transaction count."""
    return compact_size(len(headers)) + b"".join(h + b"\0" for h in headers)


def parse_headers(payload):
    """The 80-byte headers of a "headers" message."""
    count, pos = read_compact_size(payload, 0)
    out = []
    for _ in range(count):
        out.append(payload[pos:pos + 80])
        _, pos = read_compact_size(payload, pos + 80)
    if pos != len(payload):
        raise P2PError("trailing bytes after the headers")
    return out


def locator_payload(locator, stop=None, version=PROTOCOL_VERSION):
    """"getheaders" and "getblocks": locator and stop as RPC hex (None: no stop)."""
    out = struct.pack("<i", version) + compact_size(len(locator))
    out += b"".join(hex_to_hash(h) for h in locator)
    return out + (hex_to_hash(stop) if stop else b"\0" * 32)


def parse_locator(payload):
    """Returns (version, locator hashes as hex, stop hex or None)."""
    (version,) = struct.unpack_from("<i", payload, 0)
    count, pos = read_compact_size(payload, 4)
    locator = [hash_to_hex(payload[pos + 32 * i:pos + 32 * i + 32]) for i in range(count)]
    pos += 32 * count
    stop = payload[pos:pos + 32]
    if len(stop) != 32 or pos + 32 != len(payload):
        raise P2PError("bad locator payload")
    return version, locator, (None if stop == b"\0" * 32 else hash_to_hex(stop))


def inv_payload(items):
    """"inv", "getdata", "notfound": (type, hash hex) pairs."""
    out = compact_size(len(items))
    return out + b"".join(struct.pack("<I", t) + hex_to_hash(h) for t, h in items)


def parse_inv(payload):
    count, pos = read_compact_size(payload, 0)
    out = []
    for _ in range(count):
        (t,) = struct.unpack_from("<I", payload, pos)
        out.append((t, hash_to_hex(payload[pos + 4:pos + 36])))
        pos += 36
    if pos != len(payload):
        raise P2PError("trailing bytes after the inventory")
    return out


def parse_block(payload):
    """A "block" message: its header fields and transaction count; the
    transactions themselves are not decoded."""
    fields = header_fields(payload[:80])
    fields["tx_count"], _ = read_compact_size(payload, 80)
    return fields


# --- Connections ----------------------------------------------------------

class P2PConnection:
    """One TCP connection speaking framed messages."""

    def __init__(self, sock=None, magic=REGTEST_MAGIC):
        self.sock = sock
        self.magic = magic
        self.buffer = b""

    @classmethod
    def connect(cls, host, port, source=None, timeout=10, magic=REGTEST_MAGIC):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.settimeout(timeout)
            if source:
                sock.bind((source, 0))
            sock.connect((host, port))
        except OSError:
            sock.close()
            raise
        return cls(sock, magic)

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, command, payload=b""):
        self.send_raw(frame(command, payload, self.magic))

    def _fill(self, n, deadline):
        while len(self.buffer) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise P2PError("timed out waiting for data")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise P2PError("timed out waiting for data") from None
            if not chunk:
                raise P2PError("connection closed")
            self.buffer += chunk

    def receive(self, timeout=10):
        """The next message as (command, payload); checks magic and checksum."""
        deadline = time.monotonic() + timeout
        self._fill(HEADER_SIZE, deadline)
        command, size, checksum = parse_header(self.buffer[:HEADER_SIZE], self.magic)
        if size > MAX_PROTOCOL_MESSAGE_LENGTH:
            raise P2PError(f"oversized message {size}")
        self._fill(HEADER_SIZE + size, deadline)
        payload = self.buffer[HEADER_SIZE:HEADER_SIZE + size]
        self.buffer = self.buffer[HEADER_SIZE + size:]
        if hash256(payload)[:4] != checksum:
            raise P2PError(f"bad checksum on {command}")
        return command, payload

    def wait_for(self, command, timeout=10, answer_pings=True):
        """Reads until `command` arrives; returns (payload, commands seen before)."""
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            got, payload = self.receive(max(0.01, deadline - time.monotonic()))
            if got == command:
                return payload, seen
            if answer_pings and got == "ping" and len(payload) == 8:
                self.send("pong", payload)
            seen.append(got)

    def is_closed(self, timeout=10):
        """Whether the node closes the connection within the time (reading
        and discarding whatever it still sends)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
            if not chunk:
                return True
        return False

    def handshake(self, version=PROTOCOL_VERSION, services=FULL_SERVICES, timeout=10, **fields):
        """Our version, then both veracks. Returns the node's version fields
        and the commands it sent up to its verack."""
        self.send("version", version_payload(version=version, services=services, **fields))
        payload, _ = self.wait_for("version", timeout)
        theirs = parse_version(payload)
        _, before = self.wait_for("verack", timeout)
        self.send("verack")
        return theirs, before


class P2PListener:
    """Listens on loopback for the node's outbound connections."""

    def __init__(self, host="127.0.0.1", port=0, magic=REGTEST_MAGIC):
        self.magic = magic
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]

    def accept(self, timeout=30):
        self.sock.settimeout(timeout)
        try:
            conn, _ = self.sock.accept()
        except socket.timeout:
            raise P2PError("no connection from the node") from None
        return P2PConnection(conn, self.magic)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def self_test(vector_file):
    """Checks the framing against the known frames in vector_file (lines of
    "<command> <payload hex> <frame hex>", '-' for an empty payload) and
    the payload builders against their parsers."""
    count = 0
    with open(vector_file, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            command, payload_hex, frame_hex = line.split()
            payload = b"" if payload_hex == "-" else bytes.fromhex(payload_hex)
            if frame(command, payload).hex() != frame_hex:
                raise P2PError(f"frame of {command} differs")
            got_command, size, checksum = parse_header(bytes.fromhex(frame_hex)[:HEADER_SIZE])
            if (got_command, size, checksum) != (command, len(payload), hash256(payload)[:4]):
                raise P2PError(f"header of {command} misread")
            count += 1
    if count == 0:
        raise P2PError("no frames in the vector file")
    records = [("10.0.0.1", 8333, FULL_SERVICES, 1700000000), ("1.2.3.4", 1, 1, 5)]
    for v2 in (False, True):
        if parse_addr(addr_payload(records, v2), v2) != records:
            raise P2PError("address records do not round-trip")
    fields = parse_version(version_payload(nonce=7, start_height=12, relay=0, timestamp=99))
    if (fields["nonce"], fields["start_height"], fields["relay"], fields["timestamp"]) != (7, 12, 0, 99):
        raise P2PError("version fields do not round-trip")
    for n in (0, 252, 253, 0xFFFF, 0x10000, 0xFFFFFFFF, 0x100000000):
        if read_compact_size(compact_size(n), 0)[0] != n:
            raise P2PError(f"compact size {n}")
    try:
        read_compact_size(b"\xfd\x01\x00", 0)
    except P2PError:
        pass
    else:
        raise P2PError("a non-canonical compact size was accepted")
    # The chain messages round-trip.
    header = build_header(0x20000000, "11" * 32, "22" * 32, 1700000000, 0x207FFFFF, 5)
    if header_fields(header)["prev"] != "11" * 32 or parse_headers(headers_payload([header] * 3)) != [header] * 3:
        raise P2PError("headers do not round-trip")
    loc = ["aa" * 32, "bb" * 32]
    if parse_locator(locator_payload(loc, "cc" * 32)) != (PROTOCOL_VERSION, loc, "cc" * 32) or \
            parse_locator(locator_payload(loc))[2] is not None:
        raise P2PError("locators do not round-trip")
    items = [(INV_MWEB_BLOCK, "dd" * 32), (INV_TX, "ee" * 32)]
    if parse_inv(inv_payload(items)) != items:
        raise P2PError("inventory does not round-trip")
    # A connection to our own listener on loopback: frames both ways, and
    # a closed socket seen as closed.
    with P2PListener() as listener:
        with P2PConnection.connect("127.0.0.1", listener.port) as client:
            with listener.accept(timeout=5) as server:
                client.send("ping", u64_payload(9))
                if server.receive(timeout=5) != ("ping", u64_payload(9)):
                    raise P2PError("loopback ping misread")
                server.send_raw(frame("pong", u64_payload(9)) + frame("verack"))
                payload, before = client.wait_for("verack", timeout=5)
                if (payload, before) != (b"", ["pong"]):
                    raise P2PError("loopback frames misread")
            if not client.is_closed(timeout=5):
                raise P2PError("closed connection not seen")
    return count


if __name__ == "__main__":
    import sys
    print(f"{self_test(sys.argv[1])} frames match")
