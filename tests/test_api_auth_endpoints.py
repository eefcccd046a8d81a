"""The authentication endpoints over real HTTP: dev-token, me, logout and
the login (development and OIDC), against `api_run_server` in a child
process; the OIDC provider is the stub of support.oidc_stub on loopback. Tokens
are checked with PyJWT, an independent implementation."""

import base64
import contextlib
import hashlib
import json
import re
import urllib.parse

import httpx
import jwt
import pytest

from support.api_server import Server

SECRET = "endpoint-test-secret-of-32-bytes!"
DEV = {"AUTH_MODE": "dev", "JWT_SECRET": SECRET}
COOKIE_SUFFIX = "; HttpOnly; Max-Age=600; Path=/; SameSite=Lax"


def decode(token, **options):
    claims = jwt.decode(token, SECRET, algorithms=["HS256"], options={"verify_aud": False}, **options)
    header = jwt.get_unverified_header(token)
    assert header == {"typ": "JWT", "alg": "HS256"}
    assert claims["exp"] - claims["iat"] == 14400
    return claims


@pytest.fixture(scope="module")
def dev_server():
    with Server(**DEV) as server, httpx.Client(base_url=server.url) as client:
        yield client


# ---------------------------------------------------------------------------
# POST /auth/dev-token


@pytest.mark.parametrize(
    "body,claims",
    [
        ({}, {"sub": "dev", "ns": "docs", "role": "ro", "iss": "local"}),
        ([1, 2], {"sub": "dev", "ns": "docs", "role": "ro", "iss": "local"}),
        ({"username": "Ann", "role": "rw", "ns": " a, b ,, "}, {"sub": "Ann", "ns": ["a", "b"], "role": "rw", "iss": "local"}),
        ({"username": 5, "role": 7, "ns": ""}, {"sub": "dev", "ns": "docs", "role": "ro", "iss": "local"}),
        ({"ns": "work"}, {"sub": "dev", "ns": "work", "role": "ro", "iss": "local"}),
        ({"capabilities": ""}, {"sub": "dev", "ns": "docs", "role": "ro", "iss": "local", "capabilities": None}),
        ({"capabilities": None}, {"sub": "dev", "ns": "docs", "role": "ro", "iss": "local"}),
        ({"capabilities": ["A", 1]}, {"sub": "dev", "ns": "docs", "role": "ro", "iss": "local", "capabilities": ["A", 1]}),
    ],
)
def test_dev_token_claims(dev_server, body, claims):
    answer = dev_server.post("/auth/dev-token", json=body)
    assert answer.status_code == 200
    assert answer.headers["content-type"] == "application/json"
    token = answer.json()["token"]
    decoded = decode(token)
    keys = ["sub", "ns", "role", "iat", "exp", "iss"] + (["capabilities"] if "capabilities" in claims else [])
    assert list(decoded) == keys
    assert {key: decoded[key] for key in claims} == claims


def test_dev_token_refusals(dev_server):
    for role in ("RW", "", "admin"):
        answer = dev_server.post("/auth/dev-token", json={"role": role})
        assert (answer.status_code, answer.json()) == (400, {"detail": "role must be one of ['ro', 'rw']"})
    not_json = dev_server.post("/auth/dev-token", content=b"{", headers={"content-type": "application/json"})
    assert not_json.status_code == 400 and not_json.headers["content-type"].startswith("text/plain")
    assert dev_server.post("/auth/dev-token", content=b"{}").status_code == 415


def test_dev_token_outside_development_mode():
    with Server(AUTH_MODE="development", JWT_SECRET=SECRET) as server, httpx.Client(base_url=server.url) as client:
        answer = client.post("/auth/dev-token", json={})
        assert (answer.status_code, answer.json()) == (404, {"detail": "Dev token endpoint is disabled"})
        # The body extractor answers first, also when the endpoint is off.
        assert client.post("/auth/dev-token", content=b"x", headers={"content-type": "application/json"}).status_code == 400
        assert client.post("/auth/dev-token", content=b"{}", headers={"content-type": "text/plain"}).status_code == 415


