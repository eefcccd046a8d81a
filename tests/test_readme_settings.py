"""The README's settings table (the first table of "Settings and limits")
against the code: each whole-number setting (kNumberSettings,
src/api/config/number_setting.h) and the listening port is a row whose
default and range are the code's, the answer files' default directory is
the one the start uses, and every variable the table names is one the
server reads (src/api/config/known_variables.h). A default or a bound
changed in the code but not in the README, or a setting renamed, fails
here. The files are read as text: nothing is built or imported."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
NUMBER_SETTINGS = ROOT / "src" / "api" / "config" / "number_setting.h"
KNOWN_VARIABLES = ROOT / "src" / "api" / "config" / "known_variables.h"
ANSWER_FILES_SETTING = ROOT / "src" / "api" / "server" / "answer_files_setting.cpp"
NAME = r"[A-Z][A-Z0-9_]*"
# A row of the code's table: {"NAME", default, least, greatest}, each a
# constant expression of whole numbers (`std::uint64_t{1} << 20`, `7 * 86400`).
SETTING_ROW = re.compile(r"\{\"(" + NAME + r")\",\s*([^,{}]+),\s*([^,{}]+),\s*([^,{}]+)\}")


def number(expression):
    """The value of a constant expression of the code's table: whole numbers
    joined by << and *."""
    left, shift, right = expression.partition("<<")
    if shift:
        return number(left) << number(right)
    value = 1
    for factor in expression.split("*"):
        assert re.fullmatch(r"\s*\d+\s*", factor), expression
        value *= int(factor)
    return value


def code_settings():
    """{name: (default, least, greatest)}: kNumberSettings and the port."""
    text = NUMBER_SETTINGS.read_text()
    table = re.search(r"kNumberSettings = \{\{(.*?)\}\};", text, re.S)
    port = re.search(r"kServerPortSetting(\{.*?\});", text)
    assert table and port, "the settings table or the port's row is not where this test reads it"
    rows = {}
    for block in (table.group(1), port.group(1)):
        block = re.sub(r"std::uint64_t\{(\d+)\}", r"\1", block)
        for name, *values in SETTING_ROW.findall(block):
            rows[name] = tuple(number(value) for value in values)
    assert "MARNIVOLE_SERVER_MEMORY_BUDGET_MIB" in rows and "MARNIVOLE_SERVER_PORT" in rows, rows
    return rows


def without_parentheses(text):
    """`text` less every parenthesized part (nested ones too)."""
    while True:
        shorter = re.sub(r"\([^()]*\)", "", text)
        if shorter == text:
            return " ".join(text.split())
        text = shorter


def readme_rows():
    """{first cell: (default, range, what)} of the README's settings table."""
    text = README.read_text()
    section = text[text.index("\n## Settings and limits\n"):]
    lines = []
    for line in section.split("\n")[1:]:
        if line.startswith("|"):
            lines.append(line)
        elif lines:
            break
    assert lines and lines[0].startswith("| Setting | Default | Range |"), lines[:1]
    rows = {}
    for line in lines[2:]:
        cells = [cell.strip() for cell in line.strip().strip("|").split(" | ")]
        assert len(cells) == 4, line
        rows[cells[0]] = tuple(cells[1:])
    return rows


@pytest.mark.parametrize("name", sorted(code_settings()))
def test_each_number_setting_is_a_row_with_the_code_default_and_range(name):
    default, least, greatest = code_settings()[name]
    rows = readme_rows()
    row = rows.get(f"`{name}`")
    assert row is not None, f"{name} is not a row of the README's settings table"
    given_default, given_range, _ = row
    assert re.match(rf"{default}\b", given_default), (name, given_default, default)
    stated = re.match(r"(\d+) to (\d+)\b", without_parentheses(given_range))
    assert stated, (name, given_range)
    assert (int(stated.group(1)), int(stated.group(2))) == (least, greatest), (name, given_range)


def test_the_answer_files_default_directory_is_the_one_the_start_uses():
    start = re.search(r"return \"(/[^\"]+-)\" \+ std::to_string\(::geteuid\(\)\);", ANSWER_FILES_SETTING.read_text())
    assert start, "the default directory is not where this test reads it"
    default, _, _ = readme_rows()["`MARNIVOLE_SERVER_ANSWER_FILES_DIRECTORY`"]
    assert default.startswith(f"`{start.group(1)}{{uid}}`"), default


def test_every_variable_the_table_names_is_one_the_server_reads():
    server = set(re.findall(r"\{\"(" + NAME + r")\", VariableReader::kServer\}", KNOWN_VARIABLES.read_text()))
    assert "MARNIVOLE_SERVER_MAX_CONNECTIONS" in server
    named = {name for cell in readme_rows() for name in re.findall(r"`(" + NAME + r")`", cell)}
    assert named and not named - server, f"named in the README's table but not read by the server: {named - server}"
