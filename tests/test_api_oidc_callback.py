"""GET /api/auth/callback over real HTTP: `api_run_server` in a child
process, a stub OIDC provider on loopback (discovery, token, an RS256 key set
made with PyJWT, userinfo), and the users it provisions in a SQLite file or
in a PostgreSQL schema set first in the connection's search path. Tokens are
made and checked with PyJWT, an independent implementation."""

import concurrent.futures
import contextlib
import json
import re
import sqlite3
import time
import urllib.parse
import uuid

import httpx
import psycopg
import pytest

from support.api_server import Server
from support.oidc_stub import (CLIENT_ID, CLIENT_SECRET, DELETED, ISSUER, SECRET, STATE, VERIFIER, PostgresUsers,
                               SqliteUsers, callback, claims_of, providers_json, token_of)


@pytest.fixture(scope="module", params=["sqlite", "postgres"])
def backend(request, provider, tmp_path_factory):
    """(httpx client, users) of a server whose auth store is SQLite or
    PostgreSQL."""
    schema = None
    if request.param == "sqlite":
        users = SqliteUsers(tmp_path_factory.mktemp("auth") / "dir" / "auth.sqlite")
    else:
        dsn = request.getfixturevalue("pg_dsn")
        schema = "auth_" + uuid.uuid4().hex[:16]
        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute(f'CREATE SCHEMA "{schema}"')
        users = PostgresUsers(dsn, schema)
    settings = {"JWT_SECRET": SECRET, "OIDC_PROVIDERS_JSON": providers_json(provider), "AUTH_DB_URL": users.url}
    with Server(**settings) as server, httpx.Client(base_url=server.url) as client:
        yield client, users
    if schema:
        with psycopg.connect(users.dsn, autocommit=True) as conn:
            conn.execute(f'DROP SCHEMA "{schema}" CASCADE')


@pytest.fixture
def stub(provider):
    provider.reset()
    return provider


def unique(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:8]}"


def test_full_login(backend, stub):
    client, users = backend
    login = client.get("/api/auth/login", params={"provider": "corp"})
    assert login.status_code == 307
    nonce = urllib.parse.parse_qs(urllib.parse.urlsplit(login.headers["location"]).query)["nonce"][0]
    cookies = {c.split("=", 1)[0]: c.split("=", 1)[1].split(";")[0] for c in login.headers.get_list("set-cookie")}
    sub = unique("ada")
    stub.identity(sub, email=f"{sub}@Example.org")
    stub.claims["nonce"] = nonce
    stub.claims.pop("name")
    stub.userinfo["name"] = "Ada from userinfo"

    answer = client.get("/api/auth/callback", params={"state": cookies["auth_state"], "code": "c o/de"},
                        headers={"cookie": "; ".join(f"{k}={v}" for k, v in cookies.items())})
    token = token_of(answer)
    claims = claims_of(token)
    assert claims["sub"] == claims["email"] == f"{sub}@Example.org"
    assert (claims["role"], claims["ns"], claims["name"], claims["iss"]) == ("ro", "docs", "Ada from userinfo", "local")
    assert str(uuid.UUID(claims["user_id"], version=4)) == claims["user_id"]
    me = client.get("/api/auth/me", headers={"authorization": f"Bearer {token}"})
    assert me.json() == {"user_id": claims["user_id"], "email": f"{sub}@Example.org",
                         "display_name": "Ada from userinfo", "is_active": True, "role": "ro", "ns": "docs"}

    # The provider saw the login's discovery, then the callback's discovery,
    # the code exchange (form pairs in order, the secret in the body, no
    # basic authentication), the key set and userinfo with the access token
    # as bearer.
    assert [(m, urllib.parse.urlsplit(p).path) for m, p, _, _ in stub.requests] == [
        ("GET", "/.well-known/openid-configuration"), ("GET", "/.well-known/openid-configuration"),
        ("POST", "/token"), ("GET", "/jwks"), ("GET", "/userinfo")]
    _, _, headers, body = stub.requests_to("/token")[0]
    assert headers["Content-Type"] == "application/x-www-form-urlencoded"
    assert "Authorization" not in headers
    assert urllib.parse.parse_qsl(body) == [
        ("client_id", CLIENT_ID), ("grant_type", "authorization_code"), ("code", "c o/de"),
        ("redirect_uri", "https://app.example/api/auth/callback"), ("code_verifier", cookies["auth_pkce_verifier"]),
        ("client_secret", CLIENT_SECRET)]
    assert stub.requests_to("/userinfo")[0][2]["Authorization"] == f"Bearer access-{sub}"

    rows = users.rows("SELECT u.user_id, u.email, u.display_name, u.is_active, u.global_role, u.global_ns, "
                      "u.last_login_at IS NOT NULL, i.issuer, i.email FROM users u "
                      "JOIN external_identities i ON i.user_id = u.user_id WHERE i.subject = %s", sub)
    assert len(rows) == 1
    user_id, email, name, active, role, ns, logged_in, issuer, identity_email = rows[0]
    assert (user_id, email, name, bool(active), role, ns, bool(logged_in), issuer, identity_email) == (
        claims["user_id"], f"{sub}@Example.org", "Ada from userinfo", True, "ro", "docs", True, ISSUER,
        f"{sub}@Example.org")

    # A second login of the same identity with a changed address and name
    # at the provider: the same user, nothing stored changes.
    stub.identity(sub, email=f"{sub}-new@example.org")
    again = claims_of(token_of(callback(client)))
    assert (again["user_id"], again["email"], again["name"]) == (claims["user_id"], f"{sub}@Example.org",
                                                                 "Ada from userinfo")


