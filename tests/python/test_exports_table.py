"""The Python binding's export table (python/ravik_can/_library.py) says the
same as RAVDLL's C header: the same link calls, each with the same result
and argument types, and the same structures and callback types. Reads the
export list in ravdll_exports.h and the types in ravdll.h as text."""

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
# X(name, result, (parameters)), one per line, in the list of the link calls: the bus uses those.
LINK_LIST = re.search(r"#define RAVDLL_LINK_EXPORTS\(X\)(.*?)\n\s*\n", _read("ravdll_exports.h"), re.S).group(1)
EXPORTS = re.findall(r"^\s*X\((\w+), ([^,]+), \(([^)]*)\)\)", LINK_LIST, re.M)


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
    "int64_t": ctypes.c_int64,
    "const uint8_t*": ctypes.POINTER(ctypes.c_uint8),
    "const char**": ctypes.POINTER(ctypes.c_char_p),
    "int32_t*": ctypes.POINTER(ctypes.c_int32),
    "uint32_t*": ctypes.POINTER(ctypes.c_uint32),
    "const char*": ctypes.c_char_p,
    "char*": ctypes.c_char_p,
    "void*": ctypes.c_void_p,
    "Ravdll_link": binding.Link,
    "Ravdll_link*": ctypes.POINTER(binding.Link),
    "Ravdll_interface*": ctypes.POINTER(binding.Interface),
    "const Ravdll_callbacks*": ctypes.POINTER(binding.Callbacks),
    "const Ravdll_frame*": ctypes.POINTER(binding.Frame),
}


def ctype(c_type):
    """The ctypes type a C type of the header stands for."""
    if c_type == "ravdll_bool":
        c_type = _typedef("ravdll_bool")
    assert c_type in SCALARS, f"no ctypes type known for '{c_type}'"
    return SCALARS[c_type]


def test_the_list_is_read():
    assert len(EXPORTS) == 11
    assert EXPORTS[0][0] == "Ravdll_list_interfaces"


def test_same_exports():
    assert sorted(binding._PROTOTYPES) == sorted(name for name, _, _ in EXPORTS)


@pytest.mark.parametrize("name,result,parameters", EXPORTS, ids=[e[0] for e in EXPORTS])
def test_same_types(name, result, parameters):
    table_result, table_arguments = binding._PROTOTYPES[name]
    assert table_result is ctype(result.strip())
    assert table_arguments == [ctype(t) for t in _parameter_types(parameters)]


def test_link_is_pointer_sized():
    assert re.search(r"typedef\s+uintptr_t\s+Ravdll_link\s*;", HEADER)
    assert ctypes.sizeof(binding.Link) == ctypes.sizeof(ctypes.c_void_p)


def _struct_fields(name):
    body = re.search(r"typedef struct " + name + r" \{(.*?)\} " + name + ";", HEADER, re.S).group(1)
    return re.findall(r"^\s*(\w+)\s+(\w+)(?:\[(\d+)\])?;", body, re.M)


@pytest.mark.parametrize("name,table", [("Ravdll_interface", "Interface"), ("Ravdll_frame", "Frame")])
def test_same_structures(name, table):
    structure = getattr(binding, table)
    fields = _struct_fields(name)
    assert [n for n, _ in structure._fields_] == [n for _, n, _ in fields]
    for (field, got), (c_type, _, count) in zip(structure._fields_, fields):
        want = {"char": ctypes.c_char, "uint8_t": ctypes.c_uint8}.get(c_type) or SCALARS[c_type]
        if count:
            want = want * int(count)
        assert ctypes.sizeof(got) == ctypes.sizeof(want), field
        assert getattr(structure, field).offset % ctypes.alignment(want) == 0, field


def test_same_callbacks():
    body = re.search(r"typedef struct Ravdll_callbacks \{(.*?)\} Ravdll_callbacks;", HEADER, re.S).group(1)
    members = re.findall(r"void\(RAVDLL_CALL\* (\w+)\)\(([^)]*)\);", body)
    assert [n for n, _ in binding.Callbacks._fields_] == [n for n, _ in members]
    for (name, callback), (_, parameters) in zip(binding.Callbacks._fields_, members):
        assert callback._restype_ is None, name
        assert list(callback._argtypes_) == [ctype(t) for t in _parameter_types(parameters)], name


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
                                    "double": ctypes.c_double,
                                    "Ravik_hand_over*": ctypes.c_void_p})


def test_receive_hand_over_functions():
    names = [name for _, name, _ in RECEIVE_FUNCTIONS]
    assert sorted(list(binding._RECEIVE_PROTOTYPES) + list(binding._RECEIVE_CALLBACKS)) == sorted(names)
    for result, name, parameters in RECEIVE_FUNCTIONS:
        types = [RECEIVE_SCALARS[t] for t in _parameter_types(parameters)]
        if name in binding._RECEIVE_CALLBACKS:  # the link's callbacks
            callback = binding.FrameCallback
            assert (RECEIVE_SCALARS[result], types) == (callback._restype_, list(callback._argtypes_)), name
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
