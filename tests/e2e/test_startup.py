"""Start-up of the binary: its first lines, the liveness page, the 503 page
while the data files load, and the failures that end the server."""

import socket
import unittest

from harness import E2ETestCase, request_bytes

ALIVE = (b"HTTP/1.1 200 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
         b"Tarnwick is alive.")
LOADING = (b"HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
           b"Error: Tarnwick is still loading data files. Try again in a minute.")
MISSING_SCRIPTS = ["WARNING: Trying to start without required files in the \"scripts\" directory.",
                   "         Did you unzip the files correctly?"]


class StartupTest(E2ETestCase):
    def test_starts_and_answers_the_liveness_path_itself(self):
        tarnwick = self.tarnwick().start().wait_alive()
        self.assertEqual(tarnwick.wait_for_line("Starting..."), 0)
        self.assertEqual(tarnwick.get("/tarnwick-test").raw, ALIVE)
        self.assertEqual(tarnwick.get("/tarnwick-test?x=1", [("Cookie", "PHPSESSID=abc")]).raw, ALIVE)
        self.assertEqual(tarnwick.post("/tarnwick-test", "a=b").raw, ALIVE)
        self.assertEqual(self.fake.requests(lambda r: "tarnwick-test" in r.target), [])

    def test_warns_without_the_process_page_script_and_still_serves(self):
        tarnwick = self.tarnwick(scripts=False).start().wait_alive()
        tarnwick.wait_for_line("Data files updated.")
        self.assertEqual(tarnwick.lines()[:2], MISSING_SCRIPTS)
        self.assertNotIn("Starting...", tarnwick.lines())
        self.assertEqual(tarnwick.get("/tarnwick-test").raw, ALIVE)

    def test_answers_503_until_the_data_files_are_loaded(self):
        self.fake.data_gate.clear()
        tarnwick = self.tarnwick().start()
        self.fake.wait_for_requests(lambda r: r.path.endswith("/itemdescs.txt"))
        self.assertEqual(tarnwick.get("/tarnwick-test").raw, LOADING)
        self.assertEqual(tarnwick.get("/main.php", [("Cookie", "PHPSESSID=abc")]).raw, LOADING)
        self.assertEqual(tarnwick.post("/login.php", "loginname=Testchar&password=").raw, LOADING)
        self.assertEqual(self.fake.requests(lambda r: r.path.endswith(".php")), [])

        self.fake.data_gate.set()
        tarnwick.wait_alive()
        tarnwick.wait_for_line("Data files updated.")
        self.assertEqual(tarnwick.lines(), ["Starting...", "Downloading data files...", "Data files updated."])

    def test_the_503_page_is_sent_after_reading_the_request(self):
        self.fake.data_gate.clear()
        tarnwick = self.tarnwick().start()
        self.fake.wait_for_requests(lambda r: r.path.endswith("/itemdescs.txt"))
        # A request split over two writes is still read whole before the answer.
        with socket.create_connection(("127.0.0.1", tarnwick.port), timeout=10) as sock:
            raw = request_bytes("POST", "/main.php", [("Content-Type", "application/x-www-form-urlencoded")],
                                b"a=1&b=2")
            sock.sendall(raw[:20])
            sock.sendall(raw[20:])
            answer = b""
            while chunk := sock.recv(65536):
                answer += chunk
        self.assertEqual(answer, LOADING)

    def test_a_port_that_is_not_a_number_ends_the_server(self):
        tarnwick = self.tarnwick(environment={"TARNWICK_PORT": "abc"}).start()
        self.assertEqual(tarnwick.wait_exit(), 1)
        self.assertEqual(tarnwick.lines(), [
            "Starting...",
            'mainError: user error (read_e error: for type Maybe Integer: ("abc",Nothing))',
            "Done! (main finished)",
        ])
        self.assertEqual(self.fake.requests(), [])

    def test_a_port_in_use_ends_the_server(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen(1)
            tarnwick = self.tarnwick(port=taken.getsockname()[1]).start()
            self.assertEqual(tarnwick.wait_exit(), 1)
        self.assertEqual(tarnwick.lines(), [
            "Starting...",
            "mainError: bind: Address already in use",
            "Done! (main finished)",
        ])


if __name__ == "__main__":
    unittest.main()