def test_email_linking_needs_a_verified_address(backend, stub):
    client, users = backend
    email = unique("shared") + "@example.org"
    first = unique("first")
    stub.identity(first, email=email)
    owner = claims_of(token_of(callback(client)))["user_id"]

    refusals = [({}, {}), ({"email_verified": False}, {"email_verified": True}),
                ({"email_verified": "true"}, {}), ({}, {"email_verified": "true"}), ({}, {"email_verified": 1})]
    for claim, member in refusals:
        sub = unique("second")
        stub.identity(sub, email=email, **claim)
        stub.userinfo.update(member)
        refused = callback(client)
        assert (refused.status_code, refused.json()) == (401, {"detail": "OIDC identity email is not verified"})
        assert "set-cookie" not in refused.headers
        assert users.rows("SELECT count(*) FROM external_identities WHERE subject = %s", sub) == [(0,)]
    assert users.rows("SELECT count(*) FROM users WHERE email = %s", email) == [(1,)]

    # Verified by the token, or (the token silent) by userinfo: linked.
    for claim, member in [({"email_verified": True}, {}), ({}, {"email_verified": True})]:
        stub.identity(unique("linked"), email=email, **claim)
        stub.userinfo.update(member)
        linked = claims_of(token_of(callback(client)))
        assert (linked["user_id"], linked["name"]) == (owner, f"Name {first}")
    assert users.rows("SELECT count(*) FROM external_identities WHERE user_id = %s", owner) == [(3,)]


def test_inactive_user_gets_no_token(backend, stub):
    client, users = backend
    stub.identity(unique("gone"))
    user_id = claims_of(token_of(callback(client)))["user_id"]
    users.run("UPDATE users SET is_active = %s WHERE user_id = %s", False, user_id)
    refused = callback(client)
    assert (refused.status_code, refused.json()) == (401, {"detail": "User is inactive"})
    assert "set-cookie" not in refused.headers


def test_concurrent_callbacks_of_one_identity_make_one_user(backend, stub):
    client, users = backend
    sub = unique("twin")
    stub.identity(sub)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        answers = list(pool.map(lambda _: callback(client), range(4)))
    user_ids = {claims_of(token_of(answer))["user_id"] for answer in answers}
    assert len(user_ids) == 1
    assert users.rows("SELECT count(*) FROM users WHERE email = %s", f"{sub}@example.org") == [(1,)]
    assert users.rows("SELECT count(*) FROM external_identities WHERE subject = %s", sub) == [(1,)]


