"""Wallet files as lists of records, for tests that change a file as a
damaged disk (or an older version) would: the (key, value) pairs of an
SQLite or a Berkeley DB wallet in their stored order, a new regtest wallet
of either format holding given records, and the record type a key starts
with; and the SHA-256 of a file or of every file of a tree, for tests that
check what a run left of a wallet's files."""

import hashlib
import os
import sqlite3
import struct
import subprocess
import tempfile

# The application id of a regtest SQLite wallet: the network's message start.
REGTEST_APPLICATION_ID = struct.unpack(">i", bytes.fromhex("fcbab6d3"))[0]
# Berkeley DB's own record.
VERSION_KEY = bytes.fromhex("0776657273696f6e")


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tree_hashes(directory, directories=False):
    """Every file under `directory`, by its path relative to it, with the
    SHA-256 of its bytes; with `directories`, every directory too (None)."""
    found = {}
    for base, dirs, files in os.walk(directory):
        if directories:
            for name in dirs:
                found[os.path.relpath(os.path.join(base, name), directory)] = None
        for name in files:
            path = os.path.join(base, name)
            found[os.path.relpath(path, directory)] = sha256_of(path)
    return found


def sized(data):
    assert len(data) < 253
    return bytes([len(data)]) + data


def record_type(key):
    return key[1:1 + key[0]]


def read_records(path):
    """The (key, value) pairs of a wallet file in their stored order: an
    SQLite file's, or a Berkeley DB file's (read with db5.3_dump, without
    its own "version" record, which an SQLite wallet does not hold)."""
    with open(path, "rb") as f:
        sqlite_file = f.read(16) == b"SQLite format 3\x00"
    if not sqlite_file:
        out = subprocess.run(["db5.3_dump", "-s", "main", path], capture_output=True, text=True,
                             check=True).stdout.splitlines()
        body = out[out.index("HEADER=END") + 1:out.index("DATA=END")]
        pairs = [(bytes.fromhex(body[i].strip()), bytes.fromhex(body[i + 1].strip()))
                 for i in range(0, len(body), 2)]
        return [(k, v) for k, v in pairs if k != VERSION_KEY]
    db = sqlite3.connect(path)
    try:
        records = db.execute("SELECT key, value FROM main ORDER BY rowid").fetchall()
    finally:
        db.close()
    return [(bytes(k), bytes(v)) for k, v in records]


def write_records(path, records):
    """A new regtest SQLite wallet at `path` holding `records`, inserted (and
    so walked) in the order given."""
    db = sqlite3.connect(path)
    try:
        db.execute("CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)")
        db.execute("PRAGMA application_id = %d" % REGTEST_APPLICATION_ID)
        db.execute("PRAGMA user_version = 0")
        db.executemany("INSERT INTO main VALUES(?, ?)", records)
        db.commit()
    finally:
        db.close()


def write_records_bdb(path, records):
    """A new Berkeley DB wallet at `path` holding `records`, written by the
    library's own db5.3_load (a B-tree "main", walked in key order)."""
    with tempfile.NamedTemporaryFile("w", suffix=".dump", delete=False) as dump:
        dump.write("VERSION=3\nformat=bytevalue\ndatabase=main\ntype=btree\nHEADER=END\n")
        for key, value in records:
            dump.write(f" {key.hex()}\n {value.hex()}\n")
        dump.write("DATA=END\n")
    try:
        subprocess.run(["db5.3_load", "-f", dump.name, path], check=True, capture_output=True)
    finally:
        os.unlink(dump.name)
