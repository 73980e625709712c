"""Game pages through the proxy: the pass-through scripts, the upstream
connection, the text logs and the page-load rows."""

import hashlib
import json
import re
import sqlite3
import unittest

import fakegame
from harness import STATUS_QUERY, E2ETestCase, http_log_texts, wait_until

HTML_HEAD = b"HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
BROWSER = "E2E-Browser/1.0"
EMPTY_STATE = '[("character",fromList []),("ascension",fromList []),("day",fromList [])]'
TIMING_START = re.compile(r"^  \[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d+)? UTC) +(:*)>\] (.*)$")
TIMING_END = re.compile(r"^  \[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d+)? UTC) +(:*)<\] (.*) \( *-?\d+\.\dms\)$")
ZONED_TIME = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? \S+$")


def session_key(sid):
    return hashlib.md5(sid.encode()).hexdigest()


def game_requests(fake):
    """The requests the fake got for the game (not the data downloads)."""
    return fake.requests(lambda r: r.path.endswith(".php") or r.path == "/favicon.ico")


def timing_sections(lines):
    """(depth, label) of every start line, each checked against a matching end line."""
    sections = []
    open_sections = []
    for line in lines:
        start = TIMING_START.match(line)
        end = TIMING_END.match(line)
        if start:
            sections.append((len(start.group(2)), start.group(3)))
            open_sections.append((start.group(2), start.group(3)))
        elif end:
            if not open_sections or open_sections[-1] != (end.group(2), end.group(3)):
                raise AssertionError("unmatched end line %r in %r" % (line, lines))
            open_sections.pop()
    if open_sections:
        raise AssertionError("sections left open: %r" % open_sections)
    return sections


class LoggedInTestCase(E2ETestCase):
    """A running proxy (with the scripts of `script_texts` in place of the
    repository's) and a character logged in at the fake game."""

    script_texts = None

    def setUp(self):
        super().setUp()
        self.proxy = self.tarnwick(script_texts=self.script_texts).start().wait_alive()
        self.sid = self.fake.new_session()
        self.cookie = ("Cookie", "PHPSESSID=" + self.sid)
        self.status_text = json.dumps({"status": self.fake.character, "inventory": self.fake.inventory})

    def get(self, target, headers=()):
        return self.proxy.get(target, [self.cookie, ("User-Agent", BROWSER)] + list(headers))

    def post(self, target, body):
        return self.proxy.post(target, body, [self.cookie, ("User-Agent", BROWSER)])

    def log_database(self):
        return self.proxy.data / "logs" / "raw" / "Testchar-13.ascension-log.sqlite3"

    def page_loads(self, count):
        """The pageloads rows once there are `count` of them."""

        def rows():
            if not self.log_database().exists():
                return None
            with sqlite3.connect(self.log_database()) as db:
                found = db.execute("SELECT * FROM pageloads ORDER BY idx").fetchall()
            return found if len(found) >= count else None

        return wait_until(rows, "%d pageloads row(s)" % count)