# ---------------------------------------------------------------------------
# The ordered checks (one store is enough: they end before it)


@pytest.fixture(scope="module")
def sqlite_server(provider, tmp_path_factory):
    settings = {"JWT_SECRET": SECRET, "OIDC_PROVIDERS_JSON": providers_json(provider),
                "AUTH_DB_URL": "sqlite:///" + str(tmp_path_factory.mktemp("checks") / "auth.sqlite")}
    with Server(**settings) as server, httpx.Client(base_url=server.url) as client:
        yield client


def expired(seconds):
    def change(stub):
        stub.claims["exp"] = int(time.time()) - seconds
    return change


def set_members(document, **values):
    """Sets members of the stub's `document` ("claims" or "userinfo");
    None removes one."""
    def change(stub):
        target = getattr(stub, document)
        for key, value in values.items():
            if value is None:
                target.pop(key, None)
            else:
                target[key] = value
    return change


def set_claims(**values):
    return set_members("claims", **values)


def set_userinfo(**values):
    return set_members("userinfo", **values)


def answer(route, status, body):
    def change(stub):
        stub.answers[route] = (status, body)
    return change


def discovery_without(key):
    def change(stub):
        document = stub.discovery()
        del document[key]
        stub.answers["/.well-known/openid-configuration"] = (200, document)
    return change


def token_answer(**members):
    def change(stub):
        stub.answers["/token"] = (200, members)
    return change


def header(**values):
    def change(stub):
        stub.header = values
    return change


