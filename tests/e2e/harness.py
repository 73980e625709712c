"""Runs the real tarnwick binary for the end-to-end tests.

Each Tarnwick instance gets a temporary working directory (a copy of the
repository's scripts/ and an empty cache/data/), a temporary data directory,
a free local port and the fake game's address, and is killed when its test
ends. Every wait here is bounded.
"""

import os
import re
import resource
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest
from contextlib import closing
from pathlib import Path

from fakegame import FakeGame

REPOSITORY = Path(__file__).resolve().parents[2]
BINARY = os.environ.get("TARNWICK_E2E_BINARY", str(REPOSITORY / "build" / "tarnwick"))
MIRROR_URL = os.environ.get("TARNWICK_E2E_MIRROR_URL", "https://mirror.tarnwick.invalid")
DATA_SOURCE_URL = os.environ.get("TARNWICK_E2E_DATA_SOURCE_URL", "https://data.game.invalid")
USER_SCRIPT_SITE_URL = os.environ.get("TARNWICK_E2E_USER_SCRIPT_SITE_URL", "https://userscripts.game.invalid")
FAXBOT_SITE_URL = os.environ.get("TARNWICK_E2E_FAXBOT_SITE_URL", "https://faxbot.game.invalid")

# The base URL the proxy is given for the game when it reaches it through the
# fake's HTTP proxy: a name nothing resolves, so only the proxy can carry it.
PROXIED_GAME_URL = "http://www.game.invalid/"

WAIT = 10.0
LOCAL_ZONE = "JST-9"
VERSION = "3.0-beta-6"
CLIENT_ID = "tarnwick/" + VERSION
STATUS_QUERY = "/api.php?what=status,inventory&for=tarnwick+" + VERSION + "+by+Ostrel&format=json"

# Environment variables of the caller that reach the binary (sanitizer settings).
PASSED_ENVIRONMENT = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS")

# Reports on standard error that fail a test: the sanitizers', and the allocator's
# own (a setting it does not take, a failure it met).
REPORT_MARKERS = ("AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:", "<jemalloc>:")

PORT_TAKEN = "mainError: bind: Address already in use"

LOG_LINE = re.compile(r"^\[ *-?[0-9]+\.[0-9]ms\] (.*)$")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("0.0.0.0", 0))
        return probe.getsockname()[1]


def wait_until(condition, what, timeout=WAIT):
    """condition()'s first true value; fails after `timeout` seconds, saying
    what was awaited (`what` is a text, or a function giving it then)."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + (what() if callable(what) else what))
        time.sleep(0.02)


class HttpAnswer:
    """A response read from the proxy up to the end of the connection."""

    def __init__(self, raw):
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status_line = lines[0]
        self.status = int(lines[0].split(" ")[1]) if len(lines[0].split(" ")) > 1 else 0
        self.headers = [tuple(line.split(": ", 1)) for line in lines[1:] if line]

    @property
    def text(self):
        return self.body.decode("latin-1")


def exchange(port, raw_request, timeout=WAIT):
    """Sends the bytes to the proxy and reads everything up to the end of the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(raw_request)
        chunks = []
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def request_bytes(method, target, headers=(), body=b""):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1"]
    lines += ["%s: %s" % pair for pair in headers]
    if body or method == "POST":
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


