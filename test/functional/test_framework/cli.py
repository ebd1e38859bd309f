"""Runs the built tarnvale-cli (beside tarnvaled) as a user runs it: one
process per call, its exit status and both streams kept.

    cli = Cli.for_node(test, node, port)     # the node's data directory and port
    cli.getblockcount()                      # stdout read as JSON, else the text
    cli.run("getblock", "00ab")              # Result: returncode, stdout, stderr
    cli.with_options("-rpcwallet=w").getbalance()
    waiting = cli.start("-rpcwait", "getblockcount")   # a process, stopped at the end

A call that must succeed raises TestFailure with the result otherwise.
Every process has a time limit and is killed by its pid past it; those
started with start() are killed when the test ends, also when it fails.
"""

import json
import os
import subprocess
import tempfile

from test_framework import node as framework
from test_framework.node import Result, TestFailure, check

# The exit statuses the client's help lists.
OK = 0
USAGE = 1
RPC_ERROR = 2
UNREACHABLE = 3
AUTH = 4
NOT_JSON_RPC = 5
WAIT_TIMEOUT = 6
REPLY_TIMEOUT = 7
CONNECTION_LOST = 8


def cli_binary(test):
    return os.path.join(os.path.dirname(test.binary), "tarnvale-cli")


def parsed(stdout):
    """What a successful call printed: JSON when it reads as JSON (a string
    result prints raw), the text without its line end otherwise."""
    text = stdout[:-1] if stdout.endswith("\n") else stdout
    try:
        return json.loads(text)
    except ValueError:
        return text


class CliProcess:
    """A client process the test started and waits for later."""

    def __init__(self, popen, out, err):
        self.popen = popen
        self._out = out
        self._err = err

    def finish(self, timeout=framework.DEFAULT_TIMEOUT):
        try:
            self.popen.wait(timeout=timeout * framework.time_scale)
        except subprocess.TimeoutExpired:
            self.close()
            raise TestFailure("tarnvale-cli did not end in time")
        self._out.seek(0)
        self._err.seek(0)
        return Result(self.popen.returncode, self._out.read().decode(), self._err.read().decode())

    def close(self):
        if self.popen.poll() is None:
            self.popen.kill()
            self.popen.wait()


class Cli:
    def __init__(self, test, options=(), env=None):
        self.test = test
        self.binary = cli_binary(test)
        self.options = list(options)
        self.env = env

    @classmethod
    def for_node(cls, test, node, port, *more):
        """The node's network and data directory (so its cookie), its RPC port."""
        datadir = [] if node.home else [f"-datadir={node.datadir}"]
        env = dict(os.environ, HOME=node.home) if node.home else None
        return cls(test, [*datadir, "-regtest", f"-rpcport={port}", *more], env)

    def with_options(self, *more):
        return Cli(self.test, [*self.options, *more], self.env)

    def command(self, args):
        return [self.binary, *self.options, *args]

    def run(self, *args, input=None, timeout=framework.DEFAULT_TIMEOUT):
        """Runs the client to its end; killed past `timeout`."""
        data = input.encode() if isinstance(input, str) else input
        try:
            done = subprocess.run(self.command(args), input=data, capture_output=True,
                                  env=self.env, timeout=timeout * framework.time_scale,
                                  stdin=None if data is not None else subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            raise TestFailure(f"tarnvale-cli {' '.join(args)} did not end in time")
        return Result(done.returncode, done.stdout.decode("utf-8", errors="replace"),
                      done.stderr.decode("utf-8", errors="replace"))

    def start(self, *args, stdin=subprocess.DEVNULL):
        """Starts the client and returns it running (CliProcess); the test
        kills it at its end when it has not ended."""
        out = tempfile.TemporaryFile()
        err = tempfile.TemporaryFile()
        popen = subprocess.Popen(self.command(args), stdout=out, stderr=err, stdin=stdin,
                                 env=self.env)
        return self.test.track(CliProcess(popen, out, err))

    def call(self, *args, input=None):
        result = self.run(*args, input=input)
        check(result.returncode == OK and result.stderr == "",
              f"tarnvale-cli {' '.join(args)}: {result!r}")
        return parsed(result.stdout)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return lambda *args: self.call(name, *args)


def check_failure(result, status, *parts):
    """The client ended with `status`, printed nothing on stdout, and its
    stderr holds each of `parts`."""
    check(result.returncode == status and result.stdout == "",
          f"status {result.returncode}, wanted {status}: {result!r}")
    for part in parts:
        check(part in result.stderr, f"{part!r} not in {result.stderr!r}")
