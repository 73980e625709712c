"""Game pages through the proxy: the pass-through scripts, the upstream
connection, the text logs and the page-load rows."""

import datetime
import hashlib
import json
import re
import threading
import unittest

import fakegame
from harness import STATUS_QUERY, E2ETestCase, log_texts, wait_for_rows

HTML_HEAD = b"HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
BROWSER = "E2E-Browser/1.0"
EMPTY_STATE = '[("character",fromList []),("ascension",fromList []),("day",fromList [])]'
TIMING_START = re.compile(r"^  \[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d+)? UTC) +(:*)>\] (.*)$")
TIMING_END = re.compile(r"^  \[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d+)? UTC) +(:*)<\] (.*) \( *-?\d+\.\dms\)$")
ZONED_TIME = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)(\.\d+)? JST$")


def session_key(sid):
    return hashlib.md5(sid.encode()).hexdigest()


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
        return wait_for_rows(self.log_database(), "SELECT * FROM pageloads ORDER BY idx",
                             lambda rows: len(rows) >= count, "%d pageloads row(s)" % count)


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
        # A page's status-after query serves the next request's status: one query per page.
        requests = self.fake.wait_for_requests(lambda r: r.path.endswith(".php"), 1 + 4 * 2)
        self.assertEqual([r.path for r in requests],
                         ["/api.php", "/main.php", "/api.php", "/fight.php", "/api.php", "/charpane.php", "/api.php",
                          "/main.php", "/api.php"])
        self.assertEqual(len({r.conn for r in requests}), 1)

    def test_a_form_post_is_passed_on_with_its_parameters(self):
        # The pass-through intercept script posts the query and form parameters as the form.
        self.fake.pages["/inv_use.php"] = "<html>Used it.</html>"
        answer = self.post("/inv_use.php?which=3", "whichitem=25&ajax=1")
        self.assertEqual(answer.body, b"<html>Used it.</html>")
        post, = self.fake.wait_for_requests(lambda r: r.method == "POST")
        self.assertEqual(post.target, "http://www.game.invalid/inv_use.php")
        self.assertEqual(post.body, b"which=3&whichitem=25&ajax=1")
        self.assertEqual(post.headers, [("Host", "www.game.invalid"),
                                        ("User-Agent", "tarnwick/3.0-beta-6 (linux) " + BROWSER), self.cookie,
                                        ("Content-Type", "application/x-www-form-urlencoded"),
                                        ("Content-Length", "27")])

        row, = self.page_loads(1)
        self.assertEqual(row[7:10], ("/inv_use.php", '[("which","3"),("whichitem","25"),("ajax","1")]',
                                     "http://www.game.invalid/inv_use.php"))

    def test_text_logs_of_a_page_request(self):
        self.get("/main.php")
        self.assertEqual(self.proxy.wait_for_log("files-downloaded.txt", lambda l: True, 2),
                         ['"proxy:/main.php"  Nothing', "/main.php  Nothing"])
        texts = log_texts(self.proxy.wait_for_log("http-log.txt", lambda l: True, 3))
        # The page and the status after it are answered together; their waiters log in either order.
        self.assertEqual(texts[0], STATUS_QUERY)
        self.assertEqual(sorted(texts[1:]), sorted(["/main.php", STATUS_QUERY]))

        timing = self.proxy.wait_for_log("timing-log.txt", lambda l: "creating response for" in l, 2)
        self.assertEqual(timing[0], "request: /main.php")
        # The pipeline's own sections (the script host's are left out), with their depths.
        sections = [s for s in timing_sections(timing[1:])
                    if s[1].endswith(": /main.php") or s[1] in ("read state from db", "making response")]
        self.assertEqual(sections, [
            (0, "creating response for: /main.php"),
            (1, "make ref for: /main.php"),
            (2, "read state from db"),
            (1, "run handler for: /main.php"),
            (2, "intercepting: /main.php"),
            (4, "fetchpage: /main.php"),
            (4, "processing: /main.php"),
            (2, "automating: /main.php"),
            (2, "run handle request for: /main.php"),
            (3, "printing: /main.php"),
            (3, "making response"),
        ])

        self.assertEqual(log_texts(self.proxy.wait_for_log("lua-log.txt", lambda l: True, 9)), [
            'run_lua_code:scripts/intercept.lua [Nothing, param length 2, no text]',
            '> submit_page_func',
            'run_lua_code:scripts/process-page.lua [Just "/main.php", param length 2, no text]',
            'submit_page GET',
            'submit_page results',
            'submit_page',
            '< submit_page_func http://www.game.invalid/main.php',
            'run_lua_code:scripts/automate.lua [Just "/main.php", param length 2, no text]',
            'run_lua_code:scripts/printer.lua [Just "/main.php", param length 2, no text]',
        ])

    def test_a_page_at_the_afterlife_makes_the_context_again(self):
        self.assertEqual(self.get("/afterlife.php").text, self.fake.pages["/afterlife.php"])
        timing = self.proxy.wait_for_log("timing-log.txt", lambda l: "creating response for" in l, 2)
        self.assertIn((2, "make ref-2 for: /afterlife.php"), timing_sections(timing[1:]))

    def test_a_page_load_row_for_each_processed_page(self):
        self.get("/main.php")
        row, = self.page_loads(1)
        self.assertEqual(row[0], 1)
        # The local time of the page load, in the zone of the process (nine hours east of UTC).
        local = datetime.datetime.strptime(ZONED_TIME.match(row[1]).group(1), "%Y-%m-%d %H:%M:%S")
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None) + datetime.timedelta(hours=9)
        self.assertLess(abs(now - local), datetime.timedelta(minutes=1))
        self.assertEqual(row[2:], (self.status_text, self.status_text, EMPTY_STATE, EMPTY_STATE,
                                   session_key(self.sid), "/main.php", None, "http://www.game.invalid/main.php",
                                   self.fake.pages["/main.php"]))

    def test_a_redirect_is_followed_on_the_session_connection(self):
        self.fake.overrides["/inv_use.php"] = lambda request: fakegame.redirect("main.php")
        answer = self.get("/inv_use.php?whichitem=25")
        self.assertEqual(answer.raw, HTML_HEAD + self.fake.pages["/main.php"].encode())
        row, = self.page_loads(1)
        self.assertEqual(row[7:10], ("/inv_use.php?whichitem=25", None, "http://www.game.invalid/main.php"))
        # The redirect begins a status epoch of its own, like the page before it. The
        # page's status prefetch runs beside the redirect and may fall into either epoch,
        # so one or two status queries follow, in any order with the redirect, the last
        # after it.
        requests = self.fake.requests(lambda r: r.path.endswith(".php"))
        paths = [r.path for r in requests]
        self.assertEqual(paths[:2], ["/api.php", "/inv_use.php"])
        self.assertEqual(requests[1].target, "http://www.game.invalid/inv_use.php?whichitem=25")
        self.assertIn(sorted(paths[2:]), (["/api.php", "/api.php", "/main.php"], ["/api.php", "/main.php"]))
        self.assertEqual(paths[-1], "/api.php")
        self.assertEqual(len({r.conn for r in requests}), 1)

    def test_an_answer_that_closes_the_connection_moves_the_session_to_a_new_one(self):
        def closing_answer(request):
            response = fakegame.Response(200, "<html>Closing.</html>")
            response.closes = True
            return response

        self.fake.overrides["/closing.php"] = closing_answer
        self.assertEqual(self.get("/closing.php").body, b"<html>Closing.</html>")
        self.assertEqual(self.get("/main.php").body, self.fake.pages["/main.php"].encode())
        self.page_loads(2)
        requests = self.fake.requests(lambda r: r.path.endswith(".php"))
        closed = next(i for i, r in enumerate(requests) if r.path == "/closing.php")
        main = next(r for r in requests if r.path == "/main.php")
        self.assertEqual({r.conn for r in requests[:closed + 1]}, {requests[0].conn})
        # Whatever was pipelined behind the closing answer is sent again on the new connection.
        self.assertNotEqual(main.conn, requests[closed].conn)
        self.assertEqual([r.path for r in requests if r.conn == main.conn][-2:], ["/main.php", "/api.php"])