@pytest.mark.parametrize(
    "settings,detail",
    [({"AUTH_MODE": "DEV"}, "JWT secret is not configured"),
     ({"AUTH_MODE": "dev", "JWT_SECRET": ""}, "JWT secret is not configured"),
     ({"AUTH_MODE": "dev", "JWT_SECRET": SECRET, "JWT_ALG": "hs256"}, "Dev token minting requires JWT_ALG=HS256")],
)
def test_dev_token_settings(settings, detail):
    with Server(**settings) as server, httpx.Client(base_url=server.url) as client:
        answer = client.post("/auth/dev-token", json={})
        assert (answer.status_code, answer.json()) == (500, {"detail": detail})
        assert SECRET not in answer.text


def test_issuer_audience_and_the_role_gate():
    settings = {**DEV, "JWT_ISS": "", "JWT_AUD": "aud-1", "MARNIVOLE_SERVER_REQUIRED_ROLES": "rw"}
    with Server(**settings) as server, httpx.Client(base_url=server.url) as client:
        rw = client.post("/auth/dev-token", json={"role": "rw"}).json()["token"]
        ro = client.post("/auth/dev-token", json={}).json()["token"]
        claims = decode(rw, audience="aud-1")
        assert list(claims)[-2:] == ["iss", "aud"] and claims["iss"] == "" and claims["aud"] == "aud-1"
        # The tokens pass (or not) the gate of the same server.
        assert client.get("/api/runs/r1", headers={"authorization": f"Bearer {rw}"}).status_code == 501
        assert client.get("/api/runs/r1", headers={"authorization": f"Bearer {ro}"}).status_code == 403
        assert client.get("/api/runs/r1").status_code == 403
        # The authentication routes are not gated.
        assert client.post("/api/auth/logout").status_code == 200


# ---------------------------------------------------------------------------
# GET /api/auth/me, POST /api/auth/logout


def test_me(dev_server):
    token = dev_server.post("/auth/dev-token", json={"username": "ann", "role": "rw", "ns": "a,b"}).json()["token"]
    me = dev_server.get("/api/auth/me", headers={"authorization": f"bearer {token}"})
    assert me.status_code == 200
    assert me.text == ('{"user_id":"ann","email":"ann","display_name":null,"is_active":true,"role":"rw",'
                       '"ns":["a","b"]}')

    app_token = jwt.encode({"sub": "a@x.io", "user_id": "u-1", "email": "a@x.io", "name": "Ann", "role": "ro",
                            "ns": "docs", "exp": 4102444800}, SECRET, algorithm="HS256")
    me = dev_server.get("/api/auth/me", headers={"authorization": f"Bearer {app_token}"})
    assert me.json() == {"user_id": "u-1", "email": "a@x.io", "display_name": "Ann", "is_active": True,
                         "role": "ro", "ns": "docs"}

    blank_id = jwt.encode({"sub": "s", "user_id": "", "exp": 4102444800}, SECRET, algorithm="HS256")
    for headers in ({}, {"authorization": f"Bearer {blank_id}"}, {"authorization": f"Bearer {token}x"}):
        refused = dev_server.get("/api/auth/me", headers=headers)
        assert (refused.status_code, refused.json()) == (401, {"detail": "Not authenticated"})


def test_me_in_header_mode_and_logout():
    with Server() as server, httpx.Client(base_url=server.url) as client:
        me = client.get("/api/auth/me", headers={"x-marnivole-roles": "rw"})
        assert (me.status_code, me.json()) == (401, {"detail": "Not authenticated"})
        logout = client.post("/api/auth/logout", content=b"ignored")
        assert (logout.status_code, logout.text) == (200, '{"ok":true}')
        assert "set-cookie" not in logout.headers


# ---------------------------------------------------------------------------
# GET /api/auth/login, development mode


def test_development_login_ends_in_a_token_the_server_accepts(dev_server):
    login = dev_server.get("/api/auth/login")
    assert login.status_code == 307
    assert login.content == b""
    assert "set-cookie" not in login.headers
    location = login.headers["location"]
    assert location.startswith("/?token=")
    token = location.removeprefix("/?token=")
    claims = decode(token)
    assert list(claims) == ["sub", "user_id", "email", "name", "role", "ns", "iat", "exp", "iss"]
    assert claims["sub"] == claims["email"] == "dev@example.com"
    assert (claims["user_id"], claims["name"], claims["role"], claims["iss"]) == ("dev", "Dev User", "ro", "local")
    assert claims["ns"] == ["docs", "conversation", "workflow", "wisdom"]
    me = dev_server.get("/api/auth/me", headers={"authorization": f"Bearer {token}"})
    assert me.json()["user_id"] == "dev"


