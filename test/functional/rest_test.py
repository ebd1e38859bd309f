#!/usr/bin/env python3
"""The REST interface of a real regtest node started with "-rest": the error
table as HTTP requests with their statuses and exact bodies; getutxos with
the binary answer decoded here, through the pool and without it; every
endpoint against the JSON-RPC command it mirrors on a quiet node; a stored
block damaged after its header answered as getblock answers it; a block
with an extension block under each "-rpcserialversion"; 503 during the
warm-up of a reindex; no credentials needed; without "-rest" the paths are
unknown (404)."""

import http.client
import json
import os
import struct
import time

from test_framework.blocktools import OP_TRUE_DESCRIPTOR, decode_block, spend_with_fee
from test_framework.node import Test, check, free_port
from test_framework.rpc import expect_error

MEMPOOL_HEIGHT = 2147483647
EXTENSION_HEIGHT = 432


class Rest:
    def __init__(self, port):
        self.port = port

    def request(self, path, body=None, method=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method or ("POST" if body is not None else "GET"), path, body=body)
            reply = conn.getresponse()
            return reply.status, reply.getheader("Content-Type"), reply.read()
        finally:
            conn.close()

    def json(self, path):
        status, kind, body = self.request(path)
        check(status == 200 and kind == "application/json", f"{path}: {status} {body[:200]}")
        check(body.endswith(b"\n"), f"{path} ends in a newline")
        return json.loads(body)


def compact(data, pos):
    first = data[pos]
    if first < 253:
        return first, pos + 1
    size = {253: 2, 254: 4, 255: 8}[first]
    return int.from_bytes(data[pos + 1:pos + 1 + size], "little"), pos + 1 + size


def decode_utxos(data):
    """(height, tip hash hex, bitmap bytes, [(height, value, script)])."""
    height, = struct.unpack_from("<i", data, 0)
    tip = data[4:36][::-1].hex()
    length, pos = compact(data, 36)
    bitmap = data[pos:pos + length]
    count, pos = compact(data, pos + length)
    coins = []
    for _ in range(count):
        reserved, coin_height, value = struct.unpack_from("<IIq", data, pos)
        check(reserved == 0, "the reserved field is zero")
        script_length, pos = compact(data, pos + 16)
        coins.append((coin_height, value, data[pos:pos + script_length]))
        pos += script_length
    check(pos == len(data), "nothing follows the coins")
    return height, tip, bitmap, coins


def outpoint_bytes(txid_hex, n):
    return bytes.fromhex(txid_hex)[::-1] + struct.pack("<I", n)


