"""The MCP endpoints over HTTP against a server without a backend (so every
mapped tool answers -32000 with the 501 body), `api_mcp_result`, and a
history tool's streamed answer on a SQLite server."""

import hashlib
import json

import httpx
import pytest

import marnivole._native as native
from support.api_server import Server
from support.backend_store import sqlite_backend

FORBIDDEN = b'{"code":"MARNIVOLE_AUTH_FORBIDDEN","message":"required role missing"}'
ALLOWED = {"x-marnivole-roles": "ro"}
SHARED_SERVER = {"MARNIVOLE_SERVER_REQUIRED_ROLES": "ro"}  # the one server behind `client`


def rpc(client, body, path="/mcp/workflow", headers=ALLOWED):
    return client.post(path, content=json.dumps(body), headers={"content-type": "application/json", **headers})


@pytest.mark.parametrize(
    "path,count,first,last",
    [
        ("/mcp/workflow", 44, "workflow.blocked_runs", "workflow.visibility_snapshot"),
        ("/mcp/workflow?debug=1", 44, "workflow.blocked_runs", "workflow.visibility_snapshot"),
        ("/mcp/conversation", 5, "conversation.ask", "conversation.run_status"),
        ("/mcp", 11, "document_id_from_file_name", "propose_vector"),
    ],
)
def test_tools_list(client, path, count, first, last):
    answer = rpc(client, {"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {"cursor": "x"}}, path)
    assert answer.status_code == 200
    assert answer.headers["content-type"] == "application/json"
    text = answer.text
    assert text.startswith('{"jsonrpc":"2.0","id":1,"result":{"tools":[{"description":null,"inputSchema":'
                           '{"additionalProperties":false,')
    assert " " not in text.replace("Native application", "")
    tools = answer.json()["result"]["tools"]
    assert len(tools) == count
    assert (tools[0]["name"], tools[-1]["name"]) == (first, last)
    for tool in tools:
        assert list(tool) == ["description", "inputSchema", "name", "outputSchema", "title"]
        assert list(tool["inputSchema"])[0] == "additionalProperties"


@pytest.mark.parametrize(
    "path,size,digest",
    [
        ("/mcp", 7099, "2d849c108a4e55b6e58ca10aba20899cdd7cd4f51a9b8916d812d52ab53f2bda"),
        ("/mcp/conversation", 1665, "292ba17a5c3ddcd1be68bc84b9798ef296e3dad4c40ba0c31f1186867e9a1144"),
        ("/mcp/workflow", 15275, "0e4958a13be04799e17449e7f9fb9feef7f91a86b3664f503ad7d3af681efa89"),
    ],
)
def test_tools_list_bytes_are_pinned(client, path, size, digest):
    """Every advertised schema, byte for byte: a changed tool row shows here."""
    text = rpc(client, {"jsonrpc": "2.0", "id": 1, "method": "tools/list"}, path).content
    assert (len(text), hashlib.sha256(text).hexdigest()) == (size, digest)


@pytest.mark.parametrize("request_id", [None, "abc", 1.5, -7, True, {"k": [1]}, [1, "x"]])
def test_ids_of_every_json_type_come_back(client, request_id):
    body = {"method": "tools/list"} if request_id is None else {"id": request_id, "method": "tools/list"}
    assert rpc(client, body, "/mcp/conversation").json()["id"] == request_id


@pytest.mark.parametrize(
    "body",
    [{"id": 3, "method": "initialize"}, {"id": 3, "method": "Tools/List"}, {"id": 3, "method": 5}, {"id": 3},
     [], "tools/list", {"id": 3, "method": "tools/list "}],
)
def test_unknown_methods(client, body):
    answer = rpc(client, body)
    assert answer.status_code == 400
    expected_id = 3 if isinstance(body, dict) else None
    assert answer.content == json.dumps(
        {"jsonrpc": "2.0", "id": expected_id, "error": {"code": -32601, "message": "Method not found"}},
        separators=(",", ":")).encode()


def test_jsonrpc_member_is_not_read(client):
    for version in ("1.0", None):
        body = {"id": 1, "method": "tools/list"} if version is None else {"jsonrpc": version, "id": 1, "method": "tools/list"}
        assert rpc(client, body).status_code == 200


@pytest.mark.parametrize(
    "params",
    [None, {}, {"name": "kg_k_hop", "arguments": {"start_ids": ["a"]}}, {"name": "conversation.ask"},
     {"name": "workflow.run_status", "arguments": {"run_id": ""}}, {"name": "workflow.run_status", "arguments": [1]},
     {"name": 5}],
)
def test_calls_that_map_to_nothing(client, params):
    body = {"id": "c", "method": "tools/call"}
    if params is not None:
        body["params"] = params
    answer = rpc(client, body)
    assert answer.status_code == 200
    assert answer.json() == {"jsonrpc": "2.0", "id": "c",
                             "error": {"code": -32602, "message": "Tool not cut over or invalid arguments"}}


@pytest.mark.parametrize("path", ["/mcp", "/mcp/conversation", "/mcp/workflow"])
def test_mapped_calls_reach_the_service_on_every_route(client, path):
    answer = rpc(client, {"id": 9, "method": "tools/call",
                          "params": {"name": "workflow.run_events", "arguments": {"run_id": "r/1", "limit": 5}}}, path)
    assert answer.status_code == 200
    assert answer.json() == {
        "jsonrpc": "2.0", "id": 9,
        "error": {"code": -32000, "message": "Native application service error",
                  "data": {"code": "MARNIVOLE_API_CAPABILITY_NOT_CUT_OVER",
                           "message": "Native application capability is not cut over", "method": "GET",
                           "path": "/api/workflow/runs/r%2F1/events/poll?after_seq=0&limit=5",
                           "contract_version": 1}}}


def test_framework_rejections_come_before_the_gate(client):
    plain = client.post("/mcp", content=b"{}", headers={"content-type": "text/plain"})
    assert plain.status_code == 415
    assert client.post("/mcp", content=b"{", headers={"content-type": "application/json"}).status_code == 400
    assert client.post("/mcp", content=b"{" * (2097152 + 1),
                       headers={"content-type": "application/json"}).status_code == 413
    refused = client.post("/mcp", content=b'{"method":"tools/list"}', headers={"content-type": "application/json"})
    assert refused.status_code == 403 and refused.content == FORBIDDEN
    unknown = client.post("/mcp", content=b'{"method":"x"}', headers={"content-type": "application/json"})
    assert unknown.status_code == 403
    assert client.get("/mcp").status_code == 405


@pytest.mark.parametrize(
    "payload,answer",
    [
        ('{"id":7,"result":{"ok":true}}', '{"jsonrpc":"2.0","id":7,"result":{"ok":true}}'),
        ('{"result":1,"id":null}', '{"jsonrpc":"2.0","id":null,"result":1}'),
        ('[7,{"b":1,"a":2}]', '{"jsonrpc":"2.0","id":7,"result":{"b":1,"a":2}}'),
    ],
)
def test_api_mcp_result(payload, answer):
    assert native.api_mcp_result(payload) == answer


@pytest.mark.parametrize(
    "payload,message",
    [
        ('{"id":7}', "missing field `result` at line 1 column 8"),
        ('{"id":7,"result":1,"x":0}', "unknown field `x`, expected `id` or `result` at line 1 column 22"),
        ('{"id":7,"id":8,"result":1}', "duplicate field `id` at line 1 column 12"),
        ("[7]", "invalid length 1, expected struct McpResultRequest with 2 elements at line 1 column 3"),
        ("[7,1,2]", "trailing characters at line 1 column 6"),
    ],
)
def test_api_mcp_result_refusals(payload, message):
    with pytest.raises(native.NativeContractValueError) as raised:
        native.api_mcp_result(payload)
    assert raised.value.args == (message,)
    assert not hasattr(raised.value, "code")


def test_a_history_of_megabytes_answers_the_json_of_its_event_page(tmp_path):
    """workflow.run_events of a run of several MB, streamed in pieces, is the
    event page the HTTP poll answers, in the JSON-RPC envelope."""
    settings, store = sqlite_backend(tmp_path)
    store.call("create_server_run", run_id="big", conversation_id="c1", workflow_id="w1", user_turn_node_id="t")
    for step in range(5):
        payload = {"step": step, "ratio": step / 8, "big": 10**30, "text": "é\u2028\"", "pad": "p" * 1_000_000}
        store.call("append_server_run_event", run_id="big", event_type="step", payload_json=json.dumps(payload))
    with Server(**settings) as server, httpx.Client(base_url=server.url, headers=ALLOWED, timeout=60) as client:
        page = client.get("/api/runs/big/events/poll").json()
        assert len(page["events"]) == 5
        call = {"jsonrpc": "2.0", "id": 5, "method": "tools/call",
                "params": {"name": "workflow.run_events", "arguments": {"run_id": "big"}}}
        answer = rpc(client, call)
        assert answer.status_code == 200
        assert answer.headers["transfer-encoding"] == "chunked"
        assert answer.json() == {"jsonrpc": "2.0", "id": 5, "result": page}
