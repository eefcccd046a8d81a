"""The visualization pages in a browser: hostile query values stay data.

Each page is loaded in headless Chromium without its graph library. An
injected script would mark <html> with data-pwned; the bar must show the
values as the server received them, and the page's own script must see them
unchanged (it sends them back in its data request, which the test server
records). The last test asks the server itself for the pages."""

import httpx
import pytest

from support.api_server import Server
from support.backend_store import postgres_settings
from support.viz_browser import PageServer, dump_dom, page_effect

INJECT = "document.documentElement.setAttribute('data-pwned','yes')"
# Raw request values, as a client that does not percent-encode sends them.
HOSTILE = {
    "doc_id": f'"><img src=x onerror="{INJECT}"><script>{INJECT}</script>',
    "mode": f"\\\";{INJECT};//'",
    "insertion_method": f"</script><script>{INJECT}</script>\u2028\\",
}


@pytest.fixture(scope="module")
def page_server():
    server = PageServer()
    yield server
    server.close()


@pytest.fixture
def server(page_server):
    """The module's page server, with only this test's requests on record."""
    page_server.requests.clear()
    return page_server


def raw_path(route, values):
    return route + "?" + "&".join(f"{key}={value}" for key, value in values.items())


def assert_not_injected(dom):
    assert "data-pwned" not in dom.root_attributes
    assert "img" not in dom.tags


@pytest.mark.parametrize("page,scripts,status,failure", [
    ("cytoscape", 2, "status", "Failed to load cytoscape.js"),
    ("d3", 4, "message", "Failed to load d3.js. Fetch failed: 501"),
])
def test_hostile_values_stay_text(server, page, scripts, status, failure):
    server.alias(f"/hostile/{page}", raw_path(f"/viz/{page}", HOSTILE))
    dom = dump_dom(server.url + f"/hostile/{page}")
    assert_not_injected(dom)
    assert dom.tags["script"] == scripts
    assert dom.text_of("bar-doc-id") == HOSTILE["doc_id"]
    assert dom.text_of("bar-mode") == HOSTILE["mode"]
    assert dom.text_of("bar-insertion-method") == HOSTILE["insertion_method"]
    # The script read the same values: it asked for them.
    assert dict(server.requested(f"/api/viz/{page}.json")[-1]) == HOSTILE
    assert dom.text_of(status).startswith(failure)


@pytest.mark.parametrize("insertion_method,tree", [("", False), ("Document_Parser_V1", True)])
def test_d3_page_starts_in_tree_mode_for_document_insertion(server, insertion_method, tree):
    dom = dump_dom(server.url + f"/viz/d3?doc_id=d&insertion_method={insertion_method}")
    for control in ("tree", "outward"):
        assert ("checked" in dom.ids[control]["attributes"]) is tree
    for control in ("outward", "inward", "lateral"):
        assert ("disabled" in dom.ids[control]["attributes"]) is not tree
    assert "checked" not in dom.ids["inward"]["attributes"]
    assert dom.text_of("bar-view") == "reify"
    assert dom.text_of("cdc-badge") == "disabled"
    assert dom.text_of("bar-insertion-method") == insertion_method


def test_cytoscape_values_are_raw(server):
    server.requests.clear()
    dom = dump_dom(server.url + "/viz/cytoscape?doc_id=a%22b+c&mode=&x=1")
    assert dom.text_of("bar-doc-id") == "a%22b+c"
    assert dom.text_of("bar-mode") == "reify"
    assert dom.text_of("bar-insertion-method") == ""
    # No insertion_method when absent; doc_id sent as the page holds it.
    assert server.requested("/api/viz/cytoscape.json") == [[("doc_id", "a%22b+c"), ("mode", "reify")]]


def test_go_page_without_its_library(server):
    doc_id = f"<img src=x onerror={INJECT}>"
    dom = dump_dom(server.url + f"/viz/go?doc_id={doc_id}&mode=&insertion_method=%7B%7B")
    assert_not_injected(dom)
    assert dom.text_of("bar-doc-id") == doc_id
    assert dom.text_of("bar-mode") == "reify"
    assert dom.text_of("bar-insertion-method") == "{{"
    assert "Failed to load go.js" in dom.text_of("messages")
    assert dom.ids["relation"]["text"].strip() == "All"
    assert dom.ids["hops"]["attributes"]["value"] == "3"
    # Nothing is fetched before "Render".
    assert not server.requested("/api/viz/d3.json")


def test_pages_through_the_server(pg_dsn, pg_schema):
    """The pages as the server answers them (the PostgreSQL service; the
    pages read no store): the same bytes as the page effect, the drift
    error, and the requests the page route leaves to others."""
    with Server(**postgres_settings(pg_dsn, pg_schema)) as server, httpx.Client(base_url=server.url) as client:
        for path in ("/viz/d3?doc_id=a&mode=graph&insertion_method=document_parser_v1", "/viz/cytoscape", "/viz/go?doc_id={{"):
            answer = client.get(path)
            assert (answer.status_code, answer.headers["content-type"]) == (200, "text/html; charset=utf-8"), path
            assert answer.content == page_effect("GET", path)[2], path
        drift = client.get("/viz/cytoscape?doc_id=a{{b")
        assert drift.status_code == 500
        assert drift.json() == {"code": "MARNIVOLE_TEMPLATE_DRIFT",
                                "message": "Unhandled visualization template expression in /viz/cytoscape"}
        assert client.get("/viz/d3.bundle").json()["code"] == "MARNIVOLE_API_CAPABILITY_NOT_CUT_OVER"
        assert client.get("/api/viz/d3.json?doc_id=a").status_code == 501
        assert client.post("/viz/d3").status_code == 405