class RestTest(Test):
    time_limit = 180

    def run_test(self):
        node = self.node()
        rpc = node.start_with_rpc(["-rest", "-txindex"])
        rest = Rest(rpc.port)
        rpc.generatetodescriptor(110, OP_TRUE_DESCRIPTOR)
        self.error_table(rpc, rest)
        self.against_rpc(rpc, rest)
        self.utxos(rpc, rest)
        self.damaged_block(node, rpc, rest)
        rpc.generatetodescriptor(EXTENSION_HEIGHT - rpc.getblockcount(), OP_TRUE_DESCRIPTOR)
        extension_block = rpc.getbestblockhash()
        status, _, body = rest.request(f"/rest/block/{extension_block}.bin")
        block = decode_block(body)
        check(status == 200 and block.has_extension_part() and block.mweb,
              "the block's binary form ends with presence byte 1 and the extension block")
        check(body.endswith(b"\x01" + block.mweb) and body.hex() ==
              rpc.getblock(extension_block, 0), "... the bytes getblock gives")

        # The RPC client's keep-alive connection would hold the HTTP server
        # until its timeout.
        rpc.close()
        node.stop()
        self.warmup(node, EXTENSION_HEIGHT)

        # The serialisation versions drop the extension block (and under 0
        # the witnesses) from blocks, as getblock does.
        for version, witness in (("0", False), ("1", True)):
            rpc = node.start_with_rpc(["-rest", f"-rpcserialversion={version}"])
            status, _, body = Rest(rpc.port).request(f"/rest/block/{extension_block}.bin")
            expected = block.header() + bytes([len(block.vtx)]) + b"".join(
                t.serialize(witness=witness, extension=False) for t in block.vtx)
            check(status == 200 and body == expected, f"-rpcserialversion={version}: {status}")
            check(body.hex() == rpc.getblock(extension_block, 0), "... as getblock gives")
            rpc.close()
            node.stop()

        rpc = node.start_with_rpc()
        status, _, _ = Rest(rpc.port).request("/rest/blockhashbyheight/0.hex")
        check(status == 404, f"without -rest the paths are unknown, got {status}")
        rpc.close()
        node.stop()

    def damaged_block(self, node, rpc, rest):
        """A stored block whose transaction count is damaged (0xFD before a
        count below 253: not a canonical compact size): getblock cannot read
        it, and every REST format answers with the damage, the server's
        data at fault; the node goes on serving."""
        block_hash = rpc.getblockhash(30)
        stored = bytes.fromhex(rpc.getblock(block_hash, 0))
        path = os.path.join(node.datadir, "regtest", "blocks", "blk00000.dat")
        with open(path, "rb") as f:
            at = f.read().find(stored)
        check(at > 0, "the block's stored bytes")
        height = rpc.getblockcount()
        with open(path, "r+b") as f:
            f.seek(at + 80)
            f.write(b"\xfd")
        damage = "it does not decode (non-canonical ReadCompactSize())"
        expect_error(lambda: rpc.getblock(block_hash, 0), -1,
                     f"Block data on disk is damaged: {damage} (restart with -reindex to fetch "
                     "it again from peers)")
        for prefix in ("/rest/block/", "/rest/block/notxdetails/"):
            for suffix in ("bin", "hex", "json"):
                answer = rest.request(f"{prefix}{block_hash}.{suffix}")
                wanted = f"{block_hash} is damaged on disk: {damage}\r\n".encode()
                check(answer == (500, "text/plain", wanted), f"{prefix}...{suffix}: {answer!r}")
        check(rpc.getblockcount() == height, "the node goes on")
        with open(path, "r+b") as f:
            f.seek(at + 80)
            f.write(stored[80:81])
        status, _, body = rest.request(f"/rest/block/{block_hash}.bin")
        check(status == 200 and body == stored, "the block back as it was")

    def warmup(self, node, height):
        """While a reindex keeps warm-up on, every endpoint answers 503 with
        the status; the answers turn to 200 once it ends."""
        port = free_port()
        node.start(["-server", f"-rpcport={port}", "-rest", "-txindex", "-reindex"])
        rest = Rest(port)
        tip = "0" * 64
        paths = ["/rest/chaininfo.json", "/rest/mempool/info.json", "/rest/mempool/contents.json",
                 f"/rest/tx/{tip}.json", f"/rest/block/{tip}.bin", "/rest/block/notxdetails/x",
                 f"/rest/headers/1/{tip}.hex", "/rest/getutxos.bin",
                 "/rest/blockhashbyheight/0.hex"]
        unavailable = 0
        deadline = time.monotonic() + 60
        while True:
            check(time.monotonic() < deadline, "warm-up did not end")
            try:
                answers = [rest.request(path) for path in paths]
            except OSError:
                continue
            busy = [a for a in answers if a[0] == 503]
            for status, kind, body in busy:
                check(kind == "text/plain" and body.startswith(b"Service temporarily unavailable: ")
                      and body.endswith(b"\r\n") and len(body) > 35, f"warm-up answer {body!r}")
                unavailable += 1
            if not busy and answers[0][0] == 200:
                break
        check(unavailable > 0, "the reindex's warm-up was seen")
        # The reindex goes on after warm-up; stopping before it ends would
        # leave the next start without the later blocks for a while.
        while rest.json("/rest/chaininfo.json")["blocks"] < height:
            check(time.monotonic() < deadline, "the reindex did not end")
            time.sleep(0.05)
        node.stop()

    def error_table(self, rpc, rest):
        tip = rpc.getbestblockhash()
        txid = rpc.getblock(tip)["tx"][0]
        unknown = "a" * 64
        formats = "output format not found (available: .bin, .hex, .json)"
        json_only = "output format not found (available: json)"
        no_count = "No header count specified. Use /rest/headers/<count>/<hash>.<ext>."
        sixteen = "".join(f"/{txid}-{i}" for i in range(16))
        cases = [
            ("GET", f"/rest/tx/{txid}.xml", None, 400, f"Invalid hash: {txid}.xml"),
            ("GET", f"/rest/tx/{txid}.", None, 404, formats),
            ("GET", f"/rest/tx/{unknown}.", None, 404, f"{unknown} not found"),
            ("GET", f"/rest/block/{unknown}.json", None, 404, f"{unknown} not found"),
            ("GET", f"/rest/block/{tip}", None, 404, formats),
            ("GET", "/rest/chaininfo", None, 404, json_only),
            ("GET", "/rest/mempool/info.bin", None, 404, json_only),
            ("GET", "/rest/mempool/contents.hex", None, 404, json_only),
            ("GET", f"/rest/headers/{tip}.json", None, 400, no_count),
            ("GET", f"/rest/headers/0/{tip}.json", None, 400, "Header count out of range: 0"),
            ("GET", f"/rest/headers/2001/{tip}.json", None, 400,
             "Header count out of range: 2001"),
            ("GET", "/rest/headers/1/123.json", None, 400, "Invalid hash: 123"),
            ("GET", "/rest/blockhashbyheight/-1.json", None, 400, "Invalid height: -1"),
            ("GET", "/rest/blockhashbyheight/1x.json", None, 400, "Invalid height: 1x"),
            ("GET", f"/rest/blockhashbyheight/{rpc.getblockcount() + 1}.json", None, 404,
             "Block height out of range"),
            ("GET", "/rest/getutxos/checkmempool.json", None, 400, "Error: empty request"),
            ("GET", "/rest/getutxos.bin", None, 400, "Error: empty request"),
            ("GET", f"/rest/getutxos{sixteen}.json", None, 400,
             "Error: max outpoints exceeded (max: 15, tried: 16)"),
            ("GET", "/rest/getutxos/zz-0.json", None, 400, "Parse error"),
            ("GET", f"/rest/getutxos/{txid}-x.json", None, 400, "Parse error"),
            ("POST", f"/rest/getutxos/{txid}-0.bin", b"\x00", 400,
             "Combination of URI scheme inputs and raw post data is not allowed"),
            ("POST", f"/rest/getutxos/{txid}-0.hex", b"00", 400,
             "Combination of URI scheme inputs and raw post data is not allowed"),
            ("POST", "/rest/getutxos.json", b"0100", 400, "Error: empty request"),
            ("POST", "/rest/getutxos.bin", b"\x01\x05", 400, "Parse error"),
        ]
        for method, path, body, status, text in cases:
            got_status, kind, got = rest.request(path, body, method)
            check((got_status, kind, got) == (status, "text/plain", (text + "\r\n").encode()),
                  f"{method} {path}: {got_status} {kind} {got!r}")

        # Answers that are not errors though they look odd.
        off_chain = "0" * 64
        check(rest.request(f"/rest/headers/5/{off_chain}.bin")[::2] == (200, b""),
              "an unknown header hash gives an empty binary answer")
        check(rest.request(f"/rest/headers/5/{off_chain}.hex")[::2] == (200, b"\n"),
              "... and a bare newline in hex")
        check(rest.request(f"/rest/headers/5/{off_chain}.json")[::2] == (200, b"[]\n"),
              "... and an empty array in JSON")
        headers = rest.request(f"/rest/headers/5abc/{rpc.getblockhash(107)}.bin")
        check(headers[0] == 200 and len(headers[2]) == 4 * 80,
              "a count of 5abc reads 5 and stops at the tip")
        check(rest.json("/rest/chaininfoABC.json") == rpc.getblockchaininfo(),
              "text before the suffix of chaininfo is ignored")
        status, _, body = rest.request("/rest/getutxos.hex", b"zz")
        height, tip_hash, bitmap, coins = decode_utxos(bytes.fromhex(body.decode().strip()))
        check(status == 200 and (height, tip_hash, bitmap, coins) ==
              (rpc.getblockcount(), tip, b"", []),
              "a hex body without digits asks for no outpoints")

    def against_rpc(self, rpc, rest):
        block_hash = rpc.getblockhash(3)
        txid = rpc.getblock(block_hash)["tx"][0]
        cases = [
            ("/rest/chaininfo.json", rpc.getblockchaininfo()),
            (f"/rest/block/{block_hash}.json", rpc.getblock(block_hash, 2)),
            (f"/rest/block/notxdetails/{block_hash}.json", rpc.getblock(block_hash, 1)),
            (f"/rest/headers/1/{block_hash}.json", [rpc.getblockheader(block_hash)]),
            ("/rest/blockhashbyheight/3.json", {"blockhash": block_hash}),
            ("/rest/mempool/info.json", rpc.getmempoolinfo()),
            ("/rest/mempool/contents.json", rpc.getrawmempool(True)),
        ]
        for path, expected in cases:
            got = rest.json(path)
            check(got == expected, f"{path}: {got} != {expected}")
        status, kind, body = rest.request(f"/rest/block/{block_hash}.hex")
        check((status, kind, body) == (200, "text/plain", (rpc.getblock(block_hash, 0) +
                                                           "\n").encode()),
              "the hex block is getblock's verbosity 0")
        status, kind, body = rest.request(f"/rest/block/{block_hash}.bin")
        check((status, kind) == (200, "application/octet-stream") and
              body.hex() == rpc.getblock(block_hash, 0), "the binary block is the same bytes")
        header = rest.request(f"/rest/headers/1/{block_hash}.hex")[2]
        check(header == (rpc.getblockheader(block_hash, False) + "\n").encode(),
              "the hex header is getblockheader's")
        # A confirmed transaction, found through the index: REST gives every
        # field getrawtransaction gives except the confirmation counts.
        self.check_tx(rpc, rest, txid)

    def check_tx(self, rpc, rest, txid):
        got = rest.json(f"/rest/tx/{txid}.json")
        expected = rpc.getrawtransaction(txid, True)
        for key, value in got.items():
            check(expected.get(key) == value, f"tx {key}: {value} != {expected.get(key)}")
        check(rest.request(f"/rest/tx/{txid}.hex")[2] ==
              (rpc.getrawtransaction(txid, False) + "\n").encode(), "the hex transaction")

    def utxos(self, rpc, rest):
        coinbases = [rpc.getblock(rpc.getblockhash(h))["tx"][0] for h in (1, 2, 3)]
        # Nine outpoints, only #0 and #8 unspent.
        outpoints = [(coinbases[0], 0)] + [(coinbases[0], 50 + i) for i in range(7)] + \
                    [(coinbases[1], 0)]
        body = b"\x00" + bytes([len(outpoints)]) + b"".join(outpoint_bytes(t, n)
                                                            for t, n in outpoints)
        status, kind, answer = rest.request("/rest/getutxos.bin", body)
        check((status, kind) == (200, "application/octet-stream"), f"getutxos.bin: {status}")
        height, tip, bitmap, coins = decode_utxos(answer)
        check((height, tip) == (rpc.getblockcount(), rpc.getbestblockhash()), "the chain tip")
        check(bitmap == b"\x01\x01", f"the bitmap of #0 and #8: {bitmap.hex()}")
        path = "/rest/getutxos" + "".join(f"/{t}-{n}" for t, n in outpoints)
        reply = rest.json(path + ".json")
        check(reply["bitmap"] == "100000001", f"the bitmap text: {reply['bitmap']}")
        for (coin_height, value, script), (t, n), entry in zip(coins, [outpoints[0], outpoints[8]],
                                                               reply["utxos"]):
            txout = rpc.gettxout(t, n)
            check(value == round(txout["value"] * 100_000_000) and entry["value"] == txout["value"],
                  "the value agrees with gettxout")
            check(script.hex() == txout["scriptPubKey"]["hex"] == entry["scriptPubKey"]["hex"],
                  "the script agrees with gettxout")
            check(coin_height == entry["height"] ==
                  rpc.getblockcount() - txout["confirmations"] + 1,
                  "the height agrees with gettxout")
        hex_answer = rest.request("/rest/getutxos.hex", body.hex().encode())[2]
        check(hex_answer == answer.hex().encode() + b"\n", "the hex answer is the same bytes")

        # A pool transaction spending the third coinbase.
        value = round(rpc.getblock(rpc.getblockhash(3), 2)["tx"][0]["vout"][0]["value"] *
                      100_000_000)
        tx = spend_with_fee([(coinbases[2], 0)], value, 10_000)
        pool_txid = rpc.sendrawtransaction(tx.hex())
        check(pool_txid == tx.txid_hex(), "the spend entered the pool")
        spent = f"{coinbases[2]}-0"
        created = f"{pool_txid}-0"
        checked = rest.json(f"/rest/getutxos/checkmempool/{spent}/{created}.json")
        check(checked["bitmap"] == "01", f"through the pool: {checked['bitmap']}")
        check(checked["utxos"][0]["height"] == MEMPOOL_HEIGHT, "a pool output's height")
        plain = rest.json(f"/rest/getutxos/{spent}/{created}.json")
        check(plain["bitmap"] == "10", f"without the pool: {plain['bitmap']}")
        # A pooled transaction comes from the pool.
        self.check_tx(rpc, rest, pool_txid)
        check(rest.json("/rest/mempool/contents.json") == rpc.getrawmempool(True),
              "the pool's contents with one entry")
        check(rest.json("/rest/mempool/info.json") == rpc.getmempoolinfo(),
              "the pool's summary with one entry")


if __name__ == "__main__":
    RestTest().main()
