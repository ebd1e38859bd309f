"""Runs the real tarnvaled in a scratch data directory and watches it from
outside: exit status, standard streams, files and the debug log.

Every wait is bounded; a process still running when a test ends (or times
out) is killed, so no test can hang or leave a node behind.
"""

import argparse
import fcntl
import mmap
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

from test_framework import tsan_reports

# A log line starts with the UTC time stamp, optionally with microseconds.
TIMESTAMP_RE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z ")
STARTED_LINE = "Startup complete"
DEFAULT_TIMEOUT = 30
# The wait for a transaction's relay. A node announces a new transaction to
# a peer at its next trickle, an exponential delay of mean 5 s towards the
# peers that connected to it (one delay shared by all of them) and of 2 s
# towards those it connected to; the receiver asks for it within 6 s. One
# hop misses this wait with a chance below e^-22.8 = 1.3e-10; the three
# hops of p2p_relay_nodes_test (to peers that connected, asked for at once)
# below e^-24 (1 + 24 + 24^2 / 2) = 1.2e-8.
RELAY_TIMEOUT = 120
# Under the sanitizers the node runs slower (about three times under
# AddressSanitizer, five under ThreadSanitizer): every wait of the framework
# and the test's own time limit grow with it (Test sets the factor from its
# tarnvaled).
time_scale = 1
# The exit status of a test that could not run its checks here; ctest shows
# it as skipped (SKIP_RETURN_CODE of every functional test), never as passed.
SKIPPED = 77


# The processes that ended by SIGKILL (the test's kills and the framework's
# at its end): a kill may cut off the report ThreadSanitizer was writing,
# which is then judged by what it holds (tsan_reports).
killed_pids = set()


class TestFailure(Exception):
    pass


class TestSkipped(Exception):
    """Raised by a test whose checks cannot run on this machine; the
    message says why."""


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def wait_until(predicate, message, timeout=20):
    """Polls predicate until it gives a true value, which it returns; a
    failure naming `message` once the time is up."""
    deadline = time.monotonic() + timeout * time_scale
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise TestFailure(f"timed out: {message}")


def int_option(name, default):
    """The integer after `name` on the test's command line (a test's own
    flag, such as --rounds), or `default`."""
    if name in sys.argv:
        return int(sys.argv[sys.argv.index(name) + 1])
    return default


def seed_option(default):
    """The seed of a test's random choices: TARNVALE_TEST_SEED, or --seed N
    on the test's command line (--seed random draws one), or `default`."""
    text = os.environ.get("TARNVALE_TEST_SEED")
    if "--seed" in sys.argv:
        text = sys.argv[sys.argv.index("--seed") + 1]
    if text is None:
        return default
    if text == "random":
        return int.from_bytes(os.urandom(4), "big")
    return int(text)


def wallet_tool(binary, *args):
    """Runs tarnvale-wallet, beside tarnvaled `binary`, with `args` (its
    options and its command); the Result of the run."""
    tool = os.path.join(os.path.dirname(binary), "tarnvale-wallet")
    out = subprocess.run([tool, *args], capture_output=True, text=True,
                         timeout=DEFAULT_TIMEOUT * time_scale)
    return Result(out.returncode, out.stdout, out.stderr)


def run_wallet_tool(binary, *args):
    """wallet_tool that must succeed; its standard output."""
    result = wallet_tool(binary, *args)
    check(result.returncode == 0, f"tarnvale-wallet {' '.join(args)}: {result!r}")
    return result.stdout


def wallet_tool_info(binary, path, *options):
    """What tarnvale-wallet info says of the regtest wallet at `path`: its
    "Name: value" lines as a dict of texts."""
    out = run_wallet_tool(binary, "-regtest", *options, f"-wallet={path}", "info")
    return dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)


def create_wallet_file(binary, path, *options):
    """A new regtest wallet at `path` made by tarnvale-wallet create, with a
    key pool of 20 keys unless `options` give -keypool; -descriptors,
    -blank and -disableprivatekeys among them say which kind."""
    keypool = [] if any(o.startswith("-keypool=") for o in options) else ["-keypool=20"]
    run_wallet_tool(binary, "-regtest", *keypool, *options, f"-wallet={path}", "create")


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bindir", required=True, help="directory holding tarnvaled")
    # Tests may read flags of their own from sys.argv.
    return parser.parse_known_args()[0]


