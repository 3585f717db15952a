"""How positional and keyword arguments bind to the parameters of the
positional-or-keyword functions, and the TypeError texts when they do not.
Shown on display_time; the token tests cover the three-parameter rows."""

import ctypes
import sys
import traceback

import pytest

from interpreter import ON_PYPY, cpython_only, import_testcapi, pypy_refuses_keyword

import veltrane

FOUR_PARTS = 86400 + 3600 + 60 + 1
QUALNAME = "veltrane.display_time"


class Name(str):
    """A keyword name of a text subclass."""


class NoCase:
    """A keyword key that is not text but hashes and compares like a name,
    in any case; counts how often the interpreter or the module asks it."""

    asked = 0

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        NoCase.asked += 1
        return hash(self.text.lower())

    def __eq__(self, other):
        NoCase.asked += 1
        return str(other).lower() == self.text.lower()


class Contrary(str):
    """A text key with a hash of its own that claims to equal nothing."""

    asked = 0

    def __hash__(self):
        Contrary.asked += 1
        return 12345

    def __eq__(self, other):
        Contrary.asked += 1
        return False


def fresh(text):
    """`text` as a new, not interned string object."""
    return "".join(list(text))


def entries(exc, qualname):
    return [f for f in traceback.extract_tb(exc.__traceback__) if f.name == qualname]


AT_LEAST = "display_time() takes at least 1 positional argument (0 given)"
AT_MOST = "display_time() takes at most 2 positional arguments ({} given)"
UNEXPECTED = "display_time() got an unexpected keyword argument '{}'"
MULTIPLE = "display_time() got multiple values for keyword argument '{}'"
NOT_TEXT = "display_time() keywords must be strings"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, AT_LEAST),
        ((), {"granularity": 1}, AT_LEAST),
        ((), {"granularity": 1, "count": 2}, AT_LEAST),
        ((1, 2, 3), {}, AT_MOST.format(3)),
        ((1, 2, 3, 4), {"count": 1}, AT_MOST.format(4)),
        ((5,), {"granularity": 1, "count": 2}, UNEXPECTED.format("count")),
        ((5,), {"Granularity": 1}, UNEXPECTED.format("Granularity")),
        ((5,), {"gr\u00e4nularity": 1}, UNEXPECTED.format("gr\u00e4nularity")),
        ((), {"seconds": 5, "x": 1, "y": 2}, UNEXPECTED.format("x")),
        ((5,), {"x": 2, "seconds": 1}, UNEXPECTED.format("x")),
        ((5,), {"seconds": 1}, MULTIPLE.format("seconds")),
        ((5,), {"seconds": 1, "x": 2}, MULTIPLE.format("seconds")),
        ((5,), {"granularity": 3, "seconds": 1}, MULTIPLE.format("seconds")),
        ((5, 2), {"granularity": 3}, MULTIPLE.format("granularity")),
        ((5,), {Name("count"): 1}, UNEXPECTED.format("count")),
        ((5,), {Name("seconds"): 1}, MULTIPLE.format("seconds")),
    ],
)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        veltrane.display_time(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert len(entries(info.value, QUALNAME)) == 1


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {"seconds": 60}, "1 minute"),
        ((FOUR_PARTS,), {"granularity": 3}, "1 day, 1 hour, 1 minute"),
        ((), {"granularity": None, "seconds": FOUR_PARTS}, "1 day, 1 hour, 1 minute, 1 second"),
        ((), {fresh("seconds"): FOUR_PARTS, fresh("granularity"): 1}, "1 day"),
        ((), {Name("seconds"): FOUR_PARTS, Name("granularity"): 1}, "1 day"),
        ((60,), {}, "1 minute"),
        ((FOUR_PARTS, None), {}, "1 day, 1 hour, 1 minute, 1 second"),
    ],
)
def test_display_time_binds(args, kwargs, expected):
    assert veltrane.display_time(*args, **kwargs) == expected


def test_keywords_pass_the_callers_objects():
    seen = []

    class Seconds:
        def __floordiv__(self, count):
            seen.append(self)
            return 0

    class Granularity:
        def __index__(self):
            seen.append(self)
            return 0

    seconds, granularity = Seconds(), Granularity()
    assert veltrane.display_time(granularity=granularity, seconds=seconds) == ""
    assert seen == [seconds] * 5 + [granularity]


