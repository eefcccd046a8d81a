"""A stub OIDC provider on loopback for tests over HTTP (discovery, token,
an RS256 key set made with PyJWT, userinfo), the callback's request and
token helpers, and the two auth stores a server under test provisions users
in (a SQLite file, a PostgreSQL schema)."""

import contextlib
import http.server
import json
import sqlite3
import threading
import time
import urllib.parse

import jwt
import psycopg
from cryptography.hazmat.primitives.asymmetric import rsa
from jwt.algorithms import RSAAlgorithm

SECRET = "callback-test-secret-of-32-bytes!"
CLIENT_SECRET = "client-secret-value"
CLIENT_ID = "app id"
ISSUER = "https://idp.example"
STATE, VERIFIER, NONCE = "st-1", "ver-1", "non-1"
DELETED = [f"{name}=; HttpOnly; Max-Age=0; Path=/; SameSite=Lax"
           for name in ("auth_state", "auth_pkce_verifier", "auth_nonce", "auth_provider")]

PRIVATE_KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
OTHER_KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)


def public_jwk(key, kid):
    return {**json.loads(RSAAlgorithm.to_jwk(key.public_key())), "kid": kid, "use": "sig"}


class Provider(http.server.ThreadingHTTPServer):
    """The stub provider. Each test sets `claims` (of the ID token),
    `userinfo`, and may override any route's answer in `answers`; with
    `own_routes` off, a route without one answers 404."""

    daemon_threads = True

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self, route):
                status, body = outer.answer_for(route, self)
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(status)
                self.send_header("content-length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                self.answer(urllib.parse.urlsplit(self.path).path)

            def do_POST(self):
                length = int(self.headers.get("content-length", "0"))
                self.body = self.rfile.read(length).decode()
                self.answer(urllib.parse.urlsplit(self.path).path)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.server_address[1]}{path}"

    def reset(self):
        self.claims = {}
        self.userinfo = {}
        self.header = {"kid": "k1"}
        self.signing_key = PRIVATE_KEY
        self.answers = {}
        self.own_routes = True
        self.requests = []

    def discovery(self):
        return {"issuer": ISSUER, "authorization_endpoint": ISSUER + "/authorize",
                "token_endpoint": self.url("/token"), "jwks_uri": self.url("/jwks"),
                "userinfo_endpoint": self.url("/userinfo")}

    def id_token(self):
        if self.header.get("alg") == "HS256":
            return jwt.encode(self.claims, "k" * 32, algorithm="HS256", headers=self.header)
        return jwt.encode(self.claims, self.signing_key, algorithm="RS256", headers=self.header)

    def answer_for(self, route, request):
        with self.lock:
            self.requests.append((request.command, request.path, dict(request.headers),
                                  getattr(request, "body", None)))
            if route in self.answers:
                answer = self.answers[route]
                return answer(self) if callable(answer) else answer
            if not self.own_routes:
                return 404, {}
            if route == "/.well-known/openid-configuration":
                return 200, self.discovery()
            if route == "/token":
                return 200, {"id_token": self.id_token(), "access_token": f"access-{self.claims.get('sub', '')}",
                             "token_type": "Bearer"}
            if route == "/jwks":
                return 200, {"keys": [public_jwk(OTHER_KEY, "k0"), public_jwk(PRIVATE_KEY, "k1")]}
            if route == "/userinfo":
                if request.headers.get("authorization") != f"Bearer access-{self.claims.get('sub', '')}":
                    return 401, {"error": "invalid_token"}
                return 200, self.userinfo
            return 404, {}

    def identity(self, sub, email="", **extra):
        """A valid ID token and userinfo for `sub` (e-mail in both)."""
        now = int(time.time())
        email = email or f"{sub}@example.org"
        self.claims = {"iss": ISSUER, "aud": CLIENT_ID, "sub": sub, "iat": now, "exp": now + 300, "nonce": NONCE,
                       "email": email, "name": f"Name {sub}", **extra}
        self.userinfo = {"sub": sub, "email": email}

    def requests_to(self, route):
        return [r for r in self.requests if urllib.parse.urlsplit(r[1]).path == route]


def providers_json(provider, **corp_extra):
    corp = {"discovery_url": provider.url("/.well-known/openid-configuration"),
            "redirect_uri": "https://app.example/api/auth/callback", "client_id": CLIENT_ID,
            "client_secret": CLIENT_SECRET, **corp_extra}
    return json.dumps({"providers": {"corp": corp, "off": {**corp, "allowed": False},
                                     "pinned": {**corp, "issuer": ISSUER, "client_secret": ""},
                                     "elsewhere": {**corp, "issuer": "https://other.example"}}})


def cookie_header(state=STATE, verifier=VERIFIER, nonce=NONCE, provider="corp"):
    pairs = [("auth_state", state), ("auth_pkce_verifier", verifier), ("auth_nonce", nonce),
             ("auth_provider", provider)]
    return "; ".join(f"{name}={value}" for name, value in pairs if value is not None)


def callback(client, query=None, **cookies):
    query = {"state": STATE, "code": "the-code"} if query is None else query
    return client.get("/api/auth/callback", params=query, headers={"cookie": cookie_header(**cookies)})


def token_of(answer, target="/"):
    assert answer.status_code == 307, answer.text
    location = answer.headers["location"]
    assert location.startswith(target + "?token="), location
    assert answer.headers.get_list("set-cookie") == DELETED
    return location[len(target) + len("?token="):]


def claims_of(token):
    return jwt.decode(token, SECRET, algorithms=["HS256"], options={"verify_aud": False})


# ---------------------------------------------------------------------------
# The two auth stores


class SqliteUsers:
    def __init__(self, path):
        self.path = path
        self.url = "sqlite:///" + str(path)  # absolute: a fourth slash

    def rows(self, sql, *args):
        with contextlib.closing(sqlite3.connect(self.path)) as conn:
            return conn.execute(sql.replace("%s", "?"), args).fetchall()

    def run(self, sql, *args):
        with contextlib.closing(sqlite3.connect(self.path)) as conn, conn:
            conn.execute(sql.replace("%s", "?"), args)


class PostgresUsers:
    def __init__(self, dsn, schema):
        self.dsn, self.schema = dsn, schema
        params = dict(item.split("=", 1) for item in dsn.split())
        query = {key: params[key] for key in ("host", "port") if key in params}
        query["options"] = f"-csearch_path={schema}"
        self.url = (f"postgresql://{params.get('user', 'postgres')}@/{params.get('dbname', 'postgres')}?"
                    + urllib.parse.urlencode(query))

    def rows(self, sql, *args):
        with psycopg.connect(self.dsn, autocommit=True, options=f"-csearch_path={self.schema}") as conn:
            return [tuple(row) for row in conn.execute(sql, args).fetchall()]

    def run(self, sql, *args):
        with psycopg.connect(self.dsn, autocommit=True, options=f"-csearch_path={self.schema}") as conn:
            conn.execute(sql, args)
