"""python-can's own back-to-back suite (its test/back2back_test.py, from the
copy of python-can's current release beside the checkout) on two ravik buses,
on two simulated interfaces of this process joined by one CAN bus (CTest
runs this file with RAVIK_SIM_DEVICES=2 and RAVIK_SIM_BUS=1), with the
python-can this file runs with: Debian's, or that release."""

import importlib
import os
import sys
import unittest

import pytest

SUITE = os.environ.get("RAVIK_PYTHON_CAN_SUITE", "")
if not os.path.exists(os.path.join(SUITE, "test", "back2back_test.py")):
    pytest.skip("python-can's back-to-back suite is not beside the checkout", allow_module_level=True)

sys.path.insert(0, SUITE)  # its package "test"; python-can itself comes first on PYTHONPATH
try:
    config = importlib.import_module("test.config")
    # The interface has no CAN FD: its buses open as classic ones; the suite's CAN FD tests fail.
    config.TEST_CAN_FD = False
    suite = importlib.import_module("test.back2back_test")
finally:
    sys.path.remove(SUITE)


class RavikBackToBack(suite.Back2BackTestCase):
    INTERFACE_1 = "ravik"
    CHANNEL_1 = "ravik0"
    INTERFACE_2 = "ravik"
    CHANNEL_2 = "ravik1"

    # What the interface cannot do, so the suite's tests of it fail:
    # CAN FD frames are refused by send() ...
    test_fd_message = unittest.expectedFailure(suite.Back2BackTestCase.test_fd_message)
    test_fd_message_with_brs = unittest.expectedFailure(suite.Back2BackTestCase.test_fd_message_with_brs)
    # ... and an interface is open in one bus at a time: a third bus on CHANNEL_2 is refused.
    test_unique_message_instances = unittest.expectedFailure(
        suite.Back2BackTestCase.test_unique_message_instances)