def test_empty_keyword_dictionary_changes_nothing():
    assert veltrane.display_time(60, **{}) == "1 minute"
    with pytest.raises(TypeError) as info:
        veltrane.display_time(**{})
    assert str(info.value) == AT_LEAST


def _python_call(function, args, kwargs):
    return function(*args, **kwargs)


def _object_call(function, args, kwargs):
    # PyObject_Call(function, args, kwargs) from C, with the caller's own
    # dictionary.
    call = ctypes.pythonapi.PyObject_Call
    call.argtypes = [ctypes.py_object] * 3
    call.restype = ctypes.py_object
    return call(function, tuple(args), kwargs)


def _vector_call(function, args, kwargs):
    # The vectorcall protocol from C: the keyword names as a tuple after
    # the positional arguments (3.7 spells it _PyObject_FastCallKeywords).
    testcapi = import_testcapi()
    vectorcall = getattr(testcapi, "pyobject_vectorcall", None) or testcapi.pyobject_fastcallkeywords
    names = tuple(kwargs) or None
    return vectorcall(function, tuple(args) + tuple(kwargs.values()), names)


def _fastcall_dict(function, args, kwargs):
    # _PyObject_FastCallDict from C: an argument array and a dictionary.
    testcapi = import_testcapi()
    return testcapi.pyobject_fastcalldict(function, tuple(args), dict(kwargs))


CALLING_WAYS = {
    "python": _python_call,
    "PyObject_Call": _object_call,
    "vectorcall": _vector_call,
    "fastcall_dict": _fastcall_dict,
}


# From C only with CPython's ctypes.pythonapi or _testcapi.
C_WAYS = {"PyObject_Call": "pythonapi", "vectorcall": "testcapi", "fastcall_dict": "testcapi"}


@pytest.fixture(params=[pytest.param(way, marks=cpython_only(C_WAYS[way]) if way in C_WAYS else ())
                        for way in sorted(CALLING_WAYS)])
def call_as(request):
    """call_as(function, args, kwargs): the call made in one of the ways
    host code or a C caller can make it."""
    return CALLING_WAYS[request.param]


@pytest.mark.parametrize(
    "function, args, kwargs, message",
    [
        ("display_time", (5,), {1: 2}, NOT_TEXT),
        ("display_time", (5,), {1: 2, "count": 1}, NOT_TEXT),
        ("display_time", (5,), {"count": 1, 1: 2}, UNEXPECTED.format("count")),
        ("display_time", (5,), {"granularity": 1, 1: 2}, NOT_TEXT),
        ("display_time", (5,), {b"granularity": 1}, NOT_TEXT),
        ("display_time", (5,), {NoCase("granularity"): 1}, NOT_TEXT),
        ("display_time", (5,), {NoCase("Granularity"): 1}, NOT_TEXT),
        ("display_time", (), {NoCase("seconds"): 5}, AT_LEAST),
        ("gen_auth_token", (1, 2), {NoCase("iv"): 3}, "gen_auth_token() takes exactly 3 "
         "positional arguments (2 given)"),
        ("display_time", (), {1: 2}, AT_LEAST),
        ("display_time", (), {"seconds": 5, 1: 2}, NOT_TEXT),
        # The missing parameter is reported before the key is looked at.
        ("gen_auth_token", (1, 2), {1: 2}, "gen_auth_token() takes exactly 3 "
         "positional arguments (2 given)"),
        ("decrypt_auth_token", (), {"data": 1, "key": 2, "iv": 3, 4: 5},
         "decrypt_auth_token() keywords must be strings"),
    ],
)
def test_keyword_names_that_are_not_text(function, args, kwargs, message, call_as, raised):
    if call_as is _vector_call and sys.version_info < (3, 8):
        # 3.7's _PyObject_FastCallKeywords asserts that keywords are text.
        pytest.skip("no vectorcall with such names before 3.8")
    exc = raised(call_as, getattr(veltrane, function), args, kwargs)
    assert type(exc) is TypeError
    if ON_PYPY:
        # docs/interpreters.md: PyPy refuses the call itself, in its words.
        key = next(key for key in kwargs if not isinstance(key, str))
        assert str(exc) == pypy_refuses_keyword(key)
        assert entries(exc, "veltrane." + function) == []
        return
    assert str(exc) == message
    assert len(entries(exc, "veltrane." + function)) == 1


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, AT_LEAST),
        ((1, 2, 3), {}, AT_MOST.format(3)),
        ((), {"granularity": 1, "count": 2}, AT_LEAST),
        ((5,), {"granularity": 1, "count": 2}, UNEXPECTED.format("count")),
        ((5,), {"seconds": 1}, MULTIPLE.format("seconds")),
    ],
)
def test_binding_errors_for_every_way_of_calling(args, kwargs, message, call_as, raised):
    exc = raised(call_as, veltrane.display_time, args, kwargs)
    assert type(exc) is TypeError
    assert str(exc) == message
    assert len(entries(exc, QUALNAME)) == 1