class LoggedOutTest(E2ETestCase):
    def test_a_page_while_logged_out_is_the_game_login_page_without_a_row(self):
        proxy = self.tarnwick().start().wait_alive()
        answer = proxy.get("/main.php")
        self.assertEqual(answer.raw, HTML_HEAD + fakegame.LOGIN_PAGE.encode())
        # The context is made again after the page, and the state is still unavailable;
        # the page's log thread cannot read the status and writes no row.
        proxy.wait_for_line("processpage logging error: Not logged in")
        proxy.wait_for_lines(lambda line: line == "loadstate exception: Not logged in", 2)
        self.assertFalse((proxy.data / "logs").exists())

    def test_during_maintenance_every_page_is_the_maintenance_page(self):
        proxy = self.tarnwick().start().wait_alive()
        sid = self.fake.new_session()
        self.fake.maintenance = True
        answer = proxy.get("/main.php", [("Cookie", "PHPSESSID=" + sid)])
        self.assertEqual(answer.raw, HTML_HEAD + fakegame.MAINTENANCE_PAGE.encode())
        proxy.wait_for_line("loadstate exception: Not logged in")


class SessionsTest(E2ETestCase):
    def test_two_game_sessions_have_their_own_upstream_connections(self):
        proxy = self.tarnwick().start().wait_alive()
        first, second = self.fake.new_session(), self.fake.new_session()
        for sid in (first, second, first, second):
            proxy.get("/main.php", [("Cookie", "PHPSESSID=" + sid)])
        requests = self.fake.requests(lambda r: r.path == "/main.php")
        connections = {sid: {r.conn for r in requests if r.session_id() == sid} for sid in (first, second)}
        self.assertEqual([len(c) for c in connections.values()], [1, 1])
        self.assertNotEqual(connections[first], connections[second])

    def test_a_chat_request_is_served_while_a_page_request_waits_for_the_game(self):
        proxy = self.tarnwick().start().wait_alive()
        waiting, chatting = self.fake.new_session(), self.fake.new_session()
        release = threading.Event()
        self.addCleanup(release.set)

        def held(request):
            release.wait(10)
            return fakegame.Response(200, "<html>Held.</html>")

        self.fake.overrides["/held.php"] = held
        page = {}
        fetcher = threading.Thread(target=lambda: page.update(
            answer=proxy.get("/held.php", [("Cookie", "PHPSESSID=" + waiting)])))
        fetcher.start()
        self.fake.wait_for_requests(lambda r: r.path == "/held.php")
        chat = proxy.get("/newchatmessages.php", [("Cookie", "PHPSESSID=" + chatting)])
        self.assertEqual(chat.body, self.fake.chat_messages.encode())
        self.assertNotIn("answer", page)
        release.set()
        fetcher.join(10)
        self.assertEqual(page["answer"].text, "<html>Held.</html>")


