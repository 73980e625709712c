"""Two characters on one account, and pages fetched side by side: each
session's status and state stay with its own cookie and character, and each
page-load row with its own page."""

import hashlib
import json
import unittest
import urllib.parse

from harness import E2ETestCase, wait_for_rows
from test_pages import LoggedInTestCase

BROWSER = "E2E-Browser/1.0"
GAME = "http://www.game.invalid"


def turns(status_text):
    return int(json.loads(status_text)["status"]["turnsplayed"])


def printed_state(character, ascension, day):
    def printed_map(pairs):
        return "fromList [%s]" % ",".join('("%s","%s")' % pair for pair in pairs)

    return '[("character",%s),("ascension",%s),("day",%s)]' % (
        printed_map(character), printed_map(ascension), printed_map(day))


FIRST_TABLES = {"character": [("favourite", "gin")], "ascension_13": [("path", "none")], "day_13_3": [("fed", "yes")]}
SECOND_TABLES = {"character": [("pet", "cat")], "ascension_5": [("path", "bees")], "day_5_1": [("fed", "no")]}


class LoginOfAnotherCharacterTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.proxy = self.tarnwick().start().wait_alive()

    def request(self, cookie, target):
        return self.proxy.get(target, [("Cookie", cookie), ("User-Agent", BROWSER)])

    def set_state(self, cookie, pwd, stateset, name, value):
        query = urllib.parse.urlencode({"pwd": pwd, "action": "set state", "stateset": stateset, "name": name,
                                        "value": value})
        self.assertEqual(self.request(cookie, "/custom-settings?" + query).text, "Empty page.")

    def state_tables(self, character, tables, done):
        database = self.proxy.data / "state" / ("character-%s.state.sqlite3" % character)
        return {table: wait_for_rows(database, "SELECT name, value FROM %s ORDER BY name" % table, done,
                                     "the rows of %s in %s" % (table, database.name))
                for table in tables}

    def log_in_as_the_other_character(self):
        """Plays the first character under one cookie with a few state variables
        set, then logs in with that cookie after the game switched the account
        to its other character; gives the old and the new cookie."""
        first = "PHPSESSID=" + self.fake.new_session()
        pwd = self.fake.character["pwd"]
        self.set_state(first, pwd, "character", "favourite", "gin")
        self.set_state(first, pwd, "ascension", "path", "none")
        self.set_state(first, pwd, "day", "fed", "yes")
        self.assertEqual(self.state_tables("Testchar", FIRST_TABLES, lambda rows: len(rows) == 1), FIRST_TABLES)

        # The other character's stored settings are current.
        self.fake.character = dict(self.fake.character, name="Otherchar", playerid="1002",
                                   pwd="fedcba9876543210fedcba9876543210", ascensions="4", daysthisrun="1",
                                   turnsplayed="50")
        self.fake.actionbar = json.dumps({"tarnwick state": {
            "character": {"name": "Otherchar", "state": 'fromList [("pet","cat")]'},
            "ascension": {"ascension": "5", "state": 'fromList [("path","bees")]'},
            "day": {"ascension-day": "5-1", "state": 'fromList [("fed","no")]'},
            "timestamp": {"turnsplayed": "50"}}})
        answer = self.proxy.post("/login.php", "loginname=Otherchar&password=",
                                 [("Cookie", first), ("User-Agent", BROWSER)])
        self.assertEqual(dict(answer.headers)["Location"], "game.php")
        self.proxy.wait_for_line("login.php redirect")
        return first, dict(answer.headers)["Set-Cookie"].split(";")[0]

    def test_a_login_after_the_status_is_known_loads_the_state_of_the_new_cookies_character(self):
        _, second = self.log_in_as_the_other_character()
        key = hashlib.md5(second.split("=")[1].encode()).hexdigest()
        lines = self.proxy.lines()
        self.assertIn('New login: (Just "%s",%s/,"Otherchar",5)' % (key, GAME), lines)
        self.assertIn("Logging in as Otherchar (ascension 5)", lines)
        self.assertIn('loaded settings: ["account","skills","ascension flags","day flags"]', lines)
        self.assertEqual(self.state_tables("Otherchar", SECOND_TABLES, lambda rows: len(rows) == 1), SECOND_TABLES)
        self.assertEqual(self.state_tables("Testchar", FIRST_TABLES, lambda rows: True), FIRST_TABLES)

        # The new cookie's session reads the new character's state.
        self.request(second, "/main.php")
        log = self.proxy.data / "logs" / "raw" / "Otherchar-5.ascension-log.sqlite3"
        (state,), = wait_for_rows(log, "SELECT statebefore FROM pageloads", lambda rows: len(rows) == 1,
                                  "the row of the new session's page")
        self.assertEqual(state, printed_state([("pet", "cat")], [("path", "bees")], [("fed", "no")]))

    def test_after_a_login_the_old_cookies_session_keeps_its_own_status_and_state(self):
        first, _ = self.log_in_as_the_other_character()
        loads = self.proxy.lines().count("loading state from DB...")
        self.request(first, "/main.php")
        log = self.proxy.data / "logs" / "raw" / "Testchar-13.ascension-log.sqlite3"
        row, = wait_for_rows(log, "SELECT statusbefore, statusafter, statebefore FROM pageloads "
                                  "WHERE requestedurl = '/main.php'", lambda rows: len(rows) == 1,
                             "the row of the old session's page")
        self.assertEqual([json.loads(status)["status"]["name"] for status in row[:2]], ["Testchar", "Testchar"])
        self.assertEqual(row[2], printed_state([("favourite", "gin")], [("path", "none")], [("fed", "yes")]))
        self.assertEqual(self.proxy.lines().count("loading state from DB..."), loads, "no state was loaded again")


FOUR_ADVENTURES = """return function(vars)
  local waits = {}
  for i = 1, 4 do
    waits[i] = async_submit_page("GET", "/adventure.php", { { key = "snarfblat", value = tostring(i) } })
  end
  local texts = {}
  local url
  for i = 1, 4 do
    texts[i], url = waits[i]()
  end
  return table.concat(texts, "|"), url
end
"""


class OverlappingFetchesTest(LoggedInTestCase):
    script_texts = {"intercept.lua": FOUR_ADVENTURES}

    def test_each_page_of_overlapping_fetches_gets_the_status_queried_right_behind_it(self):
        self.fake.character["turnsplayed"] = "104"
        answer = self.get("/main.php")
        self.assertEqual(answer.text, "|".join("<html><body>Adventure %d, turn %d.</body></html>" % (i, 104 + i)
                                               for i in range(1, 5)))

        requests = self.fake.wait_for_requests(lambda r: r.path.endswith(".php"), 9)
        self.assertEqual([r.path + ("?" + r.query if r.path == "/adventure.php" else "") for r in requests],
                         ["/api.php"] + sum((["/adventure.php?snarfblat=%d" % i, "/api.php"] for i in range(1, 5)), []))
        self.assertEqual(len({r.conn for r in requests}), 1)

        rows = self.page_loads(4)
        chain = sorted((row[7], turns(row[2]), turns(row[3])) for row in rows)
        self.assertEqual(chain, [("/adventure.php?snarfblat=%d" % i, 103 + i, 104 + i) for i in range(1, 5)])


if __name__ == "__main__":
    unittest.main()