OK = (307, None)
CASES = [
    # name, query (None: state and code), cookies, change, (status, detail)
    ("provider error, code ignored", {"error": "access_denied", "code": "c"}, {}, None,
     (400, "OIDC Error: access_denied - ")),
    ("provider error with text", {"error": "e", "error_description": "why not"}, {}, None,
     (400, "OIDC Error: e - why not")),
    ("no code", {"state": STATE}, {}, None, (400, "Missing authorization code")),
    ("empty code", {"state": STATE, "code": ""}, {}, None, (400, "Missing authorization code")),
    ("no state", {"code": "c"}, {}, None, (400, "Invalid state")),
    ("other state", {"state": STATE + "x", "code": "c"}, {}, None, (400, "Invalid state")),
    ("all cookies missing", None, {"state": None, "verifier": None, "nonce": None, "provider": None}, None,
     (400, "Invalid state")),
    ("empty state and cookie", {"state": "", "code": "c"}, {"state": ""}, None, OK),
    ("no verifier", None, {"verifier": None, "nonce": None}, None, (400, "Missing PKCE verifier")),
    ("no nonce", None, {"nonce": None, "provider": None}, None, (400, "Missing nonce")),
    ("no provider", None, {"provider": None}, None, (400, "Missing provider")),
    ("empty verifier passes", None, {"verifier": ""}, None, OK),
    ("provider switched off", None, {"provider": "off"}, None, (400, 'OIDC provider "off" is not configured')),
    ("unknown provider", None, {"provider": "x\\y"}, None, (400, 'OIDC provider "x\\\\y" is not configured')),
    ("discovery fails", None, {}, answer("/.well-known/openid-configuration", 503, b""),
     (502, "OIDC discovery request failed")),
    ("discovery not JSON", None, {}, answer("/.well-known/openid-configuration", 200, b"<html>"),
     (502, "OIDC discovery response is invalid")),
    ("no token endpoint", None, {}, discovery_without("token_endpoint"), (502, "OIDC discovery response is invalid")),
    ("token refused", None, {}, answer("/token", 400, {"error": "invalid_grant"}), (502, "OIDC token exchange failed")),
    ("token not JSON", None, {}, answer("/token", 200, b"x"), (502, "OIDC token response is invalid")),
    ("no id_token", None, {}, token_answer(access_token="a"), (400, "Missing id_token")),
    ("no access_token", None, {}, token_answer(id_token="a.b.c", access_token=5), (400, "Missing access_token")),
    ("no jwks_uri", None, {}, discovery_without("jwks_uri"), (502, "OIDC discovery response is invalid")),
    ("key set fails", None, {}, answer("/jwks", 404, {}), (502, "OIDC JWKS request failed")),
    ("key set invalid", None, {}, answer("/jwks", 200, {"keys": {}}), (502, "OIDC JWKS is invalid")),
    ("HS256 id_token", None, {}, header(alg="HS256", kid="nowhere"), (401, "Invalid id_token algorithm")),
    ("no kid", None, {}, header(), (401, "id_token missing kid")),
    ("unknown kid", None, {}, header(kid="k9"), (401, "id_token kid is not trusted")),
    ("wrong key of the set", None, {}, header(kid="k0"), (401, "Invalid id_token")),
    ("expired 30 s ago", None, {}, expired(30), OK),
    ("expired 61 s ago", None, {}, expired(61), (401, "Invalid id_token")),
    ("no iat", None, {}, set_claims(iat=None), (401, "Invalid id_token")),
    ("other issuer", None, {}, set_claims(iss="https://evil.example"), (401, "Invalid id_token")),
    ("other audience", None, {}, set_claims(aud="other"), (401, "Invalid id_token")),
    ("other nonce", None, {}, set_claims(nonce="n"), (401, "Invalid nonce")),
    ("two audiences, no azp", None, {}, set_claims(aud=[CLIENT_ID, "other"]),
     (401, "id_token azp does not match client_id")),
    ("one audience, other azp", None, {}, set_claims(azp="other"), OK),
    ("no userinfo endpoint", None, {}, discovery_without("userinfo_endpoint"),
     (502, "OIDC discovery response is invalid")),
    ("userinfo fails", None, {}, answer("/userinfo", 500, {}), (502, "OIDC userinfo request failed")),
    ("userinfo not JSON", None, {}, answer("/userinfo", 200, b"{"), (502, "OIDC userinfo is invalid")),
    ("sub not a string", None, {}, set_claims(sub=5), (401, "Invalid id_token")),
    ("userinfo sub differs", None, {}, set_userinfo(sub="someone"),
     (401, "userinfo subject does not match validated id_token subject")),
    ("e-mails differ in case", None, {}, lambda stub: stub.userinfo.update(email=stub.userinfo["email"].upper()),
     (401, "userinfo email does not match validated id_token email")),
    ("e-mail only in userinfo", None, {}, set_claims(email=None), OK),
    ("no e-mail", None, {}, lambda stub: (stub.claims.pop("email"), stub.userinfo.pop("email")),
     (400, "OIDC identity missing email")),
    ("e-mail not a string", None, {}, lambda stub: (stub.claims.update(email=1), stub.userinfo.pop("email")),
     (400, "OIDC identity missing email")),
]


