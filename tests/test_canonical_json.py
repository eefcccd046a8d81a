"""canonical_json: canonical text of a JSON text, and its errors."""

import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import marnivole._native as native

canonical_json = native.canonical_json


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ('{"b":1,"a":[true,null]}', '{"a":[true,null],"b":1}'),
        (' {\n "b" : 1 ,\r\n\t"a" : [ true , null ] } \n', '{"a":[true,null],"b":1}'),
        ('{"a":1,"a":2}', '{"a":2}'),
        ('{"é":1,"z":2,"b":3,"aa":4,"a":5}', '{"a":5,"aa":4,"b":3,"z":2,"é":1}'),
        ('"é"', '"é"'),
        ('"\\u00e9"', '"é"'),
        ('"\\ud83d\\ude00"', '"\U0001f600"'),
        ('"\x7f/\\/"', '"\x7f//"'),
        ('"\\u000b\\u001f\\b\\f\\n\\r\\t\\"\\\\"', '"\\u000b\\u001f\\b\\f\\n\\r\\t\\"\\\\"'),
        ("1.0", "1.0"),
        ("1e0", "1.0"),
        ("10e-1", "1.0"),
        ("1E2", "100.0"),
        ("0.1", "0.1"),
        ("1e16", "1e+16"),
        ("1e-7", "1e-7"),
        ("1.5e-7", "1.5e-7"),
        ("0.00001", "0.00001"),
        ("0.000015", "0.000015"),
        ("1e15", "1000000000000000.0"),
        ("123.456", "123.456"),
        ("0.001234", "0.001234"),
        ("5e-324", "5e-324"),
        ("1.7976931348623157e308", "1.7976931348623157e+308"),
        ("-0", "-0.0"),
        ("-0.0", "-0.0"),
        ("18446744073709551615", "18446744073709551615"),
        ("18446744073709551616", "1.8446744073709552e+19"),
        ("100000000000000000000", "1e+20"),
        ("-9223372036854775808", "-9223372036854775808"),
        ("-9223372036854775809", "-9.223372036854776e+18"),
        # One division by the nearest power of ten, not a correctly rounded read.
        ("1.1435030038328593e-214", "1.143503003832859e-214"),
        ("[]", "[]"),
        ("{}", "{}"),
    ],
)
def test_canonical_text(text, expected):
    assert canonical_json(text) == expected


@pytest.mark.parametrize(
    ("text", "reason"),
    [
        ("", "EOF while parsing a value at line 1 column 0"),
        ("tru", "EOF while parsing a value at line 1 column 3"),
        ("trux", "expected ident at line 1 column 4"),
        ("1 2", "trailing characters at line 1 column 3"),
        ('"\\ud800"', "unexpected end of hex escape at line 1 column 8"),
        ('"\\udc00"', "lone leading surrogate in hex escape at line 1 column 7"),
        ("[1,]", "trailing comma at line 1 column 4"),
        ('{"a":1,}', "trailing comma at line 1 column 8"),
        ('{"a" 1}', "expected `:` at line 1 column 6"),
        ("[1 2]", "expected `,` or `]` at line 1 column 4"),
        ('{"a":1 "b":2}', "expected `,` or `}` at line 1 column 8"),
        ("{1:2}", "key must be a string at line 1 column 2"),
        ("[", "EOF while parsing a list at line 1 column 1"),
        ("{", "EOF while parsing an object at line 1 column 1"),
        ('"abc', "EOF while parsing a string at line 1 column 4"),
        ("x", "expected value at line 1 column 1"),
        ('"\\x"', "invalid escape at line 1 column 3"),
        ("01", "invalid number at line 1 column 2"),
        ("1e309", "number out of range at line 1 column 5"),
        ('"a\x01"', "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"),
        ("[\n1,\n]", "trailing comma at line 3 column 1"),
        ("[" * 128, "recursion limit exceeded at line 1 column 128"),
    ],
)
def test_malformed_text(text, reason):
    with pytest.raises(native.NativeContractValueError) as info:
        canonical_json(text)
    assert str(info.value) == "invalid JSON contract payload: " + reason
    assert info.value.code == "MARNIVOLE_CONTRACT_INVALID_JSON"
    assert isinstance(info.value, ValueError)


