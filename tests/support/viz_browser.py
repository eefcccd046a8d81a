"""The visualization pages in headless Chromium.

`PageServer` is a loopback HTTP server for the browser that needs no store:
it answers a GET with the page effect computed by `marnivole_viz_page` (a
test-only program built with the C++ tests, which calls the function the
services' first dispatch stage answers with); requests that the effect does
not claim get 501. A test may add fixed answers (`serve`) and aliases that
answer a URL with the page of a raw request path (`alias`: a page asked for
with bytes that a browser would percent-encode). Every request path is
recorded.

`dump_dom` loads a URL in headless Chromium and returns the DOM after the
page's scripts ran. Chromium resolves no host but 127.0.0.1, so the pages'
CDN libraries never load: the tests see the pages without them.
"""

import html.parser
import http.server
import os
import pathlib
import shutil
import subprocess
import threading
import urllib.parse

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def page_program():
    program = os.environ.get("MARNIVOLE_VIZ_PAGE") or str(ROOT / "build/tests/src/api/marnivole_viz_page")
    if not os.access(program, os.X_OK):
        pytest.fail(f"{program} is missing: build the C++ tests first (scripts/test.sh does), "
                    "or name the program in MARNIVOLE_VIZ_PAGE")
    return program


def d3_library():
    """The bytes of the D3 release the D3 page pins (the file its integrity
    hash is of): scripts/setup.sh --test takes it from a PyPI package that ships it."""
    path = pathlib.Path(os.environ.get("MARNIVOLE_D3_FILE") or ROOT / ".venv/browser-libs/d3.v7.9.0.min.js")
    if not path.is_file():
        pytest.fail(f"{path} is missing: scripts/setup.sh --test fetches it, or name a copy in MARNIVOLE_D3_FILE")
    return path.read_bytes()


def page_effect(method, path):
    """(status, content type, body) of the page effect, or None when the
    route does not claim the request."""
    done = subprocess.run([page_program(), method, path], capture_output=True, check=False)
    if done.returncode == 3:
        return None
    assert done.returncode == 0, done.stderr
    status, content_type, body = done.stdout.split(b"\n", 2)
    return int(status), content_type.decode(), body


class PageServer:
    def __init__(self):
        self.fixed = {}
        self.aliases = {}
        self.requests = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.requests.append(self.path)
                route = self.path.split("?", 1)[0]
                if route in owner.fixed:
                    content_type, body = owner.fixed[route]
                    return self.answer(200, content_type, body)
                effect = page_effect("GET", owner.aliases.get(route, self.path))
                if effect is None:
                    return self.answer(501, "application/json", b'{"code":"MARNIVOLE_API_CAPABILITY_NOT_CUT_OVER"}')
                self.answer(*effect)

            def answer(self, status, content_type, body):
                if isinstance(body, str):
                    body = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def serve(self, route, content_type, body):
        self.fixed[route] = (content_type, body)

    def alias(self, route, path):
        self.aliases[route] = path

    def requested(self, route):
        """The recorded requests of a route, as (route, query pairs decoded)."""
        return [urllib.parse.parse_qsl(path.partition("?")[2], keep_blank_values=True)
                for path in self.requests if path.split("?", 1)[0] == route]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def dump_dom(url, budget_ms=3000):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        pytest.fail("chromium is missing: scripts/setup.sh --test installs it")
    done = subprocess.run(
        [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
         "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
         f"--virtual-time-budget={budget_ms}", "--dump-dom", url],
        capture_output=True, text=True, timeout=90, check=False)
    assert done.returncode == 0, done.stderr[-2000:]
    return Dom(done.stdout)


class Dom(html.parser.HTMLParser):
    """The dumped document: elements by id (their attributes and text), the
    attributes of <html>, and how many elements of each tag it holds."""

    VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.text = text
        self.ids = {}
        self.tags = {}
        self.root_attributes = {}
        self._open = []  # [tag, id or None, text parts]
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        self.tags[tag] = self.tags.get(tag, 0) + 1
        if tag == "html":
            self.root_attributes = attributes
        element_id = attributes.get("id")
        if element_id is not None:
            self.ids[element_id] = {"attributes": attributes, "text": ""}
        if tag not in self.VOID:
            self._open.append([tag, element_id, []])

    def handle_endtag(self, tag):
        while self._open:
            open_tag, element_id, parts = self._open.pop()
            if element_id is not None:
                self.ids[element_id]["text"] = "".join(parts)
            if self._open:
                self._open[-1][2].extend(parts)
            if open_tag == tag:
                break

    def handle_data(self, data):
        if self._open:
            self._open[-1][2].append(data)

    def text_of(self, element_id):
        return self.ids[element_id]["text"]
