"""`api_authorize`: the server's role rule over JSON text."""

import json

import pytest

import marnivole._native as native


def allowed(request):
    answer = native.api_authorize(request if isinstance(request, str) else json.dumps(request))
    assert answer in ('{"allowed":true}', '{"allowed":false}')
    return json.loads(answer)["allowed"]


@pytest.mark.parametrize(
    "request_,expected",
    [
        ({}, True),
        ({"roles": ["rw"], "required_roles": ["ro"]}, True),
        ({"roles": [], "required_roles": ["ro"]}, False),
        ({"roles": ["ro"], "required_roles": ["rw"]}, False),
        ({"roles": ["RW"], "required_roles": ["rw"]}, False),  # case is kept
        ({"roles": ["x"]}, True),  # nothing required
        ({"roles": ["ops", "ro"], "required_roles": ["admin", "ops"]}, True),
        ({"roles": ["r\u00e9le"], "required_roles": ["r\u00e9le"]}, True),
        ({"required_roles": ["rw"], "roles": ["rw"]}, True),
        ([["rw"], ["ro"]], True),  # the array form of the record
    ],
)
def test_role_rule(request_, expected):
    assert allowed(request_) is expected


@pytest.mark.parametrize(
    "text,message",
    [
        ('{"roles": [], "required_roles": [], "mode": 1}',
         "unknown field `mode`, expected `roles` or `required_roles` at line 1 column 42"),
        ('{"roles": ["a"], "roles": []}', "duplicate field `roles` at line 1 column 24"),
        ('{"roles": null}', "invalid type: null, expected a sequence at line 1 column 14"),
        ('{"required_roles": ["ro", null]}', "invalid type: null, expected a string at line 1 column 30"),
        ('{"roles": [true]}', "invalid type: boolean `true`, expected a string at line 1 column 15"),
        ('{"roles": "rw"}', 'invalid type: string "rw", expected a sequence at line 1 column 14'),
        ("[[], [], []]", "trailing characters at line 1 column 10"),
        ("", "EOF while parsing a value at line 1 column 0"),
        ("{\n  \"roles\": [1]\n}", "invalid type: integer `1`, expected a string at line 2 column 13"),
    ],
)
def test_reader_errors(text, message):
    with pytest.raises(native.NativeContractValueError) as raised:
        native.api_authorize(text)
    assert type(raised.value) is native.NativeContractValueError
    assert raised.value.args == (message,)
    assert not hasattr(raised.value, "code")


def test_utf8_text_and_keyword_call():
    assert native.api_authorize(payload_json='{"roles": ["\u00e9"], "required_roles": ["\u00e9"]}') == '{"allowed":true}'
    with pytest.raises(native.NativeContractValueError, match="unknown field `r\u00f4les`"):
        native.api_authorize('{"r\u00f4les": []}')
