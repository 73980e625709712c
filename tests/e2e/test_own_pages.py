"""The program's own pages under the local address, and the settings kept in
the game server's storage."""

import json
import unittest
import urllib.parse

import fakegame
from harness import E2ETestCase, wait_for_rows
from test_pages import HTML_HEAD, LoggedInTestCase

LOG_LIST = (b"<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and features "
            b"are still being developed.<table>\n%s</table></body></html>")
CANT_READ_STATE = ("Error: Can't read state! Don't log in for the first time in a day while in a fight or choice "
                   "noncombat, and don't log in while in valhalla!")


class OwnPagesTest(LoggedInTestCase):
    def own(self, path, **params):
        query = urllib.parse.urlencode(params)
        return self.get(path + ("?" + query if query else ""))

    def pwd(self):
        return self.fake.character["pwd"]

    def state_rows(self, table, count):
        return wait_for_rows(self.proxy.data / "state" / "character-Testchar.state.sqlite3",
                             "SELECT name, value FROM %s ORDER BY name" % table, lambda rows: len(rows) == count,
                             "%d row(s) in %s" % (count, table))

    def test_a_missing_or_wrong_pwd_is_refused(self):
        for params in ({}, {"pwd": "wrong"}):
            answer = self.own("/custom-clear-lua-script-cache", **params)
            self.assertEqual(answer.raw, HTML_HEAD + b"Invalid pwd field")
        self.assertEqual(self.own("/custom-clear-lua-script-cache", pwd=self.pwd()).raw,
                         HTML_HEAD + b"Cleared Lua script cache.")
        self.assertEqual(self.fake.requests(lambda r: r.path.startswith("/custom")), [])

    def test_the_query_pwd_decides_over_the_form_pwd(self):
        answer = self.post("/custom-clear-lua-script-cache?pwd=wrong", "pwd=" + self.pwd())
        self.assertEqual(answer.text, "Invalid pwd field")
        answer = self.post("/custom-clear-lua-script-cache?pwd=" + self.pwd(), "pwd=wrong")
        self.assertEqual(answer.text, "Cleared Lua script cache.")

    def test_settings_set_and_remove_character_state_rows(self):
        answer = self.own("/custom-settings", pwd=self.pwd(), action="set state", stateset="character",
                          name="favourite", value="gin")
        self.assertEqual(answer.raw, HTML_HEAD + b"Empty page.")
        self.assertEqual(self.state_rows("character", 1), [("favourite", "gin")])
        self.own("/custom-settings", pwd=self.pwd(), action="set state", stateset="character", name="favourite",
                 value="")
        self.assertEqual(self.state_rows("character", 0), [])

    def test_an_unknown_settings_action_is_the_500_page(self):
        answer = self.own("/custom-settings", pwd=self.pwd(), action="reset")
        self.assertEqual(answer.raw, b"HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\n"
                         b"Cache-Control: no-cache\r\n\r\n"
                         b'Error:\n\nInternalError "Custom settings action not recognized: reset"')

    def test_stored_settings_keep_the_other_storage_members(self):
        self.own("/custom-settings", pwd=self.pwd(), action="set state", stateset="character", name="favourite",
                 value="gin")
        answer = self.own("/custom-store-settings", pwd=self.pwd())
        post, = self.fake.wait_for_requests(lambda r: r.path == "/actionbar.php" and r.method == "POST")
        form = urllib.parse.parse_qsl(post.body.decode("latin-1"), keep_blank_values=True)
        self.assertEqual([name for name, _ in form], ["action", "for", "format", "bar"])
        self.assertEqual(form[:3], [("action", "set"), ("for", "tarnwick 3.0-beta-6 by Ostrel"), ("format", "json")])
        bar = form[3][1]
        self.assertEqual(answer.raw, HTML_HEAD + ("Stored %d bytes." % len(bar)).encode())
        self.assertEqual(json.loads(bar), {
            "pages": [["x"]], "zoom": 1,
            "tarnwick state": {
                "character": {"name": "Testchar", "state": 'fromList [("favourite","gin")]'},
                "ascension": {"ascension": "13", "state": "fromList []"},
                "day": {"ascension-day": "13-3", "state": "fromList []"},
                "timestamp": {"turnsplayed": "1234"},
            }})
        self.assertEqual(list(json.loads(bar)), ["pages", "zoom", "tarnwick state"])

        self.assertEqual(self.own("/custom-load-settings", pwd=self.pwd()).text,
                         'Settings loaded: ["account","skills","ascension flags","day flags"].')

    def test_a_store_replaces_only_the_first_state_member_and_keeps_every_other_byte(self):
        state = json.dumps({
            "character": {"name": "Testchar", "state": "fromList []"},
            "ascension": {"ascension": "13", "state": "fromList []"},
            "day": {"ascension-day": "13-3", "state": "fromList []"},
            "timestamp": {"turnsplayed": "1234"}}, separators=(",", ":"))
        cases = [
            ('{"a":1,"a":2,"big":123456789012345678901234567890,"e":1E2}',
             '{"a":1,"a":2,"big":123456789012345678901234567890,"e":1E2,"tarnwick state":%s}'),
            ('{ "tarnwick state" : {"old": [1, "}"]} , "e":1E2, "tarnwick state":"second" }',
             '{ "tarnwick state" : %s , "e":1E2, "tarnwick state":"second" }'),
            ('{"tarnwick\\u0020state":-0.0e-0,"x":"\\"tarnwick state\\""}',
             '{"tarnwick\\u0020state":%s,"x":"\\"tarnwick state\\""}'),
            (' {\n} ', ' {"tarnwick state":%s\n} '),
        ]
        for stored, expected in cases:
            with self.subTest(stored=stored):
                self.fake.actionbar = stored
                answer = self.own("/custom-store-settings", pwd=self.pwd())
                self.assertEqual(self.fake.actionbar, expected % state)
                self.assertEqual(answer.text, "Stored %d bytes." % len(expected % state))

    def test_a_load_reads_the_first_state_member(self):
        first = {"character": {"name": "Testchar", "state": 'fromList [("favourite","gin")]'},
                 "ascension": {"ascension": "13", "state": "fromList []"},
                 "day": {"ascension-day": "13-3", "state": "fromList []"},
                 "timestamp": {"turnsplayed": "1234"}}
        self.fake.actionbar = '{"tarnwick state":%s,"tarnwick state":"not a stored state"}' % json.dumps(first)
        self.assertEqual(self.own("/custom-load-settings", pwd=self.pwd()).text,
                         'Settings loaded: ["account","skills","ascension flags","day flags"].')
        self.assertEqual(self.state_rows("character", 1), [("favourite", "gin")])

    def test_the_settings_post_of_a_logout_has_its_page_load_row(self):
        self.get("/logout.php")
        row, = self.page_loads(1)
        self.assertEqual(row[7:10], ("/actionbar.php", '[("action","set"),("for","tarnwick 3.0-beta-6 by Ostrel"),'
                                     '("format","json"),("bar",%s)]' % json.dumps(self.fake.actionbar),
                                     "http://www.game.invalid/actionbar.php"))
        self.assertEqual(json.loads(row[3])["status"]["name"], "Testchar")

    def test_loading_settings_when_none_are_stored(self):
        self.assertEqual(self.own("/custom-load-settings", pwd=self.pwd()).text,
                         "Error: No tarnwick settings stored on server.")

    def test_disabled_automation_refuses_the_automation_script(self):
        self.own("/custom-settings", pwd=self.pwd(), action="set state", stateset="character",
                 name="run automation scripts", value="no")
        answer = self.own("/tarnwick-automation-script", pwd=self.pwd())
        self.assertEqual(answer.text, "Automation is currently disabled (scripts are not allowed to download pages)."
                                      " Go to the tarnwick settings to change it.")
        # Pages are still fetched and printed.
        self.assertEqual(self.get("/main.php").text, self.fake.pages["/main.php"])

    def test_a_logout_stores_the_settings_before_the_game_sees_it(self):
        answer = self.get("/logout.php")
        self.assertEqual(answer.text, fakegame.LOGOUT_PAGE)
        stored = self.proxy.wait_for_lines(lambda l: l.startswith("stored settings on server ("))
        self.assertEqual(self.proxy.lines()[stored[0]],
                         "stored settings on server (%d bytes.)" % len(self.fake.actionbar))
        paths = [(r.method, r.path) for r in self.fake.requests(lambda r: r.path in ("/actionbar.php", "/logout.php"))]
        self.assertEqual(paths, [("GET", "/actionbar.php"), ("POST", "/actionbar.php"), ("GET", "/logout.php")])

    def test_the_log_list_and_the_report_of_a_logged_ascension(self):
        self.assertEqual(self.get("/custom-logs").raw, HTML_HEAD + LOG_LIST % b"")
        self.get("/main.php")
        self.page_loads(1)
        self.assertEqual(self.get("/custom-logs").raw, HTML_HEAD + LOG_LIST % (
            b'<tr><td>Testchar</td><td><a href="custom-logs?which=Testchar-13">13</a></td></tr>\n'))
        report = self.get("/custom-logs?which=Testchar-13").text
        self.assertIn('<span class="turnrange inside">[#]</span> The Haunted Pantry (+0 mus, +0 mys, +0 mox)<br>',
                      report)
        self.assertEqual((self.proxy.work / "parsed-log-Testchar-13.html").read_text(), report)

    def test_an_own_path_in_upper_case_goes_to_the_game(self):
        self.fake.pages["/CUSTOM-LOGS"] = "<html>game's page</html>"
        self.assertEqual(self.get("/CUSTOM-LOGS").text, "<html>game's page</html>")


class StateGateTest(E2ETestCase):
    def test_an_own_page_while_logged_out_is_fetched_from_the_game(self):
        proxy = self.tarnwick().start().wait_alive()
        answer = proxy.get("/custom-store-settings?pwd=x")
        self.assertEqual(answer.raw, HTML_HEAD + fakegame.LOGIN_PAGE.encode())
        proxy.wait_for_line(CANT_READ_STATE)
        self.assertEqual([r.path for r in self.fake.requests(lambda r: r.path.startswith("/custom"))],
                         ["/custom-store-settings"])

    def test_an_own_page_that_the_game_answers_with_a_fight_gets_the_state_error_box(self):
        proxy = self.tarnwick().start().wait_alive()
        fight = "<html><body>You're fighting a monster.</body></html>"
        self.fake.overrides["/custom-settings"] = lambda request: fakegame.redirect("fight.php")
        self.fake.overrides["/fight.php"] = lambda request: fakegame.Response(200, fight)
        answer = proxy.get("/custom-settings?pwd=x")
        self.assertEqual(answer.raw, HTML_HEAD + b'<pre style="color: red">Error: tarnwick can\'t read state!</pre>'
                         + fight.encode())


if __name__ == "__main__":
    unittest.main()
