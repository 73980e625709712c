"""The fake game itself: the wire behaviour every other test relies on."""

import json
import socket
import subprocess
import sys
import unittest
from pathlib import Path

from fakegame import FakeGame

WAIT = 10.0


def read_answers(sock, count):
    """Up to `count` answers, each read by its Content-Length."""
    data = b""
    answers = []
    while len(answers) < count:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            head = data[:head_end].decode("latin-1")
            length = int(next(l.split(": ")[1] for l in head.split("\r\n") if l.startswith("Content-Length")))
            if len(data) >= head_end + 4 + length:
                answers.append((head, data[head_end + 4:head_end + 4 + length]))
                data = data[head_end + 4 + length:]
                continue
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return answers


class FakeGameTest(unittest.TestCase):
    def setUp(self):
        self.fake = FakeGame()
        self.fake.start()
        self.addCleanup(self.fake.stop)
        self.sid = self.fake.new_session()

    def test_answers_pipelined_requests_in_order_on_one_connection(self):
        cookie = "Cookie: PHPSESSID=%s\r\n" % self.sid
        raw = ("GET http://www.game.invalid/main.php HTTP/1.1\r\nHost: www.game.invalid\r\n" + cookie + "\r\n"
               "POST /actionbar.php HTTP/1.1\r\n" + cookie + "Content-Length: 22\r\n\r\naction=set&bar=%7B%7D1"
               "GET /actionbar.php?action=fetch HTTP/1.1\r\n" + cookie + "Connection: close\r\n\r\n")
        with socket.create_connection(("127.0.0.1", self.fake.port), timeout=WAIT) as sock:
            sock.sendall(raw.encode("latin-1"))
            answers = read_answers(sock, 3)
            self.assertEqual(sock.recv(1), b"")
        self.assertEqual([body for _, body in answers],
                         [b"<html><body>Main map</body></html>", b'{"stored":true}', b"{}1"])
        self.assertTrue(answers[2][0].endswith("\r\nConnection: close"))
        requests = self.fake.requests()
        self.assertEqual([(r.conn, r.method, r.path) for r in requests],
                         [(1, "GET", "/main.php"), (1, "POST", "/actionbar.php"), (1, "GET", "/actionbar.php")])
        self.assertEqual(requests[1].body, b"action=set&bar=%7B%7D1")

    def test_redirects_game_pages_without_a_session_to_the_login_page(self):
        raw = b"GET /main.php HTTP/1.1\r\nConnection: close\r\n\r\n"
        with socket.create_connection(("127.0.0.1", self.fake.port), timeout=WAIT) as sock:
            sock.sendall(raw)
            (head, body), = read_answers(sock, 1)
        self.assertEqual(head, "HTTP/1.1 302 Found\r\nLocation: login.php\r\nContent-Length: 0\r\nConnection: close")

    def test_runs_as_a_program_and_reports_its_records_as_json(self):
        program = subprocess.Popen([sys.executable, str(Path(__file__).with_name("fakegame.py"))],
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(program.wait, WAIT)
        self.addCleanup(program.stdout.close)
        self.addCleanup(program.kill)
        port = int(program.stdout.readline().split()[-1])
        raw = b"GET /favicon.ico HTTP/1.1\r\n\r\nGET /_fake/requests HTTP/1.1\r\nConnection: close\r\n\r\n"
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as sock:
            sock.sendall(raw)
            answers = read_answers(sock, 2)
        self.assertEqual(json.loads(answers[1][1]), [
            {"conn": 1, "method": "GET", "target": "/favicon.ico", "version": "HTTP/1.1", "headers": [], "body": ""}])


if __name__ == "__main__":
    unittest.main()
