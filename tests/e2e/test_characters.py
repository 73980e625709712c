"""Pages fetched side by side: each page's status stays with its own page."""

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