class Result:
    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr

    def __repr__(self):
        return f"rc={self.returncode} stdout={self.stdout!r} stderr={self.stderr!r}"


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


# Each network's default RPC and P2P ports: a node a test starts without
# ports of its own binds them unreserved, so no reservation hands them out.
CHAIN_DEFAULT_PORTS = frozenset((25034, 25035, 59498, 19335, 62890, 39335, 19443, 19444))


def _candidate_ports():
    """Ports outside the kernel's ephemeral range: a client connection of any
    process on the machine takes its local port from that range, and one
    could take a port between a node's stop and its restart."""
    low, high = _ephemeral_range()
    ports = range(10000, low) if low - 10000 >= 2000 else range(high + 1, 65536)
    return [p for p in ports if p not in CHAIN_DEFAULT_PORTS]


# Reservations held for this process's life: the lock of a port's file is
# released by the kernel when the process ends, however it ends.
_reserved = {}


def free_port(host="127.0.0.1"):
    """A TCP port nobody listens on, reserved for this test process alone
    (tests run side by side and restart their nodes on the same ports)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    lock_dir = os.path.join(tempfile.gettempdir(), "tarnvale_test_ports")
    os.makedirs(lock_dir, exist_ok=True)
    candidates = _candidate_ports()
    for _ in range(1000):
        port = random.choice(candidates)
        if port in _reserved:
            continue
        fd = os.open(os.path.join(lock_dir, str(port)), os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.bind((host, port))
        except OSError:
            os.close(fd)
            continue
        _reserved[port] = fd
        return port
    raise TestFailure("no free port to reserve")


def quiet_network_args(given):
    """No DNS seeds and no Tor control unless a test asks for them (or gives
    an option that decides them, so that the node's own defaults show)."""
    def has(*prefixes):
        return any(a.startswith(prefixes) for a in given)
    quiet = []
    if not has("-dnsseed", "-nodnsseed", "-connect", "-noconnect"):
        quiet.append("-dnsseed=0")
    if not has("-listenonion", "-nolistenonion", "-connect", "-noconnect", "-listen=0",
               "-nolisten"):
        quiet.append("-listenonion=0")
    return quiet


class Node:
    """One tarnvaled process over a data directory."""

    def __init__(self, binary, datadir, extra_args=(), command_prefix=(), home=None):
        self.binary = binary
        self.datadir = datadir
        # With a home, the node runs with HOME set to it and without
        # -datadir, so in its default data directory (datadir, under home).
        self.home = home
        self.extra_args = list(extra_args)
        # A program that runs the node, such as prlimit with its options.
        self.command_prefix = list(command_prefix)
        # The node listens for peers: never on the network's default port,
        # which other nodes on the machine may hold.
        if not any(a.startswith(("-port=", "-listen")) for a in self.extra_args):
            self.p2p_port = free_port()
            self.extra_args.append(f"-port={self.p2p_port}")
        else:
            self.p2p_port = None
        self.process = None
        self._log_start = 0
        self._out = None
        self._err = None

    def args(self, more=()):
        given = [*self.extra_args, *more]
        datadir = [] if self.home else [f"-datadir={self.datadir}"]
        return [*self.command_prefix, self.binary, *datadir, *quiet_network_args(given), *given]

    def start(self, more=(), network="regtest", name="debug.log"):
        # Only what this run appends to the log counts as its output.
        try:
            self._log_start = os.path.getsize(self.log_path(network, name))
        except FileNotFoundError:
            self._log_start = 0
        self._out = tempfile.TemporaryFile()
        self._err = tempfile.TemporaryFile()
        env = dict(os.environ, HOME=self.home) if self.home else None
        self.process = subprocess.Popen(self.args(more), stdout=self._out, stderr=self._err,
                                        stdin=subprocess.DEVNULL, env=env)

    def log_path(self, network="regtest", name="debug.log"):
        sub = "" if network == "main" else network
        return os.path.join(self.datadir, sub, name)

    def read_log(self, network="regtest", name="debug.log", whole=False):
        """The log lines of the latest run (or the whole file)."""
        try:
            with open(self.log_path(network, name), "rb") as f:
                if not whole:
                    f.seek(self._log_start)
                return f.read().decode("utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def console_so_far(self):
        """What the node has written to its standard output up to now."""
        return os.pread(self._out.fileno(), 1 << 24, 0).decode("utf-8", errors="replace")

    def wait_for_start(self, network="regtest", name="debug.log", timeout=DEFAULT_TIMEOUT,
                       console=False):
        """Waits until the node logs (or, with console, prints) that it is up;
        its exit meanwhile is a failure."""
        deadline = time.monotonic() + timeout * time_scale
        while time.monotonic() < deadline:
            text = self.console_so_far() if console else self.read_log(network, name)
            if STARTED_LINE in text:
                return
            if self.process.poll() is not None:
                raise TestFailure(f"node exited during start-up: {self.exit_report()}")
            time.sleep(0.05)
        raise TestFailure("node did not start in time")

    def exit_report(self, lines=20):
        """The exit status, streams and last log lines of a process that
        ended on its own: what says why it ended."""
        result = self.finish()
        tail = "\n".join(self.read_log().splitlines()[-lines:])
        return f"{result!r}\nlast lines of its log:\n{tail}"

    def stop(self, sig=signal.SIGTERM, timeout=DEFAULT_TIMEOUT):
        if sig == signal.SIGKILL:
            tsan_reports.kill_between_reports(self.process)
        else:
            self.process.send_signal(sig)
        return self.finish(timeout)

    def finish(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the process to end (killing it on timeout)."""
        try:
            self.process.wait(timeout=timeout * time_scale)
        except subprocess.TimeoutExpired:
            self.kill()
            raise TestFailure("node did not exit in time")
        if self.process.returncode == -signal.SIGKILL:
            killed_pids.add(self.process.pid)
        self._out.seek(0)
        self._err.seek(0)
        result = Result(self.process.returncode, self._out.read().decode(),
                        self._err.read().decode())
        self._out.close()
        self._err.close()
        return result

    def cookie_path(self, network="regtest"):
        return self.log_path(network, ".cookie")

    def rpc(self, port, **credentials):
        """A client of this node's RPC server (test_framework.rpc.RpcClient);
        the cookie unless a user and password are given."""
        from test_framework.rpc import RpcClient
        if "user" not in credentials and "cookie_path" not in credentials:
            credentials["cookie_path"] = self.cookie_path()
        credentials.setdefault("timeout", DEFAULT_TIMEOUT * time_scale)
        return RpcClient(port, **credentials)

    def wait_for_rpc(self, client, timeout=DEFAULT_TIMEOUT):
        """Waits until the server answers a call; the node's exit meanwhile is
        a failure."""
        from test_framework.rpc import HttpError, RpcError
        deadline = time.monotonic() + timeout * time_scale
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise TestFailure(f"node exited during start-up: {self.exit_report()}")
            try:
                client.call("uptime")
                return
            except (OSError, HttpError, RpcError):
                client.close()
                time.sleep(0.05)
        raise TestFailure("RPC server did not answer in time")

    def start_with_rpc(self, more=()):
        """Starts the node with its RPC server on a free port and returns a
        client once the server answers."""
        port = free_port()
        self.start(["-server", f"-rpcport={port}", *more])
        client = self.rpc(port)
        self.wait_for_rpc(client)
        return client

    def kill(self):
        if self.process and self.process.poll() is None:
            tsan_reports.kill_between_reports(self.process)
            self.process.wait()
            killed_pids.add(self.process.pid)

    def run(self, more=(), timeout=DEFAULT_TIMEOUT):
        """Runs the node to its exit; for invocations that must not stay up."""
        self.start(more)
        return self.finish(timeout)

    def run_started(self, more=(), network="regtest", name="debug.log"):
        """Starts the node, waits until it is up and stops it with SIGTERM;
        returns the result and the log of that run."""
        self.start(more, network=network, name=name)
        self.wait_for_start(network=network, name=name)
        result = self.stop()
        return result, self.read_log(network, name)


def namespace_refusal(flags, probe=("true",)):
    """Why `unshare flags probe...` fails here (namespaces refused), or None
    when it runs."""
    tried = subprocess.run(["unshare", flags, *probe], capture_output=True)
    if tried.returncode == 0:
        return None
    return tried.stderr.decode().strip() or f"unshare {flags}: status {tried.returncode}"


def _names_symbol(binary, symbol):
    with open(binary, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
        return data.find(symbol) >= 0


def sanitized(binary):
    """Whether `binary` was built with AddressSanitizer (its runtime's entry
    is named in it), under which some bounds of memory do not hold."""
    return _names_symbol(binary, b"__asan_init")


def thread_sanitized(binary):
    """Whether `binary` was built with ThreadSanitizer."""
    return _names_symbol(binary, b"__tsan_init")


def rerun_in_namespace(name, flags, setup, probe=("true",)):
    """Runs the calling script again inside namespaces of its own made by
    `unshare flags` (such as "-rn"). Inside (marked by an environment
    variable) it calls setup() and returns None, and the script goes on
    with its test; outside it returns the inner run's exit status, or
    SKIPPED after saying why when `unshare flags probe...` fails
    (namespaces refused here)."""
    marker = "TARNVALE_NAMESPACE_" + name.upper()
    if os.environ.get(marker):
        setup()
        return None
    refusal = namespace_refusal(flags, probe)
    if refusal is not None:
        print(f"{name}: skipped, namespaces refused: {refusal}")
        return SKIPPED
    env = dict(os.environ, **{marker: "1"})
    return subprocess.run(["unshare", flags, sys.executable, *sys.argv], env=env).returncode


class Test:
    """Base of a functional test: override run_test; use self.node(...)."""

    # Seconds the whole test may take; a test that does more raises it.
    time_limit = 120

    def __init__(self):
        options = parse_args()
        # Absolute, so that a test may change its working directory.
        self.binary = os.path.abspath(os.path.join(options.bindir, "tarnvaled"))
        global time_scale
        present = os.path.exists(self.binary)
        self.thread_sanitized = present and thread_sanitized(self.binary)
        if self.thread_sanitized:
            time_scale = 5
        else:
            time_scale = 3 if present and sanitized(self.binary) else 1
        self.tmpdir = None
        self.nodes = []
        self.closing = []
        self.skipped_cases = []

    def node(self, extra_args=("-regtest",), datadir=None, command_prefix=(), home=None):
        """A node over `datadir` (a fresh one when None); with `home`, over
        the default data directory under that home instead."""
        if home is not None:
            datadir = os.path.join(home, ".tarnvale")
        elif datadir is None:
            datadir = tempfile.mkdtemp(dir=self.tmpdir)
        node = Node(self.binary, datadir, extra_args, command_prefix, home)
        self.nodes.append(node)
        return node

    def track(self, resource):
        """Has main() close `resource` (a socket, connection or listener) when
        the test ends, also when it fails; returns it."""
        self.closing.append(resource)
        return resource

    def run_test(self):
        raise NotImplementedError

    def skip_case(self, reason):
        """Notes a case of this test that cannot run here; the others go on,
        and a test that passes the rest still ends as skipped."""
        print(f"skipped: {reason}")
        self.skipped_cases.append(reason)

    def main(self):
        check(os.access(self.binary, os.X_OK), f"no tarnvaled at {self.binary}")

        def overall_timeout(signum, frame):
            raise TestFailure("test took too long")

        signal.signal(signal.SIGALRM, overall_timeout)
        signal.alarm(self.time_limit * time_scale)
        self.tmpdir = tempfile.mkdtemp(prefix="tarnvale_func_")
        # Under ThreadSanitizer every process of the test (nodes, tools, also
        # those killed) writes its reports to files of its own here, not to
        # the streams tests read; any report that counts (tsan_reports)
        # fails the test.
        reports = None
        if self.thread_sanitized:
            reports = tempfile.mkdtemp(prefix="tarnvale_tsan_")
            os.environ["TSAN_OPTIONS"] = tsan_reports.options_writing_to(reports)
        status = 1
        try:
            self.run_test()
            if self.skipped_cases:
                status = SKIPPED
                print(f"{type(self).__name__}: the rest passed, skipped: " +
                      "; ".join(self.skipped_cases))
            else:
                status = 0
                print(f"{type(self).__name__}: passed")
        except TestSkipped as skipped:
            status = SKIPPED
            print(f"{type(self).__name__}: skipped: {skipped}")
        except Exception:
            traceback.print_exc()
            print(f"{type(self).__name__}: FAILED", file=sys.stderr)
        finally:
            for resource in self.closing:
                resource.close()
            for node in self.nodes:
                node.kill()
            shutil.rmtree(self.tmpdir, ignore_errors=True)
            if reports is not None:
                failed = tsan_reports.judge(reports, type(self).__name__, killed_pids)
                shutil.rmtree(reports, ignore_errors=True)
                if failed:
                    status = 1
        sys.exit(status)
