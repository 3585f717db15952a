"""The ways host code or a C caller can call a function with positional and
keyword arguments: call(function, args, kwargs) for each."""

import ctypes

from interpreter import import_testcapi


def python_call(function, args, kwargs):
    return function(*args, **kwargs)


def object_call(function, args, kwargs):
    # PyObject_Call(function, args, kwargs) from C, with the caller's own
    # dictionary.
    call = ctypes.pythonapi.PyObject_Call
    call.argtypes = [ctypes.py_object] * 3
    call.restype = ctypes.py_object
    return call(function, tuple(args), kwargs)


def vector_call(function, args, kwargs):
    # The vectorcall protocol from C: the keyword names as a tuple after
    # the positional arguments (3.7 spells it _PyObject_FastCallKeywords).
    testcapi = import_testcapi()
    vectorcall = getattr(testcapi, "pyobject_vectorcall", None) or testcapi.pyobject_fastcallkeywords
    names = tuple(kwargs) or None
    return vectorcall(function, tuple(args) + tuple(kwargs.values()), names)


def fastcall_dict(function, args, kwargs):
    # _PyObject_FastCallDict from C: an argument array and a dictionary.
    testcapi = import_testcapi()
    return testcapi.pyobject_fastcalldict(function, tuple(args), dict(kwargs))


CALLING_WAYS = {
    "python": python_call,
    "PyObject_Call": object_call,
    "vectorcall": vector_call,
    "fastcall_dict": fastcall_dict,
}


# From C only with CPython's ctypes.pythonapi or _testcapi.
C_WAYS = {"PyObject_Call": "pythonapi", "vectorcall": "testcapi", "fastcall_dict": "testcapi"}


# Keyword keys that look like a parameter name to a dictionary lookup but
# not by their text, or the other way round.


class OwnHash(str):
    """Text with a hash of its own: a lookup of its text misses it, and it
    sits beside an equal str key in one dictionary."""

    def __hash__(self):
        return 1

    __eq__ = str.__eq__


class Alias(str):
    """Text that hashes and compares like its lower-case text: "IV" stands
    for the parameter "iv" in a lookup, but not by its text."""

    def __hash__(self):
        return hash(str.lower(self))

    def __eq__(self, other):
        return str.lower(self) == str.lower(str(other))
