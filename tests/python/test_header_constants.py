"""The python-can interface's numbers (python/ravik_can/bus.py) say the same
as the C headers they copy: the identifier value's flags and masks
(ravdll.h), the link calls' statuses and frame flags, and the bit-rate rule of Set_BR (can_library/bit_timing_rule.h). Reads the headers as
text; loads no library."""

import os
import re

import pytest

from ravik_can import bus

SOURCE = os.environ.get("RAVIK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def _read(relative):
    with open(os.path.join(SOURCE, relative), encoding="utf-8") as f:
        return f.read()


def _define(text, name):
    match = re.search(r"^#define " + name + r" (0x[0-9A-Fa-f]+)u?\b", text, re.M)
    assert match, f"no #define {name}"
    return int(match.group(1), 16)


def _constexpr(text, name):
    """The right-hand side of `constexpr <type> name = <expression>;`."""
    match = re.search(r"constexpr [\w:]+ " + name + r" = ([^;]+);", text)
    assert match, f"no constexpr {name}"
    return match.group(1)


def _evaluate(expression, names):
    """A header's integer expression: names, numbers, + - * / and brackets;
    / divides as C++ divides non-negative integers."""
    tokens = re.findall(r"[A-Za-z_]\w*|\d+|[-+*/()]", expression)
    assert "".join(tokens) == expression.replace(" ", ""), f"unexpected text in '{expression}'"
    python = " ".join("//" if t == "/" else str(names[t]) if t[0].isalpha() or t[0] == "_" else t
                      for t in tokens)
    return eval(python, {"__builtins__": {}})  # only the tokens checked above


RAVDLL_H = _read("can_library/include/ravdll.h")
RECEIVE_H = _read("python/receive/receive.h")
TIMING_H = _read("can_library/bit_timing_rule.h")


@pytest.mark.parametrize("python,define", [
    ("EXTENDED_FLAG", "RAVDLL_ID_EXTENDED"),
    ("REMOTE_FLAG", "RAVDLL_ID_REMOTE"),
    ("EXTENDED_MASK", "RAVDLL_ID_EXTENDED_MASK"),
    ("STANDARD_MASK", "RAVDLL_ID_STANDARD_MASK"),
])
def test_identifier_flags(python, define):
    assert getattr(bus, python) == _define(RAVDLL_H, define)


def test_link_statuses():
    statuses = dict((name, int(value)) for name, value in
                    re.findall(r"^\s*RAVDLL_STATUS_(\w+) = (\d+),?", RAVDLL_H, re.M))
    assert len(statuses) >= 15
    for name, value in statuses.items():
        assert getattr(bus.lib_, "STATUS_" + name) == value, name


@pytest.mark.parametrize("python,text,define", [
    ("FRAME_OWN", RAVDLL_H, "RAVDLL_FRAME_OWN"),
    ("RECEIVED_OWN", RECEIVE_H, "RAVIK_RECEIVED_OWN"),
])
def test_frame_flags(python, text, define):
    assert getattr(bus.lib_, python) == _define(text, define)


def _timing():
    names = {}
    for name, macro in (("Ecan_clock_hz", "RAVIK_ECAN_CLOCK_HZ"), ("Max_prescaler", "RAVIK_MAX_PRESCALER"),
                        ("Max_segment", "RAVIK_MAX_SEGMENT")):
        match = re.search(r"^#define " + macro + r" (\d+)$", TIMING_H, re.M)
        assert match, f"no #define {macro} in bit_timing_rule.h"
        names[name] = int(match.group(1))
    match = re.search(r"ravik_candidate_rate\(int32_t p, int32_t s\)\s*\{\s*return ([^;]+);", TIMING_H)
    assert match, "no ravik_candidate_rate in bit_timing_rule.h"
    return names, match.group(1).replace("RAVIK_ECAN_CLOCK_HZ", "Ecan_clock_hz")


def _nearest(rate):
    """Set_BR's choice as bit_timing.h states it: the nearest candidate; ties
    to the largest prescaler, then to the shortest segments."""
    names, formula = _timing()
    best, best_error = None, None
    for p in range(names["Max_prescaler"], 0, -1):
        for s in range(1, names["Max_segment"] + 1):
            candidate = _evaluate(formula, dict(names, p=p, s=s))
            if best_error is None or abs(candidate - rate) < best_error:
                best, best_error = candidate, abs(candidate - rate)
    return best


def test_bit_rate_clock():
    assert bus._CLOCK == _timing()[0]["Ecan_clock_hz"]


@pytest.mark.parametrize("rate", [1, 10000, 12500, 95000, 100000, 125000, 250000, 490000, 500000,
                                  800000, 1000000, 2000000, 0x7FFFFFFF])
def test_bit_rate_rule(rate):
    assert bus.nearest_bitrate(rate) == _nearest(rate)


def test_expression_reading():
    assert _evaluate("(1024 - 1) / (2 + 4 + n)", {"n": 8}) == 73
    with pytest.raises(AssertionError):
        _evaluate("__import__('os')", {})
