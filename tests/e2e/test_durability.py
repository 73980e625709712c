"""What the proxy was given is kept: at a stop by signal, while another program
holds a database locked, while a log is compressed; the listening address, the
exit status of a start that fails, and running out of file descriptors."""

import os
import random
import signal
import socket
import sqlite3
import time
import unittest
import urllib.parse
from contextlib import closing

from harness import E2ETestCase, request_bytes, wait_until
from test_pages import LoggedInTestCase

DONE = "Done! (main finished)"


def character_rows(proxy):
    path = proxy.data / "state" / "character-Testchar.state.sqlite3"
    with closing(sqlite3.connect(path)) as db:
        return db.execute("SELECT name, value FROM character ORDER BY name").fetchall()


class StopTest(LoggedInTestCase):
    def set_state(self, name, value):
        query = urllib.parse.urlencode({"pwd": self.fake.character["pwd"], "action": "set state",
                                        "stateset": "character", "name": name, "value": value})
        self.assertEqual(self.get("/custom-settings?" + query).status, 200)

    def accepts(self):
        try:
            socket.create_connection(("127.0.0.1", self.proxy.port), timeout=5).close()
            return True
        except (ConnectionRefusedError, ConnectionResetError):  # reset: it was closed while connecting
            return False

    def test_sigterm_right_after_pages_and_a_state_write_keeps_every_row_and_the_variable(self):
        for _ in range(15):
            self.assertEqual(self.get("/main.php").status, 200)
        self.set_state("favourite", "gin")
        self.proxy.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.proxy.wait_exit(), 0)
        self.assertEqual(self.proxy.lines()[-1], DONE)
        with closing(sqlite3.connect(self.log_database())) as db:
            urls = [url for (url,) in db.execute("SELECT requestedurl FROM pageloads ORDER BY idx")]
        self.assertEqual(urls.count("/main.php"), 15)
        self.assertEqual(character_rows(self.proxy), [("favourite", "gin")])
        self.assertEqual([p.name for p in self.log_database().parent.iterdir() if p.name.endswith("-journal")], [])

    def test_a_state_write_waits_for_another_programs_lock_and_a_second_signal_ends_at_once(self):
        self.set_state("first", "1")
        path = self.proxy.data / "state" / "character-Testchar.state.sqlite3"
        wait_until(lambda: path.exists(), "the state database")
        other = sqlite3.connect(path, isolation_level=None, timeout=10)
        self.addCleanup(other.close)
        other.execute("BEGIN EXCLUSIVE")
        # Longer than SQLite's own wait for the lock: the worker tries again.
        self.set_state("second", "2")
        waiting = "database locked by another program, its writes wait: character-Testchar.state.sqlite3"
        self.proxy.wait_for_line(waiting)
        time.sleep(1.5)
        other.execute("COMMIT")
        wait_until(lambda: ("second", "2") in character_rows(self.proxy), "the waiting write")
        self.assertEqual(self.proxy.lines().count(waiting), 1)

        other.execute("BEGIN EXCLUSIVE")
        self.set_state("third", "3")
        self.proxy.process.send_signal(signal.SIGTERM)
        # The first signal was taken once nothing is accepted any more; the drain then waits for the lock.
        wait_until(lambda: not self.accepts(), "the listening socket to close")
        self.proxy.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.proxy.wait_exit(), 128 + signal.SIGTERM)
        self.assertNotIn(DONE, self.proxy.lines())


class CompressionStopTest(E2ETestCase):
    def login(self, proxy):
        answer = proxy.post("/login.php", "loginname=Testchar&password=&secure=0")
        self.assertEqual(answer.status, 302)

    def test_a_stop_during_compression_leaves_the_log_whole_and_the_next_login_compresses_it(self):
        first = self.tarnwick().start().wait_alive()
        raw = first.data / "logs" / "raw"
        raw.mkdir(parents=True)
        log = raw / "Testchar-5.ascension-log.sqlite3"
        with closing(sqlite3.connect(log)) as db:
            db.execute("CREATE TABLE t(x TEXT)")
            noise = random.Random(5)
            # Bytes bzip2 cannot shrink, so that compressing takes a few throttled chunks.
            db.executemany("INSERT INTO t VALUES(?)",
                           [(bytes(noise.getrandbits(8) for _ in range(1000)).hex(),) for _ in range(100)])
            db.commit()
        original = log.read_bytes()
        self.login(first)
        first.wait_for_line("compressing " + str(log))
        first.process.send_signal(signal.SIGINT)
        self.assertEqual(first.wait_exit(), 0)
        self.assertEqual(log.read_bytes(), original)
        self.assertFalse((raw / (log.name + ".bz2")).exists())

        second = self.tarnwick(after=first).start().wait_alive()
        self.login(second)
        second.wait_for_line("compression ok, removing file " + str(log), timeout=30)
        wait_until(lambda: not log.exists(), "the compressed log to be removed")
        self.assertEqual(sorted(p.name for p in raw.iterdir()), [log.name + ".bz2"])


class LogLinkTest(LoggedInTestCase):
    def test_a_character_named_with_a_blank_opens_its_report_from_the_lists_link(self):
        self.get("/main.php")
        self.page_loads(1)
        raw = self.log_database().parent
        (raw / "Test Char-3.ascension-log.sqlite3").write_bytes(self.log_database().read_bytes())
        listing = self.get("/custom-logs").text
        link = '<a href="custom-logs?which=Test%20Char-3">3</a>'
        self.assertIn(link, listing)
        report = self.get("/custom-logs?which=Test%20Char-3")
        self.assertEqual(report.status, 200)
        self.assertIn("The Haunted Pantry", report.text)
        self.assertTrue((self.proxy.work / "parsed-log-Test Char-3.html").exists())


class ServerLifeTest(E2ETestCase):
    def test_only_the_loopback_address_is_listened_on(self):
        proxy = self.tarnwick().start().wait_alive()
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.2", proxy.port), timeout=5).close()
        self.assertEqual(proxy.get("/tarnwick-test").status, 200)

    def test_a_start_that_fails_exits_with_status_one(self):
        for port, failure in (("abc", 'mainError: user error (read_e error: for type Maybe Integer: ("abc",Nothing))'),
                              ("70000", "mainError: user error (The port 70000 is outside 0 to 65535)")):
            proxy = self.tarnwick(environment={"TARNWICK_PORT": port}).start()
            self.assertEqual(proxy.wait_exit(), 1, port)
            self.assertEqual(proxy.lines(), ["Starting...", failure, DONE])

    def test_running_out_of_file_descriptors_pauses_accepting_instead_of_ending_the_server(self):
        proxy = self.tarnwick(descriptor_limit=64).start().wait_alive()
        idle = []
        try:
            for _ in range(80):
                idle.append(socket.create_connection(("127.0.0.1", proxy.port), timeout=5))
            time.sleep(0.5)
            self.assertIsNone(proxy.process.poll())
        finally:
            for sock in idle:
                sock.close()
        wait_until(lambda: proxy.get("/tarnwick-test", timeout=5).status == 200, "an answer after the idle ones")
        self.assertIsNone(proxy.process.poll())
        self.assertFalse(any(line.startswith("mainError") for line in proxy.lines()))


if __name__ == "__main__":
    unittest.main()
