"""Logging in through the proxy: the form post to the game, the cookie, the
state and stored settings read under it, and the redirect to the game."""

import hashlib
import json
import unittest

import fakegame
from harness import CLIENT_ID, STATUS_QUERY, E2ETestCase, database_rows, wait_for_rows

BROWSER = "E2E-Browser/1.0"
USER_AGENT = CLIENT_ID + " (linux) " + BROWSER
GAME = "http://www.game.invalid"
STORAGE_READ = "/actionbar.php?action=fetch&for=tarnwick+3.0-beta-6+by+Ostrel&format=json"
HTML_HEADERS = [("Content-Type", "text/html; charset=UTF-8"), ("Cache-Control", "no-cache")]


class LoginTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.proxy = self.tarnwick().start().wait_alive()
        self.started = self.proxy.wait_for_line("Data files updated.") + 1

    def login(self, form):
        return self.proxy.post("/login.php", form, [("User-Agent", BROWSER)])

    def test_a_login_with_an_empty_password_is_posted_through_the_proxy(self):
        answer = self.login("loginname=Testchar&password=&secure=0")
        sid = "fakesid0001"
        key = hashlib.md5(sid.encode()).hexdigest()
        self.assertEqual(answer.status_line, "HTTP/1.1 302 ")
        self.assertEqual(answer.headers, [("Set-Cookie", "PHPSESSID=%s; path=/; httponly" % sid),
                                          ("Location", "game.php")] + HTML_HEADERS)
        game_page = self.fake.pages["/game.php"]
        self.assertEqual(answer.text, game_page)

        self.proxy.wait_for_line("  pt: " + game_page)
        self.assertEqual(self.proxy.lines()[self.started:], [
            "loadstate exception: Not logged in",
            "Logging in...",
            "posting login!",
            'Login fetch "/login.php", gave "/game.php"',
            "loading state from DB...",
            "opening state db: character-Testchar.state.sqlite3",
            "DB:Retrieving session data...",
            "DB:retrieved name=Testchar",
            "login.php getting state",
            'New login: (Just "%s",%s/,"Testchar",13)' % (key, GAME),
            "Logging in as Testchar (ascension 13)",
            "loaded settings: nothing",
            "login.php redirect",
            "  pt: " + game_page,
        ])

        # The browser's own request finds nobody logged in; the login is posted and its
        # redirect followed directly, each on a connection of its own; the status and the
        # storage are then read on the session's connection under the new cookie: the
        # Set-Cookie value without its attributes.
        requests = self.fake.wait_for_requests(lambda r: r.path.endswith(".php"), 7)
        new_cookie = "PHPSESSID=%s" % sid
        self.assertEqual([(r.method, r.target, r.header("Cookie"), r.header("Connection")) for r in requests], [
            ("GET", GAME + STATUS_QUERY, None, None),
            ("GET", GAME + "/login.php", None, None),
            ("POST", GAME + "/login.php", None, "close"),
            ("GET", GAME + "/game.php", "PHPSESSID=" + sid, "close"),
            ("GET", GAME + STATUS_QUERY, new_cookie, None),
            ("GET", GAME + STORAGE_READ, new_cookie, None),
            ("GET", GAME + STATUS_QUERY, new_cookie, None),
        ])
        channel = {r.conn for i, r in enumerate(requests) if i not in (2, 3)}
        self.assertEqual(len(channel), 1)
        self.assertEqual(len(channel | {requests[2].conn, requests[3].conn}), 3)
        self.assertEqual(requests[2].body, b"loginname=Testchar&password=&secure=0")
        self.assertEqual(requests[2].headers, [("Host", "www.game.invalid"), ("User-Agent", USER_AGENT),
                                               ("Content-Type", "application/x-www-form-urlencoded"),
                                               ("Content-Length", "37"), ("Connection", "close")])

        self.assertEqual(self.proxy.wait_for_log("files-downloaded.txt", lambda l: True)[0],
                         '"proxy:/login.php"  Just [("loginname","Testchar"),("password",""),("secure","0")]')

    def test_a_login_with_a_password_goes_over_https_and_keeps_the_password_out_of_the_log(self):
        answer = self.login("loginname=Testchar&password=secret")
        self.assertEqual(answer.status, 500)
        self.assertEqual(answer.text, 'Error:\n\nuser error (tlsRequest: host lookup failure for "www.game.invalid")')
        self.proxy.wait_for_line("posting https login!")
        self.assertEqual(self.proxy.lines()[self.started:self.started + 3],
                         ["loadstate exception: Not logged in", "Logging in over https...", "posting https login!"])
        self.assertEqual(self.fake.requests(lambda r: r.method == "POST"), [])
        self.assertEqual(self.proxy.wait_for_log("files-downloaded.txt", lambda l: True),
                         ['"proxy:/login.php"  Just [("loginname","Testchar"),("password","")]'])

    def test_a_refused_login_renders_the_game_answer(self):
        answer = self.login("loginname=Someone&password=")
        self.assertEqual(answer.raw, b"HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\n"
                         b"Cache-Control: no-cache\r\n\r\n" + fakegame.BAD_LOGIN_PAGE.encode())
        self.proxy.wait_for_line("  url: " + GAME + "/login.php")
        self.assertEqual(self.proxy.lines()[self.started:], [
            "loadstate exception: Not logged in",
            "Logging in...",
            "posting login!",
            'Login fetch "/login.php", gave "/login.php"',
            "Error: No cookie from logging in!",
            "  headers: []",
            "  url: " + GAME + "/login.php",
        ])

    def test_the_cookie_of_a_login_serves_the_following_pages(self):
        answer = self.login("loginname=Testchar&password=")
        cookie = dict(answer.headers)["Set-Cookie"].split(";")[0]
        page = self.proxy.get("/main.php", [("Cookie", cookie), ("User-Agent", BROWSER)])
        self.assertEqual(page.text, self.fake.pages["/main.php"])
        main, = self.fake.wait_for_requests(lambda r: r.path == "/main.php")
        self.assertEqual(main.header("Cookie"), cookie)

    def test_settings_stored_on_the_game_server_are_taken_over_into_the_state_database(self):
        stored = {"character": {"name": "Testchar", "state": 'fromList [("favourite","gin"),("x","1")]'},
                  "ascension": {"ascension": "13", "state": 'fromList [("path","none")]'},
                  "day": {"ascension-day": "13-2", "state": 'fromList [("old","day")]'},
                  "timestamp": {"turnsplayed": "1234"}}
        self.fake.actionbar = json.dumps({"pages": [], "tarnwick state": stored})
        self.login("loginname=Testchar&password=")
        self.proxy.wait_for_line("login.php redirect")
        lines = self.proxy.lines()
        taken = lines.index("loading character state")
        self.assertEqual(lines[taken:taken + 5], [
            "loading character state",
            "loading ascension state",
            "loading day state",
            "storing loaded settings.",
            'loaded settings: ["account","skills","ascension flags"]',
        ])
        database = self.proxy.data / "state" / "character-Testchar.state.sqlite3"
        names = wait_for_rows(database, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                              lambda rows: True, "the state tables")
        tables = {name: database_rows(database, "SELECT name, value FROM %s ORDER BY name" % name)
                  for (name,) in names}
        key = hashlib.md5(b"fakesid0001").hexdigest()
        self.assertEqual(tables, {"character": [("favourite", "gin"), ("x", "1")],
                                  "ascension_13": [("path", "none")],
                                  "day_13_3": [],
                                  "session_13_3_" + key: []})


if __name__ == "__main__":
    unittest.main()
