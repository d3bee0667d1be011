"""The Python binding's export table (python/ravik_can/_library.py) says the
same as RAVDLL's C header: the same exports, each with the same result and
argument types, and the same two callback types. Reads the export list in
ravdll_exports.h and the typedefs in ravdll.h as text."""

import ctypes
import importlib.util
import os
import re

import pytest

SOURCE = os.environ.get("RAVIK_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))
INCLUDE = os.path.join(SOURCE, "can_library", "include")


def _read(name):
    with open(os.path.join(INCLUDE, name), encoding="utf-8") as f:
        return f.read()


def _load_binding():
    # The table module alone: it needs only ctypes, not python-can.
    path = os.path.join(SOURCE, "python", "ravik_can", "_library.py")
    spec = importlib.util.spec_from_file_location("ravdll_table", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


binding = _load_binding()
HEADER = _read("ravdll.h")
# X(name, result, (parameters)), one per line, in the list of the eleven flat exports.
FLAT_LIST = re.search(r"#define RAVDLL_EXPORTS\(X\)(.*?)\n\s*\n", _read("ravdll_exports.h"), re.S).group(1)
EXPORTS = re.findall(r"^\s*X\((\w+), ([^,]+), \(([^)]*)\)\)", FLAT_LIST, re.M)


def _typedef(name):
    match = re.search(r"typedef\s+(\w+)\s+" + name + r"\s*;", HEADER)
    assert match, f"ravdll.h lacks the typedef {name}"
    return match.group(1)


def _callback(name):
    """(result, [parameter types]) of a callback typedef in ravdll.h."""
    match = re.search(r"typedef\s+(\w+)\s*\(RAVDLL_CALL\s*\*\s*" + name + r"\)\s*\(([^)]*)\)", HEADER)
    assert match, f"ravdll.h lacks the callback type {name}"
    return match.group(1), _parameter_types(match.group(2))


def _parameter_types(text):
    text = " ".join(text.split())
    if text in ("", "void"):
        return []
    # Each parameter is its type followed by its name.
    return [re.sub(r"\s*\b\w+$", "", p.strip()).replace(" *", "*") for p in text.split(",")]


SCALARS = {
    "void": None,
    "uint8_t": ctypes.c_uint8,
    "int32_t": ctypes.c_int32,
    "uint32_t": ctypes.c_uint32,
    "const uint8_t*": ctypes.POINTER(ctypes.c_uint8),
    "const char**": ctypes.POINTER(ctypes.c_char_p),
}


def ctype(c_type):
    """The ctypes type a C type of the header stands for."""
    if c_type == "ravdll_bool":
        c_type = _typedef("ravdll_bool")
    if c_type == "Ravdll_receive_callback":
        return binding.ReceiveCallback
    if c_type == "Ravdll_error_callback":
        return binding.ErrorCallback
    assert c_type in SCALARS, f"no ctypes type known for '{c_type}'"
    return SCALARS[c_type]


def test_the_list_is_read():
    assert len(EXPORTS) == 11
    assert EXPORTS[0][0] == "Construct_Commdev"


def test_same_exports():
    assert sorted(binding._PROTOTYPES) == sorted(name for name, _, _ in EXPORTS)


@pytest.mark.parametrize("name,result,parameters", EXPORTS, ids=[e[0] for e in EXPORTS])
def test_same_types(name, result, parameters):
    table_result, table_arguments = binding._PROTOTYPES[name]
    assert table_result is ctype(result.strip())
    assert table_arguments == [ctype(t) for t in _parameter_types(parameters)]


@pytest.mark.parametrize("typedef,table", [
    ("Ravdll_receive_callback", "ReceiveCallback"),
    ("Ravdll_error_callback", "ErrorCallback"),
])
def test_same_callbacks(typedef, table):
    result, parameters = _callback(typedef)
    callback = getattr(binding, table)
    assert callback._restype_ is ctype(result)
    assert list(callback._argtypes_) == [ctype(t) for t in parameters]


@pytest.mark.parametrize("c_type,expected", [
    ("const uint8_t* data", "const uint8_t*"),
    ("const char** name", "const char**"),
    ("const uint8_t *data", "const uint8_t*"),
])
def test_parameter_reading(c_type, expected):
    assert _parameter_types(c_type) == [expected]


# The receive hand-over library's header, and the binding's table of it.
with open(os.path.join(SOURCE, "python", "receive", "receive.h"), encoding="utf-8") as _f:
    RECEIVE_HEADER = _f.read()
RECEIVE_FUNCTIONS = re.findall(
    r"^RAVIK_RECEIVE_API\s+(\w+\*?)\s+(?:RAVDLL_CALL\s+)?(\w+)\(([^)]*)\);", RECEIVE_HEADER, re.M | re.S)
RECEIVE_SCALARS = dict(SCALARS, **{"Ravik_received*": ctypes.POINTER(binding.Received),
                                    "double": ctypes.c_double})


def test_receive_hand_over_functions():
    names = [name for _, name, _ in RECEIVE_FUNCTIONS]
    assert sorted(binding._RECEIVE_PROTOTYPES) == sorted(n for n in names if n != "Ravik_receive_frame")
    for result, name, parameters in RECEIVE_FUNCTIONS:
        types = [RECEIVE_SCALARS[t] for t in _parameter_types(parameters)]
        if name == "Ravik_receive_frame":  # registered as RAVDLL's receive callback
            assert (RECEIVE_SCALARS[result], types) == (binding.ReceiveCallback._restype_,
                                                        list(binding.ReceiveCallback._argtypes_))
        else:
            assert binding._RECEIVE_PROTOTYPES[name] == (RECEIVE_SCALARS[result], types), name


def test_received_frame_layout():
    body = re.search(r"typedef struct \{(.*?)\} Ravik_received;", RECEIVE_HEADER, re.S).group(1)
    fields = re.findall(r"^\s*(\w+)\s+(\w+)(?:\[(\d+)\])?;", body, re.M)
    expected = [(name, RECEIVE_SCALARS[c_type] * int(count) if count else RECEIVE_SCALARS[c_type])
                for c_type, name, count in fields]
    table = binding.Received._fields_
    assert [n for n, _ in table] == [n for n, _ in expected]
    for (_, got), (name, want) in zip(table, expected):
        assert ctypes.sizeof(got) == ctypes.sizeof(want) and got._type_ == want._type_, name
    # The batch is read with the struct module: the same 32 bytes.
    assert ctypes.sizeof(binding.Received) == binding.RECEIVED.size == 32
    assert binding.Received.data.offset == 20
