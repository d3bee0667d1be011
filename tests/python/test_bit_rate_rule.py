"""The python-can interface's copy of the bit-rate rule gives the C rule's
verdict and refusal text (can_library/client/bit_rate_rule.h, run through the
bit_rate_verdicts program) for every rate reachable, its neighbours, the
range's edges and a sweep across it."""

import os
import subprocess

import pytest

from ravik_can import bus

PROGRAM = os.environ.get("RAVIK_BIT_RATE_VERDICTS", "")


def _rates():
    rates = set(range(0, 1100001, 997))
    for p in range(1, 65):
        for s in range(1, 9):
            made = bus._CLOCK // (2 * p * (3 * s + 1))
            rates.update(made + d for d in (-made // 100 - 1, -made // 100, -1, 0, 1, made // 100,
                                            made // 100 + 1))
    rates.update((-1, 9999, 10000, 10001, 999999, 1000000, 1000001, 2000000, 5000000, 0x7FFFFFFF))
    return sorted(rates)


@pytest.mark.skipif(not os.path.exists(PROGRAM), reason="bit_rate_verdicts not built")
def test_python_rule_is_the_c_rule():
    rates = _rates()
    out = subprocess.run([PROGRAM] + [str(r) for r in rates], check=True, capture_output=True,
                         text=True).stdout.split("\n")
    c = {int(rate): ((accepted == "1", int(nearest)), refusal)
         for rate, accepted, nearest, refusal in (line.split(" ", 3) for line in out if line)}
    assert len(c) == len(rates)
    python = {r: (bus.bitrate_verdict(r), bus.bitrate_refusal(r)) for r in rates}
    differ = [(r, c[r], python[r]) for r in rates if c[r] != python[r]]
    assert differ == []
    # Both ends of the rule are exercised.
    assert any(a for (a, _), _ in c.values()) and not all(a for (a, _), _ in c.values())
