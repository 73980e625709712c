"""A fake game server for the end-to-end tests, in the Python standard library only.

FakeGame listens on 127.0.0.1 at a port the OS picks and speaks HTTP/1.1 with
keep-alive and pipelining: each connection has a reader thread that parses and
records every request as it arrives, and a responder thread that answers them
in arrival order (a request with "Connection: close", or an answer marked to
close, is answered and the connection closed; every answer carries
Content-Length).

It serves the game paths the proxy uses: the status and item queries of
"/api.php", the "/login.php" form (a PHPSESSID cookie and a redirect to
"game.php"), the "/actionbar.php" storage, plain pages, "/adventure.php" (one
turn spent per answer), the chat paths and the favicon; game pages without a logged-in session redirect to "login.php", and
all of them to "maint.php" during maintenance. It also acts as the HTTP proxy
of the data downloads: the data-mirror, outside-source and latest-version paths
are answered from small canned files, whatever host the absolute URI names.

Every request is recorded (connection number, method, target, headers, body) and
available as `requests()`; run as a program it prints "fakegame port N" and
serves the records as JSON at "/_fake/requests".
"""

import json
import socket
import sys
import threading
import time
import urllib.parse

CONTROL_PREFIX = "/_fake/"
MIRROR_PREFIX = "/tarnwick/files/data-mirror/"
LATEST_VERSION_PATH = "/tarnwick/latest-version"
REPOSITORY_PREFIX = "/svnroot/quillmere/src/data/"
JAVA_SOURCE_PATH = "/svnroot/quillmere/src/net/quillmere/Quillmere.java"
USER_SCRIPT_PREFIX = "/scripts/source/"
FAXBOT_PATH = "/faxbot/faxbot.xml"

HOLD_TIMEOUT = 20.0
MAX_HEAD = 65536

# The canned data files: small, but each source parses into a non-empty cache file.
DATA_FILES = {
    "itemdescs.txt": "# id\tdescid\timage\tname\n"
    "1\t101\tblueprint.gif\tOrcish Frat House blueprints\n"
    "2\t102\tgin.gif\tbottle of gin\n"
    "3\t103\tpie.gif\tPie Slice\n",
    "fullness.txt": "# name\tfullness\nPie Slice\t4\n",
    "inebriety.txt": "# name\tinebriety\nbottle of gin\t3\n",
    "spleenhit.txt": "# name\tspleen\nPIE SLICE\t1\n",
    "concoctions.txt": "# product\tmethod\tingredients\nmartini\tACOCK\tbottle of gin\tolive\n"
    "vodka\tBSTILL\tpotato\n",
    "Quillmere.java": 'static final Object[][] ENCOUNTERS = {\n  { "All The Rave", SEMIRARE },\n};\n',
    "68727.user.js": 'var advOptions = {\n  123:["Fight","Flee"],\n};\n',
    "67792.user.js": "var worthless = $H({\n  43:1\n});\nvar groupList = $H({\n  2:[1]\n});\n"
    'var groupNames = ["Worthless", "Boozy"];\n',
    "faxbot.xml": "<faxbot>\n<monsterdata>\n<name>Lost Sailor</name>\n<actual_name>lost sailor</actual_name>\n"
    "<command>sailor</command>\n<category>Sea</category>\n</monsterdata>\n</faxbot>\n",
}
LATEST_VERSION = "v3.0-beta-7\n"

REASONS = {200: "OK", 302: "Found", 400: "Bad Request", 404: "Not Found"}

LOGIN_PAGE = "<html><body><form action=login.php method=post>Log in</form></body></html>"
BAD_LOGIN_PAGE = "<html><body>Bad password.</body></html>"
MAINTENANCE_PAGE = "<html><body>The game is down for maintenance.</body></html>"
LOGOUT_PAGE = "<html><body>You have been logged out.</body></html>"


def outside_locations():
    """Outside path -> data file name, for every data file."""
    table = {REPOSITORY_PREFIX + name: name for name in
             ("itemdescs.txt", "fullness.txt", "inebriety.txt", "spleenhit.txt", "concoctions.txt")}
    table[JAVA_SOURCE_PATH] = "Quillmere.java"
    table[USER_SCRIPT_PREFIX + "68727.user.js"] = "68727.user.js"
    table[USER_SCRIPT_PREFIX + "67792.user.js"] = "67792.user.js"
    table[FAXBOT_PATH] = "faxbot.xml"
    return table