@pytest.mark.parametrize(
    "query,target",
    [
        ({}, "https://ui.example/app?x=1?token="),
        ({"redirect_uri": "/after/login"}, "/after/login?token="),
        ({"redirect_uri": "https://UI.example:443/done"}, "https://UI.example:443/done?token="),
        ({"redirect_uri": "//evil.example/"}, None),
        ({"redirect_uri": "/\\evil.example"}, None),
        ({"redirect_uri": "https://evil.example/"}, None),
        ({"redirect_uri": "https://ui.example@evil.example/"}, None),
        ({"redirect_uri": "http://ui.example/"}, None),
        ({"redirect_uri": ""}, None),
        ({"redirect_uri": "javascript:alert(1)"}, None),
    ],
)
def test_development_redirect_rule(query, target):
    settings = {**DEV, "UI_URL": "https://ui.example/app?x=1", "DEV_AUTH_EMAIL": "e@x", "DEV_AUTH_NS": "a, b"}
    with Server(**settings) as server, httpx.Client(base_url=server.url) as client:
        login = client.get("/api/auth/login", params=query)
        if target is None:
            assert (login.status_code, login.json()) == (
                400, {"detail": "redirect_uri must be a path or on the UI_URL origin"})
            return
        assert login.status_code == 307
        location = login.headers["location"]
        assert location.startswith(target)
        claims = decode(location[len(target):])
        assert (claims["sub"], claims["ns"]) == ("e@x", ["a", "b"])


def test_development_login_settings():
    with Server(AUTH_MODE="Dev") as server, httpx.Client(base_url=server.url) as client:
        login = client.get("/api/auth/login")
        assert (login.status_code, login.json()) == (500, {"detail": "JWT secret is not configured"})
    with Server(**DEV, JWT_ALG="RS256") as server, httpx.Client(base_url=server.url) as client:
        login = client.get("/api/auth/login")
        assert (login.status_code, login.json()) == (500, {"detail": "Dev token minting requires JWT_ALG=HS256"})
    with Server(**DEV, UI_URL="https://ui.example/\n") as server, httpx.Client(base_url=server.url) as client:
        login = client.get("/api/auth/login")
        assert (login.status_code, login.json()) == (500, {"detail": "Invalid redirect URL"})


# ---------------------------------------------------------------------------
# GET /api/auth/login, OIDC mode, against a stub provider


@contextlib.contextmanager
def discovery(provider, routes):
    """The stub provider, within the block answering path -> (status, body)
    from `routes` and 404 to every other route; what it was asked stays in
    its `requests` afterwards."""
    provider.reset()
    provider.answers, provider.own_routes = dict(routes), False
    try:
        yield provider
    finally:
        provider.answers, provider.own_routes = {}, True


def providers(discovery, **extra):
    corp = {"discovery_url": discovery.url("/.well-known/openid-configuration"),
            "redirect_uri": "https://app.example/api/auth/callback", "client_id": "app id",
            "client_secret": "client-secret-value", **extra}
    return json.dumps({"providers": {"corp": corp, "off": {**corp, "allowed": False}}, "default_provider": "corp"})


