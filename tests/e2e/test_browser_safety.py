"""What a browser connection may send, and what the proxy keeps of it: the
bounds on a request (just under each is served, just over is closed without
an answer and reaches nothing), password values kept out of every file, and
the modes of the files and directories the proxy creates."""

import os
import socket
import stat
import subprocess
import unittest
from pathlib import Path

from harness import REPOSITORY, WAIT, E2ETestCase, request_bytes, wait_for_rows

ALIVE = (b"HTTP/1.1 200 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
         b"Tarnwick is alive.")
LINE_LIMIT = 64 * 1024
BODY_LIMIT = 16 * 1024 * 1024


def answer_or_reset(port, raw):
    """Everything the proxy sends back before closing; a reset (the proxy closed
    with bytes of ours unread) counts as closing without an answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as sock:
        try:
            sock.sendall(raw)
            chunks = []
            while chunk := sock.recv(65536):
                chunks.append(chunk)
            return b"".join(chunks)
        except (ConnectionResetError, BrokenPipeError):
            return b""


def headers_of(count):
    return "".join("X-H%d: v\r\n" % i for i in range(count)).encode()


class RequestBoundsTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.proxy = self.tarnwick().start().wait_alive()
        self.proxy.wait_for_line("Data files updated.")
        self.cookie = "Cookie: PHPSESSID=%s\r\n" % self.fake.new_session()

    def head(self, path, extra=b""):
        return ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s" % (path, self.cookie)).encode() + extra

    def cases(self, path):
        """(name, request just under or at its bound, the same just over it, the read error of the latter)."""
        target = path + "?q=" + "a" * (LINE_LIMIT - len("POST %s?q= HTTP/1.1" % path))
        request_line = ("POST %s HTTP/1.1\r\n" % target).encode()
        header = b"X-Big: " + b"v" * (LINE_LIMIT - len("X-Big: ")) + b"\r\n"
        body = b"b" * BODY_LIMIT
        chunked = b"Transfer-Encoding: chunked\r\n\r\n"
        return [
            ("request line", request_line + b"\r\n", request_line[:-2] + b"a\r\n\r\n",
             "receiveHTTP Head line longer than 65536 bytes"),
            ("header line", self.head(path, header + b"\r\n"), self.head(path, header[:-2] + b"v\r\n\r\n"),
             "receiveHTTP Head line longer than 65536 bytes"),
            # The Host and Cookie lines count too.
            ("header lines", self.head(path, headers_of(98) + b"\r\n"), self.head(path, headers_of(99) + b"\r\n"),
             "receiveHTTP More than 100 header lines"),
            ("Content-Length", self.head(path, b"Content-Length: %d\r\n\r\n" % BODY_LIMIT) + body,
             self.head(path, b"Content-Length: %d\r\n\r\n" % (BODY_LIMIT + 1)),
             "receiveHTTP Body longer than 16777216 bytes"),
            ("chunked", self.head(path, chunked) + b"1000000\r\n" + body + b"\r\n0\r\n\r\n",
             self.head(path, chunked) + b"1000001\r\n", "receiveHTTP Body longer than 16777216 bytes"),
        ]

    def test_just_under_each_bound_is_served_and_just_over_is_closed_unanswered(self):
        # Under the bound: the proxy reads the whole request and answers its liveness path.
        for name, under, _, _ in self.cases("/tarnwick-test"):
            with self.subTest(name):
                self.assertEqual(answer_or_reset(self.proxy.port, under), ALIVE)

        # Over it: a game page, which would be queued, fetched and logged if it were read.
        for name, _, over, error in self.cases("/main.php"):
            with self.subTest(name):
                self.assertEqual(answer_or_reset(self.proxy.port, over), b"")
                self.proxy.wait_for_line('recverror ErrorParse "%s"' % error)
        self.assertEqual(self.proxy.get("/tarnwick-test").raw, ALIVE)
        self.assertEqual(self.fake.requests(lambda r: r.path == "/main.php"), [])
        for name in ("files-downloaded.txt", "http-log.txt", "timing-log.txt"):
            self.assertEqual(self.proxy.log_lines(name), [], name)

    def test_content_length_is_digits_only(self):
        for value in ("0x10", "(3)", "0o7", "+3", "3.0", ""):
            with self.subTest(value):
                raw = self.head("/main.php", ("Content-Length: %s\r\n\r\nabcdefghijklmnopq" % value).encode())
                self.assertEqual(answer_or_reset(self.proxy.port, raw), b"")
                self.proxy.wait_for_line('recverror ErrorParse "unrecognized Content-Length value %s"' % value)
        self.assertEqual(self.fake.requests(lambda r: r.path == "/main.php"), [])


class SecretsAndModesTest(E2ETestCase):
    SECRETS = ("Qsecret1", "Osecret2", "Nsecret3", "Psecret4")

    def test_password_values_reach_the_game_and_no_file(self):
        proxy = self.tarnwick().start().wait_alive()
        cookie = ("Cookie", "PHPSESSID=" + self.fake.new_session())
        self.fake.pages["/account.php"] = "<html><body>Password changed.</body></html>"
        answer = proxy.post("/account.php?action=change&password=Qsecret1",
                            "oldpassword=Osecret2&newPassword=Nsecret3&password=Psecret4&keep=1", [cookie])
        self.assertEqual(answer.text, self.fake.pages["/account.php"])
        post, = self.fake.wait_for_requests(lambda r: r.method == "POST" and r.path == "/account.php")
        self.assertEqual(post.body, b"action=change&password=Qsecret1&oldpassword=Osecret2&newPassword=Nsecret3"
                                    b"&password=Psecret4&keep=1")

        rows = wait_for_rows(proxy.data / "logs" / "raw" / "Testchar-13.ascension-log.sqlite3",
                             "SELECT requestedurl, parameters FROM pageloads", lambda rows: len(rows) == 1,
                             "the page-load row")
        # The pass-through scripts post the query and form parameters together to the path.
        self.assertEqual(rows, [("/account.php", '[("action","change"),("password",""),("oldpassword",""),'
                                                 '("newPassword",""),("password",""),("keep","1")]')])
        self.assertEqual(proxy.wait_for_log("files-downloaded.txt", lambda l: True, 2), [
            '"proxy:/account.php?action=change&password="  '
            'Just [("oldpassword",""),("newPassword",""),("password",""),("keep","1")]',
            '/account.php  Just [("action","change"),("password",""),("oldpassword",""),("newPassword",""),'
            '("password",""),("keep","1")]',
        ])
        proxy.wait_for_log("http-log.txt", lambda l: "/account.php" in l)
        proxy.wait_for_log("timing-log.txt", lambda l: "creating response for" in l, 2)
        proxy.stop()

        written = [path for directory in (proxy.work, proxy.data) for path in files_under(directory)
                   if "scripts" not in path.relative_to(directory).parts]
        self.assertTrue(any(path.name == "http-log.txt" for path in written), written)
        for path in written:
            content = path.read_bytes()
            for secret in self.SECRETS:
                self.assertNotIn(secret.encode(), content, "%s in %s" % (secret, path))
        for line in proxy.lines():
            for secret in self.SECRETS:
                self.assertNotIn(secret, line)

    def test_what_the_proxy_creates_is_readable_by_its_owner_only(self):
        proxy = self.tarnwick()
        proxy.data = proxy.root / "new" / "data"
        proxy.env["TARNWICK_DIRECTORY"] = str(proxy.data)
        proxy.start().wait_alive()
        cookie = ("Cookie", "PHPSESSID=" + self.fake.new_session())
        proxy.get("/main.php", [cookie])
        wait_for_rows(proxy.data / "logs" / "raw" / "Testchar-13.ascension-log.sqlite3",
                      "SELECT idx FROM pageloads", lambda rows: len(rows) == 1, "the page-load row")
        proxy.wait_for_log("http-log.txt", lambda l: "/main.php" in l)
        self.assertEqual(proxy.get("/custom-logs?which=Testchar-13", [cookie]).status, 200)
        proxy.wait_for_line("log parsing done!")
        proxy.stop()

        in_work = [path for path in proxy.work.rglob("*")
                   if "scripts" not in path.relative_to(proxy.work).parts and path.name not in ("cache", "data")]
        created = [proxy.root / "new", proxy.data] + list(proxy.data.rglob("*")) + in_work
        for expected in (proxy.work / "http-log.txt", proxy.work / "temp-logparse-file.sqlite3",
                         proxy.work / "parsed-log-Testchar-13.html", proxy.work / "cache" / "data" / "last_update",
                         proxy.data / "state" / "character-Testchar.state.sqlite3"):
            self.assertIn(expected, created)
        for path in created:
            mode = stat.S_IMODE(path.stat().st_mode)
            with self.subTest(str(path)):
                self.assertEqual(mode, 0o700 if path.is_dir() else 0o600)

        # Run from the repository root, none of it would show in git status.
        for path in in_work:
            relative = str(path.relative_to(proxy.work))
            with self.subTest(relative):
                ignored = subprocess.run(["git", "-C", str(REPOSITORY), "check-ignore", "-q", "--no-index", relative])
                self.assertEqual(ignored.returncode, 0, relative + " is not in .gitignore")


def files_under(directory):
    for root, _, names in os.walk(directory):
        for name in names:
            yield Path(root) / name


if __name__ == "__main__":
    unittest.main()
