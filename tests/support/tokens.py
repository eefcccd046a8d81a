"""The one way the suites mint the JWTs a server under test takes.

`Tokens(key, lifetime, algorithm, issued_at, **defaults)` signs with `key`
(HS256 unless `algorithm` names another). A token holds, in this order: its
"sub" and "roles" (the call's, else the defaults'), the other defaults, an
"iat" of now when `issued_at`, an "exp" of now plus `lifetime` seconds, and
last the call's other claims, which win over all of these. A "sub" or
"roles" of None leaves the claim out; "roles" is written as a list.

A module mints its tokens when it is imported, which is when the suite is
collected, and uses them until its last test runs: the default lifetime,
four hours (as the server's own tokens), outlasts a whole suite on a busy
machine."""

import time

import jwt

_UNSET = object()


class Tokens:
    def __init__(self, key, lifetime=14400, algorithm="HS256", issued_at=False, **defaults):
        self.key, self.lifetime, self.algorithm, self.issued_at = key, lifetime, algorithm, issued_at
        self.defaults = defaults

    def token(self, sub=_UNSET, roles=_UNSET, **claims):
        """The signed token."""
        now = int(time.time())
        defaults = dict(self.defaults)
        default_sub, default_roles = defaults.pop("sub", None), defaults.pop("roles", None)
        sub = default_sub if sub is _UNSET else sub
        roles = default_roles if roles is _UNSET else roles
        payload = {} if sub is None else {"sub": sub}
        if roles is not None:
            payload["roles"] = list(roles)
        payload.update(defaults)
        if self.issued_at:
            payload["iat"] = now
        payload["exp"] = now + self.lifetime
        payload.update(claims)
        return jwt.encode(payload, self.key, algorithm=self.algorithm)

    def bearer(self, sub=_UNSET, roles=_UNSET, **claims):
        """The authorization header of the token."""
        return {"authorization": f"Bearer {self.token(sub, roles, **claims)}"}