def test_oidc_login_redirect_and_cookies(provider):
    endpoint = b'{"authorization_endpoint": "https://idp.example/authorize?tenant=t#frag"}'
    with discovery(provider, {"/.well-known/openid-configuration": (200, endpoint)}) as idp:
        settings = {"JWT_SECRET": SECRET, "OIDC_PROVIDERS_JSON": providers(idp)}
        with Server(**settings) as server, httpx.Client(base_url=server.url) as client:
            first = client.get("/api/auth/login")
            second = client.get("/api/auth/login", params={"provider": "corp"})
    assert [path for _, path, _, _ in idp.requests] == ["/.well-known/openid-configuration"] * 2
    assert first.status_code == 307 and first.content == b""
    location = first.headers["location"]
    assert SECRET not in location and "client-secret-value" not in location
    pattern = (r"https://idp\.example/authorize\?tenant=t&client_id=app\+id&response_type=code"
               r"&scope=openid\+email\+profile&redirect_uri=https%3A%2F%2Fapp\.example%2Fapi%2Fauth%2Fcallback"
               r"&state=([0-9a-f]{64})&code_challenge=([A-Za-z0-9_-]{43})&code_challenge_method=S256"
               r"&nonce=([0-9a-f]{64})#frag")
    match = re.fullmatch(pattern, location)
    assert match, location
    cookies = first.headers.get_list("set-cookie")
    assert [cookie.split("=", 1)[0] for cookie in cookies] == [
        "auth_state", "auth_pkce_verifier", "auth_nonce", "auth_provider"]
    assert all(cookie.endswith(COOKIE_SUFFIX) for cookie in cookies)
    values = [cookie.split("=", 1)[1].removesuffix(COOKIE_SUFFIX) for cookie in cookies]
    assert values[0] == match.group(1) and values[2] == match.group(3) and values[3] == "corp"
    challenge = base64.urlsafe_b64encode(hashlib.sha256(values[1].encode()).digest()).rstrip(b"=").decode()
    assert challenge == match.group(2)
    assert re.fullmatch("[0-9a-f]{64}", values[1])
    assert second.headers.get_list("set-cookie")[0] != cookies[0]


@pytest.mark.parametrize(
    "routes,query,status,detail",
    [
        ({}, {"redirect_uri": ""}, 400, "redirect_uri override is only allowed when AUTH_MODE=dev"),
        ({}, {"provider": "off"}, 400, 'OIDC provider "off" is not configured'),
        ({}, {"provider": "nope\t"}, 400, 'OIDC provider "nope\\t" is not configured'),
        ({}, {}, 502, "OIDC discovery request failed"),
        ({"/.well-known/openid-configuration": (500, b"{}")}, {}, 502, "OIDC discovery request failed"),
        ({"/.well-known/openid-configuration": (200, b"<html>")}, {}, 502, "OIDC discovery response is invalid"),
        ({"/.well-known/openid-configuration": (200, b'{"authorization_endpoint": 1}')}, {}, 502,
         "OIDC discovery response is invalid"),
        ({"/.well-known/openid-configuration": (200, b'{"authorization_endpoint": "/relative"}')}, {}, 502,
         "OIDC authorization endpoint is invalid"),
    ],
)
def test_oidc_login_failures(provider, routes, query, status, detail):
    with discovery(provider, routes) as idp:
        with Server(JWT_SECRET=SECRET, OIDC_PROVIDERS_JSON=providers(idp)) as server, \
                httpx.Client(base_url=server.url) as client:
            login = client.get("/api/auth/login", params=query)
    assert (login.status_code, login.json()) == (status, {"detail": detail})
    assert "set-cookie" not in login.headers
    assert "client-secret-value" not in login.text


@pytest.mark.parametrize(
    "table,detail",
    [(None, "OIDC provider is not configured"), ("   ", "OIDC provider is not configured"),
     ("{}", "OIDC provider is not configured"),
     ('{"providers": {"a": {"discovery_url": "d", "redirect_uri": "r", "client_secret": "s3cr3t"}}}',
      "OIDC provider configuration is invalid")],
)
def test_oidc_provider_table(table, detail):
    settings = {} if table is None else {"OIDC_PROVIDERS_JSON": table}
    with Server(**settings) as server, httpx.Client(base_url=server.url) as client:
        login = client.get("/api/auth/login")
        assert (login.status_code, login.json()) == (400, {"detail": detail})


def test_login_query_is_form_decoded_and_strict():
    with Server(**DEV) as server, httpx.Client(base_url=server.url) as client:
        twice = client.get("/api/auth/login?provider=a&provider=b")
        assert twice.status_code == 400
        assert twice.text.startswith("Failed to deserialize query string")
        decoded = client.get("/api/auth/login?redirect_uri=%2Fa+b&other=1&other=2")
        assert decoded.status_code == 307
        assert decoded.headers["location"].startswith("/a b?token=")