class Request:
    """One request as it arrived."""

    def __init__(self, conn, method, target, version, headers, body):
        self.conn = conn
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers
        self.body = body
        split = urllib.parse.urlsplit(target)
        self.absolute = bool(split.scheme)
        self.authority = split.netloc if self.absolute else (self.header("Host") or "")
        self.path = split.path
        self.query = split.query

    def header(self, name):
        """The first value of the header (names compared without case), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def params(self):
        """The query parameters, then the form parameters, as (name, value) pairs."""
        pairs = urllib.parse.parse_qsl(self.query, keep_blank_values=True)
        if self.body:
            pairs += urllib.parse.parse_qsl(self.body.decode("latin-1"), keep_blank_values=True)
        return pairs

    def param(self, name):
        for key, value in self.params():
            if key == name:
                return value
        return None

    def session_id(self):
        """The PHPSESSID value of the Cookie header, or None."""
        for part in (self.header("Cookie") or "").split(";"):
            key, _, value = part.strip().partition("=")
            if key == "PHPSESSID":
                return value
        return None

    def to_json(self):
        return {"conn": self.conn, "method": self.method, "target": self.target, "version": self.version,
                "headers": self.headers, "body": self.body.decode("latin-1")}


class Response:
    def __init__(self, status=200, body=b"", headers=None, content_type="text/html; charset=UTF-8"):
        self.status = status
        self.body = body.encode("latin-1") if isinstance(body, str) else body
        self.headers = list(headers or [])
        if content_type is not None:
            self.headers.insert(0, ("Content-Type", content_type))
        # Set by a fault: close the connection without answering.
        self.drop = False
        # Answer with "Connection: close" and close the connection after it.
        self.closes = False

    def to_bytes(self, closing):
        lines = ["HTTP/1.1 %d %s" % (self.status, REASONS.get(self.status, "Status"))]
        lines += ["%s: %s" % pair for pair in self.headers]
        lines.append("Content-Length: %d" % len(self.body))
        if closing:
            lines.append("Connection: close")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + self.body


def redirect(location, headers=()):
    return Response(302, b"", [("Location", location)] + list(headers), content_type=None)


def dropped():
    response = Response()
    response.drop = True
    return response


class Connection:
    """One accepted connection: a reader thread records and queues the requests,
    a responder thread answers them in order."""

    def __init__(self, game, sock, number):
        self.game = game
        self.sock = sock
        self.number = number
        self.pending = []
        self.ready = threading.Condition()
        self.ended = False
        self.reader = threading.Thread(target=self.read_loop, daemon=True)
        self.responder = threading.Thread(target=self.respond_loop, daemon=True)

    def start(self):
        self.reader.start()
        self.responder.start()

    def read_loop(self):
        buffer = b""
        try:
            while True:
                head_end = buffer.find(b"\r\n\r\n")
                while head_end < 0:
                    if len(buffer) > MAX_HEAD:
                        self.queue(None)
                        return
                    chunk = self.sock.recv(65536)
                    if not chunk:
                        return
                    buffer += chunk
                    head_end = buffer.find(b"\r\n\r\n")
                head = buffer[:head_end].decode("latin-1")
                buffer = buffer[head_end + 4:]
                request = self.parse_head(head)
                if request is None:
                    self.queue(None)
                    return
                length = request.header("Content-Length")
                if request.header("Transfer-Encoding") is not None or (
                        length is not None and not length.strip().isdigit()):
                    self.queue(None)
                    return
                length = int(length or 0)
                while len(buffer) < length:
                    chunk = self.sock.recv(65536)
                    if not chunk:
                        return
                    buffer += chunk
                request.body = buffer[:length]
                buffer = buffer[length:]
                self.game.record(request)
                self.queue(request)
                if (request.header("Connection") or "").lower() == "close":
                    return
        except OSError:
            return
        finally:
            with self.ready:
                self.ended = True
                self.ready.notify_all()

    def parse_head(self, head):
        lines = head.split("\r\n")
        words = lines[0].split(" ")
        if len(words) != 3 or not words[2].startswith("HTTP/"):
            return None
        headers = []
        for line in lines[1:]:
            name, colon, value = line.partition(":")
            if not colon:
                return None
            headers.append((name, value.strip()))
        return Request(self.number, words[0], words[1], words[2], headers, b"")

    def queue(self, request):
        with self.ready:
            self.pending.append(request)
            self.ready.notify_all()

    def respond_loop(self):
        try:
            while True:
                with self.ready:
                    while not self.pending and not self.ended:
                        self.ready.wait()
                    if not self.pending:
                        return
                    request = self.pending.pop(0)
                if request is None:
                    self.sock.sendall(Response(400, "Bad request").to_bytes(True))
                    return
                response = self.game.answer(request)
                if response.drop:
                    return
                closing = (request.header("Connection") or "").lower() == "close" or response.closes
                self.sock.sendall(response.to_bytes(closing))
                if closing:
                    return
        except OSError:
            return
        finally:
            self.close()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class FakeGame:
    """The fake game server. Tests set its public fields while it runs (single
    assignments and item stores); the answering threads read them under `lock`."""

    def __init__(self):
        self.lock = threading.Lock()
        self.recorded = threading.Condition(self.lock)
        self._requests = []
        self.character = {"name": "Testchar", "playerid": "1001", "pwd": "0123456789abcdef0123456789abcdef",
                          "ascensions": "12", "daysthisrun": "3", "turnsplayed": "1234", "turnsthisrun": "100",
                          "rawmuscle": "500", "rawmysticality": "400", "rawmoxie": "300",
                          "lastadv": {"id": "113", "name": "The Haunted Pantry",
                                      "link": "adventure.php?snarfblat=113", "container": "Spookyraven Manor"}}
        self.inventory = {"1": 2, "25": "3"}
        self.items = {"42": {"id": "42", "name": "bottle of gin"}}
        self.players = {"Other Player": 4321}
        self.sessions = set()
        # Session id -> the character it was logged in as: `character` at the time
        # the session began. Assigning another dict to `character` switches the
        # account to another character; the earlier sessions keep theirs.
        self.session_characters = {}
        self.session_counter = 0
        self.maintenance = False
        self.actionbar = '{"pages":[["x"]],"zoom":1}'
        self.chat_messages = '<font color=green>[general] <b>Someone</b>: hello</font><br>'
        self.pages = {
            "/game.php": "<html><body>The game frames</body></html>",
            "/main.php": "<html><body>Main map</body></html>",
            "/fight.php": "<html><body>You're fighting a monster.</body></html>",
            "/charpane.php": "<html><body>Testchar, level 10</body></html>",
            "/afterlife.php": "<html><body>Valhalla</body></html>",
        }
        self.favicon = b"\x00\x00\x01\x00fake-icon"
        # Path -> function(request) -> Response, consulted before everything else.
        self.overrides = {}
        # Path prefixes of the data downloads that are answered by closing the connection.
        self.broken_prefixes = set()
        # Set while the data downloads may be answered; cleared to hold them.
        self.data_gate = threading.Event()
        self.data_gate.set()
        self.connection_counter = 0
        self.connections = []
        self.listener = None
        self.port = None
        self.closing = False
        self.acceptor = None

    # ---- life cycle ----

    def start(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        self.acceptor = threading.Thread(target=self.accept_loop, daemon=True)
        self.acceptor.start()
        return self.port

    def stop(self):
        self.closing = True
        self.data_gate.set()
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            connections = list(self.connections)
        for connection in connections:
            connection.close()
        self.acceptor.join(5)

    def accept_loop(self):
        while not self.closing:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connection_counter += 1
                connection = Connection(self, sock, self.connection_counter)
                self.connections.append(connection)
            connection.start()

    @property
    def base_url(self):
        return "http://127.0.0.1:%d/" % self.port

    @property
    def proxy_address(self):
        return "127.0.0.1:%d" % self.port

    # ---- records ----

    def record(self, request):
        if request.path.startswith(CONTROL_PREFIX):
            return
        with self.recorded:
            self._requests.append(request)
            self.recorded.notify_all()

    def requests(self, predicate=None):
        with self.lock:
            return [r for r in self._requests if predicate is None or predicate(r)]

    def wait_for_requests(self, predicate, count=1, timeout=10.0):
        """The matching requests once there are at least `count` of them; fails after `timeout`."""
        deadline = time.monotonic() + timeout
        with self.recorded:
            while True:
                found = [r for r in self._requests if predicate(r)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("fake game: %d request(s) expected, got %d: %r"
                                         % (count, len(found), [r.target for r in self._requests]))
                self.recorded.wait(left)

    # ---- sessions ----

    def new_session(self):
        """Logs the character in without the login form; returns the PHPSESSID value."""
        with self.lock:
            self.session_counter += 1
            sid = "fakesid%04d" % self.session_counter
            self.sessions.add(sid)
            self.session_characters[sid] = self.character
        return sid

    # ---- answers ----

    def answer(self, request):
        with self.lock:
            override = self.overrides.get(request.path)
        if override is not None:
            return override(request)
        if request.path.startswith(CONTROL_PREFIX):
            return self.control(request)
        data = self.data_answer(request)
        if data is not None:
            return data
        return self.game_answer(request)

    def control(self, request):
        if request.path == CONTROL_PREFIX + "requests":
            body = json.dumps([r.to_json() for r in self.requests()])
            return Response(200, body, content_type="application/json")
        return Response(404, "Not Found", content_type="text/plain")

    def data_answer(self, request):
        if request.path == LATEST_VERSION_PATH:
            name = None
        elif request.path.startswith(MIRROR_PREFIX) and request.path[len(MIRROR_PREFIX):] in DATA_FILES:
            name = request.path[len(MIRROR_PREFIX):]
        elif request.path in outside_locations():
            name = outside_locations()[request.path]
        else:
            return None
        if not self.data_gate.wait(HOLD_TIMEOUT):
            return dropped()
        with self.lock:
            broken = any(request.path.startswith(prefix) for prefix in self.broken_prefixes)
        if broken:
            return dropped()
        body = LATEST_VERSION if name is None else DATA_FILES[name]
        return Response(200, body, content_type="text/plain")

    def game_answer(self, request):
        path = request.path
        with self.lock:
            maintenance = self.maintenance
            logged_in = request.session_id() in self.sessions
        if maintenance and path != "/maint.php":
            return redirect("maint.php")
        if path == "/maint.php":
            return Response(200, MAINTENANCE_PAGE)
        if path == "/login.php":
            return self.login(request)
        if path == "/favicon.ico":
            return Response(200, self.favicon, content_type="image/x-icon")
        if not logged_in:
            return redirect("login.php")
        if path == "/api.php":
            return self.api(request)
        if path == "/adventure.php":
            return self.adventure(request)
        if path == "/actionbar.php":
            return self.actionbar_answer(request)
        if path == "/newchatmessages.php":
            with self.lock:
                return Response(200, self.chat_messages)
        if path == "/submitnewchat.php":
            return self.submit_chat(request)
        if path == "/logout.php":
            with self.lock:
                self.sessions.discard(request.session_id())
            return Response(200, LOGOUT_PAGE)
        with self.lock:
            page = self.pages.get(path)
        if page is None:
            return Response(404, "<html><body>No such page.</body></html>")
        return Response(200, page)

    def login(self, request):
        if request.method != "POST":
            return Response(200, LOGIN_PAGE)
        with self.lock:
            name = self.character["name"]
        if (request.param("loginname") or "").lower() != str(name).lower():
            return Response(200, BAD_LOGIN_PAGE)
        sid = self.new_session()
        return redirect("game.php", [("Set-Cookie", "PHPSESSID=%s; path=/; httponly" % sid)])

    def character_of(self, request):
        """The character of the request's session (call with `lock` held)."""
        return self.session_characters.get(request.session_id(), self.character)

    def api(self, request):
        what = request.param("what")
        with self.lock:
            if what == "status,inventory":
                body = json.dumps({"status": self.character_of(request), "inventory": self.inventory})
            elif what == "item":
                body = json.dumps(self.items.get(request.param("id") or "", {}))
            else:
                body = json.dumps({"error": "unknown query"})
        return Response(200, body, content_type="application/json")

    def adventure(self, request):
        with self.lock:
            character = self.character_of(request)
            character["turnsplayed"] = str(int(character["turnsplayed"]) + 1)
            turns = character["turnsplayed"]
        return Response(200, "<html><body>Adventure %s, turn %s.</body></html>" % (request.param("snarfblat"), turns))

    def actionbar_answer(self, request):
        action = request.param("action")
        with self.lock:
            if action == "fetch":
                return Response(200, self.actionbar, content_type="application/json")
            if action == "set" and request.method == "POST":
                self.actionbar = request.param("bar") or ""
                return Response(200, '{"stored":true}', content_type="application/json")
        return Response(200, '{"error":"unknown action"}', content_type="application/json")

    def submit_chat(self, request):
        graf = request.param("graf") or ""
        if graf.startswith("/whois "):
            who = graf[len("/whois "):]
            with self.lock:
                player = self.players.get(who)
            if player is None:
                return Response(200, "<font color=green>Unknown player %s</fon>" % who)
            return Response(200, '<a target=mainpane href="showplayer.php?who=%d">%s</a> (#%d)'
                            % (player, who, player))
        return Response(200, "<font color=blue>[general] <b>%s</b>: %s</fon><br><i>sent</fon>"
                        % (self.character["name"], graf))


def main():
    game = FakeGame()
    port = game.start()
    print("fakegame port %d" % port, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        game.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