def test_nesting_limit():
    assert canonical_json("[" * 127 + "]" * 127) == "[" * 127 + "]" * 127
    deep = '{"k":' * 127 + "0" + "}" * 127
    assert canonical_json(deep) == deep
    with pytest.raises(native.NativeContractValueError):
        canonical_json('{"k":' * 128 + "0" + "}" * 128)


def test_arguments():
    class Text(str):
        pass

    assert canonical_json(payload_json='{"b":1,"a":2}') == '{"a":2,"b":1}'
    assert canonical_json(Text("[1]")) == "[1]"
    with pytest.raises(TypeError):
        canonical_json()
    with pytest.raises(TypeError):
        canonical_json("1", "2")
    with pytest.raises(TypeError):
        canonical_json(b"1")
    with pytest.raises(TypeError):
        canonical_json(text="1")
    with pytest.raises(UnicodeEncodeError):
        canonical_json('"\ud800"')


# Values on which the canonical text equals Python's sorted compact json.dumps:
# integers within 64 bits, text without lone surrogates, no floats.
json_scalars = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**64 - 1)
    | st.text(st.characters(blacklist_categories=("Cs",)))
)
json_values = st.recursive(
    json_scalars,
    lambda children: st.lists(children, max_size=5)
    | st.dictionaries(st.text(st.characters(blacklist_categories=("Cs",)), max_size=6), children, max_size=5),
    max_leaves=30,
)


def python_canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


@settings(max_examples=300, deadline=None)
@given(json_values)
def test_matches_python_sorted_dumps(value):
    expected = python_canonical(value)
    assert canonical_json(expected) == expected
    assert canonical_json(json.dumps(value, indent=2, ensure_ascii=True)) == expected


def float_text(x):
    """The canonical float text, laid out from Python's shortest digits."""
    if x == 0:
        return "-0.0" if str(x).startswith("-") else "0.0"
    sign = "-" if x < 0 else ""
    # repr gives the shortest digits; normalise them to d1..dn and r.
    digits = repr(abs(x))
    if "e" in digits:
        mantissa, _, exponent = digits.partition("e")
        r = int(exponent)
        digits = mantissa.replace(".", "")
    else:
        whole, _, fraction = digits.partition(".")
        if whole != "0":
            r = len(whole) - 1
            digits = whole + fraction
        else:
            stripped = fraction.lstrip("0")
            r = -(len(fraction) - len(stripped)) - 1
            digits = stripped
    digits = digits.rstrip("0") or "0"
    n = len(digits)
    if -5 <= r <= 15:
        if n <= r + 1:
            return sign + digits + "0" * (r + 1 - n) + ".0"
        if r >= 0:
            return sign + digits[: r + 1] + "." + digits[r + 1 :]
        return sign + "0." + "0" * (-r - 1) + digits
    tail = "." + digits[1:] if n > 1 else ""
    return f"{sign}{digits[0]}{tail}e{'+' if r >= 0 else '-'}{abs(r)}"


@settings(max_examples=500, deadline=None)
@given(
    st.integers(min_value=1, max_value=10**15 - 1).filter(lambda s: s % 10),
    st.integers(min_value=-22, max_value=22),
    st.booleans(),
)
def test_float_text(significand, exponent, negative):
    # At most 15 digits and an exponent within 22: the reader is exact here.
    text = f"{'-' if negative else ''}{significand}e{exponent}"
    assert canonical_json(text) == float_text(float(text))
    assert canonical_json(f"[{text}]") == f"[{float_text(float(text))}]"
