"""How positional and keyword arguments bind to the parameters of the
positional-or-keyword functions, and the TypeError texts when they do not.
Shown on display_time; the token tests cover the three-parameter rows."""

import sys
import traceback
import types

import pytest

from calling import (
    C_WAYS,
    CALLING_WAYS,
    Alias,
    LateHash,
    OwnHash,
    Remover,
    Twin,
    armed,
    object_call,
    rebuild,
    vector_call,
)
from interpreter import ON_PYPY, cpython_only, pypy_refuses_keyword

import veltrane

FOUR_PARTS = 86400 + 3600 + 60 + 1
QUALNAME = "veltrane.display_time"
KEY = bytes(range(16))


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


@pytest.fixture(
    params=[pytest.param(way, marks=cpython_only(C_WAYS[way]) if way in C_WAYS else ()) for way in sorted(CALLING_WAYS)]
)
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
        ("display_time", (), {1: 2}, AT_LEAST),
        ("display_time", (), {"seconds": 5, 1: 2}, NOT_TEXT),
        # The missing parameter is reported before the key is looked at.
        ("gen_auth_token", (1, 2), {1: 2}, "gen_auth_token() takes exactly 3 positional arguments (2 given)"),
        (
            "decrypt_auth_token",
            (),
            {"data": 1, "key": 2, "iv": 3, 4: 5},
            "decrypt_auth_token() keywords must be strings",
        ),
    ],
)
def test_keyword_names_that_are_not_text(function, args, kwargs, message, call_as, raised):
    if call_as is vector_call and sys.version_info < (3, 8):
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
    [
        ((FOUR_PARTS,), {}),
        ((), {"seconds": FOUR_PARTS}),
        ((FOUR_PARTS,), {"granularity": 3}),
        ((), {"granularity": None, "seconds": FOUR_PARTS}),
        ((FOUR_PARTS, 1), {}),
    ],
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
    assert object_call(veltrane.display_time, (), kwargs) == ""
    assert kwargs == {}


class Raises(str):
    """Text with the hash of "seconds" whose comparison fails."""

    def __hash__(self):
        return hash("seconds")

    def __eq__(self, other):
        raise LookupError("compared with %r" % (other,))


def token_error():
    """What gen_auth_token(1, 2, 3) raises: the cipher refuses the key 2."""
    try:
        veltrane.gen_auth_token(1, 2, 3)
    except TypeError as exc:
        return exc
    raise AssertionError("the key 2 was accepted")


# Keys that are not the parameter names themselves. The parameters that must
# be bound (and display_time's granularity, when fewer than two positional
# arguments are given) are found with the keyword dictionary's own lookup:
# by hash and equality, the keys' own included. Whatever keywords are left
# then are walked and matched by text, and non-text keys are refused there.
LOOKALIKES = [
    # The lookup misses a key with a hash of its own; nothing is left over
    # to name the parameter, so it is missing.
    ("display_time", (), lambda: {OwnHash("seconds"): 60}, AT_LEAST),
    # Missed by the lookup, then bound by its text in the walk.
    ("display_time", (5,), lambda: {OwnHash("granularity"): 1}, "5 seconds"),
    # Found by the lookup: the body runs, and the cipher refuses the key.
    ("gen_auth_token", (1, 2), lambda: {Alias("IV"): 3}, token_error),
    # Found by the lookup, but something else is left: the walk sees every
    # key, and "IV" names no parameter by its text.
    (
        "gen_auth_token",
        (1, 2),
        lambda: {Alias("IV"): 3, "x": 4},
        "gen_auth_token() got an unexpected keyword argument 'IV'",
    ),
    ("display_time", (FOUR_PARTS,), lambda: {NoCase("Granularity"): 1}, "1 day"),
    ("display_time", (), lambda: {NoCase("SECONDS"): 60}, "1 minute"),
    ("display_time", (FOUR_PARTS,), lambda: {NoCase("Granularity"): 1, "count": 2}, NOT_TEXT),
    ("display_time", (FOUR_PARTS,), lambda: {"count": 2, NoCase("Granularity"): 1}, UNEXPECTED.format("count")),
]


def _outcome(call_as, function, args, kwargs):
    try:
        return call_as(getattr(veltrane, function), args, kwargs)
    except Exception as exc:  # compared below
        return exc


@pytest.mark.parametrize("function, args, make_kwargs, expected", LOOKALIKES)
def test_keys_that_look_like_parameter_names(function, args, make_kwargs, expected, call_as):
    kwargs = make_kwargs()
    if call_as is vector_call and sys.version_info < (3, 8) and not all(isinstance(key, str) for key in kwargs):
        pytest.skip("no vectorcall with such names before 3.8")
    if ON_PYPY and not all(isinstance(key, str) for key in kwargs):
        # docs/interpreters.md: PyPy refuses such a key itself.
        exc = _outcome(call_as, function, args, kwargs)
        key = next(key for key in kwargs if not isinstance(key, str))
        assert (type(exc), str(exc)) == (TypeError, pypy_refuses_keyword(key))
        return
    got = _outcome(call_as, function, args, kwargs)
    if callable(expected):
        expected = expected()
    if isinstance(expected, BaseException):
        assert (type(got), str(got)) == (type(expected), str(expected))
        assert len(entries(got, "veltrane." + function)) == 1
    elif expected.startswith(function + "()"):
        assert (type(got), str(got)) == (TypeError, expected)
        assert len(entries(got, "veltrane." + function)) == 1
    else:
        assert got == expected


