"""The error texts that the two stores word each in its own way, and the
normaliser that replaces each backend's wording by a neutral one. Shared
by the parity suites of the store protocols and of the HTTP API."""

# (SQLite's form, PostgreSQL's form) of one text; {} is the shared part.
MESSAGE_PAIRS = [
    ("SQLite operation failed: {}", "PostgreSQL operation failed: {}"),  # then each engine's own text
    ("recorded runtime transition conflict: {}", "recorded runtime conflict: {}"),
    # A refused transition: the reducer's message, prefixed on SQLite only.
    ("invalid recorded runtime transition: {}", "{}"),
    ("transaction aborted: requested by SQLite JSON ABI abort flag",
     "transaction aborted: requested by PostgreSQL JSON ABI abort flag"),
    ("transaction aborted: unsupported SQLite batch operation",
     "transaction aborted: unsupported PostgreSQL batch operation"),
    ("invalid SQLite store payload: {}", "invalid PostgreSQL store payload: {}"),
]
ENGINE_TEXT = "<the database engine's text>"


def normal_message(backend, message):
    """The message with its backend's own wording replaced by a neutral one.
    A PostgreSQL text without a prefix of its own is left as it is, so the
    SQLite form whose PostgreSQL counterpart is the bare text loses its
    prefix."""
    side = 0 if backend == "sqlite" else 1
    for pair in MESSAGE_PAIRS:
        pattern = pair[side]
        if "{}" not in pattern:
            if message == pattern:
                return pair[0].replace("SQLite ", "")
            continue
        head, tail = pattern.split("{}")
        if message.startswith(head) and message.endswith(tail) and (head or tail):
            inner = message[len(head):len(message) - len(tail)]
            if pair is MESSAGE_PAIRS[0]:
                inner = ENGINE_TEXT
            if pair[1] == "{}":
                return normal_message(backend, inner)
            return f"<{pair[0].split(':')[0]}>: {normal_message(backend, inner)}"
    return message


# Texts that a PostgreSQL text value or index cannot hold: U+0000, bytes that
# are not UTF-8 (neither a JSON body nor a target can carry them: the door
# refuses such a target on both backends), a value past a limit of the
# database (an id longer than an index entry takes, a few kilobytes). The PostgreSQL service refuses the request
# that carries one as the client's error, 422 MARNIVOLE_INVALID_REQUEST
# naming the field (an MCP tool: that answer inside its -32000 error); the
# SQLite store keeps such a text like any other and answers as it would for
# an ordinary one. Where the backends' answers to one request part, this is
# the one way allowed: the outcome on PostgreSQL as the HTTP suites compare
# outcomes, (status, code), or for an MCP tool ("mcp", error code, data code).
POSTGRES_TEXT_REFUSAL = {
    "http": (422, "MARNIVOLE_INVALID_REQUEST"),
    "mcp": ("mcp", -32000, "MARNIVOLE_INVALID_REQUEST"),
}