class DirectTest(E2ETestCase):
    def test_without_an_http_proxy_pages_go_straight_to_the_game_server(self):
        proxy = self.tarnwick(proxied=False).start().wait_alive()
        sid = self.fake.new_session()
        answer = proxy.get("/main.php", [("Cookie", "PHPSESSID=" + sid)])
        self.assertEqual(answer.raw, HTML_HEAD + self.fake.pages["/main.php"].encode())
        main, = self.fake.wait_for_requests(lambda r: r.path == "/main.php")
        self.assertEqual(main.target, self.fake.base_url + "main.php")
        self.assertEqual(main.header("Host"), self.fake.proxy_address)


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
        texts = log_texts(self.proxy.wait_for_log("http-log.txt", lambda l: True))
        self.assertEqual(texts, ["/newchatmessages.php?lasttime=7"])
        # A page request afterwards: its lines are the first of the other logs.
        self.get("/main.php")
        self.assertEqual(self.proxy.wait_for_log("files-downloaded.txt", lambda l: True, 2),
                         ['"proxy:/main.php"  Nothing', "/main.php  Nothing"])
        self.assertEqual(self.proxy.log_lines("timing-log.txt")[0], "request: /main.php")
        lua = log_texts(self.proxy.wait_for_log("lua-log.txt", lambda l: True))
        self.assertEqual(lua[0], "run_lua_code:scripts/intercept.lua [Nothing, param length 2, no text]")
        self.assertEqual(len(self.page_loads(1)), 1)


if __name__ == "__main__":
    unittest.main()
