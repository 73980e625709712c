"""The player's scripts in the pipeline: what they change, what they see, and
how their failures reach the page."""

import unittest

import fakegame
from harness import MIRROR_URL, wait_until

from test_pages import HTML_HEAD, LoggedInTestCase

PROCESS_MARK = 'return function(vars) return vars.text .. "<!-- processed " .. vars.path .. " -->" end\n'
PRINTER_MARK = 'return function(vars) return vars.text .. "<!-- printed %s -->" end\n'
FAILING = 'return function(vars) error("%s") end\n'


class ProcessPageScriptTest(LoggedInTestCase):
    script_texts = {"process-page.lua": PROCESS_MARK}

    def test_the_browser_gets_the_processed_page_and_the_row_keeps_the_fetched_one(self):
        answer = self.get("/main.php")
        page = self.fake.pages["/main.php"]
        self.assertEqual(answer.raw, HTML_HEAD + (page + "<!-- processed /main.php -->").encode())
        row, = self.page_loads(1)
        self.assertEqual(row[10], page)


class PrinterScriptTest(LoggedInTestCase):
    script_texts = {"printer.lua": PRINTER_MARK % "first"}

    def test_an_edited_script_takes_effect_after_the_cache_is_cleared(self):
        self.assertEqual(self.get("/main.php").text, self.fake.pages["/main.php"] + "<!-- printed first -->")
        (self.proxy.work / "scripts" / "printer.lua").write_text(PRINTER_MARK % "second")
        self.assertEqual(self.get("/main.php").text, self.fake.pages["/main.php"] + "<!-- printed first -->")
        self.get("/custom-clear-lua-script-cache?pwd=" + self.fake.character["pwd"])
        self.assertEqual(self.get("/main.php").text, self.fake.pages["/main.php"] + "<!-- printed second -->")


class FailingScriptsTest(LoggedInTestCase):
    script_texts = {"process-page.lua": FAILING % "process broke", "chat.lua": FAILING % "chat broke"}

    def test_a_process_page_error_is_a_red_box_on_the_fetched_page_and_the_row_is_written(self):
        answer = self.get("/main.php")
        self.assertTrue(answer.text.startswith('<pre style="color: red">process-page.lua error: '), answer.text)
        self.assertIn("process broke", answer.text)
        self.assertTrue(answer.text.endswith("</pre>" + self.fake.pages["/main.php"]), answer.text)
        self.proxy.wait_for_lines(lambda l: l.startswith("Error processing page[/main.php]: "))
        row, = self.page_loads(1)
        self.assertEqual(row[10], self.fake.pages["/main.php"])

    def test_a_chat_script_error_passes_the_game_answer_on(self):
        answer = self.get("/newchatmessages.php?lasttime=1")
        self.assertEqual(answer.raw, b"HTTP/1.1 200 \r\n\r\n" + self.fake.chat_messages.encode())
        line = self.proxy.wait_for_lines(lambda l: l.startswith("chat error: "))[0]
        wait_until(lambda: len(self.proxy.lines()) >= line + 4, "the whole chat error")
        chunk = '[string "return function(vars) error("chat broke") e..."]'
        self.assertEqual(self.proxy.lines()[line:line + 4], [
            "chat error: error running code (scripts/chat.lua):",
            chunk + ":1: chat broke",
            "",
            "stack traceback:",
        ])


GAME_QUERIES_PRINTER = """return function(vars)
  local item = get_api_itemid_info(42)
  return table.concat({item.name, get_status_info().name, tostring(get_inventory_counts()[25]),
                       get_raw_charpane_text(), get_latest_tarnwick_version()}, "|")
end
"""
PLAYER_LOOKUP_CHAT = """return function(vars)
  return get_player_id("Other Player") .. "," .. get_player_id("Nobody")
end
"""


class GameQueriesTest(LoggedInTestCase):
    script_texts = {"printer.lua": GAME_QUERIES_PRINTER, "chat.lua": PLAYER_LOOKUP_CHAT}

    def test_a_script_reads_the_item_status_inventory_character_pane_and_latest_version(self):
        answer = self.get("/main.php")
        self.assertEqual(answer.text, "|".join(["bottle of gin", "Testchar", "3", self.fake.pages["/charpane.php"],
                                                fakegame.LATEST_VERSION.strip()]))
        item, = self.fake.requests(lambda r: r.param("what") == "item")
        self.assertEqual(item.target,
                         "http://www.game.invalid/api.php?what=item&for=tarnwick+3.0-beta-6+by+Ostrel&format=json&id=42")
        latest, = self.fake.requests(lambda r: r.path == fakegame.LATEST_VERSION_PATH)
        self.assertEqual(latest.target, MIRROR_URL + fakegame.LATEST_VERSION_PATH)

    def test_a_chat_script_looks_players_up_with_the_whois_command(self):
        answer = self.get("/newchatmessages.php")
        self.assertEqual(answer.text, "4321,-1")
        lookups = self.fake.requests(lambda r: r.path == "/submitnewchat.php")
        pwd = self.fake.character["pwd"]
        self.assertEqual([r.target for r in lookups], [
            "http://www.game.invalid/submitnewchat.php?pwd=%s&graf=/whois+Other+Player" % pwd,
            "http://www.game.invalid/submitnewchat.php?pwd=%s&graf=/whois+Nobody" % pwd,
        ])


if __name__ == "__main__":
    unittest.main()