@pytest.mark.parametrize("query,cookies,change,expected", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_callback_checks(sqlite_server, stub, query, cookies, change, expected):
    stub.identity(unique("check"), email=unique("x") + "@example.org")
    if change:
        change(stub)
    result = callback(sqlite_server, query, **cookies)
    if expected == OK:
        token_of(result)
        return
    assert (result.status_code, result.json()) == (expected[0], {"detail": expected[1]})
    assert "set-cookie" not in result.headers
    for secret in (CLIENT_SECRET, "access-", SECRET, VERIFIER):
        assert secret not in result.text


def test_issuer_comes_from_the_configuration_first(sqlite_server, stub):
    stub.identity(unique("pin"))
    # "pinned": the configured issuer (equal to the token's) and no secret.
    stub.answers["/.well-known/openid-configuration"] = (200, {**stub.discovery(), "issuer": 7})
    token_of(callback(sqlite_server, provider="pinned"))
    body = stub.requests_to("/token")[-1][3]
    assert [key for key, _ in urllib.parse.parse_qsl(body, keep_blank_values=True)] == [
        "client_id", "grant_type", "code", "redirect_uri", "code_verifier"]
    # Without an issuer anywhere: 502, but only after the key checks.
    stub.header = {"kid": "k9"}
    refused = callback(sqlite_server)
    assert (refused.status_code, refused.json()) == (401, {"detail": "id_token kid is not trusted"})
    stub.header = {"kid": "k1"}
    refused = callback(sqlite_server)
    assert (refused.status_code, refused.json()) == (502, {"detail": "OIDC discovery response is invalid"})
    # A configured issuer other than the token's.
    refused = callback(sqlite_server, provider="elsewhere")
    assert (refused.status_code, refused.json()) == (401, {"detail": "Invalid id_token"})


def test_query_is_form_decoded_and_strict(sqlite_server, stub):
    twice = sqlite_server.get("/api/auth/callback?code=a&code=b")
    assert twice.status_code == 400
    assert twice.text.startswith("Failed to deserialize query string")
    decoded = sqlite_server.get("/api/auth/callback?error=a+b%21&other=1")
    assert decoded.json() == {"detail": "OIDC Error: a b! - "}


# ---------------------------------------------------------------------------
# Settings read by the callback


def test_development_mode_and_ui_url(provider, stub, tmp_path):
    stub.identity(unique("ui"))
    base = {"JWT_SECRET": SECRET, "OIDC_PROVIDERS_JSON": providers_json(provider),
            "AUTH_DB_URL": "sqlite:///" + str(tmp_path / "auth.sqlite")}
    with Server(**base, AUTH_MODE="Dev") as server, httpx.Client(base_url=server.url) as client:
        refused = callback(client)
        assert (refused.status_code, refused.json()) == (400, {"detail": "OIDC callback disabled (AUTH_MODE=dev)"})
    with Server(**base, UI_URL="https://ui.example/app") as server, httpx.Client(base_url=server.url) as client:
        token_of(callback(client), target="https://ui.example/app")
    with Server(**base, UI_URL="https://ui.example/\x01") as server, httpx.Client(base_url=server.url) as client:
        bad = callback(client)
        assert (bad.status_code, bad.json()) == (500, {"detail": "Invalid redirect URL"})
        assert bad.headers.get_list("set-cookie") == DELETED


@pytest.mark.parametrize(
    "url,detail",
    [("SQLITE:///auth.sqlite", "Auth store failed: AUTH_DB_URL backend is not supported"),
     ("mysql://user:hunter2@h/db", "Auth store failed: AUTH_DB_URL backend is not supported"),
     ("postgresql://user:hunter2@127.0.0.1:1/db?connect_timeout=5", None)],
)
def test_auth_store_failures(provider, stub, url, detail):
    stub.identity(unique("store"))
    settings = {"JWT_SECRET": SECRET, "OIDC_PROVIDERS_JSON": providers_json(provider), "AUTH_DB_URL": url}
    with Server(**settings) as server, httpx.Client(base_url=server.url) as client:
        failed = callback(client)
    assert failed.status_code == 500
    text = failed.json()["detail"]
    if detail:
        assert text == detail
    else:
        assert re.match(r"Auth store failed: PostgreSQL operation failed: ", text), text
    assert "hunter2" not in failed.text and "set-cookie" not in failed.headers


def test_unset_auth_db_url_uses_auth_sqlite_in_the_working_directory(provider, stub, tmp_path):
    stub.identity(unique("cwd"))
    script = f"import os; os.chdir({str(tmp_path)!r}); import marnivole._native as n; n.api_run_server()"
    settings = {"JWT_SECRET": SECRET, "OIDC_PROVIDERS_JSON": providers_json(provider)}
    with Server(script=script, **settings) as server, httpx.Client(base_url=server.url) as client:
        token_of(callback(client))
    with contextlib.closing(sqlite3.connect(tmp_path / "auth.sqlite")) as conn:
        assert conn.execute("SELECT count(*) FROM users").fetchone() == (1,)