@pytest.mark.parametrize(
    "args, kwargs",
    [((FOUR_PARTS,), {}), ((), {"seconds": FOUR_PARTS}), ((FOUR_PARTS,), {"granularity": 3}),
     ((), {"granularity": None, "seconds": FOUR_PARTS}), ((FOUR_PARTS, 1), {})],
)
def test_every_way_of_calling_binds_alike(args, kwargs, call_as):
    assert call_as(veltrane.display_time, args, kwargs) == veltrane.display_time(*args, **kwargs)


@cpython_only("pythonapi")
def test_keyword_values_outlive_their_dictionary(raised):
    # A collaborator that empties the caller's keyword dictionary while the
    # call runs: the bound values must stay alive until the call is done.
    kwargs = {}

    class Seconds:
        def __floordiv__(self, count):
            kwargs.clear()
            return 0

    class Granularity:
        def __index__(self):
            return 0

    kwargs.update(seconds=Seconds(), granularity=Granularity())
    assert _object_call(veltrane.display_time, (), kwargs) == ""
    assert kwargs == {}


@pytest.mark.parametrize("way", ["python", pytest.param("PyObject_Call", marks=cpython_only("pythonapi"))])
def test_binding_runs_no_code_of_the_keys(way, raised):
    # Keys are matched by identity and text, never through their own
    # __hash__ or __eq__ (the two ways pass the caller's dictionary as it
    # is, so anything asked is asked by the module).
    call = CALLING_WAYS[way]
    kwargs = {NoCase("Granularity"): 1}
    NoCase.asked = 0
    exc = raised(call, veltrane.display_time, (FOUR_PARTS,), kwargs)
    # docs/interpreters.md: PyPy refuses the key itself, as un-asked.
    message = pypy_refuses_keyword(next(iter(kwargs))) if ON_PYPY else NOT_TEXT
    assert (type(exc), str(exc), NoCase.asked) == (TypeError, message, 0)
    # Text equality, also where a key claims to equal nothing.
    kwargs = {Contrary("granularity"): 1, Contrary("seconds"): FOUR_PARTS}
    Contrary.asked = 0
    assert call(veltrane.display_time, (), kwargs) == "1 day"
    # docs/interpreters.md: PyPy hashes and compares the keys itself while
    # it passes them on.
    assert (Contrary.asked > 0) if ON_PYPY else (Contrary.asked == 0)


class OwnHash(str):
    """Text that hashes otherwise than str: it sits beside an equal str key
    in one dictionary."""

    def __hash__(self):
        return 1


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"seconds": FOUR_PARTS, "granularity": 3, OwnHash("granularity"): 1}, "1 day"),
        ({"seconds": FOUR_PARTS, OwnHash("granularity"): 1, "granularity": 3},
         "1 day, 1 hour, 1 minute"),
        ({"seconds": 60, OwnHash("seconds"): FOUR_PARTS}, "1 day, 1 hour"),
    ],
)
def test_two_keys_of_the_same_text_the_last_one_binds(kwargs, expected, call_as, raised):
    # A Python function raises "got multiple values" here; the module binds
    # the parameter again for each key that names it, in the caller's order.
    assert len(kwargs) == len(set(map(str, kwargs))) + 1
    if ON_PYPY:
        # docs/interpreters.md: PyPy refuses the second key itself.
        exc = raised(call_as, veltrane.display_time, (), kwargs)
        twice = [key for key in kwargs if type(key) is not str][0]
        assert type(exc) is TypeError
        assert str(exc) == "builtin_function_or_method object got multiple values for keyword argument '%s'" % twice
        assert entries(exc, QUALNAME) == []
        return
    assert call_as(veltrane.display_time, (), kwargs) == expected