def test_an_exception_of_a_keys_comparison_fails_the_call(call_as):
    exc = _outcome(call_as, "display_time", (), {Raises("other"): 1})
    assert type(exc) is LookupError
    assert str(exc) == "compared with 'seconds'"
    if ON_PYPY:
        # docs/interpreters.md: PyPy compares the keys itself while it
        # passes them on, before the module runs.
        return
    assert len(entries(exc, QUALNAME)) == 1


@pytest.mark.parametrize("way", ["python", pytest.param("PyObject_Call", marks=cpython_only("pythonapi"))])
def test_the_walk_matches_by_text(way, raised):
    # Keys that claim to equal nothing: the lookup of the required parameter
    # misses them; once it has been found, the keys left over are matched by
    # their text alone, without asking them.
    call = CALLING_WAYS[way]
    kwargs = {Contrary("granularity"): 1, Contrary("seconds"): FOUR_PARTS}
    exc = raised(call, veltrane.display_time, (), kwargs)
    assert (type(exc), str(exc)) == (TypeError, AT_LEAST)
    # The granularity lookup misses too; the walk binds the key by its text,
    # which its own __eq__ would deny.
    kwargs = {"seconds": FOUR_PARTS, Contrary("granularity"): 1}
    assert call(veltrane.display_time, (), kwargs) == "1 day"


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"seconds": FOUR_PARTS, "granularity": 3, OwnHash("granularity"): 1}, "1 day"),
        ({"seconds": FOUR_PARTS, OwnHash("granularity"): 1, "granularity": 3}, "1 day, 1 hour, 1 minute"),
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


# Keys that misbehave once the caller's dictionary is built (tests/calling.py).
# Binding gives what a lookup in the dictionary the module is handed gives:
# the hash stored when the key went in, the first match on the probe path, a
# change that a key's comparison makes seen. Every way of calling with a
# dictionary hands the module the caller's own, except `**` in Python code
# from 3.9, which hands it a copy that the interpreter made, comparing keys.


@pytest.fixture(
    params=[
        pytest.param(way, marks=cpython_only(C_WAYS[way]) if way in C_WAYS else ())
        for way in ["python", "PyObject_Call", "fastcall_dict"]
    ]
)
def dict_way(request):
    return request.param


cpython_keys = pytest.mark.skipif(
    ON_PYPY, reason="PyPy hashes and compares the keys again itself, as for its own functions (test below)"
)


@cpython_keys
@pytest.mark.parametrize("mode", ["raise", "other"])
def test_a_key_is_found_by_the_hash_its_dictionary_stored(mode, dict_way):
    required, optional = {LateHash("seconds", mode): 60}, {LateHash("granularity", mode): 1}
    with armed():
        assert CALLING_WAYS[dict_way](veltrane.display_time, (), required) == "1 minute"
        assert CALLING_WAYS[dict_way](veltrane.display_time, (FOUR_PARTS,), optional) == "1 day"


class Stop(Exception):
    pass


@cpython_keys
def test_of_two_keys_equal_to_a_name_the_first_on_the_probe_path_binds(dict_way, namespace):
    # Two twins spell "key" but hash like "iv" and equal it (not each
    # other): the lookup of "iv" finds the first; the walk of what is left
    # then binds "key" by their text, the last one winning.
    seen = {}

    def record(name):
        def stand_in(value, **ignored):
            seen[name] = value
            return value

        return stand_in

    def cipher(*args, **kwargs):
        raise Stop

    namespace["algorithms"] = types.SimpleNamespace(AES=record("AES"))
    namespace["modes"] = types.SimpleNamespace(CBC=record("CBC"))
    namespace["Cipher"] = cipher
    kwargs = {"token_data": {}, "key": KEY, Twin("key", "iv"): "first", Twin("key", "iv"): "second"}
    assert len(kwargs) == 4
    with pytest.raises(Stop):
        CALLING_WAYS[dict_way](veltrane.gen_auth_token, (), kwargs)
    assert seen == {"AES": "second", "CBC": "first"}


@cpython_keys
def test_a_change_that_a_keys_comparison_makes_is_seen(dict_way):
    if dict_way == "python" and sys.version_info >= (3, 9):
        pytest.skip("`**` hands the module the interpreter's copy, whose making compared the keys")
    # The key spells "granularity" and hashes like "seconds": the lookup of
    # "seconds" compares it first, it leaves the dictionary, and the lookup
    # searches again; nothing is left over for the walk.
    kwargs = rebuild({Remover("granularity", "seconds"): 1, "seconds": 90061})
    with armed():
        assert CALLING_WAYS[dict_way](veltrane.display_time, (), kwargs) == "1 day, 1 hour"
    assert list(kwargs) == ["seconds"]


@pytest.mark.skipif(not ON_PYPY, reason="CPython hands the module the caller's dictionary (tests above)")
@pytest.mark.parametrize(
    "kwargs",
    [
        {LateHash("seconds"): 60},
        {LateHash("seconds", "other"): 60},
        {Remover("granularity", "seconds"): 1, "seconds": 90061},
        {"seconds": 5, Twin("granularity", "seconds"): 1},
    ],
)
def test_on_pypy_keys_bind_as_for_a_python_function(kwargs):
    # docs/interpreters.md: PyPy unpacks the dictionary itself, hashing and
    # comparing the keys again, before the module runs, as it does when it
    # calls a function written in Python: the two bind alike.
    def display_time(seconds, granularity=2):
        return (seconds, granularity)

    def bind(function):
        keywords = rebuild(kwargs)
        try:
            with armed():
                return function(**keywords)
        except Exception as exc:  # compared below
            return (type(exc), str(exc))

    python = bind(display_time)
    module = bind(veltrane.display_time)
    if isinstance(python[0], type):
        assert module == python
    else:
        assert module == veltrane.display_time(*python)
