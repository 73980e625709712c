"""The game data files brought up to date at start-up, through the fake's HTTP proxy."""

import re
import unittest
import urllib.parse

import fakegame
from harness import (CLIENT_ID, DATA_SOURCE_URL, FAXBOT_SITE_URL, MIRROR_URL, USER_SCRIPT_SITE_URL,
                     E2ETestCase)

FILES = ["itemdescs.txt", "fullness.txt", "inebriety.txt", "spleenhit.txt", "concoctions.txt",
         "Quillmere.java", "68727.user.js", "67792.user.js", "faxbot.xml"]
OUTSIDE = [DATA_SOURCE_URL + "/svnroot/quillmere/src/data/" + name for name in FILES[:5]] + [
    DATA_SOURCE_URL + "/svnroot/quillmere/src/net/quillmere/Quillmere.java",
    USER_SCRIPT_SITE_URL + "/scripts/source/68727.user.js",
    USER_SCRIPT_SITE_URL + "/scripts/source/67792.user.js",
    FAXBOT_SITE_URL + "/faxbot/faxbot.xml",
]

# What the canned files of the fake give.
CACHE = {
    "items": '[[("name","Orcish Frat House blueprints"),("id","1")],'
             '[("name","bottle of gin"),("id","2"),("drunkenness","3")],'
             '[("name","Pie Slice"),("id","3"),("fullness","4"),("spleen","1")]]',
    "recipes": '[("martini",[("type","cocktailcrafting"),("ingredients","[(1,\\"bottle of gin\\"),(2,\\"olive\\")]")]),'
               '("vodka",[("type","still"),("ingredient","\\"potato\\"")])]',
    "semirares": '["All The Rave"]',
    "choice-spoilers": '[[("choice number","123"),("spoilers","[\\"Fight\\",\\"Flee\\"]")]]',
    "pulverize-groups": '[("Worthless",[43]),("Boozy",[2])]',
    "faxbot-monsterlist": '[[("name","lost sailor"),("command","sailor"),("category","Sea"),'
                          '("description","Lost Sailor")]]',
}
RECORD = re.compile(r'^\("' + re.escape(CLIENT_ID) + r'",\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? UTC\)$')


def host_of(url):
    return urllib.parse.urlsplit(url).netloc


class DataFilesTest(E2ETestCase):
    def cache(self, tarnwick):
        directory = tarnwick.work / "cache" / "data"
        return {path.name: path.read_text(encoding="latin-1") for path in directory.iterdir()}

    def assert_downloads(self, requests, urls):
        self.assertEqual([r.target for r in requests], urls)
        for request, url in zip(requests, urls):
            self.assertEqual((request.method, request.body), ("GET", b""))
            self.assertEqual(request.headers, [("Host", host_of(url)), ("User-Agent", CLIENT_ID),
                                               ("Connection", "close")])
        # One connection per download.
        self.assertEqual(len({r.conn for r in requests}), len(urls))

    def test_downloads_every_file_from_the_mirror_through_the_proxy(self):
        tarnwick = self.tarnwick().start().wait_alive()
        tarnwick.wait_for_line("Data files updated.")
        self.assertEqual(tarnwick.lines(), ["Starting...", "Downloading data files...", "Data files updated."])
        self.assert_downloads(self.fake.requests(),
                              [MIRROR_URL + "/tarnwick/files/data-mirror/" + name for name in FILES])
        cache = self.cache(tarnwick)
        self.assertEqual(sorted(cache), sorted(list(CACHE) + ["last_attempt", "last_update"]))
        for name, text in CACHE.items():
            self.assertEqual(cache[name], text, name)
        self.assertRegex(cache["last_update"], RECORD)
        self.assertEqual(cache["last_update"], cache["last_attempt"])

    def test_takes_each_file_from_its_outside_source_when_the_mirror_is_down(self):
        self.fake.broken_prefixes.add(fakegame.MIRROR_PREFIX)
        tarnwick = self.tarnwick().start().wait_alive()
        tarnwick.wait_for_line("Data files updated.")
        self.assertEqual(tarnwick.lines(), ["Starting...", "Downloading data files..."]
                         + ["load_data_file exception: connReadLine: end of file"] * 9 + ["Data files updated."])
        expected = []
        for name, outside in zip(FILES, OUTSIDE):
            expected += [MIRROR_URL + "/tarnwick/files/data-mirror/" + name, outside]
        self.assert_downloads(self.fake.requests(), expected)
        cache = self.cache(tarnwick)
        for name, text in CACHE.items():
            self.assertEqual(cache[name], text, name)

    def test_a_current_update_is_not_downloaded_again_at_the_next_start(self):
        first = self.tarnwick().start().wait_alive()
        first.stop()
        before = self.cache(first)
        second = self.tarnwick(after=first).start().wait_alive()
        second.wait_for_line("Starting...")
        self.assertEqual(second.lines(), ["Starting..."])
        self.assertEqual(len(self.fake.requests()), len(FILES))
        self.assertEqual(self.cache(second), before)

    def test_unreachable_sources_fail_the_update_and_the_server_still_serves(self):
        # Without the proxy the data hosts (under .invalid) cannot be looked up.
        tarnwick = self.tarnwick(proxied=False).start().wait_alive()
        tarnwick.wait_for_lines(lambda line: line.startswith("Failed to update data files: "))
        self.assertEqual(tarnwick.lines(), [
            "Starting...",
            "Downloading data files...",
            'load_data_file exception: user error (tlsRequest: host lookup failure for "%s")'
            % host_of(MIRROR_URL),
            'Failed to update data files: user error (tlsRequest: host lookup failure for "%s")'
            % host_of(DATA_SOURCE_URL),
        ])
        cache = self.cache(tarnwick)
        self.assertEqual(sorted(cache), ["last_attempt", "last_update"])
        self.assertEqual(cache["last_update"], "failed")
        self.assertRegex(cache["last_attempt"], RECORD)
        self.assertEqual(self.fake.requests(), [])

        # The attempt holds the next download back, even though the update failed.
        second = self.tarnwick(after=tarnwick, proxied=True)
        tarnwick.stop()
        second.start().wait_alive()
        second.wait_for_line("Starting...")
        self.assertEqual(second.lines(), ["Starting..."])
        self.assertEqual(self.fake.requests(), [])


if __name__ == "__main__":
    unittest.main()
