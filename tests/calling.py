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
    vectorcall = getattr(testcapi, "pyobject_vectorcall", None) or getattr(
        testcapi, "pyobject_fastcallkeywords"
    )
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