class PagePathTest(LoggedInTestCase):
    def test_a_game_page_passes_through_the_scripts_unchanged(self):
        answer = self.get("/main.php")
        self.assertEqual(answer.raw, HTML_HEAD + self.fake.pages["/main.php"].encode())

        # The status, the page, then the status after it, pipelined on one connection.
        requests = self.fake.wait_for_requests(lambda r: r.path.endswith(".php"), 3)
        game = "http://www.game.invalid"
        self.assertEqual([r.target for r in requests], [game + STATUS_QUERY, game + "/main.php", game + STATUS_QUERY])
        self.assertEqual(len({r.conn for r in requests}), 1)
        for request in requests:
            self.assertEqual(request.method, "GET")
            self.assertEqual(request.headers, [("Host", "www.game.invalid"),
                                               ("User-Agent", "tarnwick/3.0-beta-6 (linux) " + BROWSER),
                                               self.cookie])

    def test_pages_of_one_session_share_one_upstream_connection(self):
        for path in ("/main.php", "/fight.php", "/charpane.php", "/main.php"):
            self.assertEqual(self.get(path).body, self.fake.pages[path].encode())
        requests = self.fake.wait_for_requests(lambda r: r.path.endswith(".php"), 4 * 3)
        self.assertEqual(len({r.conn for r in requests}), 1)

    def test_a_form_post_is_passed_on_with_its_parameters(self):
        self.fake.pages["/inv_use.php"] = "<html>Used it.</html>"
        answer = self.post("/inv_use.php?which=3", "whichitem=25&ajax=1")
        self.assertEqual(answer.body, b"<html>Used it.</html>")
        post, = self.fake.wait_for_requests(lambda r: r.method == "POST")
        self.assertEqual(post.target, "http://www.game.invalid/inv_use.php?which=3")
        self.assertEqual(post.body, b"whichitem=25&ajax=1")
        self.assertIn(("Content-Type", "application/x-www-form-urlencoded"), post.headers)
        self.assertIn(("Content-Length", "19"), post.headers)

        row, = self.page_loads(1)
        self.assertEqual(row[7:10], ("/inv_use.php?which=3", '[("whichitem","25"),("ajax","1")]',
                                     "http://www.game.invalid/inv_use.php?which=3"))

    def test_text_logs_of_a_page_request(self):
        self.get("/main.php")
        self.assertEqual(self.proxy.wait_for_log("files-downloaded.txt", lambda l: True, 2),
                         ['"proxy:/main.php"  Nothing', "/main.php  Nothing"])
        texts = http_log_texts(self.proxy.wait_for_log("http-log.txt", lambda l: True, 3))
        self.assertEqual(texts, [STATUS_QUERY, "/main.php", STATUS_QUERY])

        timing = self.proxy.wait_for_log("timing-log.txt", lambda l: "creating response for" in l, 2)
        self.assertEqual(timing[0], "request: /main.php")
        sections = timing_sections(timing[1:])
        self.assertEqual(sections[0], (0, "creating response for: /main.php"))
        self.assertIn((1, "make ref for: /main.php"), sections)
        self.assertIn((1, "run handler for: /main.php"), sections)

    def test_a_page_load_row_for_each_processed_page(self):
        self.get("/main.php")
        row, = self.page_loads(1)
        self.assertEqual(row[0], 1)
        self.assertRegex(row[1], ZONED_TIME)
        self.assertEqual(row[2:], (self.status_text, self.status_text, EMPTY_STATE, EMPTY_STATE,
                                   session_key(self.sid), "/main.php", None, "http://www.game.invalid/main.php",
                                   self.fake.pages["/main.php"]))

    def test_a_redirect_is_followed_on_the_session_connection(self):
        self.fake.overrides["/inv_use.php"] = lambda request: fakegame.redirect("main.php")
        answer = self.get("/inv_use.php?whichitem=25")
        self.assertEqual(answer.raw, HTML_HEAD + self.fake.pages["/main.php"].encode())
        requests = self.fake.wait_for_requests(lambda r: r.path.endswith(".php"), 4)
        self.assertEqual([r.path for r in requests], ["/api.php", "/inv_use.php", "/main.php", "/api.php"])
        self.assertEqual(len({r.conn for r in requests}), 1)
        row, = self.page_loads(1)
        self.assertEqual(row[7:10], ("/inv_use.php?whichitem=25", None, "http://www.game.invalid/main.php"))

    def test_an_answer_that_closes_the_connection_moves_the_session_to_a_new_one(self):
        def closing(request):
            response = fakegame.Response(200, "<html>Closing.</html>")
            response.closes = True
            return response

        self.fake.overrides["/closing.php"] = closing
        self.assertEqual(self.get("/closing.php").body, b"<html>Closing.</html>")
        self.assertEqual(self.get("/main.php").body, self.fake.pages["/main.php"].encode())
        requests = self.fake.wait_for_requests(lambda r: r.path.endswith(".php"), 6)
        closed = next(i for i, r in enumerate(requests) if r.path == "/closing.php")
        self.assertEqual({r.conn for r in requests[:closed + 1]}, {requests[0].conn})
        self.assertNotIn(requests[0].conn, {r.conn for r in requests[closed + 1:]})


class LoggedOutTest(E2ETestCase):
    def test_a_page_while_logged_out_is_the_game_login_page_without_a_row(self):
        proxy = self.tarnwick().start().wait_alive()
        answer = proxy.get("/main.php")
        self.assertEqual(answer.raw, HTML_HEAD + fakegame.LOGIN_PAGE.encode())
        proxy.wait_for_line("loadstate exception: Not logged in")
        self.assertEqual(proxy.lines().count("loadstate exception: Not logged in"), 2)
        self.assertFalse((proxy.data / "logs").exists() and any((proxy.data / "logs").rglob("*.sqlite3")))


class ChatPathTest(LoggedInTestCase):
    def test_new_chat_messages_pass_through_without_headers(self):
        answer = self.get("/newchatmessages.php?lasttime=0")
        self.assertEqual(answer.raw, b"HTTP/1.1 200 \r\n\r\n" + self.fake.chat_messages.encode())
        request, = self.fake.wait_for_requests(lambda r: r.path == "/newchatmessages.php")
        self.assertEqual(request.target, "http://www.game.invalid/newchatmessages.php?lasttime=0")

    def test_a_posted_chat_line_gets_its_font_tags_repaired(self):
        answer = self.post("/submitnewchat.php", "graf=hello&pwd=" + self.fake.character["pwd"])
        self.assertEqual(answer.raw, b"HTTP/1.1 200 \r\n\r\n"
                         b"<font color=blue>[general] <b>Testchar</b>: hello</font><br><i>sent</font>")

    def test_the_favicon_passes_through_byte_for_byte(self):
        answer = self.get("/favicon.ico")
        self.assertEqual(answer.raw, b"HTTP/1.1 200 \r\n\r\n" + self.fake.favicon)

    def test_chat_requests_write_only_http_log_lines_and_no_rows(self):
        self.get("/newchatmessages.php?lasttime=7")
        texts = http_log_texts(self.proxy.wait_for_log("http-log.txt", lambda l: True))
        self.assertEqual(texts, ["/newchatmessages.php?lasttime=7"])
        # A page request afterwards: its lines are the first of the other logs.
        self.get("/main.php")
        self.assertEqual(self.proxy.wait_for_log("files-downloaded.txt", lambda l: True, 2),
                         ['"proxy:/main.php"  Nothing', "/main.php  Nothing"])
        self.assertEqual(self.proxy.log_lines("timing-log.txt")[0], "request: /main.php")
        self.assertEqual(len(self.page_loads(1)), 1)


if __name__ == "__main__":
    unittest.main()
