"""GET /openapi.json: the published contract, validated as OpenAPI 3.1, its
body schemas checked against sample bodies, and its operations compared with
what the server routes."""

import hashlib
import json
import re

import httpx
import jsonschema
import pytest
from openapi_spec_validator import validate

from support.api_server import Server


@pytest.fixture(scope="module")
def served():
    with Server(MARNIVOLE_SERVER_REQUIRED_ROLES="admin") as server, httpx.Client(base_url=server.url) as client:
        yield client


@pytest.fixture(scope="module")
def document(served):
    answer = served.get("/openapi.json")
    assert answer.status_code == 200
    assert answer.headers["content-type"] == "application/json"
    return answer


def test_the_document_bytes_are_pinned(document):
    # The published contract does not drift: any change to a route row, a
    # schema or the text form shows here first.
    assert len(document.content) == 111591
    assert hashlib.sha256(document.content).hexdigest() == (
        "d57c44dcb59a8ff6a73e0d40688e936e4bf7bebe5ba3ca61549ba241dc9b64a0")


def test_the_document_is_valid_openapi(document):
    contract = json.loads(document.content)
    validate(contract)
    assert contract["openapi"] == "3.1.0"
    assert contract["info"] == {"title": "Brindlewick + MCP + Admin", "version": "0.1.0"}
    text = document.content.decode()
    assert text.endswith("}\n")
    # The text form: sorted keys, two-space indentation, raw UTF-8.
    assert text == json.dumps(contract, indent=2, sort_keys=True, ensure_ascii=False) + "\n"


def test_every_caller_gets_the_same_bytes(served, document):
    for headers in ({}, {"x-marnivole-roles": "admin"}, {"authorization": "Bearer x"}):
        assert served.get("/openapi.json", headers=headers).content == document.content


def sample_path(template):
    return re.sub(r"\{[^}]+\}", "x1", template)


def test_documented_operations_are_routed(served, document):
    contract = json.loads(document.content)
    assert sum(len(methods) for methods in contract["paths"].values()) == 84
    for template, methods in contract["paths"].items():
        for method in methods:
            answer = served.request(method.upper(), sample_path(template), headers={"x-marnivole-roles": "admin"})
            assert answer.status_code not in (404, 405), (method, template, answer.status_code)
    # A method a path does not document is not routed either.
    assert served.put("/api/conversations").status_code == 405
    assert served.get("/api/workflow/services/repair").status_code == 405


@pytest.mark.parametrize(
    "schema,body,valid",
    [
        ("SubmitWorkflowRunIn", {"workflow_id": "wf", "conversation_id": "c1"}, True),
        ("SubmitWorkflowRunIn", {"workflow_id": "wf", "conversation_id": "c1", "run_id": None, "token_budget": 10,
                                 "node_ops": {"a": "llm"}, "join_node_ids": ["j"]}, True),
        ("SubmitWorkflowRunIn", {"workflow_id": "wf"}, False),
        ("SubmitWorkflowRunIn", {"workflow_id": "wf", "conversation_id": "c1", "extra": 1}, False),
        ("ResumeRunIn", {"suspended_node_id": "n", "suspended_token_id": "t", "workflow_id": "wf",
                         "conversation_id": "c", "client_result": {"answer": 42}}, True),
        ("ResumeRunIn", {"suspended_node_id": "n", "workflow_id": "wf", "conversation_id": "c"}, False),
        ("DesignActorIn", {"designer_id": "d"}, True),
        ("DesignActorIn", {"designer_id": ""}, False),
        ("CapabilityApproveIn", {"action": "approve_action", "capabilities": ["project_view"]}, True),
        ("ServiceTriggerIn", {"trigger_type": "manual"}, True),
        ("DocumentGraphProposal", {"doc_id": "d", "nodes": [{"id": "n"}]}, True),
    ],
)
def test_sample_bodies_against_their_schemas(document, schema, body, valid):
    contract = json.loads(document.content)
    resolver_schema = {"$ref": f"#/components/schemas/{schema}", "components": contract["components"]}
    errors = list(jsonschema.Draft202012Validator(resolver_schema).iter_errors(body))
    assert (not errors) == valid, errors