class Tarnwick:
    """One run of the binary against a fake game."""

    def __init__(self, test, fake, proxied=True, port=None, scripts=True, script_texts=None, environment=None,
                 after=None, descriptor_limit=None):
        """A run in fresh directories, or in those of the earlier run `after`.
        `scripts` false leaves scripts/ empty; `script_texts` maps script file
        names to texts that replace the repository's; `descriptor_limit` is
        the process's limit of open file descriptors."""
        self.descriptor_limit = descriptor_limit
        self.test = test
        if after is None:
            directory = tempfile.TemporaryDirectory(prefix="tarnwick-e2e-")
            test.addCleanup(directory.cleanup)
            self.root = Path(directory.name)
        else:
            self.root = after.root
        self.work = self.root / "work"
        self.data = self.root / "data"
        if after is None:
            (self.work / "cache" / "data").mkdir(parents=True)
            self.data.mkdir()
            (self.root / "home").mkdir()
            if scripts:
                shutil.copytree(REPOSITORY / "scripts", self.work / "scripts")
            else:
                (self.work / "scripts").mkdir()
            for name, text in (script_texts or {}).items():
                (self.work / "scripts" / name).write_text(text)
        self._port_chosen = port is None
        self._relaunches = 0
        self.port = free_port() if port is None else port
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.root / "home"),
            "TARNWICK_DIRECTORY": str(self.data),
            "TARNWICK_LAUNCH_BROWSER": "0",
            "TARNWICK_PORT": str(self.port),
            # A zone of its own, nine hours east of UTC, so that local times are told from UTC ones.
            "TZ": LOCAL_ZONE,
        }
        if proxied:
            self.env["TARNWICK_SERVER"] = PROXIED_GAME_URL
            self.env["TARNWICK_USE_PROXY_SERVER"] = fake.proxy_address
        else:
            self.env["TARNWICK_SERVER"] = fake.base_url
        for name in PASSED_ENVIRONMENT:
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.env.update(environment or {})
        self.process = None
        self._lines = []
        self._stderr = []
        self._output = threading.Condition()

    # ---- process ----

    def start(self):
        self._launch()
        self.test.addCleanup(self.stop)
        return self

    def _launch(self):
        limit = self.descriptor_limit

        def limit_descriptors():
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        self.process = subprocess.Popen([BINARY], cwd=self.work, env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limit_descriptors)
        self._readers = [threading.Thread(target=self._collect, args=(self.process.stdout, self._lines), daemon=True),
                         threading.Thread(target=self._collect, args=(self.process.stderr, self._stderr), daemon=True)]
        for reader in self._readers:
            reader.start()

    def _relaunch_on_another_port(self):
        """After the free port chosen for this run was taken by someone else
        before the binary bound it: the same run again on a new one."""
        self.wait_exit()
        self.process.stdout.close()
        self.process.stderr.close()
        with self._output:
            self._lines.clear()
            self._stderr.clear()
        self.port = free_port()
        self.env["TARNWICK_PORT"] = str(self.port)
        self._relaunches += 1
        self._launch()

    def _collect(self, stream, into):
        for raw in stream:
            with self._output:
                into.append(raw.decode("latin-1").rstrip("\n"))
                self._output.notify_all()

    def stop(self):
        """Kills the process; fails when a sanitizer or the allocator reported anything on standard error."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(WAIT)
        for reader in self._readers:
            reader.join(WAIT)
        self.process.stdout.close()
        self.process.stderr.close()
        reports = [line for line in self.stderr() if any(marker in line for marker in REPORT_MARKERS)]
        if reports:
            raise AssertionError("sanitizer report: %r" % self.stderr())

    def wait_exit(self, timeout=WAIT):
        """The exit status, once the process has ended and all its output is read."""
        code = self.process.wait(timeout)
        for reader in self._readers:
            reader.join(timeout)
        return code

    def lines(self):
        with self._output:
            return list(self._lines)

    def stderr(self):
        with self._output:
            return list(self._stderr)

    def wait_for_line(self, line, timeout=WAIT):
        """The index of the first standard output line equal to `line`."""
        return self.wait_for_lines(lambda l: l == line, 1, timeout)[0]

    def wait_for_lines(self, predicate, count=1, timeout=WAIT):
        """Indices of the matching standard output lines once there are `count` of them."""
        deadline = time.monotonic() + timeout
        with self._output:
            while True:
                found = [i for i, l in enumerate(self._lines) if predicate(l)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out waiting for output; got %r, stderr %r"
                                         % (self._lines, self._stderr))
                self._output.wait(left)

    # ---- requests ----

    def send(self, raw_request, timeout=WAIT):
        return HttpAnswer(exchange(self.port, raw_request, timeout))

    def get(self, target, headers=(), timeout=WAIT):
        return self.send(request_bytes("GET", target, headers), timeout)

    def post(self, target, body, headers=(), timeout=WAIT):
        form = body.encode("latin-1") if isinstance(body, str) else body
        headers = [("Content-Type", "application/x-www-form-urlencoded")] + list(headers)
        return self.send(request_bytes("POST", target, headers, form), timeout)

    def wait_alive(self, timeout=WAIT):
        """Waits until "/tarnwick-test" answers 200 (the data files are loaded)."""

        def alive():
            try:
                return self.get("/tarnwick-test", timeout=2).status == 200
            except OSError:
                if self.process.poll() is None:
                    return False
                self.wait_exit()
                if self._port_chosen and self._relaunches < 3 and PORT_TAKEN in self.lines():
                    self._relaunch_on_another_port()
                    return False
                raise AssertionError("tarnwick ended: %r %r" % (self.lines(), self.stderr()))

        wait_until(alive, "tarnwick to serve", timeout)
        return self

    # ---- files ----

    def log_lines(self, name):
        path = self.work / name
        if not path.exists():
            return []
        return path.read_text(encoding="latin-1").split("\n")[:-1]

    def wait_for_log(self, name, predicate, count=1, timeout=WAIT):
        """The lines of the text log once `count` of them match."""
        def lines():
            found = self.log_lines(name)
            return found if sum(1 for line in found if predicate(line)) >= count else None

        return wait_until(lines, lambda: "%d matching line(s) in %s, got %r" % (count, name, self.log_lines(name)),
                          timeout)


def database_rows(path, query):
    """The rows of the query on a snapshot of the SQLite file, or None while
    there is no consistent one (the file missing, a write in progress, the
    query failing on a file not yet complete). The file itself is never opened
    with SQLite: a reader's lock would make the proxy's writes wait."""
    path = Path(path)
    journal = path.with_name(path.name + "-journal")

    def state():
        if journal.exists() or not path.exists():
            return None
        stat = path.stat()
        return stat.st_mtime_ns, stat.st_size

    before = state()
    if before is None:
        return None
    with tempfile.TemporaryDirectory(prefix="tarnwick-e2e-db-") as directory:
        copy = Path(directory) / path.name
        shutil.copyfile(path, copy)
        if state() != before:
            return None
        try:
            with closing(sqlite3.connect(copy)) as db:
                return db.execute(query).fetchall()
        except sqlite3.DatabaseError:
            return None


def wait_for_rows(path, query, done, what):
    """The rows of `database_rows` once `done(rows)` holds."""
    def rows():
        found = database_rows(path, query)
        return [found] if found is not None and done(found) else None

    return wait_until(rows, lambda: "%s, got %r" % (what, database_rows(path, query)))[0]


def log_texts(lines):
    """The texts of http-log or lua-log lines, each checked for its "[%8.1fms] " prefix."""
    texts = []
    for line in lines:
        match = LOG_LINE.match(line)
        if match is None:
            raise AssertionError("not an http-log line: %r" % line)
        texts.append(match.group(1))
    return texts


class E2ETestCase(unittest.TestCase):
    """Starts a fake game for every test; `tarnwick()` makes a run of the binary."""

    def setUp(self):
        if not Path(BINARY).exists():
            if "TARNWICK_E2E_BINARY" in os.environ:
                self.fail("no tarnwick binary at " + BINARY)
            self.skipTest("no tarnwick binary at " + BINARY)
        self.fake = FakeGame()
        self.fake.start()
        self.addCleanup(self.fake.stop)

    def tarnwick(self, **options):
        return Tarnwick(self, self.fake, **options)
